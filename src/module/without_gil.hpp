// Releases the GIL for a scope.
#pragma once

#include "py_ref.hpp"  // Python.h comes first

namespace velmora::module {

// Releases the GIL for the object's lifetime, whatever way the scope is left.
// For the layer's compiled modules, whose kernels read only copies they own.
class WithoutGil {
public:
    WithoutGil() noexcept : state_(PyEval_SaveThread()) {}
    WithoutGil(const WithoutGil&) = delete;
    WithoutGil& operator=(const WithoutGil&) = delete;
    ~WithoutGil() { PyEval_RestoreThread(state_); }

private:
    PyThreadState* state_;
};

}  // namespace velmora::module
