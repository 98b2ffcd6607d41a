// NumPy's own C headers, set up the one way the module uses them.
//
// Built against NumPy 2.x headers for a NumPy 1.26 or 2.x at run time: the
// accessors of npy_2_compat.h cover the layouts that differ between the two.
// The API table is one symbol of this module, filled in by ensure_numpy_api()
// (numpy_exchange.cpp, the translation unit that defines
// VELMORA_DEFINES_NUMPY_API) on the first call that handles an array.
#pragma once

#include "py_ref.hpp"  // Python.h comes first

#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#define NPY_TARGET_VERSION NPY_1_25_API_VERSION  // 1.25 and 1.26 share it
#define PY_ARRAY_UNIQUE_SYMBOL velmora_ARRAY_API
#ifndef VELMORA_DEFINES_NUMPY_API
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>
#include <numpy/npy_2_compat.h>

namespace velmora::module {

inline PyArrayObject* as_array(PyObject* array) noexcept {
    return reinterpret_cast<PyArrayObject*>(array);
}

}  // namespace velmora::module
