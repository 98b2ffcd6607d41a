// The exact energy comparison without trying every candidate.
//
// A point with k ambiguous dots is a binary quadratic program: each ambiguous
// dot takes its floor or its ceiling offset, and the energy
// E = delta . (c_dd_inv . delta) is a quadratic form. The search has three
// parts: the bound of each set of searched dots (search_bound.hpp: a shift
// per dot, a factorisation in the walk's order), a seed (the choice of the
// smaller term at every level) and the walk, depth first in the bound's
// order, which skips every subtree whose lower bound proves that it holds no
// candidate that could win.
//
// Exactness. Leaves are scored exactly as the full enumeration scores them
// (energy_of), and the winner is what the full enumeration picks: the least
// energy among accepted candidates, and among equal energies the one first
// in production order (the first ambiguous dot the most significant choice,
// floor before ceiling), whatever order the walk visits them in. A subtree is
// skipped only when its bound exceeds the best energy by more than a margin
// that covers every rounding error, so that no leaf of equal energy is ever
// skipped. Where no trustworthy bound exists (c_dd_inv with a non-finite
// entry, a symmetric part that is not positive definite on the searched
// dots, quantities that overflow), the search declines and the caller
// enumerates every candidate.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "candidates.hpp"
#include "search_bound.hpp"
#include "views.hpp"

namespace velmora {

// Per-thread state of the search, reused from point to point of one request
// (one c_dd_inv): the facts about the matrix and the bounds of a few sets of
// searched dots.
class SearchWorkspace {
public:
    // Finds or builds the bound for the positions' dots `dots` (ascending),
    // whose present offsets are low and high; null when the matrix cannot
    // give a trustworthy bound on them.
    SearchBound* bound(ConstMatrix c, const std::size_t* dots, std::size_t k, const double* low,
                       const double* high);
    // Sum of |c_ij| (the scale of every leaf's rounding error), or a negative
    // value when some entry is not finite.
    double matrix_scale(ConstMatrix c);

    // Forgets the matrix and its bounds (a new request).
    void forget() noexcept {
        cache_.clear();
        scale_known_ = false;
    }

    // Nodes visited by the searches of this workspace (read by the benchmarks).
    std::uint64_t nodes = 0;
    // Scratch of one point, grown once.
    PointScratch point;
    std::vector<double> z, partial, base, low, high, level_low, level_high;
    std::vector<std::size_t> position, search_dots;
    std::vector<unsigned char> child, seed, choice, best_choice;

private:
    static constexpr std::size_t kCached = 6;
    std::vector<SearchBound> cache_;
    BoundScratch scratch_;
    std::uint64_t clock_ = 0;
    ConstMatrix scale_of_{};
    double scale_ = -1.0;
    bool scale_known_ = false;
};

// Searches the candidates of one point: `occupation` (n entries, clamped),
// the classified dots (`offset` holding the fixed dots' offsets, `ambiguous`
// the others), c_dd_inv of checked shape n x n. Writes the winner's offsets
// into `best` (all zeros when no candidate is accepted) and returns true, or
// returns false, having written nothing, when no trustworthy bound exists.
// `offset` is overwritten either way. Instantiated for OpenRule and
// IsolatedRule.
template <class Rule>
bool search_point(const double* occupation, std::size_t n, ConstMatrix c_dd_inv,
                  const Rule& rule, const AmbiguousDots& ambiguous, double* offset, double* best,
                  SearchWorkspace& workspace);

}  // namespace velmora
