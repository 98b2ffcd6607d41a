// Owning reference to a Python object.
//
// Every temporary reference the boundary makes lives in one of these, so that
// an early return or a C++ exception unwinding through a call releases it, in
// the reverse order of acquisition, with no hand-written cleanup paths.
// Always used with the GIL held.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace velmora::module {

class PyRef {
public:
    PyRef() noexcept = default;

    // Takes over a reference that the caller owns (a "new reference" of the C
    // API). A null pointer gives an empty PyRef.
    static PyRef steal(PyObject* object) noexcept { return PyRef(object); }

    // Makes a new reference to an object that the caller only borrows.
    static PyRef borrow(PyObject* object) noexcept {
        Py_XINCREF(object);
        return PyRef(object);
    }

    PyRef(const PyRef&) = delete;
    PyRef& operator=(const PyRef&) = delete;

    PyRef(PyRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    PyRef& operator=(PyRef&& other) noexcept {
        if (this != &other) {
            PyObject* old = std::exchange(object_, std::exchange(other.object_, nullptr));
            Py_XDECREF(old);
        }
        return *this;
    }

    ~PyRef() { Py_XDECREF(object_); }

    PyObject* get() const noexcept { return object_; }
    explicit operator bool() const noexcept { return object_ != nullptr; }

    // Hands the reference to the caller, e.g. to a C API call that steals it.
    [[nodiscard]] PyObject* release() noexcept { return std::exchange(object_, nullptr); }

    void reset() noexcept {
        PyObject* old = std::exchange(object_, nullptr);
        Py_XDECREF(old);
    }

    PyRef new_ref() const noexcept { return borrow(object_); }

private:
    explicit PyRef(PyObject* object) noexcept : object_(object) {}

    PyObject* object_ = nullptr;
};

}  // namespace velmora::module
