#include "thermal_expectations.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "configuration_search.hpp"
#include "symmetric_eigen.hpp"
#include "worker_pool.hpp"

namespace velmora::thermal {
namespace {

struct Coupling {
    std::size_t i, j;
    double t;
};

struct Hop {
    std::size_t a, b;
    double t;
};

// One worker's scratch, reused from point to point.
struct PointState {
    ConfigurationSearch::Scratch search;
    std::vector<std::int32_t> changes, previous, probe;
    std::vector<double> energy, hamiltonian, weight;
    std::vector<std::size_t> order;
    std::vector<Hop> hops;
    std::size_t previous_m = 0;
    SymmetricEigen eigen;
};

// The pairs of the set that one electron moved along a coupling joins. The
// rows are sorted once (an index), and each row's neighbours are looked up
// in it.
void find_hops(std::size_t m, std::size_t n, const std::vector<Coupling>& couplings,
               PointState& s) {
    s.hops.clear();
    const std::int32_t* rows = s.changes.data();
    auto less = [&](std::size_t a, const std::int32_t* b) {
        return std::lexicographical_compare(rows + a * n, rows + a * n + n, b, b + n);
    };
    s.order.resize(m);
    for (std::size_t c = 0; c < m; ++c) s.order[c] = c;
    std::sort(s.order.begin(), s.order.end(), [&](std::size_t a, std::size_t b) {
        return less(a, rows + b * n);
    });
    s.probe.resize(n);
    for (std::size_t a = 0; a < m; ++a) {
        for (const Coupling& c : couplings) {
            for (int sign : {1, -1}) {
                std::copy(rows + a * n, rows + a * n + n, s.probe.begin());
                s.probe[c.i] -= sign;
                s.probe[c.j] += sign;
                const auto at = std::lower_bound(s.order.begin(), s.order.end(), s.probe.data(),
                                                 less);
                if (at == s.order.end()) continue;
                const std::size_t b = *at;
                if (b > a && std::equal(rows + b * n, rows + b * n + n, s.probe.begin())) {
                    s.hops.push_back({a, b, c.t});
                }
            }
        }
    }
}

// The weight of each configuration at one point: Boltzmann factors, or the
// populations of the Hamiltonian's levels spread over the configurations.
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
    s.hamiltonian.assign(m * m, 0.0);
    for (std::size_t c = 0; c < m; ++c) s.hamiltonian[c * m + c] = s.energy[c] - lowest;
    for (const Hop& h : s.hops) {
        s.hamiltonian[h.b * m + h.a] = -h.t;  // column-major; the upper triangle is read
        s.hamiltonian[h.a * m + h.b] = -h.t;
    }
    s.eigen.solve(m, s.hamiltonian.data());
    const double* level = s.eigen.values();
    const double* vector = s.eigen.vectors();
    double total = 0.0;
    for (std::size_t l = 0; l < m; ++l) {
        const double population = kt == 0.0 ? (l == 0 ? 1.0 : 0.0)
                                            : std::exp(-(level[l] - level[0]) / kt);
        if (population == 0.0) continue;
        total += population;
        const double* column = vector + l * m;
        for (std::size_t c = 0; c < m; ++c) s.weight[c] += population * column[c] * column[c];
    }
    for (std::size_t c = 0; c < m; ++c) s.weight[c] /= total;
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
            if (t > 0.0) couplings.push_back({i, j, t});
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
                const double* continuous = &request.continuous(p, 0);
                std::size_t m = 0;
                try {
                    // Both rows are read with the ground's column stride: the
                    // boundary hands over row-major copies.
                    m = search.find(ground, continuous, request.ground.col_stride, s.changes,
                                    s.energy, s.search);
                } catch (ConfigurationLimit& limit) {
                    limit.point = p;
                    throw;
                }
                for (std::size_t d = 0; d < n; ++d) out[d] = request.ground(p, d);
                if (m == 1) continue;
                // Neighbouring points of a scan mostly share their set: its
                // couplings are found again only when it changes.
                const bool same = m == s.previous_m &&
                                  std::equal(s.changes.begin(), s.changes.begin() + m * n,
                                             s.previous.begin());
                if (!same) {
                    if (couplings.empty()) {
                        s.hops.clear();
                    } else {
                        find_hops(m, n, couplings, s);
                    }
                    s.previous.assign(s.changes.begin(), s.changes.begin() + m * n);
                    s.previous_m = m;
                }
                weigh(m, kt, s);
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
