#include "grid_driver.hpp"

#include <cstddef>

#include "isolated_system.hpp"
#include "open_system.hpp"
#include "point_workspace.hpp"
#include "worker_pool.hpp"

namespace velmora {

namespace {

// Requests whose worst case is this many multiply-adds or fewer are solved on
// the calling thread: waking the workers would cost more than the work.
constexpr double kInlineWork = 16384.0;

// An upper bound of a request's arithmetic: every row's occupation plus, when
// a dot can be ambiguous at all, every candidate of every dot.
bool small_enough_to_run_inline(std::size_t n_points, std::size_t n_dots, std::size_t n_gates,
                                double tolerance) {
    double per_row = static_cast<double>(n_dots) * static_cast<double>(n_gates + 1);
    if (tolerance > 0.0) {
        if (n_dots >= 24) {
            return false;
        }
        per_row += static_cast<double>(std::size_t{1} << n_dots) *
                   static_cast<double>(n_dots * n_dots + 1);
    }
    return static_cast<double>(n_points) * per_row <= kInlineWork;
}

}  // namespace

ResultMatrix ground_state_1d(ConstMatrix v_g, ConstMatrix c_gd, ConstMatrix c_dd_inv,
                             double tolerance) {
    ResultMatrix result(v_g.rows, c_gd.rows);
    const OpenContext context{v_g, c_gd, c_dd_inv, tolerance};
    const bool inline_ok = small_enough_to_run_inline(v_g.rows, c_gd.rows, c_gd.cols, tolerance);
    for_each_row(
        v_g.rows, inline_ok, [] { return PointWorkspace{}; },
        [&](std::size_t i, PointWorkspace& workspace) {
            ground_state_point(i, result.row(i), context, workspace);
        });
    return result;
}

ResultMatrix ground_state_1d_isolated(ConstMatrix v_g, double n_charge, ConstMatrix c_gd,
                                      ConstMatrix cdd, ConstMatrix c_dd_inv,
                                      double tolerance) {
    ResultMatrix result(v_g.rows, c_gd.rows);
    const IsolatedContext context{v_g, n_charge, c_gd, cdd, c_dd_inv, tolerance};
    const std::vector<double> share = charge_share(cdd);
    const bool inline_ok = small_enough_to_run_inline(v_g.rows, c_gd.rows, c_gd.cols, tolerance);
    for_each_row(
        v_g.rows, inline_ok, [] { return PointWorkspace{}; },
        [&](std::size_t i, PointWorkspace& workspace) {
            ground_state_point_isolated(i, result.row(i), context, share, workspace);
        });
    return result;
}

}  // namespace velmora
