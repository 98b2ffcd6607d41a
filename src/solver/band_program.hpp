// The band's bound: a dynamic program over the lattice's narrow side.
//
// On a chain, or a ladder taken rung by rung, a dot's strong couplings
// reach only the next few dots of the order (a chain's neighbours, a
// ladder's rung and the next two rungs). A dynamic program whose state holds
// the choices of the last `width` dots minimises exactly any quadratic form
// of that band over the floor and ceiling choices: 2^width states at each
// dot, one pass a point. A grid's band is a row (its nearest neighbours;
// on large grids a dot more, the diagonal one), and its couplings two rows
// apart and beyond hold over a quarter of the weight: see "Grids" below.
//
// The couplings beyond the band do not fit the state. Rather than bound
// each one at its worst (which on a grid gives away more than the whole
// gap), the matrix is split
//     S = A + P,   A banded (the program's),   P positive semidefinite,
// so that for every z
//     z.S.z + 2 g.z = (z.A.z + 2 g.z) + z.P.z >= program(A, g) + 0,
// and at a node of the walk, with the first levels decided,
//     >= [A's terms of the decided dots] + [the program's least for the
//        rest, given the last `width` choices] + [the least of z.P.z over
//        the undecided dots, continuous: the decided terms of P's L^T D L].
// A holds the band's couplings whole and a diagonal s; P = S - A holds the
// couplings beyond the band and what is left of the diagonal, kept positive
// definite by choosing s with the same barrier ascent as the search's shift
// (which maximises sum s, so that P keeps as little as it can). With no
// band, A = diag(s) gives back the shift's bound; on a chain, whose couplings
// beyond three dots are negligible, P is nearly zero and the bound nearly
// exact. (A share of the band's couplings in P instead, tried at 0.5 to
// 0.95, gave larger least energies at the root on a grid but more nodes on
// chains and ladders, and a split per share cost as much as a call's points.)
//
// Grids. Their c_dd_inv falls off slowly (two dots apart, half the nearest
// neighbour's entry), so that P must hold much weight: with the band whole in
// A, keeping P positive semidefinite left A a negative diagonal and the
// program a least energy of -50 on an 8 x 8 grid whose optimum is 11, and
// the walk took a thousand times the nodes of the shift's bound. Two changes
// make the band serve there. A takes half the band's couplings
// (kLatticeBandShare): P then stays semidefinite with a diagonal near S's
// for A. And P is linearised about a point y of each point's relaxation:
// with P = L^T D L and u = L y,
//     z.P.z = 2 (L^T D u).z - u.D.u + sum_i d_i ((L z)_i - u_i)^2,
// exactly for every z, so the program takes the linear term, the constant
// joins the fixed dots' energy, and the walk's decided terms of the remainder
// are those of L z - u: the bound of y = 0 above plus what the linear term
// gains, equal to the energy where z = y. On the 8 x 8 grid's points the
// least energy at the root came within 0.2-0.6 of the optimum (1.7-1.9 with
// y = 0, 3.4 with the shift's bound), and the nodes a point fell from
// 4.8e4 to 1.5e3 (1.0e3 with the diagonal dot); on the 10 x 10 grid from
// 2.1e7 to 3.7e4.
//
// Exactness: P's factorisation residual, widened by every rounding of its
// computation and of the symmetric part, is taken off A's diagonal
// (|z.R.z| <= rho |z|^2 = rho sum_j z_j^2); the program's and the walk's
// sums carry their rounding bounds into the point's margin (search_bound.cpp).
#pragma once

#include <cstddef>
#include <vector>

namespace velmora {

struct SearchBound;
struct BoundScratch;

// The share of a grid's band couplings that the program takes (band_layout);
// the rest stays in the remainder. Measured on the 8 x 8 grid's first
// points, the least energy at the root with the remainder linearised:
// 9.1-9.4 at shares 0.35 to 0.75 without it, 4-5 with the whole band.
inline constexpr double kLatticeBandShare = 0.5;

// The widest state the program keeps: 2^11 states, about 8 2^11 k additions
// a point (a 10 x 10 grid's row and the next dot, if forced).
inline constexpr std::size_t kMaxBandWidth = 11;

// The band's order and width for the k x k symmetric part `sym` (position
// order): order[m] is the position of the program's level m, the dots' own
// numbering or, where it gives a narrower band, the order of a walk along the
// lattice (a ladder numbered row by row); the width is the narrowest that
// leaves little of the off-diagonal weight beyond it, and `share` 1: the
// program takes the band's couplings whole. Where no such width is
// affordable (a grid), the band that holds its nearest neighbours (a row),
// a dot more from `diagonal_from` dots (the diagonal neighbour), and `share`
// kLatticeBandShare. 0 when no band is worth a program (fewer than `fewest`
// dots, or a band wider than kMaxBandWidth). A nonzero `forced` takes that
// width in the dots' own order instead (at most kMaxBandWidth and half the
// dots), whole.
std::size_t band_layout(const double* sym, std::size_t k, std::size_t forced,
                        std::size_t fewest, std::size_t diagonal_from,
                        std::vector<std::size_t>& order, double& share);

// Splits the band of scratch.a (the symmetric part in bound.order, the
// band's, which the walk then follows) into the program's A (bound.near) and
// the remainder P, factored into bound.l and bound.d; bound.chosen is the
// shift to start from (position order). False when no split can be trusted.
bool split_band(SearchBound& bound, BoundScratch& scratch);

// The program's table for one point: rest[j * 2^width + state], the least
// of A's terms of levels j ... k - 1 (with the linear term g, level order)
// given the choices of levels j - width ... j - 1 (bit b: level j - 1 - b).
// False when a value is not finite.
bool band_table(const SearchBound& bound, const double* low, const double* high, const double* g,
                std::vector<double>& rest);

}  // namespace velmora
