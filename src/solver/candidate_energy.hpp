// The energy of a candidate, E = delta . (c_dd_inv . delta), one candidate at
// a time or several at a time.
//
// There is one summation order, and every evaluation follows it: for every
// dot d, the products of row d of c_dd_inv with the offsets summed in
// ascending order from 0.0, then the energy summed over d in ascending order
// from 0.0. Candidates are compared for exact equality (the first of equal
// energies wins), so every path that scores candidates must give the same
// bits for the same candidate.
#pragma once

#include <cstddef>

#include "views.hpp"

namespace velmora {

// One candidate's energy, with the dot count known at compile time where it
// can be (N = 0: as many as n_runtime). The shape of `c` must already have
// been checked to be n x n.
template <std::size_t N>
inline double energy_of(ConstMatrix c, const double* delta, std::size_t n_runtime) noexcept {
    const std::size_t n = N != 0 ? N : n_runtime;
    double energy = 0.0;
    for (std::size_t d = 0; d < n; ++d) {
        const double* row = c.data + static_cast<std::ptrdiff_t>(d) * c.row_stride;
        double acc = 0.0;
        for (std::size_t e = 0; e < n; ++e) {
            acc += row[static_cast<std::ptrdiff_t>(e) * c.col_stride] * delta[e];
        }
        energy += delta[d] * acc;
    }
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
