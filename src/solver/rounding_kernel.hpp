// Plain rounding of an open system's points, four points at a time.
//
// Where no dot can be ambiguous (tolerance <= 0 or NaN) a point is nothing
// but c_gd . v, the clamp at zero and a rounding: a few operations per dot,
// so the loads and stores of the voltage grid and the result set the pace,
// not the arithmetic, once four points share every instruction. Each lane
// performs exactly the operations of one point alone (the same sums in the
// same order, the same clamp and rounding), so the results are bit-identical
// to the point solvers'.
#pragma once

#include <cstddef>

#include "views.hpp"

namespace velmora {

// Rows [begin, end) of v_g into the row-major rows of `out` (out points at
// row `begin`), for 1 to 4 dots and 1 to 4 gates; `c` is c_gd row-major
// (dots x gates), whose gates match v_g's.
void round_open_rows(std::size_t dots, std::size_t gates, const double* c, ConstMatrix v_g,
                     std::size_t begin, std::size_t end, double* out) noexcept;

}  // namespace velmora
