// Exchange of arrays with NumPy.
//
// The module reaches NumPy through NumPy's own headers and C-API table, which
// it fetches on the first call that handles an array: importing velmora does
// not import NumPy. What callers see here takes plain Python objects; the
// NumPy types stay in the files that include numpy_headers.hpp.
#pragma once

#include "py_ref.hpp"

#include <array>
#include <cstddef>
#include <vector>

#include "result_matrix.hpp"
#include "views.hpp"

namespace velmora::module {

// Fetches NumPy's API table once. An internal failure "Failed to access NumPy
// array API capsule: ..." when NumPy cannot be reached; nothing is kept then,
// so the next call tries again.
void ensure_numpy_api();

// The name of the NumPy module that carries the shared borrow registry: NumPy
// 2 keeps its core under "numpy._core.multiarray" (the old name is a shim that
// warns on every attribute read); NumPy 1.x has only "numpy.core.multiarray".
// The API table must have been fetched.
const char* numpy_multiarray_name() noexcept;

// The other name of the same module, which a NumPy 2 process may also have
// loaded (its shim), or null where there is none.
const char* numpy_multiarray_shim_name() noexcept;

// Checks that `object` is a two-dimensional float64 NumPy array. Throws
// PythonError(TypeError) otherwise.
void check_array(PyObject* object);

// What an array that passed check_array() looked like then. Python code that
// runs later in the same call (a __float__ method, an import hook, a signal
// handler) can change any of it, so the call compares again before it reads.
struct ArrayLayout {
    char* data;
    Py_ssize_t dims[2];
    Py_ssize_t strides[2];
    PyObject* descr;  // borrowed; compared by address first
};
ArrayLayout layout_of(PyObject* array) noexcept;

// Whether `array` is still the float64 matrix `checked` describes: same data,
// two dimensions of the same lengths and strides, and a float64 dtype.
bool has_layout(PyObject* array, const ArrayLayout& checked) noexcept;

// The object that owns the memory of `array`: the end of its chain of array
// bases (the array itself when it has no base).
PyObject* memory_owner(PyObject* array) noexcept;

// Where the memory an array views lives: each object of its chain of bases,
// and the exporter behind a memoryview among them, with the memory it holds
// then (an array's data pointer and size in bytes, a non-array's buffer
// pointer and length). An array's own data pointer, shape and strides can
// stay as they were while the memory under them goes: an owner given new
// contents by __setstate__, a ctypes buffer resized (ctypes ignores buffer
// exports, and a memoryview over it keeps the old address). Recorded at the
// array's check, compared after the last Python code of the call; neither
// runs Python code.
class MemoryChain {
public:
    explicit MemoryChain(PyObject* array);
    bool unchanged(PyObject* array) const noexcept;

private:
    struct Link {
        PyObject* object;  // compared by address; the chain before it keeps it alive
        const void* data;
        Py_ssize_t bytes;
        bool operator==(const Link&) const = default;
    };
    // Chains of more than a few links are rare (NumPy collapses views of
    // views); they go to the vector.
    static constexpr std::size_t kInlineLinks = 4;
    static Link link_of(PyObject* object) noexcept;
    static PyObject* behind(PyObject* object, const Link& link) noexcept;
    static bool reaches_python(PyObject* object) noexcept;

    std::array<Link, kInlineLinks> inline_links_;  // the first count_ are set
    std::vector<Link> more_links_;
    std::size_t count_ = 0;
};

// Keeps the memory of an array where it is. NumPy refuses to resize an
// array that has a weak reference, and a buffer export stops an mmap from
// being closed or a bytearray from being resized; so the owner of the memory
// gets one of the two, whichever it supports. Owners that support neither
// cannot be moved by Python code that NumPy offers.
//
// An owner that is itself an array is pinned only on demand (hold()), before
// Python code runs while the array is in use: when its memory moves before
// that, the array's data pointer, shape or strides show it. A memory map
// does not show its closing, so any other owner is pinned at once.
class MemoryPin {
public:
    explicit MemoryPin(PyObject* array);
    MemoryPin(const MemoryPin&) = delete;
    MemoryPin& operator=(const MemoryPin&) = delete;
    ~MemoryPin();

    // Pins an owner that is an array; does nothing the second time.
    void hold() noexcept;

private:
    PyObject* owner_;  // borrowed: the array's chain of bases keeps it alive
    bool owner_is_array_;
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

// Copies such an array, element by element through its byte strides, into a
// new row-major matrix. Throws AllocationFailure (a MemoryError that names
// the size) when the copy cannot be had.
ResultMatrix aligned_copy(PyObject* array);

// A new NumPy array that adopts the matrix's buffer without copying.
PyRef wrap_result(ResultMatrix&& matrix);

}  // namespace velmora::module
