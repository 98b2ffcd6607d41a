// Standard normal variates for the measurement's noise series, in bulk.
//
// The 1/f series of a diagram's charge noise need a few Gaussian variates per
// point and dot: at 40 000 points and a few dots NumPy's generator spends more
// time on them than velmora spends on the ground states. Here a ziggurat of 256
// layers (Marsaglia and Tsang's method: one 64-bit word per variate in all but
// about one draw in a hundred) runs on xoshiro256++, a small generator of
// 256 bits of state that passes the usual statistical batteries. The state is
// seeded from four words the caller draws from its own stream, so one stream
// gives one series. No Python here.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace velmora::signal {

// The four words that start a generator; any values (all zero too).
using GeneratorSeed = std::array<std::uint64_t, 4>;

// Fills out[0, count) with independent standard normal variates (mean 0,
// variance 1), the same ones for the same seed on every machine.
void fill_standard_normal(double* out, std::size_t count, const GeneratorSeed& seed) noexcept;

// The same variates rounded to single precision.
void fill_standard_normal(float* out, std::size_t count, const GeneratorSeed& seed) noexcept;

}  // namespace velmora::signal
