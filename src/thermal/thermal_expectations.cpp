#include "thermal_expectations.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <stdexcept>

#include "configuration_search.hpp"
#include "symmetric_eigen.hpp"
#include "worker_pool.hpp"

namespace velmora::thermal {
namespace {

struct Coupling {
    std::size_t i, j;
    double t;
    double curvature;  // (S_ii + S_jj - 2 S_ij) / 2: what moving one electron costs alone
};

// Configurations a < b of the Hamiltonian one electron moved along a
// coupling apart.
struct Hop {
    std::size_t a, b;
    double t;
};

// A configuration one tunnelling move outside the set: reached from member
// `a` of the set by an electron moved from dot `from` to dot `to`, at an
// energy above the ground state's of energy[a] + g_to - g_from + `fixed`
// (g the point's gradient, `fixed` the part the set's rows decide).
struct Neighbour {
    std::size_t a, from, to;
    double fixed;  // (S d_a)_to - (S d_a)_from + (S_tt + S_ff - 2 S_tf) / 2
};

// The levels of one block with the neighbours outside the set folded in
// exactly: the set's part psi_P of an eigenvector with eigenvalue lambda
// solves (H_PP + Sigma(lambda)) psi_P = lambda psi_P, Sigma(lambda) =
// V (lambda - H_QQ)^-1 V^T, and its neighbours' part is psi_Q = (lambda -
// H_QQ)^-1 V^T psi_P (Brillouin-Wigner partitioning; Q the neighbours, V
// the hops from the set to them). The neighbours lie at least 25 t above
// every populated level, so (lambda - H_QQ)^-1 = G + G K G + G K G K G + ...
// (G its diagonal part, K its hops) converges by (t / 25 t) a term, and
// lambda, a fixed point whose slope is the neighbours' mixing, settles
// within two passes. The result equals a diagonalisation of the set and its
// neighbours together to rounding, at the cost of the set's size alone.
class FoldedBlock {
public:
    // The block's members (ascending: the set's p first, then its
    // neighbours) and its hops, once for every point that shares the set.
    void link(const std::size_t* member, std::size_t size, std::size_t m, const Hop* hop,
              std::size_t hops, const std::vector<std::size_t>& local) {
        member_ = member;
        p_ = 0;
        while (p_ < size && member[p_] < m) ++p_;
        q_ = size - p_;
        inside_.clear();
        to_neighbour_.clear();
        between_.clear();
        for (std::size_t i = 0; i < hops; ++i) {
            const Hop& h = hop[i];
            const std::size_t x = local[h.a], y = local[h.b];
            if (h.b < m) {
                inside_.push_back({x, y, h.t});
            } else if (h.a < m) {
                to_neighbour_.push_back({x, y - p_, h.t});
            } else {
                between_.push_back({x - p_, y - p_, h.t});
            }
        }
        // Each member's sum of couplings: no level of the block lies below
        // the lowest of E_i - reach_i (Gershgorin's discs).
        reach_.assign(size, 0.0);
        for (std::size_t i = 0; i < hops; ++i) {
            reach_[local[hop[i].a]] += hop[i].t;
            reach_[local[hop[i].b]] += hop[i].t;
        }
        // The hops to the neighbours by the set's member they leave from.
        std::sort(to_neighbour_.begin(), to_neighbour_.end(),
                  [](const Link& u, const Link& v) { return u.x < v.x || (u.x == v.x && u.y < v.y); });
        column_start_.assign(p_ + 1, 0);
        for (const Link& v : to_neighbour_) ++column_start_[v.x + 1];
        for (std::size_t x = 0; x < p_; ++x) column_start_[x + 1] += column_start_[x];
        // And by the neighbour they reach.
        neighbour_start_.assign(q_ + 1, 0);
        for (const Link& v : to_neighbour_) ++neighbour_start_[v.y + 1];
        for (std::size_t y = 0; y < q_; ++y) neighbour_start_[y + 1] += neighbour_start_[y];
        by_neighbour_.resize(to_neighbour_.size());
        place_.assign(neighbour_start_.begin(), neighbour_start_.end() - 1);
        for (const Link& v : to_neighbour_) by_neighbour_[place_[v.y]++] = v;
    }

    // The point's energies above its lowest (`energy` indexed by
    // configuration).
    void set_energies(const double* energy, double lowest) {
        base_.assign(p_ * p_, 0.0);
        for (std::size_t x = 0; x < p_; ++x) base_[x * p_ + x] = energy[member_[x]] - lowest;
        for (const Link& h : inside_) {
            base_[h.y * p_ + h.x] -= h.t;  // column-major; both triangles
            base_[h.x * p_ + h.y] -= h.t;
        }
        neighbour_energy_.resize(q_);
        for (std::size_t y = 0; y < q_; ++y) {
            neighbour_energy_[y] = energy[member_[p_ + y]] - lowest;
        }
        floor_ = base_[0] - reach_[0];
        for (std::size_t x = 1; x < p_; ++x) floor_ = std::min(floor_, base_[x * p_ + x] - reach_[x]);
        for (std::size_t y = 0; y < q_; ++y) {
            floor_ = std::min(floor_, neighbour_energy_[y] - reach_[p_ + y]);
        }
    }

    // A bound below every level of the block at this point.
    double floor_level() const noexcept { return floor_; }

    const std::size_t* members() const noexcept { return member_; }
    std::size_t set_size() const noexcept { return p_; }
    std::size_t neighbour_count() const noexcept { return q_; }

    // The effective Hamiltonian H_PP + Sigma(lambda) into `matrix` (p x p,
    // column-major).
    void effective(double lambda, std::vector<double>& matrix) {
        matrix.assign(base_.begin(), base_.end());
        if (q_ == 0) return;
        if (between_.empty()) {
            // (lambda - H_QQ)^-1 is diagonal: Sigma sums over the neighbours,
            // each joining the members it is reached from.
            for (std::size_t y = 0; y < q_; ++y) {
                const double g = 1.0 / (lambda - neighbour_energy_[y]);
                const std::size_t begin = neighbour_start_[y], end = neighbour_start_[y + 1];
                for (std::size_t i = begin; i < end; ++i) {
                    for (std::size_t j = begin; j < end; ++j) {
                        matrix[by_neighbour_[j].x * p_ + by_neighbour_[i].x] +=
                            by_neighbour_[i].t * by_neighbour_[j].t * g;
                    }
                }
            }
            return;
        }
        in_.assign(q_, 0.0);
        for (std::size_t b = 0; b < p_; ++b) {
            const std::size_t begin = column_start_[b], end = column_start_[b + 1];
            if (begin == end) continue;
            for (std::size_t i = begin; i < end; ++i) in_[to_neighbour_[i].y] -= to_neighbour_[i].t;
            resolve(lambda);
            for (std::size_t i = begin; i < end; ++i) in_[to_neighbour_[i].y] = 0.0;
            for (const Link& v : to_neighbour_) matrix[b * p_ + v.x] -= v.t * out_[v.y];
        }
    }

    // psi_Q of the set's part `vector` at lambda into neighbour_part().
    void neighbours_of(double lambda, const double* vector) {
        in_.assign(q_, 0.0);
        for (const Link& v : to_neighbour_) in_[v.y] -= v.t * vector[v.x];
        resolve(lambda);
    }
    const std::vector<double>& neighbour_part() const noexcept { return out_; }

private:
    struct Link {
        std::size_t x, y;
        double t;
    };

    // out = (lambda - H_QQ)^-1 in, to third order in the neighbours' hops.
    void resolve(double lambda) {
        out_.resize(q_);
        term_.resize(q_);
        next_.resize(q_);
        for (std::size_t y = 0; y < q_; ++y) {
            term_[y] = in_[y] / (lambda - neighbour_energy_[y]);
            out_[y] = term_[y];
        }
        for (int order = 0; order < 2 && !between_.empty(); ++order) {
            std::fill(next_.begin(), next_.end(), 0.0);
            for (const Link& k : between_) {
                next_[k.x] -= k.t * term_[k.y];
                next_[k.y] -= k.t * term_[k.x];
            }
            for (std::size_t y = 0; y < q_; ++y) {
                term_[y] = next_[y] / (lambda - neighbour_energy_[y]);
                out_[y] += term_[y];
            }
        }
    }

    const std::size_t* member_ = nullptr;
    std::size_t p_ = 0, q_ = 0;
    double floor_ = 0.0;
    std::vector<double> reach_;
    std::vector<double> base_, neighbour_energy_, in_, out_, term_, next_;
    std::vector<Link> inside_, to_neighbour_, between_, by_neighbour_;
    std::vector<std::size_t> column_start_, neighbour_start_, place_;
};

// A row's key and its place.
struct Keyed {
    std::uint64_t key;
    std::size_t row;
    bool operator<(const Keyed& other) const noexcept {
        return key < other.key || (key == other.key && row < other.row);
    }
};

// The rows of a list by key: open addressing over a power of two slots at
// most half full, so that a probe costs a step or two.
class KeyTable {
public:
    void build(const std::vector<Keyed>& entries) {
        std::size_t size = 16;
        while (size < 2 * entries.size()) size *= 2;
        mask_ = size - 1;
        slots_.assign(size, Keyed{0, kEmpty});
        for (const Keyed& e : entries) {
            std::size_t at = slot(e.key);
            while (slots_[at].row != kEmpty) at = (at + 1) & mask_;
            slots_[at] = e;
        }
    }

    // The row of `rows` (n each) whose key is `key` and whose entries are
    // those of `base` with one electron moved from `from` to `to`; `none`
    // when absent.
    std::size_t find_moved(const std::int32_t* rows, std::size_t n, std::uint64_t key,
                           const std::int32_t* base, std::size_t from, std::size_t to,
                           std::size_t none) const {
        for (std::size_t at = slot(key); slots_[at].row != kEmpty; at = (at + 1) & mask_) {
            if (slots_[at].key != key) continue;
            const std::int32_t* r = rows + slots_[at].row * n;
            bool equal = true;
            for (std::size_t i = 0; i < n && equal; ++i) {
                equal = r[i] == base[i] - (i == from ? 1 : 0) + (i == to ? 1 : 0);
            }
            if (equal) return slots_[at].row;
        }
        return none;
    }

private:
    static constexpr std::size_t kEmpty = static_cast<std::size_t>(-1);
    std::size_t slot(std::uint64_t key) const noexcept {
        return static_cast<std::size_t>(key >> 32 ^ key) & mask_;
    }
    std::size_t mask_ = 0;
    std::vector<Keyed> slots_;
};

// One worker's scratch, reused from point to point.
struct PointState {
    ConfigurationSearch::Scratch search;
    std::vector<std::int32_t> changes, previous, probe, neighbours;
    std::vector<double> previous_ground;
    std::vector<double> energy, hamiltonian, weight, product, mixing;
    std::vector<std::uint64_t> weights;
    std::vector<Keyed> set_index, candidates, neighbour_index;
    KeyTable set_table, neighbour_table;
    std::vector<Hop> hops, block_hops;
    std::vector<Neighbour> outside, neighbour_of;
    std::vector<double> outside_t;
    std::vector<std::size_t> parent, count, block_of, block_start, members, local, hop_start;
    std::vector<double> first_values, first_vectors, values, vectors;
    std::size_t previous_m = 0;
    std::uint64_t call = 0;  // the call whose set `previous` is
    SymmetricEigen eigen;
    std::vector<FoldedBlock> folded;  // one per block, linked with the set

    // Row c of the Hamiltonian's configurations: the set's m rows, then the
    // neighbours'.
    const std::int32_t* row(std::size_t c, std::size_t m, std::size_t n) const {
        return c < m ? changes.data() + c * n : neighbours.data() + (c - m) * n;
    }
};

// Whether an electron may leave dot `from` of configuration `d` (n0 + d).
bool may_leave(const std::vector<unsigned char>& floor, const double* ground,
               const std::int32_t* d, std::size_t from) {
    return !floor[from] || ground[from] + d[from] - 1 >= 0.0;
}

// Rows are looked up by a key linear in the row, sum d_i w_i (mod 2^64,
// w_i fixed odd numbers), so that a move's key follows from its row's in
// one step; a key met is confirmed against the row itself.
std::uint64_t key_weight(std::size_t dot) noexcept {
    std::uint64_t z = 0x9e3779b97f4a7c15ULL * (dot + 1);  // splitmix64
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return (z ^ (z >> 31)) | 1ULL;
}


// The Hamiltonian's configurations and links: the m of the set, then every
// configuration one tunnelling move from the set that lies outside it (its
// neighbours), with the hops between any two of them. Taking the
// neighbours in whole, rather than as second-order shifts of the set's
// levels, leaves out only configurations two moves beyond the set: their
// mixing is of fourth order in t / dE, and their shifts of the levels of
// fourth order too, where a shift of second order with a denominator taken
// from the set's diagonal is off by a few (t/25)^2 t, which at k_B T below
// t moves populations by more than 1/625.
void find_links(std::size_t m, std::size_t n, const std::vector<Coupling>& couplings,
                const std::vector<double>& sym, const double* ground,
                const std::vector<unsigned char>& floor, PointState& s) {
    s.hops.clear();
    s.neighbour_of.clear();
    s.neighbours.clear();
    s.weights.resize(n);
    for (std::size_t i = 0; i < n; ++i) s.weights[i] = key_weight(i);
    const std::int32_t* rows = s.changes.data();
    auto key_of = [&](const std::int32_t* d) {
        std::uint64_t key = 0;
        for (std::size_t i = 0; i < n; ++i) {
            key += static_cast<std::uint64_t>(static_cast<std::int64_t>(d[i])) * s.weights[i];
        }
        return key;
    };
    s.set_index.resize(m);
    for (std::size_t c = 0; c < m; ++c) s.set_index[c] = {key_of(rows + c * n), c};
    s.set_table.build(s.set_index);
    s.product.resize(n);
    // Every move out of the set, as (key of the configuration reached, the
    // move); those that stay inside are hops.
    s.candidates.clear();
    for (std::size_t a = 0; a < m; ++a) {
        const std::int32_t* d = rows + a * n;
        std::uint64_t key = 0;
        for (std::size_t i = 0; i < n; ++i) {
            key += static_cast<std::uint64_t>(static_cast<std::int64_t>(d[i])) * s.weights[i];
        }
        bool product_known = false;
        for (std::size_t k = 0; k < couplings.size(); ++k) {
            const Coupling& c = couplings[k];
            for (int direction = 0; direction < 2; ++direction) {
                const std::size_t from = direction == 0 ? c.i : c.j;
                const std::size_t to = direction == 0 ? c.j : c.i;
                if (!may_leave(floor, ground, d, from)) continue;
                const std::uint64_t moved = key - s.weights[from] + s.weights[to];
                const std::size_t b = s.set_table.find_moved(rows, n, moved, d, from, to, m);
                if (b < m) {
                    if (b > a) s.hops.push_back({a, b, c.t});
                    continue;
                }
                if (!product_known) {
                    for (std::size_t i = 0; i < n; ++i) {
                        double v = 0.0;
                        for (std::size_t j = 0; j < n; ++j) v += sym[i * n + j] * d[j];
                        s.product[i] = v;
                    }
                    product_known = true;
                }
                s.candidates.push_back({moved, s.outside.size()});
                s.outside.push_back({a, from, to, s.product[to] - s.product[from] + c.curvature});
                s.outside_t.push_back(c.t);
            }
        }
    }
    // The neighbours, each once, ordered by key: equal keys are confirmed
    // against the rows.
    std::sort(s.candidates.begin(), s.candidates.end());
    s.neighbour_index.clear();
    s.probe.resize(n);
    std::size_t group = 0;  // first neighbour of the current key
    for (std::size_t x = 0; x < s.candidates.size(); ++x) {
        const Keyed& c = s.candidates[x];
        const Neighbour& o = s.outside[c.row];
        std::copy(rows + o.a * n, rows + o.a * n + n, s.probe.begin());
        --s.probe[o.from];
        ++s.probe[o.to];
        const std::size_t count = s.neighbour_of.size();
        if (x == 0 || c.key != s.candidates[x - 1].key) group = count;
        std::size_t found = count;
        for (std::size_t q = group; q < count && found == count; ++q) {
            if (std::equal(s.probe.begin(), s.probe.end(), s.neighbours.begin() +
                                                               static_cast<std::ptrdiff_t>(q * n))) {
                found = q;
            }
        }
        if (found == count) {
            s.neighbours.insert(s.neighbours.end(), s.probe.begin(), s.probe.end());
            s.neighbour_of.push_back(o);
            s.neighbour_index.push_back({c.key, count});
        }
        s.hops.push_back({o.a, m + found, s.outside_t[c.row]});
    }
    s.outside.clear();
    s.outside_t.clear();
    // Hops between two neighbours (those between a neighbour and the set are
    // found from the set's side above).
    const std::size_t k_out = s.neighbour_of.size();
    const std::int32_t* near = s.neighbours.data();
    s.neighbour_table.build(s.neighbour_index);
    for (std::size_t q = 0; q < k_out; ++q) {
        const std::int32_t* d = near + q * n;
        const std::uint64_t key = s.neighbour_index[q].key;
        for (const Coupling& c : couplings) {
            for (int direction = 0; direction < 2; ++direction) {
                const std::size_t from = direction == 0 ? c.i : c.j;
                const std::size_t to = direction == 0 ? c.j : c.i;
                if (!may_leave(floor, ground, d, from)) continue;
                const std::size_t r = s.neighbour_table.find_moved(
                    near, n, key - s.weights[from] + s.weights[to], d, from, to, k_out);
                if (r < k_out && r > q) s.hops.push_back({m + q, m + r, c.t});
            }
        }
    }
}

// The blocks of the Hamiltonian: the configurations that the links join.
// Block b holds members[block_start[b] .. block_start[b + 1]) (ascending)
// and its hops block_hops[hop_start[b] ..); local[c] is c's place in its
// block.
void find_blocks(std::size_t m, PointState& s) {
    s.parent.resize(m);
    for (std::size_t c = 0; c < m; ++c) s.parent[c] = c;
    auto root = [&](std::size_t c) {
        while (s.parent[c] != c) c = s.parent[c] = s.parent[s.parent[c]];
        return c;
    };
    auto join = [&](std::size_t a, std::size_t b) {
        a = root(a);
        b = root(b);
        if (a != b) s.parent[std::max(a, b)] = std::min(a, b);
    };
    for (const Hop& h : s.hops) join(h.a, h.b);
    // Blocks numbered by their first member; counting sorts by block.
    s.block_of.resize(m);
    std::size_t blocks = 0;
    for (std::size_t c = 0; c < m; ++c) {
        const std::size_t r = root(c);
        s.block_of[c] = r == c ? blocks++ : s.block_of[r];
    }
    s.block_start.assign(blocks + 1, 0);
    for (std::size_t c = 0; c < m; ++c) ++s.block_start[s.block_of[c] + 1];
    for (std::size_t b = 0; b < blocks; ++b) s.block_start[b + 1] += s.block_start[b];
    s.members.resize(m);
    s.local.resize(m);
    s.count.assign(s.block_start.begin(), s.block_start.end() - 1);
    for (std::size_t c = 0; c < m; ++c) {
        const std::size_t b = s.block_of[c];
        s.local[c] = s.count[b] - s.block_start[b];
        s.members[s.count[b]++] = c;
    }
    auto bucket = [&](const auto& links, auto& bucketed, std::vector<std::size_t>& start) {
        start.assign(blocks + 1, 0);
        for (const auto& link : links) ++start[s.block_of[link.a] + 1];
        for (std::size_t b = 0; b < blocks; ++b) start[b + 1] += start[b];
        bucketed.resize(links.size());
        s.count.assign(start.begin(), start.end() - 1);
        for (const auto& link : links) bucketed[s.count[s.block_of[link.a]]++] = link;
    };
    bucket(s.hops, s.block_hops, s.hop_start);
}

// A point whose set is its ground state alone: every configuration one
// tunnelling move away lies beyond the cutoff, dE >= 25 t, and mixes in
// with the weight (t / dE)^2 of first-order perturbation theory (what is
// left, of fourth order, is below 1/625^2 of an electron a neighbour).
void mix_in_neighbours(const std::vector<Coupling>& couplings, const double* g,
                       const double* ground, const std::vector<unsigned char>& floor,
                       std::size_t n, double* out, std::vector<double>& mixing) {
    mixing.assign(n, 0.0);
    double total = 0.0;
    for (const Coupling& k : couplings) {
        for (int direction = 0; direction < 2; ++direction) {
            const std::size_t from = direction == 0 ? k.i : k.j;
            const std::size_t to = direction == 0 ? k.j : k.i;
            if (floor[from] && ground[from] - 1 < 0.0) continue;
            const double ratio = k.t / (g[to] - g[from] + k.curvature);
            const double w = ratio * ratio;
            mixing[to] += w;
            mixing[from] -= w;
            total += w;
        }
    }
    for (std::size_t d = 0; d < n; ++d) out[d] += mixing[d] / (1.0 + total);
}

// A level's refinement stops when it is self-consistent to 10^-7 of
// k_B T + t_max (a population off by as little), or after this many passes
// (Newton steps: each squares the error).
constexpr int kFoldingPasses = 3;

// Levels more than this many k_B T above the lowest met carry a population
// below e^-30 each: they are not refined.
constexpr double kPopulatedKt = kThermalCutoffKt;

// Eigenvalues (ascending) and eigenvectors (columns, column-major) of the
// p x p symmetric `matrix`: one and two in closed form, more by LAPACK.
void solve_small(std::size_t p, std::vector<double>& matrix, std::vector<double>& values,
                 std::vector<double>& vectors, SymmetricEigen& eigen) {
    values.resize(p);
    vectors.resize(p * p);
    if (p == 1) {
        values[0] = matrix[0];
        vectors[0] = 1.0;
        return;
    }
    if (p == 2) {
        // The two-level system, the smaller weight without cancellation.
        const double e0 = matrix[0], e1 = matrix[3], c = matrix[2];
        const double half = 0.5 * (e1 - e0), radius = std::hypot(half, c);
        values[0] = 0.5 * (e0 + e1) - radius;
        values[1] = 0.5 * (e0 + e1) + radius;
        const double small = radius > 0.0 ? c * c / (2.0 * radius * (radius + std::fabs(half)))
                                          : 0.0;
        const double big = 1.0 - small;
        // The lower level mostly on the lower configuration, its second
        // component of the sign of -c; the upper one orthogonal to it.
        const double a = std::sqrt(half >= 0.0 ? big : small);
        const double b = (c > 0.0 ? -1.0 : 1.0) * std::sqrt(half >= 0.0 ? small : big);
        vectors[0] = a;
        vectors[1] = b;
        vectors[2] = -b;
        vectors[3] = a;
        return;
    }
    eigen.solve(p, matrix.data());
    std::copy(eigen.values(), eigen.values() + p, values.begin());
    std::copy(eigen.vectors(), eigen.vectors() + p * p, vectors.begin());
}

// The weight of each of the `levels` configurations (the set's m, then its
// neighbours) at one point: Boltzmann factors, or the populations of the
// Hamiltonian's levels spread over the configurations, block by block.
void weigh(std::size_t m, std::size_t levels, double kt, double settled, PointState& s) {
    s.weight.assign(levels, 0.0);
    const double lowest = *std::min_element(s.energy.begin(), s.energy.begin() + m);
    if (s.hops.empty()) {
        if (kt == 0.0) {
            s.weight[std::min_element(s.energy.begin(), s.energy.begin() + m) -
                     s.energy.begin()] = 1.0;
            return;
        }
        double total = 0.0;
        for (std::size_t c = 0; c < m; ++c) {
            s.weight[c] = std::exp(-(s.energy[c] - lowest) / kt);
            total += s.weight[c];
        }
        for (std::size_t c = 0; c < m; ++c) s.weight[c] /= total;
        return;
    }
    double total = 0.0;
    double best = 0.0;  // at zero temperature: the lowest level so far
    bool have_best = false;
    // Populations are taken relative to the lowest level met so far: the
    // levels are measured from the lowest diagonal energy, and tunnelling
    // lowers a block's levels below it, by far more than k_B T when k_B T
    // is small against t (exp would overflow).
    double reference = 0.0;
    const std::size_t blocks = s.block_start.size() - 1;
    for (std::size_t b = 0; b < blocks; ++b) {
        FoldedBlock& block = s.folded[b];
        block.set_energies(s.energy.data(), lowest);
        // A block whose every level lies more than the populated range above
        // the lowest level (at most the lowest diagonal energy, 0) carries
        // no population worth the diagonalisation.
        if (kt == 0.0 ? have_best && block.floor_level() >= best
                      : block.floor_level() - reference > kPopulatedKt * kt) {
            continue;
        }
        const std::size_t* member = block.members();
        const std::size_t p = block.set_size();
        if (p > kMaxLevels) throw ConfigurationLimit{};
        // The levels with the neighbours folded in at the block's lowest
        // diagonal energy, then each populated one refined at its own.
        double start = s.energy[member[0]] - lowest;
        for (std::size_t x = 1; x < p; ++x) start = std::min(start, s.energy[member[x]] - lowest);
        block.effective(start, s.hamiltonian);
        solve_small(p, s.hamiltonian, s.first_values, s.first_vectors, s.eigen);
        for (std::size_t l = 0; l < p; ++l) {
            if (kt == 0.0 ? l > 0 : s.first_values[l] - std::min(reference, s.first_values[0]) >
                                        kPopulatedKt * kt) {
                break;
            }
            // A Newton step on lambda = mu_l(lambda), whose slope is minus
            // the level's weight on the neighbours, then a check.
            double lambda = start;
            double level = s.first_values[l];
            const double* vector = s.first_vectors.data() + l * p;
            for (int pass = 0; pass < kFoldingPasses && block.neighbour_count() > 0; ++pass) {
                if (std::fabs(level - lambda) <= settled) break;
                block.neighbours_of(lambda, vector);
                double weight = 0.0;
                for (double v : block.neighbour_part()) weight += v * v;
                lambda += (level - lambda) / (1.0 + weight);
                block.effective(lambda, s.hamiltonian);
                solve_small(p, s.hamiltonian, s.values, s.vectors, s.eigen);
                level = s.values[l];
                vector = s.vectors.data() + l * p;
            }
            block.neighbours_of(lambda, vector);
            lambda = level;
            const std::vector<double>& outside = block.neighbour_part();
            double norm = 1.0;
            for (std::size_t y = 0; y < block.neighbour_count(); ++y) norm += outside[y] * outside[y];
            double population = 1.0;
            if (kt == 0.0) {
                if (have_best && !(lambda < best)) continue;
                std::fill(s.weight.begin(), s.weight.end(), 0.0);
                best = lambda;
                have_best = true;
            } else {
                if (lambda < reference) {
                    const double factor = std::exp((lambda - reference) / kt);
                    for (double& w : s.weight) w *= factor;
                    total *= factor;
                    reference = lambda;
                }
                population = std::exp(-(lambda - reference) / kt);
                if (population == 0.0) continue;
                total += population;
            }
            const double share = population / norm;
            for (std::size_t x = 0; x < p; ++x) s.weight[member[x]] += share * vector[x] * vector[x];
            for (std::size_t y = 0; y < block.neighbour_count(); ++y) {
                s.weight[member[p + y]] += share * outside[y] * outside[y];
            }
        }
    }
    if (kt > 0.0) {
        for (double& w : s.weight) w /= total;
    }
}

// Each worker keeps its scratch from chunk to chunk and call to call (the
// pool hands out chunks that shrink towards a call's end, and scratch built
// afresh for each cost more than the points it served); what it remembers
// of the last set is forgotten when a new call begins.
std::atomic<std::uint64_t> g_calls{0};

PointState& worker_state(std::uint64_t call) {
    thread_local PointState state;
    if (state.call != call) {
        state.call = call;
        state.previous_m = 0;
    }
    return state;
}

}  // namespace

double cutoff_mev(double kt_mev, ConstMatrix couplings) noexcept {
    double t_max = 0.0;
    for (std::size_t i = 0; i < couplings.rows; ++i) {
        for (std::size_t j = 0; j < couplings.cols; ++j) t_max = std::max(t_max, couplings(i, j));
    }
    return kThermalCutoffKt * kt_mev + kCouplingCutoffT * t_max;
}

ResultMatrix thermal_expectations(const ExpectationRequest& request) {
    const std::size_t points = request.ground.rows;
    const std::size_t n = request.ground.cols;
    if (points > 0 && (request.ground.col_stride != 1 || request.continuous.col_stride != 1)) {
        throw std::invalid_argument("the rows of ground and continuous must be contiguous");
    }
    ResultMatrix result(points, n);
    const double cutoff = cutoff_mev(request.kt_mev, request.couplings);
    if (cutoff == 0.0) {
        for (std::size_t p = 0; p < points; ++p) {
            for (std::size_t d = 0; d < n; ++d) result.data()[p * n + d] = request.ground(p, d);
        }
        return result;
    }
    hold_lapack_threads_at_one();
    const ConfigurationSearch search(
        SearchProblem{request.energies, request.closed, request.floor, cutoff});
    std::vector<Coupling> couplings;
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = i + 1; j < n; ++j) {
            const double t = request.couplings(i, j);
            const std::vector<double>& sym = search.symmetric();
            if (t > 0.0) {
                couplings.push_back(
                    {i, j, t, 0.5 * (sym[i * n + i] + sym[j * n + j] - 2.0 * sym[i * n + j])});
            }
        }
    }
    const double kt = request.kt_mev;
    double t_max = 0.0;
    for (const Coupling& k : couplings) t_max = std::max(t_max, k.t);
    const double settled = 1e-7 * (kt + t_max);
    const std::uint64_t call = g_calls.fetch_add(1, std::memory_order_relaxed) + 1;
    for_each_block(
        points, kAllWorkers, [call] { return &worker_state(call); },
        [&](std::size_t begin, std::size_t end, PointState* state, std::size_t& current) {
            PointState& s = *state;
            for (current = begin; current < end; ++current) {
                const std::size_t p = current;
                double* out = result.data() + p * n;
                const double* ground = &request.ground(p, 0);
                std::size_t m = 0;
                try {
                    m = search.find(ground, &request.continuous(p, 0), 1, s.changes, s.energy,
                                    s.search);
                } catch (ConfigurationLimit& limit) {
                    limit.point = p;
                    throw;
                }
                for (std::size_t d = 0; d < n; ++d) out[d] = ground[d];
                if (m == 1) {
                    if (!couplings.empty()) {
                        mix_in_neighbours(couplings, s.search.g.data(), ground, request.floor,
                                          n, out, s.mixing);
                    }
                    continue;
                }
                // Neighbouring points of a scan mostly share their set (and,
                // where floors decide which moves are open, their ground
                // state): its links are found again only when it changes.
                const bool same =
                    m == s.previous_m &&
                    std::equal(s.changes.begin(), s.changes.begin() + m * n,
                               s.previous.begin()) &&
                    (couplings.empty() || std::equal(ground, ground + n, s.previous_ground.begin()));
                if (!same) {
                    if (couplings.empty()) {
                        s.hops.clear();
                        s.neighbour_of.clear();
                        s.neighbours.clear();
                    } else {
                        find_links(m, n, couplings, search.symmetric(), ground, request.floor,
                                   s);
                        find_blocks(m + s.neighbour_of.size(), s);
                        const std::size_t blocks = s.block_start.size() - 1;
                        if (s.folded.size() < blocks) s.folded.resize(blocks);
                        for (std::size_t b = 0; b < blocks; ++b) {
                            s.folded[b].link(s.members.data() + s.block_start[b],
                                             s.block_start[b + 1] - s.block_start[b], m,
                                             s.block_hops.data() + s.hop_start[b],
                                             s.hop_start[b + 1] - s.hop_start[b], s.local);
                        }
                    }
                    s.previous.assign(s.changes.begin(), s.changes.begin() + m * n);
                    s.previous_ground.assign(ground, ground + n);
                    s.previous_m = m;
                }
                // The neighbours' energies at this point, from their rows'
                // fixed parts and the point's gradient.
                const std::size_t levels = m + s.neighbour_of.size();
                const double* g = s.search.g.data();
                s.energy.resize(levels);
                for (std::size_t q = 0; q < s.neighbour_of.size(); ++q) {
                    const Neighbour& o = s.neighbour_of[q];
                    s.energy[m + q] = s.energy[o.a] + g[o.to] - g[o.from] + o.fixed;
                }
                try {
                    weigh(m, levels, kt, settled, s);
                } catch (ConfigurationLimit& limit) {
                    limit.point = p;
                    throw;
                }
                for (std::size_t d = 0; d < n; ++d) {
                    double mean = 0.0;
                    for (std::size_t c = 0; c < levels; ++c) {
                        mean += s.weight[c] * s.row(c, m, n)[d];
                    }
                    out[d] += mean;
                }
            }
        });
    return result;
}

}  // namespace velmora::thermal
