#include "result_matrix.hpp"

#include <cstdlib>
#include <limits>
#include <utility>

#include "failure.hpp"

namespace velmora {

ResultMatrix::ResultMatrix(std::size_t rows, std::size_t cols) : rows_(rows), cols_(cols) {
    std::size_t elements = 0;
    if (__builtin_mul_overflow(rows, cols, &elements) ||
        elements > static_cast<std::size_t>(std::numeric_limits<std::ptrdiff_t>::max()) /
                       sizeof(double)) {
        raise_internal_failure("capacity overflow");
    }
    capacity_ = elements;
    if (elements == 0) {
        return;  // no buffer: an empty matrix owns nothing
    }
    data_ = static_cast<double*>(std::calloc(elements, sizeof(double)));
    if (data_ == nullptr) {
        throw AllocationFailure(elements * sizeof(double));
    }
}

ResultMatrix::ResultMatrix(ResultMatrix&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      rows_(other.rows_),
      cols_(other.cols_),
      capacity_(std::exchange(other.capacity_, 0)) {}

ResultMatrix& ResultMatrix::operator=(ResultMatrix&& other) noexcept {
    if (this != &other) {
        free_result_buffer(data_);
        data_ = std::exchange(other.data_, nullptr);
        rows_ = other.rows_;
        cols_ = other.cols_;
        capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
}

ResultMatrix::~ResultMatrix() { free_result_buffer(data_); }

std::ptrdiff_t ResultMatrix::row_stride() const noexcept {
    return rows_ == 0 || cols_ == 0 ? 0 : static_cast<std::ptrdiff_t>(cols_);
}

std::ptrdiff_t ResultMatrix::col_stride() const noexcept {
    return rows_ == 0 || cols_ == 0 ? 0 : 1;
}

double* ResultMatrix::release() noexcept { return std::exchange(data_, nullptr); }

void free_result_buffer(double* buffer) noexcept { std::free(buffer); }

}  // namespace velmora
