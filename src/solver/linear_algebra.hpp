// The few strided products the solvers need, with the shape failures that an
// n-dimensional array library would report for them.
#pragma once

#include <cstddef>

#include "failure.hpp"
#include "views.hpp"

namespace velmora {

// The isolated system's charge correction (one entry per column of cdd) added
// to the induced occupation (one entry per dot): a vector of `from` entries
// that does not fit a row of `to`, or two lengths that cannot be broadcast.
[[noreturn]] inline void fail_broadcast(std::size_t from, std::size_t to) {
    throw ShapeFailure(ShapeFailure::Kind::share_broadcast, from, to, 0);
}
[[noreturn]] inline void fail_incompatible_shapes(std::size_t a, std::size_t b) {
    throw ShapeFailure(ShapeFailure::Kind::share_incompatible, a, b, 0);
}

// Fails as a matrix-vector product of `a` (c_gd) with a vector of `len`
// entries (a row of v_g) would, before any arithmetic: the columns must match
// the vector, and the product then has `a.rows` entries.
inline void check_matvec(ConstMatrix a, std::size_t len) {
    if (a.cols != len) {
        throw ShapeFailure(ShapeFailure::Kind::gate_columns, a.rows, a.cols, len);
    }
}

// Sum of a(row, e) * x[e] for ascending e, from 0.0; the one summation order
// that every candidate's energy is evaluated in.
inline double row_dot(ConstMatrix a, std::size_t row, const double* x) noexcept {
    const double* p = a.data + static_cast<std::ptrdiff_t>(row) * a.row_stride;
    double acc = 0.0;
    for (std::size_t e = 0; e < a.cols; ++e) {
        acc += p[static_cast<std::ptrdiff_t>(e) * a.col_stride] * x[e];
    }
    return acc;
}

inline double row_dot(ConstMatrix a, std::size_t row, ConstVector x) noexcept {
    const double* p = a.data + static_cast<std::ptrdiff_t>(row) * a.row_stride;
    double acc = 0.0;
    for (std::size_t e = 0; e < a.cols; ++e) {
        acc += p[static_cast<std::ptrdiff_t>(e) * a.col_stride] * x[e];
    }
    return acc;
}

// c_dd_inv against the n dots of a point: the product c . delta needs n
// columns, the energy's inner product then n rows.
inline void check_energy_shape(ConstMatrix c, std::size_t n) {
    if (c.cols != n) {
        throw ShapeFailure(ShapeFailure::Kind::energy_columns, c.rows, c.cols, n);
    }
    if (c.rows != n) {
        throw ShapeFailure(ShapeFailure::Kind::energy_rows, c.rows, c.cols, n);
    }
}

}  // namespace velmora
