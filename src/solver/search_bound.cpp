#include "search_bound.hpp"

#include "band_program.hpp"
#include "bound_factor.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

namespace velmora {

bool factor_shifted(const double* a, std::size_t k, const double* s, double* l,
                    double* d) noexcept {
    for (std::size_t j = k; j-- > 0;) {
        double pivot = a[j * k + j] - (s != nullptr ? s[j] : 0.0);
        for (std::size_t p = j + 1; p < k; ++p) pivot -= l[p * k + j] * l[p * k + j] * d[p];
        if (!(pivot > 0.0) || !std::isfinite(pivot)) return false;
        d[j] = pivot;
        for (std::size_t i = 0; i < j; ++i) {
            double sum = a[j * k + i];
            for (std::size_t p = j + 1; p < k; ++p) sum -= l[p * k + j] * l[p * k + i] * d[p];
            l[j * k + i] = sum / pivot;
        }
    }
    return true;
}

namespace {

// y = (L^T D L)^-1 v, in place.
void solve_factored(const double* l, const double* d, std::size_t k, double* v) noexcept {
    for (std::size_t i = k; i-- > 0;) {
        double sum = v[i];
        for (std::size_t p = i + 1; p < k; ++p) sum -= l[p * k + i] * v[p];
        v[i] = sum;
    }
    for (std::size_t i = 0; i < k; ++i) v[i] /= d[i];
    for (std::size_t i = 0; i < k; ++i) {
        double sum = v[i];
        for (std::size_t j = 0; j < i; ++j) sum -= l[i * k + j] * v[j];
        v[i] = sum;
    }
}

// An estimate of the smallest eigenvalue of `a` by inverse iteration on its
// factors (unshifted): the Rayleigh quotient of the last iterate, which lies
// at or above the true value. Only a starting point for the shift: whatever
// shift is finally taken is verified by its own factorisation and residual.
double smallest_eigenvalue_estimate(const double* a, const double* l, const double* d,
                                    std::size_t k, std::vector<double>& v) {
    v.assign(k, 0.0);
    for (std::size_t i = 0; i < k; ++i) v[i] = 1.0 + 0.37 * static_cast<double>(i % 7);
    for (int iteration = 0; iteration < 12; ++iteration) {
        solve_factored(l, d, k, v.data());
        double norm = 0.0;
        for (double x : v) norm += x * x;
        norm = std::sqrt(norm);
        if (!(norm > 0.0) || !std::isfinite(norm)) return 0.0;
        for (double& x : v) x /= norm;
    }
    double quotient = 0.0;
    for (std::size_t i = 0; i < k; ++i) {
        double row = 0.0;
        for (std::size_t j = 0; j < k; ++j) row += a[i * k + j] * v[j];
        quotient += v[i] * row;
    }
    return quotient;
}

}  // namespace

double residual_norm(const double* a, std::size_t k, const double* s, const double* l,
                     const double* d) noexcept {
    const auto lower = [l, k](std::size_t p, std::size_t i) { return p == i ? 1.0 : l[p * k + i]; };
    double norm = 0.0;
    for (std::size_t i = 0; i < k; ++i) {
        double row = 0.0;
        for (std::size_t j = 0; j < k; ++j) {
            double product = 0.0;
            double magnitude = 0.0;
            for (std::size_t p = std::max(i, j); p < k; ++p) {
                const double term = lower(p, i) * d[p] * lower(p, j);
                product += term;
                magnitude += std::fabs(term);
            }
            const double shift = i == j ? s[i] : 0.0;
            const double target = a[i * k + j] - shift;
            row += std::fabs(target - product) +
                   rounding_bound(static_cast<double>(k + 4)) *
                       (std::fabs(a[i * k + j]) + std::fabs(shift) + magnitude) +
                   2.0 * kUnit * std::fabs(a[i * k + j]) + kTiny;
        }
        norm = std::max(norm, row);
    }
    return norm * (1.0 + rounding_bound(static_cast<double>(2 * k + 8)));
}

namespace {

// Fractions of an estimated largest shift tried in turn: the estimate comes
// from above, so the first may be refused by the factorisation.
constexpr double kShiftFractions[] = {0.97, 0.9, 0.75, 0.5, 0.25};

}  // namespace

bool scaled_shift(const double* a, std::size_t k, BoundScratch& w) {
    w.a.resize(k * k);
    w.l.assign(k * k, 0.0);
    w.d.assign(k, 0.0);
    w.s.assign(k, 0.0);
    for (std::size_t i = 0; i < k; ++i) {
        if (!(a[i * k + i] > 0.0)) return false;
    }
    for (std::size_t i = 0; i < k; ++i) {
        for (std::size_t j = 0; j < k; ++j) {
            // The product of two diagonal entries leaves the normal range
            // for charging energies below 1e-154 or above 1e154 (in any
            // unit): then the root of each.
            const double product = a[i * k + i] * a[j * k + j];
            const double root = product >= std::numeric_limits<double>::min() && std::isfinite(product)
                                    ? std::sqrt(product)
                                    : std::sqrt(a[i * k + i]) * std::sqrt(a[j * k + j]);
            w.a[i * k + j] = a[i * k + j] / root;
        }
    }
    if (!factor_shifted(w.a.data(), k, nullptr, w.l.data(), w.d.data())) return false;
    const double mu = smallest_eigenvalue_estimate(w.a.data(), w.l.data(), w.d.data(), k, w.v);
    if (!(mu > 0.0) || !std::isfinite(mu)) return true;
    for (const double fraction : kShiftFractions) {
        for (std::size_t i = 0; i < k; ++i) w.s[i] = fraction * mu * a[i * k + i];
        if (factor_shifted(a, k, w.s.data(), w.l.data(), w.d.data())) return true;
    }
    w.s.assign(k, 0.0);
    return true;
}

namespace {

// w = (a - diag s)^-1, dense; false unless a - diag(s) is positive definite.
// Column j is solve_factored of the unit vector e_j, whose entries after j
// stay zero through the back substitution and its division: those are
// skipped (the same sums in the same order, less the zero terms), a third of
// the inverse's work and a tenth of an ascent's.
bool invert_shifted(const double* a, std::size_t k, BoundScratch& w) {
    if (!factor_shifted(a, k, w.s.data(), w.l.data(), w.d.data())) return false;
    const double* l = w.l.data();
    const double* d = w.d.data();
    w.w.assign(k * k, 0.0);
    w.v.resize(k);
    double* v = w.v.data();
    for (std::size_t j = 0; j < k; ++j) {
        std::fill(v, v + k, 0.0);
        v[j] = 1.0;
        for (std::size_t i = j; i-- > 0;) {
            double sum = v[i];
            for (std::size_t p = i + 1; p <= j; ++p) sum -= l[p * k + i] * v[p];
            v[i] = sum;
        }
        for (std::size_t i = 0; i <= j; ++i) v[i] /= d[i];
        for (std::size_t i = 0; i < k; ++i) {
            double sum = v[i];
            for (std::size_t q = 0; q < i; ++q) sum -= l[i * k + q] * v[q];
            v[i] = sum;
        }
        for (std::size_t i = 0; i < k; ++i) w.w[i * k + j] = v[i];
    }
    return true;
}

}  // namespace

// Raises w.s (feasible on entry) towards the largest root bound
// mu sum_i s_i - g.(a - diag s)^-1 g with a - diag(s) positive definite, mu
// the mean least square of the present point's offsets and g its fixed dots'
// linear term (null: none): coordinate ascent on that plus the barrier
// mu eps log det(a - diag s), for a falling eps. Each coordinate step is
// exact: with W the inverse, w = W_ii, c = (W g)_i, the step t = (1 - u) / w
// where u^2 - eps w u - c^2 / mu = 0 (s_i += 1 / w - eps without a linear
// term), and W and W g are updated by Sherman-Morrison. The barrier keeps
// every iterate inside; without a linear term the optimum of each eps lies
// within k eps of the largest sum, and a linear term keeps the matrix as far
// from singular as its own share of the root bound asks. The inverse is
// recomputed, and definiteness checked, at every eps.
//
// Exact steps can still lose definiteness in floating point: on a nearly
// diagonal matrix started far inside (a band's remainder) each full step
// leaves its dot's Schur complement at eps, and over the first sweep the
// smallest eigenvalue compounds down to the rounding level (on a 2 x 48
// ladder's remainder, 3e-7 after 64 of 96 steps, 1e-15 at the end), so that
// the check fails and the whole round would be lost, leaving the start. Such
// a round is taken again from where it started with every step shortened (a
// shorter step along a concave coordinate still climbs, and keeps more of the
// Schur complement), halving until one passes; an eps that no shortening
// saves is undone.
void ascend_shift(const double* a, std::size_t k, const double* g, double mu, BoundScratch& w,
                  int rounds, int sweeps_a_round) {
    double trace = 0.0;
    for (std::size_t i = 0; i < k; ++i) trace += a[i * k + i];
    const double mean = trace / static_cast<double>(k);
    // From 3 % of a typical charging energy down by a factor of 5 a round:
    // after five rounds to 5e-5 of it, which leaves about k * 5e-5 of the
    // sum, below anything the search notices.
    constexpr double kFirstEps = 0.03;
    constexpr double kEpsFactor = 0.2;
    const int kRounds = rounds;
    const int kSweeps = sweeps_a_round;
    // Full steps, then each shortened by half, a quarter, an eighth.
    constexpr double kDampings[] = {1.0, 0.5, 0.25, 0.125};
    std::vector<double> kept = w.s;
    if (!invert_shifted(a, k, w)) return;
    // y = W g, kept with W.
    std::vector<double>& y = w.y;
    const auto fresh_y = [&] {
        y.assign(k, 0.0);
        if (g == nullptr) return;
        for (std::size_t p = 0; p < k; ++p)
            for (std::size_t q = 0; q < k; ++q) y[p] += w.w[p * k + q] * g[q];
    };
    fresh_y();
    // The sweeps of one eps, each step the exact one times `damping`.
    const auto sweeps = [&](double eps, double damping) {
        for (int sweep = 0; sweep < kSweeps; ++sweep) {
            for (std::size_t i = 0; i < k; ++i) {
                const double wii = w.w[i * k + i];
                if (!(wii > 0.0) || !std::isfinite(wii)) break;
                // (M - t e e^T)^-1 = W + t W e e^T W / (1 - t W_ii), 1 - t W_ii = u.
                double t, coefficient;
                if (g == nullptr) {
                    t = 1.0 / wii - eps;
                    coefficient = t / (eps * wii);
                } else {
                    const double ew = eps * wii;
                    const double u = 0.5 * (ew + std::sqrt(ew * ew + 4.0 * y[i] * y[i] / mu));
                    t = (1.0 - u) / wii;
                    coefficient = t / u;
                }
                if (damping != 1.0) {
                    t *= damping;
                    coefficient = t / (1.0 - t * wii);
                }
                if (!std::isfinite(coefficient)) break;
                w.column.assign(w.w.begin() + static_cast<std::ptrdiff_t>(i * k),
                                w.w.begin() + static_cast<std::ptrdiff_t>(i * k + k));
                for (std::size_t p = 0; p < k; ++p) {
                    const double cp = coefficient * w.column[p];
                    for (std::size_t q = 0; q < k; ++q) w.w[p * k + q] += cp * w.column[q];
                }
                if (g != nullptr) {
                    const double yi = y[i];
                    for (std::size_t p = 0; p < k; ++p) y[p] += coefficient * w.column[p] * yi;
                }
                w.s[i] += t;
            }
        }
    };
    double eps = kFirstEps * mean;
    for (int round = 0; round < kRounds; ++round, eps *= kEpsFactor) {
        bool passed = false;
        for (const double damping : kDampings) {
            if (damping != 1.0) {
                // Back to the round's start, whose inverse is made again
                // (kept passed the check, so this cannot fail).
                w.s = kept;
                if (!invert_shifted(a, k, w)) break;
                fresh_y();
            }
            sweeps(eps, damping);
            if (invert_shifted(a, k, w)) {
                passed = true;
                break;
            }
        }
        if (!passed) {
            w.s = kept;
            break;
        }
        fresh_y();
        kept = w.s;
    }
    w.s = kept;
}

void ascend_remainder(const double* a, std::size_t k, BoundScratch& w) {
    ascend_shift(a, k, nullptr, 1.0, w, 3, 1);
}

void build_bound(SearchBound& b, std::size_t k, const double* low, const double* high,
                 bool ascend, const double* linear, bool band, std::size_t width,
                 std::size_t fewest, std::size_t diagonal_from, BoundScratch& w) {
    b.trusted = false;
    b.scaled_inverse.clear();
    b.ascended_inverse.clear();
    b.ascended_shift.clear();
    const double* sym = w.sym.data();
    if (!scaled_shift(sym, k, w)) return;  // not positive definite on these dots
    b.scaled_shift = w.s;
    b.band_width =
        b.band_refused ? 0
                       : band_layout(sym, k, width, fewest, diagonal_from, b.band_order, b.band_share);
    b.banded = band && b.band_width > 0;
    // The band's split runs an ascent of its own, started from the scaled
    // shift; should the band be dropped, the shift's ascent comes when it pays.
    b.ascended = ascend && !b.banded;
    b.ascended_in_use = b.ascended;
    if (b.ascended) {
        double mu = 0.0;
        for (std::size_t i = 0; i < k; ++i) mu += std::min(low[i] * low[i], high[i] * high[i]);
        mu /= static_cast<double>(k);
        // A point whose offsets all sit at whole numbers has nothing to weigh
        // the linear term against.
        ascend_shift(sym, k, mu > 0.0 ? linear : nullptr, mu, w, 5, 3);
        b.ascended_shift = w.s;
    }
    b.chosen = w.s;
    reorder_bound(b, low, high, w);
}

bool ascended_serves_better(SearchBound& b, const double* g, const double* low,
                            const double* high, BoundScratch& w) {
    const std::size_t k = b.dots.size();
    const double* sym = w.sym.data();
    const auto inverse_of = [&](const std::vector<double>& shift, std::vector<double>& into) {
        w.s = shift;
        w.l.assign(k * k, 0.0);
        w.d.assign(k, 0.0);
        if (invert_shifted(sym, k, w)) {
            into = w.w;
        } else {
            into.assign(k * k, std::numeric_limits<double>::quiet_NaN());
        }
    };
    if (b.scaled_inverse.empty()) {
        inverse_of(b.scaled_shift, b.scaled_inverse);
        inverse_of(b.ascended_shift, b.ascended_inverse);
    }
    const auto root = [&](const std::vector<double>& shift, const std::vector<double>& inverse) {
        double value = 0.0;
        for (std::size_t i = 0; i < k; ++i) {
            const double lo = low[i] * low[i];
            const double hi = high[i] * high[i];
            value += shift[i] * (shift[i] >= 0.0 ? std::min(lo, hi) : std::max(lo, hi));
            double row = 0.0;
            for (std::size_t j = 0; j < k; ++j) row += inverse[i * k + j] * g[j];
            value -= g[i] * row;
        }
        return value;
    };
    const double ascended = root(b.ascended_shift, b.ascended_inverse);
    const double scaled = root(b.scaled_shift, b.scaled_inverse);
    // A NaN (an inverse that could not be made) never chooses the ascended.
    return ascended > scaled;
}

void choose_shift(SearchBound& b, bool ascended, const double* low, const double* high,
                  BoundScratch& w) {
    b.ascended_in_use = ascended;
    b.chosen = ascended ? b.ascended_shift : b.scaled_shift;
    reorder_bound(b, low, high, w);
}

void set_band(SearchBound& b, bool band, const double* low, const double* high,
              BoundScratch& w) {
    b.banded = band && b.band_width > 0;
    reorder_bound(b, low, high, w);
}

namespace {

// The walk's order: the dots nearest a whole number first (the larger the
// gap between the two squares, the sooner one choice is ruled out).
void walk_order(std::size_t k, const double* low, const double* high,
                std::vector<std::size_t>& order) {
    order.resize(k);
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t p, std::size_t q) {
        return std::fabs(high[p] * high[p] - low[p] * low[p]) >
               std::fabs(high[q] * high[q] - low[q] * low[q]);
    });
}

void set_levels(SearchBound& b) {
    const std::size_t k = b.dots.size();
    b.level_of.resize(k);
    for (std::size_t m = 0; m < k; ++m) b.level_of[b.order[m]] = m;
}

void set_row_sums(SearchBound& b) {
    const std::size_t k = b.dots.size();
    b.row_abs.assign(k, 1.0);
    for (std::size_t i = 0; i < k; ++i) {
        double row = 1.0;
        for (std::size_t j = 0; j < i; ++j) row += std::fabs(b.l[i * k + j]);
        b.row_abs[i] = row;
    }
}

}  // namespace

bool order_differs(const SearchBound& b, const double* low, const double* high,
                   BoundScratch& w) {
    if (b.banded) return false;  // the band's program needs its own order
    walk_order(b.dots.size(), low, high, w.order);
    return w.order != b.order;
}

void reorder_bound(SearchBound& b, const double* low, const double* high, BoundScratch& w) {
    const std::size_t k = b.dots.size();
    const double* sym = w.sym.data();
    b.trusted = false;
    if (b.banded) {
        b.order = b.band_order;
        set_levels(b);
        w.a.resize(k * k);
        for (std::size_t i = 0; i < k; ++i)
            for (std::size_t j = 0; j < k; ++j) w.a[i * k + j] = sym[b.order[i] * k + b.order[j]];
        if (split_band(b, w)) {
            b.shift.assign(k, 0.0);
            b.shift_magnitude = 0.0;
            set_row_sums(b);
            b.band_linearised = b.band_share < 1.0;
            if (b.band_linearised) {
                b.relax_sym = w.a;
                b.relax_shift.resize(k);
                for (std::size_t m = 0; m < k; ++m) b.relax_shift[m] = b.scaled_shift[b.order[m]];
            }
            b.trusted = true;
            return;
        }
        // No trustworthy split: the shift's bound serves instead, for good.
        b.banded = false;
        b.band_linearised = false;
        b.band_width = 0;
        b.band_refused = true;
    }
    b.near.clear();
    b.band_linearised = false;
    walk_order(k, low, high, b.order);
    set_levels(b);

    // The factorisation in level order. A shift that this order's rounding
    // refuses is lowered, to none at the last.
    w.a.resize(k * k);
    for (std::size_t i = 0; i < k; ++i)
        for (std::size_t j = 0; j < k; ++j) w.a[i * k + j] = sym[b.order[i] * k + b.order[j]];
    std::vector<double>& s = w.s;
    s.resize(k);
    b.l.assign(k * k, 0.0);
    b.d.assign(k, 0.0);
    bool factored = false;
    for (const double fraction : {1.0, 0.9, 0.5, 0.0}) {
        for (std::size_t m = 0; m < k; ++m) s[m] = fraction * b.chosen[b.order[m]];
        if (factor_shifted(w.a.data(), k, s.data(), b.l.data(), b.d.data())) {
            factored = true;
            break;
        }
    }
    if (!factored) return;
    const double rho = residual_norm(w.a.data(), k, s.data(), b.l.data(), b.d.data());
    b.shift.resize(k);
    b.shift_magnitude = 0.0;
    for (std::size_t m = 0; m < k; ++m) {
        b.shift[m] = s[m] - rho;
        b.shift_magnitude += std::fabs(b.shift[m]);
    }
    set_row_sums(b);
    b.trusted = std::isfinite(rho) && std::isfinite(b.shift_magnitude);
}

namespace {

// A point inside the box of the offsets near the optimum of the relaxation
// that holds each level's shift term by its chord (z^2 = (low + high) z -
// low high at both choices): the convex problem
//     min  y.(S - diag s).y + 2 g.y + sum_i s_i (low_i + high_i) y_i
// over low_i <= y_i <= high_i, by three sweeps of coordinate descent from
// the box's centre line y = 0 (a sweep costs k^2 multiply-adds). Only the
// point the remainder is linearised about: any y gives a valid bound, and
// this one gave the 8 x 8 grid's first points least energies 0.2-0.6 below
// the optimum at the root, against 1.7-1.9 for y = 0.
void relaxed_optimum(const SearchBound& b, const double* low, const double* high,
                     const double* g, std::vector<double>& y, std::vector<double>& field) {
    const std::size_t k = b.order.size();
    const double* a = b.relax_sym.data();
    const double* s = b.relax_shift.data();
    y.assign(k, 0.0);
    field.assign(k, 0.0);  // (S - diag s) y
    constexpr int kSweeps = 3;
    for (int sweep = 0; sweep < kSweeps; ++sweep) {
        for (std::size_t i = 0; i < k; ++i) {
            const double diagonal = a[i * k + i] - s[i];
            if (!(diagonal > 0.0)) continue;
            const double others = field[i] - diagonal * y[i];
            const double target = -(others + g[i] + 0.5 * s[i] * (low[i] + high[i])) / diagonal;
            const double next = std::min(std::max(target, low[i]), high[i]);
            const double step = next - y[i];
            if (step == 0.0 || !std::isfinite(step)) continue;
            for (std::size_t p = 0; p < k; ++p) field[p] += a[p * k + i] * step;
            field[i] -= s[i] * step;
            y[i] = next;
        }
    }
}

}  // namespace

bool point_bound(const SearchBound& b, ConstMatrix c, std::size_t n, const double* offset,
                 const std::size_t* position, const double* low, const double* high,
                 double scale, PointScratch& ws, PointBound& point) {
    const std::size_t k = b.order.size();
    const double* l = b.l.data();
    const double* d = b.d.data();
    const double* shift = b.shift.data();
    // The other dots' fixed offsets enter as a linear term g and a constant
    // e0; each with the bound of its rounding error (`slack` collects what
    // the bound must give away). Where every dot is searched or fixed at a
    // whole number, both vanish. The band's program takes g itself; the
    // shift's bound folds it into h.
    std::vector<std::size_t>& fixed = ws.fixed;
    fixed.clear();
    for (std::size_t f = 0; f < n; ++f) {
        if (position[f] == kNotSearched && offset[f] != 0.0) fixed.push_back(f);
    }
    ws.g.assign(k, 0.0);
    ws.h.assign(k, 0.0);
    double* h = ws.h.data();
    double slack = 0.0;
    double e0 = 0.0;
    double e0_magnitude = 0.0;
    double h_energy = 0.0;
    double node_magnitude = 0.0;
    if (!fixed.empty()) {
        for (std::size_t i = 0; i < k; ++i) {
            const std::size_t dot = b.dots[b.order[i]];
            double acc = 0.0;
            double magnitude = 0.0;
            for (const std::size_t f : fixed) {
                const double term = symmetric(c, dot, f) * offset[f];
                acc += term;
                magnitude += std::fabs(term);
            }
            ws.g[i] = acc;
            slack += 2.0 * rounding_bound(static_cast<double>(n + 3)) * magnitude;
        }
        for (const std::size_t f : fixed) {
            double acc = 0.0;
            double magnitude = 0.0;
            for (const std::size_t e : fixed) {
                acc += c(f, e) * offset[e];
                magnitude += std::fabs(c(f, e) * offset[e]);
            }
            e0 += offset[f] * acc;
            e0_magnitude += std::fabs(offset[f]) * magnitude;
        }
    }
    if (!fixed.empty() && !b.banded) {
        // h = D^-1 L^-T g, so that z.(L^T D L).z + 2 g.z = sum_i d_i ((L z)_i + h_i)^2 - h.D.h;
        // what the computed h misses of that identity is the residual r.
        for (std::size_t i = k; i-- > 0;) {
            double sum = ws.g[i];
            for (std::size_t p = i + 1; p < k; ++p) sum -= l[p * k + i] * (d[p] * h[p]);
            h[i] = sum / d[i];
        }
        for (std::size_t i = 0; i < k; ++i) {
            double r = ws.g[i] - d[i] * h[i];
            double magnitude = std::fabs(ws.g[i]) + d[i] * std::fabs(h[i]);
            for (std::size_t p = i + 1; p < k; ++p) {
                r -= l[p * k + i] * (d[p] * h[p]);
                magnitude += std::fabs(l[p * k + i]) * d[p] * std::fabs(h[p]);
            }
            slack += 2.0 * (std::fabs(r) + rounding_bound(static_cast<double>(k + 4)) * magnitude);
            h_energy += d[i] * h[i] * h[i];
        }
    }
    // A lattice's band linearises its remainder P = L^T D L about the
    // relaxed optimum y: for every z and any vector u (here u = L y, as
    // computed), exactly,
    //     z.P.z = sum_i d_i ((L z)_i - u_i)^2 + 2 (L^T D u).z - u.D.u,
    // so that the program takes the linear term (g + L^T D u) and the
    // constant (- u.D.u), and the walk's decided terms of the remainder are
    // those of L z - u (h = -u): a bound equal to the energy at z = y and
    // never above it. Only L^T D u and u.D.u carry rounding errors, each
    // bounded below (|z_j| <= 1).
    double linear_slack = 0.0;
    if (b.banded && b.band_linearised) {
        std::vector<double>& u = ws.u;
        relaxed_optimum(b, low, high, ws.g.data(), ws.y, ws.field);
        const double* y = ws.y.data();
        u.resize(k);
        for (std::size_t i = 0; i < k; ++i) {
            double sum = y[i];
            for (std::size_t j = 0; j < i; ++j) sum += l[i * k + j] * y[j];
            u[i] = sum;
            h[i] = -sum;
        }
        double constant = 0.0;
        double constant_magnitude = 0.0;
        for (std::size_t j = 0; j < k; ++j) {
            double sum = d[j] * u[j];
            double magnitude = std::fabs(sum);
            for (std::size_t i = j + 1; i < k; ++i) {
                const double term = l[i * k + j] * (d[i] * u[i]);
                sum += term;
                magnitude += std::fabs(term);
            }
            const double total = ws.g[j] + sum;
            ws.g[j] = total;
            linear_slack += 2.0 * (rounding_bound(static_cast<double>(k + 3)) * magnitude +
                                   2.0 * kUnit * std::fabs(total));
            const double square = d[j] * u[j] * u[j];
            constant += square;
            constant_magnitude += square;
        }
        linear_slack += rounding_bound(static_cast<double>(k + 3)) * constant_magnitude;
        e0 -= constant;
        e0_magnitude += constant_magnitude;
    }
    for (std::size_t i = 0; i < k; ++i) {
        const double q = std::fabs(h[i]) + b.row_abs[i];
        node_magnitude += 4.0 * d[i] * q * q;
    }
    // The walk's terms of the factored matrix alone, at most this far from
    // their exact values.
    const double factored_error = rounding_bound(static_cast<double>(3 * k + 16)) * node_magnitude;
    const double c0 = e0 - h_energy;
    node_magnitude += std::fabs(e0) + h_energy + 2.0 * b.shift_magnitude;

    // Each unassigned level's share of sum_j shift_j z_j^2 at its least.
    ws.suffix.resize(k + 1);
    double* suffix = ws.suffix.data();
    suffix[k] = 0.0;
    for (std::size_t j = k; j-- > 0;) {
        const double lo = low[j] * low[j];
        const double hi = high[j] * high[j];
        suffix[j] = suffix[j + 1] + shift[j] * (shift[j] >= 0.0 ? std::min(lo, hi) : std::max(lo, hi));
    }
    const double margin =
        1.01 * (rounding_bound(static_cast<double>(2 * n + 4)) * (scale + e0_magnitude) +
                rounding_bound(static_cast<double>(3 * k + 16)) * node_magnitude + slack) +
        kTiny * static_cast<double>(4 * n + 4 * k + 16);
    point = PointBound{c0, margin, e0, 0.0};
    if (b.banded) {
        if (!band_table(b, low, high, ws.g.data(), ws.rest)) return false;
        // Every value of the table and of a node's decided terms of A is a
        // sum of terms of the set below, each at most once (|z| <= 1), each
        // computed with a product or three and added in a chain of at most
        // 2 k (width + 8) roundings; g within the slack computed above; the
        // remainder's decided terms within factored_error of theirs; the
        // computed leaf energies within rounding_bound(2n + 4) (scale + e0).
        const std::size_t width = b.band_width;
        const std::size_t stride = width + 1;
        double terms = std::fabs(e0);
        for (std::size_t i = 0; i < k; ++i) {
            terms += std::fabs(b.near[i * stride]) + 2.0 * std::fabs(ws.g[i]);
            for (std::size_t t = 1; t <= width; ++t) terms += 2.0 * std::fabs(b.near[i * stride + t]);
        }
        const double chain = static_cast<double>(2 * k * (width + 8) + 16);
        point.band_margin =
            1.01 * ((rounding_bound(chain) + kUnit) * terms + slack + linear_slack + factored_error +
                    rounding_bound(static_cast<double>(2 * n + 4)) * (scale + e0_magnitude)) +
            kTiny * static_cast<double>(4 * n + 4 * k * (width + 8) + 16);
        if (!std::isfinite(point.band_margin) || !std::isfinite(e0)) return false;
        return std::isfinite(ws.rest[0]);
    }
    return std::isfinite(margin) && std::isfinite(c0) && std::isfinite(suffix[0]);
}

}  // namespace velmora
