#include "isolated_system.hpp"

#include <cmath>
#include <limits>

#include "candidates.hpp"
#include "linear_algebra.hpp"
#include "point_kernels.hpp"

namespace velmora {

std::vector<double> charge_share(ConstMatrix cdd) {
    std::vector<double> share(cdd.cols, 0.0);
    double total = 0.0;
    for (std::size_t r = 0; r < cdd.rows; ++r) {
        for (std::size_t c = 0; c < cdd.cols; ++c) {
            total += cdd(r, c);
        }
    }
    for (std::size_t c = 0; c < cdd.cols; ++c) {
        double column = 0.0;
        for (std::size_t r = 0; r < cdd.rows; ++r) {
            column += cdd(r, c);
        }
        share[c] = column / total;
    }
    return share;
}

void ground_state_point_isolated(std::size_t i, MutVector out, const IsolatedContext& context,
                                 const std::vector<double>& share, PointWorkspace& workspace) {
    const ConstVector v = context.v_g.row(i);
    const ConstMatrix c_gd = context.c_gd;
    const std::size_t n_dots = c_gd.rows;
    const std::size_t n_share = share.size();
    check_matvec(c_gd, v.size());

    // Adding the correction follows broadcasting: a one-entry operand is
    // stretched to the other's length, and other unequal lengths fail.
    std::size_t n = n_dots;
    if (n_share != n_dots) {
        if (n_share == 1) {
            n = n_dots;
        } else if (n_dots == 1) {
            n = n_share;
        } else {
            fail_incompatible_shapes(n_dots, n_share);
        }
    }

    workspace.reserve(n > n_dots ? n : n_dots);
    double* induced = workspace.induced.data();
    double induced_total = 0.0;
    for (std::size_t d = 0; d < n_dots; ++d) {
        induced[d] = row_dot(c_gd, d, v);
        induced_total += induced[d];
    }
    const double n_charge = context.n_charge;
    const double deficit = n_charge - induced_total;

    double* occupation = workspace.occupation.data();
    bool ambiguous = false;
    for (std::size_t d = 0; d < n; ++d) {
        const double q = induced[n_dots == 1 ? 0 : d];
        const double correction = share[n_share == 1 ? 0 : d] * deficit;
        const double x = q + correction;
        // Two steps: NaN and negatives to +0, then the upper bound n_charge,
        // which a NaN n_charge does not impose.
        const double s = x > 0.0 ? x : 0.0;
        const double clamped = n_charge < s ? n_charge : s;
        occupation[d] = clamped;
        ambiguous = ambiguous || is_ambiguous(clamped, context.tolerance);
    }

    if (!ambiguous) {
        if (n != n_dots) {
            fail_broadcast(n, n_dots);
        }
        for (std::size_t d = 0; d < n; ++d) {
            out[d] = std::round(occupation[d]);
        }
        return;
    }

    // Where the correction widened the occupation, the enumeration runs on
    // all its entries and the result fails to fit the row afterwards.
    std::vector<double> widened;
    double* solved = out.stride == 1 && n == n_dots ? out.data : nullptr;
    if (solved == nullptr) {
        widened.resize(n);
        solved = widened.data();
    }
    kernels::enumerate_point<0>(occupation, n, context.tolerance, context.c_dd_inv,
                                kernels::TotalCharge{true, n_charge}, workspace, solved);
    if (n != n_dots) {
        fail_broadcast(n, n_dots);
    }
    if (solved != out.data) {
        for (std::size_t d = 0; d < n; ++d) {
            out[d] = solved[d];
        }
    }
}

void ground_state_point_isolated(std::size_t i, MutVector out, const IsolatedContext& context) {
    PointWorkspace workspace;
    ground_state_point_isolated(i, out, context, charge_share(context.cdd), workspace);
}

}  // namespace velmora
