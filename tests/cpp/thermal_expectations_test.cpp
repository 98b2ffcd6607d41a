// The expectations against closed forms: a dot beside its lead (the grand
// canonical sum), a double dot's interdot polarisation (a two-level system),
// and the ground state itself without temperature or coupling.
#include "thermal_expectations.hpp"

#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "configuration_search.hpp"
#include "test_support.hpp"

namespace velmora::thermal {
namespace {

using testing::Matrix;

TEST(ThermalExpectations, ADotBesideItsLeadFillsAsTheGrandCanonicalSum) {
    // E(N) = 1/2 E_C (N - q)^2: levels E_C (N + 1/2 - q).
    const double charging = 2.0, kt = 0.05;
    const Matrix energies{{charging}}, couplings{{0.0}};
    Matrix ground(101, 1), continuous(101, 1);
    for (std::size_t p = 0; p < 101; ++p) {
        continuous.data[p] = 0.5 + 0.01 * (static_cast<double>(p) - 50.0);
        ground.data[p] = continuous.data[p] < 0.5 ? 0.0 : 1.0;
    }
    const ResultMatrix got = thermal_expectations(
        {ground.view(), continuous.view(), energies.view(), couplings.view(), {0}, {1}, kt});
    for (std::size_t p = 0; p < 101; ++p) {
        double z = 0.0, mean = 0.0;
        for (int electrons = 0; electrons < 8; ++electrons) {
            const double x = electrons - continuous.data[p];
            const double w = std::exp(-0.5 * charging * x * x / kt);
            z += w;
            mean += electrons * w;
        }
        EXPECT_NEAR(got.data()[p], mean / z, 1e-12) << "point " << p;
    }
}

TEST(ThermalExpectations, AnInterdotLineIsATwoLevelSystem) {
    // One electron in a closed double dot: detuning eps between (1,0) and
    // (0,1), coupling t; the second dot holds 1/2 (1 - eps/Omega tanh(Omega/2kT)).
    const double kt = 0.02, t = 0.03;
    const Matrix energies{{2.0, 0.4}, {0.4, 2.0}}, couplings{{0.0, t}, {t, 0.0}};
    Matrix ground(41, 2), continuous(41, 2);
    for (std::size_t p = 0; p < 41; ++p) {
        const double x = 0.02 * (static_cast<double>(p) - 20.0);  // |eps| within the cutoff
        continuous.data[2 * p] = 0.5 - x;
        continuous.data[2 * p + 1] = 0.5 + x;
        ground.data[2 * p] = x < 0 ? 1.0 : 0.0;
        ground.data[2 * p + 1] = x < 0 ? 0.0 : 1.0;
    }
    const ResultMatrix got = thermal_expectations(
        {ground.view(), continuous.view(), energies.view(), couplings.view(), {1, 1}, {1, 1}, kt});
    for (std::size_t p = 0; p < 41; ++p) {
        auto energy = [&](double a, double b) {
            const double da = a - continuous.data[2 * p], db = b - continuous.data[2 * p + 1];
            return 0.5 * (2.0 * da * da + 0.8 * da * db + 2.0 * db * db);
        };
        const double eps = energy(0, 1) - energy(1, 0);
        const double omega = std::sqrt(eps * eps + 4 * t * t);
        const double upper = 0.5 * (1 - eps / omega * std::tanh(omega / (2 * kt)));
        EXPECT_NEAR(got.data()[2 * p + 1], upper, 1e-12) << "point " << p;
        EXPECT_NEAR(got.data()[2 * p] + got.data()[2 * p + 1], 1.0, 1e-12);
    }
}

TEST(ThermalExpectations, WithoutTemperatureOrCouplingAreTheGroundState) {
    const Matrix energies{{2.0, 0.4}, {0.4, 2.0}}, couplings{{0.0, 0.0}, {0.0, 0.0}};
    const Matrix ground{{1.0, 0.0}, {2.0, 3.0}}, continuous{{0.5, 0.5}, {2.2, 2.9}};
    const ResultMatrix got = thermal_expectations(
        {ground.view(), continuous.view(), energies.view(), couplings.view(), {0, 0}, {1, 1}, 0.0});
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(got.data()[i], ground.data[i]);
}

TEST(ThermalExpectations, NameTheFirstPointPastTheLimit) {
    // Sixteen dots at zero: a few configurations each. From point 217 on every
    // dot sits at one half, where 2^16 configurations tie with the ground.
    const Matrix energies = Matrix::identity(16), couplings(16, 16);
    Matrix ground(300, 16), continuous(300, 16);
    for (std::size_t p = 0; p < 300; ++p) {
        for (std::size_t d = 0; d < 16; ++d) continuous.data[p * 16 + d] = p >= 217 ? 0.5 : 0.0;
    }
    try {
        thermal_expectations({ground.view(), continuous.view(), energies.view(), couplings.view(),
                              std::vector<unsigned char>(16, 0), std::vector<unsigned char>(16, 1),
                              0.05});
        FAIL() << "no ConfigurationLimit";
    } catch (const ConfigurationLimit& limit) {
        EXPECT_EQ(limit.point, 217u);
    }
}

}  // namespace
}  // namespace velmora::thermal
