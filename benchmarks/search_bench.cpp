// Times the search on one many-dot device, without Python: the points of a
// request one after another on the calling thread (points per second on one
// thread, nodes a point), and the same points through the grid driver on
// every worker of the pool. benchmarks/many_dots.py writes the devices and
// runs this harness for the build under test and for a baseline build side by
// side; the answers are written out so that it can check they are the same.
//
//   search_bench DIR TOLERANCE SECONDS MAX_POINTS OUT
//
// DIR holds shape.txt ("dots gates points") and the row-major float64 files
// c_gd.f64, c_dd_inv.f64 and v_g.f64. Points are taken in file order until
// SECONDS have passed on one thread (at least one, at most MAX_POINTS); the
// pool then solves the same points. One line of JSON goes to stdout.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "charge_rules.hpp"
#include "grid_driver.hpp"
#include "point_kernels.hpp"
#include "point_workspace.hpp"
#include "worker_pool.hpp"

namespace {

using velmora::ConstMatrix;

std::vector<double> read(const std::string& path, std::size_t count) {
    std::vector<double> data(count);
    std::ifstream in(path, std::ios::binary);
    in.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(count * 8));
    if (!in) {
        std::fprintf(stderr, "cannot read %zu values from %s\n", count, path.c_str());
        std::exit(2);
    }
    return data;
}

ConstMatrix view(const std::vector<double>& data, std::size_t rows, std::size_t cols) {
    return {data.data(), rows, cols, static_cast<std::ptrdiff_t>(cols), 1};
}

// The node count of the search where the build keeps one (a baseline build
// may not).
template <class W>
std::uint64_t nodes_of(const W& workspace) {
    if constexpr (requires { workspace.nodes; }) {
        return workspace.nodes;
    } else {
        return 0;
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: search_bench DIR TOLERANCE SECONDS MAX_POINTS OUT\n");
        return 2;
    }
    const std::string dir = argv[1];
    const double tolerance = std::atof(argv[2]);
    const double budget = std::atof(argv[3]);
    const std::size_t max_points = static_cast<std::size_t>(std::atoll(argv[4]));
    std::size_t n = 0, gates = 0, points = 0;
    {
        std::ifstream shape(dir + "/shape.txt");
        shape >> n >> gates >> points;
    }
    const auto c_gd = read(dir + "/c_gd.f64", n * gates);
    const auto c_dd_inv = read(dir + "/c_dd_inv.f64", n * n);
    const auto v_g = read(dir + "/v_g.f64", points * gates);
    const ConstMatrix v = view(v_g, points, gates);
    const ConstMatrix cg = view(c_gd, n, gates);
    const ConstMatrix ci = view(c_dd_inv, n, n);

    velmora::PointWorkspace workspace;
    std::vector<double> out;
    const auto start = std::chrono::steady_clock::now();
    double seconds = 0.0;
    std::size_t done = 0;
    std::uint64_t nodes = 0;
    while (done < points && done < max_points && (done == 0 || seconds < budget)) {
        out.resize((done + 1) * n);
        const std::uint64_t before = nodes_of(workspace.search);
        velmora::kernels::solve_point<0, 0, true>(done, out.data() + done * n, v, cg, ci,
                                                  tolerance, velmora::OpenRule{}, workspace);
        nodes += nodes_of(workspace.search) - before;
        ++done;
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    // The same points on every worker: long enough to be measured, at least
    // three runs, the median taken.
    const ConstMatrix first = view(v_g, done, gates);
    std::vector<double> pool_times;
    double pool_total = 0.0;
    while (pool_times.size() < 3 || (pool_total < 0.5 && pool_times.size() < 50)) {
        const auto t0 = std::chrono::steady_clock::now();
        const velmora::ResultMatrix result = velmora::ground_state_1d(first, cg, ci, tolerance);
        const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        pool_times.push_back(t);
        pool_total += t;
        for (std::size_t i = 0; i < done * n; ++i) {
            if (result.data()[i] != out[i] && !(result.data()[i] != result.data()[i])) {
                std::fprintf(stderr, "the pool's answer differs from the calling thread's\n");
                return 3;
            }
        }
    }
    std::sort(pool_times.begin(), pool_times.end());
    {
        std::ofstream answers(argv[5], std::ios::binary);
        answers.write(reinterpret_cast<const char*>(out.data()),
                      static_cast<std::streamsize>(out.size() * 8));
    }
    std::printf(
        "{\"points\": %zu, \"seconds\": %.6g, \"nodes\": %llu, \"pool_seconds\": %.6g, "
        "\"threads\": %zu}\n",
        done, seconds, static_cast<unsigned long long>(nodes), pool_times[pool_times.size() / 2],
        velmora::global_pool().size());
    return 0;
}
