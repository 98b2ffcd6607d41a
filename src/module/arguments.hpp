// The two Python-visible functions: binding of a call's arguments to the
// parameters, conversion of each argument, the call of the solver driver and
// the wrapping of its result.
#pragma once

#include "py_ref.hpp"

namespace velmora::module {

// CPython fast-call entries (METH_FASTCALL | METH_KEYWORDS). The module
// object is not used.
PyObject* ground_state_entry(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames);
PyObject* ground_state_isolated_entry(PyObject* module, PyObject* const* args,
                                      Py_ssize_t nargs, PyObject* kwnames);

}  // namespace velmora::module
