#include "band_program.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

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

namespace {

// The width for the matrix in the order `order` (see band_layout), 0 for none.
std::size_t width_in(const double* sym, std::size_t k, const std::vector<std::size_t>& order,
                     std::size_t forced) {
    const std::size_t widest = std::min(kMaxBandWidth, k / 2);
    if (forced != 0) return std::min(forced, widest);
    // beyond[w]: the off-diagonal weight more than w dots apart.
    double beyond[kMaxBandWidth + 1] = {};
    for (std::size_t i = 0; i < k; ++i) {
        for (std::size_t j = 0; j < i; ++j) {
            const double x = std::fabs(sym[order[i] * k + order[j]]);
            for (std::size_t w = 0; w <= widest && w < i - j; ++w) beyond[w] += x;
        }
    }
    if (!(beyond[0] > 0.0) || !std::isfinite(beyond[0])) return 0;
    // The narrowest width that leaves at most 5 % of the weight beyond it: on
    // a chain of realistic couplings 3, on a 2 x n ladder 6. Each added dot
    // doubles the table, and the couplings it would add are the remainder's
    // to bound. Where even the widest leaves more than 10 % (a grid: its rows
    // are wider than any affordable state, and the couplings two rows apart
    // hold over a quarter), no program.
    for (std::size_t w = 2; w <= widest; ++w) {
        if (beyond[w] <= 0.05 * beyond[0]) return w;
    }
    return beyond[widest] <= 0.1 * beyond[0] ? widest : 0;
}

// The strong couplings of each dot (each at least a quarter of the strongest
// of either dot, relative to the two diagonals: a dot's neighbours and
// diagonals, whose mutual capacitances vary fourfold), the stronger first.
// (Half the strongest cut a ladder's weaker neighbours and left a wider
// band: 7 dots against the rung order's 6.)
std::vector<std::vector<std::size_t>> strong_couplings(const double* sym, std::size_t k) {
    const auto strength = [&](std::size_t i, std::size_t j) {
        return std::fabs(sym[i * k + j]) / std::sqrt(sym[i * k + i] * sym[j * k + j]);
    };
    std::vector<double> strongest(k, 0.0);
    for (std::size_t i = 0; i < k; ++i)
        for (std::size_t j = 0; j < k; ++j)
            if (j != i) strongest[i] = std::max(strongest[i], strength(i, j));
    std::vector<std::vector<std::size_t>> neighbours(k);
    for (std::size_t i = 0; i < k; ++i) {
        for (std::size_t j = 0; j < k; ++j) {
            if (j != i && strength(i, j) > 0.0 &&
                (strength(i, j) >= 0.25 * strongest[i] || strength(i, j) >= 0.25 * strongest[j])) {
                neighbours[i].push_back(j);
            }
        }
        std::stable_sort(neighbours[i].begin(), neighbours[i].end(),
                         [&](std::size_t p, std::size_t q) { return strength(i, p) > strength(i, q); });
    }
    return neighbours;
}

// A breadth-first walk over the strong couplings from a dot with the fewest
// of them (an end of a chain, a corner of a ladder), the stronger neighbours
// first: a lattice's long side, level by level, whatever its numbering.
void walk_lattice(const std::vector<std::vector<std::size_t>>& neighbours,
                  std::vector<std::size_t>& order) {
    const std::size_t k = neighbours.size();
    order.clear();
    std::vector<char> seen(k, 0);
    while (order.size() < k) {
        std::size_t start = k;
        for (std::size_t i = 0; i < k; ++i) {
            if (seen[i] == 0 && (start == k || neighbours[i].size() < neighbours[start].size())) start = i;
        }
        seen[start] = 1;
        order.push_back(start);
        for (std::size_t next = order.size() - 1; next < order.size(); ++next) {
            for (const std::size_t j : neighbours[order[next]]) {
                if (seen[j] == 0) {
                    seen[j] = 1;
                    order.push_back(j);
                }
            }
        }
    }
}

// The width that holds nine in ten of the pairs of dots each among the
// `few` most strongly coupled to the other: on a grid, the nearest
// neighbours. (Each dot's strong couplings by the quarter rule above reach
// two rows on a grid, whose c_dd_inv falls off slowly: half the nearest
// neighbour's entry two dots apart. A corner's four strongest include a dot
// two rows away, which the mutual rule leaves out; and a weak neighbour,
// mutual capacitances varying fourfold, can fall behind a dot two rows away
// reached through strong ones, which the tenth left out leaves to the
// remainder.)
std::size_t neighbour_width(const double* sym, std::size_t k, const std::vector<std::size_t>& order,
                            std::size_t few) {
    std::vector<std::size_t> level(k);
    for (std::size_t m = 0; m < k; ++m) level[order[m]] = m;
    const std::size_t count = std::min(few, k - 1);
    std::vector<char> top(k * k, 0);
    std::vector<std::size_t> others;
    for (std::size_t i = 0; i < k; ++i) {
        others.resize(k);
        std::iota(others.begin(), others.end(), std::size_t{0});
        others.erase(others.begin() + static_cast<std::ptrdiff_t>(i));
        std::partial_sort(others.begin(), others.begin() + static_cast<std::ptrdiff_t>(count),
                          others.end(), [&](std::size_t p, std::size_t q) {
                              return std::fabs(sym[i * k + p]) / std::sqrt(sym[p * k + p]) >
                                     std::fabs(sym[i * k + q]) / std::sqrt(sym[q * k + q]);
                          });
        for (std::size_t t = 0; t < count; ++t) top[i * k + others[t]] = 1;
    }
    std::vector<std::size_t> apart;
    for (std::size_t i = 0; i < k; ++i)
        for (std::size_t j = 0; j < i; ++j)
            if (top[i * k + j] != 0 && top[j * k + i] != 0)
                apart.push_back(level[i] > level[j] ? level[i] - level[j] : level[j] - level[i]);
    if (apart.empty()) return 0;
    const std::size_t held = (9 * apart.size() + 9) / 10 - 1;
    std::nth_element(apart.begin(), apart.begin() + static_cast<std::ptrdiff_t>(held), apart.end());
    return apart[held];
}

}  // namespace

std::size_t band_layout(const double* sym, std::size_t k, std::size_t forced,
                        std::size_t fewest, std::size_t diagonal_from,
                        std::vector<std::size_t>& order, double& share) {
    share = 1.0;
    order.resize(k);
    std::iota(order.begin(), order.end(), std::size_t{0});
    if (forced != 0) return k >= 4 ? width_in(sym, k, order, forced) : 0;
    if (k < std::max<std::size_t>(fewest, 4)) return 0;
    const std::size_t own = width_in(sym, k, order, 0);
    const auto neighbours = strong_couplings(sym, k);
    std::vector<std::size_t> walked;
    walk_lattice(neighbours, walked);
    const std::size_t other = width_in(sym, k, walked, 0);
    if (other != 0 && (own == 0 || other < own)) {
        order = walked;
        return other;
    }
    if (own != 0) return own;
    // A grid: no affordable band leaves little weight beyond it, but a band
    // of a row holds each dot's four nearest neighbours. Half of its couplings
    // go to the program and half to the remainder, which then stays positive
    // semidefinite with a larger diagonal for the program (on an 8 x 8 grid
    // the whole band left the program a negative diagonal and a least energy
    // of -50 against the optimum's 11); the remainder is linearised about
    // each point's relaxed optimum (point_bound).
    constexpr std::size_t kLatticeNeighbours = 4;
    std::size_t lattice = neighbour_width(sym, k, order, kLatticeNeighbours);
    const std::size_t walked_lattice = neighbour_width(sym, k, walked, kLatticeNeighbours);
    if (walked_lattice < lattice) {
        order = walked;
        lattice = walked_lattice;
    }
    // And a dot more, for the diagonal neighbour, on large sets: the table
    // doubles, and the tighter bound pays for it only where the walk costs
    // more than the table (SearchTuning::lattice_diagonal_from).
    if (k >= diagonal_from) lattice += 1;
    if (lattice < 2 || lattice > std::min(kMaxBandWidth, k / 2)) {
        std::iota(order.begin(), order.end(), std::size_t{0});
        return 0;
    }
    share = kLatticeBandShare;
    return lattice;
}

bool split_band(SearchBound& b, BoundScratch& w) {
    const std::size_t k = b.dots.size();
    const std::size_t width = b.band_width;
    const std::size_t stride = width + 1;
    const double* a = w.a.data();  // kept through the scaled shift of M below
    // The symmetric part's own rounding against the exact one, as a bound of
    // the spectral norm of the difference.
    double sym_error = 0.0;
    for (std::size_t i = 0; i < k; ++i) {
        double row = 0.0;
        for (std::size_t j = 0; j < k; ++j) row += std::fabs(a[i * k + j]);
        sym_error = std::max(sym_error, row);
    }
    sym_error *= 1.01 * kUnit;

    // M = S without the program's share of the band's couplings; A's
    // diagonal s comes from the ascent on M, started from whichever of two
    // diagonally dominant shifts has the larger sum: the shift's own s less
    // those couplings of each row (M - diag(s) is then S - diag(shift) plus a
    // diagonally dominant matrix), or M's diagonal less the couplings it kept
    // (M - diag(s) is then diagonally dominant itself). Where the band holds
    // nearly all of the matrix (a chain, a ladder) the second starts next to
    // the optimum; from the first, on a benchmark's 2 x 48 ladder, A's
    // diagonal summed to 201 of a trace of 232 (-61 before the ascent
    // shortened its steps; 225 from the second), and the band's first point
    // took 5e4 nodes (9e5) instead of 1e3.
    w.split.resize(k * k);
    w.s.resize(k);
    w.v.resize(k);
    double own_sum = 0.0;
    double dominant_sum = 0.0;
    for (std::size_t i = 0; i < k; ++i) {
        double taken = 0.0;
        double kept = 0.0;
        for (std::size_t j = 0; j < k; ++j) {
            const std::size_t t = i > j ? i - j : j - i;
            const bool in_band = t != 0 && t <= width;
            const double given = b.band_share * a[i * k + j];  // exact for a share of 1 or 1/2
            w.split[i * k + j] = in_band ? a[i * k + j] - given : a[i * k + j];
            if (in_band) taken += std::fabs(given);
            if (t != 0) kept += std::fabs(w.split[i * k + j]);
        }
        w.s[i] = b.chosen[b.order[i]] - taken - 0.01 * a[i * k + i];
        w.v[i] = a[i * k + i] - kept - 0.01 * a[i * k + i];
        own_sum += w.s[i];
        dominant_sum += w.v[i];
    }
    if (dominant_sum > own_sum) w.s = w.v;
    if (b.band_share < 1.0) {
        // Half the band left in M: both starts above lie far below the
        // ascent's optimum (negative means on a grid, whose M keeps more
        // off the diagonal than on it). The scaled shift of M itself starts
        // near.
        const std::vector<double> kept_a(w.a);
        const std::vector<double> start(w.s);
        if (!scaled_shift(w.split.data(), k, w)) w.s = start;
        w.a = kept_a;
        a = w.a.data();
        // Such a remainder takes the search's own ascent, five rounds of three
        // sweeps; a nearly diagonal one (a chain's, a ladder's) the shorter
        // ascent of the remainder.
        ascend_shift(w.split.data(), k, nullptr, 1.0, w, 5, 3);
    } else {
        ascend_remainder(w.split.data(), k, w);
    }
    // P = M - diag(s), factored; a shift its rounding refuses is lowered.
    w.remainder.resize(k * k);
    b.l.assign(k * k, 0.0);
    b.d.assign(k, 0.0);
    bool factored = false;
    for (int attempt = 0; attempt < 4 && !factored; ++attempt) {
        if (attempt > 0) {
            for (std::size_t i = 0; i < k; ++i) {
                w.s[i] -= 0.01 * static_cast<double>(1 << (2 * attempt)) * a[i * k + i];
            }
        }
        w.remainder = w.split;
        for (std::size_t i = 0; i < k; ++i) w.remainder[i * k + i] = w.split[i * k + i] - w.s[i];
        factored = factor_shifted(w.remainder.data(), k, nullptr, b.l.data(), b.d.data());
    }
    if (!factored) return false;
    w.v.assign(k, 0.0);  // no shift of the remainder
    const double rho = residual_norm(w.remainder.data(), k, w.v.data(), b.l.data(), b.d.data()) +
                       sym_error + kTiny * static_cast<double>(k);
    if (!std::isfinite(rho)) return false;
    // A: the band's couplings whole, and the diagonal less the residual
    // (rounded down, so that it stays below s - rho).
    b.near.assign(k * stride, 0.0);
    for (std::size_t j = 0; j < k; ++j) {
        b.near[j * stride] = std::nextafter(w.s[j] - rho, -std::numeric_limits<double>::infinity());
        for (std::size_t t = 1; t <= width && t <= j; ++t)
            b.near[j * stride + t] = b.band_share * a[j * k + j - t];
    }
    return true;
}

bool band_table(const SearchBound& b, const double* low, const double* high, const double* g,
                std::vector<double>& rest) {
    return program(b.near.data(), b.band_width, b.order.size(), low, high, g, rest);
}

}  // namespace velmora
