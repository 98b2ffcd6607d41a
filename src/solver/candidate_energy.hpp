// The energy of a candidate, E = delta . (c_dd_inv . delta), one candidate at
// a time or several at a time.
//
// There is one summation order, written once below (add_energy) and taken by
// every evaluation: for every dot d, the products of row d of c_dd_inv with
// the offsets summed in ascending order from 0.0, then the energy summed over
// d in ascending order from 0.0. Candidates are compared for exact equality
// (the first of equal energies wins), so every path that scores candidates
// must give the same bits for the same candidate.
#pragma once

#include <cstddef>
#include <cstring>

#include "views.hpp"

namespace velmora {

namespace energy_sums {

// The doubles one value of T holds: 1 for a double, the lanes of a GCC
// vector of doubles.
template <class T>
inline constexpr std::size_t kLanes = sizeof(T) / sizeof(double);

// One value of T from kLanes<T> doubles at p, aligned or not.
template <class T>
[[gnu::always_inline]] inline void load(T& v, const double* p) noexcept {
    std::memcpy(&v, p, sizeof v);
}

inline double coefficient(ConstMatrix c, std::size_t d, std::size_t e) noexcept {
    return c.data[static_cast<std::ptrdiff_t>(d) * c.row_stride +
                  static_cast<std::ptrdiff_t>(e) * c.col_stride];
}

// Rows d .. d + R - 1 of c times the offsets, each row's sum in ascending
// order of e from 0.0, then each row's sum times its dot's own offset added
// to `energy` in ascending order of d. R rows advance together so that their
// addition chains overlap instead of waiting on one another; each row's sum
// is still its own chain, so R changes no bit. T is a double or a GCC vector
// of doubles, and G values of T side by side make one candidate group:
// `delta` holds n rows of G * kLanes<T> offsets (row e: the offsets of dot e
// in each lane), `energy` G values. Every operation acts lane by lane, so
// each lane gives exactly the bits of the scalar. Vectors travel by
// reference (see rounding.hpp).
template <std::size_t R, std::size_t G, class T>
[[gnu::always_inline]] inline void add_rows(ConstMatrix c, std::size_t n, std::size_t d,
                                            const double* delta, T* energy) noexcept {
    constexpr std::size_t W = G * kLanes<T>;
    T row_sum[R][G] = {};
    for (std::size_t e = 0; e < n; ++e) {
        T x[G];
        for (std::size_t g = 0; g < G; ++g) load(x[g], delta + e * W + g * kLanes<T>);
        for (std::size_t r = 0; r < R; ++r) {
            const double k = coefficient(c, d + r, e);
            for (std::size_t g = 0; g < G; ++g) row_sum[r][g] += k * x[g];
        }
    }
    for (std::size_t r = 0; r < R; ++r) {
        for (std::size_t g = 0; g < G; ++g) {
            T own;
            load(own, delta + (d + r) * W + g * kLanes<T>);
            energy[g] += own * row_sum[r][g];
        }
    }
}

// The rule: E over all n dots (N = 0: as many as n_runtime), four rows at a
// time, then two, then one. `energy` holds G values of T that start at zero.
template <std::size_t N, std::size_t G, class T>
[[gnu::always_inline]] inline void add_energy(ConstMatrix c, std::size_t n_runtime,
                                              const double* delta, T* energy) noexcept {
    const std::size_t n = N != 0 ? N : n_runtime;
    std::size_t d = 0;
    for (; d + 4 <= n; d += 4) add_rows<4, G>(c, n, d, delta, energy);
    if (d + 2 <= n) {
        add_rows<2, G>(c, n, d, delta, energy);
        d += 2;
    }
    if (d < n) add_rows<1, G>(c, n, d, delta, energy);
}

}  // namespace energy_sums

// One candidate's energy, with the dot count known at compile time where it
// can be (N = 0: as many as n_runtime). The shape of `c` must already have
// been checked to be n x n.
template <std::size_t N>
inline double energy_of(ConstMatrix c, const double* delta, std::size_t n_runtime) noexcept {
    double energy = 0.0;
    energy_sums::add_energy<N, 1>(c, n_runtime, delta, &energy);
    return energy;
}

// Several candidates side by side, one per lane of a vector register; each
// lane performs exactly the additions of energy_of(), so the energies are
// bit-identical to the one-at-a-time evaluation and ties stay ties.

inline constexpr std::size_t kEnergyLanes = 8;

// `delta` holds n rows of kEnergyLanes offsets (row d: the offsets of dot d
// in each lane); writes the kEnergyLanes energies to `energy`. The shape of
// `c` must already have been checked to be n x n.
void batch_energies(ConstMatrix c, std::size_t n, const double* delta, double* energy) noexcept;

}  // namespace velmora
