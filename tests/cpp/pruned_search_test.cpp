#include "pruned_search.hpp"

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <limits>
#include <numeric>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "band_program.hpp"
#include "bound_factor.hpp"
#include "charge_rules.hpp"
#include "full_enumeration.hpp"
#include "point_workspace.hpp"
#include "test_support.hpp"

namespace velmora {
namespace {

using testing::Matrix;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

enum class Coupling { chain, ladder, grid, dense, strong, asymmetric, indefinite, non_finite };

const char* name_of(Coupling c) {
    switch (c) {
        case Coupling::chain: return "chain";
        case Coupling::ladder: return "ladder";
        case Coupling::grid: return "grid";
        case Coupling::dense: return "dense";
        case Coupling::strong: return "strong";
        case Coupling::asymmetric: return "asymmetric";
        case Coupling::indefinite: return "indefinite";
        case Coupling::non_finite: return "non-finite";
    }
    return "?";
}

// An inverse capacitance matrix of the given kind. The physical ones are
// the inverse of a diagonally dominant Maxwell matrix, as a real array of
// dots has; `dyadic` keeps every entry a multiple of 1/16.
Matrix inverse_capacitance(std::size_t n, Coupling kind, std::mt19937_64& rng, bool dyadic) {
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    const auto value = [&](double lo, double hi) {
        const double x = lo + (hi - lo) * unit(rng);
        return dyadic ? std::round(x * 16.0) / 16.0 : x;
    };
    Matrix c(n, n);
    for (std::size_t i = 0; i < n; ++i) {
        c.data[i * n + i] = value(1.0, 3.0);
    }
    switch (kind) {
        case Coupling::chain:
            for (std::size_t i = 0; i + 1 < n; ++i) {
                const double m = value(0.05, 0.45);
                c.data[i * n + i + 1] = c.data[(i + 1) * n + i] = m;
            }
            break;
        case Coupling::ladder:
        case Coupling::grid: {
            // Neighbours on two rows numbered column by column, or on a
            // square grid row by row; weak enough to stay diagonally
            // dominant with four of them.
            std::size_t side = 2;
            if (kind == Coupling::grid) {
                while ((side + 1) * (side + 1) <= n) ++side;
            }
            const auto couple = [&](std::size_t i, std::size_t j) {
                if (j >= n) return;
                const double m = value(0.05, 0.25);
                c.data[i * n + j] = c.data[j * n + i] = m;
            };
            for (std::size_t i = 0; i < n; ++i) {
                if (kind == Coupling::ladder) {
                    if (i % 2 == 0) couple(i, i + 1);
                    couple(i, i + 2);
                } else {
                    if ((i + 1) % side != 0) couple(i, i + 1);
                    couple(i, i + side);
                }
            }
            break;
        }
        case Coupling::dense:
        case Coupling::strong:
        case Coupling::asymmetric: {
            // B B^T + eps I: positive definite; `strong` nearly singular.
            Matrix b(n, n);
            for (double& x : b.data) x = value(-1.0, 1.0);
            const double eps = kind == Coupling::strong ? 1e-3 : 0.5;
            for (std::size_t i = 0; i < n; ++i) {
                for (std::size_t j = 0; j < n; ++j) {
                    double s = i == j ? eps : 0.0;
                    for (std::size_t p = 0; p < n; ++p) s += b.data[i * n + p] * b.data[j * n + p];
                    c.data[i * n + j] = dyadic ? std::round(s * 16.0) / 16.0 : s;
                }
            }
            if (dyadic) {  // rounding may have cost definiteness
                for (std::size_t i = 0; i < n; ++i) c.data[i * n + i] += static_cast<double>(n);
            }
            if (kind == Coupling::asymmetric) {
                // A skew part changes no energy in exact arithmetic, but
                // every rounding of the ordered sums.
                for (std::size_t i = 0; i < n; ++i)
                    for (std::size_t j = i + 1; j < n; ++j) {
                        const double k = value(-2.0, 2.0);
                        c.data[i * n + j] += k;
                        c.data[j * n + i] -= k;
                    }
            }
            break;
        }
        case Coupling::indefinite:
            for (std::size_t i = 0; i < n; ++i)
                for (std::size_t j = 0; j <= i; ++j) {
                    const double x = value(-1.0, 1.0);
                    c.data[i * n + j] = c.data[j * n + i] = x;
                }
            c.data[0] = -1.0;
            break;
        case Coupling::non_finite:
            for (std::size_t i = 0; i + 1 < n; ++i) c.data[i * n + i + 1] = c.data[(i + 1) * n + i] = 0.25;
            c.data[(n - 1) * n + (n - 1) / 2] = unit(rng) < 0.5 ? kNaN : kInf;
            break;
    }
    return c;
}

// Continuous occupations, clamped as the kernels clamp them: fractional
// (random or at exact quarters and halves), integral and zero entries.
std::vector<double> occupations(std::size_t n, std::mt19937_64& rng, bool dyadic) {
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::vector<double> x(n);
    for (double& v : x) {
        const double r = unit(rng);
        if (r < 0.08) {
            v = 0.0;
        } else if (r < 0.14) {
            v = std::floor(3.0 * unit(rng));
        } else if (dyadic) {
            v = std::floor(3.0 * unit(rng)) + 0.25 * (1.0 + std::floor(3.0 * unit(rng)));
        } else {
            v = 3.0 * unit(rng);
        }
    }
    return x;
}

struct Outcome {
    std::vector<double> best;
    bool searched = false;
};

template <class Rule>
Outcome by_search(const std::vector<double>& x, double tolerance, const Matrix& c,
                  const Rule& rule, PointWorkspace& workspace) {
    const std::size_t n = x.size();
    std::vector<std::size_t> dots(n);
    std::vector<double> low(n), high(n), offset(n);
    Outcome outcome{std::vector<double>(n, -7.0), false};
    AmbiguousDots ambiguous{dots.data(), low.data(), high.data(), 0};
    classify_dots(x.data(), n, tolerance, offset.data(), ambiguous);
    outcome.searched = search_point(x.data(), n, c.view(), rule, ambiguous, offset.data(),
                                    outcome.best.data(), workspace.search);
    return outcome;
}

template <class Rule>
std::vector<double> by_enumeration(const std::vector<double>& x, double tolerance,
                                   const Matrix& c, const Rule& rule) {
    const std::size_t n = x.size();
    PointWorkspace workspace;
    std::vector<std::size_t> dots(n);
    std::vector<double> low(n), high(n), offset(n), best(n, -7.0);
    AmbiguousDots ambiguous{dots.data(), low.data(), high.data(), 0};
    classify_dots(x.data(), n, tolerance, offset.data(), ambiguous);
    kernels::enumerate_all<0>(x.data(), n, c.view(), rule, ambiguous, offset.data(),
                              best.data(), workspace);
    return best;
}

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

std::string text(const std::vector<double>& v) {
    std::string s;
    for (double x : v) s += std::to_string(x) + " ";
    return s;
}

// The search must pick exactly the candidate of the full enumeration, on
// every kind of device, for both systems; it may decline only where its bound
// cannot be trusted, and must decline there.
TEST(PrunedSearch, PicksExactlyWhatTheFullEnumerationPicks) {
    std::mt19937_64 rng(20261220);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    int searched = 0;
    for (std::size_t n = 1; n <= 22; n += n < 16 ? 1 : 2) {
        for (const Coupling kind : {Coupling::chain, Coupling::ladder, Coupling::grid,
                                    Coupling::dense, Coupling::strong, Coupling::asymmetric,
                                    Coupling::indefinite, Coupling::non_finite}) {
            // Beyond 16 dots scoring every candidate is slow: the physical
            // kinds only.
            if (n > 16 && kind != Coupling::chain && kind != Coupling::grid &&
                kind != Coupling::dense) {
                continue;
            }
            // From 20 dots a single grid point: scoring 2^22 candidates is slow
            // under the sanitizers.
            if (n >= 20 && kind != Coupling::grid) continue;
            for (const bool dyadic : {false, true}) {
                if (n >= 20 && dyadic != (n == 22)) continue;
                const Matrix c = inverse_capacitance(n, kind, rng, dyadic);
                PointWorkspace workspace;  // one per matrix, as in a request
                PointWorkspace banded;     // the band's program from the first point on
                banded.search.tuning.band_after_nodes_per_state = 0;
                banded.search.tuning.band_from = 12;
                const int points = n <= 10 ? 12 : n <= 16 ? 4 : n <= 18 ? 2 : 1;
                for (int p = 0; p < points; ++p) {
                    const std::vector<double> x = occupations(n, rng, dyadic);
                    const double tolerance = p % 3 == 0 ? 0.6 : p % 3 == 1 ? 0.5 : 0.35;
                    double floors = 0.0;
                    for (double v : x) floors += std::floor(v);
                    // Totals from below the floors to above: the acceptance
                    // test removes the lowest candidates at some of them.
                    const double n_charge = floors + std::floor(unit(rng) * 4.0) - 1.0 +
                                            (p % 4 == 3 ? 0.5 : 0.0);
                    const std::string where = std::string(name_of(kind)) + " n=" +
                                              std::to_string(n) + " p=" + std::to_string(p) +
                                              (dyadic ? " dyadic" : "");
                    const Outcome open = by_search(x, tolerance, c, OpenRule{}, workspace);
                    const IsolatedRule isolated_rule{n_charge, nullptr};
                    const Outcome isolated = by_search(x, tolerance, c, isolated_rule, workspace);
                    const bool trustworthy =
                        kind != Coupling::indefinite && kind != Coupling::non_finite;
                    if (trustworthy) {
                        ASSERT_TRUE(open.searched) << where;
                        ASSERT_TRUE(isolated.searched) << where;
                        ++searched;
                    }
                    if (kind == Coupling::non_finite) {
                        EXPECT_FALSE(open.searched) << where;
                    }
                    const Outcome open_banded = by_search(x, tolerance, c, OpenRule{}, banded);
                    const Outcome isolated_banded =
                        by_search(x, tolerance, c, isolated_rule, banded);
                    EXPECT_EQ(open_banded.searched, open.searched) << where;
                    EXPECT_EQ(isolated_banded.searched, isolated.searched) << where;
                    if (open.searched) {
                        const auto want = by_enumeration(x, tolerance, c, OpenRule{});
                        EXPECT_TRUE(same_bits(open_banded.best, want))
                            << where << " banded\n got " << text(open_banded.best);
                        EXPECT_TRUE(same_bits(open.best, want))
                            << where << "\n got " << text(open.best) << "\nwant " << text(want);
                    }
                    if (isolated.searched) {
                        const auto want = by_enumeration(x, tolerance, c, isolated_rule);
                        EXPECT_TRUE(same_bits(isolated_banded.best, want))
                            << where << " banded, n_charge " << n_charge;
                        EXPECT_TRUE(same_bits(isolated.best, want))
                            << where << " n_charge " << n_charge << "\n got "
                            << text(isolated.best) << "\nwant " << text(want);
                    }
                }
            }
        }
    }
    EXPECT_GT(searched, 500);
}

// Every candidate of equal energy: uncoupled dots at exact half-integers.
// The first candidate, every dot at its floor, must win however the bound
// ties with it.
TEST(PrunedSearch, ExactTiesGoToTheFirstCandidate) {
    for (std::size_t n : {3u, 8u, 14u}) {
        const Matrix c = Matrix::identity(n);
        const std::vector<double> x(n, 1.5);
        PointWorkspace workspace;
        const Outcome got = by_search(x, 0.5, c, OpenRule{}, workspace);
        ASSERT_TRUE(got.searched);
        EXPECT_EQ(got.best, std::vector<double>(n, -0.5));
        const Outcome isolated =
            by_search(x, 0.5, c, IsolatedRule{static_cast<double>(n) + 0.25, nullptr}, workspace);
        EXPECT_EQ(isolated.best, std::vector<double>(n, -0.5));
    }
}

// Every candidate of equal energy, and every energy exact (dyadic entries,
// dots at halves): the tie rule proves the first candidate the winner at
// the root instead of scoring all 2^n (16.7 million at 24 dots). A scale
// of 2^-1050 puts every entry and energy among the subnormals, where the
// unit-diagonal scaling of the bound must not underflow either.
TEST(PrunedSearch, ExactTiesOnTheEnergyLatticeArePrunedByTheTieRule) {
    struct Case {
        std::size_t n;
        double scale;
    };
    for (const Case& t : {Case{16, 1.0}, Case{24, 1.0}, Case{24, 0.5}, Case{28, 0x1p-1050},
                          Case{40, 0.25}}) {
        Matrix c = Matrix::identity(t.n);
        for (double& v : c.data) v *= t.scale;
        const std::vector<double> x(t.n, 2.5);
        PointWorkspace workspace;
        const Outcome got = by_search(x, 0.5, c, OpenRule{}, workspace);
        ASSERT_TRUE(got.searched) << "n=" << t.n << " scale " << t.scale;
        EXPECT_EQ(got.best, std::vector<double>(t.n, -0.5)) << "n=" << t.n;
        EXPECT_LE(workspace.search.nodes, 16 * t.n) << "n=" << t.n << " scale " << t.scale;
        EXPECT_GT(workspace.search.tie_skips, 0u);
    }
}

// Ties where the walk's order is not the production order, so that the
// walk can meet a candidate of the best energy that comes before the one it
// holds: coarse dyadic matrices (entries in quarters, so that equal
// energies abound) with dots at halves (mirror twins of equal energy) and
// quarters (walked first), some candidates removed by the isolated total.
// Fine ones (entries in 64ths, dots at eighths) give energies a few quanta
// apart, which a tie rule that prunes by more than the quantum loses. The
// tie rule must prune and keep the full enumeration's answer.
TEST(PrunedSearch, TiePruningKeepsTheFirstOfEqualEnergiesInProductionOrder) {
    std::mt19937_64 rng(5);
    std::uniform_int_distribution<int> whole(0, 2);
    std::uniform_int_distribution<int> eighth(1, 7);
    std::uniform_int_distribution<int> entry(0, 2);
    std::uniform_int_distribution<int> sixty_fourth(0, 63);
    std::uint64_t skips = 0;
    for (std::size_t n = 7; n <= 12; ++n) {
        for (int kind = 0; kind < 6; ++kind) {
            // Diagonal 2 to 3, couplings up to a quarter or none: diagonally
            // dominant on a chain, a ladder and all pairs a few apart.
            const bool fine = kind >= 3;
            Matrix c(n, n);
            for (std::size_t i = 0; i < n; ++i) {
                c.data[i * n + i] = fine ? 2.0 + sixty_fourth(rng) / 64.0
                                         : 2.0 + 0.25 * (entry(rng) + 2 * entry(rng));
                const std::size_t reach = kind % 3 + 1;
                for (std::size_t j = i + 1; j < n && j <= i + reach; ++j) {
                    c.data[i * n + j] = c.data[j * n + i] =
                        fine ? sixty_fourth(rng) / 256.0 : 0.25 * (entry(rng) % 2);
                }
            }
            PointWorkspace workspace;
            for (int p = 0; p < 12; ++p) {
                std::vector<double> x(n);
                for (double& v : x) {
                    v = whole(rng) + (fine ? eighth(rng) / 8.0
                                           : entry(rng) != 0 ? 0.5 : 0.25 * (1 + entry(rng)));
                }
                const std::string where = "kind " + std::to_string(kind) + " n=" +
                                          std::to_string(n) + " p=" + std::to_string(p);
                const Outcome open = by_search(x, 0.5, c, OpenRule{}, workspace);
                ASSERT_TRUE(open.searched) << where;
                EXPECT_TRUE(same_bits(open.best, by_enumeration(x, 0.5, c, OpenRule{}))) << where;
                double floors = 0.0;
                for (double v : x) floors += std::floor(v);
                const IsolatedRule rule{floors + static_cast<double>(p % 3), nullptr};
                const Outcome isolated = by_search(x, 0.5, c, rule, workspace);
                ASSERT_TRUE(isolated.searched) << where;
                EXPECT_TRUE(same_bits(isolated.best, by_enumeration(x, 0.5, c, rule))) << where;
            }
            skips += workspace.search.tie_skips;
        }
    }
    EXPECT_GT(skips, 0u);
}

// Uncoupled dots, some at exact half-integers (two candidates of equal
// energy each), the others a quarter from a whole number, at random places:
// the walk takes the quarter dots first and meets the tied ones in an order
// that changes from point to point (each point reorders the bound, as the
// previous one took many nodes), yet the winner is the first in production
// order: every tied dot at its floor, every other at its nearest integer.
TEST(PrunedSearch, TiesGoToTheFirstCandidateWhateverTheWalkOrder) {
    std::mt19937_64 rng(18);
    std::uniform_int_distribution<int> kind(0, 2);
    for (const std::size_t n : {9u, 13u, 16u}) {
        Matrix c(n, n);
        for (std::size_t i = 0; i < n; ++i) c.data[i * n + i] = 1.0 + 0.0625 * static_cast<double>(i % 5);
        PointWorkspace workspace;
        for (int p = 0; p < 8; ++p) {
            std::vector<double> x(n), want(n);
            for (std::size_t i = 0; i < n; ++i) {
                const int k = kind(rng);
                x[i] = 1.0 + (k == 0 ? 0.5 : k == 1 ? 0.25 : 0.75);
                want[i] = k == 2 ? 0.25 : -x[i] + 1.0;
            }
            const Outcome open = by_search(x, 0.5, c, OpenRule{}, workspace);
            ASSERT_TRUE(open.searched);
            EXPECT_EQ(open.best, want) << "n=" << n << " p=" << p;
            EXPECT_TRUE(same_bits(open.best, by_enumeration(x, 0.5, c, OpenRule{})));
            // A total that only the all-floor candidates and their like meet.
            double floors = 0.0;
            for (double v : x) floors += std::floor(v);
            const IsolatedRule rule{floors + 1.0, nullptr};
            const Outcome isolated = by_search(x, 0.5, c, rule, workspace);
            ASSERT_TRUE(isolated.searched);
            EXPECT_TRUE(same_bits(isolated.best, by_enumeration(x, 0.5, c, rule)))
                << "n=" << n << " p=" << p << "\n got " << text(isolated.best);
        }
    }
}

// Every dot at a half-integer: a candidate and its mirror image (every
// choice flipped) have exactly the same energy on any matrix, and with
// dyadic entries the rounded energies tie too, while the bound of the two
// rounds differently. The earlier of the twins must win, on coupled
// matrices of every kind.
TEST(PrunedSearch, MirrorTwinsOnCoupledMatricesGoToTheEarlierOne) {
    std::mt19937_64 rng(2018);
    std::uniform_int_distribution<int> whole(0, 3);
    int cases = 0;
    for (std::size_t n = 7; n <= 14; ++n) {
        for (const Coupling kind : {Coupling::chain, Coupling::ladder, Coupling::grid,
                                    Coupling::dense, Coupling::asymmetric}) {
            const Matrix c = inverse_capacitance(n, kind, rng, true);
            PointWorkspace workspace;
            PointWorkspace banded;
            banded.search.tuning.band_after_nodes_per_state = 0;
            for (int p = 0; p < 4; ++p) {
                std::vector<double> x(n);
                for (double& v : x) v = whole(rng) + 0.5;
                const Outcome got = by_search(x, 0.5, c, OpenRule{}, workspace);
                ASSERT_TRUE(got.searched);
                const auto want = by_enumeration(x, 0.5, c, OpenRule{});
                EXPECT_TRUE(same_bits(by_search(x, 0.5, c, OpenRule{}, banded).best, want))
                    << name_of(kind) << " n=" << n << " p=" << p << " banded";
                EXPECT_TRUE(same_bits(got.best, want))
                    << name_of(kind) << " n=" << n << " p=" << p << "\n got " << text(got.best)
                    << "\nwant " << text(want);
                ++cases;
            }
        }
    }
    EXPECT_EQ(cases, 160);
}

// A set of dots that point after point leaves ambiguous earns the ascended
// shift and a walk order of its own at each point; every answer stays the
// full enumeration's.
TEST(PrunedSearch, ASetSearchedAgainAndAgainGetsTheAscendedShiftAndStaysExact) {
    std::mt19937_64 rng(1818);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (const Coupling kind : {Coupling::grid, Coupling::strong}) {
        const std::size_t n = 14;
        const Matrix c = inverse_capacitance(n, kind, rng, false);
        PointWorkspace workspace;
        std::vector<double> x(n);
        for (int p = 0; p < 60; ++p) {
            for (double& v : x) v = std::floor(3.0 * unit(rng)) + 0.05 + 0.9 * unit(rng);
            const Outcome open = by_search(x, 0.5, c, OpenRule{}, workspace);
            ASSERT_TRUE(open.searched);
            EXPECT_TRUE(same_bits(open.best, by_enumeration(x, 0.5, c, OpenRule{})))
                << name_of(kind) << " p=" << p;
            const IsolatedRule rule{std::floor(std::accumulate(x.begin(), x.end(), 0.0)), nullptr};
            const Outcome isolated = by_search(x, 0.5, c, rule, workspace);
            ASSERT_TRUE(isolated.searched);
            EXPECT_TRUE(same_bits(isolated.best, by_enumeration(x, 0.5, c, rule)))
                << name_of(kind) << " p=" << p;
        }
        std::vector<std::size_t> dots(n);
        std::iota(dots.begin(), dots.end(), std::size_t{0});
        std::vector<double> low(n), high(n);
        for (std::size_t i = 0; i < n; ++i) {
            low[i] = floor_offset(x[i]);
            high[i] = ceil_offset(x[i]);
        }
        const SearchBound* bound = workspace.search.bound(c.view(), dots.data(), n, low.data(),
                                                          high.data());
        ASSERT_NE(bound, nullptr);
        EXPECT_TRUE(bound->ascended) << name_of(kind) << ": " << bound->nodes << " nodes";
    }
}

// When the acceptance test removes every candidate, nothing is accepted: the
// caller then keeps the occupation itself.
TEST(PrunedSearch, NoAcceptedCandidateLeavesZeros) {
    std::mt19937_64 rng(7);
    const std::size_t n = 9;
    const Matrix c = inverse_capacitance(n, Coupling::dense, rng, false);
    std::vector<double> x(n, 2.4);
    PointWorkspace workspace;
    const Outcome got = by_search(x, 0.5, c, IsolatedRule{1.0, nullptr}, workspace);
    ASSERT_TRUE(got.searched);
    EXPECT_EQ(got.best, std::vector<double>(n, 0.0));
}

// The minimum of delta.C.delta over the floor/ceiling choices of a banded C
// (entries more than `width` apart zero, as on a chain or a ladder numbered
// rung by rung) by dynamic programming over the dots, in exact integer
// arithmetic: offsets are multiples of 1/4 and entries of C multiples of
// 1/16, so 256 E is an integer. Among the minimisers it picks the first in
// production order (the lexicographically smallest choice vector, floor
// before ceiling). Returns the chosen offsets.
std::vector<double> banded_minimum(const std::vector<double>& low,
                                   const std::vector<double>& high, const Matrix& c,
                                   std::size_t width) {
    const std::size_t n = low.size();
    const auto q = [](double x) { return static_cast<std::int64_t>(std::llround(x * 4.0)); };
    const auto e = [&](std::size_t i, std::size_t j) {
        return static_cast<std::int64_t>(std::llround(c.data[i * n + j] * 16.0));
    };
    const auto choice = [&](std::size_t i, std::size_t s) { return q(s != 0 ? high[i] : low[i]); };
    const std::size_t states = std::size_t{1} << width;
    // Dot j's own term and its couplings to the `width` dots before it, given
    // its choice s and theirs (bit b of `state`: dot j - 1 - b).
    const auto terms = [&](std::size_t j, std::size_t s, std::size_t state) {
        const std::int64_t a = choice(j, s);
        std::int64_t value = e(j, j) * a * a;
        for (std::size_t b = 0; b < width && b < j; ++b) {
            const std::size_t i = j - 1 - b;
            value += (e(i, j) + e(j, i)) * choice(i, (state >> b) & 1) * a;
        }
        return value;
    };
    // rest[j][state]: least energy of the terms of dots j ... n - 1.
    std::vector<std::vector<std::int64_t>> rest(n + 1, std::vector<std::int64_t>(states, 0));
    for (std::size_t j = n; j-- > 0;) {
        for (std::size_t state = 0; state < states; ++state) {
            std::int64_t least = std::numeric_limits<std::int64_t>::max();
            for (std::size_t s = 0; s < 2; ++s) {
                least = std::min(least, terms(j, s, state) +
                                            rest[j + 1][((state << 1) | s) & (states - 1)]);
            }
            rest[j][state] = least;
        }
    }
    std::vector<double> best(n);
    std::size_t state = 0;
    for (std::size_t j = 0; j < n; ++j) {
        const auto total = [&](std::size_t s) {
            return terms(j, s, state) + rest[j + 1][((state << 1) | s) & (states - 1)];
        };
        const std::size_t s = total(1) < total(0) ? 1 : 0;
        best[j] = s != 0 ? high[j] : low[j];
        state = ((state << 1) | s) & (states - 1);
    }
    return best;
}

TEST(PrunedSearch, ChainsOfUpToAHundredAmbiguousDotsAgreeWithAnExactChainMinimum) {
    std::mt19937_64 rng(40);
    for (const std::size_t n : {24u, 48u, 100u}) {
        const Matrix c = inverse_capacitance(n, Coupling::chain, rng, true);
        PointWorkspace workspace;
        workspace.search.tuning.band_after_nodes_per_state = 0;
        for (int p = 0; p < 6; ++p) {
            std::vector<double> x(n);
            std::uniform_int_distribution<int> whole(0, 2);
            std::uniform_int_distribution<int> quarter(1, 3);
            for (double& v : x) v = whole(rng) + 0.25 * quarter(rng);
            const Outcome got = by_search(x, 0.5, c, OpenRule{}, workspace);
            ASSERT_TRUE(got.searched);
            std::vector<double> low(n), high(n);
            for (std::size_t i = 0; i < n; ++i) {
                low[i] = floor_offset(x[i]);
                high[i] = ceil_offset(x[i]);
            }
            EXPECT_EQ(got.best, banded_minimum(low, high, c, 1)) << "n=" << n << " p=" << p;
            std::vector<std::size_t> dots(n);
            std::iota(dots.begin(), dots.end(), std::size_t{0});
            const SearchBound* bound =
                workspace.search.bound(c.view(), dots.data(), n, low.data(), high.data());
            ASSERT_NE(bound, nullptr);
            EXPECT_TRUE(bound->banded);
        }
    }
}

// The first least candidate in production order over the ambiguous dots
// `block` (ascending), every other dot at its rounding, by brute force in
// exact integer arithmetic: offsets multiples of 1/8 and entries of c
// multiples of 1/16, so that 1024 E is an integer. Returns the offsets.
std::vector<double> block_minimum(const std::vector<double>& x,
                                  const std::vector<std::size_t>& block, const Matrix& c) {
    const std::size_t n = x.size();
    const auto q8 = [](double v) { return static_cast<std::int64_t>(std::llround(v * 8.0)); };
    const auto e16 = [&](std::size_t i, std::size_t j) {
        return static_cast<std::int64_t>(std::llround(c.data[i * n + j] * 16.0));
    };
    std::vector<double> want(n);
    std::vector<char> in_block(n, 0);
    for (const std::size_t b : block) in_block[b] = 1;
    for (std::size_t i = 0; i < n; ++i) want[i] = std::round(x[i]) - x[i];
    // Coupling of each block dot to the fixed rest, both orders of each pair.
    std::vector<std::int64_t> linear(block.size(), 0);
    for (std::size_t a = 0; a < block.size(); ++a) {
        for (std::size_t j = 0; j < n; ++j) {
            if (in_block[j] == 0) {
                linear[a] += (e16(block[a], j) + e16(j, block[a])) * q8(want[j]);
            }
        }
    }
    const std::size_t kb = block.size();
    std::int64_t least = std::numeric_limits<std::int64_t>::max();
    std::uint32_t chosen = 0;
    std::vector<std::int64_t> z(kb);
    for (std::uint32_t m = 0; m < (1u << kb); ++m) {
        for (std::size_t a = 0; a < kb; ++a) {
            const double xa = x[block[a]];
            z[a] = q8(((m >> (kb - 1 - a)) & 1u) != 0 ? std::ceil(xa) - xa : std::floor(xa) - xa);
        }
        std::int64_t e = 0;
        for (std::size_t a = 0; a < kb; ++a) {
            e += linear[a] * z[a];
            for (std::size_t b = 0; b < kb; ++b) e += e16(block[a], block[b]) * z[a] * z[b];
        }
        if (e < least) {
            least = e;
            chosen = m;
        }
    }
    for (std::size_t a = 0; a < kb; ++a) {
        const double xa = x[block[a]];
        want[block[a]] = ((chosen >> (kb - 1 - a)) & 1u) != 0 ? std::ceil(xa) - xa
                                                               : std::floor(xa) - xa;
    }
    return want;
}

// A grid of 49 or 100 dots, every dot fixed by its rounding but a 4 x 4
// block, ambiguous: the search against a brute force over the block.
TEST(PrunedSearch, GridsOfUpToAHundredDotsAgreeWithABruteForceOverABlock) {
    std::mt19937_64 rng(100);
    std::uniform_int_distribution<int> whole(0, 2);
    std::uniform_int_distribution<int> eighth(2, 6);  // 0.25 ... 0.75: ambiguous at 0.3
    for (const std::size_t side : {7u, 10u}) {
        const std::size_t n = side * side;
        const Matrix c = inverse_capacitance(n, Coupling::grid, rng, true);
        PointWorkspace workspace;
        for (int p = 0; p < 2; ++p) {
            std::uniform_int_distribution<std::size_t> corner(0, side - 4);
            const std::size_t r0 = corner(rng), c0 = corner(rng);
            std::vector<double> x(n);
            std::vector<std::size_t> block;
            for (std::size_t i = 0; i < n; ++i) {
                const std::size_t r = i / side, q = i % side;
                const bool in = r >= r0 && r < r0 + 4 && q >= c0 && q < c0 + 4;
                x[i] = whole(rng) + (in ? 0.125 * eighth(rng) : (i % 2 == 0 ? 0.125 : 0.875));
                if (in) block.push_back(i);
            }
            const Outcome got = by_search(x, 0.3, c, OpenRule{}, workspace);
            ASSERT_TRUE(got.searched);
            EXPECT_EQ(got.best, block_minimum(x, block, c)) << "side=" << side << " p=" << p;
        }
    }
}

// sum_i s_i m_i - g.(S - diag s)^-1 g over the searched dots `dots`: the root
// bound a shift s gives a point (less the fixed dots' energy), m_i the least
// of dot i's shift term and g the fixed dots' linear term, by a Cholesky
// solve of the test's own.
double root_bound(const Matrix& c, const std::vector<double>& x,
                  const std::vector<std::size_t>& dots, const std::vector<double>& shift) {
    const std::size_t n = x.size(), k = dots.size();
    std::vector<char> searched(n, 0);
    for (const std::size_t d : dots) searched[d] = 1;
    std::vector<double> a(k * k), g(k, 0.0);
    for (std::size_t i = 0; i < k; ++i) {
        for (std::size_t j = 0; j < k; ++j) {
            a[i * k + j] = 0.5 * (c.data[dots[i] * n + dots[j]] + c.data[dots[j] * n + dots[i]]) -
                           (i == j ? shift[i] : 0.0);
        }
        for (std::size_t f = 0; f < n; ++f) {
            if (searched[f] == 0) {
                g[i] += 0.5 * (c.data[dots[i] * n + f] + c.data[f * n + dots[i]]) *
                        (std::round(x[f]) - x[f]);
            }
        }
    }
    for (std::size_t j = 0; j < k; ++j) {  // a = R^T R, R upper, in place
        for (std::size_t p = 0; p < j; ++p) a[j * k + j] -= a[p * k + j] * a[p * k + j];
        a[j * k + j] = std::sqrt(a[j * k + j]);
        for (std::size_t i = j + 1; i < k; ++i) {
            for (std::size_t p = 0; p < j; ++p) a[j * k + i] -= a[p * k + j] * a[p * k + i];
            a[j * k + i] /= a[j * k + j];
        }
    }
    std::vector<double> y = g;  // R^-T g: g.(R^T R)^-1 g = |R^-T g|^2
    double value = 0.0;
    for (std::size_t i = 0; i < k; ++i) {
        for (std::size_t p = 0; p < i; ++p) y[i] -= a[p * k + i] * y[p];
        y[i] /= a[i * k + i];
        value -= y[i] * y[i];
        const double lo = std::floor(x[dots[i]]) - x[dots[i]], hi = lo + 1.0;
        value += shift[i] * (shift[i] >= 0.0 ? std::min(lo * lo, hi * hi) : std::max(lo * lo, hi * hi));
    }
    return value;
}

// At a narrow tolerance the fixed dots around the searched ones carry
// offsets of up to a half, a linear term that the shift of the largest sum
// turns into a root bound far below the scaled shift's (the matrix less
// that shift is nearly singular): taken mid-call or at once, the ascent
// must leave every point a bound whose root is at least the scaled shift's,
// and every answer the brute force's.
TEST(PrunedSearch, TheAscentNeverLowersTheRootBoundOfAPointWithFixedNeighbours) {
    std::mt19937_64 rng(26);
    std::uniform_int_distribution<int> whole(0, 2);
    std::uniform_int_distribution<int> near_half(3, 5);  // 3/8 ... 5/8: ambiguous at 0.2
    std::uniform_int_distribution<int> fixed(0, 3);      // 1/8, 2/8, 6/8, 7/8: offsets up to 1/4
    const std::size_t side = 8, n = side * side;
    const Matrix c = inverse_capacitance(n, Coupling::grid, rng, true);
    PointWorkspace mid_call;  // the ascent once the set has taken a few nodes
    mid_call.search.tuning.ascend_after_nodes_per_dot_squared = 2;
    PointWorkspace at_once;
    at_once.search.tuning.ascend_at_once_from = 1;
    int ascended = 0;
    for (int p = 0; p < 16; ++p) {
        std::vector<double> x(n);
        std::vector<std::size_t> block;
        for (std::size_t i = 0; i < n; ++i) {
            const std::size_t r = i / side, q = i % side;
            const bool in = r >= 2 && r < 5 && q >= 2 && q < 6;
            const int e = in ? near_half(rng) : std::array<int, 4>{1, 2, 6, 7}[fixed(rng)];
            x[i] = whole(rng) + 0.125 * e;
            if (in) block.push_back(i);
        }
        const auto want = block_minimum(x, block, c);
        for (PointWorkspace* ws : {&mid_call, &at_once}) {
            const Outcome got = by_search(x, 0.2, c, OpenRule{}, *ws);
            ASSERT_TRUE(got.searched);
            EXPECT_EQ(got.best, want) << "p=" << p;
            std::vector<double> low(block.size()), high(block.size()), offset(n);
            std::vector<std::size_t> position(n, kNotSearched);
            for (std::size_t i = 0; i < n; ++i) offset[i] = std::round(x[i]) - x[i];
            for (std::size_t a = 0; a < block.size(); ++a) {
                low[a] = floor_offset(x[block[a]]);
                high[a] = ceil_offset(x[block[a]]);
                position[block[a]] = a;
                offset[block[a]] = 0.0;
            }
            const SearchBound* bound = ws->search.bound(c.view(), block.data(), block.size(),
                                                        low.data(), high.data(), offset.data(),
                                                        position.data(), n);
            ASSERT_NE(bound, nullptr);
            if (!bound->ascended) continue;
            ++ascended;
            const double chosen = root_bound(c, x, block, bound->chosen);
            const double scaled = root_bound(c, x, block, bound->scaled_shift);
            EXPECT_GE(chosen, scaled - 1e-9 * std::fabs(scaled)) << "p=" << p;
        }
    }
    EXPECT_GT(ascended, 16);  // every point of at_once, and some of mid_call
}

// The inverse of a Maxwell capacitance matrix, symmetric; `dyadic` rounds
// the entries to multiples of 1/64.
Matrix maxwell_inverse(Matrix maxwell, bool dyadic) {
    const std::size_t n = maxwell.rows;
    // Gauss-Jordan: the Maxwell matrix is diagonally dominant, no pivoting.
    Matrix inverse = Matrix::identity(n);
    for (std::size_t p = 0; p < n; ++p) {
        const double pivot = maxwell.data[p * n + p];
        for (std::size_t j = 0; j < n; ++j) {
            maxwell.data[p * n + j] /= pivot;
            inverse.data[p * n + j] /= pivot;
        }
        for (std::size_t i = 0; i < n; ++i) {
            const double f = maxwell.data[i * n + p];
            if (i == p || f == 0.0) continue;
            for (std::size_t j = 0; j < n; ++j) {
                maxwell.data[i * n + j] -= f * maxwell.data[p * n + j];
                inverse.data[i * n + j] -= f * inverse.data[p * n + j];
            }
        }
    }
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < i; ++j) {
            const double m = 0.5 * (inverse.data[i * n + j] + inverse.data[j * n + i]);
            inverse.data[i * n + j] = inverse.data[j * n + i] = m;
        }
    }
    if (dyadic) {
        for (double& v : inverse.data) v = std::round(v * 64.0) / 64.0;
    }
    return inverse;
}

// An inverse capacitance matrix of a real ladder (2 x cols, numbered rung by
// rung) or grid (rows x cols, row by row): the inverse of a Maxwell matrix
// with self capacitances of 1-2, nearest-neighbour mutual capacitances of
// 5-22 % and next-nearest ones (diagonal, or two apart on a line) of 1-5 % of
// them, as the benchmarks' devices have; dense, its couplings falling with
// distance. `dyadic` rounds the entries to multiples of 1/64 (the matrix
// stays positive definite), so that equal energies round alike.
Matrix lattice_inverse(std::size_t rows, std::size_t cols, bool ladder, std::mt19937_64& rng,
                       bool dyadic) {
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    const std::size_t n = rows * cols;
    std::vector<double> x(n), y(n), self(n);
    for (std::size_t i = 0; i < n; ++i) {
        x[i] = static_cast<double>(ladder ? i / rows : i % cols);
        y[i] = static_cast<double>(ladder ? i % rows : i / cols);
        self[i] = 1.0 + unit(rng);
    }
    Matrix maxwell(n, n);
    for (std::size_t i = 0; i < n; ++i) {
        maxwell.data[i * n + i] = self[i];
        for (std::size_t j = 0; j < i; ++j) {
            const double d2 = (x[i] - x[j]) * (x[i] - x[j]) + (y[i] - y[j]) * (y[i] - y[j]);
            double ratio = 0.0;
            if (d2 == 1.0) ratio = 0.05 + 0.17 * unit(rng);
            if (d2 == 2.0 || d2 == 4.0) ratio = 0.01 + 0.04 * unit(rng);
            maxwell.data[i * n + j] = maxwell.data[j * n + i] = -ratio * std::sqrt(self[i] * self[j]);
        }
    }
    return maxwell_inverse(std::move(maxwell), dyadic);
}

// The inverse of the Maxwell matrix of a benchmark's 2 x 48 ladder
// (tests/cpp/ladder_2x48_maxwell.txt), a device on which the band's split
// once went wrong.
Matrix benchmark_ladder_inverse() {
    std::ifstream in(VELMORA_LADDER_2X48);
    std::string line;
    std::size_t n = 0;
    while (std::getline(in, line) && n == 0) {
        if (line.rfind("dots ", 0) == 0) n = std::stoul(line.substr(5));
    }
    Matrix maxwell(n, n);
    std::size_t i = 0, j = 0;
    double value = 0.0;
    std::size_t entries = 0;
    do {
        std::istringstream row(line);
        if (row >> i >> j >> value && i < n && j <= i) {
            maxwell.data[i * n + j] = maxwell.data[j * n + i] = value;
            ++entries;
        }
    } while (std::getline(in, line));
    EXPECT_EQ(n, 96u) << "cannot read " << VELMORA_LADDER_2X48;
    EXPECT_EQ(entries, 424u);
    return maxwell_inverse(std::move(maxwell), false);
}

// The band's program (band_program.hpp) on real ladders and grids, forced on
// from the first point at several widths: every answer is the full
// enumeration's, bit for bit, with every dot ambiguous, with some fixed (the
// program then takes their linear term) and under the isolated rule, and
// with every dot at a half-integer on dyadic matrices, where each candidate
// has a mirror twin of exactly equal energy.
TEST(PrunedSearch, TheBandsProgramOnLaddersAndGridsPicksWhatTheFullEnumerationPicks) {
    std::mt19937_64 rng(2026);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::uniform_int_distribution<int> whole(0, 2);
    struct Lattice {
        std::size_t rows, cols;
        bool ladder;
    };
    int banded = 0;
    for (const Lattice lattice : {Lattice{2, 6, true}, Lattice{2, 8, true}, Lattice{3, 4, false},
                                  Lattice{4, 4, false}, Lattice{3, 6, false}}) {
        const std::size_t n = lattice.rows * lattice.cols;
        for (const bool dyadic : {false, true}) {
            const Matrix c = lattice_inverse(lattice.rows, lattice.cols, lattice.ladder, rng, dyadic);
            for (const std::size_t width : {0u, 2u, lattice.ladder ? 4u : 5u, 9u}) {
                PointWorkspace workspace;
                workspace.search.tuning.band_after_nodes_per_state = 0;
                workspace.search.tuning.band_width = width;
                const int points = n <= 12 ? 6 : n <= 16 ? 3 : 1;
                for (int p = 0; p < points; ++p) {
                    std::vector<double> x(n);
                    for (double& v : x) {
                        v = whole(rng) + (p == 0 && dyadic ? 0.5 : 0.05 + 0.9 * unit(rng));
                    }
                    const double tolerance = p % 3 == 2 ? 0.35 : 0.5;
                    const std::string where = std::to_string(lattice.rows) + " x " +
                                              std::to_string(lattice.cols) +
                                              (lattice.ladder ? " ladder" : " grid") + " width " +
                                              std::to_string(width) + " p=" + std::to_string(p) +
                                              (dyadic ? " dyadic" : "");
                    const Outcome open = by_search(x, tolerance, c, OpenRule{}, workspace);
                    ASSERT_TRUE(open.searched) << where;
                    EXPECT_TRUE(same_bits(open.best, by_enumeration(x, tolerance, c, OpenRule{})))
                        << where << "\n got " << text(open.best);
                    double floors = 0.0;
                    for (double v : x) floors += std::floor(v);
                    const IsolatedRule rule{floors + 1.0 + (p % 2 == 0 ? 0.5 : 0.0), nullptr};
                    const Outcome isolated = by_search(x, tolerance, c, rule, workspace);
                    ASSERT_TRUE(isolated.searched) << where;
                    EXPECT_TRUE(same_bits(isolated.best, by_enumeration(x, tolerance, c, rule)))
                        << where << " isolated\n got " << text(isolated.best);
                }
                if (width == 0) continue;  // the matrix's own choice: a grid gets none
                std::vector<std::size_t> dots(n);
                std::iota(dots.begin(), dots.end(), std::size_t{0});
                std::vector<double> low(n, -0.5), high(n, 0.5);
                const SearchBound* bound =
                    workspace.search.bound(c.view(), dots.data(), n, low.data(), high.data());
                ASSERT_NE(bound, nullptr);
                EXPECT_TRUE(bound->banded) << n << " dots, width " << width;
                banded += bound->banded ? 1 : 0;
            }
        }
    }
    EXPECT_EQ(banded, 30);

    // A ladder numbered row by row: the program finds its rungs by a walk
    // along the lattice, whatever the numbering.
    const Matrix rows = lattice_inverse(2, 10, false, rng, false);
    PointWorkspace workspace;
    workspace.search.tuning.band_after_nodes_per_state = 0;
    workspace.search.tuning.band_from = 12;
    for (int p = 0; p < 3; ++p) {
        std::vector<double> x(20);
        for (double& v : x) v = whole(rng) + 0.05 + 0.9 * unit(rng);
        const Outcome got = by_search(x, 0.5, rows, OpenRule{}, workspace);
        ASSERT_TRUE(got.searched);
        EXPECT_TRUE(same_bits(got.best, by_enumeration(x, 0.5, rows, OpenRule{}))) << "p=" << p;
    }
    std::vector<std::size_t> dots(20);
    std::iota(dots.begin(), dots.end(), std::size_t{0});
    std::vector<double> low(20, -0.5), high(20, 0.5);
    const SearchBound* bound =
        workspace.search.bound(rows.view(), dots.data(), 20, low.data(), high.data());
    ASSERT_NE(bound, nullptr);
    EXPECT_TRUE(bound->banded);
    EXPECT_LE(bound->band_width, 6u);
    // Its levels follow the lattice, not the numbering: a rung's two dots,
    // 10 apart in the numbering, are at most three levels apart.
    for (std::size_t dot = 0; dot < 10; ++dot) {
        const std::size_t a = bound->level_of[dot], b = bound->level_of[dot + 10];
        EXPECT_LE(a > b ? a - b : b - a, 3u) << "rung " << dot;
    }
}

// Ladders of up to a hundred dots, every dot ambiguous, against the exact
// banded minimum, with the program's width chosen from the matrix and forced
// wider; and a ladder whose band, on trial after a point of many nodes, is
// dropped during its first point and the point searched again without it.
TEST(PrunedSearch, LaddersOfUpToAHundredDotsAgreeWithAnExactBandedMinimum) {
    std::mt19937_64 rng(64);
    std::uniform_int_distribution<int> whole(0, 2);
    std::uniform_int_distribution<int> quarter(1, 3);
    for (const std::size_t n : {24u, 48u, 100u}) {
        const Matrix c = inverse_capacitance(n, Coupling::ladder, rng, true);
        for (const std::size_t width : {0u, 6u}) {
            PointWorkspace workspace;
            workspace.search.tuning.band_after_nodes_per_state = 0;
            workspace.search.tuning.band_width = width;
            for (int p = 0; p < 4; ++p) {
                std::vector<double> x(n);
                for (double& v : x) v = whole(rng) + 0.25 * quarter(rng);
                const Outcome got = by_search(x, 0.5, c, OpenRule{}, workspace);
                ASSERT_TRUE(got.searched);
                std::vector<double> low(n), high(n);
                for (std::size_t i = 0; i < n; ++i) {
                    low[i] = floor_offset(x[i]);
                    high[i] = ceil_offset(x[i]);
                }
                EXPECT_EQ(got.best, banded_minimum(low, high, c, 2))
                    << "n=" << n << " width " << width << " p=" << p;
                std::vector<std::size_t> dots(n);
                std::iota(dots.begin(), dots.end(), std::size_t{0});
                const SearchBound* bound =
                    workspace.search.bound(c.view(), dots.data(), n, low.data(), high.data());
                ASSERT_NE(bound, nullptr);
                EXPECT_TRUE(bound->banded);
            }
        }
    }
    // A trial that must cut the cost a thousandfold is dropped, by the next
    // point or during its own; the answers stay exact either way.
    const Matrix c = lattice_inverse(2, 8, true, rng, false);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::uint64_t restarts = 0;
    for (int run = 0; run < 12; ++run) {
        PointWorkspace workspace;
        workspace.search.tuning.band_after_nodes_per_state = 1;
        workspace.search.tuning.band_from = 12;
        workspace.search.tuning.band_after_set_nodes_per_dot_squared = 0;
        workspace.search.tuning.band_must_cut_cost_by = 1000;
        for (int p = 0; p < 4; ++p) {
            std::vector<double> x(16);
            for (double& v : x) v = whole(rng) + 0.05 + 0.9 * unit(rng);
            const Outcome got = by_search(x, 0.5, c, OpenRule{}, workspace);
            ASSERT_TRUE(got.searched);
            EXPECT_TRUE(same_bits(got.best, by_enumeration(x, 0.5, c, OpenRule{})))
                << "run " << run << " p=" << p;
        }
        restarts += workspace.search.restarts;
    }
    EXPECT_GT(restarts, 0u);

    // A band taken on at once (49 dots) where it serves badly: a 7 x 7 grid
    // forced to a row's width, walked in row order. It is dropped during its
    // first point, and every answer is the one the shift's bound gives.
    const Matrix grid = lattice_inverse(7, 7, false, rng, false);
    PointWorkspace at_once, shift_only;
    at_once.search.tuning.band_width = 8;
    at_once.search.tuning.band_at_once_nodes_per_dot_squared = 1;
    shift_only.search.tuning.band_at_once_from = 1000;
    for (int p = 0; p < 3; ++p) {
        std::vector<double> x(49);
        for (double& v : x) v = whole(rng) + 0.05 + 0.9 * unit(rng);
        const Outcome got = by_search(x, 0.5, grid, OpenRule{}, at_once);
        const Outcome want = by_search(x, 0.5, grid, OpenRule{}, shift_only);
        ASSERT_TRUE(got.searched && want.searched);
        EXPECT_TRUE(same_bits(got.best, want.best)) << "p=" << p;
    }
    EXPECT_EQ(at_once.search.restarts, 1u);
}

// A benchmark's 2 x 48 ladder, every dot ambiguous: its band, taken on at
// once, must serve from the first point. The split keeps the couplings of
// six dots around each whole, and the remainder's ascent must start where it
// can reach nearly the whole diagonal: started from the search's own shift
// less the band's couplings, it kept about half of it on this matrix (below
// zero on the benchmark's own scaling), the band was dropped during its first
// point, and these points took 7e5 to 2e7 nodes each (5e3 to 4e4 with the
// band). The first point's answer is the shift's bound's.
TEST(PrunedSearch, ABenchmarkLaddersBandServesFromItsFirstPoint) {
    std::mt19937_64 rng(4896);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::uniform_int_distribution<int> whole(0, 2);
    const Matrix c = benchmark_ladder_inverse();
    const std::size_t n = c.rows;
    PointWorkspace at_once, shift_only;
    shift_only.search.tuning.band_at_once_from = 1000;
    shift_only.search.tuning.band_after_nodes_per_state = 1u << 20;
    for (int p = 0; p < 4; ++p) {
        std::vector<double> x(n);
        for (double& v : x) v = whole(rng) + 0.05 + 0.9 * unit(rng);
        const std::uint64_t before = at_once.search.nodes;
        const Outcome got = by_search(x, 0.5, c, OpenRule{}, at_once);
        ASSERT_TRUE(got.searched);
        EXPECT_LT(at_once.search.nodes - before, 100000u) << "p=" << p;
        if (p > 0) continue;  // the shift's bound alone takes 1e5 nodes and more a point
        const Outcome want = by_search(x, 0.5, c, OpenRule{}, shift_only);
        ASSERT_TRUE(want.searched);
        EXPECT_TRUE(same_bits(got.best, want.best));
    }
    EXPECT_EQ(at_once.search.restarts, 0u);
    std::vector<std::size_t> dots(n);
    std::iota(dots.begin(), dots.end(), std::size_t{0});
    std::vector<double> low(n, -0.5), high(n, 0.5);
    const SearchBound* bound =
        at_once.search.bound(c.view(), dots.data(), n, low.data(), high.data());
    ASSERT_NE(bound, nullptr);
    ASSERT_TRUE(bound->banded);
    // A's diagonal holds nearly all of the matrix's.
    double diagonal = 0.0, held = 0.0;
    for (std::size_t i = 0; i < n; ++i) diagonal += c.data[i * n + i];
    for (std::size_t j = 0; j < n; ++j) held += bound->near[j * (bound->band_width + 1)];
    EXPECT_GT(held, 0.9 * diagonal);
}

// The remainder's ascent on a nearly diagonal matrix (the benchmark ladder's
// couplings more than six dots apart, what its band's split leaves), started
// far inside: full coordinate steps pin each dot's Schur complement at eps
// and drive the smallest eigenvalue to the rounding level within the first
// sweep, so that the round fails its check. Shortened steps must still
// climb: the result is definite, its sum far above the start's (the largest
// lies within a few per cent of the trace; the remainder's three rounds of
// one sweep, from this far inside, reach 72 %).
TEST(PrunedSearch, TheAscentClimbsWhereFullStepsLoseDefiniteness) {
    const Matrix c = benchmark_ladder_inverse();
    const std::size_t k = c.rows, width = 6;
    std::vector<double> m(k * k);
    double trace = 0.0;
    for (std::size_t i = 0; i < k; ++i) {
        for (std::size_t j = 0; j < k; ++j) {
            const std::size_t t = i > j ? i - j : j - i;
            m[i * k + j] = t != 0 && t <= width ? 0.0 : 0.5 * (c.data[i * k + j] + c.data[j * k + i]);
        }
        trace += m[i * k + i];
    }
    BoundScratch scratch;
    scratch.s.resize(k);
    scratch.l.assign(k * k, 0.0);
    scratch.d.assign(k, 0.0);
    double start = 0.0;
    for (std::size_t i = 0; i < k; ++i) {
        scratch.s[i] = -0.25 * m[i * k + i];
        start += scratch.s[i];
    }
    ascend_remainder(m.data(), k, scratch);
    double sum = 0.0;
    for (const double x : scratch.s) sum += x;
    std::vector<double> l(k * k), d(k);
    EXPECT_TRUE(factor_shifted(m.data(), k, scratch.s.data(), l.data(), d.data()));
    EXPECT_GT(sum, 0.5 * trace) << "from " << start << ", trace " << trace;
}

// Grids too large for the full enumeration get the lattice's own band (a
// row of the program, half its couplings, the remainder linearised about
// each point's relaxed optimum): every answer the shift's bound alone gives,
// bit for bit (that search is the full enumeration's on smaller arrays, as
// above), with every dot ambiguous or some fixed, under both rules, and with
// every dot at a half-integer on a dyadic matrix, where each candidate has a
// mirror twin of exactly equal energy and the earlier must win.
TEST(PrunedSearch, GridsUnderTheLatticeBandPickWhatTheShiftsBoundPicks) {
    std::mt19937_64 rng(8080);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::uniform_int_distribution<int> whole(0, 2);
    struct Case {
        std::size_t side;
        bool dyadic;
    };
    for (const Case grid : {Case{6, false}, Case{8, false}, Case{6, true}}) {
        const std::size_t n = grid.side * grid.side;
        const Matrix c = lattice_inverse(grid.side, grid.side, false, rng, grid.dyadic);
        PointWorkspace lattice, shift_only;
        lattice.search.tuning.band_after_nodes_per_state = 0;  // from the first point
        shift_only.search.tuning.band_from = 1000;
        shift_only.search.tuning.band_at_once_from = 1000;
        for (int p = 0; p < 4; ++p) {
            std::vector<double> x(n);
            for (double& v : x) v = whole(rng) + (grid.dyadic ? 0.5 : 0.05 + 0.9 * unit(rng));
            const double tolerance = p % 2 == 1 ? 0.35 : 0.5;
            double floors = 0.0;
            for (double v : x) floors += std::floor(v);
            const IsolatedRule isolated{floors + 0.5 * static_cast<double>(n), nullptr};
            const std::string where = std::to_string(grid.side) + " x " + std::to_string(grid.side) +
                                      (grid.dyadic ? " dyadic" : "") + " p=" + std::to_string(p);
            const Outcome got = by_search(x, tolerance, c, OpenRule{}, lattice);
            const Outcome want = by_search(x, tolerance, c, OpenRule{}, shift_only);
            ASSERT_TRUE(got.searched && want.searched) << where;
            EXPECT_TRUE(same_bits(got.best, want.best)) << where << "\n got " << text(got.best);
            const Outcome got_isolated = by_search(x, tolerance, c, isolated, lattice);
            const Outcome want_isolated = by_search(x, tolerance, c, isolated, shift_only);
            ASSERT_TRUE(got_isolated.searched && want_isolated.searched) << where;
            EXPECT_TRUE(same_bits(got_isolated.best, want_isolated.best))
                << where << " isolated\n got " << text(got_isolated.best);
        }
        std::vector<std::size_t> dots(n);
        std::iota(dots.begin(), dots.end(), std::size_t{0});
        std::vector<double> low(n, -0.5), high(n, 0.5);
        const SearchBound* bound =
            lattice.search.bound(c.view(), dots.data(), n, low.data(), high.data());
        ASSERT_NE(bound, nullptr);
        EXPECT_TRUE(bound->banded && bound->band_linearised) << n << " dots";
        EXPECT_EQ(bound->band_share, kLatticeBandShare);
        // A row and at most a dot: the nearest neighbours, not two rows.
        EXPECT_GE(bound->band_width, grid.side);
        EXPECT_LE(bound->band_width, grid.side + 1);
    }
}

// Every dot at a half-integer on real lattices with inexact entries: each
// candidate and its mirror twin (every choice flipped) score bit for bit the
// same, while the program's table for the two rounds differently, so that the
// seed is now one twin, now the other. Near the leaves the band's bound is
// within rounding of the energy, so only its margin keeps the walk from
// skipping the earlier twin: the earlier one must win.
TEST(PrunedSearch, MirrorTwinsUnderTheBandGoToTheEarlierOne) {
    std::mt19937_64 rng(1212);
    std::uniform_int_distribution<int> whole(0, 3);
    int cases = 0;
    struct Lattice {
        std::size_t rows, cols;
        bool ladder;
    };
    for (const Lattice lattice : {Lattice{2, 6, true}, Lattice{2, 7, true}, Lattice{3, 4, false},
                                  Lattice{4, 4, false}}) {
        const std::size_t n = lattice.rows * lattice.cols;
        const Matrix c = lattice_inverse(lattice.rows, lattice.cols, lattice.ladder, rng, false);
        for (const std::size_t width : {2u, 3u, 6u}) {
            PointWorkspace workspace;
            workspace.search.tuning.band_after_nodes_per_state = 0;
            workspace.search.tuning.band_width = width;
            for (int p = 0; p < (n <= 14 ? 16 : 4); ++p) {
                std::vector<double> x(n);
                for (double& v : x) v = whole(rng) + 0.5;
                const Outcome got = by_search(x, 0.5, c, OpenRule{}, workspace);
                ASSERT_TRUE(got.searched);
                EXPECT_TRUE(same_bits(got.best, by_enumeration(x, 0.5, c, OpenRule{})))
                    << n << " dots, width " << width << " p=" << p << "\n got " << text(got.best);
                ++cases;
            }
        }
    }
    EXPECT_EQ(cases, 3 * (16 + 16 + 16 + 4));
}

// The band's bound itself, against the same quantities in extended precision,
// on real lattices with every dot ambiguous: the split is a lower bound of the
// energy (z.S.z >= z.A.z + z.(L^T D L).z at every candidate, the residual
// taken off A's diagonal), and at every node of the walk the computed bound
// exceeds the extended one by less than the point's margin (which must also
// cover the leaves' rounding, so the node sums may take only a part of it).
TEST(PrunedSearch, TheBandsSplitIsALowerBoundAndItsMarginCoversItsRounding) {
    using Wide = long double;
    static_assert(std::numeric_limits<Wide>::digits >= 64, "extended precision");
    std::mt19937_64 rng(77);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    struct Lattice {
        std::size_t rows, cols;
        bool ladder;
    };
    for (const Lattice lattice : {Lattice{2, 6, true}, Lattice{3, 4, false}, Lattice{2, 7, true},
                                  Lattice{6, 6, false}}) {
        const std::size_t k = lattice.rows * lattice.cols;
        const Matrix c = lattice_inverse(lattice.rows, lattice.cols, lattice.ladder, rng, false);
        // Width 0 on the 6 x 6 grid: the lattice's own band (half its
        // couplings, the remainder linearised), allowed from 12 dots; its
        // nodes sampled, 300 at each depth.
        const bool own = lattice.rows == 6;
        for (const std::size_t forced : {2u, 5u, 0u}) {
            if ((forced == 0) != own) continue;
            PointWorkspace workspace;
            workspace.search.tuning.band_after_nodes_per_state = 0;
            workspace.search.tuning.band_width = forced;
            workspace.search.tuning.band_from = 12;
            std::vector<double> x(k), low(k), high(k), offset(k, 0.0);
            for (std::size_t i = 0; i < k; ++i) {
                x[i] = std::floor(3.0 * unit(rng)) + 0.02 + 0.96 * unit(rng);
                low[i] = floor_offset(x[i]);
                high[i] = ceil_offset(x[i]);
            }
            std::vector<std::size_t> dots(k), position(k);
            std::iota(dots.begin(), dots.end(), std::size_t{0});
            std::iota(position.begin(), position.end(), std::size_t{0});
            // The scale first: a matrix it has not seen clears the bounds.
            const double scale = workspace.search.matrix_scale(c.view());
            const SearchBound* bound =
                workspace.search.bound(c.view(), dots.data(), k, low.data(), high.data());
            ASSERT_NE(bound, nullptr);
            ASSERT_TRUE(bound->banded);
            ASSERT_EQ(bound->band_linearised, forced == 0);
            // Levels in the dots' own order (a grid numbered row by row), as
            // the sums below take them.
            for (std::size_t m = 0; m < k; ++m) ASSERT_EQ(bound->order[m], m);
            const std::size_t width = bound->band_width;
            PointScratch scratch;
            PointBound point;
            ASSERT_TRUE(point_bound(*bound, c.view(), k, offset.data(), position.data(),
                                    low.data(), high.data(), scale, scratch, point));
            // The linearised remainder's terms, as point_bound gave them (both
            // zero without it): the program's linear term and the offsets of
            // the remainder's decided terms.
            const std::vector<double>& g = scratch.g;
            const std::vector<double>& h = scratch.h;
            const std::size_t stride = width + 1;
            const std::size_t states = std::size_t{1} << width;
            const auto a = [&](std::size_t i, std::size_t j) -> Wide {  // A, i >= j
                return i - j <= width ? bound->near[i * stride + (i - j)] : 0.0;
            };
            const auto lower = [&](std::size_t i, std::size_t j) -> Wide {
                return i == j ? 1.0 : bound->l[i * k + j];
            };
            // The program's table in extended precision.
            std::vector<Wide> rest((k + 1) * states, 0.0);
            for (std::size_t j = k; j-- > 0;) {
                for (std::size_t state = 0; state < states; ++state) {
                    Wide least = std::numeric_limits<Wide>::infinity();
                    for (std::size_t s = 0; s < 2; ++s) {
                        const Wide zj = s != 0 ? high[j] : low[j];
                        Wide t = a(j, j) * zj * zj + 2 * Wide{g[j]} * zj;
                        for (std::size_t b = 0; b < width && b < j; ++b) {
                            t += 2 * a(j, j - 1 - b) * ((state >> b) & 1 ? high[j - 1 - b] : low[j - 1 - b]) * zj;
                        }
                        least = std::min(least, t + rest[(j + 1) * states + (((state << 1) | s) & (states - 1))]);
                    }
                    rest[j * states + state] = least;
                }
            }
            // Every node (every prefix of choices), by its prefix as a number.
            Wide worst = 0.0;
            int violations = 0;
            for (std::size_t depth = 1; depth <= k; ++depth) {
                const std::uint64_t every = std::uint64_t{1} << depth;
                for (std::uint64_t t = 0; t < (own ? 300 : every); ++t) {
                    const std::uint64_t prefix = own ? rng() & (every - 1) : t;
                    std::vector<double> z(depth);
                    for (std::size_t m = 0; m < depth; ++m) {
                        z[m] = (prefix >> (depth - 1 - m)) & 1 ? high[m] : low[m];
                    }
                    // As the walk forms it, in double, and the same in extended precision.
                    double partial = 0.0, assigned = point.e0;
                    Wide partial_w = 0.0, assigned_w = point.e0;
                    std::size_t state = 0;
                    for (std::size_t m = 0; m < depth; ++m) {
                        double base = h[m];
                        Wide base_w = h[m];
                        for (std::size_t j = 0; j < m; ++j) {
                            base += bound->l[m * k + j] * z[j];
                            base_w += lower(m, j) * z[j];
                        }
                        const double q = base + z[m];
                        partial += bound->d[m] * q * q + bound->shift[m] * z[m] * z[m];
                        partial_w += bound->d[m] * (base_w + z[m]) * (base_w + z[m]);
                        double cross = 0.0;
                        Wide cross_w = 0.0;
                        for (std::size_t t = 1; t <= std::min(width, m); ++t) {
                            cross += bound->near[m * stride + t] * z[m - t];
                            cross_w += a(m, m - t) * z[m - t];
                        }
                        assigned += (bound->near[m * stride] * z[m] * z[m] + 2.0 * g[m] * z[m]) +
                                    2.0 * z[m] * cross;
                        assigned_w += a(m, m) * z[m] * z[m] + 2 * Wide{g[m]} * z[m] + 2 * z[m] * cross_w;
                        state = ((state << 1) | ((prefix >> (depth - 1 - m)) & 1)) & (states - 1);
                    }
                    const double computed =
                        (partial + assigned) + scratch.rest[depth * states + state];
                    const Wide wide = (partial_w + assigned_w) + rest[depth * states + state];
                    worst = std::max(worst, (computed - wide) / point.band_margin);
                    violations += computed - wide > point.band_margin ? 1 : 0;
                    if (depth < k) continue;
                    // A leaf: the split bounds the energy from below (the
                    // linearised one up to the rounding of its linear term
                    // and constant, which the margin holds).
                    Wide energy = 0.0;
                    for (std::size_t i = 0; i < k; ++i)
                        for (std::size_t j = 0; j < k; ++j) energy += c.data[i * k + j] * Wide{z[i]} * z[j];
                    Wide split = assigned_w + partial_w;
                    const Wide allowance = forced == 0 ? Wide{point.band_margin} : Wide{0};
                    EXPECT_GE(energy + allowance, split) << k << " dots, width " << width;
                }
            }
            EXPECT_EQ(violations, 0) << k << " dots, width " << width;
            // The margin is a bound of the worst case, not a guess: the
            // errors met stay well inside it.
            EXPECT_LT(worst, 0.5) << k << " dots, width " << width;
        }
    }
}

}  // namespace
}  // namespace velmora
