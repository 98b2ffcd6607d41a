// Small owning matrices for the solver tests.
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "failure.hpp"
#include "views.hpp"

namespace velmora::testing {

// Keeps a matrix's values in one vector and describes them to the solvers through strided views.
// Nothing records the storage order, so view() fits row-major data and fortran_view() fits only
// the copy that fortran() returns. failure_message() separately turns an expected InternalFailure
// into text to compare.
struct Matrix {
    std::vector<double> data;
    std::size_t rows = 0;
    std::size_t cols = 0;

    // Empty values give r * c zeros; otherwise the length must already be r * c, as it is not
    // checked.
    Matrix(std::size_t r, std::size_t c, std::vector<double> values = {})
        : data(values.empty() ? std::vector<double>(r * c, 0.0) : std::move(values)),
          rows(r),
          cols(c) {}
    Matrix(std::initializer_list<std::initializer_list<double>> init) {
        rows = init.size();
        // The first row sets the width, so the others must match it.
        cols = rows == 0 ? 0 : init.begin()->size();
        for (const auto& row : init) data.insert(data.end(), row.begin(), row.end());
    }
    static Matrix identity(std::size_t n) {
        Matrix m(n, n);
        for (std::size_t i = 0; i < n; ++i) m.data[i * n + i] = 1.0;
        return m;
    }
    ConstMatrix view() const {
        return {data.data(), rows, cols, static_cast<std::ptrdiff_t>(cols), 1};
    }
    // The same logical matrix stored column-major.
    Matrix fortran() const {
        // In a 2 x 3 matrix, entry (0, 1) moves from index 1 to 1 * 2 + 0 = 2.
        Matrix m(rows, cols);
        for (std::size_t i = 0; i < rows; ++i)
            for (std::size_t j = 0; j < cols; ++j) m.data[j * rows + i] = data[i * cols + j];
        return m;
    }
    ConstMatrix fortran_view() const {
        return {data.data(), rows, cols, 1, static_cast<std::ptrdiff_t>(rows)};
    }
};

// Runs `f` and returns the message of the InternalFailure it throws.
template <class F>
std::string failure_message(F&& f) {
    try {
        f();
    } catch (const InternalFailure& failure) {
        return failure.message();
    }
    // Reached only if f returns normally; other exception types propagate.
    ADD_FAILURE() << "no internal failure was raised";
    return {};
}

}  // namespace velmora::testing
