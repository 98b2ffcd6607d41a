// Ground state of one voltage point of a closed group of dots whose total
// charge is n_charge.
#pragma once

#include <cstddef>
#include <vector>

#include "point_workspace.hpp"
#include "views.hpp"

namespace velmora {

struct IsolatedContext {
    ConstMatrix v_g;       // n_points x n_gates
    double n_charge;
    ConstMatrix c_gd;      // n_dots x n_gates
    ConstMatrix cdd;       // used only through its column sums and its total
    ConstMatrix c_dd_inv;  // read only where a dot is ambiguous
    double tolerance;
};

// The part of the charge correction that does not depend on the point: the
// column sums of cdd, each divided by the total of all its entries. The
// correction of a point is this share times its charge deficit, which is the
// same arithmetic (division first, then multiplication) as forming it afresh.
std::vector<double> charge_share(ConstMatrix cdd);

// Solves point i and writes row i of the result into `out` (n_dots entries);
// `share` is charge_share(context.cdd).
void ground_state_point_isolated(std::size_t i, MutVector out, const IsolatedContext& context,
                                 const std::vector<double>& share, PointWorkspace& workspace);

}  // namespace velmora
