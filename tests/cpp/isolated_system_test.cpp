#include "isolated_system.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace velmora {
namespace {

using testing::failure_message;
using testing::Matrix;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

std::vector<double> solve_one(const std::vector<double>& v, double n_charge, const Matrix& c_gd,
                              const Matrix& cdd, const Matrix& c_dd_inv, double tolerance) {
    const Matrix v_g(1, v.size(), v);
    std::vector<double> out(c_gd.rows, -99.0);
    ground_state_point_isolated(0, {out.data(), out.size(), 1},
                                IsolatedContext{v_g.view(), n_charge, c_gd.view(), cdd.view(),
                                                c_dd_inv.view(), tolerance});
    return out;
}

struct Example {
    const char* name;
    std::vector<double> v;  // c_gd = identity
    double n_charge;
    Matrix cdd;
    Matrix c_dd_inv;
    double tolerance;
    std::vector<double> expected;
};

TEST(IsolatedSystem, WorkedExamples) {
    const Matrix cdd{{2, -1}, {-1, 2}};
    const Matrix cdd_inv{{2.0 / 3, 1.0 / 3}, {1.0 / 3, 2.0 / 3}};
    const Matrix id2 = Matrix::identity(2);
    const Matrix id4 = Matrix::identity(4);
    const std::vector<Example> examples{
        {"correction moves both dots to one half", {0.2, 0.2}, 1, cdd, cdd_inv, 0.1, {0, 1}},
        {"a total below n_charge passes the test", {0.5, 0.5}, 1, id2, id2, 0.1, {0, 0}},
        {"every candidate over the total keeps x",
         {0.75, 0.75, 0.5, -1}, 1, id4, id4, 0.1, {0.75, 0.75, 0.5, 0}},
        {"fractional n_charge bounds the total", {0.75, 0.75}, 1.5, id2, id2, 0.3, {0, 1}},
        {"plain rounding ignores the total", {0.75, 0.75}, 1.5, id2, id2, 0.2, {1, 1}},
    };
    for (const auto& e : examples) {
        EXPECT_EQ(solve_one(e.v, e.n_charge, Matrix::identity(e.v.size()), e.cdd, e.c_dd_inv,
                            e.tolerance),
                  e.expected)
            << e.name;
    }
}

TEST(IsolatedSystem, ChargeSpecialValues) {
    const Matrix id2 = Matrix::identity(2);
    // Negative n_charge: every entry becomes n_charge, then rounds.
    EXPECT_EQ(solve_one({0.3, 2.0}, -1.6, id2, id2, id2, 0.4), (std::vector<double>{-2, -2}));
    // NaN n_charge: everything is NaN before the clamp, 0 after.
    EXPECT_EQ(solve_one({0.3, 2.0}, kNaN, id2, id2, id2, 0.1), (std::vector<double>{0, 0}));
    EXPECT_EQ(solve_one({0.3, 2.0}, kNaN, id2, id2, id2, 0.6), (std::vector<double>{0, 0}));
    // A cdd whose entries add up to zero: +inf correction clamps to n_charge,
    // -inf and NaN to 0.
    const Matrix zero_total{{1, -1}, {1, -1}};
    EXPECT_EQ(solve_one({0.0, 0.0}, 2, id2, zero_total, id2, 0.0), (std::vector<double>{2, 0}));
}

TEST(IsolatedSystem, NonSymmetricCddUsesColumnSums) {
    // Column sums (2, 1), total 3: a deficit of 3 goes 2 : 1.
    const Matrix cdd{{1, 0}, {1, 1}};
    const Matrix id2 = Matrix::identity(2);
    EXPECT_EQ(solve_one({0.0, 0.0}, 3, id2, cdd, id2, 0.0), (std::vector<double>{2, 1}));
}

TEST(IsolatedSystem, NoGatesSpreadsTheChargeOverTheColumnSums) {
    const Matrix cdd{{3, 0}, {1, 0}};  // column sums (4, 0), total 4
    EXPECT_EQ(solve_one({}, 2, Matrix(2, 0), cdd, Matrix::identity(2), 0.0),
              (std::vector<double>{2, 0}));
}

TEST(IsolatedSystem, OneColumnCddIsStretchedOverEveryDot) {
    // share = 4/4 = 1: every dot receives the whole deficit.
    const Matrix cdd{{4}};
    const Matrix id3 = Matrix::identity(3);
    // Deficit 1 - 0.75 = 0.25 lifts (0, 0.25, 0.5) to (0.25, 0.5, 0.75).
    EXPECT_EQ(solve_one({0.0, 0.25, 0.5}, 1, id3, cdd, id3, 0.0),
              (std::vector<double>{0, 1, 1}));
}

TEST(IsolatedSystem, ShapeFailures) {
    const Matrix id2 = Matrix::identity(2);
    EXPECT_EQ(failure_message(
                  [&] { solve_one({0.1, 0.2, 0.3}, 1, id2, id2, id2, 0.1); }),
              "inputs 2 x 2 and 3 x 1 are not compatible for matrix multiplication");
    EXPECT_EQ(failure_message([&] { solve_one({0.2, 0.2}, 1, id2, Matrix(3, 3), id2, 0.1); }),
              "incompatible shapes: [2] and [3] cannot be broadcast together");
    // With one dot, a many-column cdd widens x and fails where it meets the
    // one-entry output row, or earlier at c_dd_inv when a dot is ambiguous.
    const Matrix id1 = Matrix::identity(1);
    const Matrix wide{{1, 1}};
    EXPECT_EQ(failure_message([&] { solve_one({0.0}, 1, id1, wide, id1, 0.0); }),
              "could not broadcast array from shape [2] to [1]");
    EXPECT_EQ(failure_message([&] { solve_one({0.0}, 1, id1, wide, id1, 0.1); }),
              "inputs 1 x 1 and 2 x 1 are not compatible for matrix multiplication");
    EXPECT_EQ(failure_message([&] { solve_one({0.0}, 1, id1, wide, Matrix::identity(2), 0.1); }),
              "could not broadcast array from shape [2] to [1]");
    // c_dd_inv shapes matter only where a dot is ambiguous.
    EXPECT_EQ(failure_message([&] { solve_one({0.2, 0.2}, 1, id2, id2, Matrix(2, 3), 0.1); }),
              "inputs 2 x 3 and 2 x 1 are not compatible for matrix multiplication");
    EXPECT_EQ(failure_message([&] { solve_one({0.2, 0.2}, 1, id2, id2, Matrix(3, 2), 0.5); }),
              "assertion failed: self.len() == rhs.len()");
    EXPECT_EQ(solve_one({0.2, 0.2}, 1, id2, id2, Matrix(3, 2), 0.0),
              (std::vector<double>{1, 1}));
}

TEST(IsolatedSystem, NoDots) {
    EXPECT_EQ(solve_one({0.4}, 1, Matrix(0, 1), Matrix(0, 0), Matrix(0, 0), 0.6),
              std::vector<double>{});
}

}  // namespace
}  // namespace velmora
