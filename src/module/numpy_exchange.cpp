#define VELMORA_DEFINES_NUMPY_API
#include "numpy_headers.hpp"

#include "numpy_exchange.hpp"

#include <cstddef>
#include <cstring>
#include <string>
#include <utility>

#include "errors.hpp"
#include "failure.hpp"
#include "messages.hpp"

namespace velmora::module {
namespace {

static_assert(sizeof(npy_intp) == sizeof(Py_ssize_t));


// Set once the API table has been fetched and checked; kept until the
// process ends.
bool g_api_ready = false;

// The float64 descriptor: a built-in one, alive as long as NumPy is.
PyArray_Descr* g_float64 = nullptr;

// Whether a descriptor is float64: the built-in one, or one NumPy holds
// equivalent to it (another object for '<f8').
bool is_float64(PyArray_Descr* descr) noexcept {
    return descr == g_float64 || PyArray_EquivTypes(descr, g_float64);
}

// The result array's owner of its buffer.
struct ResultBufferOwner {
    PyObject_HEAD
    double* data;
    void (*free_buffer)(double*) noexcept;
};

void free_placeholder(double* buffer) noexcept { delete[] buffer; }

void result_buffer_dealloc(PyObject* self) {
    unraisable_guard([self] {
        auto* owner = reinterpret_cast<ResultBufferOwner*>(self);
        if (owner->free_buffer != nullptr && owner->data != nullptr) {
            owner->free_buffer(std::exchange(owner->data, nullptr));
        }
        PyTypeObject* type = Py_TYPE(self);
        type->tp_free(self);
        Py_DECREF(type);  // instances of a heap type hold a reference to it
    });
}

PyType_Slot g_result_buffer_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(&result_buffer_dealloc)},
    {Py_tp_doc, const_cast<char*>(messages::kResultOwnerDoc)},
    {0, nullptr},
};

PyType_Spec g_result_buffer_spec = {
    messages::kResultOwnerName,
    static_cast<int>(sizeof(ResultBufferOwner)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    g_result_buffer_slots,
};

PyTypeObject* g_result_buffer_type = nullptr;

PyTypeObject* result_buffer_type() {
    if (g_result_buffer_type == nullptr) {
        PyObject* type = PyType_FromSpec(&g_result_buffer_spec);
        if (type == nullptr) {
            if (PyErr_Occurred()) {
                PyErr_Print();
            }
            raise_internal_failure(messages::kResultOwnerTypeFailed);
        }
        g_result_buffer_type = reinterpret_cast<PyTypeObject*>(type);
    }
    return g_result_buffer_type;
}

[[noreturn]] void raise_python_api_call_failed() {
    if (PyErr_Occurred()) {
        PyErr_Print();
    }
    raise_internal_failure(messages::kPythonApiCallFailed);
}

}  // namespace

const char* numpy_multiarray_name() noexcept {
    return PyArray_RUNTIME_VERSION >= NPY_2_0_API_VERSION ? "numpy._core.multiarray"
                                                          : "numpy.core.multiarray";
}

const char* numpy_multiarray_shim_name() noexcept {
    return PyArray_RUNTIME_VERSION >= NPY_2_0_API_VERSION ? "numpy.core.multiarray" : nullptr;
}

void ensure_numpy_api() {
    if (g_api_ready) {
        return;
    }
    // NumPy's own import: the table of numpy._core._multiarray_umath (or of
    // numpy.core._multiarray_umath on 1.x), with its ABI and API version
    // checks. A failed check leaves the table pointer set; it is cleared so
    // that the next call tries again.
    if (_import_array() < 0) {
        PyArray_API = nullptr;
        PythonError error = fetch_python_error();
        raise_internal_failure_from(messages::kNumpyUnreachable, error);
    }
    g_float64 = PyArray_DescrFromType(NPY_DOUBLE);
    if (g_float64 == nullptr) {
        PyArray_API = nullptr;
        PythonError error = fetch_python_error();
        raise_internal_failure_from(messages::kNumpyUnreachable, error);
    }
    g_api_ready = true;
}

void check_array(PyObject* object) {
    ensure_numpy_api();
    if (!PyArray_Check(object)) {
        throw PythonError::described(PyExc_TypeError,
                                     "'" + type_qualname(Py_TYPE(object)) +
                                         messages::kNotConvertible +
                                         messages::kExpectedArrayName + "'");
    }
    PyArrayObject* array = as_array(object);
    if (PyArray_NDIM(array) != 2) {
        throw PythonError::described(
            PyExc_TypeError, format(messages::kDimensionalityMismatch, PyArray_NDIM(array)));
    }
    if (!is_float64(PyArray_DESCR(array))) {
        PyRef message = checked(PyUnicode_FromFormat(
            messages::kTypeMismatch, PyArray_DESCR(array), reinterpret_cast<PyObject*>(g_float64)));
        throw PythonError::described(PyExc_TypeError, std::move(message));
    }
}

ArrayLayout layout_of(PyObject* object) noexcept {
    PyArrayObject* array = as_array(object);
    const npy_intp* dims = PyArray_DIMS(array);
    const npy_intp* strides = PyArray_STRIDES(array);
    return ArrayLayout{PyArray_BYTES(array),
                       {dims[0], dims[1]},
                       {strides[0], strides[1]},
                       reinterpret_cast<PyObject*>(PyArray_DESCR(array))};
}

bool has_layout(PyObject* object, const ArrayLayout& checked) noexcept {
    PyArrayObject* array = as_array(object);
    if (PyArray_NDIM(array) != 2 || PyArray_BYTES(array) != checked.data) {
        return false;
    }
    const npy_intp* dims = PyArray_DIMS(array);
    const npy_intp* strides = PyArray_STRIDES(array);
    if (dims[0] != checked.dims[0] || dims[1] != checked.dims[1] ||
        strides[0] != checked.strides[0] || strides[1] != checked.strides[1]) {
        return false;
    }
    // Another descriptor object can still be float64 ('<f8' assigned again).
    PyArray_Descr* descr = PyArray_DESCR(array);
    return reinterpret_cast<PyObject*>(descr) == checked.descr || is_float64(descr);
}

PyObject* memory_owner(PyObject* object) noexcept {
    PyObject* current = object;
    for (;;) {
        PyObject* base = PyArray_BASE(as_array(current));
        if (base == nullptr) {
            return current;
        }
        if (!PyArray_Check(base)) {
            return base;
        }
        current = base;
    }
}

MemoryChain::Link MemoryChain::link_of(PyObject* object) noexcept {
    if (PyArray_Check(object)) {
        PyArrayObject* array = as_array(object);
        return Link{object, PyArray_BYTES(array), static_cast<Py_ssize_t>(PyArray_NBYTES(array))};
    }
    // Asked afresh each time: an export does not stop every owner from moving
    // its memory. An owner that gives no buffer now is recorded as such.
    Py_buffer buffer{};
    if (!PyObject_CheckBuffer(object) || reaches_python(object) ||
        PyObject_GetBuffer(object, &buffer, PyBUF_SIMPLE) != 0) {
        PyErr_Clear();
        return Link{object, nullptr, -1};
    }
    const Link link{object, buffer.buf, buffer.len};
    PyBuffer_Release(&buffer);
    return link;
}

// Whether the buffer of `object` is made by Python code: from Python 3.12 on a
// class can give one through a __buffer__ method. Such an owner is not asked
// again; the export that its MemoryPin holds is what keeps its memory.
bool MemoryChain::reaches_python(PyObject* object) noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    PyObject* mro = Py_TYPE(object)->tp_mro;
    for (Py_ssize_t i = 0; mro != nullptr && i < PyTuple_GET_SIZE(mro); ++i) {
        auto* type = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i));
        if (!PyType_HasFeature(type, Py_TPFLAGS_HEAPTYPE)) {
            continue;
        }
        PyObject* method = PyDict_GetItemString(type->tp_dict, "__buffer__");
        if (method != nullptr && !PyObject_TypeCheck(method, &PyWrapperDescr_Type)) {
            return true;
        }
    }
#else
    (void)object;
#endif
    return false;
}

// The next object of the chain behind `object`, whose link is `link`: an
// array's base, or the exporter behind a memoryview. A memoryview keeps the
// address its exporter gave when it was made, so only the exporter can tell
// that its memory has moved since (a ctypes buffer resized). One that was
// released, or that views raw memory, has no exporter to ask; a released one
// gives no buffer, and its exporter may be gone.
PyObject* MemoryChain::behind(PyObject* object, const Link& link) noexcept {
    if (PyArray_Check(object)) {
        return PyArray_BASE(as_array(object));
    }
    if (PyMemoryView_Check(object) && link.bytes >= 0) {
        return PyMemoryView_GET_BASE(object);
    }
    return nullptr;
}

MemoryChain::MemoryChain(PyObject* array) {
    for (PyObject* current = PyArray_BASE(as_array(array)); current != nullptr;) {
        const Link link = link_of(current);
        if (count_ < kInlineLinks) {
            inline_links_[count_] = link;
        } else {
            more_links_.push_back(link);
        }
        ++count_;
        current = behind(current, link);
    }
}

bool MemoryChain::unchanged(PyObject* array) const noexcept {
    std::size_t index = 0;
    for (PyObject* current = PyArray_BASE(as_array(array)); current != nullptr; ++index) {
        if (index == count_) {
            return false;
        }
        const Link& recorded =
            index < kInlineLinks ? inline_links_[index] : more_links_[index - kInlineLinks];
        // The address first: a link's object is asked only while the chain
        // before it is as recorded, which keeps it alive.
        if (recorded.object != current) {
            return false;
        }
        const Link link = link_of(current);
        if (!(link == recorded)) {
            return false;
        }
        current = behind(current, link);
    }
    return index == count_;
}

MemoryPin::MemoryPin(PyObject* array) {
    owner_ = memory_owner(array);
    owner_is_array_ = PyArray_Check(owner_);
    if (!owner_is_array_ && PyObject_CheckBuffer(owner_)) {
        if (PyObject_GetBuffer(owner_, &buffer_, PyBUF_FULL_RO) == 0) {
            exported_ = true;
        } else {
            PyErr_Clear();
        }
    }
}

void MemoryPin::hold() noexcept {
    if (!owner_is_array_ || weak_) {
        return;
    }
    weak_ = PyRef::steal(PyWeakref_NewRef(owner_, nullptr));
    if (!weak_) {
        PyErr_Clear();  // a subtype without weak references: nothing to hold it by
        owner_is_array_ = false;
    }
}

MemoryPin::~MemoryPin() {
    if (exported_) {
        PyBuffer_Release(&buffer_);
    }
}

bool needs_aligned_copy(PyObject* object) noexcept {
    // The view counts in whole, aligned elements; a float64 field of a packed
    // record, or data unpickled at an odd offset of a message buffer, cannot
    // be reached that way. The stride of an axis of length 1 is never
    // stepped, and an array without elements is never read at all.
    PyArrayObject* array = as_array(object);
    const npy_intp* dims = PyArray_DIMS(array);
    const npy_intp* strides = PyArray_STRIDES(array);
    if (dims[0] == 0 || dims[1] == 0) {
        return false;
    }
    if (reinterpret_cast<std::uintptr_t>(PyArray_BYTES(array)) % alignof(double) != 0) {
        return true;
    }
    for (int axis = 0; axis < 2; ++axis) {
        if (dims[axis] > 1 && strides[axis] % 8 != 0) {
            return true;
        }
    }
    return false;
}

ResultMatrix aligned_copy(PyObject* object) {
    PyArrayObject* array = as_array(object);
    const char* data = PyArray_BYTES(array);
    const npy_intp* strides = PyArray_STRIDES(array);
    const auto rows = static_cast<std::size_t>(PyArray_DIMS(array)[0]);
    const auto cols = static_cast<std::size_t>(PyArray_DIMS(array)[1]);
    // A broadcast array can be far larger than memory; the matrix throws the
    // MemoryError of its size then.
    ResultMatrix copy(rows, cols);
    for (std::size_t i = 0; i < rows; ++i) {
        double* out = copy.row(i).data;
        for (std::size_t j = 0; j < cols; ++j) {
            const char* element = data + static_cast<npy_intp>(i) * strides[0] +
                                  static_cast<npy_intp>(j) * strides[1];
            std::memcpy(&out[j], element, sizeof(double));
        }
    }
    return copy;
}

ConstMatrix matrix_view(PyObject* object) noexcept {
    PyArrayObject* array = as_array(object);
    const npy_intp* dims = PyArray_DIMS(array);
    const npy_intp* strides = PyArray_STRIDES(array);
    const bool empty = dims[0] == 0 || dims[1] == 0;
    auto element_stride = [&](int axis) -> std::ptrdiff_t {
        return !empty && dims[axis] > 1 ? static_cast<std::ptrdiff_t>(strides[axis] / 8) : 0;
    };
    return ConstMatrix{reinterpret_cast<const double*>(PyArray_BYTES(array)),
                       static_cast<std::size_t>(dims[0]), static_cast<std::size_t>(dims[1]),
                       element_stride(0), element_stride(1)};
}

PyRef wrap_result(ResultMatrix&& matrix) {
    ensure_numpy_api();
    PyTypeObject* owner_type = result_buffer_type();

    // Until the owner has taken the buffer, `matrix` frees it on any failure.
    PyRef owner = PyRef::steal(owner_type->tp_alloc(owner_type, 0));
    if (!owner) {
        PythonError error = fetch_python_error();
        raise_internal_failure_from(messages::kResultOwnerFailed, error);
    }
    auto* state = reinterpret_cast<ResultBufferOwner*>(owner.get());
    state->data = nullptr;
    state->free_buffer = nullptr;

    const npy_intp rows = static_cast<npy_intp>(matrix.rows());
    const npy_intp cols = static_cast<npy_intp>(matrix.cols());
    npy_intp dims[2] = {rows, cols};
    npy_intp strides[2] = {static_cast<npy_intp>(8 * matrix.row_stride()),
                           static_cast<npy_intp>(8 * matrix.col_stride())};
    if (matrix.data() != nullptr) {
        state->free_buffer = &free_result_buffer;
        state->data = matrix.release();
    } else {
        // An empty matrix owns no buffer, but NumPy takes a null data pointer
        // as a request to allocate its own; an empty result gets a one-element
        // placeholder so that every result array is backed by its owner.
        state->data = new double[1]{};
        state->free_buffer = &free_placeholder;
    }

    Py_INCREF(g_float64);  // NumPy takes this reference, also on failure
    PyRef array = PyRef::steal(PyArray_NewFromDescr(&PyArray_Type, g_float64, 2, dims, strides,
                                                    state->data, NPY_ARRAY_WRITEABLE, nullptr));
    if (!array) {
        owner.reset();  // frees the buffer
        raise_python_api_call_failed();
    }
    if (PyArray_SetBaseObject(as_array(array.get()), owner.release()) != 0) {
        // NumPy has released the owner, and with it the buffer; the array
        // must not outlive it.
        array.reset();
        raise_python_api_call_failed();
    }
    return array;
}

}  // namespace velmora::module
