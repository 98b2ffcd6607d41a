// The per-point solvers, written once as templates over the number of dots N
// and gates G (0 meaning "as many as the matrices have"). The grid drivers
// instantiate them for small arrays, where fully unrolled loops and stack
// arrays make a point cost a handful of instructions, and use N = G = 0 for
// everything else. Every instantiation evaluates the same sums in the same
// order, so all of them give bit-identical answers.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "candidate_energy.hpp"
#include "candidates.hpp"
#include "charge_rules.hpp"
#include "full_enumeration.hpp"
#include "pruned_search.hpp"
#include "linear_algebra.hpp"
#include "point_workspace.hpp"
#include "views.hpp"

namespace velmora::kernels {

inline constexpr double kTwo52 = 4503599627370496.0;

// trunc(x) for x >= 0 (or +inf) with additions and comparisons only, so that
// it compiles to a few instructions on any x86-64 and vectorises. Below 2^52,
// adding and removing 2^52 rounds to an integer exactly.
inline double trunc_nonneg(double x) noexcept {
    const double nearest = (x + kTwo52) - kTwo52;
    const double truncated = nearest > x ? nearest - 1.0 : nearest;
    return x < kTwo52 ? truncated : x;
}

// round(x), halves away from zero, for x >= 0 (or +inf).
inline double round_nonneg(double x) noexcept {
    const double t = trunc_nonneg(x);
    return x - t >= 0.5 ? t + 1.0 : t;
}

// half_distance(x) for x >= 0 (or +inf); +inf gives NaN as it must.
inline double half_distance_nonneg(double x) noexcept {
    return std::fabs((x - trunc_nonneg(x)) + -0.5);
}

// Extent of a compile-time size, or the run-time one when it is 0.
template <std::size_t Fixed>
inline std::size_t extent(std::size_t runtime) noexcept {
    return Fixed != 0 ? Fixed : runtime;
}

// From this many ambiguous dots on, the pruned search replaces the full
// enumeration: below it, scoring every candidate eight at a time costs less
// than setting up the bound. The unrolled kernels (at most 4 dots) therefore
// always enumerate.
inline constexpr std::size_t kSearchFrom = 7;

// The energy comparison of one point with an ambiguous dot: classify the
// dots, then search or enumerate the candidates, then write occupation + the
// winner's offsets into `out` (the occupation itself, unrounded, when no
// candidate is accepted).
template <std::size_t N, class Rule>
void resolve_point(const double* occupation, std::size_t n_runtime, double tolerance,
                   ConstMatrix c_dd_inv, const Rule& rule, PointWorkspace& workspace,
                   double* out) {
    const std::size_t n = extent<N>(n_runtime);
    check_energy_shape(c_dd_inv, n);

    Scratch<N> offset_scratch;
    Scratch<N> best_scratch;
    double* offset = offset_scratch.get(workspace.offset, n);
    double* best = best_scratch.get(workspace.best_offset, n);
    std::size_t dots_fixed[N != 0 ? N : 1] = {};
    double low_fixed[N != 0 ? N : 1] = {};
    double high_fixed[N != 0 ? N : 1] = {};
    AmbiguousDots ambiguous{dots_fixed, low_fixed, high_fixed, 0};
    if constexpr (N == 0) {
        if (workspace.ambiguous.size() < n) workspace.ambiguous.resize(n);
        if (workspace.offset_low.size() < n) workspace.offset_low.resize(n);
        if (workspace.offset_high.size() < n) workspace.offset_high.resize(n);
        ambiguous = {workspace.ambiguous.data(), workspace.offset_low.data(),
                     workspace.offset_high.data(), 0};
    }
    classify_dots(occupation, n, tolerance, offset, ambiguous);
    bool searched = false;
    if constexpr (N == 0) {
        if (ambiguous.count >= kSearchFrom) {
            searched = search_point(occupation, n, c_dd_inv, rule, ambiguous, offset, best,
                                    workspace.search);
            if (!searched) classify_dots(occupation, n, tolerance, offset, ambiguous);
        }
    }
    if (!searched) {
        enumerate_all<N>(occupation, n, tolerance, c_dd_inv, rule, ambiguous, offset, best,
                         workspace);
    }
    for (std::size_t d = 0; d < n; ++d) {
        out[d] = occupation[d] + best[d];
    }
}

// (c_gd . v)[d] for the first g gates, in ascending order from 0.0.
inline double induced_occupation(ConstMatrix c_gd, std::size_t d, ConstVector v,
                                 std::size_t g) noexcept {
    const double* c = c_gd.data + static_cast<std::ptrdiff_t>(d) * c_gd.row_stride;
    double acc = 0.0;
    for (std::size_t e = 0; e < g; ++e) {
        acc += c[static_cast<std::ptrdiff_t>(e) * c_gd.col_stride] * v[e];
    }
    return acc;
}

// One point, for occupations that the rule keeps non-negative with a positive
// sign (always in the open system; in the isolated one when cdd has one
// column per dot and n_charge has a positive sign or is NaN). With G fixed
// the caller guarantees that v_g and c_gd have G columns; with N fixed, that
// c_gd has N rows. MaybeAmbiguous is false when tolerance <= 0 or NaN, where
// no dot can be ambiguous.
template <std::size_t N, std::size_t G, bool MaybeAmbiguous, class Rule>
inline void solve_point(std::size_t i, double* out, ConstMatrix v_g, ConstMatrix c_gd,
                        ConstMatrix c_dd_inv, double tolerance, const Rule& rule,
                        PointWorkspace& workspace) {
    const std::size_t n = extent<N>(c_gd.rows);
    const std::size_t g = extent<G>(c_gd.cols);
    const ConstVector v = v_g.row(i);
    if constexpr (G == 0) {
        check_matvec(c_gd, v.size());
    }
    Scratch<N> induced_scratch;
    Scratch<N> occupation_scratch;
    double* induced = induced_scratch.get(workspace.induced, n);
    double* occupation = occupation_scratch.get(workspace.occupation, n);
    for (std::size_t d = 0; d < n; ++d) induced[d] = induced_occupation(c_gd, d, v, g);
    rule.template occupy<N>(induced, n, occupation);
    bool ambiguous = false;
    if constexpr (MaybeAmbiguous) {
        for (std::size_t d = 0; d < n; ++d) {
            ambiguous |= tolerance > half_distance_nonneg(occupation[d]);
        }
    }
    if (!ambiguous) {
        for (std::size_t d = 0; d < n; ++d) out[d] = round_nonneg(occupation[d]);
        return;
    }
    resolve_point<N>(occupation, n, tolerance, c_dd_inv, rule, workspace, out);
}

// Rows are solved in blocks of this many points by the unrolled kernels: the
// occupations of a block are computed first, then classified and rounded in
// one flat loop over block x dots entries, which compiles to vector
// instructions, and only points with an ambiguous dot are enumerated.
inline constexpr std::size_t kBlock = 16;

// Rounds the flat occupations of a block into `out` and marks the entries
// that are ambiguous. Returns whether any is. On x86-64 the pairs of entries
// go through SSE2 masks (the baseline of every x86-64, which has no rounding
// instruction): the selects of trunc_nonneg and round_nonneg as bit masks, so
// that no entry costs a mispredicted branch. Elsewhere the compiler's own
// rounding instructions serve.
template <bool MaybeAmbiguous>
inline bool round_block(const double* occupation, std::size_t count, double tolerance,
                        double* out, unsigned char* ambiguous) noexcept {
    unsigned char any = 0;
    std::size_t j = 0;
#if defined(__SSE2__)
    const __m128d two52 = _mm_set1_pd(kTwo52);
    const __m128d one = _mm_set1_pd(1.0);
    const __m128d half = _mm_set1_pd(0.5);
    const __m128d minus_half = _mm_set1_pd(-0.5);
    const __m128d tol = _mm_set1_pd(tolerance);
    const __m128d magnitude = _mm_castsi128_pd(_mm_set1_epi64x(0x7fffffffffffffffLL));
    for (; j + 2 <= count; j += 2) {
        const __m128d x = _mm_loadu_pd(occupation + j);
        const __m128d nearest = _mm_sub_pd(_mm_add_pd(x, two52), two52);
        const __m128d below = _mm_sub_pd(nearest, _mm_and_pd(_mm_cmpgt_pd(nearest, x), one));
        const __m128d small = _mm_cmplt_pd(x, two52);
        const __m128d t = _mm_or_pd(_mm_and_pd(small, below), _mm_andnot_pd(small, x));
        const __m128d fraction = _mm_sub_pd(x, t);
        _mm_storeu_pd(out + j, _mm_add_pd(t, _mm_and_pd(_mm_cmpge_pd(fraction, half), one)));
        if constexpr (MaybeAmbiguous) {
            const __m128d distance = _mm_and_pd(_mm_add_pd(fraction, minus_half), magnitude);
            const int bits = _mm_movemask_pd(_mm_cmpgt_pd(tol, distance));
            ambiguous[j] = static_cast<unsigned char>(bits & 1);
            ambiguous[j + 1] = static_cast<unsigned char>((bits >> 1) & 1);
            any |= static_cast<unsigned char>(bits);
        }
    }
#endif
    for (; j < count; ++j) {
        const double x = occupation[j];
        const double t = trunc_nonneg(x);
        const double fraction = x - t;
        out[j] = fraction >= 0.5 ? t + 1.0 : t;
        if constexpr (MaybeAmbiguous) {
            const unsigned char a = tolerance > std::fabs(fraction + -0.5) ? 1 : 0;
            ambiguous[j] = a;
            any |= a;
        }
    }
    return any != 0;
}

// Rows [begin, end) into the row-major result rows starting at `out`, for N
// dots and G gates matching the matrices: the occupations of a block, then
// rounded, and the points with an ambiguous dot resolved. The conditions of
// solve_point() hold.
template <std::size_t N, std::size_t G, bool MaybeAmbiguous, class Rule>
void solve_block(std::size_t begin, std::size_t end, double* out, ConstMatrix v_g,
                 ConstMatrix c_gd, ConstMatrix c_dd_inv, double tolerance, const Rule& rule,
                 PointWorkspace& workspace, std::size_t& current) {
    static_assert(N > 0 && G > 0);
    double c[N][G];
    for (std::size_t d = 0; d < N; ++d)
        for (std::size_t e = 0; e < G; ++e) c[d][e] = c_gd(d, e);
    // The rule's per-dot data on the stack, where the unrolled loops keep it
    // in registers.
    Rule local = rule;
    [[maybe_unused]] double share[N];
    if constexpr (Rule::kChecksTotal) {
        for (std::size_t d = 0; d < N; ++d) share[d] = rule.share[d];
        local.share = share;
    }
    for (std::size_t start = begin; start < end; start += kBlock) {
        const std::size_t count = end - start < kBlock ? end - start : kBlock;
        double occupation[kBlock * N];
        for (std::size_t p = 0; p < count; ++p) {
            const double* v = v_g.data + static_cast<std::ptrdiff_t>(start + p) * v_g.row_stride;
            double induced[N];
            for (std::size_t d = 0; d < N; ++d) {
                double acc = 0.0;
                for (std::size_t e = 0; e < G; ++e) {
                    acc += c[d][e] * v[static_cast<std::ptrdiff_t>(e) * v_g.col_stride];
                }
                induced[d] = acc;
            }
            local.template occupy<N>(induced, N, occupation + p * N);
        }
        double* o = out + (start - begin) * N;
        unsigned char ambiguous[kBlock * N];
        if (!round_block<MaybeAmbiguous>(occupation, count * N, tolerance, o, ambiguous)) {
            continue;
        }
        for (std::size_t p = 0; p < count; ++p) {
            unsigned char any = 0;
            for (std::size_t d = 0; d < N; ++d) any |= ambiguous[p * N + d];
            if (any != 0) {
                current = start + p;
                resolve_point<N>(occupation + p * N, N, tolerance, c_dd_inv, local, workspace,
                                 o + p * N);
            }
        }
    }
}

}  // namespace velmora::kernels
