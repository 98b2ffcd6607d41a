// The energy comparison by brute force: every one of the 2^k floor/ceiling
// choices of a point's k ambiguous dots is scored, in production order.
//
// Candidates are scored in production order (takes_ceiling), and the first
// candidate of least energy that the rule accepts wins. This is the definition of the answer: the pruned search must give
// exactly what this gives, and serves where its bound cannot be trusted; the
// tests and benchmarks compare the two.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>

#include "candidate_energy.hpp"
#include "candidates.hpp"
#include "cancellation.hpp"
#include "charge_rules.hpp"
#include "point_workspace.hpp"
#include "views.hpp"

namespace velmora::kernels {

template <std::size_t N>
struct Scratch {
    double values[N];
    double* get(std::vector<double>&, std::size_t) noexcept { return values; }
};
template <>
struct Scratch<0> {
    double* get(std::vector<double>& storage, std::size_t n) {
        if (storage.size() < n) storage.resize(n);
        return storage.data();
    }
};

// Scores every candidate of the point. `offset` holds the fixed dots' offsets
// (classify_dots) and is overwritten; `best` receives the winner's offsets,
// or stays all zeros when no candidate is accepted. The shape of c_dd_inv
// must have been checked.
template <std::size_t N, class Rule>
void enumerate_all(const double* occupation, std::size_t n_runtime, ConstMatrix c_dd_inv,
                   [[maybe_unused]] const Rule& rule, const AmbiguousDots& ambiguous,
                   double* offset, double* best, PointWorkspace& workspace) {
    const std::size_t n = N != 0 ? N : n_runtime;
    const std::size_t k = ambiguous.count;
    for (std::size_t d = 0; d < n; ++d) best[d] = 0.0;
    double best_energy = std::numeric_limits<double>::max();

    if (k >= 63) {
        // More candidates than a counter can number: step the choices one
        // by one. Only a bound that cannot be trusted leads here, and then
        // only a stop request ends it in reasonable time.
        std::vector<unsigned char>& ceiling = workspace.ceiling;
        ceiling.assign(k, 0);
        std::uint64_t produced = 0;
        do {
            if ((++produced & 0xfff) == 0) stop_if_requested();
            for (std::size_t j = 0; j < k; ++j) {
                offset[ambiguous.dots[j]] = ceiling[j] != 0 ? ambiguous.high[j] : ambiguous.low[j];
            }
            const double energy = energy_of<N>(c_dd_inv, offset, n);
            if (!(energy < best_energy)) continue;
            if constexpr (Rule::kChecksTotal) {
                if (!rule.accepts(candidate_total(occupation, offset, n))) continue;
            }
            best_energy = energy;
            for (std::size_t d = 0; d < n; ++d) best[d] = offset[d];
        } while (next_candidate(ceiling.data(), k));
        return;
    }

    // Candidates run kEnergyLanes at a time, one per lane; they are then
    // taken in production order, so the first of equal energies wins.
    constexpr std::size_t L = kEnergyLanes;
    static_assert(L == 8);
    double lanes_fixed[(N != 0 ? N : 1) * L];
    double* lanes = lanes_fixed;
    if constexpr (N == 0) {
        if (workspace.lanes.size() < n * L) workspace.lanes.resize(n * L);
        lanes = workspace.lanes.data();
    }
    for (std::size_t d = 0; d < n; ++d) {
        for (std::size_t l = 0; l < L; ++l) lanes[d * L + l] = offset[d];
    }
    const std::size_t* dots = ambiguous.dots;
    const double* low = ambiguous.low;
    const double* high = ambiguous.high;
    const std::uint64_t count = std::uint64_t{1} << k;
    std::uint64_t best_candidate = count;  // none accepted yet
    double energy[L];
    // Candidate base + l, with base a multiple of 8: the last three ambiguous
    // dots take their choice from the bits of l, the same in every batch, and
    // the others from the bits of base / 8, the same across a batch's lanes.
    for (std::size_t j = 0; j < k; ++j) {
        const std::size_t shift = k - 1 - j;
        double* row = lanes + dots[j] * L;
        for (std::size_t l = 0; l < L; ++l) {
            row[l] = shift < 3 && takes_ceiling(l, j, k) ? high[j] : low[j];
        }
    }
    for (std::uint64_t base = 0; base < count; base += L) {
        if (base != 0) {
            if ((base & 0x3fff) == 0) stop_if_requested();
            // Dots whose bit of base / 8 flipped since the last batch.
            const std::uint64_t batch = base / L;
            const std::uint64_t flipped = batch ^ (batch - 1);
            for (std::size_t j = 0; j + 3 < k; ++j) {
                const std::size_t bit = k - 4 - j;
                if (((flipped >> bit) & 1) == 0) continue;
                const double value = takes_ceiling(base, j, k) ? high[j] : low[j];
                double* row = lanes + dots[j] * L;
                for (std::size_t l = 0; l < L; ++l) row[l] = value;
            }
        }
        batch_energies(c_dd_inv, n, lanes, energy);
        const std::uint64_t in_batch = count - base < L ? count - base : L;
        for (std::size_t l = 0; l < in_batch; ++l) {
            if (!(energy[l] < best_energy)) continue;
            if constexpr (Rule::kChecksTotal) {
                if (!rule.accepts(candidate_total(occupation, lanes + l, n, L))) continue;
            }
            best_energy = energy[l];
            best_candidate = base + l;
        }
    }
    if (best_candidate != count) {
        for (std::size_t d = 0; d < n; ++d) best[d] = offset[d];
        for (std::size_t j = 0; j < k; ++j) {
            best[dots[j]] = takes_ceiling(best_candidate, j, k) ? high[j] : low[j];
        }
    }
}

}  // namespace velmora::kernels
