// Every fixed message text of the solver is here, each exactly as callers and
// tests have always seen it.
#include "failure.hpp"

#include <cstdio>
#include <functional>
#include <thread>

namespace velmora {

namespace {

std::string shape_message(ShapeFailure::Kind kind, std::size_t a, std::size_t b,
                          std::size_t c) {
    using Kind = ShapeFailure::Kind;
    switch (kind) {
        // Both kinds describe a matrix times a column vector, so c is the vector's length: sizes
        // 5, 3, 2 read "inputs 5 x 3 and 2 x 1".
        case Kind::gate_columns:
        case Kind::energy_columns:
            return "inputs " + std::to_string(a) + " x " + std::to_string(b) + " and " +
                   std::to_string(c) + " x 1 are not compatible for matrix multiplication";
        case Kind::energy_rows:
            return "assertion failed: self.len() == rhs.len()";
        case Kind::share_incompatible:
            return "incompatible shapes: [" + std::to_string(a) + "] and [" +
                   std::to_string(b) + "] cannot be broadcast together";
        case Kind::share_broadcast:
            return "could not broadcast array from shape [" + std::to_string(a) + "] to [" +
                   std::to_string(b) + "]";
    }
    // Reached only by a value outside the enumerators, since each case above returns.
    return "shapes do not fit together";
}

}  // namespace

// The base is built first, so the text is composed from the parameters, not from the members.
ShapeFailure::ShapeFailure(Kind kind, std::size_t a, std::size_t b, std::size_t c)
    : InternalFailure(shape_message(kind, a, b, c)),
      kind_(kind),
      first_(a),
      second_(b),
      third_(c) {}

AllocationFailure::AllocationFailure(std::size_t bytes)
    : bytes_(bytes), message_("memory allocation of " + std::to_string(bytes) + " bytes failed") {}

// Goes through the private string constructor, which records 0 bytes because the size has no
// representable value.
AllocationFailure AllocationFailure::capacity_overflow() {
    return AllocationFailure(std::string("capacity overflow"));
}

// The default argument is evaluated at the call, so `where` names the caller's line rather than
// this function.
void raise_internal_failure(std::string message, std::source_location where) {
    // A thread id has no portable integer value, so its hash is what gets printed.
    const auto thread = std::hash<std::thread::id>{}(std::this_thread::get_id());
    std::fprintf(stderr, "velmora: internal failure on thread %zx at %s:%u: %s\n",
                 static_cast<std::size_t>(thread), where.file_name(),
                 static_cast<unsigned>(where.line()), message.c_str());
    // The message is moved only now, because the diagnostic above still reads it.
    throw InternalFailure(std::move(message));
}

}  // namespace velmora
