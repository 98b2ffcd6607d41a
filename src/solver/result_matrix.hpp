// The owned, row-major float64 matrix that a driver returns (and that the
// boundary reads an unaligned input through).
//
// The buffer comes from calloc: large zero-filled requests are served by fresh
// pages that the kernel zeroes on first touch, so the zeros cost no pass of
// their own before the rows are written. Ownership moves to the caller with
// release(); the boundary hands the buffer to Python without copying, and
// free_result_buffer() is the matching deallocation.
#pragma once

#include <cstddef>

#include "views.hpp"

namespace velmora {

class ResultMatrix {
public:
    // Zero-filled rows x cols. Throws AllocationFailure: "capacity overflow"
    // when the element count or byte size cannot be represented, its size when
    // the memory cannot be had.
    ResultMatrix(std::size_t rows, std::size_t cols);
    ResultMatrix(const ResultMatrix&) = delete;
    ResultMatrix& operator=(const ResultMatrix&) = delete;
    ResultMatrix(ResultMatrix&& other) noexcept;
    ResultMatrix& operator=(ResultMatrix&& other) noexcept;
    ~ResultMatrix();

    std::size_t rows() const noexcept { return rows_; }
    std::size_t cols() const noexcept { return cols_; }
    std::size_t capacity() const noexcept { return capacity_; }  // in elements
    // Element strides: (cols, 1), or (0, 0) when the matrix is empty.
    std::ptrdiff_t row_stride() const noexcept;
    std::ptrdiff_t col_stride() const noexcept;
    double* data() const noexcept { return data_; }

    MutVector row(std::size_t i) const noexcept {
        return {data_ + i * cols_, cols_, 1};
    }

    // Gives up ownership of the buffer; the caller frees it with
    // free_result_buffer().
    double* release() noexcept;

private:
    double* data_ = nullptr;
    std::size_t rows_ = 0;
    std::size_t cols_ = 0;
    std::size_t capacity_ = 0;
};

void free_result_buffer(double* buffer) noexcept;

}  // namespace velmora
