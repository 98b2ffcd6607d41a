// Exchange of arrays with NumPy.
//
// The module does not link against NumPy and does not include its headers: it
// reaches NumPy only through the C-API table that NumPy publishes in a capsule,
// fetched on the first call that needs it, and reads array objects through the
// few leading fields that are laid out the same in NumPy 1.x and 2.x.
#pragma once

#include "py_ref.hpp"

#include <cstdint>
#include <vector>

#include "result_matrix.hpp"
#include "views.hpp"

namespace velmora::module {

using npy_intp = Py_ssize_t;

inline constexpr int kNpyDouble = 12;
inline constexpr int kNpyArrayWriteable = 0x400;

// Leading fields of NumPy's array object.
struct ArrayObjectPrefix {
    PyObject_HEAD
    char* data;
    int nd;
    npy_intp* dimensions;
    npy_intp* strides;
    PyObject* base;
    PyObject* descr;
    int flags;
};

inline ArrayObjectPrefix* as_array(PyObject* array) noexcept {
    return reinterpret_cast<ArrayObjectPrefix*>(array);
}

// The entries of NumPy's C-API table that the module uses.
class NumpyApi {
public:
    explicit NumpyApi(void** table) noexcept;

    PyTypeObject* array_type() const noexcept { return array_type_; }
    bool is_array(PyObject* object) const noexcept;

    // New reference to the built-in descriptor of `type_num`, or null.
    PyObject* descr_from_type(int type_num) const noexcept;
    bool equiv_types(PyObject* descr1, PyObject* descr2) const noexcept;
    // Steals `descr`.
    PyObject* new_from_descr(PyTypeObject* subtype, PyObject* descr, int nd, npy_intp* dims,
                             npy_intp* strides, void* data, int flags,
                             PyObject* obj) const noexcept;
    // Steals `base`, also on failure.
    int set_base_object(PyObject* array, PyObject* base) const noexcept;

    // Element size of a descriptor, whose layout differs between 1.x and 2.x.
    npy_intp element_size(PyObject* descr) const noexcept;

private:
    void** table_;
    PyTypeObject* array_type_;
    bool descr_layout_2_;
};

// The API table, fetched and cached on the first use. An internal failure
// "Failed to access NumPy array API capsule: ..." when NumPy cannot be reached;
// nothing is cached then, so the next call tries again.
const NumpyApi& numpy_api();

// NumPy's core module "numpy.core.multiarray" (or "numpy._core.multiarray"
// where the former cannot be imported). Throws PythonError.
PyRef import_numpy_multiarray();

// Checks that `object` is a two-dimensional float64 NumPy array. Throws
// PythonError(TypeError) otherwise.
void check_array(PyObject* object);

// What an array that passed check_array() looked like then. Python code that
// runs later in the same call (a __float__ method, an import hook, a signal
// handler) can change any of it, so the call compares again before it reads.
struct ArrayLayout {
    char* data;
    npy_intp dims[2];
    npy_intp strides[2];
    PyObject* descr;  // borrowed; compared by address first
};
ArrayLayout layout_of(PyObject* array) noexcept;

// Whether `array` is still the float64 matrix `checked` describes: same data,
// two dimensions of the same lengths and strides, and a float64 dtype.
bool has_layout(PyObject* array, const ArrayLayout& checked) noexcept;

// The object that owns the memory of `array`: the end of its chain of array
// bases (the array itself when it has no base).
PyObject* memory_owner(const NumpyApi& api, PyObject* array) noexcept;

// Keeps the memory of an array where it is while the object lives. NumPy
// refuses to resize an array that has a weak reference, and a buffer export
// stops an mmap from being closed or a bytearray from being resized; so the
// owner of the memory gets one of the two, whichever it supports. Owners that
// support neither cannot be moved by Python code that NumPy offers.
class MemoryPin {
public:
    MemoryPin() noexcept = default;
    explicit MemoryPin(PyObject* array);
    MemoryPin(const MemoryPin&) = delete;
    MemoryPin& operator=(const MemoryPin&) = delete;
    MemoryPin(MemoryPin&& other) noexcept;
    MemoryPin& operator=(MemoryPin&&) = delete;
    ~MemoryPin();

private:
    PyRef weak_;
    Py_buffer buffer_{};
    bool exported_ = false;
};

// Whether an array that passed check_array() must be read through a copy:
// its data pointer or a stepped stride is not a multiple of 8 bytes.
bool needs_aligned_copy(PyObject* array) noexcept;

// Read-only view of an array that passed check_array() and needs no copy.
// Cannot fail.
ConstMatrix matrix_view(PyObject* array) noexcept;

// Copies such an array, element by element through its byte strides, into
// row-major `storage` and returns the view of the copy. Throws
// AllocationFailure (a MemoryError that names the size) when the copy cannot
// be had.
ConstMatrix aligned_copy(PyObject* array, std::vector<double>& storage);

// A new NumPy array that adopts the matrix's buffer without copying.
PyRef wrap_result(ResultMatrix&& matrix);

}  // namespace velmora::module
