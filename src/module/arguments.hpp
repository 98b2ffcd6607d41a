// The two Python-visible functions: binding of a call's arguments to the
// parameters, conversion of each argument, the call of the solver driver and
// the wrapping of its result.
#pragma once

#include "py_ref.hpp"

#include <array>
#include <span>

namespace velmora::module {

// One Python function. Its parameters are all positional-or-keyword and
// required, with no default, and no extra positional or keyword arguments
// are taken. The names given here are the only spelling of them: binding,
// messages, the text signature and __all__ all come from this table.
struct FunctionSpec {
    const char* name;
    std::span<const char* const> parameters;
    // CPython fast-call entry (METH_FASTCALL | METH_KEYWORDS); the module
    // object is not used.
    _PyCFunctionFastWithKeywords entry;
};

// In the order of creation and of __all__.
extern const std::array<FunctionSpec, 2> kFunctions;

}  // namespace velmora::module
