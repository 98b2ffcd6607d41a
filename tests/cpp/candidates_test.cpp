#include "candidates.hpp"

#include <cmath>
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

// Every candidate the enumerator produces, as the offset vectors written.
std::vector<std::vector<double>> all_candidates(const std::vector<double>& n, double tolerance,
                                                double fill = 0.0) {
    std::vector<std::vector<double>> out;
    std::vector<double> offset(n.size(), fill);
    ChargeCandidates candidates({n.data(), n.size(), 1}, tolerance);
    while (candidates.next({offset.data(), offset.size(), 1})) {
        out.push_back(offset);
    }
    EXPECT_FALSE(candidates.next({offset.data(), offset.size(), 1}));
    return out;
}

TEST(ChargeCandidates, OdometerWithLastAmbiguousDotFastest) {
    // Dots 0, 2, 3 ambiguous (p < q < r), dot 1 fixed.
    const std::vector<double> n{0.5, 1.25, 2.5, 3.5};
    const auto got = all_candidates(n, 0.1);
    ASSERT_EQ(got.size(), 8u);
    const char* expected[] = {"LLL", "LLH", "LHL", "LHH", "HLL", "HLH", "HHL", "HHH"};
    const std::size_t ambiguous[] = {0, 2, 3};
    for (std::size_t m = 0; m < 8; ++m) {
        for (std::size_t j = 0; j < 3; ++j) {
            const std::size_t dot = ambiguous[j];
            const double want = expected[m][j] == 'L' ? -0.5 : 0.5;
            EXPECT_EQ(got[m][dot], want) << "candidate " << m << " dot " << dot;
        }
        EXPECT_EQ(got[m][1], -0.25);  // fixed dot carries its rounding offset
    }
}

TEST(ChargeCandidates, AmbiguousDotsOneAndThree) {
    const std::vector<double> n{1.2, 0.5, 2.8, 4.5};
    const auto got = all_candidates(n, 0.1);
    const std::vector<std::vector<double>> want{
        {std::round(1.2) - 1.2, -0.5, std::round(2.8) - 2.8, -0.5},
        {std::round(1.2) - 1.2, -0.5, std::round(2.8) - 2.8, 0.5},
        {std::round(1.2) - 1.2, 0.5, std::round(2.8) - 2.8, -0.5},
        {std::round(1.2) - 1.2, 0.5, std::round(2.8) - 2.8, 0.5},
    };
    EXPECT_EQ(got, want);
}

TEST(ChargeCandidates, IntegralEntryAboveHalfToleranceGivesDuplicatePairs) {
    const auto got = all_candidates({3.0}, 0.6);
    EXPECT_EQ(got, (std::vector<std::vector<double>>{{0.0}, {0.0}}));
}

TEST(ChargeCandidates, NoAmbiguousDotProducesNothing) {
    EXPECT_TRUE(all_candidates({1.0, 2.2}, 0.1).empty());
    EXPECT_TRUE(all_candidates({}, 0.1).empty());
}

TEST(ChargeCandidates, UnclassifiedEntriesKeepTheCallersValue) {
    // +inf and NaN are in neither class: their offsets are never written.
    const auto got = all_candidates({kInf, 0.5, kNaN}, 0.1, 7.0);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0][0], 7.0);
    EXPECT_EQ(got[1][0], 7.0);
    EXPECT_EQ(got[0][2], 7.0);
    EXPECT_EQ(got[0][1], -0.5);
    EXPECT_EQ(got[1][1], 0.5);
}

TEST(ChargeCandidates, CountIsTwoToTheAmbiguousDots) {
    std::vector<double> n(12, 0.5);
    EXPECT_EQ(all_candidates(n, 0.1).size(), 4096u);
}

TEST(ChargeCandidates, ReadsThroughStridedViews) {
    // Every other element of a reversed buffer.
    const double storage[] = {9.0, 0.5, 9.0, 1.25, 9.0, 2.5};
    const ConstVector n{storage + 5, 3, -2};  // logical (2.5, 1.25, 0.5)
    std::vector<double> offset(3, 0.0);
    ChargeCandidates candidates(n, 0.1);
    std::vector<std::vector<double>> got;
    while (candidates.next({offset.data(), 3, 1})) got.push_back(offset);
    EXPECT_EQ(got, (std::vector<std::vector<double>>{
                       {-0.5, -0.25, -0.5}, {-0.5, -0.25, 0.5},
                       {0.5, -0.25, -0.5}, {0.5, -0.25, 0.5}}));
}

}  // namespace
}  // namespace velmora
