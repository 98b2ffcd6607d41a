// The band's bound: a dynamic program over the lattice's narrow side.
//
// On a chain, a ladder or a grid, numbered along its long side, a dot's
// strong couplings reach only the next `width` dots of the numbering (a
// chain's neighbours, a ladder's rung and the next rung, a grid's row). A
// dynamic program whose state holds the choices of the last `width` dots
// minimises exactly any quadratic form of that band over the floor and
// ceiling choices: 2^width states at each dot, one pass a point.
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
// A takes a share alpha of the band's couplings and a diagonal s; P is the
// rest, S - A, kept positive definite by choosing s with the same barrier
// ascent as the search's shift (the diagonal absorbs what P would otherwise
// lack). alpha = 0 gives back the shift's bound; alpha = 1 is exact on a
// chain, whose couplings beyond six dots are negligible. The share that
// gives the largest least energy at the first point is kept.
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

// The widest state the program keeps: 2^11 states, about 12 2^11 k
// multiply-adds a point, below the cost of a few hundred nodes of the walk on
// the 10 x 10 grid that needs it (its row and the next dot).
inline constexpr std::size_t kMaxBandWidth = 11;

// The band's width for the k x k symmetric part `sym` in the dots' own order:
// the narrowest that leaves little of the off-diagonal weight beyond it, 0
// when none is worth a program (few dots, or a grid). A nonzero `forced`
// takes that width instead (at most kMaxBandWidth and half the dots).
std::size_t band_width(const double* sym, std::size_t k, std::size_t forced);

// Splits bound.width's band of scratch.sym (position order, which the walk
// then follows) into the program's A (bound.near) and the remainder P,
// factored into bound.l and bound.d with bound.shift all zero. The present
// point's offsets (low, high, position order) pick the share alpha. False
// when no split can be trusted.
bool split_band(SearchBound& bound, const double* low, const double* high, BoundScratch& scratch);

// The program's table for one point: rest[j * 2^width + state], the least
// of A's terms of levels j ... k - 1 (with the linear term g, level order)
// given the choices of levels j - width ... j - 1 (bit b: level j - 1 - b).
// False when a value is not finite.
bool band_table(const SearchBound& bound, const double* low, const double* high, const double* g,
                std::vector<double>& rest);

}  // namespace velmora
