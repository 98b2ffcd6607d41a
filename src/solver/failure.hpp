// The solver's two ways to fail.
//
// InternalFailure is the unrecoverable failure of a computation (shapes that do
// not fit together, a pool that cannot start, a size that cannot be
// represented). It carries its message to the boundary, which raises the
// module's internal-failure exception with it.
//
// AllocationFailure is memory that could not be had for a request-sized
// buffer. The boundary turns it into MemoryError instead of ending the process.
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

class AllocationFailure : public std::exception {
public:
    explicit AllocationFailure(std::size_t bytes);
    const char* what() const noexcept override { return message_.c_str(); }
    std::size_t bytes() const noexcept { return bytes_; }

private:
    std::size_t bytes_;
    std::string message_;
};

// Writes the diagnostic line (thread, message, source location) to standard
// error and throws InternalFailure(message). Every internal failure raised by
// the module goes through here, so each one is reported exactly once, where it
// arises; carrying it across threads writes nothing more.
[[noreturn]] void raise_internal_failure(
    std::string message, std::source_location where = std::source_location::current());

}  // namespace velmora
