#include "arguments.hpp"

#include <algorithm>
#include <csignal>
#include <array>
#include <cstring>
#include <initializer_list>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "borrow_registry.hpp"
#include "cancellation.hpp"
#include "errors.hpp"
#include "failure.hpp"
#include "grid_driver.hpp"
#include "messages.hpp"
#include "numpy_exchange.hpp"
#include "views.hpp"

namespace velmora::module {
namespace {

constexpr std::array<const char*, 4> kGroundStateParameters = {"v_g", "c_gd", "c_dd_inv",
                                                              "tolerance"};
constexpr std::array<const char*, 6> kGroundStateIsolatedParameters = {
    "v_g", "n_charge", "c_gd", "cdd", "c_dd_inv", "tolerance"};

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
void bind_arguments(const FunctionSpec& function, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames, std::array<PyObject*, N>& slots) {
    const std::span<const char* const> parameters = function.parameters;
    // The function as messages name it; made only for a message.
    const auto called_name = [&function] { return std::string(function.name) + "()"; };
    const auto positional = static_cast<std::size_t>(nargs);
    std::copy_n(args, std::min(positional, N), slots.begin());
    if (positional > N) {
        binding_error(format(messages::kTooManyPositional, called_name().c_str(), N, positional,
                             positional == 1 ? "was" : "were"));
    }

    const Py_ssize_t keywords = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < keywords; ++k) {
        PyObject* name = PyTuple_GET_ITEM(kwnames, k);
        if (!PyUnicode_Check(name)) {
            binding_error(called_name() + messages::kKeywordsMustBeStrings);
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
                checked(PyUnicode_FromFormat(messages::kUnexpectedKeyword,
                                             called_name().c_str(), text.get())));
        }
        if (slots[slot] != nullptr) {
            binding_error(called_name() +
                          messages::kMultipleValues + quoted(parameters[slot]));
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
        binding_error(format(messages::kMissingArguments, called_name().c_str(), missing_count,
                             missing_count == 1 ? "argument" : "arguments",
                             name_list(std::span(missing.data(), missing_count)).c_str()));
    }
}

// A conversion TypeError names the parameter; the original's cause is kept,
// the original itself is not chained. Errors of other types pass unchanged.
[[noreturn]] void throw_labelled(PythonError& error, const char* parameter) {
    if (error.type() != PyExc_TypeError) {
        throw std::move(error);
    }
    PyObject* original = error.value();
    PyRef message = checked(PyUnicode_FromFormat(messages::kLabelledConversion, parameter, original));
    PyRef labelled = checked(PyObject_CallOneArg(PyExc_TypeError, message.get()));
    PyException_SetCause(labelled.get(), PyException_GetCause(original));
    throw PythonError(PyRef::borrow(PyExc_TypeError), std::move(labelled), PyRef());
}

// An array argument, from its check to the end of the call. Declared in
// parameter order, these release what they took in the reverse order.
//
// Python code can run after an array has been checked: a later argument's
// __float__, an import hook during the first call, the Ctrl-C handler between
// two runs of the solver. So the argument keeps the memory where it is
// (MemoryPin, held before such code runs), and the view of the data is taken
// only by view_after_python(), once the last Python code has run, after
// comparing the array and the memory under it with what was checked. An array
// that cannot be read in place (see needs_aligned_copy) is viewed through a
// copy that the argument owns.
class ArrayArgument {
public:
    ArrayArgument(PyObject* object, const char* parameter)
        : object_(object), parameter_(parameter), layout_(checked_layout(object, parameter)),
          chain_(object), borrow_(ReadBorrow::acquire(object)), pin_(object) {}
    ArrayArgument(const ArrayArgument&) = delete;
    ArrayArgument& operator=(const ArrayArgument&) = delete;

    // Throws RuntimeError when Python code has changed the array, or moved
    // the memory it views, since its check.
    void confirm() const {
        if (!has_layout(object_, layout_) || !chain_.unchanged(object_)) {
            throw PythonError::described(PyExc_RuntimeError,
                                         format(messages::kArrayChanged, parameter_));
        }
    }

    void hold_memory() noexcept { pin_.hold(); }

    // Confirms the array and takes its view. Runs no Python code.
    void view_after_python() {
        confirm();
        if (needs_aligned_copy(object_)) {
            copy_ = aligned_copy(object_);
            view_ = ConstMatrix{copy_.data(), copy_.rows(), copy_.cols(), copy_.row_stride(),
                                copy_.col_stride()};
        } else {
            view_ = matrix_view(object_);
        }
    }

    const ConstMatrix& view() const noexcept { return view_; }
    const char* parameter() const noexcept { return parameter_; }
    const ArrayLayout& layout() const noexcept { return layout_; }

private:
    static ArrayLayout checked_layout(PyObject* object, const char* parameter) {
        try {
            check_array(object);
        } catch (PythonError& error) {
            throw_labelled(error, parameter);
        }
        return layout_of(object);
    }

    PyObject* object_;  // borrowed: the call's arguments keep it alive
    const char* parameter_;
    ArrayLayout layout_;
    MemoryChain chain_;
    ReadBorrow borrow_;
    MemoryPin pin_;
    ResultMatrix copy_{0, 0};
    ConstMatrix view_{};
};

// The arrays converted before a number whose conversion may run Python code
// (its __float__ or __index__) have their memory held first. A float or int
// runs none.
double convert_float(PyObject* object, const char* parameter,
                     std::initializer_list<ArrayArgument*> converted) {
    if (PyFloat_CheckExact(object)) {
        return PyFloat_AS_DOUBLE(object);
    }
    if (!PyLong_CheckExact(object)) {
        for (ArrayArgument* array : converted) {
            array->hold_memory();
        }
    }
    const double value = PyFloat_AsDouble(object);
    if (value == -1.0 && PyErr_Occurred()) {
        PythonError error = fetch_python_error();
        throw_labelled(error, parameter);
    }
    return value;
}

std::string counted(std::size_t n, const char* noun) {
    return std::to_string(n) + " " + noun + (n == 1 ? "" : "s");
}

// The ValueError of a shape mistake: the solver's message as its single
// argument, and a note that says in words which arguments disagree.
PythonError shape_error(const ShapeFailure& failure, std::span<ArrayArgument* const> arrays) {
    using Kind = ShapeFailure::Kind;
    // The counts that disagree: the argument's, then what it must match.
    std::string what;
    switch (failure.kind()) {
        case Kind::gate_columns:
            what = format(messages::kNoteGateColumns, counted(failure.second(), "column").c_str(),
                          failure.third());
            break;
        case Kind::energy_columns:
        case Kind::energy_rows: {
            const bool columns = failure.kind() == Kind::energy_columns;
            what = format(messages::kNoteEnergy,
                          counted(columns ? failure.second() : failure.first(),
                                  columns ? "column" : "row").c_str(),
                          counted(failure.third(), "row").c_str());
            break;
        }
        case Kind::share_incompatible:
        case Kind::share_broadcast: {
            // The two kinds name the lengths in opposite order.
            const bool incompatible = failure.kind() == Kind::share_incompatible;
            what = format(messages::kNoteShare,
                          counted(incompatible ? failure.second() : failure.first(), "column")
                              .c_str(),
                          counted(incompatible ? failure.first() : failure.second(), "row")
                              .c_str());
            break;
        }
    }
    std::string shapes;
    for (const ArrayArgument* array : arrays) {
        if (!shapes.empty()) {
            shapes += ", ";
        }
        shapes += format(messages::kNoteShape, array->parameter(), array->layout().dims[0],
                         array->layout().dims[1]);
    }
    const std::string note = what + "\n" + format(messages::kNoteShapes, shapes.c_str());

    PyRef message = checked(PyUnicode_FromString(failure.what()));
    PyRef error = checked(PyObject_CallOneArg(PyExc_ValueError, message.get()));
    // add_note() exists from Python 3.11 on.
    PyRef add_note = PyRef::steal(PyObject_GetAttrString(error.get(), "add_note"));
    if (add_note) {
        PyRef text = checked(PyUnicode_FromString(note.c_str()));
        PyRef done = checked(PyObject_CallOneArg(add_note.get(), text.get()));
    } else {
        PyErr_Clear();
    }
    return PythonError(PyRef::borrow(PyExc_ValueError), std::move(error), PyRef());
}

// The solving part of a call, once every argument is converted. While the
// solver runs, the calling thread runs no Python code and keeps the GIL: no
// handler, no other thread can change or free what the workers read, or call
// into the pool the request holds. The pool's poll only looks whether Ctrl-C
// is pending; if so the request stops, and once no worker reads anything and
// the pool is free, the interpreter runs the signal handlers. A handler that
// raises ends the call with its exception. One that returns (it only counted,
// say) may have changed anything: every argument is checked again and the
// solver starts over from its first row with nothing kept from the first run,
// so that the result belongs to one state of the arguments.
class Solving {
public:
    explicit Solving(std::span<ArrayArgument* const> arrays) : arrays_(arrays) {
        view_arrays();
    }

    template <class Driver>
    ResultMatrix run(Driver&& driver) {
        const ScopedStopPoll installed(StopPoll{&Solving::poll, this});
        for (;;) {
            try {
                ResultMatrix result = driver();
                keep_pending_interrupt();
                return result;
            } catch (const RequestStopped&) {
                if (!interrupted_) {
                    throw;
                }
            } catch (const ShapeFailure& failure) {
                keep_pending_interrupt();
                throw shape_error(failure, arrays_);
            } catch (...) {
                keep_pending_interrupt();
                throw;
            }
            interrupted_ = false;
            run_signal_handlers();
            view_arrays();
        }
    }

private:
    void view_arrays() {
        for (ArrayArgument* array : arrays_) {
            array->view_after_python();
        }
    }

    // A Ctrl-C that the poll saw but that did not stop the request (it ended
    // otherwise first) is left pending for the interpreter, as it came.
    void keep_pending_interrupt() noexcept {
        if (interrupted_) {
            interrupted_ = false;
            PyErr_SetInterruptEx(SIGINT);
        }
    }

    // The poll consumed the pending Ctrl-C to see it; it is raised again, so
    // that its handler runs once, as it would have without the call, together
    // with the handlers of any other signal that came in meanwhile.
    void run_signal_handlers() {
        for (ArrayArgument* array : arrays_) {
            array->hold_memory();
        }
        PyErr_SetInterruptEx(SIGINT);
        if (PyErr_CheckSignals() != 0) {
            throw_python_error();
        }
    }

    // Runs on the calling thread, which holds the GIL, while a request runs;
    // runs no Python code. PyOS_InterruptOccurred answers only on the main
    // thread, where alone the interpreter runs handlers.
    static bool poll(void* raw) noexcept {
        auto& self = *static_cast<Solving*>(raw);
        if (PyOS_InterruptOccurred() != 0) {
            self.interrupted_ = true;
        }
        return self.interrupted_;
    }

    std::span<ArrayArgument* const> arrays_;
    bool interrupted_ = false;
};

PyRef ground_state(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    std::array<PyObject*, 4> slots{};
    bind_arguments(kFunctions[0], args, nargs, kwnames, slots);
    const auto& names = kGroundStateParameters;
    ArrayArgument v_g(slots[0], names[0]);
    ArrayArgument c_gd(slots[1], names[1]);
    ArrayArgument c_dd_inv(slots[2], names[2]);
    const double tolerance = convert_float(slots[3], names[3], {&v_g, &c_gd, &c_dd_inv});
    const std::array<ArrayArgument*, 3> arrays{&v_g, &c_gd, &c_dd_inv};
    Solving solving(arrays);
    return wrap_result(solving.run([&] {
        return velmora::ground_state_1d(v_g.view(), c_gd.view(), c_dd_inv.view(), tolerance);
    }));
}

PyRef ground_state_isolated(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    std::array<PyObject*, 6> slots{};
    bind_arguments(kFunctions[1], args, nargs, kwnames, slots);
    const auto& names = kGroundStateIsolatedParameters;
    ArrayArgument v_g(slots[0], names[0]);
    const double n_charge = convert_float(slots[1], names[1], {&v_g});
    ArrayArgument c_gd(slots[2], names[2]);
    ArrayArgument cdd(slots[3], names[3]);
    ArrayArgument c_dd_inv(slots[4], names[4]);
    const double tolerance = convert_float(slots[5], names[5], {&v_g, &c_gd, &cdd, &c_dd_inv});
    const std::array<ArrayArgument*, 4> arrays{&v_g, &c_gd, &cdd, &c_dd_inv};
    Solving solving(arrays);
    return wrap_result(solving.run([&] {
        return velmora::ground_state_1d_isolated(v_g.view(), n_charge, c_gd.view(), cdd.view(),
                                                 c_dd_inv.view(), tolerance);
    }));
}

PyObject* ground_state_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
    return call_guard([&] { return ground_state(args, nargs, kwnames); });
}

PyObject* ground_state_isolated_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                      PyObject* kwnames) {
    return call_guard([&] { return ground_state_isolated(args, nargs, kwnames); });
}

}  // namespace

const std::array<FunctionSpec, 2> kFunctions = {{
    {"ground_state", kGroundStateParameters, &ground_state_entry},
    {"ground_state_isolated", kGroundStateIsolatedParameters, &ground_state_isolated_entry},
}};

}  // namespace velmora::module
