// Candidate energies evaluated several candidates at a time.
//
// Each lane of the batch is one candidate and performs exactly the scalar
// sequence of candidate_energy(): for every dot d, the products of row d of
// c_dd_inv with the offsets summed in ascending order from 0.0, then the
// energy summed over d in ascending order from 0.0. The lanes only run side
// by side in vector registers, so every energy is bit-identical to the
// one-at-a-time evaluation and ties stay ties.
#pragma once

#include <cstddef>

#include "views.hpp"

namespace velmora {

inline constexpr std::size_t kEnergyLanes = 8;

// `delta` holds n rows of kEnergyLanes offsets (row d: the offsets of dot d
// in each lane); writes the kEnergyLanes energies to `energy`. The shape of
// `c` must already have been checked to be n x n.
void batch_energies(ConstMatrix c, std::size_t n, const double* delta, double* energy) noexcept;

}  // namespace velmora
