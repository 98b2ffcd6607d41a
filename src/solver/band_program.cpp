#include "band_program.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "bound_factor.hpp"
#include "search_bound.hpp"

namespace velmora {

namespace {

// The program over the band `near` (k x (width + 1), see SearchBound::near)
// with the linear term g: rest[j * 2^width + state] for j = 0 ... k. The
// couplings of level j to the levels before it are summed over two halves of
// the state apart (the nearer `half` levels and the farther ones), so that a
// state costs a few additions whatever the width.
bool program(const double* near, std::size_t width, std::size_t k, const double* low,
             const double* high, const double* g, std::vector<double>& rest) {
    const std::size_t stride = width + 1;
    const std::size_t states = std::size_t{1} << width;
    const std::size_t mask = states - 1;
    const std::size_t half = width / 2;
    const std::size_t nearer = std::size_t{1} << half;
    const std::size_t farther = std::size_t{1} << (width - half);
    constexpr double kLargest = std::numeric_limits<double>::max();
    static_assert(kMaxBandWidth - kMaxBandWidth / 2 <= 6, "a half of the state holds 6 levels");
    // Every row is written in full but the last, the empty rest.
    rest.resize((k + 1) * states);
    std::fill(rest.begin() + static_cast<std::ptrdiff_t>(k * states), rest.end(), 0.0);
    const auto value = [&](std::size_t i, std::size_t bit) { return bit != 0 ? high[i] : low[i]; };
    double lower[2][64], upper[2][64];
    for (std::size_t j = k; j-- > 0;) {
        const double* a = near + j * stride;
        for (std::size_t c = 0; c < 2; ++c) {
            const double z = value(j, c);
            for (std::size_t part = 0; part < nearer; ++part) {
                double sum = 0.0;
                for (std::size_t bit = 0; bit < half && bit < j; ++bit) {
                    sum += 2.0 * a[bit + 1] * value(j - 1 - bit, (part >> bit) & 1) * z;
                }
                lower[c][part] = sum;
            }
            for (std::size_t part = 0; part < farther; ++part) {
                double sum = 0.0;
                for (std::size_t bit = 0; bit + half < width && bit + half < j; ++bit) {
                    sum += 2.0 * a[half + bit + 1] * value(j - 1 - half - bit, (part >> bit) & 1) * z;
                }
                upper[c][part] = sum;
            }
        }
        const double own[2] = {a[0] * low[j] * low[j] + 2.0 * g[j] * low[j],
                               a[0] * high[j] * high[j] + 2.0 * g[j] * high[j]};
        double* row = rest.data() + j * states;
        const double* next = row + states;
        // State hi * 2^half + lo; its successors given choice c, at
        // next[((hi << (half + 1)) & mask) + 2 lo + c].
        unsigned finite = 1;
        for (std::size_t hi = 0; hi < farther; ++hi) {
            const double base0 = own[0] + upper[0][hi];
            const double base1 = own[1] + upper[1][hi];
            const double* successor = next + ((hi << (half + 1)) & mask);
            double* out = row + (hi << half);
            for (std::size_t lo = 0; lo < nearer; ++lo) {
                const double t0 = (base0 + lower[0][lo]) + successor[2 * lo];
                const double t1 = (base1 + lower[1][lo]) + successor[2 * lo + 1];
                const double least = t1 < t0 ? t1 : t0;
                out[lo] = least;
                finite &= static_cast<unsigned>(std::fabs(t0) <= kLargest) &
                          static_cast<unsigned>(std::fabs(t1) <= kLargest);
            }
        }
        if (!finite) return false;
    }
    return true;
}

}  // namespace

std::size_t band_width(const double* sym, std::size_t k, std::size_t forced) {
    // Below this many dots the walk alone is cheap, and a band of half the
    // dots would hold nearly all of them.
    constexpr std::size_t kFewestDots = 12;
    if (k < kFewestDots) return 0;
    const std::size_t widest = std::min(kMaxBandWidth, k / 2);
    if (forced != 0) return std::min(forced, widest);
    // beyond[w]: the off-diagonal weight more than w dots apart.
    double beyond[kMaxBandWidth + 1] = {};
    for (std::size_t i = 0; i < k; ++i) {
        for (std::size_t j = 0; j < i; ++j) {
            const double x = std::fabs(sym[i * k + j]);
            for (std::size_t w = 0; w <= widest && w < i - j; ++w) beyond[w] += x;
        }
    }
    if (!(beyond[0] > 0.0) || !std::isfinite(beyond[0])) return 0;
    // The narrowest width that leaves at most 5 % of the weight beyond it: on
    // a chain of realistic couplings 3, on a 2 x n ladder numbered rung by
    // rung 6. Each added dot doubles the table, and the couplings it would
    // add are the remainder's to bound. Where even the widest leaves more
    // than 10 % (a grid: its rows are wider than any affordable state, and
    // the couplings two rows apart hold over a quarter), no program.
    for (std::size_t w = 2; w <= widest; ++w) {
        if (beyond[w] <= 0.05 * beyond[0]) return w;
    }
    return beyond[widest] <= 0.1 * beyond[0] ? widest : 0;
}

bool split_band(SearchBound& b, const double* low, const double* high, BoundScratch& w) {
    const std::size_t k = b.dots.size();
    const std::size_t width = b.band_width;
    const std::size_t stride = width + 1;
    const double* a = w.sym.data();
    const std::vector<double> no_shift(k, 0.0);
    const std::vector<double> no_linear(k, 0.0);
    // The symmetric part's own rounding against the exact one, as a bound of
    // the spectral norm of the difference.
    double sym_error = 0.0;
    for (std::size_t i = 0; i < k; ++i) {
        double row = 0.0;
        for (std::size_t j = 0; j < k; ++j) row += std::fabs(a[i * k + j]);
        sym_error = std::max(sym_error, row);
    }
    sym_error *= 1.01 * kUnit;

    // Shares of the band's couplings tried for A: the larger, the more the
    // program holds and the more diagonal P needs.
    constexpr double kShares[] = {0.8, 0.95, 1.0};
    double best = -std::numeric_limits<double>::infinity();
    bool found = false;
    w.split.resize(k * k);
    w.s.resize(k);
    w.remainder.resize(k * k);
    w.l.assign(k * k, 0.0);
    w.d.assign(k, 0.0);
    std::vector<double> near(k * stride);
    std::vector<double> rest;
    for (const double alpha : kShares) {
        // M = S - (A without its diagonal); A's diagonal s comes from the
        // ascent on M, started from the shift's own s less what the band's
        // share takes off each row (M - diag(s) is then S - diag(shift) plus
        // a diagonally dominant matrix).
        for (std::size_t i = 0; i < k; ++i) {
            double taken = 0.0;
            for (std::size_t j = 0; j < k; ++j) {
                const std::size_t t = i > j ? i - j : j - i;
                double x = a[i * k + j];
                if (t != 0 && t <= width) {
                    x -= alpha * a[i * k + j];
                    taken += std::fabs(alpha * a[i * k + j]);
                }
                w.split[i * k + j] = x;
            }
            w.s[i] = b.chosen[i] - taken - 0.01 * a[i * k + i];
        }
        ascend_shift(w.split.data(), k, w);
        // P = M - diag(s), factored; a shift its rounding refuses is lowered.
        bool factored = false;
        for (int attempt = 0; attempt < 4 && !factored; ++attempt) {
            if (attempt > 0) {
                for (std::size_t i = 0; i < k; ++i) {
                    w.s[i] -= 0.01 * static_cast<double>(1 << (2 * attempt)) * a[i * k + i];
                }
            }
            w.remainder = w.split;
            for (std::size_t i = 0; i < k; ++i) w.remainder[i * k + i] = w.split[i * k + i] - w.s[i];
            factored = factor_shifted(w.remainder.data(), k, nullptr, w.l.data(), w.d.data());
        }
        if (!factored) continue;
        const double rho = residual_norm(w.remainder.data(), k, no_shift.data(), w.l.data(),
                                         w.d.data()) +
                           sym_error + kTiny * static_cast<double>(k);
        if (!std::isfinite(rho)) continue;
        for (std::size_t j = 0; j < k; ++j) {
            near[j * stride] = std::nextafter(w.s[j] - rho, -std::numeric_limits<double>::infinity());
            for (std::size_t t = 1; t <= width; ++t) {
                near[j * stride + t] = t <= j ? alpha * a[j * k + j - t] : 0.0;
            }
        }
        // Off the diagonal A holds the very products that M left out.
        if (!program(near.data(), width, k, low, high, no_linear.data(), rest)) continue;
        const double least = rest[0];
        if (least > best) {
            best = least;
            found = true;
            w.best_l = w.l;
            w.best_d = w.d;
            w.best_near = near;
        }
    }
    if (!found) return false;
    b.l = w.best_l;
    b.d = w.best_d;
    b.near = w.best_near;
    return true;
}

bool band_table(const SearchBound& b, const double* low, const double* high, const double* g,
                std::vector<double>& rest) {
    return program(b.near.data(), b.band_width, b.order.size(), low, high, g, rest);
}

}  // namespace velmora
