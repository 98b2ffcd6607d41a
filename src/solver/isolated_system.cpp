#include "isolated_system.hpp"

#include "charge_rules.hpp"
#include "linear_algebra.hpp"
#include "point_kernels.hpp"
#include "rounding.hpp"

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

    const std::size_t width = n > n_dots ? n : n_dots;
    if (workspace.induced.size() < width) workspace.induced.resize(width);
    if (workspace.occupation.size() < width) workspace.occupation.resize(width);
    double* induced = workspace.induced.data();
    for (std::size_t d = 0; d < n_dots; ++d) {
        induced[d] = induced_occupation(c_gd, d, v, c_gd.cols);
    }
    const IsolatedRule rule{context.n_charge, share.data()};
    const double deficit = rule.deficit(induced, n_dots);

    double* occupation = workspace.occupation.data();
    bool ambiguous = false;
    for (std::size_t d = 0; d < n; ++d) {
        const double q = induced[n_dots == 1 ? 0 : d];
        const double correction = share[n_share == 1 ? 0 : d] * deficit;
        occupation[d] = rule.clamp(q + correction);
        ambiguous = ambiguous || is_ambiguous(occupation[d], context.tolerance);
    }

    if (!ambiguous) {
        if (n != n_dots) {
            fail_broadcast(n, n_dots);
        }
        for (std::size_t d = 0; d < n; ++d) {
            out[d] = round_half_away(occupation[d]);
        }
        return;
    }

    // Where the correction widened the occupation, the result cannot fit the
    // row whatever the comparison picks: every row fails, so only what the
    // comparison would check first (the shape of c_dd_inv) may decide the
    // failure before it, and no candidate is scored.
    if (n != n_dots) {
        check_energy_shape(context.c_dd_inv, n);
        fail_broadcast(n, n_dots);
    }
    std::vector<double> widened;
    double* solved = out.stride == 1 ? out.data : nullptr;
    if (solved == nullptr) {
        widened.resize(n);
        solved = widened.data();
    }
    kernels::resolve_point<0>(occupation, n, context.tolerance, context.c_dd_inv, rule, workspace,
                              solved);
    if (solved != out.data) {
        for (std::size_t d = 0; d < n; ++d) {
            out[d] = solved[d];
        }
    }
}

}  // namespace velmora
