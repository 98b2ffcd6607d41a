#include "init.hpp"

#include <array>
#include <atomic>
#include <cstring>
#include <string>

#include "arguments.hpp"
#include "errors.hpp"
#include "failure.hpp"
#include "messages.hpp"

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

// Set by the first initialisation, whether or not it then succeeds, and never
// cleared.
std::atomic<bool> g_initialised{false};

// The method definitions, one per row of kFunctions, and their text
// signatures. CPython keeps pointers to both in each function object, so they
// live as long as the process, in storage that needs no destructor.
std::array<PyMethodDef, kFunctions.size()> g_methods{};
std::array<std::array<char, 160>, kFunctions.size()> g_signatures{};


// Text-signature record: "name(a, b)\n--\n\n". CPython derives
// __text_signature__ from it and leaves __doc__ None.
std::string text_signature(const FunctionSpec& function) {
    std::string out = std::string(function.name) + "(";
    for (std::size_t p = 0; p < function.parameters.size(); ++p) {
        out += (p > 0 ? ", " : "");
        out += function.parameters[p];
    }
    return out + ")\n--\n\n";
}

void add_function(PyObject* module, PyMethodDef* definition) {
    const char* module_name = PyModule_GetName(module);
    if (module_name == nullptr) {
        throw_python_error();
    }
    PyRef module_name_str = checked(PyUnicode_FromStringAndSize(
        module_name, static_cast<Py_ssize_t>(std::strlen(module_name))));

    PyRef function = checked(PyCMethod_New(definition, module, module_name_str.get(), nullptr));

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
        raise_internal_failure_from(messages::kAppendToAll, error);
    }
    if (PyObject_SetAttr(module, name.get(), function.get()) != 0) {
        throw_python_error();
    }
}

PyRef initialise() {
    PyRef module = checked(PyModule_Create2(&g_module_definition, PYTHON_API_VERSION));
    if (g_initialised.exchange(true, std::memory_order_seq_cst)) {
        module.reset();
        throw PythonError::described(PyExc_ImportError, messages::kSecondInitialisation);
    }
    for (std::size_t i = 0; i < kFunctions.size(); ++i) {
        const FunctionSpec& function = kFunctions[i];
        const std::string signature = text_signature(function);
        if (signature.size() >= g_signatures[i].size()) {
            raise_internal_failure("text signature of " + std::string(function.name) +
                                   " does not fit its storage");
        }
        std::memcpy(g_signatures[i].data(), signature.c_str(), signature.size() + 1);
        g_methods[i] = PyMethodDef{
            function.name,
            reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function.entry)),
            METH_FASTCALL | METH_KEYWORDS, g_signatures[i].data()};
        add_function(module.get(), &g_methods[i]);
    }
    return module;
}

}  // namespace
}  // namespace velmora::module

PyMODINIT_FUNC PyInit_velmora() {
    return velmora::module::call_guard([] { return velmora::module::initialise(); });
}
