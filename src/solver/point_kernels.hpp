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
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "batch_energy.hpp"
#include "candidates.hpp"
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

template <std::size_t N>
struct Scratch {
    double values[N];
    double* get(std::vector<double>&, std::size_t) noexcept { return values; }
};
template <>
struct Scratch<0> {
    double* get(std::vector<double>& storage, std::size_t n) {
        if (storage.size() < n) storage.resize(n);
        return storage.data();
    }
};

// candidate_energy() with the dot count known at compile time where it can
// be: the same sums in the same order.
template <std::size_t N>
inline double energy_of(ConstMatrix c, const double* delta, std::size_t n_runtime) noexcept {
    const std::size_t n = extent<N>(n_runtime);
    double energy = 0.0;
    for (std::size_t d = 0; d < n; ++d) {
        const double* row = c.data + static_cast<std::ptrdiff_t>(d) * c.row_stride;
        double acc = 0.0;
        for (std::size_t e = 0; e < n; ++e) {
            acc += row[static_cast<std::ptrdiff_t>(e) * c.col_stride] * delta[e];
        }
        energy += delta[d] * acc;
    }
    return energy;
}

struct TotalCharge {
    bool enabled;  // isolated system: candidates must not exceed n_charge
    double n_charge;
};

// Energy comparison over the 2^k floor/ceiling choices of the ambiguous dots
// of `occupation` (n entries); writes occupation + best offsets into `out`.
// Candidate m gives the j-th ambiguous dot its ceiling exactly when bit
// k - 1 - j of m is set, which is the odometer order with the last ambiguous
// dot turning fastest.
template <std::size_t N>
void enumerate_point(const double* occupation, std::size_t n_runtime, double tolerance,
                     ConstMatrix c_dd_inv, TotalCharge total_charge, PointWorkspace& workspace,
                     double* out) {
    const std::size_t n = extent<N>(n_runtime);
    check_energy_shape(c_dd_inv, n);

    Scratch<N> offset_scratch;
    Scratch<N> best_scratch;
    double* offset = offset_scratch.get(workspace.offset, n);
    double* best = best_scratch.get(workspace.best_offset, n);
    for (std::size_t d = 0; d < n; ++d) {
        offset[d] = 0.0;
        best[d] = 0.0;
    }
    double best_energy = std::numeric_limits<double>::max();

    const auto consider = [&] {
        const double energy = energy_of<N>(c_dd_inv, offset, n);
        if (!(energy < best_energy)) {
            return;
        }
        if (total_charge.enabled) {
            double total = 0.0;
            for (std::size_t d = 0; d < n; ++d) {
                total += occupation[d] + offset[d];
            }
            // One-sided: a total below n_charge passes; NaN fails.
            if (!(total - total_charge.n_charge < 1e-6)) {
                return;
            }
        }
        best_energy = energy;
        for (std::size_t d = 0; d < n; ++d) {
            best[d] = offset[d];
        }
    };

    // Ambiguous dots with their two offsets; on the stack for a fixed N.
    std::size_t ambiguous_fixed[N != 0 ? N : 1] = {};
    double low_fixed[N != 0 ? N : 1] = {};
    double high_fixed[N != 0 ? N : 1] = {};
    std::size_t* ambiguous = ambiguous_fixed;
    double* low = low_fixed;
    double* high = high_fixed;
    if constexpr (N == 0) {
        auto& storage = workspace.candidates.ambiguous;
        if (storage.size() < n) storage.resize(n);
        if (workspace.offset_low.size() < n) workspace.offset_low.resize(n);
        if (workspace.offset_high.size() < n) workspace.offset_high.resize(n);
        ambiguous = storage.data();
        low = workspace.offset_low.data();
        high = workspace.offset_high.data();
    }
    std::size_t k = 0;
    for (std::size_t d = 0; d < n; ++d) {
        const double x = occupation[d];
        if (is_ambiguous(x, tolerance)) {
            ambiguous[k] = d;
            low[k] = floor_offset(x);
            high[k] = ceil_offset(x);
            ++k;
        } else if (is_fixed(x, tolerance)) {
            offset[d] = round_offset(x);  // the same in every candidate
        }
    }
    if (k < 63) {
        // Candidates run kEnergyLanes at a time, one per lane; they are then
        // taken in production order, so the first of equal energies wins.
        constexpr std::size_t L = kEnergyLanes;
        double lanes_fixed[(N != 0 ? N : 1) * L];
        double* lanes = lanes_fixed;
        if constexpr (N == 0) {
            if (workspace.lanes.size() < n * L) workspace.lanes.resize(n * L);
            lanes = workspace.lanes.data();
        }
        for (std::size_t d = 0; d < n; ++d) {
            for (std::size_t l = 0; l < L; ++l) lanes[d * L + l] = offset[d];
        }
        const std::uint64_t count = std::uint64_t{1} << k;
        std::uint64_t best_candidate = count;  // none accepted yet
        double energy[L];
        // Candidate base + l, with base a multiple of L = 8: the last three
        // ambiguous dots take their choice from the bits of l, the same in
        // every batch, and the others from the bits of base / 8, the same
        // across a batch's lanes.
        static_assert(L == 8);
        for (std::size_t j = 0; j < k; ++j) {
            const std::size_t shift = k - 1 - j;
            double* row = lanes + ambiguous[j] * L;
            for (std::size_t l = 0; l < L; ++l) {
                row[l] = shift < 3 && ((l >> shift) & 1) != 0 ? high[j] : low[j];
            }
        }
        for (std::uint64_t base = 0; base < count; base += L) {
            if (base != 0) {
                // Dots whose bit of base / 8 flipped since the last batch.
                const std::uint64_t batch = base / L;
                const std::uint64_t flipped = batch ^ (batch - 1);
                for (std::size_t j = 0; j + 3 < k; ++j) {
                    const std::size_t bit = k - 4 - j;
                    if (((flipped >> bit) & 1) == 0) continue;
                    const double value = ((batch >> bit) & 1) != 0 ? high[j] : low[j];
                    double* row = lanes + ambiguous[j] * L;
                    for (std::size_t l = 0; l < L; ++l) row[l] = value;
                }
            }
            batch_energies(c_dd_inv, n, lanes, energy);
            const std::uint64_t in_batch = count - base < L ? count - base : L;
            for (std::size_t l = 0; l < in_batch; ++l) {
                if (!(energy[l] < best_energy)) {
                    continue;
                }
                if (total_charge.enabled) {
                    double total = 0.0;
                    for (std::size_t d = 0; d < n; ++d) {
                        total += occupation[d] + lanes[d * L + l];
                    }
                    // One-sided: a total below n_charge passes; NaN fails.
                    if (!(total - total_charge.n_charge < 1e-6)) {
                        continue;
                    }
                }
                best_energy = energy[l];
                best_candidate = base + l;
            }
        }
        if (best_candidate != count) {
            for (std::size_t d = 0; d < n; ++d) best[d] = offset[d];
            for (std::size_t j = 0; j < k; ++j) {
                best[ambiguous[j]] = ((best_candidate >> (k - 1 - j)) & 1) != 0 ? high[j] : low[j];
            }
        }
    } else {
        // More candidates than a counter can number: step the odometer itself.
        ChargeCandidates candidates({occupation, n, 1}, tolerance, workspace.candidates);
        while (candidates.next({offset, n, 1})) {
            consider();
        }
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

// The end of every point: plain rounding where no dot is ambiguous, the
// energy comparison otherwise.
template <std::size_t N>
inline void finish_point(const double* occupation, std::size_t n, bool ambiguous,
                         double tolerance, ConstMatrix c_dd_inv, TotalCharge total_charge,
                         PointWorkspace& workspace, double* out) {
    if (!ambiguous) {
        for (std::size_t d = 0; d < n; ++d) {
            out[d] = round_nonneg(occupation[d]);
        }
        return;
    }
    enumerate_point<N>(occupation, n, tolerance, c_dd_inv, total_charge, workspace, out);
}

// Open system, one point. With G fixed the caller guarantees that v_g and
// c_gd have G columns; with N fixed, that c_gd has N rows. MaybeAmbiguous is
// false when tolerance <= 0 or NaN, where no dot can be ambiguous.
template <std::size_t N, std::size_t G, bool MaybeAmbiguous>
inline void open_point(std::size_t i, double* out, ConstMatrix v_g, ConstMatrix c_gd,
                       ConstMatrix c_dd_inv, double tolerance, PointWorkspace& workspace) {
    const std::size_t n = extent<N>(c_gd.rows);
    const std::size_t g = extent<G>(c_gd.cols);
    const ConstVector v = v_g.row(i);
    if constexpr (G == 0) {
        check_matvec(c_gd, v.size());
    }
    Scratch<N> occupation_scratch;
    double* occupation = occupation_scratch.get(workspace.occupation, n);
    bool ambiguous = false;
    for (std::size_t d = 0; d < n; ++d) {
        // NaN, -0 and -inf become +0; +inf stays.
        const double induced = induced_occupation(c_gd, d, v, g);
        const double x = induced > 0.0 ? induced : 0.0;
        occupation[d] = x;
        if constexpr (MaybeAmbiguous) {
            ambiguous |= tolerance > half_distance_nonneg(x);
        }
    }
    finish_point<N>(occupation, n, ambiguous, tolerance, c_dd_inv, TotalCharge{false, 0.0},
                    workspace, out);
}

// Isolated system, one point, for the common shapes: cdd has one column per
// dot (share has n entries) and n_charge has a positive sign (or is NaN), so
// that every clamped occupation is non-negative.
template <std::size_t N, std::size_t G, bool MaybeAmbiguous>
inline void isolated_point(std::size_t i, double* out, ConstMatrix v_g, double n_charge,
                           ConstMatrix c_gd, const double* share, ConstMatrix c_dd_inv,
                           double tolerance, PointWorkspace& workspace) {
    const std::size_t n = extent<N>(c_gd.rows);
    const std::size_t g = extent<G>(c_gd.cols);
    const ConstVector v = v_g.row(i);
    if constexpr (G == 0) {
        check_matvec(c_gd, v.size());
    }
    Scratch<N> occupation_scratch;
    double* occupation = occupation_scratch.get(workspace.occupation, n);
    double induced_total = 0.0;
    for (std::size_t d = 0; d < n; ++d) {
        occupation[d] = induced_occupation(c_gd, d, v, g);
        induced_total += occupation[d];
    }
    const double deficit = n_charge - induced_total;
    bool ambiguous = false;
    for (std::size_t d = 0; d < n; ++d) {
        const double x = occupation[d] + share[d] * deficit;
        // NaN and negatives to +0, then the upper bound n_charge, which a
        // NaN n_charge does not impose.
        const double s = x > 0.0 ? x : 0.0;
        const double clamped = n_charge < s ? n_charge : s;
        occupation[d] = clamped;
        if constexpr (MaybeAmbiguous) {
            ambiguous |= tolerance > half_distance_nonneg(clamped);
        }
    }
    finish_point<N>(occupation, n, ambiguous, tolerance, c_dd_inv, TotalCharge{true, n_charge},
                    workspace, out);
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
// dots and G gates matching the matrices: the induced occupations c_gd . v of
// a block, turned into clamped occupations by occupy(induced, occupation),
// then rounded, and the points with an ambiguous dot enumerated.
template <std::size_t N, std::size_t G, bool MaybeAmbiguous, class Occupy>
void solve_block(std::size_t begin, std::size_t end, double* out, ConstMatrix v_g,
                 ConstMatrix c_gd, ConstMatrix c_dd_inv, double tolerance,
                 TotalCharge total_charge, PointWorkspace& workspace, std::size_t& current,
                 const Occupy& occupy) {
    static_assert(N > 0 && G > 0);
    double c[N][G];
    for (std::size_t d = 0; d < N; ++d)
        for (std::size_t e = 0; e < G; ++e) c[d][e] = c_gd(d, e);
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
            occupy(induced, occupation + p * N);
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
                enumerate_point<N>(occupation + p * N, N, tolerance, c_dd_inv, total_charge,
                                   workspace, o + p * N);
            }
        }
    }
}

// Open system: negatives, -0, NaN and -inf become +0; +inf stays.
template <std::size_t N, std::size_t G, bool MaybeAmbiguous>
void open_block(std::size_t begin, std::size_t end, double* out, ConstMatrix v_g,
                ConstMatrix c_gd, ConstMatrix c_dd_inv, double tolerance,
                PointWorkspace& workspace, std::size_t& current) {
    solve_block<N, G, MaybeAmbiguous>(
        begin, end, out, v_g, c_gd, c_dd_inv, tolerance, TotalCharge{false, 0.0}, workspace,
        current, [](const double* induced, double* occupation) {
            for (std::size_t d = 0; d < N; ++d) {
                occupation[d] = induced[d] > 0.0 ? induced[d] : 0.0;
            }
        });
}

// Isolated system, for one correction entry per dot (`share`, the column
// sums of cdd over its total) and an n_charge with a positive sign or NaN:
// the deficit from n_charge spread by share, then the clamp to [0, n_charge]
// in two steps, where a NaN n_charge imposes no upper bound.
template <std::size_t N, std::size_t G, bool MaybeAmbiguous>
void isolated_block(std::size_t begin, std::size_t end, double* out, ConstMatrix v_g,
                    double n_charge, ConstMatrix c_gd, const double* share,
                    ConstMatrix c_dd_inv, double tolerance, PointWorkspace& workspace,
                    std::size_t& current) {
    double gamma[N];
    for (std::size_t d = 0; d < N; ++d) gamma[d] = share[d];
    solve_block<N, G, MaybeAmbiguous>(
        begin, end, out, v_g, c_gd, c_dd_inv, tolerance, TotalCharge{true, n_charge},
        workspace, current, [&gamma, n_charge](const double* induced, double* occupation) {
            double induced_total = 0.0;
            for (std::size_t d = 0; d < N; ++d) induced_total += induced[d];
            const double deficit = n_charge - induced_total;
            for (std::size_t d = 0; d < N; ++d) {
                const double x = induced[d] + gamma[d] * deficit;
                const double s = x > 0.0 ? x : 0.0;
                occupation[d] = n_charge < s ? n_charge : s;
            }
        });
}

}  // namespace velmora::kernels
