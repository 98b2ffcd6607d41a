#include "thermal_expectations.hpp"

#include <algorithm>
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

// One worker's scratch, reused from point to point.
struct PointState {
    ConfigurationSearch::Scratch search;
    std::vector<std::int32_t> changes, previous, probe, outside_rows, neighbours;
    std::vector<double> previous_ground;
    std::vector<double> energy, hamiltonian, weight, product, mixing;
    std::vector<std::size_t> order, outside_order;
    std::vector<Hop> hops, block_hops;
    std::vector<Neighbour> outside, neighbour_of;
    std::vector<double> outside_t;
    std::vector<std::size_t> parent, count, block_of, block_start, members, local, hop_start;
    std::size_t previous_m = 0;
    SymmetricEigen eigen;

    // Row c of the Hamiltonian's configurations: the set's m rows, then the
    // neighbours'.
    const std::int32_t* row(std::size_t c, std::size_t m, std::size_t n) const {
        return c < m ? changes.data() + c * n : neighbours.data() + (c - m) * n;
    }
};

bool row_less(const std::int32_t* a, const std::int32_t* b, std::size_t n) {
    return std::lexicographical_compare(a, a + n, b, b + n);
}

// The place of `row` among the `count` rows at `rows` (n each), taken in
// the ascending order `order` (identity when null); `count` when absent.
std::size_t find_row(const std::int32_t* rows, std::size_t count, const std::size_t* order,
                     const std::int32_t* row, std::size_t n) {
    std::size_t low = 0, high = count;
    while (low < high) {
        const std::size_t middle = (low + high) / 2;
        const std::size_t c = order ? order[middle] : middle;
        if (row_less(rows + c * n, row, n)) {
            low = middle + 1;
        } else {
            high = middle;
        }
    }
    if (low == count) return count;
    const std::size_t c = order ? order[low] : low;
    return std::equal(rows + c * n, rows + c * n + n, row) ? c : count;
}

// Whether an electron may leave dot `from` of configuration `d` (n0 + d).
bool may_leave(const std::vector<unsigned char>& floor, const double* ground,
               const std::int32_t* d, std::size_t from) {
    return !floor[from] || ground[from] + d[from] - 1 >= 0.0;
}

// The Hamiltonian's configurations and links: the m of the set, then every
// configuration one tunnelling move from the set that lies outside it (its
// neighbours, in ascending order of their rows), with the hops between any
// two of them. Taking the neighbours in whole, rather than as second-order
// shifts of the set's levels, leaves out only configurations two moves
// beyond the set: their mixing is of fourth order in t / dE, and their
// shifts of the levels of fourth order too, where a shift of second order
// with a denominator taken from the set's diagonal is off by a few
// (t/25)^2 t, which at k_B T below t moves populations by more than 1/625.
void find_links(std::size_t m, std::size_t n, const std::vector<Coupling>& couplings,
                const std::vector<double>& sym, const double* ground,
                const std::vector<unsigned char>& floor, PointState& s) {
    s.hops.clear();
    s.outside.clear();
    s.outside_t.clear();
    s.outside_rows.clear();
    s.neighbour_of.clear();
    s.neighbours.clear();
    const std::int32_t* rows = s.changes.data();
    s.order.resize(m);
    for (std::size_t c = 0; c < m; ++c) s.order[c] = c;
    std::sort(s.order.begin(), s.order.end(), [&](std::size_t a, std::size_t b) {
        return row_less(rows + a * n, rows + b * n, n);
    });
    s.probe.resize(n);
    s.product.resize(n);
    for (std::size_t a = 0; a < m; ++a) {
        const std::int32_t* d = rows + a * n;
        for (std::size_t i = 0; i < n; ++i) {
            double v = 0.0;
            for (std::size_t j = 0; j < n; ++j) v += sym[i * n + j] * d[j];
            s.product[i] = v;
        }
        for (const Coupling& k : couplings) {
            for (int direction = 0; direction < 2; ++direction) {
                const std::size_t from = direction == 0 ? k.i : k.j;
                const std::size_t to = direction == 0 ? k.j : k.i;
                if (!may_leave(floor, ground, d, from)) continue;
                std::copy(d, d + n, s.probe.begin());
                --s.probe[from];
                ++s.probe[to];
                const std::size_t b = find_row(rows, m, s.order.data(), s.probe.data(), n);
                if (b < m) {
                    if (b > a) s.hops.push_back({a, b, k.t});
                    continue;
                }
                s.outside.push_back(
                    {a, from, to, s.product[to] - s.product[from] + k.curvature});
                s.outside_t.push_back(k.t);
                s.outside_rows.insert(s.outside_rows.end(), s.probe.begin(), s.probe.end());
            }
        }
    }
    // The neighbours, each once, in ascending order of their rows.
    const std::size_t found = s.outside.size();
    s.outside_order.resize(found);
    for (std::size_t c = 0; c < found; ++c) s.outside_order[c] = c;
    const std::int32_t* out_rows = s.outside_rows.data();
    std::sort(s.outside_order.begin(), s.outside_order.end(), [&](std::size_t a, std::size_t b) {
        const int order = row_less(out_rows + a * n, out_rows + b * n, n)   ? -1
                          : row_less(out_rows + b * n, out_rows + a * n, n) ? 1
                                                                            : 0;
        return order != 0 ? order < 0 : a < b;
    });
    for (std::size_t x = 0; x < found; ++x) {
        const std::size_t c = s.outside_order[x];
        const std::int32_t* r = out_rows + c * n;
        const bool fresh = s.neighbour_of.empty() ||
                           !std::equal(r, r + n, s.neighbours.end() - static_cast<std::ptrdiff_t>(n));
        if (fresh) {
            s.neighbours.insert(s.neighbours.end(), r, r + n);
            s.neighbour_of.push_back(s.outside[c]);
        }
        s.hops.push_back({s.outside[c].a, m + s.neighbour_of.size() - 1, s.outside_t[c]});
    }
    // Hops between two neighbours (those between a neighbour and the set are
    // found from the set's side above).
    const std::size_t k_out = s.neighbour_of.size();
    const std::int32_t* near = s.neighbours.data();
    for (std::size_t q = 0; q < k_out; ++q) {
        const std::int32_t* d = near + q * n;
        for (const Coupling& k : couplings) {
            for (int direction = 0; direction < 2; ++direction) {
                const std::size_t from = direction == 0 ? k.i : k.j;
                const std::size_t to = direction == 0 ? k.j : k.i;
                if (!may_leave(floor, ground, d, from)) continue;
                std::copy(d, d + n, s.probe.begin());
                --s.probe[from];
                ++s.probe[to];
                const std::size_t r = find_row(near, k_out, nullptr, s.probe.data(), n);
                if (r < k_out && r > q) s.hops.push_back({m + q, m + r, k.t});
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

// The weight of each configuration at one point: Boltzmann factors, or the
// populations of the Hamiltonian's levels spread over the configurations,
// block by block.
void weigh(std::size_t m, double kt, PointState& s) {
    s.weight.assign(m, 0.0);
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
        const std::size_t first = s.block_start[b], size = s.block_start[b + 1] - first;
        const std::size_t* member = s.members.data() + first;
        if (size > kMaxLevels) throw ConfigurationLimit{};
        if (size == 1) {
            const double level = s.energy[member[0]] - lowest;
            if (kt > 0.0) {
                const double population = std::exp(-(level - reference) / kt);
                s.weight[member[0]] += population;
                total += population;
            } else if (!have_best || level < best) {
                std::fill(s.weight.begin(), s.weight.begin() + m, 0.0);
                s.weight[member[0]] = 1.0;
                best = level;
                have_best = true;
            }
            continue;
        }
        const double* level;
        const double* vector;
        double pair_level[2], pair_vector[4];
        if (size == 2) {
            // Two configurations and one hop: the two-level system in closed
            // form, the smaller weight without cancellation.
            const double e0 = s.energy[member[0]] - lowest, e1 = s.energy[member[1]] - lowest;
            const double t = s.block_hops[s.hop_start[b]].t;
            const double half = 0.5 * (e1 - e0), radius = std::hypot(half, t);
            const double small = t * t / (2.0 * radius * (radius + std::fabs(half)));
            const double big = 1.0 - small;
            pair_level[0] = 0.5 * (e0 + e1) - radius;
            pair_level[1] = 0.5 * (e0 + e1) + radius;
            // Squared components are all that is read: the lower level sits
            // mostly on the lower configuration.
            pair_vector[0] = std::sqrt(half >= 0.0 ? big : small);
            pair_vector[1] = std::sqrt(half >= 0.0 ? small : big);
            pair_vector[2] = pair_vector[1];
            pair_vector[3] = pair_vector[0];
            level = pair_level;
            vector = pair_vector;
        } else {
            s.hamiltonian.assign(size * size, 0.0);
            for (std::size_t x = 0; x < size; ++x) {
                s.hamiltonian[x * size + x] = s.energy[member[x]] - lowest;
            }
            for (std::size_t i = s.hop_start[b]; i < s.hop_start[b + 1]; ++i) {
                const Hop& h = s.block_hops[i];
                const std::size_t x = s.local[h.a], y = s.local[h.b];
                s.hamiltonian[y * size + x] -= h.t;  // column-major; the upper triangle is read
                s.hamiltonian[x * size + y] -= h.t;
            }
            s.eigen.solve(size, s.hamiltonian.data());
            level = s.eigen.values();
            vector = s.eigen.vectors();
        }
        if (kt == 0.0) {
            if (have_best && !(level[0] < best)) continue;
            std::fill(s.weight.begin(), s.weight.begin() + m, 0.0);
            for (std::size_t x = 0; x < size; ++x) s.weight[member[x]] = vector[x] * vector[x];
            best = level[0];
            have_best = true;
            continue;
        }
        if (level[0] < reference) {
            const double factor = std::exp((level[0] - reference) / kt);
            for (std::size_t c = 0; c < m; ++c) s.weight[c] *= factor;
            total *= factor;
            reference = level[0];
        }
        for (std::size_t l = 0; l < size; ++l) {
            const double population = std::exp(-(level[l] - reference) / kt);
            if (population == 0.0) continue;
            total += population;
            const double* column = vector + l * size;
            for (std::size_t x = 0; x < size; ++x) {
                s.weight[member[x]] += population * column[x] * column[x];
            }
        }
    }
    if (kt > 0.0) {
        for (std::size_t c = 0; c < m; ++c) s.weight[c] /= total;
    }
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
    for_each_block(
        points, kAllWorkers, [] { return PointState{}; },
        [&](std::size_t begin, std::size_t end, PointState& s, std::size_t& current) {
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
                    weigh(levels, kt, s);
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
