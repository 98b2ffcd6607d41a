#include "open_system.hpp"

#include <cmath>
#include <limits>

#include "candidates.hpp"
#include "linear_algebra.hpp"

namespace velmora {

void ground_state_point(std::size_t i, MutVector out, const OpenContext& context,
                        PointWorkspace& workspace) {
    const ConstVector v = context.v_g.row(i);
    const ConstMatrix c_gd = context.c_gd;
    const std::size_t n = c_gd.rows;
    check_matvec(c_gd, v.size());

    workspace.reserve(n);
    double* occupation = workspace.occupation.data();
    bool ambiguous = false;
    for (std::size_t d = 0; d < n; ++d) {
        const double induced = row_dot(c_gd, d, v);
        // NaN, -0 and -inf all become +0; +inf stays.
        const double clamped = induced > 0.0 ? induced : 0.0;
        occupation[d] = clamped;
        ambiguous = ambiguous || is_ambiguous(clamped, context.tolerance);
    }

    if (!ambiguous) {
        for (std::size_t d = 0; d < n; ++d) {
            out[d] = std::round(occupation[d]);
        }
        return;
    }

    const ConstMatrix c_dd_inv = context.c_dd_inv;
    check_energy_shape(c_dd_inv, n);
    double* offset = workspace.offset.data();
    double* best_offset = workspace.best_offset.data();
    for (std::size_t d = 0; d < n; ++d) {
        offset[d] = 0.0;
        best_offset[d] = 0.0;
    }
    double best_energy = std::numeric_limits<double>::max();
    const ConstVector n_cont{occupation, n, 1};
    ChargeCandidates candidates(n_cont, context.tolerance, workspace.candidates);
    const MutVector offset_view{offset, n, 1};
    while (candidates.next(offset_view)) {
        const double energy = candidate_energy(c_dd_inv, offset);
        if (energy < best_energy) {
            best_energy = energy;
            for (std::size_t d = 0; d < n; ++d) {
                best_offset[d] = offset[d];
            }
        }
    }
    for (std::size_t d = 0; d < n; ++d) {
        out[d] = occupation[d] + best_offset[d];
    }
}

void ground_state_point(std::size_t i, MutVector out, const OpenContext& context) {
    PointWorkspace workspace;
    ground_state_point(i, out, context, workspace);
}

}  // namespace velmora
