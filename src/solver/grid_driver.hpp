// Grid drivers: one call of a Python function becomes one independent problem
// per voltage point, solved in parallel on the process-wide worker pool.
//
// The drivers neither copy nor validate their inputs; shape mismatches surface
// as ShapeFailure from the per-point solvers (which check only what a point
// uses), and the failure of the lowest-indexed failing row is the one that
// reaches the caller.
#pragma once

#include "result_matrix.hpp"
#include "views.hpp"

namespace velmora {

// Open system: result has rows(v_g) x rows(c_gd) entries.
ResultMatrix ground_state_1d(ConstMatrix v_g, ConstMatrix c_gd, ConstMatrix c_dd_inv,
                             double tolerance);

// Closed group of dots with total charge n_charge: same shape of result.
ResultMatrix ground_state_1d_isolated(ConstMatrix v_g, double n_charge, ConstMatrix c_gd,
                                      ConstMatrix cdd, ConstMatrix c_dd_inv,
                                      double tolerance);

}  // namespace velmora
