// The solver's ways to fail.
//
// InternalFailure is the unrecoverable failure of the solver itself (a pool
// that cannot start). It carries its message to the boundary, which raises the
// module's internal-failure exception with it.
//
// ShapeFailure is an input error: matrices whose shapes do not fit together.
// It carries what did not fit (its kind and the sizes involved) so that the
// boundary can report it as an ordinary error and say in words which
// arguments disagree. It writes no diagnostic. It derives from InternalFailure
// only so that code which needs just the message (the unit tests) treats every
// solver failure alike; the boundary tells the two apart.
//
// AllocationFailure is memory that could not be had, or a size that cannot be
// represented, for a request-sized buffer. The boundary turns it into
// MemoryError instead of ending the process.
#pragma once

#include <cstddef>
#include <exception>
#include <source_location>
#include <string>

namespace velmora {

class InternalFailure : public std::exception {
public:
    explicit InternalFailure(std::string message) : message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }
    const std::string& message() const noexcept { return message_; }

private:
    std::string message_;
};

class ShapeFailure : public InternalFailure {
public:
    enum class Kind {
        // The rows of c_gd against a row of v_g: `cols` columns, `len` gates.
        gate_columns,
        // c_dd_inv against the dots: `cols` columns or `rows` rows, `len` dots.
        energy_columns,
        energy_rows,
        // The isolated system's charge share (one entry per column of cdd,
        // `a`) added to the occupation (one entry per dot, `b`): lengths that
        // cannot be broadcast together, or a widened occupation of `a` entries
        // that does not fit a row of `b`.
        share_incompatible,
        share_broadcast,
    };

    ShapeFailure(Kind kind, std::size_t a, std::size_t b, std::size_t c);

    Kind kind() const noexcept { return kind_; }
    // The sizes, as named for each kind: gate_columns and energy_* give
    // (rows, cols, len); the share kinds give (a, b, 0).
    std::size_t first() const noexcept { return first_; }
    std::size_t second() const noexcept { return second_; }
    std::size_t third() const noexcept { return third_; }

private:
    Kind kind_;
    std::size_t first_;
    std::size_t second_;
    std::size_t third_;
};

class AllocationFailure : public std::exception {
public:
    // "memory allocation of {bytes} bytes failed"
    explicit AllocationFailure(std::size_t bytes);
    // "capacity overflow": more bytes than can be represented.
    static AllocationFailure capacity_overflow();

    const char* what() const noexcept override { return message_.c_str(); }
    // The size asked for; 0 for a capacity overflow.
    std::size_t bytes() const noexcept { return bytes_; }

private:
    explicit AllocationFailure(std::string message) : bytes_(0), message_(std::move(message)) {}
    std::size_t bytes_;
    std::string message_;
};

// Every fixed message text of the solver is here or in failure.cpp.
//
// The start of the failure of every call once the worker pool could not be
// started; the pool's description of the error follows.
inline constexpr const char* kPoolNotStartedMessage =
    "The global thread pool has not been initialized.: ";
inline constexpr const char* kPoolOutOfMemoryMessage = "out of memory";

// Writes the diagnostic line (thread, message, source location) to standard
// error and throws InternalFailure(message). Every internal failure raised by
// the module goes through here, so each one is reported exactly once, where it
// arises; carrying it across threads writes nothing more.
[[noreturn]] void raise_internal_failure(
    std::string message, std::source_location where = std::source_location::current());

}  // namespace velmora
