// Thermal expectations of the occupations over a whole scan.
//
// At every point, the configurations within the cutoff of its ground state
// (configuration_search.hpp) with their energies on the diagonal of a small
// Hamiltonian and -t_ij between configurations that differ by one electron
// moved between tunnel-coupled dots i and j; the Hamiltonian falls into
// blocks of the configurations that tunnelling joins. The dots exchange electrons
// with leads at zero electrochemical potential, so the Gibbs state over
// configurations of any number of electrons is exp(-H / k_B T) / Z; with a
// fixed total the array's moves keep the total and only the sensors exchange
// electrons with their leads. Without a coupling inside a point's set the
// weights are Boltzmann factors; with one, the Hamiltonian is diagonalised.
//
// The Hamiltonian holds the set and every configuration one tunnelling move
// from it (its neighbours), so that what is left out lies two moves beyond
// the set or is itself a neighbour of a point whose set is its ground state
// alone. The cutoff: a thermal weight below e^-30, and a mixing below
// (1/25)^2 of an electron with each configuration left out (a lone ground
// state takes its neighbours' mixing at first order, (t / dE)^2 each).
#pragma once

#include <cstddef>
#include <vector>

#include "result_matrix.hpp"
#include "views.hpp"

namespace velmora::thermal {

// Configurations that tunnelling joins, directly or through others, share
// one Hamiltonian; each such block is diagonalised on its own, at the size
// of its part in the set with its neighbours folded in (about 10 m^3
// operations for m configurations a pass), and a block whose part in the
// set holds more than this many is refused (0.1 s at 2000).
inline constexpr std::size_t kMaxLevels = 2000;

inline constexpr double kThermalCutoffKt = 30.0;
inline constexpr double kCouplingCutoffT = 25.0;

struct ExpectationRequest {
    ConstMatrix ground;      // points x n: the ground states in electrons
    ConstMatrix continuous;  // points x n: velmora's continuous occupations
    ConstMatrix energies;    // n x n: e^2 C^-1 in meV
    ConstMatrix couplings;   // n x n: tunnel couplings in meV, symmetric, >= 0
    std::vector<unsigned char> closed;  // n: the dots whose total is fixed
    std::vector<unsigned char> floor;   // n: the dots that hold no fewer than 0
    double kt_mev = 0.0;                // k_B T in meV
};

// The cutoff above a point's ground state in meV: kThermalCutoffKt k_B T +
// kCouplingCutoffT t_max.
double cutoff_mev(double kt_mev, ConstMatrix couplings) noexcept;

// The expectations (points x n), on the worker pool. Throws ConfigurationLimit
// with the first point whose set passes kMaxConfigurations or one of whose
// blocks passes kMaxLevels, and
// std::invalid_argument when the energies are not positive definite where the
// configurations move.
ResultMatrix thermal_expectations(const ExpectationRequest& request);

}  // namespace velmora::thermal
