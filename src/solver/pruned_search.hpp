// The exact energy comparison without trying every candidate.
//
// A point with k ambiguous dots is a binary quadratic program: each ambiguous
// dot takes its floor or its ceiling offset, and the energy
// E = delta . (c_dd_inv . delta) is a quadratic form. The search walks the
// choices depth first, in production order (the first ambiguous dot is the
// most significant choice, floor before ceiling), and skips every subtree
// whose lower bound proves that it holds no candidate that could win.
//
// The bound. Let S be the symmetric part of c_dd_inv over the searched dots
// and lambda a shift below its smallest eigenvalue. Split
//     E = z.(S - lambda I).z + 2 g.z + e0 + lambda |z|^2
// (z the searched dots' offsets, g and e0 from the other dots' fixed
// offsets) and factor S - lambda I = L^T D L with L unit lower triangular:
// term i of sum_i D_i ((L z)_i + h_i)^2 depends on the first i + 1 choices
// only, and the continuous completion can make every later term zero. Each
// unassigned dot's lambda z_j^2 is at least lambda times the smaller of its
// two squares, since z_j is one of exactly two values.
//
// Exactness. Leaves are scored exactly as the full enumeration scores them
// (energy_of, compared with <, ties to the earlier candidate), and a subtree
// is skipped only when its bound exceeds the best energy by more than a
// margin that covers every rounding error: of the factorisation (its
// residual enters as a smaller shift), of the per-point solve, of the
// bound's own evaluation and of the leaf energies. Where no trustworthy
// bound exists (c_dd_inv with a non-finite entry, a symmetric part that is
// not positive definite on the searched dots, quantities that overflow), the
// search declines and the caller enumerates every candidate.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "candidates.hpp"
#include "views.hpp"

namespace velmora {

// The factorisation for one set of searched dots, which neighbouring points
// mostly share.
struct SearchFactor {
    std::vector<std::size_t> dots;  // the set, ascending
    std::vector<double> l;          // k x k row-major, entries below the diagonal
    std::vector<double> d;          // pivots, all positive
    std::vector<double> row_abs;    // 1 + sum_j |l_ij|, a bound of |(L z)_i| for |z| <= 1
    double shift = 0.0;             // usable shift: lambda less the residual's norm
    bool trusted = false;
    std::uint64_t last_use = 0;
};

// Per-thread state of the search, reused from point to point of one request
// (one c_dd_inv): the facts about the matrix and a few factorisations.
class SearchWorkspace {
public:
    // Finds or builds the factorisation for `dots`; null when the matrix
    // cannot give a trustworthy bound at all.
    const SearchFactor* factor(ConstMatrix c, const std::size_t* dots, std::size_t k);
    // Sum of |c_ij| (the scale of every leaf's rounding error), or a negative
    // value when some entry is not finite.
    double matrix_scale(ConstMatrix c);

    // Forgets the matrix and its factorisations (a new request).
    void forget() noexcept {
        cache_.clear();
        scale_known_ = false;
    }

    // Nodes visited by the searches of this workspace (read by the benchmarks).
    std::uint64_t nodes = 0;
    // Scratch of one point, grown once.
    std::vector<double> sym;       // per factorisation
    std::vector<double> g, h, suffix, z, partial, base, low, high;
    std::vector<std::size_t> position, search_dots, fixed_dots;
    std::vector<unsigned char> child, relation, seed;

private:
    static constexpr std::size_t kCached = 6;
    std::vector<SearchFactor> cache_;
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
