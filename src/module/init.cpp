#include "init.hpp"

#include <atomic>
#include <cstring>
#include <memory>

#include "arguments.hpp"
#include "errors.hpp"
#include "failure.hpp"

namespace velmora::module {
namespace {

PyModuleDef g_module_definition = {
    PyModuleDef_HEAD_INIT,
    "velmora",
    "",  // an empty docstring, not None
    0,
    nullptr,  // the functions are added after creation
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

constexpr int kModuleApiVersion = 1013;

// Set by the first initialisation, whether or not it then succeeds, and never
// cleared.
std::atomic<bool> g_initialised{false};

struct FunctionRow {
    const char* name;
    _PyCFunctionFastWithKeywords entry;
    // Text-signature record: CPython derives __text_signature__ from it and
    // leaves __doc__ None.
    const char* signature;
};

constexpr FunctionRow kFunctionTable[] = {
    {"ground_state", &ground_state_entry, "ground_state(v_g, c_gd, c_dd_inv, tolerance)\n--\n\n"},
    {"ground_state_isolated", &ground_state_isolated_entry,
     "ground_state_isolated(v_g, n_charge, c_gd, cdd, c_dd_inv, tolerance)\n--\n\n"},
};

void add_function(PyObject* module, const FunctionRow& row) {
    const char* module_name = PyModule_GetName(module);
    if (module_name == nullptr) {
        throw_python_error();
    }
    PyRef module_name_str = checked(PyUnicode_FromStringAndSize(
        module_name, static_cast<Py_ssize_t>(std::strlen(module_name))));

    // CPython keeps a pointer to the definition in the function object, so
    // it must outlive it: it is never freed once the function exists.
    auto definition = std::make_unique<PyMethodDef>(PyMethodDef{
        row.name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(row.entry)),
        METH_FASTCALL | METH_KEYWORDS, row.signature});
    PyRef function = checked(PyCMethod_New(definition.get(), module, module_name_str.get(), nullptr));
    static_cast<void>(definition.release());

    PyRef name = checked(PyObject_GetAttrString(function.get(), "__name__"));
    if (PyUnicode_AsUTF8(name.get()) == nullptr) {
        throw_python_error();
    }

    PyRef all = PyRef::steal(PyObject_GetAttrString(module, "__all__"));
    if (!all) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
            throw_python_error();
        }
        PyErr_Clear();
        all = checked(PyList_New(0));
        if (PyObject_SetAttrString(module, "__all__", all.get()) != 0) {
            throw_python_error();
        }
    }
    if (PyList_Append(all.get(), name.get()) != 0) {
        PythonError error = fetch_python_error();
        raise_internal_failure_from("could not append __name__ to __all__", error);
    }
    if (PyObject_SetAttr(module, name.get(), function.get()) != 0) {
        throw_python_error();
    }
}

PyRef initialise() {
    PyRef module = checked(PyModule_Create2(&g_module_definition, kModuleApiVersion));
    if (g_initialised.exchange(true, std::memory_order_seq_cst)) {
        module.reset();
        throw PythonError::described(
            PyExc_ImportError,
            "velmora may be initialised only once per interpreter process");
    }
    for (const FunctionRow& row : kFunctionTable) {
        add_function(module.get(), row);
    }
    return module;
}

}  // namespace
}  // namespace velmora::module

PyMODINIT_FUNC PyInit_velmora() {
    return velmora::module::call_guard([] { return velmora::module::initialise(); });
}
