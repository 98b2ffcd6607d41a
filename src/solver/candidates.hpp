// Classification of dots and enumeration of candidate charge configurations.
//
// A dot whose continuous occupation lies within `tolerance` of a half-integer
// is ambiguous: both its floor and its ceiling are tried. Every other finite
// dot is fixed at its rounded value. The candidates are produced as an
// odometer over the ambiguous dots, the highest-indexed dot turning fastest,
// and the solvers keep the first candidate of least energy, so this order is
// what breaks ties between equal energies.
#pragma once

#include <cmath>
#include <cstddef>
#include <vector>

#include "views.hpp"

namespace velmora {

// |(x - trunc(x)) - 0.5|, evaluated in exactly this order.
inline double half_distance(double x) noexcept {
    const double fraction = x - std::trunc(x);
    return std::fabs(fraction + -0.5);
}

inline bool is_ambiguous(double x, double tolerance) noexcept {
    return tolerance > half_distance(x);
}

// An ordered comparison: NaN on either side makes a dot neither fixed nor
// ambiguous.
inline bool is_fixed(double x, double tolerance) noexcept {
    return half_distance(x) >= tolerance;
}

inline double floor_offset(double x) noexcept { return std::floor(x) - x; }
inline double ceil_offset(double x) noexcept { return std::ceil(x) - x; }
// std::round rounds halfway cases away from zero.
inline double round_offset(double x) noexcept { return std::round(x) - x; }

// The dots of one point whose rounding the energies decide.
struct AmbiguousDots {
    std::size_t* dots;  // ascending dot indices
    double* low;        // floor_offset of each
    double* high;       // ceil_offset of each
    std::size_t count = 0;
};

// Classifies the n dots of `occupation`: each fixed dot gets its rounding
// offset in `offset` (the same in every candidate), a dot of neither class
// (an infinite or NaN entry, or a NaN tolerance) gets 0, and the ambiguous
// dots are listed in `ambiguous`, whose arrays hold n entries.
inline void classify_dots(const double* occupation, std::size_t n, double tolerance,
                          double* offset, AmbiguousDots& ambiguous) noexcept {
    std::size_t k = 0;
    for (std::size_t d = 0; d < n; ++d) {
        const double x = occupation[d];
        offset[d] = 0.0;
        if (is_ambiguous(x, tolerance)) {
            ambiguous.dots[k] = d;
            ambiguous.low[k] = floor_offset(x);
            ambiguous.high[k] = ceil_offset(x);
            ++k;
        } else if (is_fixed(x, tolerance)) {
            offset[d] = round_offset(x);
        }
    }
    ambiguous.count = k;
}

// Storage of an enumerator, kept apart so that a solver can reuse it from one
// point to the next instead of allocating for every point.
struct CandidateStorage {
    std::vector<std::size_t> ambiguous;
    std::vector<std::size_t> fixed;
    std::vector<unsigned char> ceiling;  // per ambiguous dot: 0 floor, 1 ceiling
};

class ChargeCandidates {
public:
    // Builds both lists; the enumerator owns its storage.
    ChargeCandidates(ConstVector n_cont, double tolerance);
    // Builds both lists in caller-provided storage, which must outlive the
    // enumerator and is overwritten.
    ChargeCandidates(ConstVector n_cont, double tolerance, CandidateStorage& storage);
    ChargeCandidates(const ChargeCandidates&) = delete;
    ChargeCandidates& operator=(const ChargeCandidates&) = delete;

    // Writes the next candidate's offsets into `offset` (ambiguous dots, then
    // fixed dots; other entries are left as they are) and returns true, or
    // returns false once all 2^k candidates have been produced.
    bool next(MutVector offset);

    const std::vector<std::size_t>& ambiguous() const noexcept { return storage_->ambiguous; }
    const std::vector<std::size_t>& fixed() const noexcept { return storage_->fixed; }

private:
    void classify(double tolerance);

    CandidateStorage owned_;
    CandidateStorage* storage_;
    ConstVector n_cont_;
    bool started_ = false;
    bool ended_ = false;
};

}  // namespace velmora
