// The factorisation and its error bounds, shared by the search's shift
// (search_bound.cpp) and the band's split (band_program.cpp).
#pragma once

#include <cstddef>

namespace velmora {

struct BoundScratch;

// Unit roundoff of float64. rounding_bound(m) bounds the relative error of m
// successive roundings, m u / (1 - m u), for every m this code meets.
inline constexpr double kUnit = 0x1p-53;
inline double rounding_bound(double m) noexcept { return 1.01 * m * kUnit; }
// Absolute error a rounding into the subnormal range can add, per operation.
inline constexpr double kTiny = 0x1p-1070;

// a - diag(s) = L^T D L for the k x k symmetric `a` (s null: no shift), L
// unit lower triangular (l[i * k + j], j < i), so that
// sum_i d_i ((L z)_i)^2 = z.(a - diag s).z and term i depends on z_0 ... z_i
// only. Fails unless every pivot is positive.
bool factor_shifted(const double* a, std::size_t k, const double* s, double* l,
                    double* d) noexcept;

// An upper bound of the spectral norm of a - diag(s) - L^T D L, where `a` is
// the computed symmetric part: the largest absolute row sum of the computed
// residual, widened by the rounding errors of computing it and of `a` itself
// against the exact symmetric part.
double residual_norm(const double* a, std::size_t k, const double* s, const double* l,
                     const double* d) noexcept;

// s_i = f mu a_ii with mu the smallest eigenvalue of the unit-diagonal
// scaling of `a`, f the largest of 0.97, 0.9, 0.75, 0.5 and 0.25 that the
// factorisation of a - diag(s) accepts, into scratch.s; zeros if none does.
// False when `a` itself is not positive definite. Uses scratch.a, l, d and v.
bool scaled_shift(const double* a, std::size_t k, BoundScratch& scratch);

// Raises scratch.s (a - diag(s) positive definite on entry) towards the
// largest root bound mu sum_i s_i - g.(a - diag s)^-1 g of a point whose
// fixed dots give the linear term g (null: none; then towards the largest
// sum s_i that keeps a - diag(s) so), in `rounds` rounds of a falling
// barrier weight, `sweeps_a_round` sweeps over the dots each (the search's
// shift: 5 and 3).
void ascend_shift(const double* a, std::size_t k, const double* g, double mu,
                  BoundScratch& scratch, int rounds, int sweeps_a_round);
// Without a linear term, in three rounds of one sweep: for the nearly
// diagonal remainder of a band held whole (a chain's, a ladder's), whose
// ascent costs more than a call's points do. Measured at
// tolerance 0.5 against five rounds of three sweeps (a call of one point,
// CPU time; nodes a point over 400): chains of 96 and 128 dots 23.5 -> 11.0
// and 53.5 -> 23.0 ms, 357 -> 362 and 1297 -> 1357 nodes; ladders 2 x 32 and
// 2 x 48 7.0 -> 3.0 and 23.5 -> 9.0 ms, 192 -> 204 and 1002 -> 1116 nodes.
void ascend_remainder(const double* a, std::size_t k, BoundScratch& scratch);

}  // namespace velmora
