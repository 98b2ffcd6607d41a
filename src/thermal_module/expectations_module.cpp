// The Python boundary of the thermal expectations: velmora_sim.model._expectations.
//
// One function, expectations(ground, continuous, energies, couplings, kt_mev,
// closed, floor), over a whole scan. The arrays are copied into buffers of the
// module's own before the GIL is released, so no Python code can change what
// the workers read; the scan's work dwarfs the copies. Failures cross into
// CPython through the boundary's own guard (src/module/errors.hpp).
#include "py_ref.hpp"  // Python.h comes first

#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

#include "configuration_search.hpp"
#include "errors.hpp"
#include "numpy_exchange.hpp"
#include "thermal_expectations.hpp"
#include "without_gil.hpp"

namespace velmora::module {
namespace {

// Raised when a point's set of configurations passes the limit; its
// arguments are (point, limit). A ValueError, so that a caller that does not
// know it still sees an input that the expectations refuse.
PyObject* g_limit_error = nullptr;

// Whatever check_array raised is cleared and replaced by one TypeError that names the argument, so
// a caller passing several arrays can tell which was refused. The copy is made outside the try
// block, so a failure there keeps its own error.
ResultMatrix copy_of(PyObject* array, const char* name) {
    try {
        check_array(array);
    } catch (PythonError&) {
        PyErr_Clear();
        throw PythonError::described(PyExc_TypeError,
                                     std::string(name) + " must be a 2-D float64 array");
    }
    return aligned_copy(array);
}

// Borrows the matrix's storage without copying: rows lie cols() doubles apart and neighbouring
// columns one apart. The matrix must outlive the view.
ConstMatrix view_of(const ResultMatrix& m) {
    return {m.data(), m.rows(), m.cols(), static_cast<std::ptrdiff_t>(m.cols()), 1};
}

// Reads the entries by Python truthiness, so True, 1 and 2.5 all give 1. A length other than n is
// refused before any entry is read.
std::vector<unsigned char> flags_of(PyObject* sequence, std::size_t n, const char* name) {
    PyRef fast = PyRef::steal(PySequence_Fast(sequence, name));
    if (!fast) throw_python_error();
    const Py_ssize_t length = PySequence_Fast_GET_SIZE(fast.get());
    if (static_cast<std::size_t>(length) != n) {
        throw PythonError::described(PyExc_ValueError,
                                     std::string(name) + " needs one entry per dot");
    }
    std::vector<unsigned char> flags(n);
    for (Py_ssize_t i = 0; i < length; ++i) {
        // Asking for truth can run an object's own Python code and fail; -1 means an exception is
        // already set. This needs the GIL, so the flags are read before it is released.
        const int truth = PyObject_IsTrue(PySequence_Fast_GET_ITEM(fast.get(), i));
        if (truth < 0) throw_python_error();
        flags[static_cast<std::size_t>(i)] = static_cast<unsigned char>(truth);
    }
    return flags;
}

PyRef expectations(PyObject* args) {
    PyObject *ground_in, *continuous_in, *energies_in, *couplings_in, *closed_in, *floor_in;
    double kt_mev = 0.0;
    // The parsed objects are borrowed from args. The temperature comes before the two flag
    // sequences here, but last in ExpectationRequest.
    if (!PyArg_ParseTuple(args, "OOOOdOO:expectations", &ground_in, &continuous_in, &energies_in,
                          &couplings_in, &kt_mev, &closed_in, &floor_in)) {
        throw_python_error();
    }
    const ResultMatrix ground = copy_of(ground_in, "ground");
    const ResultMatrix continuous = copy_of(continuous_in, "continuous");
    const ResultMatrix energies = copy_of(energies_in, "energies");
    const ResultMatrix couplings = copy_of(couplings_in, "couplings");
    // The columns of ground set the number of dots, and every other shape and flag length is
    // checked against it.
    const std::size_t n = ground.cols();
    if (continuous.rows() != ground.rows() || continuous.cols() != n) {
        throw PythonError::described(PyExc_ValueError,
                                     "ground and continuous must have the same shape");
    }
    if (energies.rows() != n || energies.cols() != n || couplings.rows() != n ||
        couplings.cols() != n) {
        throw PythonError::described(PyExc_ValueError,
                                     "energies and couplings need one row and column per dot");
    }
    // The negated comparison also refuses NaN, which compares false with everything; infinity
    // passes it and is caught by isfinite. Zero is allowed.
    if (!(kt_mev >= 0.0) || !std::isfinite(kt_mev)) {
        throw PythonError::described(PyExc_ValueError, "kt_mev must be finite and at least 0");
    }
    // The request only views the four matrices above, so they must stay alive until the
    // computation returns.
    thermal::ExpectationRequest request{view_of(ground),  view_of(continuous),
                                        view_of(energies), view_of(couplings),
                                        flags_of(closed_in, n, "closed"),
                                        flags_of(floor_in, n, "floor"), kt_mev};
    // The outcome is carried out of the scope below in plain C++ values, because no Python
    // exception may be created while the GIL is released.
    ResultMatrix result(0, 0);
    std::size_t limit_point = 0;
    bool limited = false;
    std::string refused;
    {
        WithoutGil released;
        try {
            result = thermal::thermal_expectations(request);
        } catch (const thermal::ConfigurationLimit& limit) {
            limited = true;
            limit_point = limit.point;
        } catch (const std::invalid_argument&) {
            // A non-empty text doubles as the sign of failure once the scope has ended.
            refused = "energies must be positive definite over the dots that move";
        }
    }
    if (limited) {
        // The tuple becomes the exception's args: a failure at point 7 gives (7,
        // kMaxConfigurations). The "n" format reads Py_ssize_t, hence the casts.
        PyRef value = checked(Py_BuildValue("(nn)", static_cast<Py_ssize_t>(limit_point),
                                            static_cast<Py_ssize_t>(thermal::kMaxConfigurations)));
        throw PythonError(PyRef::borrow(g_limit_error), std::move(value), PyRef());
    }
    if (!refused.empty()) throw PythonError::described(PyExc_ValueError, refused);
    return wrap_result(std::move(result));
}

// A C++ exception must not unwind into CPython, so the work runs inside call_guard.
PyObject* expectations_entry(PyObject*, PyObject* args) {
    return call_guard([&] { return expectations(args); });
}

PyMethodDef g_methods[] = {
    {"expectations", expectations_entry, METH_VARARGS,
     "expectations(ground, continuous, energies, couplings, kt_mev, closed, floor)\n--\n\n"
     "Thermal expectations of the occupations at every point of a scan."},
    {nullptr, nullptr, 0, nullptr},
};

// The -1 says that the module keeps its state in globals, here g_limit_error, and so does not
// support sub-interpreters.
PyModuleDef g_definition = {
    PyModuleDef_HEAD_INIT, "velmora_sim.model._expectations",
    "Thermal expectations of the occupations (velmora_sim's compiled part).", -1, g_methods,
    nullptr, nullptr, nullptr, nullptr,
};

PyRef initialise() {
    PyRef module = checked(PyModule_Create(&g_definition));
    // The exception type is created once and its reference kept in the global, so a repeated
    // initialisation publishes the same class and existing except clauses still match.
    if (g_limit_error == nullptr) {
        g_limit_error = checked(PyErr_NewExceptionWithDoc(
                                    "velmora_sim.model._expectations.ConfigurationLimit",
                                    "A point holds more configurations near its ground state "
                                    "than the expectations take; args: (point, limit).",
                                    PyExc_ValueError, nullptr))
                            .release();
    }
    PyRef limit = checked(PyLong_FromSize_t(thermal::kMaxConfigurations));
    PyRef thermal_cutoff = checked(PyFloat_FromDouble(thermal::kThermalCutoffKt));
    PyRef coupling_cutoff = checked(PyFloat_FromDouble(thermal::kCouplingCutoffT));
    // PyModule_AddObjectRef takes a reference of its own, so the PyRefs still release theirs and
    // the global keeps its one. The first failure stops the chain with its exception set.
    if (PyModule_AddObjectRef(module.get(), "ConfigurationLimit", g_limit_error) < 0 ||
        PyModule_AddObjectRef(module.get(), "MAX_CONFIGURATIONS", limit.get()) < 0 ||
        PyModule_AddObjectRef(module.get(), "THERMAL_CUTOFF_KT", thermal_cutoff.get()) < 0 ||
        PyModule_AddObjectRef(module.get(), "COUPLING_CUTOFF_T", coupling_cutoff.get()) < 0) {
        throw_python_error();
    }
    return module;
}

}  // namespace
}  // namespace velmora::module

// The import system looks for PyInit_ followed by the last part of the module's name, which itself
// starts with an underscore, hence the two in a row.
PyMODINIT_FUNC PyInit__expectations() {
    return velmora::module::call_guard([] { return velmora::module::initialise(); });
}
