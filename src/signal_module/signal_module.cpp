// The Python boundary of the measurement's compiled part:
// velmora_sim.measurement._signal.
//
// standard_normal(count, seed, single) gives a new one-dimensional array of
// count standard normal variates (float32 when single is true, else float64)
// from the generator the four words of seed start (src/signal). The array is
// the module's own until it is returned, so the GIL is released while it is
// filled. The readout's curves (first_order, repeating_decay, sampled_sine)
// each give a new float64 array too; first_order reads its input with the
// GIL held, from a contiguous float64 array that NumPy gives for it (the
// input itself when it is one), which no Python code runs beside. Failures
// cross into CPython through the boundary's own guard (src/module/errors.hpp).
#include "py_ref.hpp"  // Python.h comes first

#include "errors.hpp"
#include "normal_variates.hpp"
#include "readout_kernels.hpp"
#include "numpy_exchange.hpp"
#include "numpy_headers.hpp"
#include "without_gil.hpp"

namespace velmora::module {
namespace {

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

PyRef new_vector(Py_ssize_t count) {
    if (count < 0) {
        throw PythonError::described(PyExc_ValueError, "the number of points must be at least 0");
    }
    ensure_numpy_api();
    npy_intp dims[1] = {static_cast<npy_intp>(count)};
    return checked(PyArray_SimpleNew(1, dims, NPY_FLOAT64));
}

double* data_of(const PyRef& array) noexcept {
    return static_cast<double*>(PyArray_DATA(as_array(array.get())));
}

PyRef first_order(PyObject* args) {
    PyObject* values = nullptr;
    double a = 0.0, b = 0.0;
    if (!PyArg_ParseTuple(args, "Odd:first_order", &values, &a, &b)) throw_python_error();
    ensure_numpy_api();
    PyRef input = checked(PyArray_FROM_OTF(values, NPY_FLOAT64, NPY_ARRAY_IN_ARRAY));
    if (PyArray_NDIM(as_array(input.get())) != 1) {
        throw PythonError::described(PyExc_ValueError, "values must be one-dimensional");
    }
    const Py_ssize_t n = PyArray_DIM(as_array(input.get()), 0);
    PyRef output = new_vector(n);
    signal::first_order_dwell_averages(
        static_cast<const double*>(PyArray_DATA(as_array(input.get()))),
        static_cast<std::size_t>(n), a, b, data_of(output));
    return output;
}

PyObject* first_order_entry(PyObject*, PyObject* args) {
    return call_guard([&] { return first_order(args); });
}

PyRef repeating_decay(PyObject* args) {
    Py_ssize_t n = 0, period = 0;
    double scale = 0.0, a = 0.0;
    if (!PyArg_ParseTuple(args, "nndd:repeating_decay", &n, &period, &scale, &a)) {
        throw_python_error();
    }
    if (period < 1) throw PythonError::described(PyExc_ValueError, "period must be at least 1");
    PyRef output = new_vector(n);
    signal::repeating_decay(static_cast<std::size_t>(n), static_cast<std::size_t>(period), scale,
                            a, data_of(output));
    return output;
}

PyObject* repeating_decay_entry(PyObject*, PyObject* args) {
    return call_guard([&] { return repeating_decay(args); });
}

PyRef sampled_sine(PyObject* args) {
    Py_ssize_t n = 0;
    double step = 0.0, start = 0.0, scale = 0.0;
    if (!PyArg_ParseTuple(args, "nddd:sampled_sine", &n, &step, &start, &scale)) {
        throw_python_error();
    }
    PyRef output = new_vector(n);
    signal::sampled_sine(static_cast<std::size_t>(n), step, start, scale, data_of(output));
    return output;
}

PyObject* sampled_sine_entry(PyObject*, PyObject* args) {
    return call_guard([&] { return sampled_sine(args); });
}

PyMethodDef g_methods[] = {
    {"standard_normal", standard_normal_entry, METH_VARARGS,
     "standard_normal(count, seed, single)\n--\n\n"
     "count standard normal variates from the generator that the four 64-bit words of seed "
     "start, float32 if single else float64."},
    {"first_order", first_order_entry, METH_VARARGS,
     "first_order(values, a, b)\n--\n\n"
     "What each point records of a first-order low-pass filter settled on values[0]: "
     "values[i] + b (y - values[i]), then y = values[i] + a (y - values[i])."},
    {"repeating_decay", repeating_decay_entry, METH_VARARGS,
     "repeating_decay(n, period, scale, a)\n--\n\n"
     "scale * a**(i % period) for i < n."},
    {"sampled_sine", sampled_sine_entry, METH_VARARGS,
     "sampled_sine(n, step, start, scale)\n--\n\n"
     "scale * sin(step * i + start) for i < n."},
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
