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
#include "energy_lattice.hpp"
#include "search_bound.hpp"
#include "views.hpp"

namespace velmora {

// When the search takes its costlier bounds: policy only, every choice gives
// the same answers.
struct SearchTuning {
    // The ascent of the shift costs about 20 k^3 multiply-adds (five barrier
    // rounds of three sweeps, each k rank-one updates of a k x k inverse, and
    // a fresh inverse per round); a node of the walk about k / 2. A set whose
    // searches have visited this many times k^2 nodes has cost as much as
    // the ascent, which then pays for itself by halving the nodes of what
    // follows.
    std::uint64_t ascend_after_nodes_per_dot_squared = 40;
    // From this many dots a set gets the ascent at once: its first point
    // alone takes far more nodes than the ascent costs on every array
    // measured (on a 10 x 10 grid, 2e8 nodes with the scaled shift).
    std::size_t ascend_at_once_from = 48;
    // Factoring the bound again in another order costs about k^3
    // multiply-adds (the factorisation and its residual) besides the sort
    // and copies: worth it for a point whose predecessor on the same set took
    // more than 2 k^2 nodes, and at least 4096 (measured: on a 4 x 4 grid,
    // where few points take that many, reordering from 512 nodes on cost a
    // third of the speed; on an 8 x 8 grid reordering nearly halves it).
    std::uint64_t reorder_after_nodes_per_dot_squared = 2;
    std::uint64_t reorder_after_nodes_at_least = 4096;
    // The band's table costs about as much as 6 2^width + 4 k nodes of the
    // walk (measured on a 2 x 32 ladder: 3.6 ns a state, 0.7 k ns a node):
    // taken on once a point of the set took more (0: from the first point
    // on, whatever the set has cost) ...
    std::uint64_t band_after_nodes_per_state = 6;
    // ... and once the set's searches have cost as much as the split, whose
    // ascent and factorisation cost about 25 k^3 multiply-adds (50 k^2 nodes).
    std::uint64_t band_after_set_nodes_per_dot_squared = 50;
    // From this many dots a set whose matrix has a band gets it at once, in
    // place of the shift's ascent: on a 2 x 24 ladder a point with the
    // shift's bound alone takes a thousand nodes and more, one with the band
    // a hundred, and a call of 400 points built the band only after 40 of
    // them had run without it.
    std::size_t band_at_once_from = 48;
    // Such a band is on trial at its first point against this budget, far
    // above what it takes where it serves (on the 96-dot chain and the
    // 2 x 32 ladder, a few hundred nodes a point).
    std::uint64_t band_at_once_nodes_per_dot_squared = 64;
    // The band walks in its own order, giving up the order per point;
    // it is kept only where its first point, table included, costs at most
    // this share of the point before (on a short ladder, for one, it does
    // not), and dropped during that point as soon as it cannot.
    std::uint64_t band_must_cut_cost_by = 2;
    // The band's width: 0 chooses it from the matrix (band_program.hpp);
    // another value forces it, where the matrix would get none too.
    std::size_t band_width = 0;
    // Sets of fewer dots get no band of the matrix's choosing: the shift's
    // bound in its own order does as well there (a 16-dot chain at 0.5: 52
    // nodes a point, 60 with the band).
    std::size_t band_from = 24;
    // A grid's band holds a row (its nearest neighbours), and from this many
    // dots the next dot too (the diagonal neighbour), which doubles the
    // program's table: on the 8 x 8 grid at 0.5 the table is most of a
    // point's time (with the dot, 1.06e3 nodes and 200 us a point; without
    // it, 1.50e3 and 150 us), on the 10 x 10 grid the walk is (3.8e4 nodes
    // and 3.1 ms with it; 4.9e5 and 24-28 ms without). No grid between was
    // measured.
    std::size_t lattice_diagonal_from = 100;
};

// Per-thread state of the search, reused from point to point of one request
// (one c_dd_inv): the facts about the matrix and the bounds of a few sets of
// searched dots.
class SearchWorkspace {
public:
    // Finds or builds the bound for the positions' dots `dots` (ascending),
    // whose present offsets are low and high, the other dots' being
    // `offset` (n entries; `position` tells the searched ones, which it
    // skips; none: every other dot at a whole number); null when the matrix
    // cannot give a trustworthy bound on them.
    SearchBound* bound(ConstMatrix c, const std::size_t* dots, std::size_t k, const double* low,
                       const double* high, const double* offset = nullptr,
                       const std::size_t* position = nullptr, std::size_t n = 0);
    // The most nodes the first point of a band on trial may take for the
    // band to be kept (SearchTuning::band_must_cut_cost_by).
    std::uint64_t band_trial_limit(const SearchBound& bound) const noexcept;
    // Drops the band's program of `bound` for good (its trial point took too
    // many nodes), for the shift's bound in the order of the present point
    // (offsets low and high, position order).
    void drop_band(ConstMatrix c, SearchBound& bound, const double* low, const double* high);
    // Sum of |c_ij| (the scale of every leaf's rounding error), or a negative
    // value when some entry is not finite.
    double matrix_scale(ConstMatrix c);

    // Where the matrix lets candidate energies be exact (energy_lattice.hpp),
    // read after matrix_scale().
    const MatrixLattice& lattice() const noexcept { return lattice_; }

    // Forgets the matrix and its bounds (a new request).
    void forget() noexcept {
        cache_.clear();
        scale_known_ = false;
    }

    // Nodes visited by the searches of this workspace, and of those the
    // subtrees skipped by the tie rule on the energy lattice (read by the
    // benchmarks and tests).
    std::uint64_t nodes = 0;
    std::uint64_t tie_skips = 0;
    // Points searched again after their band's trial was dropped (read by
    // the tests).
    std::uint64_t restarts = 0;
    SearchTuning tuning;
    // Scratch of one point, grown once.
    PointScratch point;
    std::vector<double> z, partial, base, low, high, level_low, level_high, assigned;
    std::vector<std::size_t> position, search_dots, state;
    std::vector<unsigned char> child, seed, choice, best_choice;

private:
    void fill_symmetric(ConstMatrix c, const std::size_t* dots, std::size_t k);
    static constexpr std::size_t kCached = 6;
    std::vector<SearchBound> cache_;
    BoundScratch scratch_;
    std::vector<double> linear_;  // the fixed dots' linear term, position order
    std::uint64_t clock_ = 0;
    ConstMatrix scale_of_{};
    double scale_ = -1.0;
    MatrixLattice lattice_;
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
