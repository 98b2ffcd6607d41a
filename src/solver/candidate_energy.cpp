#include "candidate_energy.hpp"

namespace velmora {

namespace {

static_assert(kEnergyLanes == 8, "the kernel below holds a batch in two 4-lane vectors");

// Four lanes: one AVX2 register, or two SSE2 registers in the baseline build.
using Quad = double __attribute__((vector_size(4 * sizeof(double))));

// Passed by reference: a vector returned by value from a function would be
// an ABI question between the two builds, and must never be one.
inline void load(Quad& v, const double* p) noexcept { __builtin_memcpy(&v, p, sizeof v); }

inline double coefficient(ConstMatrix c, std::size_t d, std::size_t e) noexcept {
    return c.data[static_cast<std::ptrdiff_t>(d) * c.row_stride +
                  static_cast<std::ptrdiff_t>(e) * c.col_stride];
}

// Rows d .. d + R - 1 of c times every lane's offsets, each row's sum in
// ascending order of e; R rows advance together so that their addition
// chains overlap instead of waiting on one another.
template <std::size_t R>
inline void add_rows(ConstMatrix c, std::size_t n, std::size_t d, const double* delta,
                     Quad& total_low, Quad& total_high) noexcept {
    Quad low[R] = {};
    Quad high[R] = {};
    for (std::size_t e = 0; e < n; ++e) {
        Quad x_low;
        Quad x_high;
        load(x_low, delta + e * kEnergyLanes);
        load(x_high, delta + e * kEnergyLanes + 4);
        for (std::size_t r = 0; r < R; ++r) {
            const double k = coefficient(c, d + r, e);
            low[r] += k * x_low;
            high[r] += k * x_high;
        }
    }
    for (std::size_t r = 0; r < R; ++r) {
        Quad own_low;
        Quad own_high;
        load(own_low, delta + (d + r) * kEnergyLanes);
        load(own_high, delta + (d + r) * kEnergyLanes + 4);
        total_low += own_low * low[r];
        total_high += own_high * high[r];
    }
}

}  // namespace

// Compiled twice and picked when the module loads: with AVX2 a lane loop of
// eight is two instructions, without it four. AVX2 brings no fused
// multiply-add here (and contraction is off), so both give the same bits.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && \
    !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
__attribute__((target_clones("avx2", "default")))
#endif
void batch_energies(ConstMatrix c, std::size_t n, const double* delta, double* energy) noexcept {
    Quad total_low = {};
    Quad total_high = {};
    std::size_t d = 0;
    for (; d + 4 <= n; d += 4) add_rows<4>(c, n, d, delta, total_low, total_high);
    if (d + 2 <= n) {
        add_rows<2>(c, n, d, delta, total_low, total_high);
        d += 2;
    }
    if (d < n) add_rows<1>(c, n, d, delta, total_low, total_high);
    __builtin_memcpy(energy, &total_low, sizeof total_low);
    __builtin_memcpy(energy + 4, &total_high, sizeof total_high);
}

}  // namespace velmora
