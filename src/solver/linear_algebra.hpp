// The few strided products the solvers need, with the shape failures that an
// n-dimensional array library would report for them.
#pragma once

#include <cstddef>
#include <string>

#include "failure.hpp"
#include "views.hpp"

namespace velmora {

std::string matmul_mismatch_message(std::size_t rows, std::size_t cols, std::size_t len);
std::string broadcast_message(std::size_t from, std::size_t to);
std::string incompatible_shapes_message(std::size_t a, std::size_t b);
inline constexpr const char* kDotLengthMessage = "assertion failed: self.len() == rhs.len()";

// The isolated system's charge correction (one entry per column of cdd) added
// to the induced occupation (one entry per dot): a vector of `from` entries
// that does not fit a row of `to`, or two lengths that cannot be broadcast.
[[noreturn]] inline void fail_broadcast(std::size_t from, std::size_t to) {
    raise_internal_failure(broadcast_message(from, to));
}
[[noreturn]] inline void fail_incompatible_shapes(std::size_t a, std::size_t b) {
    raise_internal_failure(incompatible_shapes_message(a, b));
}

// Fails as a matrix-vector product of `a` with a vector of `len` entries
// would, before any arithmetic: the columns must match the vector, and the
// product then has `a.rows` entries.
inline void check_matvec(ConstMatrix a, std::size_t len) {
    if (a.cols != len) {
        raise_internal_failure(matmul_mismatch_message(a.rows, a.cols, len));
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

inline void check_energy_shape(ConstMatrix c, std::size_t n) {
    check_matvec(c, n);
    if (c.rows != n) {
        raise_internal_failure(kDotLengthMessage);
    }
}

}  // namespace velmora
