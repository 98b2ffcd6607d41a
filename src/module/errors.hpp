// How failures cross from the module into CPython.
//
// Two kinds of failure travel through the module as C++ exceptions:
//  - PythonError, an ordinary Python exception (argument errors, errors that
//    CPython or NumPy report), raised again in CPython unchanged;
//  - velmora::InternalFailure, an unrecoverable failure of the module's own
//    code, raised in CPython as the internal-failure exception, a class
//    derived directly from BaseException.
// Every entry from CPython into the module runs inside call_guard() (or
// unraisable_guard()), so that no C++ exception ever unwinds into the
// interpreter.
#pragma once

#include "py_ref.hpp"
#include "messages.hpp"

#include <source_location>
#include <string>

namespace velmora::module {

// An ordinary Python exception held by the module: either fetched in full
// (type, value, traceback) or described by a type and a message, the message
// becoming the exception's single argument when it is raised.
class PythonError {
public:
    PythonError(PyRef type, PyRef value, PyRef traceback) noexcept
        : type_(std::move(type)), value_(std::move(value)), traceback_(std::move(traceback)) {}

    // A C++ exception object must be copyable; copies share the Python objects.
    PythonError(const PythonError& other) noexcept
        : type_(other.type_.new_ref()),
          value_(other.value_.new_ref()),
          traceback_(other.traceback_.new_ref()) {}
    PythonError& operator=(const PythonError&) = delete;
    PythonError(PythonError&&) noexcept = default;
    PythonError& operator=(PythonError&&) noexcept = default;

    static PythonError described(PyObject* type, const std::string& message);
    // `message` must be a str.
    static PythonError described(PyObject* type, PyRef message) noexcept;

    PyObject* type() const noexcept { return type_.get(); }
    PyObject* traceback() const noexcept { return traceback_.get(); }
    // The exception instance; creates it from a described error first.
    PyObject* value();

    // Raises the error in CPython (sets the error indicator).
    void restore() const noexcept;

private:
    PyRef type_;
    PyRef value_;
    PyRef traceback_;
};

// Takes the pending Python error out of the error indicator. When none is
// pending, gives SystemError "attempted to fetch exception but none was set".
// When the pending error is this module's internal-failure exception (raised
// by Python code that the module called), it is not an ordinary error: a notice
// and its traceback go to standard error and an InternalFailure with its
// message is thrown instead.
PythonError fetch_python_error();

// Same, thrown. For use right after a C API call has reported a failure.
[[noreturn]] void throw_python_error();

// Returns `object`, or throws the pending error when it is null.
PyRef checked(PyObject* object);

// "TypeName: value" followed by the formatted traceback, when there is one.
std::string render_python_error(PythonError& error);

// Raises an internal failure whose message is `message`, ": " and the
// rendering of `cause`.
[[noreturn]] void raise_internal_failure_from(
    const std::string& message, PythonError& cause,
    std::source_location where = std::source_location::current());

// printf-style formatting into a string, for the fixed texts of messages.hpp.
std::string format(const char* pattern, ...) __attribute__((format(printf, 1, 2)));

// The `__qualname__` of a type as UTF-8, or "<failed to extract type name>".
std::string type_qualname(PyTypeObject* type);

// The internal-failure exception class, created on first need and kept until
// the process ends. Throws PythonError when it cannot be created.
PyObject* internal_failure_type();

// Writes "uncaught panic at ffi boundary" with `what` to standard error and
// aborts: used when reporting a failure has itself failed.
[[noreturn]] void ffi_panic(const char* what) noexcept;

// Turns the C++ exception being handled into the Python error indicator.
// Must be called from within a catch block. May itself throw, when even the
// report cannot be made.
void report_current_exception();

// The same for entries that cannot return a failure (deallocation): the error
// is passed to PyErr_WriteUnraisable and any error that was pending before is
// kept.
void report_current_exception_unraisable();

// Runs `body` (returning a PyRef) for an entry that returns a new reference or
// NULL with an exception set.
template <class Body>
PyObject* call_guard(Body&& body) noexcept {
    try {
        try {
            return body().release();
        } catch (...) {
            report_current_exception();
            return nullptr;
        }
    } catch (...) {
        ffi_panic(messages::kPanicWhileReporting);
    }
}

// Runs `body` (returning nothing) for an entry that has no way to report a
// failure to its caller (a deallocation, a callback of the borrow protocol):
// a failure goes to the unraisable-error hook and the entry returns normally.
template <class Body>
void unraisable_guard(Body&& body) noexcept {
    try {
        try {
            body();
        } catch (...) {
            report_current_exception_unraisable();
        }
    } catch (...) {
        ffi_panic(messages::kPanicWhileUnraisable);
    }
}

}  // namespace velmora::module
