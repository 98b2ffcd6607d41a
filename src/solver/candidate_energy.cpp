#include "candidate_energy.hpp"

namespace velmora {

namespace {

// Four lanes: one AVX2 register, or two SSE2 registers in the baseline
// build; a batch is two of them side by side.
using Quad = double __attribute__((vector_size(4 * sizeof(double))));
static_assert(kEnergyLanes == 2 * energy_sums::kLanes<Quad>);

}  // namespace

// Compiled twice and picked when the module loads: with AVX2 a lane loop of
// eight is two instructions, without it four. AVX2 brings no fused
// multiply-add here (and contraction is off), so both give the same bits.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && \
    !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
__attribute__((target_clones("avx2", "default")))
#endif
void batch_energies(ConstMatrix c, std::size_t n, const double* delta, double* energy) noexcept {
    Quad total[2] = {};
    energy_sums::add_energy<0, 2>(c, n, delta, total);
    // One vector at a time: a copy of the whole array would keep it in
    // memory rather than in registers.
    __builtin_memcpy(energy, &total[0], sizeof total[0]);
    __builtin_memcpy(energy + 4, &total[1], sizeof total[1]);
}

}  // namespace velmora
