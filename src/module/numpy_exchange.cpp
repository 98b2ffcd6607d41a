#include "numpy_exchange.hpp"

#include <cstddef>
#include <cstring>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "errors.hpp"
#include "failure.hpp"
#include "messages.hpp"

namespace velmora::module {
namespace {


// Indices into NumPy's C-API table.
constexpr int kArrayTypeSlot = 2;
constexpr int kDescrFromTypeSlot = 45;
constexpr int kNewFromDescrSlot = 94;
constexpr int kEquivTypesSlot = 182;
constexpr int kFeatureVersionSlot = 211;
constexpr int kSetBaseObjectSlot = 282;

// Feature version from which descriptors have the 2.x layout.
constexpr unsigned kFeatureVersion2 = 0x12;

// Leading fields of a descriptor, then the two layouts of its element size.
struct DescrPrefix {
    PyObject_HEAD
    PyTypeObject* typeobj;
    char kind;
    char type;
    char byteorder;
    char former_flags;
    int type_num;
};
struct DescrLayout1 {
    DescrPrefix prefix;
    int elsize;
};
struct DescrLayout2 {
    DescrPrefix prefix;
    std::uint64_t flags;
    npy_intp elsize;
};

using DescrFromTypeFn = PyObject* (*)(int);
using NewFromDescrFn = PyObject* (*)(PyTypeObject*, PyObject*, int, npy_intp*, npy_intp*, void*,
                                     int, PyObject*);
using EquivTypesFn = unsigned char (*)(PyObject*, PyObject*);
using SetBaseObjectFn = int (*)(PyObject*, PyObject*);
using FeatureVersionFn = unsigned (*)();

template <class Fn>
Fn table_entry(void** table, int index) noexcept {
    return reinterpret_cast<Fn>(table[index]);
}

// Both kept until the process ends: the capsule keeps the table alive.
PyObject* g_api_capsule = nullptr;
std::optional<NumpyApi> g_api;

PyRef import_module(const char* name) {
    PyRef module_name = checked(PyUnicode_FromString(name));
    return checked(PyImport_Import(module_name.get()));
}

// The result array's owner of its buffer.
struct ResultBufferOwner {
    PyObject_HEAD
    double* data;
    std::size_t length;    // elements in use
    std::size_t capacity;  // elements allocated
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

NumpyApi::NumpyApi(void** table) noexcept
    : table_(table),
      array_type_(static_cast<PyTypeObject*>(table[kArrayTypeSlot])),
      descr_layout_2_(table_entry<FeatureVersionFn>(table, kFeatureVersionSlot)() >=
                      kFeatureVersion2) {}

bool NumpyApi::is_array(PyObject* object) const noexcept {
    return Py_TYPE(object) == array_type_ || PyType_IsSubtype(Py_TYPE(object), array_type_);
}

PyObject* NumpyApi::descr_from_type(int type_num) const noexcept {
    return table_entry<DescrFromTypeFn>(table_, kDescrFromTypeSlot)(type_num);
}

bool NumpyApi::equiv_types(PyObject* descr1, PyObject* descr2) const noexcept {
    return table_entry<EquivTypesFn>(table_, kEquivTypesSlot)(descr1, descr2) != 0;
}

PyObject* NumpyApi::new_from_descr(PyTypeObject* subtype, PyObject* descr, int nd,
                                   npy_intp* dims, npy_intp* strides, void* data, int flags,
                                   PyObject* obj) const noexcept {
    return table_entry<NewFromDescrFn>(table_, kNewFromDescrSlot)(subtype, descr, nd, dims,
                                                                  strides, data, flags, obj);
}

int NumpyApi::set_base_object(PyObject* array, PyObject* base) const noexcept {
    return table_entry<SetBaseObjectFn>(table_, kSetBaseObjectSlot)(array, base);
}

npy_intp NumpyApi::element_size(PyObject* descr) const noexcept {
    if (descr_layout_2_) {
        return reinterpret_cast<DescrLayout2*>(descr)->elsize;
    }
    return reinterpret_cast<DescrLayout1*>(descr)->elsize;
}

PyRef import_numpy_multiarray() {
    try {
        return import_module("numpy.core.multiarray");
    } catch (PythonError& first) {
        // NumPy releases that dropped the old name still have the module under
        // its private one; report the failure of the usual name otherwise.
        try {
            return import_module("numpy._core.multiarray");
        } catch (PythonError&) {
            throw std::move(first);
        }
    }
}

const NumpyApi& numpy_api() {
    if (g_api) {
        return *g_api;
    }
    try {
        PyRef module = import_numpy_multiarray();
        PyRef capsule = checked(PyObject_GetAttrString(module.get(), "_ARRAY_API"));
        if (Py_TYPE(capsule.get()) != &PyCapsule_Type) {
            throw PythonError::described(PyExc_TypeError,
                                         "'" + type_qualname(Py_TYPE(capsule.get())) +
                                             messages::kNotACapsule);
        }
        const char* name = PyCapsule_GetName(capsule.get());
        if (name == nullptr && PyErr_Occurred()) {
            throw_python_error();
        }
        void* table = PyCapsule_GetPointer(capsule.get(), name);
        if (table == nullptr) {
            throw_python_error();
        }
        g_api.emplace(static_cast<void**>(table));
        g_api_capsule = capsule.release();
    } catch (PythonError& error) {
        raise_internal_failure_from(messages::kNumpyUnreachable, error);
    }
    return *g_api;
}

void check_array(PyObject* object) {
    const NumpyApi& api = numpy_api();
    if (!api.is_array(object)) {
        throw PythonError::described(PyExc_TypeError,
                                     "'" + type_qualname(Py_TYPE(object)) +
                                         messages::kNotConvertible +
                                         messages::kExpectedArrayName + "'");
    }
    ArrayObjectPrefix* array = as_array(object);
    if (array->nd != 2) {
        throw PythonError::described(PyExc_TypeError,
                                     format(messages::kDimensionalityMismatch, array->nd));
    }
    PyRef float64 = checked(api.descr_from_type(kNpyDouble));
    if (array->descr != float64.get() && !api.equiv_types(array->descr, float64.get())) {
        PyRef message = checked(PyUnicode_FromFormat(messages::kTypeMismatch,
                                                     array->descr, float64.get()));
        throw PythonError::described(PyExc_TypeError, std::move(message));
    }
}

ArrayLayout layout_of(PyObject* object) noexcept {
    ArrayObjectPrefix* array = as_array(object);
    return ArrayLayout{array->data,
                       {array->dimensions[0], array->dimensions[1]},
                       {array->strides[0], array->strides[1]},
                       array->descr};
}

bool has_layout(PyObject* object, const ArrayLayout& checked) noexcept {
    ArrayObjectPrefix* array = as_array(object);
    if (array->nd != 2 || array->data != checked.data ||
        array->dimensions[0] != checked.dims[0] || array->dimensions[1] != checked.dims[1] ||
        array->strides[0] != checked.strides[0] || array->strides[1] != checked.strides[1]) {
        return false;
    }
    if (array->descr == checked.descr) {
        return true;
    }
    // Another descriptor object can still be float64 ('<f8' assigned again).
    const NumpyApi& api = numpy_api();
    PyRef float64 = PyRef::steal(api.descr_from_type(kNpyDouble));
    if (!float64) {
        PyErr_Clear();
        return false;
    }
    return array->descr == float64.get() || api.equiv_types(array->descr, float64.get());
}

PyObject* memory_owner(const NumpyApi& api, PyObject* object) noexcept {
    PyObject* current = object;
    for (;;) {
        PyObject* base = as_array(current)->base;
        if (base == nullptr) {
            return current;
        }
        if (!api.is_array(base)) {
            return base;
        }
        current = base;
    }
}

MemoryPin::MemoryPin(PyObject* array) {
    const NumpyApi& api = numpy_api();
    PyObject* owner = memory_owner(api, array);
    if (api.is_array(owner)) {
        weak_ = PyRef::steal(PyWeakref_NewRef(owner, nullptr));
        if (!weak_) {
            PyErr_Clear();  // a subtype without weak references: nothing to hold it by
        }
        return;
    }
    if (PyObject_CheckBuffer(owner)) {
        if (PyObject_GetBuffer(owner, &buffer_, PyBUF_FULL_RO) == 0) {
            exported_ = true;
        } else {
            PyErr_Clear();
        }
    }
}

MemoryPin::MemoryPin(MemoryPin&& other) noexcept
    : weak_(std::move(other.weak_)),
      buffer_(other.buffer_),
      exported_(std::exchange(other.exported_, false)) {}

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
    ArrayObjectPrefix* array = as_array(object);
    if (array->dimensions[0] == 0 || array->dimensions[1] == 0) {
        return false;
    }
    if (reinterpret_cast<std::uintptr_t>(array->data) % alignof(double) != 0) {
        return true;
    }
    for (int axis = 0; axis < 2; ++axis) {
        if (array->dimensions[axis] > 1 && array->strides[axis] % 8 != 0) {
            return true;
        }
    }
    return false;
}

ConstMatrix aligned_copy(PyObject* object, std::vector<double>& storage) {
    ArrayObjectPrefix* array = as_array(object);
    const auto rows = static_cast<std::size_t>(array->dimensions[0]);
    const auto cols = static_cast<std::size_t>(array->dimensions[1]);
    // NumPy keeps the byte size of every array representable, but a
    // broadcast array can still be far larger than memory.
    try {
        storage.resize(rows * cols);
    } catch (const std::bad_alloc&) {
        throw AllocationFailure(rows * cols * sizeof(double));
    } catch (const std::length_error&) {
        throw AllocationFailure(rows * cols * sizeof(double));
    }
    for (std::size_t i = 0; i < rows; ++i) {
        for (std::size_t j = 0; j < cols; ++j) {
            const char* element = array->data +
                                  static_cast<npy_intp>(i) * array->strides[0] +
                                  static_cast<npy_intp>(j) * array->strides[1];
            std::memcpy(&storage[i * cols + j], element, sizeof(double));
        }
    }
    return ConstMatrix{storage.data(), rows, cols, static_cast<std::ptrdiff_t>(cols), 1};
}

ConstMatrix matrix_view(PyObject* object) noexcept {
    ArrayObjectPrefix* array = as_array(object);
    const bool empty = array->dimensions[0] == 0 || array->dimensions[1] == 0;
    auto element_stride = [array, empty](int axis) -> std::ptrdiff_t {
        return !empty && array->dimensions[axis] > 1
                   ? static_cast<std::ptrdiff_t>(array->strides[axis] / 8)
                   : 0;
    };
    return ConstMatrix{reinterpret_cast<const double*>(array->data),
                       static_cast<std::size_t>(array->dimensions[0]),
                       static_cast<std::size_t>(array->dimensions[1]), element_stride(0),
                       element_stride(1)};
}

PyRef wrap_result(ResultMatrix&& matrix) {
    const NumpyApi& api = numpy_api();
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
        state->length = matrix.rows() * matrix.cols();
        state->capacity = matrix.capacity();
        state->free_buffer = &free_result_buffer;
        state->data = matrix.release();
    } else {
        // An empty matrix owns no buffer, but NumPy takes a null data pointer
        // as a request to allocate its own; an empty result gets a one-element
        // placeholder so that every result array is backed by its owner.
        state->length = 0;
        state->capacity = 1;
        state->data = new double[1]{};
        state->free_buffer = &free_placeholder;
    }

    PyObject* float64 = api.descr_from_type(kNpyDouble);
    if (float64 == nullptr) {
        owner.reset();
        raise_python_api_call_failed();
    }
    PyRef array = PyRef::steal(api.new_from_descr(api.array_type(), float64, 2, dims, strides,
                                                  state->data, kNpyArrayWriteable, nullptr));
    if (!array) {
        owner.reset();  // frees the buffer
        raise_python_api_call_failed();
    }
    if (api.set_base_object(array.get(), owner.release()) != 0) {
        // NumPy has released the owner, and with it the buffer; the array
        // must not outlive it.
        array.reset();
        raise_python_api_call_failed();
    }
    return array;
}

}  // namespace velmora::module
