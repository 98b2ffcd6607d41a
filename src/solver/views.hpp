// Strided views over float64 memory that the solver never owns.
//
// Every loop of the solver reads its inputs through these records, so an input
// array is used in place whatever its layout: row-major, column-major,
// transposed, sliced with steps, reversed (negative strides) or broadcast
// (zero strides). Strides are counted in elements, not bytes.
#pragma once

#include <cstddef>

namespace velmora {

template <class T>
struct VectorView {
    T* data = nullptr;           // address of logical element 0
    std::size_t len = 0;
    std::ptrdiff_t stride = 1;   // elements between neighbours; may be <= 0

    T& operator[](std::size_t i) const noexcept {
        return data[static_cast<std::ptrdiff_t>(i) * stride];
    }
    std::size_t size() const noexcept { return len; }
};

template <class T>
struct MatrixView {
    T* data = nullptr;               // address of logical element [0, 0]
    std::size_t rows = 0;
    std::size_t cols = 0;
    std::ptrdiff_t row_stride = 0;   // elements between rows; may be <= 0
    std::ptrdiff_t col_stride = 0;   // elements between columns; may be <= 0

    T& operator()(std::size_t i, std::size_t j) const noexcept {
        return data[static_cast<std::ptrdiff_t>(i) * row_stride +
                    static_cast<std::ptrdiff_t>(j) * col_stride];
    }
    VectorView<T> row(std::size_t i) const noexcept {
        return {data + static_cast<std::ptrdiff_t>(i) * row_stride, cols, col_stride};
    }
};

using ConstMatrix = MatrixView<const double>;
using ConstVector = VectorView<const double>;
using MutVector = VectorView<double>;

}  // namespace velmora
