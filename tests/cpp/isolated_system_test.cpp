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

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// One voltage point through the grid driver, as a call of the module makes it.
std::vector<double> solve_one(const std::vector<double>& v, double n_charge, const Matrix& c_gd,
                              const Matrix& cdd, const Matrix& c_dd_inv, double tolerance) {
    const Matrix v_g(1, v.size(), v);
    const ResultMatrix r = ground_state_1d_isolated(v_g.view(), n_charge, c_gd.view(), cdd.view(),
                                                    c_dd_inv.view(), tolerance);
    return std::vector<double>(r.data(), r.data() + c_gd.rows);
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
