#include "grid_driver.hpp"

#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace velmora {
namespace {

using testing::failure_message;
using testing::Matrix;

TEST(GridDriver, ResultShapeAndLayout) {
    const Matrix v_g(5, 2, {0.2, 0.0, 1.6, 0.0, 0.0, 2.4, 3.1, 0.4, 0.5, 0.5});
    const Matrix c_gd{{1, 0}, {0, 1}, {1, 1}};
    const ResultMatrix r = ground_state_1d(v_g.view(), c_gd.view(), Matrix(0, 0).view(), 0.0);
    EXPECT_EQ(r.rows(), 5u);
    EXPECT_EQ(r.cols(), 3u);
    EXPECT_EQ(r.row_stride(), 3);
    EXPECT_EQ(r.col_stride(), 1);
    EXPECT_GE(r.capacity(), 15u);
    const std::vector<double> got(r.data(), r.data() + 15);
    EXPECT_EQ(got, (std::vector<double>{0, 0, 0, 2, 0, 2, 0, 2, 2, 3, 0, 4, 1, 1, 1}));
}

TEST(GridDriver, EmptyShapes) {
    const ResultMatrix no_points =
        ground_state_1d(Matrix(0, 2).view(), Matrix(3, 2).view(), Matrix(3, 3).view(), 0.3);
    EXPECT_EQ(no_points.rows(), 0u);
    EXPECT_EQ(no_points.cols(), 3u);
    EXPECT_EQ(no_points.row_stride(), 0);
    EXPECT_EQ(no_points.col_stride(), 0);
    const ResultMatrix no_dots =
        ground_state_1d(Matrix(4, 2).view(), Matrix(0, 2).view(), Matrix(0, 0).view(), 0.3);
    EXPECT_EQ(no_dots.rows(), 4u);
    EXPECT_EQ(no_dots.cols(), 0u);
    // The column check still runs at every point when there are no dots.
    EXPECT_EQ(failure_message([] {
                  ground_state_1d(Matrix(4, 3).view(), Matrix(0, 2).view(),
                                  Matrix(0, 0).view(), 0.3);
              }),
              "inputs 0 x 2 and 3 x 1 are not compatible for matrix multiplication");
}

TEST(GridDriver, CapacityOverflowIsAnAllocationFailure) {
    double one = 1.0;
    const ConstMatrix huge_v{&one, std::size_t{1} << 62, 1, 0, 0};
    const ConstMatrix wide_c{&one, 8, 1, 0, 0};
    try {
        ground_state_1d(huge_v, wide_c, wide_c, 0.0);
        FAIL() << "expected an allocation failure";
    } catch (const AllocationFailure& failure) {
        EXPECT_STREQ(failure.what(), "capacity overflow");
    }
}

TEST(GridDriver, UnobtainableResultIsAnAllocationFailure) {
    double one = 1.0;
    // 2^40 broadcast rows of 2 dots: 16 TiB.
    const ConstMatrix huge_v{&one, std::size_t{1} << 40, 1, 0, 0};
    const ConstMatrix c_gd{&one, 2, 1, 0, 0};
    try {
        ground_state_1d(huge_v, c_gd, c_gd, 0.0);
        FAIL() << "expected an allocation failure";
    } catch (const AllocationFailure& failure) {
        EXPECT_EQ(failure.bytes(), (std::size_t{1} << 41) * 8);
        EXPECT_STREQ(failure.what(), "memory allocation of 17592186044416 bytes failed");
    }
}

// One dot with a two-column cdd: rows with an ambiguous dot fail at c_dd_inv,
// the others when the widened occupation meets the one-entry result row. Every
// row fails, so the message tells which row's failure was reported.
std::string isolated_failure_with_first_row(double first_row_voltage) {
    std::vector<double> v(4000, 0.6);  // x = 0.8: not ambiguous
    v[0] = first_row_voltage;
    const Matrix v_g(v.size(), 1, v);
    const Matrix c_gd{{1}};
    const Matrix cdd{{1, 1}};
    return failure_message([&] {
        ground_state_1d_isolated(v_g.view(), 1.0, c_gd.view(), cdd.view(), c_gd.view(), 0.1);
    });
}

TEST(GridDriver, LowestIndexedFailingRowIsReported) {
    for (int repeat = 0; repeat < 20; ++repeat) {
        EXPECT_EQ(isolated_failure_with_first_row(0.0),  // x = 0.5: ambiguous
                  "inputs 1 x 1 and 2 x 1 are not compatible for matrix multiplication");
        EXPECT_EQ(isolated_failure_with_first_row(0.6),
                  "could not broadcast array from shape [2] to [1]");
    }
}

TEST(GridDriver, IsolatedDriverSolvesEveryRow) {
    const Matrix v_g(3, 2, {0.2, 0.2, 0.5, 0.5, 0.75, 0.75});
    const Matrix cdd{{2, -1}, {-1, 2}};
    const Matrix cdd_inv{{2.0 / 3, 1.0 / 3}, {1.0 / 3, 2.0 / 3}};
    const ResultMatrix r = ground_state_1d_isolated(v_g.view(), 1.0, Matrix::identity(2).view(),
                                                    cdd.view(), cdd_inv.view(), 0.1);
    const std::vector<double> got(r.data(), r.data() + 6);
    EXPECT_EQ(got, (std::vector<double>{0, 1, 0, 1, 0, 1}));
}

}  // namespace
}  // namespace velmora

namespace velmora {
namespace {

// The unrolled kernels and the general per-point kernel must agree to the
// bit, signs of zero included, on every shape the unrolled kernels serve and
// every kind of n_charge, over more points than one block so that faults at
// block boundaries show. The general kernel is reached as a call reaches it:
// the same points with gates of zero coupling and zero voltage added up to
// more gates than the unrolled kernels take. Their products add +0.0 to each
// sum, which can only turn a -0.0 into +0.0 before the clamp, where both
// become +0.0.
TEST(GridDriver, UnrolledKernelsMatchTheGeneralKernel) {
    constexpr std::size_t kPoints = 53;  // three blocks of 16 and a partial one
    for (std::size_t dots = 1; dots <= 4; ++dots) {
        for (std::size_t gates = 1; gates <= 4; ++gates) {
            std::vector<double> v;
            for (std::size_t i = 0; i < kPoints; ++i) {
                for (std::size_t g = 0; g < gates; ++g) {
                    v.push_back(0.125 * static_cast<double>((i * (g + 3)) % 29) - 1.0 +
                                0.375 * static_cast<double>(g));
                }
            }
            const testing::Matrix v_g(kPoints, gates, v);
            testing::Matrix c_gd(dots, gates);
            testing::Matrix cdd(dots, dots);
            testing::Matrix c_dd_inv(dots, dots);
            for (std::size_t d = 0; d < dots; ++d) {
                for (std::size_t g = 0; g < gates; ++g) {
                    c_gd.data[d * gates + g] = d == g ? 1.0 : 0.125 * static_cast<double>(1 + (d + g) % 3);
                }
                for (std::size_t e = 0; e < dots; ++e) {
                    cdd.data[d * dots + e] = d == e ? 1.0 : -0.25;
                    c_dd_inv.data[d * dots + e] = d == e ? 1.0 : 0.5 / static_cast<double>(1 + (d > e ? d - e : e - d));
                }
            }
            constexpr std::size_t kWide = 5;
            testing::Matrix v_wide(kPoints, kWide);
            testing::Matrix c_wide(dots, kWide);
            for (std::size_t i = 0; i < kPoints; ++i)
                for (std::size_t g = 0; g < gates; ++g) v_wide.data[i * kWide + g] = v[i * gates + g];
            for (std::size_t d = 0; d < dots; ++d)
                for (std::size_t g = 0; g < gates; ++g) c_wide.data[d * kWide + g] = c_gd.data[d * gates + g];
            for (const double n_charge : {2.0, 0.0, -0.0, -1.5, 1.5,
                                          std::numeric_limits<double>::quiet_NaN()}) {
                for (const double tolerance : {0.0, 0.2, 0.6}) {
                    const ResultMatrix r = ground_state_1d_isolated(
                        v_g.view(), n_charge, c_gd.view(), cdd.view(), c_dd_inv.view(), tolerance);
                    const ResultMatrix open =
                        ground_state_1d(v_g.view(), c_gd.view(), c_dd_inv.view(), tolerance);
                    const ResultMatrix want = ground_state_1d_isolated(
                        v_wide.view(), n_charge, c_wide.view(), cdd.view(), c_dd_inv.view(),
                        tolerance);
                    const ResultMatrix want_open =
                        ground_state_1d(v_wide.view(), c_wide.view(), c_dd_inv.view(), tolerance);
                    for (std::size_t i = 0; i < kPoints; ++i) {
                        EXPECT_EQ(std::memcmp(r.data() + i * dots, want.data() + i * dots, dots * 8), 0)
                            << dots << " dots, " << gates << " gates, row " << i
                            << ", n_charge " << n_charge << ", tolerance " << tolerance;
                        EXPECT_EQ(std::memcmp(open.data() + i * dots, want_open.data() + i * dots, dots * 8), 0)
                            << dots << " dots, " << gates << " gates, row " << i
                            << ", tolerance " << tolerance;
                    }
                }
            }
        }
    }
}

}  // namespace
}  // namespace velmora
