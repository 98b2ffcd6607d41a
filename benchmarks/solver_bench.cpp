// Times the grid drivers directly, without Python, on the benchmark shapes:
// the command for measuring a change to the numeric core before and after.
//
//   cmake -S . -B build/bench -DVELMORA_BUILD_BENCHMARKS=ON -DVELMORA_BUILD_MODULE=OFF
//   cmake --build build/bench && build/bench/solver_bench
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "grid_driver.hpp"
#include "worker_pool.hpp"

namespace {

using velmora::ConstMatrix;

// Row-major storage that owns its values. The view gives the distance between rows as `cols`
// elements and between columns as 1, and it points into `data`, so the Owned must outlive every
// view taken from it.
struct Owned {
    std::vector<double> data;
    std::size_t rows, cols;
    ConstMatrix view() const {
        return {data.data(), rows, cols, static_cast<std::ptrdiff_t>(cols), 1};
    }
};

// Values depend only on the seed and the shape, so repeated runs of one build time the same
// inputs.
Owned random_matrix(std::size_t rows, std::size_t cols, double lo, double hi, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> dist(lo, hi);
    Owned m{std::vector<double>(rows * cols), rows, cols};
    for (double& x : m.data) x = dist(rng);
    return m;
}

// Each dot couples with weight 1.0 to the gate of its own index and with less than 0.15 to the
// others; the bound on `gates` keeps the diagonal inside a matrix with fewer gates than dots.
Owned device(std::size_t dots, std::size_t gates, unsigned seed) {
    Owned c = random_matrix(dots, gates, 0.0, 0.15, seed);
    for (std::size_t d = 0; d < dots && d < gates; ++d) c.data[d * gates + d] = 1.0;
    return c;
}

// Symmetric, falling off with distance: neighbours get 0.25 / 2 = 0.125, dots two apart 0.25 / 3,
// about 0.083. The larger index comes first in the subtraction because std::size_t would wrap
// below zero.
Owned inverse_capacitance(std::size_t dots) {
    Owned c{std::vector<double>(dots * dots), dots, dots};
    for (std::size_t i = 0; i < dots; ++i)
        for (std::size_t j = 0; j < dots; ++j)
            c.data[i * dots + j] = i == j ? 1.0 : 0.25 / (1.0 + (i > j ? i - j : j - i));
    return c;
}

// Needs at least one repeat, as the median is read by index. An even count takes the upper middle
// value: of 4 sorted times, the third.
template <class F>
double median_seconds(int repeats, F&& f) {
    std::vector<double> times;
    for (int r = 0; r < repeats; ++r) {
        const auto start = std::chrono::steady_clock::now();
        f();
        times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
                            .count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

void report(const char* name, std::size_t points, double seconds) {
    std::printf("%-34s %10.4f s  %8.1f ns/point\n", name, seconds, seconds / points * 1e9);
}

}  // namespace

int main(int argc, char** argv) {
    const int repeats = argc > 1 ? std::atoi(argv[1]) : 7;
    std::printf("worker threads: %zu\n", velmora::global_pool().size());

    {
        const Owned v = random_matrix(4'000'000, 2, 0.0, 6.0, 1);
        const Owned c_gd = device(2, 2, 2);
        const Owned c_inv = inverse_capacitance(2);
        // The buffer is allocated inside the timed body, so the baseline pays for fresh memory as
        // well as for the copy.
        const double copy = median_seconds(repeats, [&] {
            std::vector<double> out(v.data.size());
            std::memcpy(out.data(), v.data.data(), v.data.size() * sizeof(double));
        });
        report("copy of v_g (memcpy, fresh buffer)", v.rows, copy);
        // The result is discarded within the lambda, so releasing it counts towards the time.
        const double t = median_seconds(repeats, [&] {
            velmora::ground_state_1d(v.view(), c_gd.view(), c_inv.view(), 0.0);
        });
        report("rounding grid 2 dots", v.rows, t);
        std::printf("  ratio to copy: %.3f\n", t / copy);
    }
    struct Enum {
        const char* name;
        std::size_t points, dots;
        double tolerance;
        bool isolated;
    };
    const Enum cases[] = {
        // Mostly plain rounding, a few points enumerated: the block kernels.
        {"2 dots, tolerance 0.1", 2'000'000, 2, 0.1, false},
        {"3 dots isolated, tolerance 0", 2'000'000, 3, 0.0, true},
        {"4 dots, tolerance 0.6", 200'000, 4, 0.6, false},
        {"10 dots, tolerance 0.6", 4'000, 10, 0.6, false},
        {"12 dots, tolerance 0.1, 150x150", 22'500, 12, 0.1, false},
        {"4 dots isolated, tolerance 0.6", 200'000, 4, 0.6, true},
    };
    // Inputs are built outside the timed body. The seeds are the same for every case, so the two
    // 4-dot cases with 200,000 points solve identical matrices and differ only in the driver
    // called.
    for (const auto& e : cases) {
        const Owned v = random_matrix(e.points, e.dots, 0.0, 3.0, 3);
        const Owned c_gd = device(e.dots, e.dots, 4);
        const Owned c_inv = inverse_capacitance(e.dots);
        const double t = median_seconds(repeats, [&] {
            if (e.isolated) {
                // The total charge grows with the device at two per dot: 8 for 4 dots.
                velmora::ground_state_1d_isolated(v.view(), 2.0 * e.dots, c_gd.view(),
                                                  c_inv.view(), c_inv.view(), e.tolerance);
            } else {
                velmora::ground_state_1d(v.view(), c_gd.view(), c_inv.view(), e.tolerance);
            }
        });
        report(e.name, e.points, t);
    }
    return 0;
}
