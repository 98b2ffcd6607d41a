#include "candidates.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace velmora {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct HalfDistanceCase {
    double x;
    double expected;
};

TEST(HalfDistance, FractionalDistanceFromOneHalf) {
    const HalfDistanceCase cases[] = {
        {2.5, 0.0}, {3.0, 0.5}, {0.0, 0.5}, {1.25, 0.25}, {0.75, 0.25},
        // Negative entries: the signed fraction lies in (-1, 0], so >= 0.5.
        {-0.25, 0.75}, {-1.0, 0.5}, {-0.5, 1.0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(half_distance(c.x), c.expected) << c.x;
    }
    EXPECT_TRUE(std::isnan(half_distance(kInf)));
    EXPECT_TRUE(std::isnan(half_distance(kNaN)));
}

struct Classified {
    std::vector<std::size_t> ambiguous;
    std::vector<double> low, high, offset;
};

Classified classify(const std::vector<double>& n, double tolerance) {
    Classified c;
    std::vector<std::size_t> dots(n.size());
    std::vector<double> low(n.size()), high(n.size());
    c.offset.assign(n.size(), 99.0);  // every entry must be written
    AmbiguousDots ambiguous{dots.data(), low.data(), high.data(), 0};
    classify_dots(n.data(), n.size(), tolerance, c.offset.data(), ambiguous);
    c.ambiguous.assign(dots.begin(), dots.begin() + ambiguous.count);
    c.low.assign(low.begin(), low.begin() + ambiguous.count);
    c.high.assign(high.begin(), high.begin() + ambiguous.count);
    return c;
}

TEST(Classification, StrictAmbiguityAndOrderedFixedTest) {
    // 3.0 has distance exactly 0.5: fixed at tolerance 0.5, ambiguous above.
    EXPECT_TRUE(is_fixed(3.0, 0.5));
    EXPECT_FALSE(is_ambiguous(3.0, 0.5));
    EXPECT_TRUE(is_ambiguous(3.0, 0.6));
    // Infinite and NaN entries, and every entry under a NaN tolerance, are
    // in neither class.
    for (const double x : {kInf, kNaN}) {
        EXPECT_FALSE(is_fixed(x, 0.6));
        EXPECT_FALSE(is_ambiguous(x, 0.6));
    }
    EXPECT_FALSE(is_fixed(2.5, kNaN));
    EXPECT_FALSE(is_ambiguous(2.5, kNaN));
}

TEST(Classification, ListsTheAmbiguousDotsAndGivesTheFixedOnesTheirRounding) {
    const std::vector<double> n = {2.5, 3.0, 1.2, kInf, kNaN, 0.4};
    const Classified half = classify(n, 0.5);
    EXPECT_EQ(half.ambiguous, (std::vector<std::size_t>{0, 2, 5}));
    EXPECT_EQ(half.low, (std::vector<double>{-0.5, 1.0 - 1.2, -0.4}));
    EXPECT_EQ(half.high, (std::vector<double>{0.5, 2.0 - 1.2, 1.0 - 0.4}));
    // Dot 1 is fixed (rounding offset 0); the infinite and NaN dots get 0;
    // the ambiguous dots' entries are 0 until a candidate is written.
    EXPECT_EQ(half.offset, (std::vector<double>{0, 0, 0, 0, 0, 0}));
    const Classified above = classify(n, 0.6);
    EXPECT_EQ(above.ambiguous, (std::vector<std::size_t>{0, 1, 2, 5}));
    EXPECT_EQ(above.low[1], 0.0);
    EXPECT_EQ(above.high[1], 0.0);
    const Classified none = classify(n, 0.0);
    EXPECT_TRUE(none.ambiguous.empty());
    EXPECT_EQ(none.offset, (std::vector<double>{0.5, 0.0, 1.0 - 1.2, 0.0, 0.0, -0.4}));
    const Classified nan = classify(n, kNaN);
    EXPECT_TRUE(nan.ambiguous.empty());
    EXPECT_EQ(nan.offset, (std::vector<double>{0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(classify(n, -1.0).ambiguous.size(), 0u);
    EXPECT_EQ(classify(n, 1e-300).ambiguous, (std::vector<std::size_t>{0}));
}

TEST(Offsets, SumsAreExactlyTheChosenIntegers) {
    for (const double x : {0.0, 0.3, 0.5, 2.5, 7.75, 1e15 + 0.5, 4503599627370495.5}) {
        EXPECT_EQ(x + floor_offset(x), std::floor(x)) << x;
        EXPECT_EQ(x + ceil_offset(x), std::ceil(x)) << x;
        EXPECT_EQ(x + round_offset(x), std::round(x)) << x;
    }
    EXPECT_EQ(2.5 + round_offset(2.5), 3.0);  // halves away from zero
}

// The production order, as the choices (0 floor, 1 ceiling) of each
// ambiguous dot, candidate after candidate.
TEST(ProductionOrder, LastAmbiguousDotTurnsFastest) {
    const char* expected[] = {"000", "001", "010", "011", "100", "101", "110", "111"};
    unsigned char ceiling[3] = {0, 0, 0};
    for (std::uint64_t m = 0; m < 8; ++m) {
        for (std::size_t j = 0; j < 3; ++j) {
            const bool want = expected[m][j] == '1';
            EXPECT_EQ(takes_ceiling(m, j, 3), want) << "candidate " << m << " dot " << j;
            EXPECT_EQ(ceiling[j] != 0, want) << "candidate " << m << " dot " << j;
        }
        EXPECT_EQ(next_candidate(ceiling, 3), m != 7) << m;
    }
}

// The enumeration numbers candidates in a 64-bit word below 63 ambiguous
// dots and steps one choice per dot beyond: both must be the same order, or
// ties between equal energies would go to different candidates.
TEST(ProductionOrder, StepsAndNumbersAgreeForEveryCandidate) {
    constexpr std::size_t kMost = 12;
    for (std::size_t k = 1; k <= kMost; ++k) {
        unsigned char ceiling[kMost] = {};
        std::uint64_t m = 0;
        do {
            for (std::size_t j = 0; j < k; ++j) {
                ASSERT_EQ(ceiling[j] != 0, takes_ceiling(m, j, k)) << k << " " << m << " " << j;
            }
            ++m;
        } while (next_candidate(ceiling, k));
        EXPECT_EQ(m, std::uint64_t{1} << k);
        // After the last candidate the choices are all floors again.
        EXPECT_EQ(std::count(ceiling, ceiling + k, 0), static_cast<long>(k));
    }
}

// The pruned search breaks ties by comparing choices rather than numbers:
// for every pair of candidates that must say what the numbers say.
TEST(ProductionOrder, ComparingChoicesAgreesWithTheNumbers) {
    constexpr std::size_t kMost = 6;
    for (std::size_t k = 1; k <= kMost; ++k) {
        for (std::uint64_t m = 0; m < (std::uint64_t{1} << k); ++m) {
            for (std::uint64_t other = 0; other < (std::uint64_t{1} << k); ++other) {
                // Filled to the full size: GCC 12's overflow warning under the
                // thread sanitizer cannot see that k <= kMost bounds the writes.
                unsigned char a[kMost] = {};
                unsigned char b[kMost] = {};
                for (std::size_t j = 0; j < kMost; ++j) {
                    a[j] = j < k && takes_ceiling(m, j, k) ? 1 : 0;
                    b[j] = j < k && takes_ceiling(other, j, k) ? 1 : 0;
                }
                ASSERT_EQ(comes_before(a, b, k), m < other) << k << " " << m << " " << other;
            }
        }
    }
}

}  // namespace
}  // namespace velmora
