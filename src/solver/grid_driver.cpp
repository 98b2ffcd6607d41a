#include "grid_driver.hpp"

#include <array>
#include <cmath>
#include <cstddef>
#include <limits>
#include <utility>

#include "isolated_system.hpp"
#include "open_system.hpp"
#include "point_kernels.hpp"
#include "point_workspace.hpp"
#include "worker_pool.hpp"

namespace velmora {

namespace {

// Requests whose worst case is this many multiply-adds or fewer are solved on
// the calling thread: waking the workers would cost more than the work. Above
// that, one worker is woken for every so many, so that a small request does
// not pay for waking the whole pool.
constexpr double kInlineWork = 16384.0;
constexpr double kWorkPerWorker = 32768.0;

// How many workers a request is worth, from an upper bound of its arithmetic:
// every row's occupation plus, when a dot can be ambiguous at all, every
// candidate of every dot.
std::size_t useful_workers(std::size_t n_points, std::size_t n_dots, std::size_t n_gates,
                           double tolerance) {
    constexpr std::size_t kAll = std::numeric_limits<std::size_t>::max();
    double per_row = static_cast<double>(n_dots) * static_cast<double>(n_gates + 1);
    if (tolerance > 0.0) {
        if (n_dots >= 24) {
            return kAll;
        }
        per_row += static_cast<double>(std::size_t{1} << n_dots) *
                   static_cast<double>(n_dots * n_dots + 1);
    }
    const double work = static_cast<double>(n_points) * per_row;
    if (work <= kInlineWork) {
        return 0;
    }
    const double workers = std::ceil(work / kWorkPerWorker);
    return workers >= 1e9 ? kAll : static_cast<std::size_t>(workers);
}

// Kernels are unrolled for up to this many dots and gates.
constexpr std::size_t kUnrolled = 4;

template <class Table, class Make, std::size_t... I>
constexpr void fill_table(Table& table, Make make, std::index_sequence<I...>) {
    ((table[I / (kUnrolled + 1)][I % (kUnrolled + 1)] =
          make.template operator()<I / (kUnrolled + 1), I % (kUnrolled + 1)>()),
     ...);
}

// Picks the instantiation of `make` for (dots, gates), or the general one.
template <class Fn, class Make>
Fn select_kernel(Make make, std::size_t dots, std::size_t gates, std::size_t v_gates) {
    static const auto table = [&] {
        std::array<std::array<Fn, kUnrolled + 1>, kUnrolled + 1> t{};
        fill_table(t, make, std::make_index_sequence<(kUnrolled + 1) * (kUnrolled + 1)>{});
        return t;
    }();
    // A mismatch of gates must reach the general kernel, which reports it.
    if (dots == 0 || gates == 0 || dots > kUnrolled || gates > kUnrolled || gates != v_gates) {
        return table[0][0];
    }
    return table[dots][gates];
}

struct OpenRequest {
    ConstMatrix v_g, c_gd, c_dd_inv;
    double tolerance;
    ResultMatrix* result;
    std::size_t workers;
};

using OpenRunner = void (*)(const OpenRequest&);

template <std::size_t N, std::size_t G, bool MaybeAmbiguous>
void run_open(const OpenRequest& r) {
    if constexpr (N > 0 && G > 0) {
        for_each_block(
            r.v_g.rows, r.workers, [] { return PointWorkspace{}; },
            [&r](std::size_t begin, std::size_t end, PointWorkspace& workspace,
                 std::size_t& current) {
                kernels::open_block<N, G, MaybeAmbiguous>(begin, end, r.result->row(begin).data,
                                                          r.v_g, r.c_gd, r.c_dd_inv,
                                                          r.tolerance, workspace, current);
            });
        return;
    }
    for_each_row(
        r.v_g.rows, r.workers, [] { return PointWorkspace{}; },
        [&r](std::size_t i, PointWorkspace& workspace) {
            kernels::open_point<N, G, MaybeAmbiguous>(i, r.result->row(i).data, r.v_g, r.c_gd,
                                                      r.c_dd_inv, r.tolerance, workspace);
        });
}

struct IsolatedRequest {
    ConstMatrix v_g;
    double n_charge;
    ConstMatrix c_gd, cdd, c_dd_inv;
    double tolerance;
    const std::vector<double>* share;
    ResultMatrix* result;
    std::size_t workers;
};

using IsolatedRunner = void (*)(const IsolatedRequest&);

template <std::size_t N, std::size_t G, bool MaybeAmbiguous>
void run_isolated(const IsolatedRequest& r) {
    if constexpr (N > 0 && G > 0) {
        for_each_block(
            r.v_g.rows, r.workers, [] { return PointWorkspace{}; },
            [&r](std::size_t begin, std::size_t end, PointWorkspace& workspace,
                 std::size_t& current) {
                kernels::isolated_block<N, G, MaybeAmbiguous>(
                    begin, end, r.result->row(begin).data, r.v_g, r.n_charge, r.c_gd,
                    r.share->data(), r.c_dd_inv, r.tolerance, workspace, current);
            });
        return;
    }
    for_each_row(
        r.v_g.rows, r.workers, [] { return PointWorkspace{}; },
        [&r](std::size_t i, PointWorkspace& workspace) {
            kernels::isolated_point<N, G, MaybeAmbiguous>(
                i, r.result->row(i).data, r.v_g, r.n_charge, r.c_gd, r.share->data(),
                r.c_dd_inv, r.tolerance, workspace);
        });
}

void run_isolated_general(const IsolatedRequest& r) {
    const IsolatedContext context{r.v_g, r.n_charge, r.c_gd, r.cdd, r.c_dd_inv, r.tolerance};
    for_each_row(
        r.v_g.rows, r.workers, [] { return PointWorkspace{}; },
        [&](std::size_t i, PointWorkspace& workspace) {
            ground_state_point_isolated(i, r.result->row(i), context, *r.share, workspace);
        });
}

}  // namespace

ResultMatrix ground_state_1d(ConstMatrix v_g, ConstMatrix c_gd, ConstMatrix c_dd_inv,
                             double tolerance) {
    ResultMatrix result(v_g.rows, c_gd.rows);
    const OpenRequest request{
        v_g, c_gd, c_dd_inv, tolerance, &result,
        useful_workers(v_g.rows, c_gd.rows, c_gd.cols, tolerance)};
    // No dot can be ambiguous when tolerance <= 0 or is NaN.
    const bool maybe_ambiguous = tolerance > 0.0;
    const OpenRunner runner =
        maybe_ambiguous
            ? select_kernel<OpenRunner>([]<std::size_t N, std::size_t G>() -> OpenRunner {
                  return &run_open<N, G, true>;
              }, c_gd.rows, c_gd.cols, v_g.cols)
            : select_kernel<OpenRunner>([]<std::size_t N, std::size_t G>() -> OpenRunner {
                  return &run_open<N, G, false>;
              }, c_gd.rows, c_gd.cols, v_g.cols);
    runner(request);
    return result;
}

ResultMatrix ground_state_1d_isolated(ConstMatrix v_g, double n_charge, ConstMatrix c_gd,
                                      ConstMatrix cdd, ConstMatrix c_dd_inv,
                                      double tolerance) {
    ResultMatrix result(v_g.rows, c_gd.rows);
    const std::vector<double> share = charge_share(cdd);
    const IsolatedRequest request{
        v_g, n_charge, c_gd, cdd, c_dd_inv, tolerance, &share, &result,
        useful_workers(v_g.rows, c_gd.rows, c_gd.cols, tolerance)};
    // The specialised kernels need one correction entry per dot and
    // occupations that are non-negative with a positive sign: an n_charge of
    // -0.0 clamps entries to -0.0, whose rounding must keep the sign.
    if (share.size() != c_gd.rows || std::signbit(n_charge)) {
        run_isolated_general(request);
        return result;
    }
    const bool maybe_ambiguous = tolerance > 0.0;
    const IsolatedRunner runner =
        maybe_ambiguous
            ? select_kernel<IsolatedRunner>([]<std::size_t N, std::size_t G>() -> IsolatedRunner {
                  return &run_isolated<N, G, true>;
              }, c_gd.rows, c_gd.cols, v_g.cols)
            : select_kernel<IsolatedRunner>([]<std::size_t N, std::size_t G>() -> IsolatedRunner {
                  return &run_isolated<N, G, false>;
              }, c_gd.rows, c_gd.cols, v_g.cols);
    runner(request);
    return result;
}

}  // namespace velmora
