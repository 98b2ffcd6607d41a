#include "rounding_kernel.hpp"

#include "linear_algebra.hpp"
#include "rounding.hpp"

namespace velmora {

namespace {

// Four lanes: one AVX2 register, or two SSE2 registers in the baseline build.
using Quad = double __attribute__((vector_size(4 * sizeof(double))));

// The points [i, i + lanes) of v_g into their rows at `o`; lanes beyond
// `count` compute on zeros and are not stored.
template <std::size_t N, std::size_t G>
[[gnu::always_inline]] inline void round_four(const double* c, ConstMatrix v_g, std::size_t i,
                                              std::size_t count, double* o) noexcept {
    double voltages[G][4] = {};
    for (std::size_t p = 0; p < count; ++p) {
        for (std::size_t e = 0; e < G; ++e) voltages[e][p] = v_g(i + p, e);
    }
    for (std::size_t d = 0; d < N; ++d) {
        Quad acc;
        dot_ascending(G, c + d * G, 1, voltages[0], 4, acc);
        // NaN, -0 and negatives become +0; +inf stays.
        const Quad x = acc > 0.0 ? acc : Quad{};
        Quad rounded;
        Quad fraction;
        round_nonneg(x, rounded, fraction);
        double lanes[4];
        __builtin_memcpy(lanes, &rounded, sizeof lanes);
        for (std::size_t p = 0; p < count; ++p) o[p * N + d] = lanes[p];
    }
}

template <std::size_t N, std::size_t G>
[[gnu::always_inline]] inline void round_rows(const double* c, ConstMatrix v_g,
                                              std::size_t begin, std::size_t end,
                                              double* out) noexcept {
    std::size_t i = begin;
    for (; i + 4 <= end; i += 4) round_four<N, G>(c, v_g, i, 4, out + (i - begin) * N);
    if (i < end) round_four<N, G>(c, v_g, i, end - i, out + (i - begin) * N);
}

template <std::size_t N>
[[gnu::always_inline]] inline void round_rows_of(std::size_t gates, const double* c,
                                                 ConstMatrix v_g, std::size_t begin,
                                                 std::size_t end, double* out) noexcept {
    switch (gates) {
        case 1: round_rows<N, 1>(c, v_g, begin, end, out); break;
        case 2: round_rows<N, 2>(c, v_g, begin, end, out); break;
        case 3: round_rows<N, 3>(c, v_g, begin, end, out); break;
        default: round_rows<N, 4>(c, v_g, begin, end, out); break;
    }
}

}  // namespace

// Compiled twice and picked when the module loads, as the batch energies are:
// with AVX2 four lanes are one instruction, without it two.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && \
    !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
__attribute__((target_clones("avx2", "default")))
#endif
void round_open_rows(std::size_t dots, std::size_t gates, const double* c, ConstMatrix v_g,
                     std::size_t begin, std::size_t end, double* out) noexcept {
    switch (dots) {
        case 1: round_rows_of<1>(gates, c, v_g, begin, end, out); break;
        case 2: round_rows_of<2>(gates, c, v_g, begin, end, out); break;
        case 3: round_rows_of<3>(gates, c, v_g, begin, end, out); break;
        default: round_rows_of<4>(gates, c, v_g, begin, end, out); break;
    }
}

}  // namespace velmora
