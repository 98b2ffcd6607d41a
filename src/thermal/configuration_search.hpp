// Every configuration near a point's ground state: the integer occupations
// whose energy lies within a cutoff of the ground state's.
//
// With S the symmetric part of e^2 C^-1 and q the continuous occupation
// (velmora's: the induced charge raised by its rules), a change d of the
// ground state n0 costs
//     dE(d) = d . g + 1/2 d^T S d,   g = S (n0 - q),
// the physical energy (half of velmora's quadratic form). The set
// {d : dE(d) <= cutoff} is the integer points of an ellipsoid centred on the
// continuous minimum, found by walking the lattice one coordinate at a time
// in a triangular factorisation of S: at each level the coordinate's range
// follows from the energy left, so no branch that holds no point of the set
// is entered beyond one level, and no point of the set is missed, however
// many dots sit near a transition at once.
//
// Constraints. A dot with a floor keeps n0 + d >= 0. Dots whose total is
// fixed (a closed array) move electrons among themselves only: the last of
// them follows from the others, so the walk runs over the remaining
// coordinates with S and g taken on that sublattice.
//
// Exactness. The walk's ranges are widened by a margin that covers their
// rounding; every point it reaches is then scored directly, and kept when its
// dE, summed in one fixed order, is at most the cutoff.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "views.hpp"

namespace velmora::thermal {

// More configurations than this within the cutoff of one point is a request
// the expectations refuse: the set's memory and the sum over it grow with it.
inline constexpr std::size_t kMaxConfigurations = 20000;

// Thrown by a search whose point holds more than kMaxConfigurations, and by
// the expectations when one Hamiltonian would pass kMaxLevels (in
// thermal_expectations.hpp).
struct ConfigurationLimit {
    std::size_t point = 0;  // filled in by the caller that knows it
};

// What one request shares: the matrix, the dots' constraints and the cutoff.
struct SearchProblem {
    ConstMatrix energies;             // e^2 C^-1 in meV, n x n
    std::vector<unsigned char> closed;  // one per dot: its total is fixed
    std::vector<unsigned char> floor;   // one per dot: it holds no fewer than 0
    double cutoff_mev = 0.0;
};

// The factorisation of one request, built once and shared by every thread.
class ConfigurationSearch {
public:
    // Throws std::invalid_argument when S on the searched sublattice is not
    // positive definite (no finite set exists).
    explicit ConfigurationSearch(const SearchProblem& problem);

    std::size_t dots() const noexcept { return n_; }
    // The symmetric part of the matrix, n x n row-major.
    const std::vector<double>& symmetric() const noexcept { return s_; }

    // Per-thread scratch, grown once.
    struct Scratch {
        std::vector<double> g, gu, centre, offset, partial, low_bound, level_room;
        std::vector<std::int64_t> u, ground_floor;
        std::vector<std::int32_t> change;
        std::vector<double> ground;
    };

    // Writes the changes d of every configuration of the set into `changes`
    // (m rows of n, the ground state's zero first) and their energies dE into
    // `energy`, and returns m. `ground` and `continuous` are the point's n0 and
    // q (n entries each, `stride` apart). Throws ConfigurationLimit when m
    // would pass kMaxConfigurations.
    std::size_t find(const double* ground, const double* continuous, std::ptrdiff_t stride,
                     std::vector<std::int32_t>& changes, std::vector<double>& energy,
                     Scratch& scratch) const;

    // dE of the change d (n entries) at a point of gradient g: d . g, then
    // 1/2 d^T S d summed row by row, in ascending order.
    double energy_of(const std::int32_t* d, const double* g) const noexcept;

private:
    std::size_t n_ = 0;
    std::size_t k_ = 0;          // searched coordinates
    std::size_t dependent_ = 0;  // the closed dot that follows (n_ when none)
    std::vector<std::size_t> dot_of_;  // searched coordinate -> dot
    std::vector<double> s_;      // n x n
    std::vector<double> r_;      // k x k upper triangular: S' = R^T R
    std::vector<double> inverse_diagonal_;  // of S'^-1, slightly widened
    std::vector<unsigned char> floor_, closed_;
    double cutoff_ = 0.0;
    double scale_ = 0.0;         // sum of |S_ij|, the size of every rounding error
};

}  // namespace velmora::thermal
