// Rounding half away from zero, written once for every path that rounds: the
// point solvers, the block kernels four or two points at a time, the
// classification's offsets and the isolated system's broadcasting solver.
//
// The templates take a double or a GCC vector of doubles; every operation
// acts lane by lane, so each lane of a vector gives exactly the bits of the
// scalar. Vectors travel by reference: one passed or returned by value would
// be an ABI question between the two builds of a cloned function (the AVX2
// one and the baseline one), and must never be one.
#pragma once

#include <cmath>
#include <cstring>
#include <type_traits>

namespace velmora {

// 2^52: below it, adding and removing it rounds a non-negative double to the
// nearest integer exactly; from it on, every double is an integer.
inline constexpr double kTwo52 = 4503599627370496.0;

// trunc(x) for x >= 0 (or +inf) with additions, comparisons and selects
// only, so that it compiles to a few instructions on any x86-64 (which has
// no rounding instruction before SSE4.1) and vectorises.
// A step of one or zero is subtracted or added rather than one of two sums
// selected: on vectors that is one mask where a select is three, and
// t - 0.0 and t + 0.0 are t itself for every t >= +0.
template <class T>
[[gnu::always_inline]] inline void trunc_nonneg(const T& x, T& truncated) noexcept {
    const T two52 = T{} + kTwo52;
    const T one = T{} + 1.0;
    const T zero = T{};
    const T nearest = (x + two52) - two52;
    const T below = nearest - (nearest > x ? one : zero);
    truncated = x < two52 ? below : x;
}

// round(x), halves away from zero, for x >= 0 (or +inf), and the fraction
// x - trunc(x) that the classification of the same entry reads.
template <class T>
[[gnu::always_inline]] inline void round_nonneg(const T& x, T& rounded, T& fraction) noexcept {
    const T one = T{} + 1.0;
    const T zero = T{};
    T t;
    trunc_nonneg(x, t);
    fraction = x - t;
    rounded = t + (fraction >= 0.5 ? one : zero);
}

inline double round_nonneg(double x) noexcept {
    double rounded;
    double fraction;
    round_nonneg(x, rounded, fraction);
    return rounded;
}

// round(x) for every double, halves away from zero: the magnitude rounded,
// then the sign put back, so that -0.0 stays -0.0 and -inf stays -inf, as
// the C library's round() gives them.
inline double round_half_away(double x) noexcept {
    return std::copysign(round_nonneg(std::fabs(x)), x);
}

// |x| lane by lane: the sign bit cleared, as fabs() does.
template <class T>
[[gnu::always_inline]] inline void magnitude(const T& x, T& m) noexcept {
    if constexpr (std::is_same_v<T, double>) {
        m = std::fabs(x);
    } else {
        // The vector of 64-bit integers that a comparison of two T gives.
        using Bits = decltype(x < x);
        static_assert(sizeof(Bits) == sizeof(T));
        Bits bits;
        std::memcpy(&bits, &x, sizeof bits);
        bits &= 0x7fffffffffffffffLL;
        std::memcpy(&m, &bits, sizeof m);
    }
}

}  // namespace velmora
