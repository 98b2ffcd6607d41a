#include "rounding.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "candidates.hpp"

namespace velmora {
namespace {

using Pair = double __attribute__((vector_size(2 * sizeof(double))));
using Quad = double __attribute__((vector_size(4 * sizeof(double))));

std::uint64_t bits(double x) {
    std::uint64_t b;
    std::memcpy(&b, &x, sizeof b);
    return b;
}

// Every value where a rounding written with additions could part from the C
// library's: halves and their neighbours, integers, the edges at 2^52 and
// 2^53 where the trick stops and the spacing reaches 1 and 2, subnormals,
// zeros of both signs, infinities, and random doubles of every magnitude.
std::vector<double> hard_values() {
    std::vector<double> values{0.0, -0.0, std::numeric_limits<double>::denorm_min(),
                               std::numeric_limits<double>::min(),
                               std::numeric_limits<double>::max(),
                               std::numeric_limits<double>::infinity()};
    const double inf = std::numeric_limits<double>::infinity();
    for (const double base : {0.5, 1.0, 1.5, 2.5, 3.5, 1e6 + 0.5, 1e15 + 0.5, kTwo52 / 2,
                              kTwo52 / 2 + 0.5, kTwo52 - 1.5, kTwo52 - 0.5, kTwo52, kTwo52 + 1,
                              2 * kTwo52, 2 * kTwo52 + 2, 4 * kTwo52}) {
        double x = base;
        for (int step = 0; step < 3; ++step) x = std::nextafter(x, 0.0);
        for (int step = 0; step < 7; ++step) {
            values.push_back(x);
            x = std::nextafter(x, inf);
        }
    }
    std::mt19937_64 random(12345);
    for (int i = 0; i < 20000; ++i) {
        double x;
        const std::uint64_t b = random() & 0x7fffffffffffffffULL;  // no NaN below
        std::memcpy(&x, &b, sizeof x);
        if (!std::isnan(x)) values.push_back(x);
        values.push_back(std::ldexp(static_cast<double>(random() >> 11), -static_cast<int>(random() % 60)));
    }
    const std::size_t positive = values.size();
    for (std::size_t i = 0; i < positive; ++i) values.push_back(-values[i]);
    return values;
}

TEST(Rounding, HalfAwayFromZeroGivesTheCLibrarysBits) {
    for (const double x : hard_values()) {
        EXPECT_EQ(bits(round_half_away(x)), bits(std::round(x))) << x;
        EXPECT_EQ(bits(x + round_offset(x)), bits(x + (std::round(x) - x))) << x;
        if (!std::signbit(x)) {
            EXPECT_EQ(bits(round_nonneg(x)), bits(std::round(x))) << x;
            double t;
            trunc_nonneg(x, t);
            EXPECT_EQ(bits(t), bits(std::trunc(x))) << x;
        }
    }
}

// The block kernels round two and four points per vector: each lane must
// give the scalar's rounding and fraction, and the classification the
// scalar's distance from a half-integer.
template <class Vector>
void expect_lanes_match_scalar(const std::vector<double>& values) {
    constexpr std::size_t lanes = sizeof(Vector) / sizeof(double);
    for (std::size_t i = 0; i + lanes <= values.size(); i += lanes) {
        Vector x;
        std::memcpy(&x, values.data() + i, sizeof x);
        Vector rounded, fraction, distance;
        round_nonneg(x, rounded, fraction);
        distance_from_half(fraction, distance);
        double r[lanes], f[lanes], h[lanes];
        std::memcpy(r, &rounded, sizeof r);
        std::memcpy(f, &fraction, sizeof f);
        std::memcpy(h, &distance, sizeof h);
        for (std::size_t l = 0; l < lanes; ++l) {
            double want_r, want_f;
            round_nonneg(values[i + l], want_r, want_f);
            EXPECT_EQ(bits(r[l]), bits(want_r)) << values[i + l];
            EXPECT_EQ(bits(f[l]), bits(want_f)) << values[i + l];
            EXPECT_EQ(bits(h[l]), bits(half_distance(values[i + l]))) << values[i + l];
        }
    }
}

TEST(Rounding, VectorLanesGiveTheScalarsBits) {
    std::vector<double> values;
    for (const double x : hard_values()) {
        if (!std::signbit(x)) values.push_back(x);
    }
    expect_lanes_match_scalar<Pair>(values);
    expect_lanes_match_scalar<Quad>(values);
}

}  // namespace
}  // namespace velmora
