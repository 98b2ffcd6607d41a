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
};

// Configurations a < b of the set one electron moved along a coupling apart.
struct Hop {
    std::size_t a, b;
    double t;
};

// A neighbour of configuration a left out of the set: reached by an electron
// moved from dot `from` to dot `to`, at a cost above a's of
// g_to - g_from + `fixed` (g the point's gradient, `fixed` the set's part).
struct Outside {
    std::size_t a, from, to;
    double tt;     // t^2 of the coupling
    double fixed;  // (S d_a)_to - (S d_a)_from + (S_tt + S_ff - 2 S_tf) / 2
};

// One worker's scratch, reused from point to point.
struct PointState {
    ConfigurationSearch::Scratch search;
    std::vector<std::int32_t> changes, previous, probe;
    std::vector<double> energy, hamiltonian, weight, product;
    std::vector<std::size_t> order;
    std::vector<Hop> hops, block_hops;
    std::vector<Outside> outside;
    std::vector<std::size_t> parent, count, block_of, block_start, members, local, hop_start;
    std::size_t previous_m = 0;
    SymmetricEigen eigen;
};

// The set's index in lexicographic order of its rows, and the place of a
// row in the set (m when it is not there).
struct SetIndex {
    const std::int32_t* rows;
    std::size_t n;
    const std::vector<std::size_t>& order;

    bool less(std::size_t a, const std::int32_t* b) const {
        return std::lexicographical_compare(rows + a * n, rows + a * n + n, b, b + n);
    }
    std::size_t find(const std::int32_t* row) const {
        const auto at = std::lower_bound(order.begin(), order.end(), row,
                                         [&](std::size_t a, const std::int32_t* b) {
                                             return less(a, b);
                                         });
        if (at != order.end() && std::equal(rows + *at * n, rows + *at * n + n, row)) return *at;
        return order.size();
    }
};

// The links of a set: its hops, and the neighbours left out of it, with the
// parts of their costs that the set fixes.
void find_links(std::size_t m, std::size_t n, const std::vector<Coupling>& couplings,
                const std::vector<double>& sym, PointState& s) {
    s.hops.clear();
    s.outside.clear();
    s.order.resize(m);
    for (std::size_t c = 0; c < m; ++c) s.order[c] = c;
    const SetIndex index{s.changes.data(), n, s.order};
    std::sort(s.order.begin(), s.order.end(), [&](std::size_t a, std::size_t b) {
        return index.less(a, s.changes.data() + b * n);
    });
    s.probe.resize(n);
    s.product.resize(n);
    const std::int32_t* rows = s.changes.data();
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
                std::copy(d, d + n, s.probe.begin());
                --s.probe[from];
                ++s.probe[to];
                const std::size_t b = index.find(s.probe.data());
                if (b < m) {
                    if (b > a) s.hops.push_back({a, b, k.t});
                    continue;
                }
                const double fixed = s.product[to] - s.product[from] +
                                     0.5 * (sym[to * n + to] + sym[from * n + from] -
                                            2.0 * sym[to * n + from]);
                s.outside.push_back({a, from, to, k.t * k.t, fixed});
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

// Second order in the couplings to the configurations left out: each
// configuration's level is lowered by t^2 / dE for every neighbour (one
// electron moved along a coupling) outside the set that lies at least the
// coupling cutoff, kCouplingCutoffT t_max, above it, where the expansion
// holds. Without it those neighbours would shift an interdot line by up to
// t / 25 each; with it, by about (t / 25)^2.
void shift_for_left_out(double far, const double* g, const double* ground,
                        const std::vector<unsigned char>& floor, std::size_t n, PointState& s) {
    for (const Outside& o : s.outside) {
        if (floor[o.from] && ground[o.from] + s.changes[o.a * n + o.from] - 1 < 0.0) continue;
        const double gap = g[o.to] - g[o.from] + o.fixed;
        if (gap >= far) s.energy[o.a] -= o.tt / gap;
    }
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
    const std::size_t blocks = s.block_start.size() - 1;
    for (std::size_t b = 0; b < blocks; ++b) {
        const std::size_t first = s.block_start[b], size = s.block_start[b + 1] - first;
        const std::size_t* member = s.members.data() + first;
        if (size > kMaxLevels) throw ConfigurationLimit{};
        if (size == 1) {
            const double level = s.energy[member[0]] - lowest;
            if (kt > 0.0) {
                const double population = std::exp(-level / kt);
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
        for (std::size_t l = 0; l < size; ++l) {
            const double population = std::exp(-level[l] / kt);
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
    double t_max = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = i + 1; j < n; ++j) {
            const double t = request.couplings(i, j);
            if (t > 0.0) couplings.push_back({i, j, t});
            t_max = std::max(t_max, t);
        }
    }
    const double far = kCouplingCutoffT * t_max;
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
                if (m == 1) continue;
                // Neighbouring points of a scan mostly share their set: its
                // links are found again only when it changes.
                const bool same = m == s.previous_m &&
                                  std::equal(s.changes.begin(), s.changes.begin() + m * n,
                                             s.previous.begin());
                if (!same) {
                    if (couplings.empty()) {
                        s.hops.clear();
                        s.outside.clear();
                    } else {
                        find_links(m, n, couplings, search.symmetric(), s);
                        find_blocks(m, s);
                    }
                    s.previous.assign(s.changes.begin(), s.changes.begin() + m * n);
                    s.previous_m = m;
                }
                shift_for_left_out(far, s.search.g.data(), ground, request.floor, n, s);
                try {
                    weigh(m, kt, s);
                } catch (ConfigurationLimit& limit) {
                    limit.point = p;
                    throw;
                }
                for (std::size_t d = 0; d < n; ++d) {
                    double mean = 0.0;
                    for (std::size_t c = 0; c < m; ++c) mean += s.weight[c] * s.changes[c * n + d];
                    out[d] += mean;
                }
            }
        });
    return result;
}

}  // namespace velmora::thermal
