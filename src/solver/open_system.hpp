// Ground state of one voltage point of dots that exchange electrons freely
// with their reservoirs.
#pragma once

#include <cstddef>

#include "point_workspace.hpp"
#include "views.hpp"

namespace velmora {

struct OpenContext {
    ConstMatrix v_g;       // n_points x n_gates
    ConstMatrix c_gd;      // n_dots x n_gates
    ConstMatrix c_dd_inv;  // n_dots x n_dots, read only where a dot is ambiguous
    double tolerance;
};

// Solves point i and writes row i of the result into `out` (n_dots entries).
void ground_state_point(std::size_t i, MutVector out, const OpenContext& context,
                        PointWorkspace& workspace);
void ground_state_point(std::size_t i, MutVector out, const OpenContext& context);

}  // namespace velmora
