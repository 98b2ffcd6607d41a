#include "grid_driver.hpp"

#include <array>
#include <cmath>
#include <cstddef>
#include <type_traits>
#include <utility>

#include "isolated_system.hpp"
#include "point_kernels.hpp"
#include "point_workspace.hpp"
#include "rounding_kernel.hpp"
#include "charge_rules.hpp"
#include "worker_pool.hpp"

namespace velmora {

namespace {

// Requests whose worst case is this many multiply-adds or fewer are solved on
// the calling thread: waking the workers would cost more than the work. Above
// that, one worker is woken for every so many, so that a small request does
// not pay for waking the whole pool.
constexpr double kInlineWork = 16384.0;
constexpr double kWorkPerWorker = 32768.0;

// What the energy comparison of one point costs at most, in multiply-adds,
// when all of its n dots are ambiguous. Below kSearchFrom dots every
// candidate is scored: 2^n of n^2 + 1 each. From there on the pruned search
// runs, whose cost benchmarks/many_dots.py measures on realistic chains,
// ladders and grids of 16 to 100 dots at tolerance 0.5: about 1e4 at 16 dots,
// 5e4 on a 6 x 6 grid, 1e5 to 6e6 at 64 dots (chain to grid). 4 n^2 2^(n/5)
// lies above every one of them (grids the nearest, within 20 times) and
// grows by 1.15 a dot, as the grids' cost does.
double point_work(std::size_t n) {
    const double n2 = static_cast<double>(n) * static_cast<double>(n) + 1.0;
    if (n < kernels::kSearchFrom) {
        return static_cast<double>(std::size_t{1} << n) * n2;
    }
    return 4.0 * n2 * std::exp2(0.2 * static_cast<double>(n));
}

// How many workers a request is worth, from an estimate of its arithmetic:
// every row's occupation plus, when a dot can be ambiguous at all, the
// energy comparison of every dot.
std::size_t useful_workers(std::size_t n_points, std::size_t n_dots, std::size_t n_gates,
                           double tolerance) {
    double per_row = static_cast<double>(n_dots) * static_cast<double>(n_gates + 1);
    if (tolerance > 0.0) {
        per_row += point_work(n_dots);
    }
    const double work = static_cast<double>(n_points) * per_row;
    if (work <= kInlineWork) {
        return 0;
    }
    const double workers = std::ceil(work / kWorkPerWorker);
    return workers >= 1e9 ? kAllWorkers : static_cast<std::size_t>(workers);
}

// Kernels are unrolled for 1 to this many dots and gates.
constexpr std::size_t kUnrolled = 4;

// One request: the matrices, the tolerance, the system's rule, the result and
// how many workers it is worth.
template <class Rule>
struct Request {
    ConstMatrix v_g, c_gd, c_dd_inv;
    double tolerance;
    Rule rule;
    ResultMatrix* result;
    std::size_t workers;
    std::uint64_t id = new_request_id();
};

template <class Rule>
using Runner = void (*)(const Request<Rule>&);

// Unrolled for N dots and G gates: blocks of points.
template <std::size_t N, std::size_t G, bool MaybeAmbiguous, class Rule>
void run_unrolled(const Request<Rule>& r) {
    if constexpr (!MaybeAmbiguous && std::is_same_v<Rule, OpenRule>) {
        // Nothing but rounding: four points share every instruction.
        double c[N * G];
        for (std::size_t d = 0; d < N; ++d)
            for (std::size_t e = 0; e < G; ++e) c[d * G + e] = r.c_gd(d, e);
        for_each_block(
            r.v_g.rows, r.workers, [] { return 0; },
            [&r, &c](std::size_t begin, std::size_t end, int, std::size_t&) {
                round_open_rows(N, G, c, r.v_g, begin, end, r.result->row(begin).data);
            });
        return;
    }
    for_each_block(
        r.v_g.rows, r.workers, [&r] { return &thread_workspace(r.id); },
        [&r](std::size_t begin, std::size_t end, PointWorkspace* workspace, std::size_t& current) {
            kernels::solve_block<N, G, MaybeAmbiguous>(begin, end, r.result->row(begin).data,
                                                       r.v_g, r.c_gd, r.c_dd_inv, r.tolerance,
                                                       r.rule, *workspace, current);
        });
}

// Any number of dots and gates: one point at a time.
template <bool MaybeAmbiguous, class Rule>
void run_general(const Request<Rule>& r) {
    for_each_row(
        r.v_g.rows, r.workers, [&r] { return &thread_workspace(r.id); },
        [&r](std::size_t i, PointWorkspace* workspace) {
            kernels::solve_point<0, 0, MaybeAmbiguous>(i, r.result->row(i).data, r.v_g, r.c_gd,
                                                       r.c_dd_inv, r.tolerance, r.rule,
                                                       *workspace);
        });
}

template <bool MaybeAmbiguous, class Rule, std::size_t... I>
constexpr auto unrolled_table(std::index_sequence<I...>) {
    return std::array<Runner<Rule>, sizeof...(I)>{
        &run_unrolled<I / kUnrolled + 1, I % kUnrolled + 1, MaybeAmbiguous, Rule>...};
}

// The kernel for (dots, gates): an unrolled one where it exists and the
// gates of v_g match c_gd (a mismatch must reach the general kernel, which
// reports it), the general one otherwise. No dot can be ambiguous when
// tolerance <= 0 or is NaN.
template <class Rule, bool MaybeAmbiguous>
Runner<Rule> select_kernel(std::size_t dots, std::size_t gates, std::size_t v_gates) {
    static constexpr auto table = unrolled_table<MaybeAmbiguous, Rule>(
        std::make_index_sequence<kUnrolled * kUnrolled>{});
    if (dots == 0 || gates == 0 || dots > kUnrolled || gates > kUnrolled || gates != v_gates) {
        return &run_general<MaybeAmbiguous, Rule>;
    }
    return table[(dots - 1) * kUnrolled + (gates - 1)];
}

template <class Rule>
void run(const Request<Rule>& request) {
    const std::size_t dots = request.c_gd.rows;
    const std::size_t gates = request.c_gd.cols;
    const Runner<Rule> runner =
        request.tolerance > 0.0
            ? select_kernel<Rule, true>(dots, gates, request.v_g.cols)
            : select_kernel<Rule, false>(dots, gates, request.v_g.cols);
    runner(request);
}

void run_isolated_general(const IsolatedContext& context, const std::vector<double>& share,
                          ResultMatrix& result, std::size_t workers) {
    const std::uint64_t id = new_request_id();
    for_each_row(
        context.v_g.rows, workers, [id] { return &thread_workspace(id); },
        [&](std::size_t i, PointWorkspace* workspace) {
            ground_state_point_isolated(i, result.row(i), context, share, *workspace);
        });
}

}  // namespace

ResultMatrix ground_state_1d(ConstMatrix v_g, ConstMatrix c_gd, ConstMatrix c_dd_inv,
                             double tolerance) {
    ResultMatrix result(v_g.rows, c_gd.rows);
    run(Request<OpenRule>{v_g, c_gd, c_dd_inv, tolerance, OpenRule{}, &result,
                          useful_workers(v_g.rows, c_gd.rows, c_gd.cols, tolerance)});
    return result;
}

ResultMatrix ground_state_1d_isolated(ConstMatrix v_g, double n_charge, ConstMatrix c_gd,
                                      ConstMatrix cdd, ConstMatrix c_dd_inv,
                                      double tolerance) {
    ResultMatrix result(v_g.rows, c_gd.rows);
    const std::vector<double> share = charge_share(cdd);
    const std::size_t workers = useful_workers(v_g.rows, c_gd.rows, c_gd.cols, tolerance);
    // The shared kernels need one correction entry per dot and occupations
    // that are non-negative with a positive sign: an n_charge of -0.0 clamps
    // entries to -0.0, whose rounding must keep the sign. Everything else
    // takes the point solver that broadcasts the correction.
    if (share.size() != c_gd.rows || std::signbit(n_charge)) {
        const IsolatedContext context{v_g, n_charge, c_gd, cdd, c_dd_inv, tolerance};
        run_isolated_general(context, share, result, workers);
        return result;
    }
    run(Request<IsolatedRule>{v_g, c_gd, c_dd_inv, tolerance,
                              IsolatedRule{n_charge, share.data()}, &result, workers});
    return result;
}

}  // namespace velmora
