// The lower bound of the pruned search, for one set of searched dots.
//
// Let S be the symmetric part of c_dd_inv over the searched dots and s a
// shift per dot with S - diag(s) positive definite. In the walk's order of
// the dots (level m decides dot order[m]) split
//     E = z.(S - diag(s)).z + 2 g.z + e0 + sum_i s_i z_i^2
// (z the searched dots' offsets, g and e0 from the other dots' fixed
// offsets) and factor S - diag(s) = L^T D L with L unit lower triangular:
// term i of sum_i D_i ((L z)_i + h_i)^2 depends on the first i + 1 levels
// only, and the continuous completion can make every later term zero. Each
// unassigned dot's s_j z_j^2 is at least s_j times the smaller of its two
// squares, since z_j is one of exactly two values.
//
// The shift. One shift for every dot is held down by the most weakly charged
// dot, while charging energies vary about twofold across an array; a shift
// per dot is as valid and much tighter. The cheap choice scales the dots to
// a unit diagonal (s_i = mu S_ii, mu the smallest eigenvalue of
// D^-1/2 S D^-1/2); a set that the search keeps meeting gets a shift that
// nearly maximises the root bound of the point that earned it, by
// coordinate ascent on a log-determinant barrier, and keeps both: each
// point takes the one of the higher root bound. Where every other dot sits
// at a whole number the root bound is sum_i s_i m_i and the ascended shift
// serves every point; where the other dots carry offsets (a narrow
// tolerance) their linear term g costs g.(S - diag s)^-1 g, which the
// largest sum s_i, at the edge of definiteness, makes enormous.
//
// Chains, ladders and grids. Where a dynamic program over the lattice's
// narrow side can hold the strong couplings (band_program.hpp: a grid's row,
// with half their couplings and the remainder linearised about each point's
// relaxation), a second bound replaces
// the first on large sets and on sets the search keeps meeting: the
// program's least over the band of the matrix, plus the decided part of a
// positive semidefinite remainder. The walk then goes in the band's order.
//
// Exactness. The factorisation's residual, widened by every rounding of its
// computation, lowers every shift (S - diag(s) - L^T D L has at most that
// spectral norm); the per-point quantities carry the bounds of their own
// rounding errors into a margin, so that every leaf below a node scores at
// least the node's bound less the margin.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "views.hpp"

namespace velmora {

struct SearchBound {
    std::vector<std::size_t> dots;   // the set, ascending (position p holds dots[p])
    std::vector<std::size_t> order;  // level m decides position order[m]
    std::vector<std::size_t> level_of;  // the inverse of order
    std::vector<double> l;        // k x k row-major, level order, entries below the diagonal
    std::vector<double> d;        // pivots, all positive
    std::vector<double> row_abs;  // 1 + sum_j |l_ij|, a bound of |(L z)_i| for |z| <= 1
    std::vector<double> chosen;   // the shift s of each position, as chosen
    // A set that took the ascent keeps both shifts (position order), the
    // scaled one it started from and the ascended one, and `chosen` holds
    // the one that serves the present point; their inverses
    // (S - diag s)^-1, position order, k x k, are made at the first point
    // whose fixed dots give a linear term, and they choose.
    std::vector<double> scaled_shift, ascended_shift;
    std::vector<double> scaled_inverse, ascended_inverse;
    std::vector<double> shift;    // usable shift of each level: s less the residual's norm
    double shift_magnitude = 0.0;  // sum of |shift|
    bool trusted = false;
    bool ascended = false;         // the ascended shift exists (ascended_shift); not when banded
    bool ascended_in_use = false;  // and is the one chosen
    bool ascent_refused = false;   // its first point was better served by the scaled one
    std::size_t band_width = 0;    // of the band's program on these dots, 0 for none
    std::vector<std::size_t> band_order;  // the program's order of the positions
    bool band_refused = false;     // dropped after its trial: no band again
    bool banded = false;           // the band's program serves (position order)
    bool band_on_trial = false;    // taken on, its first point not searched yet
    std::uint64_t nodes_before_band = 0;  // of the last point before it
    // When banded: the program's matrix A, k x (band_width + 1) in level
    // order, near[j * (band_width + 1) + t] = A(j, j - t) (t = 0 the
    // diagonal, less the remainder's residual); l and d then factor the
    // remainder S - A, and shift is zero.
    std::vector<double> near;
    // The share of the band's couplings the program takes (band_layout); a
    // lattice's band, of a smaller share, has its remainder linearised about
    // each point's relaxed optimum, found on the symmetric part in level
    // order (`relax_sym`) with the scaled shift in level order.
    double band_share = 1.0;
    bool band_linearised = false;
    std::vector<double> relax_sym, relax_shift;
    std::uint64_t nodes = 0;       // nodes searched with this bound, the measure of its worth
    std::uint64_t last_nodes = 0;  // those of the last point
    std::uint64_t last_use = 0;
};

// Scratch of the bound's construction, grown once.
struct BoundScratch {
    std::vector<double> sym, a, w, column, s, v, l, d, split, remainder, y;
    std::vector<std::size_t> order;
};

// Builds `bound` for the positions' symmetric part `sym` (k x k, position
// order) and the present point's offsets of each position (low, high), which
// choose the walk's order: the dots nearest a whole number first, whose
// choice the bound settles soonest. With `ascend`, the shift maximising
// the present point's root bound (nearly; `linear` its fixed dots' linear
// term in position order, null for none) besides the scaled smallest
// eigenvalue, chosen, unless the band's program serves; otherwise the scaled
// one alone. Leaves
// bound.trusted false when no trustworthy bound exists.
// With `band` and a nearly banded matrix, the band's program too.
// `width` forces the band's width (0: chosen from the matrix, for sets of at
// least `fewest` dots; a grid's takes its diagonal neighbour from
// `diagonal_from` dots).
void build_bound(SearchBound& bound, std::size_t k, const double* low, const double* high,
                 bool ascend, const double* linear, bool band, std::size_t width,
                 std::size_t fewest, std::size_t diagonal_from, BoundScratch& scratch);

// Whether the ascended shift of a bound that has both gives the present
// point the higher root bound, sum_i s_i m_i - g.(S - diag s)^-1 g (m_i the
// least of position i's shift term, g the fixed dots' linear term in
// position order; their energy is common to both). Near the largest sum
// s_i the matrix S - diag(s) is nearly singular, so that a linear term
// ruins the ascended bound: at a narrow tolerance, where the fixed dots
// carry offsets of up to a half, its root bound lies far below the scaled
// one's (-2e4 against 25 on a 12 x 12 grid). An estimate that chooses;
// whichever bound is searched with is verified as always. scratch.sym holds
// the symmetric part; makes the inverses at the first call.
bool ascended_serves_better(SearchBound& bound, const double* g, const double* low,
                            const double* high, BoundScratch& scratch);

// Makes the ascended or the scaled shift the chosen one and factors it in
// the present point's order (scratch.sym holding the symmetric part).
void choose_shift(SearchBound& bound, bool ascended, const double* low, const double* high,
                  BoundScratch& scratch);

// Takes the band's program on (scratch.sym holding the symmetric part, low
// and high the present point's offsets in position order), in its own
// order, or drops it (`band` false) for the shift's bound in the point's
// order.
void set_band(SearchBound& bound, bool band, const double* low, const double* high,
              BoundScratch& scratch);

// Whether the present point's order differs from the bound's.
bool order_differs(const SearchBound& bound, const double* low, const double* high,
                   BoundScratch& scratch);

// Factors the bound's chosen shift again in the present point's order.
void reorder_bound(SearchBound& bound, const double* low, const double* high,
                   BoundScratch& scratch);

// What one point adds to the bound: the constant term c0 and the margin
// that covers every rounding error, with h (level order) and the least
// shift terms of the unassigned levels (suffix, k + 1 entries).
struct PointBound {
    double c0 = 0.0;
    double margin = 0.0;
    double e0 = 0.0;          // the fixed dots' energy
    double band_margin = 0.0;  // the band's bound's rounding errors, when banded
};

// `searched[p]` is the dot of position p, `position[e]` the position of dot e
// or kNotSearched, `offset` the fixed dots' offsets, `low`/`high` each
// level's two offsets. False when a quantity is not finite (the bound cannot
// be trusted then).
inline constexpr std::size_t kNotSearched = static_cast<std::size_t>(-1);

struct PointScratch {
    std::vector<double> g, h, suffix;
    // The relaxed optimum of a linearised band and its image under the
    // remainder's factor (point_bound).
    std::vector<double> y, u, field;
    // The band's table (band_table in band_program.hpp).
    std::vector<double> rest;
    std::vector<std::size_t> fixed;
};

bool point_bound(const SearchBound& bound, ConstMatrix c, std::size_t n, const double* offset,
                 const std::size_t* position, const double* low, const double* high,
                 double scale, PointScratch& scratch, PointBound& point);

// The symmetric part of c_dd_inv, as every user of the bound computes it.
inline double symmetric(ConstMatrix c, std::size_t i, std::size_t j) noexcept {
    return (c(i, j) + c(j, i)) * 0.5;
}

}  // namespace velmora
