// The few strided products the solvers need, with the shape failures that an
// n-dimensional array library would report for them.
#pragma once

#include <cstddef>
#include <cstring>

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

// Sum of c[e * c_stride] * v[e * v_stride] for e = 0 .. count - 1 in
// ascending order from zero: the one order in which c_gd . v is formed on
// every path (one point, a block of points, four points a vector), so that
// all of them give the same bits. T is double, or a GCC vector of doubles
// holding one point per lane (`v` then points at the first lane of
// contiguous lanes); the coefficients are doubles.
template <class T>
[[gnu::always_inline]] inline void dot_ascending(std::size_t count, const double* c,
                                                 std::ptrdiff_t c_stride, const double* v,
                                                 std::ptrdiff_t v_stride, T& acc) noexcept {
    acc = T{};
    for (std::size_t e = 0; e < count; ++e) {
        T value;
        std::memcpy(&value, v + static_cast<std::ptrdiff_t>(e) * v_stride, sizeof value);
        acc += c[static_cast<std::ptrdiff_t>(e) * c_stride] * value;
    }
}

// (c_gd . v)[d] over the first g gates.
inline double induced_occupation(ConstMatrix c_gd, std::size_t d, ConstVector v,
                                 std::size_t g) noexcept {
    double acc;
    dot_ascending(g, c_gd.data + static_cast<std::ptrdiff_t>(d) * c_gd.row_stride,
                  c_gd.col_stride, v.data, v.stride, acc);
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
