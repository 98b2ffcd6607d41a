// Every fixed text that the module shows: exception messages, the diagnostics
// it writes to standard error and the docstrings of the types it creates.
// Callers and tests match many of them exactly, so each is written once, here.
#pragma once

namespace velmora::module::messages {

// Failure reporting.
inline constexpr const char* kNoExceptionSet = "attempted to fetch exception but none was set";
inline constexpr const char* kFailureWithoutText =
    "internal failure in velmora's own code (the failure carried no message)";
inline constexpr const char* kBoundaryDiagnostic =
    "velmora: internal failure at the module boundary: %s\n";
inline constexpr const char* kFfiPanic = "velmora: uncaught panic at ffi boundary (%s)\n";
inline constexpr const char* kPanicWhileReporting = "while reporting a failure to Python";
inline constexpr const char* kPanicWhileUnraisable =
    "while reporting a failure during deallocation";
inline constexpr const char* kInternalFailureFromPython =
    "velmora: Python code called by velmora raised velmora's internal-failure exception; "
    "the call ends in that internal failure:\n";
inline constexpr const char* kUnreadableInternalFailure =
    "internal failure raised by Python code (its message could not be read)";
inline constexpr const char* kUnreadableStr = ": <str() of the exception failed>";
inline constexpr const char* kInternalFailureName = "velmora.InternalFailure";
inline constexpr const char* kInternalFailureDoc =
    "Raised when velmora meets a failure in its own code that it cannot recover\n"
    "from (an array that is already borrowed for writing, NumPy that cannot be\n"
    "reached, a worker pool that cannot start, ...). The call that raised it has\n"
    "been abandoned; its single argument is the failure's message.\n"
    "\n"
    "It derives directly from BaseException, not from Exception: like SystemExit,\n"
    "it passes through ordinary 'except Exception' handlers so that, unless it is\n"
    "caught explicitly, it ends the program instead of being silently swallowed.\n"
    "Mistakes in the arguments (types, shapes) are ordinary errors instead.";

inline constexpr const char* kStoppedWithoutReason = "request stopped without a reason";

// Initialisation.
inline constexpr const char* kSecondInitialisation =
    "velmora may be initialised only once per interpreter process";
inline constexpr const char* kAppendToAll = "could not append __name__ to __all__";

// Argument binding ({f} is the function name with "()").
inline constexpr const char* kTooManyPositional =
    "%s takes %zu positional arguments but %zu %s given";
inline constexpr const char* kMissingArguments = "%s missing %zu required positional %s: %s";
inline constexpr const char* kKeywordsMustBeStrings = " keywords must be strings";
inline constexpr const char* kUnexpectedKeyword = "%s got an unexpected keyword argument '%U'";
inline constexpr const char* kMultipleValues = " got multiple values for argument ";
inline constexpr const char* kLabelledConversion = "argument '%s': %S";
// An argument that Python code run by the call itself (a __float__ method, an
// import hook, a signal handler) changed after it was checked.
inline constexpr const char* kArrayChanged =
    "argument '%s': the array changed during the call (its data, dtype, shape or "
    "strides are no longer those it was checked with)";

// The note added to the ValueError of a shape mistake: what does not fit, in
// words, then the shapes of the array arguments. A %s is a count with its
// noun ("3 columns").
inline constexpr const char* kNoteGateColumns =
    "c_gd has %s but v_g has %zu; c_gd needs one column per gate";
inline constexpr const char* kNoteEnergy =
    "c_dd_inv has %s but c_gd has %s; c_dd_inv needs one row and one column per dot";
inline constexpr const char* kNoteShare =
    "cdd has %s but c_gd has %s; cdd needs one row and one column per dot";
inline constexpr const char* kNoteShapes = "the arrays passed: %s";
inline constexpr const char* kNoteShape = "%s is %zd x %zd";

// NumPy exchange.
inline constexpr const char* kExpectedArrayName = "numpy.ndarray[float64, 2d]";
inline constexpr const char* kNotConvertible = "' object cannot be converted to '";
inline constexpr const char* kUnknownTypeName = "<failed to extract type name>";
inline constexpr const char* kDimensionalityMismatch = "dimensionality mismatch:\n from=%d, to=2";
inline constexpr const char* kTypeMismatch = "type mismatch:\n from=%S, to=%S";
inline constexpr const char* kNotACapsule = "' object cannot be converted to 'PyCapsule'";
inline constexpr const char* kNumpyUnreachable = "Failed to access NumPy array API capsule";
inline constexpr const char* kResultOwnerFailed = "Failed to create slice container";
inline constexpr const char* kResultOwnerTypeFailed =
    "creating the type object of the result buffer owner failed";
inline constexpr const char* kPythonApiCallFailed = "Python API call failed";
inline constexpr const char* kResultOwnerName = "velmora._ResultBuffer";
inline constexpr const char* kResultOwnerDoc =
    "Owner of the memory of an array returned by velmora; frees it when the array\n"
    "and every view of it are gone.";

// Borrow registry.
inline constexpr const char* kRegistryUnreachable = "Interal borrow checking API error";
inline constexpr const char* kAlreadyBorrowed = "array is already borrowed for writing";
inline constexpr const char* kUnexpectedReturnCode = "Unexpected return code %d from borrow checking API";
inline constexpr const char* kRegistryWrongName =
    "the capsule published as the shared borrow registry is named %s, not %s";
inline constexpr const char* kRegistryNullFunction =
    "the capsule %s published as the shared borrow registry has a null %s function";
inline constexpr const char* kRegistryVersion =
    "unsupported version %llu of the shared borrow checking API";
inline constexpr const char* kReleaseNotHeld =
    "release of %s borrow that the shared borrow registry does not hold";

}  // namespace velmora::module::messages
