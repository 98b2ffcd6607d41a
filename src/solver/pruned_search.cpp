#include "pruned_search.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "cancellation.hpp"
#include "candidate_energy.hpp"
#include "charge_rules.hpp"

namespace velmora {

namespace {

// Unit roundoff of float64. gamma(m) bounds the relative error of m
// successive roundings, m u / (1 - m u), for every m this code meets.
constexpr double kUnit = 0x1p-53;
inline double gamma(double m) noexcept { return 1.01 * m * kUnit; }
// Absolute error a rounding into the subnormal range can add, per operation.
constexpr double kTiny = 0x1p-1070;

constexpr std::size_t kNotSearched = static_cast<std::size_t>(-1);
constexpr unsigned char kBefore = 0;  // subtree before the best candidate, in production order
constexpr unsigned char kOn = 1;      // subtree holding it
constexpr unsigned char kAfter = 2;   // subtree after it: an equal energy cannot win there

inline double symmetric(ConstMatrix c, std::size_t i, std::size_t j) noexcept {
    return (c(i, j) + c(j, i)) * 0.5;
}

// a - mu I = L^T D L for the k x k symmetric `a`, L unit lower triangular
// (l[i * k + j], j < i), so that sum_i d_i ((L z)_i)^2 = z.(a - mu I).z and
// term i depends on z_0 ... z_i only. Fails unless every pivot is positive.
bool factor_shifted(const double* a, std::size_t k, double mu, double* l, double* d) noexcept {
    for (std::size_t j = k; j-- > 0;) {
        double pivot = a[j * k + j] - mu;
        for (std::size_t p = j + 1; p < k; ++p) pivot -= l[p * k + j] * l[p * k + j] * d[p];
        if (!(pivot > 0.0) || !std::isfinite(pivot)) return false;
        d[j] = pivot;
        for (std::size_t i = 0; i < j; ++i) {
            double s = a[j * k + i];
            for (std::size_t p = j + 1; p < k; ++p) s -= l[p * k + j] * l[p * k + i] * d[p];
            l[j * k + i] = s / pivot;
        }
    }
    return true;
}

// y = (L^T D L)^-1 v, in place.
void solve_factored(const double* l, const double* d, std::size_t k, double* v) noexcept {
    for (std::size_t i = k; i-- > 0;) {
        double s = v[i];
        for (std::size_t p = i + 1; p < k; ++p) s -= l[p * k + i] * v[p];
        v[i] = s;
    }
    for (std::size_t i = 0; i < k; ++i) v[i] /= d[i];
    for (std::size_t i = 0; i < k; ++i) {
        double s = v[i];
        for (std::size_t j = 0; j < i; ++j) s -= l[i * k + j] * v[j];
        v[i] = s;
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
    double quotient = 0.0;
    for (int iteration = 0; iteration < 12; ++iteration) {
        solve_factored(l, d, k, v.data());
        double norm = 0.0;
        for (double x : v) norm += x * x;
        norm = std::sqrt(norm);
        if (!(norm > 0.0) || !std::isfinite(norm)) return 0.0;
        for (double& x : v) x /= norm;
    }
    for (std::size_t i = 0; i < k; ++i) {
        double row = 0.0;
        for (std::size_t j = 0; j < k; ++j) row += a[i * k + j] * v[j];
        quotient += v[i] * row;
    }
    return quotient;
}

// An upper bound of the spectral norm of a - mu I - L^T D L, where `a` is
// the computed symmetric part: the largest absolute row sum of the computed
// residual, widened by the rounding errors of computing it and of `a` itself
// against the exact symmetric part.
double residual_norm(const double* a, std::size_t k, double mu, const double* l,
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
            const double target = a[i * k + j] - (i == j ? mu : 0.0);
            row += std::fabs(target - product) +
                   gamma(static_cast<double>(k + 4)) *
                       (std::fabs(a[i * k + j]) + (i == j ? mu : 0.0) + magnitude) +
                   2.0 * kUnit * std::fabs(a[i * k + j]) + kTiny;
        }
        norm = std::max(norm, row);
    }
    return norm * (1.0 + gamma(static_cast<double>(2 * k + 8)));
}

// Lists the dots to search in ws.search_dots, their offsets in ws.low and
// ws.high and their positions in ws.position, and returns how many there
// are. Dots whose floor and ceiling coincide (integral occupations under a
// tolerance above one half) are fixed instead: the candidates that give them
// their ceiling repeat, later in production order, the ones that give them
// their floor, and never win.
std::size_t select_searched(const AmbiguousDots& ambiguous, std::size_t n, double* offset,
                            SearchWorkspace& ws) {
    ws.low.resize(n);
    ws.high.resize(n);
    ws.position.assign(n, kNotSearched);
    std::vector<std::size_t>& searched_dots = ws.search_dots;
    searched_dots.clear();
    for (std::size_t j = 0; j < ambiguous.count; ++j) {
        const std::size_t dot = ambiguous.dots[j];
        if (ambiguous.low[j] == ambiguous.high[j]) {
            offset[dot] = ambiguous.low[j];
            continue;
        }
        ws.position[dot] = searched_dots.size();
        ws.low[searched_dots.size()] = ambiguous.low[j];
        ws.high[searched_dots.size()] = ambiguous.high[j];
        searched_dots.push_back(dot);
    }
    return searched_dots.size();
}

// What one point adds to its factorisation's bound: the constant term c0 and
// the margin that covers every rounding error, with h in ws.h and the least
// shift terms of the unassigned levels in ws.suffix. False when a quantity
// is not finite (the bound cannot be trusted then).
struct PointBound {
    double c0 = 0.0;
    double margin = 0.0;
};

bool point_bound(const SearchFactor& factor, ConstMatrix c, std::size_t n, const double* offset,
                 double scale, SearchWorkspace& ws, PointBound& point) {
    const std::vector<std::size_t>& searched_dots = ws.search_dots;
    const std::size_t k = searched_dots.size();
    const double* l = factor.l.data();
    const double* d = factor.d.data();
    const double shift = factor.shift;
    const double* low = ws.low.data();
    const double* high = ws.high.data();
    // The other dots' fixed offsets enter as a linear term g and a constant
    // e0; each with the bound of its rounding error (`slack` collects what
    // the bound must give away). Where every dot is searched or fixed at a
    // whole number, both vanish.
    std::vector<std::size_t>& fixed = ws.fixed_dots;
    fixed.clear();
    for (std::size_t f = 0; f < n; ++f) {
        if (ws.position[f] == kNotSearched && offset[f] != 0.0) fixed.push_back(f);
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
            double acc = 0.0;
            double magnitude = 0.0;
            for (const std::size_t f : fixed) {
                const double term = symmetric(c, searched_dots[i], f) * offset[f];
                acc += term;
                magnitude += std::fabs(term);
            }
            ws.g[i] = acc;
            slack += 2.0 * gamma(static_cast<double>(n + 3)) * magnitude;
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
        // h = D^-1 L^-T g, so that z.(L^T D L).z + 2 g.z = sum_i d_i ((L z)_i + h_i)^2 - h.D.h;
        // what the computed h misses of that identity is the residual r.
        for (std::size_t i = k; i-- > 0;) {
            double s = ws.g[i];
            for (std::size_t p = i + 1; p < k; ++p) s -= l[p * k + i] * (d[p] * h[p]);
            h[i] = s / d[i];
        }
        for (std::size_t i = 0; i < k; ++i) {
            double r = ws.g[i] - d[i] * h[i];
            double magnitude = std::fabs(ws.g[i]) + d[i] * std::fabs(h[i]);
            for (std::size_t p = i + 1; p < k; ++p) {
                r -= l[p * k + i] * (d[p] * h[p]);
                magnitude += std::fabs(l[p * k + i]) * d[p] * std::fabs(h[p]);
            }
            slack += 2.0 * (std::fabs(r) + gamma(static_cast<double>(k + 4)) * magnitude);
            h_energy += d[i] * h[i] * h[i];
        }
    }
    for (std::size_t i = 0; i < k; ++i) {
        const double q = std::fabs(h[i]) + factor.row_abs[i];
        node_magnitude += 4.0 * d[i] * q * q;
    }
    const double c0 = e0 - h_energy;
    node_magnitude += std::fabs(e0) + h_energy + 2.0 * std::fabs(shift) * static_cast<double>(k);

    // Each unassigned dot's share of shift |z|^2 at its least.
    ws.suffix.resize(k + 1);
    double* suffix = ws.suffix.data();
    suffix[k] = 0.0;
    for (std::size_t j = k; j-- > 0;) {
        const double a = low[j] * low[j];
        const double b = high[j] * high[j];
        suffix[j] = suffix[j + 1] + shift * (shift >= 0.0 ? std::min(a, b) : std::max(a, b));
    }
    const double margin =
        1.01 * (gamma(static_cast<double>(2 * n + 4)) * (scale + e0_magnitude) +
                gamma(static_cast<double>(3 * k + 16)) * node_magnitude + slack) +
        kTiny * static_cast<double>(4 * n + 4 * k + 16);
    point = PointBound{c0, margin};
    return std::isfinite(margin) && std::isfinite(c0) && std::isfinite(suffix[0]);
}


}  // namespace

double SearchWorkspace::matrix_scale(ConstMatrix c) {
    if (scale_known_ && c.data == scale_of_.data && c.rows == scale_of_.rows &&
        c.cols == scale_of_.cols && c.row_stride == scale_of_.row_stride &&
        c.col_stride == scale_of_.col_stride) {
        return scale_;
    }
    // Another matrix: the factorisations of the old one are of no use.
    cache_.clear();
    scale_of_ = c;
    scale_known_ = true;
    double total = 0.0;
    bool finite = true;
    for (std::size_t i = 0; i < c.rows; ++i) {
        for (std::size_t j = 0; j < c.cols; ++j) {
            const double x = c(i, j);
            finite = finite && std::isfinite(x);
            total += std::fabs(x);
        }
    }
    scale_ = finite && std::isfinite(total) ? total : -1.0;
    return scale_;
}

const SearchFactor* SearchWorkspace::factor(ConstMatrix c, const std::size_t* dots,
                                            std::size_t k) {
    ++clock_;
    for (SearchFactor& cached : cache_) {
        if (cached.dots.size() == k && std::equal(dots, dots + k, cached.dots.begin())) {
            cached.last_use = clock_;
            return cached.trusted ? &cached : nullptr;
        }
    }
    SearchFactor* slot = nullptr;
    if (cache_.size() < kCached) {
        slot = &cache_.emplace_back();
    } else {
        slot = &*std::min_element(cache_.begin(), cache_.end(),
                                  [](const SearchFactor& a, const SearchFactor& b) {
                                      return a.last_use < b.last_use;
                                  });
    }
    SearchFactor& f = *slot;
    f.dots.assign(dots, dots + k);
    f.last_use = clock_;
    f.trusted = false;
    f.l.assign(k * k, 0.0);
    f.d.assign(k, 0.0);
    f.row_abs.assign(k, 1.0);
    sym.resize(k * k);
    for (std::size_t i = 0; i < k; ++i) {
        for (std::size_t j = 0; j < k; ++j) sym[i * k + j] = symmetric(c, dots[i], dots[j]);
    }
    if (!factor_shifted(sym.data(), k, 0.0, f.l.data(), f.d.data())) {
        return nullptr;  // not positive definite on these dots
    }
    // The shift, a little below the smallest eigenvalue: the closer, the
    // tighter the bound; a shift that the factorisation refuses is lowered.
    double lambda = 0.0;
    const double estimate = smallest_eigenvalue_estimate(sym.data(), f.l.data(), f.d.data(), k, z);
    if (estimate > 0.0 && std::isfinite(estimate)) {
        std::vector<double> l_try(k * k, 0.0);
        std::vector<double> d_try(k, 0.0);
        for (const double fraction : {0.97, 0.9, 0.75, 0.5, 0.25}) {
            const double mu = fraction * estimate;
            if (factor_shifted(sym.data(), k, mu, l_try.data(), d_try.data())) {
                lambda = mu;
                f.l.swap(l_try);
                f.d.swap(d_try);
                break;
            }
        }
    }
    const double rho = residual_norm(sym.data(), k, lambda, f.l.data(), f.d.data());
    f.shift = lambda - rho;
    for (std::size_t i = 0; i < k; ++i) {
        double row = 1.0;
        for (std::size_t j = 0; j < i; ++j) row += std::fabs(f.l[i * k + j]);
        f.row_abs[i] = row;
    }
    f.trusted = std::isfinite(f.shift) && std::isfinite(rho);
    return f.trusted ? &f : nullptr;
}

template <class Rule>
bool search_point(const double* occupation, std::size_t n, ConstMatrix c,
                  [[maybe_unused]] const Rule& rule, const AmbiguousDots& ambiguous,
                  double* offset, double* best, SearchWorkspace& ws) {
    const double scale = ws.matrix_scale(c);
    if (scale < 0.0) {
        return false;
    }
    const std::vector<std::size_t>& searched_dots = ws.search_dots;
    const std::size_t k = select_searched(ambiguous, n, offset, ws);
    const double* low = ws.low.data();
    const double* high = ws.high.data();

    double best_energy = std::numeric_limits<double>::max();
    for (std::size_t d = 0; d < n; ++d) best[d] = 0.0;
    const auto accept = [&](double energy) {
        if constexpr (Rule::kChecksTotal) {
            if (!rule.accepts(candidate_total(occupation, offset, n))) return false;
        }
        best_energy = energy;
        std::copy(offset, offset + n, best);
        return true;
    };
    if (k == 0) {
        const double energy = energy_of<0>(c, offset, n);
        if (energy < best_energy) accept(energy);
        return true;
    }

    const SearchFactor* factor = ws.factor(c, searched_dots.data(), k);
    if (factor == nullptr) {
        return false;
    }
    const double* l = factor->l.data();
    const double* d = factor->d.data();
    const double shift = factor->shift;

    PointBound point;
    if (!point_bound(*factor, c, n, offset, scale, ws, point)) {
        return false;
    }
    const double c0 = point.c0;
    const double margin = point.margin;
    const double* h = ws.h.data();
    const double* suffix = ws.suffix.data();

    // Total of the completion that gives every dot after `m` its floor and
    // dot m the offset `zm`: the least total of the subtree, since the
    // rounded sum grows with every summand.
    const auto least_total = [&](std::size_t m, double zm) {
        double total = 0.0;
        for (std::size_t e = 0; e < n; ++e) {
            const std::size_t p = ws.position[e];
            const double o = p == kNotSearched ? offset[e] : p < m ? ws.z[p] : p == m ? zm : low[p];
            total += occupation[e] + o;
        }
        return total;
    };

    ws.z.resize(k);
    ws.partial.resize(k + 1);
    ws.base.resize(k + 1);
    ws.child.resize(k + 1);
    ws.relation.resize(k + 1);
    ws.seed.resize(k);
    double* z = ws.z.data();
    double* base = ws.base.data();
    const auto base_of = [&](std::size_t m) {
        double s = h[m];
        for (std::size_t j = 0; j < m; ++j) s += l[m * k + j] * z[j];
        return s;
    };

    // A first candidate to beat: at every level the choice with the smaller
    // term, the point that rounding the relaxed optimum level by level gives.
    bool have_seed = false;
    for (std::size_t m = 0; m < k; ++m) {
        const double b = base_of(m);
        const double q_low = b + low[m];
        const double q_high = b + high[m];
        const double t_low = d[m] * q_low * q_low + shift * low[m] * low[m];
        const double t_high = d[m] * q_high * q_high + shift * high[m] * high[m];
        bool ceiling = t_high < t_low;
        if constexpr (Rule::kChecksTotal) {
            ceiling = ceiling && rule.accepts(least_total(m, high[m]));
        }
        ws.seed[m] = ceiling ? 1 : 0;
        z[m] = ceiling ? high[m] : low[m];
        offset[searched_dots[m]] = z[m];
    }
    {
        const double energy = energy_of<0>(c, offset, n);
        if (energy < best_energy) have_seed = accept(energy);
    }

    // Depth-first in production order. Level m decides searched dot m; the
    // node at depth m has decided levels 0 ... m - 1, whose terms sum to
    // partial[m].
    std::uint64_t nodes = 0;
    bool past = !have_seed;  // every subtree from here on lies after the best
    std::size_t m = 0;
    ws.partial[0] = 0.0;
    ws.child[0] = 0;
    ws.relation[0] = have_seed ? kOn : kAfter;
    base[0] = h[0];
    while (true) {
        if (ws.child[m] == 2) {
            if (m == 0) break;
            --m;
            continue;
        }
        const unsigned char choice = ws.child[m]++;
        if ((++nodes & 0xfff) == 0) stop_if_requested();
        const double zv = choice != 0 ? high[m] : low[m];
        const double q = base[m] + zv;
        const double partial = ws.partial[m] + (d[m] * q * q + shift * zv * zv);
        const double bound = (c0 + partial) + suffix[m + 1];
        unsigned char relation = kAfter;
        if (!past) {
            relation = ws.relation[m];
            if (relation == kOn && choice != ws.seed[m]) {
                relation = choice < ws.seed[m] ? kBefore : kAfter;
            }
        }
        // Every leaf below scores at least bound - margin.
        const double least = bound - margin;
        if (relation == kAfter ? !(least < best_energy) : least > best_energy) continue;
        if constexpr (Rule::kChecksTotal) {
            if (choice != 0 && !rule.accepts(least_total(m, zv))) continue;
        }
        z[m] = zv;
        offset[searched_dots[m]] = zv;
        if (m + 1 < k) {
            ws.partial[m + 1] = partial;
            ws.relation[m + 1] = relation;
            ws.child[m + 1] = 0;
            ++m;
            base[m] = base_of(m);
            continue;
        }
        // A leaf, scored as the full enumeration scores it.
        if (relation == kOn) {
            past = true;  // the first candidate itself, already scored
            continue;
        }
        const double energy = energy_of<0>(c, offset, n);
        const bool better =
            energy < best_energy || (relation == kBefore && energy == best_energy);
        if (better && accept(energy)) past = true;
    }
    ws.nodes += nodes;
    return true;
}

template bool search_point<OpenRule>(const double*, std::size_t, ConstMatrix, const OpenRule&,
                                     const AmbiguousDots&, double*, double*, SearchWorkspace&);
template bool search_point<IsolatedRule>(const double*, std::size_t, ConstMatrix,
                                         const IsolatedRule&, const AmbiguousDots&, double*,
                                         double*, SearchWorkspace&);

}  // namespace velmora
