// The Python boundary of the measurement's compiled part:
// velmora_sim.measurement._signal.
//
// standard_normal(count, seed, single) gives a new one-dimensional array of
// count standard normal variates (float32 when single is true, else float64)
// from the generator the four words of seed start (src/signal). The array is
// the module's own until it is returned, so the GIL is released while it is
// filled. Failures cross into CPython through the boundary's own guard
// (src/module/errors.hpp).
#include "py_ref.hpp"  // Python.h comes first

#include "errors.hpp"
#include "normal_variates.hpp"
#include "numpy_exchange.hpp"
#include "numpy_headers.hpp"

namespace velmora::module {
namespace {

// Releases the GIL for the object's lifetime, whatever way the scope is left.
class WithoutGil {
public:
    WithoutGil() noexcept : state_(PyEval_SaveThread()) {}
    WithoutGil(const WithoutGil&) = delete;
    WithoutGil& operator=(const WithoutGil&) = delete;
    ~WithoutGil() { PyEval_RestoreThread(state_); }

private:
    PyThreadState* state_;
};

PyRef standard_normal(PyObject* args) {
    Py_ssize_t count = 0;
    unsigned long long words[4] = {0, 0, 0, 0};
    int single = 0;
    if (!PyArg_ParseTuple(args, "n(KKKK)p:standard_normal", &count, &words[0], &words[1],
                          &words[2], &words[3], &single)) {
        throw_python_error();
    }
    if (count < 0) {
        throw PythonError::described(PyExc_ValueError, "count must be at least 0");
    }
    ensure_numpy_api();
    npy_intp dims[1] = {static_cast<npy_intp>(count)};
    PyRef array = checked(PyArray_SimpleNew(1, dims, single ? NPY_FLOAT32 : NPY_FLOAT64));
    const signal::GeneratorSeed seed{words[0], words[1], words[2], words[3]};
    void* data = PyArray_DATA(as_array(array.get()));
    const auto n = static_cast<std::size_t>(count);
    {
        WithoutGil released;
        if (single) {
            signal::fill_standard_normal(static_cast<float*>(data), n, seed);
        } else {
            signal::fill_standard_normal(static_cast<double*>(data), n, seed);
        }
    }
    return array;
}

PyObject* standard_normal_entry(PyObject*, PyObject* args) {
    return call_guard([&] { return standard_normal(args); });
}

PyMethodDef g_methods[] = {
    {"standard_normal", standard_normal_entry, METH_VARARGS,
     "standard_normal(count, seed, single)\n--\n\n"
     "count standard normal variates from the generator that the four 64-bit words of seed "
     "start, float32 if single else float64."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef g_definition = {
    PyModuleDef_HEAD_INIT, "velmora_sim.measurement._signal",
    "The measurement's noise series in bulk (velmora_sim's compiled part).", -1, g_methods,
    nullptr, nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace velmora::module

PyMODINIT_FUNC PyInit__signal() {
    return velmora::module::call_guard(
        [] { return velmora::module::checked(PyModule_Create(&velmora::module::g_definition)); });
}
