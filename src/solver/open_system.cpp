/*
 * Solves one voltage point with the run-time-sized kernel, through a contiguous row, because the
 * kernel writes adjacent doubles while the output view may be strided.
 */
#include "open_system.hpp"

#include <vector>

#include "charge_rules.hpp"
#include "point_kernels.hpp"

namespace velmora {

void ground_state_point(std::size_t i, MutVector out, const OpenContext& context,
                        PointWorkspace& workspace) {
    // The kernel writes c_gd.rows entries here, so out must have exactly that many.
    std::vector<double> row(out.size());
    kernels::solve_point<0, 0, true>(i, row.data(), context.v_g, context.c_gd, context.c_dd_inv,
                                     context.tolerance, OpenRule{}, workspace);
    for (std::size_t d = 0; d < out.size(); ++d) {
        out[d] = row[d];
    }
}

void ground_state_point(std::size_t i, MutVector out, const OpenContext& context) {
    PointWorkspace workspace;
    ground_state_point(i, out, context, workspace);
}

}  // namespace velmora
