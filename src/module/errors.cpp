/*
 * Failures arrive here as C++ exceptions or as CPython's error indicator and are converted from
 * one to the other. fetch_python_error() empties the indicator into a PythonError, which travels
 * by throw until report_current_exception() puts it, or the Python counterpart of another C++
 * exception, back into the indicator. An internal failure that has passed through Python code is
 * recognised by its class and becomes a C++ internal failure again. That class is created lazily
 * and held in the one piece of shared state, so the functions must run with the GIL held.
 */
#include "errors.hpp"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>

#include "cancellation.hpp"
#include "failure.hpp"
#include "messages.hpp"

namespace velmora::module {
namespace {

// Created once and kept for the rest of the process: never decremented, so it
// stays valid for as long as any of its instances may be around.
PyObject* g_internal_failure_type = nullptr;

// UTF-8 of a str, lone surrogates kept through "surrogateescape" so that a
// message survives the round trip into the internal-failure exception.
bool utf8_of(PyObject* str, std::string& out) {
    // With this handler, byte 0xFF decodes to U+DCFF and encodes back to 0xFF. A surrogate outside
    // U+DC80 to U+DCFF, such as U+D800, cannot be encoded: the result is then false, `out` is
    // untouched and no Python error stays pending.
    PyRef bytes = PyRef::steal(PyUnicode_AsEncodedString(str, "utf-8", "surrogateescape"));
    if (!bytes) {
        PyErr_Clear();
        return false;
    }
    out.assign(PyBytes_AS_STRING(bytes.get()),
               static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.get())));
    return true;
}

// Can run Python code, since the object's own __str__ is called. An exception raised there is
// dropped and reported only as false, so callers must supply a replacement text.
bool str_of(PyObject* object, std::string& out) {
    PyRef str = PyRef::steal(PyObject_Str(object));
    if (!str) {
        PyErr_Clear();
        return false;
    }
    return utf8_of(str.get(), out);
}

std::string traceback_text(PyObject* traceback) {
    if (traceback == nullptr || traceback == Py_None) {
        return {};
    }
    PyRef io = PyRef::steal(PyImport_ImportModule("io"));
    // Each step runs only if the one before it succeeded, so no call is made on a null object or
    // with an error already pending.
    PyRef buffer = io ? PyRef::steal(PyObject_CallMethod(io.get(), "StringIO", nullptr)) : PyRef();
    if (!buffer || PyTraceBack_Print(traceback, buffer.get()) != 0) {
        PyErr_Clear();
        return {};
    }
    PyRef text = PyRef::steal(PyObject_CallMethod(buffer.get(), "getvalue", nullptr));
    std::string out;
    if (!text || !PyUnicode_Check(text.get()) || !utf8_of(text.get(), out)) {
        PyErr_Clear();
        return {};
    }
    // The printed traceback ends in a newline; removing it lets callers place the text without a
    // blank line after it.
    while (!out.empty() && out.back() == '\n') {
        out.pop_back();
    }
    return out;
}

// Throws PythonError if the class or the text cannot be created; from within
// report_current_exception() that escapes to the guard, which ends the process.
void set_internal_failure_exception(const std::string& message) {
    PyObject* type = internal_failure_type();
    PyRef text = PyRef::steal(PyUnicode_DecodeUTF8(
        message.data(), static_cast<Py_ssize_t>(message.size()), "surrogateescape"));
    if (!text) {
        throw_python_error();
    }
    // A str value becomes the single argument, so args == (message,).
    PyErr_SetObject(type, text.get());
}

void write_boundary_diagnostic(const char* message) {
    std::fprintf(stderr, messages::kBoundaryDiagnostic, message);
    std::fflush(stderr);
}

}  // namespace

PythonError PythonError::described(PyObject* type, const std::string& message) {
    PyRef text = PyRef::steal(PyUnicode_DecodeUTF8(
        message.data(), static_cast<Py_ssize_t>(message.size()), "surrogateescape"));
    if (!text) {
        throw_python_error();
    }
    return described(type, std::move(text));
}

// The value is still a plain str here, not an exception instance; value() or CPython itself turns
// it into one later.
PythonError PythonError::described(PyObject* type, PyRef message) noexcept {
    return PythonError(PyRef::borrow(type), std::move(message), PyRef());
}

PyObject* PythonError::value() {
    if (!value_ || !PyExceptionInstance_Check(value_.get())) {
        // PyErr_NormalizeException replaces the references in place, so ownership is given up
        // before the call and taken back after it. ValueError with the str "x" becomes
        // ValueError("x"). If the constructor raises, all three fields describe that new exception
        // instead.
        PyObject* type = type_.release();
        PyObject* value = value_.release();
        PyObject* traceback = traceback_.release();
        PyErr_NormalizeException(&type, &value, &traceback);
        type_ = PyRef::steal(type);
        value_ = PyRef::steal(value);
        traceback_ = PyRef::steal(traceback);
    }
    return value_.get();
}

// PyErr_Restore steals its arguments. Passing new references leaves this object intact, so it
// works on a const exception and can be repeated.
void PythonError::restore() const noexcept {
    PyErr_Restore(type_.new_ref().release(), value_.new_ref().release(),
                  traceback_.new_ref().release());
}

PythonError fetch_python_error() {
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    if (type == nullptr) {
        Py_XDECREF(value);
        Py_XDECREF(traceback);
        return PythonError::described(PyExc_SystemError, messages::kNoExceptionSet);
    }
    PyErr_NormalizeException(&type, &value, &traceback);
    if (traceback != nullptr && value != nullptr) {
        // Normalising does not attach the traceback to the instance; without this call its
        // __traceback__ would lack it.
        PyException_SetTraceback(value, traceback);
    }
    PythonError error(PyRef::steal(type), PyRef::steal(value), PyRef::steal(traceback));

    // Only an exception that this module raised earlier can be an instance of
    // the class, so there is nothing to recognise before it exists.
    if (g_internal_failure_type != nullptr &&
        PyErr_GivenExceptionMatches(error.type(), g_internal_failure_type)) {
        PySys_WriteStderr("%s", messages::kInternalFailureFromPython);
        // Display borrows its arguments, so `error` still owns them when the message is read below
        // and releases them as the throw unwinds.
        PyErr_Display(error.type(), error.value(), error.traceback());
        std::string message;
        if (!str_of(error.value(), message)) {
            message = messages::kUnreadableInternalFailure;
        }
        raise_internal_failure(std::move(message));
    }
    return error;
}

void throw_python_error() { throw fetch_python_error(); }

// Takes over the reference, so it suits calls that return a new one; a borrowed reference would be
// released once too often.
PyRef checked(PyObject* object) {
    if (object == nullptr) {
        throw_python_error();
    }
    return PyRef::steal(object);
}

std::string render_python_error(PythonError& error) {
    // Copied before value() runs, because normalising can replace the type. A ValueError holding
    // "bad shape" gives "ValueError: bad shape"; an empty text gives just "ValueError".
    std::string out = reinterpret_cast<PyTypeObject*>(error.type())->tp_name;
    PyObject* value = error.value();
    std::string text;
    if (value != nullptr && str_of(value, text)) {
        if (!text.empty()) {
            out += ": ";
            out += text;
        }
    } else {
        out += messages::kUnreadableStr;
    }
    const std::string traceback = traceback_text(error.traceback());
    if (!traceback.empty()) {
        out += "\n";
        out += traceback;
    }
    return out;
}

void raise_internal_failure_from(const std::string& message, PythonError& cause,
                                 std::source_location where) {
    raise_internal_failure(message + ": " + render_python_error(cause), where);
}

std::string format(const char* pattern, ...) {
    std::va_list args;
    va_start(args, pattern);
    std::va_list again;
    // The first vsnprintf, which only measures, consumes `args`, so the writing pass needs its own
    // copy. "%s is %zd x %zd" with "c_gd", 2 and 3 measures 13; the second pass writes 14 bytes,
    // the last being the string's own terminator. A negative length, meaning a formatting error,
    // yields an empty string.
    va_copy(again, args);
    const int length = std::vsnprintf(nullptr, 0, pattern, args);
    va_end(args);
    std::string out(length > 0 ? static_cast<std::size_t>(length) : 0, '\0');
    if (length > 0) {
        std::vsnprintf(out.data(), out.size() + 1, pattern, again);
    }
    va_end(again);
    return out;
}

std::string type_qualname(PyTypeObject* type) {
    PyRef name = PyRef::steal(
        PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__qualname__"));
    std::string out;
    if (!name || !PyUnicode_Check(name.get()) || !utf8_of(name.get(), out)) {
        PyErr_Clear();
        return messages::kUnknownTypeName;
    }
    return out;
}

// Returns a borrowed reference. The global is set only on success, so a failed creation is tried
// again at the next call.
PyObject* internal_failure_type() {
    if (g_internal_failure_type == nullptr) {
        PyObject* type = PyErr_NewExceptionWithDoc(messages::kInternalFailureName, messages::kInternalFailureDoc,
                                                   PyExc_BaseException, nullptr);
        if (type == nullptr) {
            // Not through fetch_python_error(): it may ask for this very type.
            PyObject* error_type = nullptr;
            PyObject* value = nullptr;
            PyObject* traceback = nullptr;
            PyErr_Fetch(&error_type, &value, &traceback);
            if (error_type == nullptr) {
                throw PythonError::described(PyExc_SystemError, messages::kNoExceptionSet);
            }
            throw PythonError(PyRef::steal(error_type), PyRef::steal(value),
                              PyRef::steal(traceback));
        }
        g_internal_failure_type = type;
    }
    return g_internal_failure_type;
}

// Uses C stdio rather than sys.stderr, so it does not depend on the interpreter's state. abort()
// runs no destructors or exit handlers, hence the explicit flush.
void ffi_panic(const char* what) noexcept {
    std::fprintf(stderr, messages::kFfiPanic, what);
    std::fflush(stderr);
    std::abort();
}

void report_current_exception() {
    try {
        // Rethrows the exception being handled so that the handlers below can sort it by type;
        // with none active, this would terminate the process. std::bad_alloc derives from
        // std::exception and must therefore be caught before it.
        throw;
    } catch (const PythonError& error) {
        error.restore();
    } catch (const velmora::ShapeFailure& failure) {
        // Reached only when the entry did not word it itself; still the
        // caller's input error.
        PyErr_SetString(PyExc_ValueError, failure.what());
    } catch (const velmora::RequestStopped&) {
        // Stopped by a pending Python exception that the entry did not raise
        // itself: it is still pending.
        if (!PyErr_Occurred()) {
            write_boundary_diagnostic(messages::kStoppedWithoutReason);
            set_internal_failure_exception(messages::kStoppedWithoutReason);
        }
    } catch (const velmora::AllocationFailure& failure) {
        // A request-sized buffer that cannot be had is the caller's problem to
        // handle, like any allocation that CPython itself refuses.
        PyErr_SetString(PyExc_MemoryError, failure.what());
    } catch (const velmora::InternalFailure& failure) {
        set_internal_failure_exception(failure.message());
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& failure) {
        // Did not come through raise_internal_failure(), so it has had no
        // diagnostic yet.
        write_boundary_diagnostic(failure.what());
        set_internal_failure_exception(failure.what());
    } catch (...) {
        write_boundary_diagnostic(messages::kFailureWithoutText);
        set_internal_failure_exception(messages::kFailureWithoutText);
    }
}

void report_current_exception_unraisable() {
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    // Set aside first, because reporting overwrites the indicator. PyErr_WriteUnraisable then
    // consumes the new error, and the restore hands back the old references; three nulls simply
    // leave the indicator clear.
    PyErr_Fetch(&type, &value, &traceback);
    report_current_exception();
    PyErr_WriteUnraisable(nullptr);
    PyErr_Restore(type, value, traceback);
}

}  // namespace velmora::module
