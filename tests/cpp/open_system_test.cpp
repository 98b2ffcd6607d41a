#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "grid_driver.hpp"
#include "test_support.hpp"

namespace velmora {
namespace {

using testing::failure_message;
using testing::Matrix;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// One voltage point through the grid driver, as a call of the module makes it.
std::vector<double> solve_one(const std::vector<double>& v, const Matrix& c_gd,
                              const Matrix& c_dd_inv, double tolerance) {
    const Matrix v_g(1, v.size(), v);
    const ResultMatrix r = ground_state_1d(v_g.view(), c_gd.view(), c_dd_inv.view(), tolerance);
    return std::vector<double>(r.data(), r.data() + c_gd.rows);
}

TEST(OpenSystem, NonFiniteValuesFlowThrough) {
    // One dot each, since a product spreads a NaN or infinity to every dot.
    const Matrix one = Matrix::identity(1);
    struct Case {
        double v;
        double tolerance;
        double expected;
    };
    const Case cases[] = {
        {kNaN, 0.1, 0.0},  {kNaN, 0.6, 0.0},   // NaN clamps to 0
        {-kInf, 0.1, 0.0}, {-kInf, 0.6, 0.0},  // so does -inf
        {kInf, 0.1, kInf}, {kInf, 0.6, kInf},  // +inf passes through
    };
    for (const auto& c : cases) {
        EXPECT_EQ(solve_one({c.v}, one, one, c.tolerance), std::vector<double>{c.expected})
            << c.v << " " << c.tolerance;
    }
    // An infinite dot is in neither class; the finite ones are still solved.
    EXPECT_EQ(solve_one({kInf, 0.5, 1.0}, Matrix{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}},
                        Matrix::identity(3), 0.1)[0],
              kInf);
    // -0 becomes +0.
    const auto zero = solve_one({-0.0}, one, one, 0.0);
    EXPECT_FALSE(std::signbit(zero[0]));
}

TEST(OpenSystem, NoAcceptedCandidateKeepsTheContinuousOccupation) {
    const Matrix id = Matrix::identity(2);
    for (const double bad : {kNaN, kInf}) {
        // Every energy is NaN or +inf, never below the starting bound.
        const Matrix c_dd_inv{{bad, 0}, {0, bad}};
        EXPECT_EQ(solve_one({0.5, 1.25}, id, c_dd_inv, 0.1),
                  (std::vector<double>{0.5, 1.25}))
            << bad;
    }
}

TEST(OpenSystem, ToleranceAboveHalfEnumeratesIntegers) {
    // Integral dots are ambiguous too; both choices are the same integer.
    EXPECT_EQ(solve_one({3.0, 0.0}, Matrix::identity(2), Matrix::identity(2), 0.6),
              (std::vector<double>{3, 0}));
}

TEST(OpenSystem, ShapeFailures) {
    const Matrix c_gd{{1, 0, 0}, {0, 1, 0}};
    EXPECT_EQ(failure_message([&] { solve_one({0.5, 0.5}, c_gd, Matrix::identity(2), 0.1); }),
              "inputs 2 x 3 and 2 x 1 are not compatible for matrix multiplication");
    const Matrix id = Matrix::identity(2);
    EXPECT_EQ(failure_message([&] { solve_one({0.5, 0.5}, id, Matrix(2, 3), 0.1); }),
              "inputs 2 x 3 and 2 x 1 are not compatible for matrix multiplication");
    EXPECT_EQ(failure_message([&] { solve_one({0.5, 0.5}, id, Matrix(3, 2), 0.1); }),
              "assertion failed: self.len() == rhs.len()");
}

TEST(OpenSystem, CDdInvOfAnyShapeWhenNothingIsAmbiguous) {
    const Matrix id = Matrix::identity(2);
    for (const Matrix& c_dd_inv : {Matrix(0, 0), Matrix(3, 2), Matrix(1, 5)}) {
        EXPECT_EQ(solve_one({0.5, 1.4}, id, c_dd_inv, 0.0), (std::vector<double>{1, 1}));
        EXPECT_EQ(solve_one({0.5, 1.4}, id, c_dd_inv, kNaN), (std::vector<double>{1, 1}));
    }
}

TEST(OpenSystem, EmptyDotsAndGates) {
    EXPECT_EQ(solve_one({0.3, 0.4}, Matrix(0, 2), Matrix(0, 0), 0.6), std::vector<double>{});
    EXPECT_EQ(failure_message([&] { solve_one({0.3}, Matrix(0, 2), Matrix(0, 0), 0.6); }),
              "inputs 0 x 2 and 1 x 1 are not compatible for matrix multiplication");
    // No gates: every occupation is 0.
    EXPECT_EQ(solve_one({}, Matrix(2, 0), Matrix::identity(2), 0.6),
              (std::vector<double>{0, 0}));
}

TEST(OpenSystem, StridedAndBroadcastViewsMatchContiguous) {
    // c_gd mixes gates; compare every layout with the contiguous answer.
    const Matrix c_gd{{0.9, 0.2, 0.05}, {0.15, 0.8, 0.1}};
    const Matrix c_dd_inv{{1.0, 0.3}, {0.3, 1.2}};
    std::vector<double> points;
    for (int i = 0; i < 40; ++i) {
        points.push_back(0.1 * i);
        points.push_back(0.37 * i);
        points.push_back(-0.05 * i);
    }
    const Matrix v_g(40, 3, points);
    const ResultMatrix want = ground_state_1d(v_g.view(), c_gd.view(), c_dd_inv.view(), 0.2);

    const Matrix v_f = v_g.fortran();
    const Matrix c_f = c_gd.fortran();
    const ResultMatrix fortran =
        ground_state_1d(v_f.fortran_view(), c_f.fortran_view(), c_dd_inv.view(), 0.2);
    // Reversed rows and columns: pointer at the last element, negative strides.
    std::vector<double> reversed(v_g.data.rbegin(), v_g.data.rend());
    const ConstMatrix v_rev{reversed.data() + reversed.size() - 1, 40, 3, -3, -1};
    const ResultMatrix rev = ground_state_1d(v_rev, c_gd.view(), c_dd_inv.view(), 0.2);
    for (std::size_t i = 0; i < 40; ++i) {
        for (std::size_t d = 0; d < 2; ++d) {
            EXPECT_EQ(fortran.data()[i * 2 + d], want.data()[i * 2 + d]);
            EXPECT_EQ(rev.data()[i * 2 + d], want.data()[i * 2 + d]);
        }
    }
    // A broadcast point matrix: every row is row 7, with a zero row stride.
    const ConstMatrix v_b{v_g.data.data() + 7 * 3, 5, 3, 0, 1};
    const ResultMatrix b = ground_state_1d(v_b, c_gd.view(), c_dd_inv.view(), 0.2);
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(b.data()[i * 2], want.data()[7 * 2]);
        EXPECT_EQ(b.data()[i * 2 + 1], want.data()[7 * 2 + 1]);
    }
    // A zero column stride broadcasts one gate voltage to all three gates.
    const double one = 0.7;
    const ConstMatrix v_z{&one, 1, 3, 0, 0};
    const ResultMatrix z = ground_state_1d(v_z, c_gd.view(), c_dd_inv.view(), 0.0);
    EXPECT_EQ(z.data()[0], std::round(0.9 * 0.7 + 0.2 * 0.7 + 0.05 * 0.7));
}

}  // namespace
}  // namespace velmora
