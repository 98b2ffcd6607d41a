// The configuration sets against a full enumeration of a box of occupations
// around the ground state, which holds every configuration of the set.
#include "configuration_search.hpp"

#include <cmath>
#include <cstdint>
#include <random>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace velmora::thermal {
namespace {

using testing::Matrix;

// A chain of dots: charging energy 1.5-2.5 meV, nearest neighbours a fifth
// of it, next-nearest a twentieth.
Matrix chain_energies(std::size_t n, std::mt19937& random) {
    std::uniform_real_distribution<double> charging(1.5, 2.5);
    Matrix e(n, n);
    // The whole diagonal is drawn first because the couplings below read the entries of both dots.
    for (std::size_t i = 0; i < n; ++i) e.data[i * n + i] = charging(random);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < n; ++j) {
            const std::size_t gap = i > j ? i - j : j - i;
            // Scaling by the geometric mean keeps the matrix symmetric: diagonals of 1.6 and 2.5
            // give 0.2 * sqrt(4) = 0.4 in both orders. Relative to the diagonal, a row's couplings
            // add up to at most 2 * 0.2 + 2 * 0.05 = 0.5, below 1, so the matrix is positive
            // definite, as the search's constructor demands.
            if (gap == 1) e.data[i * n + j] = 0.2 * std::sqrt(e.data[i * n + i] * e.data[j * n + j]);
            if (gap == 2) e.data[i * n + j] = 0.05 * std::sqrt(e.data[i * n + i] * e.data[j * n + j]);
        }
    }
    return e;
}

// One parameter set; `closed` applies to all the dots of the array alike.
struct Case {
    std::size_t dots;
    bool closed;
    double cutoff_mev;
};

class ConfigurationSets : public ::testing::TestWithParam<Case> {};

// Every change of -3..3 per dot (a box far wider than the cutoffs reach),
// scored as the search scores them.
std::set<std::vector<std::int32_t>> enumerated(const ConfigurationSearch& search,
                                               const SearchProblem& problem,
                                               const std::vector<double>& ground,
                                               const std::vector<double>& continuous) {
    const std::size_t n = ground.size();
    // The offsets of the ground from the continuous occupation, seen through the symmetric matrix.
    // They depend on the point alone, so one g serves every candidate.
    std::vector<double> g(n, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < n; ++j) {
            g[i] += search.symmetric()[i * n + j] * (ground[j] - continuous[j]);
        }
    }
    std::set<std::vector<std::int32_t>> found;
    std::vector<std::int32_t> d(n, -3);
    for (;;) {
        bool valid = true;
        std::int32_t moved = 0;
        for (std::size_t i = 0; i < n; ++i) {
            // A dot with a floor may be emptied but not go below zero: from a ground of 1, a
            // change of -1 passes and -2 does not.
            if (problem.floor[i] && ground[i] + d[i] < 0) valid = false;
            // Closed dots may only exchange charge, so their changes must cancel. With no closed
            // dot the sum stays 0 and the test below lets everything through.
            if (problem.closed[i]) moved += d[i];
        }
        if (valid && moved == 0 && search.energy_of(d.data(), g.data()) <= problem.cutoff_mev) {
            found.insert(d);
        }
        // Counts like an odometer with dot 0 fastest: for two dots (3, -3) is followed by (-3,
        // -2). Once every dot has wrapped, i reaches n and all 7^n changes have been visited.
        std::size_t i = 0;
        while (i < n && d[i] == 3) d[i++] = -3;
        if (i == n) break;
        ++d[i];
    }
    return found;
}

TEST_P(ConfigurationSets, HoldEveryConfigurationWithinTheCutoffAndNoOther) {
    const Case c = GetParam();
    // The seed depends on the size alone, so the open and closed cases of one size meet the same
    // matrix and points.
    std::mt19937 random(7 + c.dots);
    const Matrix energies = chain_energies(c.dots, random);
    SearchProblem problem{energies.view(), std::vector<unsigned char>(c.dots, c.closed),
                          std::vector<unsigned char>(c.dots, 1), c.cutoff_mev};
    const ConfigurationSearch search(problem);
    // The scratch and both output vectors are reused across the points, so a result that leaned on
    // leftovers of an earlier point would show.
    ConfigurationSearch::Scratch scratch;
    std::vector<std::int32_t> changes;
    std::vector<double> energy;
    std::uniform_real_distribution<double> near_half(0.3, 0.7), anywhere(0.0, 2.0);
    std::size_t largest = 0;
    for (int point = 0; point < 40; ++point) {
        // Every dot near a transition at half the points; a few dots at zero
        // (the floor) at the others.
        std::vector<double> continuous(c.dots), ground(c.dots);
        for (std::size_t d = 0; d < c.dots; ++d) {
            continuous[d] = point % 2 == 0 ? 1.0 + near_half(random) : anywhere(random);
            ground[d] = std::round(continuous[d]);
        }
        const std::size_t m = search.find(ground.data(), continuous.data(), 1, changes, energy,
                                          scratch);
        std::set<std::vector<std::int32_t>> got;
        for (std::size_t r = 0; r < m; ++r) {
            got.insert(std::vector<std::int32_t>(changes.begin() + r * c.dots,
                                                 changes.begin() + (r + 1) * c.dots));
        }
        // The set swallows duplicates, so the comparison with the enumeration could not notice a
        // repeated row; the count does.
        ASSERT_EQ(got.size(), m) << "a configuration found twice";
        EXPECT_EQ(got, enumerated(search, problem, ground, continuous)) << "point " << point;
        for (std::size_t d = 0; d < c.dots; ++d) EXPECT_EQ(changes[d], 0);  // the ground first
        EXPECT_EQ(energy[0], 0.0);
        largest = std::max(largest, m);
    }
    EXPECT_GT(largest, c.dots);  // the sets hold more than single moves
}

// One dot appears only as an open array: closed, its sole change would be 0, and a set of one
// cannot pass the final size check.
INSTANTIATE_TEST_SUITE_P(Arrays, ConfigurationSets,
                         ::testing::Values(Case{1, false, 2.0}, Case{3, false, 1.5},
                                           Case{5, false, 1.2}, Case{6, false, 2.6},
                                           Case{3, true, 2.0}, Case{5, true, 1.5},
                                           Case{6, true, 2.6}));

TEST(ConfigurationSearch, ThrowsPastTheLimit) {
    // Eight weakly charged dots and a cutoff of many charging energies.
    const Matrix energies = Matrix::identity(8);
    SearchProblem problem{energies.view(), std::vector<unsigned char>(8, 0),
                          std::vector<unsigned char>(8, 0), 6.0};
    const ConfigurationSearch search(problem);
    ConfigurationSearch::Scratch scratch;
    std::vector<std::int32_t> changes;
    std::vector<double> energy;
    // Each dot sits midway between 0 and 1, so a change of +1 leaves it as far from its continuous
    // value as before; these choices alone make 2^8 = 256 combinations.
    const std::vector<double> ground(8, 0.0), continuous(8, 0.5);
    EXPECT_THROW(search.find(ground.data(), continuous.data(), 1, changes, energy, scratch),
                 ConfigurationLimit);
}

TEST(ConfigurationSearch, RefusesAMatrixThatIsNotPositiveDefinite) {
    // Symmetric with a positive diagonal, yet its eigenvalues are 3 and -1: the change (1, -1)
    // gives 1 - 2 - 2 + 1 = -2.
    const Matrix energies{{1.0, 2.0}, {2.0, 1.0}};
    SearchProblem problem{energies.view(), {0, 0}, {1, 1}, 1.0};
    EXPECT_THROW(ConfigurationSearch search(problem), std::invalid_argument);
}

}  // namespace
}  // namespace velmora::thermal
