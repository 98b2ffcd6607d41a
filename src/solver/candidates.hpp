// Classification of dots and the order in which candidate charge
// configurations are produced.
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
#include <cstdint>

#include "rounding.hpp"

namespace velmora {

// |fraction - 0.5|, for the fraction x - trunc(x) of an entry, evaluated in
// exactly this order: a double or a GCC vector of doubles, lane by lane.
template <class T>
[[gnu::always_inline]] inline void distance_from_half(const T& fraction, T& distance) noexcept {
    const T minus_half = T{} + -0.5;
    magnitude(fraction + minus_half, distance);
}

// A dot is ambiguous when its distance from a half-integer is strictly below
// the tolerance; a NaN on either side makes it not ambiguous. A mask of lanes
// for vectors.
template <class T>
[[gnu::always_inline]] inline auto within_tolerance(const T& distance, const T& tolerance) noexcept {
    return tolerance > distance;
}

inline double half_distance(double x) noexcept {
    double distance;
    distance_from_half(x - std::trunc(x), distance);
    return distance;
}

inline bool is_ambiguous(double x, double tolerance) noexcept {
    return within_tolerance(half_distance(x), tolerance);
}

// An ordered comparison: NaN on either side makes a dot neither fixed nor
// ambiguous.
inline bool is_fixed(double x, double tolerance) noexcept {
    return half_distance(x) >= tolerance;
}

inline double floor_offset(double x) noexcept { return std::floor(x) - x; }
inline double ceil_offset(double x) noexcept { return std::ceil(x) - x; }
inline double round_offset(double x) noexcept { return round_half_away(x) - x; }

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

// The production order. Of the 2^k candidates of k ambiguous dots, candidate
// m gives the j-th ambiguous dot its ceiling exactly when bit k - 1 - j of m
// is set: the first ambiguous dot is the most significant choice, floor
// before ceiling, and the last one turns fastest. The depth-first search
// walks the same order choice by choice.
inline bool takes_ceiling(std::uint64_t m, std::size_t j, std::size_t k) noexcept {
    return ((m >> (k - 1 - j)) & 1) != 0;
}

// The same order for any k, on one choice per ambiguous dot (0 floor,
// 1 ceiling; all 0 is the first candidate): steps `ceiling` from candidate m
// to m + 1 and returns true, or returns false after the last one.
inline bool next_candidate(unsigned char* ceiling, std::size_t k) noexcept {
    for (std::size_t position = k; position-- > 0;) {
        if (ceiling[position] == 0) {
            ceiling[position] = 1;
            return true;
        }
        ceiling[position] = 0;
    }
    return false;
}

// The same order compared on two candidates held as choices (0 floor,
// 1 ceiling, one per ambiguous dot in ascending order): whether `a` comes
// before `b`. Candidate m's choices are the bits of m, the first dot the
// most significant, so the first dot where they differ decides: the one
// that takes its floor there is the earlier. This is the tie rule of every
// search that does not visit the candidates in this order.
inline bool comes_before(const unsigned char* a, const unsigned char* b, std::size_t k) noexcept {
    for (std::size_t j = 0; j < k; ++j) {
        if (a[j] != b[j]) return a[j] < b[j];
    }
    return false;
}

}  // namespace velmora
