#include "arguments.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "borrow_registry.hpp"
#include "errors.hpp"
#include "grid_driver.hpp"
#include "numpy_exchange.hpp"
#include "views.hpp"

namespace velmora::module {
namespace {

// Every parameter is positional-or-keyword, required, with no default; no
// extra positional or keyword arguments are taken.
struct Signature {
    const char* function;  // as it appears in messages, with "()"
    std::span<const char* const> parameters;
};

constexpr std::array<const char*, 4> kGroundStateParameters = {"v_g", "c_gd", "c_dd_inv",
                                                              "tolerance"};
constexpr std::array<const char*, 6> kGroundStateIsolatedParameters = {
    "v_g", "n_charge", "c_gd", "cdd", "c_dd_inv", "tolerance"};

constexpr Signature kGroundState{"ground_state()", kGroundStateParameters};
constexpr Signature kGroundStateIsolated{"ground_state_isolated()",
                                         kGroundStateIsolatedParameters};

[[noreturn]] void binding_error(const std::string& message) {
    throw PythonError::described(PyExc_TypeError, message);
}

std::string quoted(const char* name) { return std::string("'") + name + "'"; }

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'": the way CPython lists the
// parameters that a call left without a value.
std::string name_list(std::span<const char* const> names) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) {
            if (names.size() > 2) {
                out += ",";
            }
            out += i + 1 == names.size() ? " and " : " ";
        }
        out += quoted(names[i]);
    }
    return out;
}

// Fills one borrowed reference per parameter, or throws the TypeError that
// CPython gives for the same call of a Python function.
template <std::size_t N>
void bind_arguments(const Signature& signature, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames, std::array<PyObject*, N>& slots) {
    const std::span<const char* const> parameters = signature.parameters;
    const auto positional = static_cast<std::size_t>(nargs);
    std::copy_n(args, std::min(positional, N), slots.begin());
    if (positional > N) {
        binding_error(std::string(signature.function) + " takes " + std::to_string(N) +
                      " positional arguments but " + std::to_string(positional) +
                      (positional == 1 ? " was" : " were") + " given");
    }

    const Py_ssize_t keywords = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < keywords; ++k) {
        PyObject* name = PyTuple_GET_ITEM(kwnames, k);
        if (!PyUnicode_Check(name)) {
            binding_error(std::string(signature.function) + " keywords must be strings");
        }
        Py_ssize_t length = 0;
        const char* utf8 = PyUnicode_AsUTF8AndSize(name, &length);
        if (utf8 == nullptr) {
            PyErr_Clear();  // not encodable: matches no parameter
        }
        std::size_t slot = N;
        for (std::size_t p = 0; utf8 != nullptr && p < N; ++p) {
            if (std::strlen(parameters[p]) == static_cast<std::size_t>(length) &&
                std::memcmp(parameters[p], utf8, static_cast<std::size_t>(length)) == 0) {
                slot = p;
                break;
            }
        }
        if (slot == N) {
            PyRef text = checked(PyObject_Str(name));
            throw PythonError::described(
                PyExc_TypeError,
                checked(PyUnicode_FromFormat("%s got an unexpected keyword argument '%U'",
                                             signature.function, text.get())));
        }
        if (slots[slot] != nullptr) {
            binding_error(std::string(signature.function) +
                          " got multiple values for argument " + quoted(parameters[slot]));
        }
        slots[slot] = args[nargs + k];
    }

    std::array<const char*, N> missing{};
    std::size_t missing_count = 0;
    for (std::size_t p = std::min(positional, N); p < N; ++p) {
        if (slots[p] == nullptr) {
            missing[missing_count++] = parameters[p];
        }
    }
    if (missing_count > 0) {
        binding_error(std::string(signature.function) + " missing " +
                      std::to_string(missing_count) + " required positional " +
                      (missing_count == 1 ? "argument" : "arguments") + ": " +
                      name_list(std::span(missing.data(), missing_count)));
    }
}

// A conversion TypeError names the parameter; the original's cause is kept,
// the original itself is not chained. Errors of other types pass unchanged.
[[noreturn]] void throw_labelled(PythonError& error, const char* parameter) {
    if (error.type() != PyExc_TypeError) {
        throw std::move(error);
    }
    PyObject* original = error.value();
    PyRef message = checked(PyUnicode_FromFormat("argument '%s': %S", parameter, original));
    PyRef labelled = checked(PyObject_CallOneArg(PyExc_TypeError, message.get()));
    PyException_SetCause(labelled.get(), PyException_GetCause(original));
    throw PythonError(PyRef::borrow(PyExc_TypeError), std::move(labelled), PyRef());
}

// An array argument: its view, covered by a read-only borrow for as long as
// the object lives. Declared in parameter order, these release their borrows
// in the reverse order. An array that cannot be read in place (see
// needs_aligned_copy) is viewed through a copy that the argument owns.
class ArrayArgument {
public:
    ArrayArgument(PyObject* object, ReadBorrow borrow)
        : borrow_(std::move(borrow)),
          view_(needs_aligned_copy(object) ? aligned_copy(object, copy_)
                                           : matrix_view(object)) {}
    const ConstMatrix& view() const noexcept { return view_; }

private:
    ReadBorrow borrow_;
    std::vector<double> copy_;
    ConstMatrix view_;
};

ArrayArgument convert_array(PyObject* object, const char* parameter) {
    try {
        check_array(object);
    } catch (PythonError& error) {
        throw_labelled(error, parameter);
    }
    ReadBorrow borrow = ReadBorrow::acquire(object);
    return ArrayArgument(object, std::move(borrow));
}

double convert_float(PyObject* object, const char* parameter) {
    if (PyFloat_CheckExact(object)) {
        return PyFloat_AS_DOUBLE(object);
    }
    const double value = PyFloat_AsDouble(object);
    if (value == -1.0 && PyErr_Occurred()) {
        PythonError error = fetch_python_error();
        throw_labelled(error, parameter);
    }
    return value;
}

PyRef ground_state(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    std::array<PyObject*, 4> slots{};
    bind_arguments(kGroundState, args, nargs, kwnames, slots);
    const ArrayArgument v_g = convert_array(slots[0], "v_g");
    const ArrayArgument c_gd = convert_array(slots[1], "c_gd");
    const ArrayArgument c_dd_inv = convert_array(slots[2], "c_dd_inv");
    const double tolerance = convert_float(slots[3], "tolerance");
    return wrap_result(
        velmora::ground_state_1d(v_g.view(), c_gd.view(), c_dd_inv.view(), tolerance));
}

PyRef ground_state_isolated(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    std::array<PyObject*, 6> slots{};
    bind_arguments(kGroundStateIsolated, args, nargs, kwnames, slots);
    const ArrayArgument v_g = convert_array(slots[0], "v_g");
    const double n_charge = convert_float(slots[1], "n_charge");
    const ArrayArgument c_gd = convert_array(slots[2], "c_gd");
    const ArrayArgument cdd = convert_array(slots[3], "cdd");
    const ArrayArgument c_dd_inv = convert_array(slots[4], "c_dd_inv");
    const double tolerance = convert_float(slots[5], "tolerance");
    return wrap_result(velmora::ground_state_1d_isolated(
        v_g.view(), n_charge, c_gd.view(), cdd.view(), c_dd_inv.view(), tolerance));
}

}  // namespace

PyObject* ground_state_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
    return call_guard([&] { return ground_state(args, nargs, kwnames); });
}

PyObject* ground_state_isolated_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                      PyObject* kwnames) {
    return call_guard([&] { return ground_state_isolated(args, nargs, kwnames); });
}

}  // namespace velmora::module
