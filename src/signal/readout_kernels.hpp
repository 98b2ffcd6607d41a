// The readout's deterministic curves over a sweep, a point at a time: the
// first-order filter's dwell averages, a decay restarting every row and a
// pickup's sine. In NumPy each took several passes over the points (the
// filter's blocks) or a power or sine a point; here a recurrence carries
// them, re-anchored every kAnchor points so that rounding cannot build up.
// No Python here.
#pragma once

#include <cstddef>

namespace velmora::signal {

// Points between two exact evaluations of a recurrence: its rounding stays
// within a few dozen units in the last place.
inline constexpr std::size_t kAnchor = 64;

// What each point records of a first-order low-pass filter settled on x[0]:
// with y the output at the end of each dwell, out[i] = x[i] + b (y - x[i])
// and then y = x[i] + a (y - x[i]), a = exp(-T/τ), b = (τ/T)(1 - a).
void first_order_dwell_averages(const double* x, std::size_t n, double a, double b,
                                double* out) noexcept;

// out[i] = scale · a^(i mod period), period >= 1.
void repeating_decay(std::size_t n, std::size_t period, double scale, double a,
                     double* out) noexcept;

// out[i] = scale · sin(step · i + start).
void sampled_sine(std::size_t n, double step, double start, double scale, double* out) noexcept;

}  // namespace velmora::signal
