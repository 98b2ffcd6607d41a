// The per-point solvers, written once as templates over the number of dots N
// and gates G (0 meaning "as many as the matrices have"). The grid drivers
// instantiate them for small arrays, where fully unrolled loops and stack
// arrays make a point cost a handful of instructions, and use N = G = 0 for
// everything else. Every instantiation evaluates the same sums in the same
// order, so all of them give bit-identical answers.
#pragma once

#include <cstddef>
#include <cstring>

#include "candidates.hpp"
#include "charge_rules.hpp"
#include "full_enumeration.hpp"
#include "linear_algebra.hpp"
#include "point_workspace.hpp"
#include "pruned_search.hpp"
#include "rounding.hpp"
#include "views.hpp"

namespace velmora::kernels {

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
        enumerate_all<N>(occupation, n, c_dd_inv, rule, ambiguous, offset, best, workspace);
    }
    for (std::size_t d = 0; d < n; ++d) {
        out[d] = occupation[d] + best[d];
    }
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
    // The rounded row is written at once; a point with an ambiguous dot then
    // overwrites every entry of it.
    bool ambiguous = false;
    for (std::size_t d = 0; d < n; ++d) {
        double fraction;
        round_nonneg(occupation[d], out[d], fraction);
        if constexpr (MaybeAmbiguous) {
            double distance;
            distance_from_half(fraction, distance);
            ambiguous |= within_tolerance(distance, tolerance);
        }
    }
    if (!ambiguous) return;
    resolve_point<N>(occupation, n, tolerance, c_dd_inv, rule, workspace, out);
}

// Rows are solved in blocks of this many points by the unrolled kernels: the
// occupations of a block are computed first, then classified and rounded in
// one flat loop over block x dots entries, which compiles to vector
// instructions, and only points with an ambiguous dot are enumerated.
inline constexpr std::size_t kBlock = 16;

// Rounds the flat occupations of a block into `out` and marks the entries
// that are ambiguous. Returns whether any is. Pairs of entries go through
// two-lane vectors (SSE2 registers on x86-64, the baseline of every x86-64,
// which has no rounding instruction), whose selects are bit masks, so that
// no entry costs a mispredicted branch; each lane is the scalar rounding.
template <bool MaybeAmbiguous>
inline bool round_block(const double* occupation, std::size_t count, double tolerance,
                        double* out, unsigned char* ambiguous) noexcept {
    using Pair = double __attribute__((vector_size(2 * sizeof(double))));
    unsigned char any = 0;
    std::size_t j = 0;
    [[maybe_unused]] const Pair tolerances = Pair{} + tolerance;
    for (; j + 2 <= count; j += 2) {
        Pair x;
        std::memcpy(&x, occupation + j, sizeof x);
        Pair rounded;
        Pair fraction;
        round_nonneg(x, rounded, fraction);
        std::memcpy(out + j, &rounded, sizeof rounded);
        if constexpr (MaybeAmbiguous) {
            Pair distance;
            distance_from_half(fraction, distance);
            const auto near = within_tolerance(distance, tolerances);
            ambiguous[j] = near[0] != 0 ? 1 : 0;
            ambiguous[j + 1] = near[1] != 0 ? 1 : 0;
            any |= ambiguous[j] | ambiguous[j + 1];
        }
    }
    for (; j < count; ++j) {
        double fraction;
        round_nonneg(occupation[j], out[j], fraction);
        if constexpr (MaybeAmbiguous) {
            double distance;
            distance_from_half(fraction, distance);
            const unsigned char a = within_tolerance(distance, tolerance) ? 1 : 0;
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
                dot_ascending(G, c[d], 1, v, v_g.col_stride, induced[d]);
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
