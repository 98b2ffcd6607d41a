// What distinguishes the two systems, written once: how a point's induced
// occupation c_gd . v becomes the continuous occupation that is rounded or
// enumerated, and which candidates may win.
//
// The kernels take a rule as a template argument, so that the open and the
// isolated system share every loop and differ only here.
#pragma once

#include <cstddef>

namespace velmora {

// Total of a candidate: occupation + offset summed in ascending dot order
// from 0.0, the one order in which every path computes it. `offset_of(d)`
// gives dot d's offset, wherever the path keeps it.
template <class OffsetOf>
[[gnu::always_inline]] inline double candidate_total_of(const double* occupation, std::size_t n,
                                                        const OffsetOf& offset_of) noexcept {
    double total = 0.0;
    for (std::size_t d = 0; d < n; ++d) total += occupation[d] + offset_of(d);
    return total;
}

// The same for offsets held every `stride` doubles (one candidate's lane of
// a batch: stride kEnergyLanes).
inline double candidate_total(const double* occupation, const double* offset, std::size_t n,
                              std::size_t stride = 1) noexcept {
    return candidate_total_of(occupation, n, [=](std::size_t d) { return offset[d * stride]; });
}

// Dots that exchange electrons freely with their reservoirs: a negative
// induced occupation is raised to zero, and every candidate may win.
struct OpenRule {
    static constexpr bool kChecksTotal = false;

    // NaN, -0 and -inf become +0; +inf stays.
    static double clamp(double x) noexcept { return x > 0.0 ? x : 0.0; }

    template <std::size_t N>
    void occupy(const double* induced, std::size_t n_runtime, double* occupation) const noexcept {
        const std::size_t n = N != 0 ? N : n_runtime;
        for (std::size_t d = 0; d < n; ++d) occupation[d] = clamp(induced[d]);
    }

    static bool accepts(double) noexcept { return true; }
};

// A closed group of dots holding n_charge electrons: the charge missing from
// the induced total is shared out in proportion to `share` (the column sums
// of cdd over the total of its entries), the result is clamped to
// [0, n_charge], and a candidate whose total exceeds n_charge cannot win.
struct IsolatedRule {
    static constexpr bool kChecksTotal = true;

    double n_charge;
    const double* share;  // one entry per dot, when occupy() is used

    // Two steps: NaN and negatives to +0, then the upper bound n_charge,
    // which a NaN n_charge does not impose.
    double clamp(double x) const noexcept {
        const double s = x > 0.0 ? x : 0.0;
        return n_charge < s ? n_charge : s;
    }

    double deficit(const double* induced, std::size_t n) const noexcept {
        double induced_total = 0.0;
        for (std::size_t d = 0; d < n; ++d) induced_total += induced[d];
        return n_charge - induced_total;
    }

    template <std::size_t N>
    void occupy(const double* induced, std::size_t n_runtime, double* occupation) const noexcept {
        const std::size_t n = N != 0 ? N : n_runtime;
        const double missing = deficit(induced, n);
        for (std::size_t d = 0; d < n; ++d) {
            occupation[d] = clamp(induced[d] + share[d] * missing);
        }
    }

    // One-sided: a total below n_charge passes whatever the shortfall; NaN
    // fails.
    bool accepts(double total) const noexcept { return total - n_charge < 1e-6; }
};

}  // namespace velmora
