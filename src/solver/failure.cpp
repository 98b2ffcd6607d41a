#include "failure.hpp"

#include <cstdio>
#include <functional>
#include <thread>

namespace velmora {

AllocationFailure::AllocationFailure(std::size_t bytes)
    : bytes_(bytes),
      message_("memory allocation of " + std::to_string(bytes) + " bytes failed") {}

void raise_internal_failure(std::string message, std::source_location where) {
    const auto thread = std::hash<std::thread::id>{}(std::this_thread::get_id());
    std::fprintf(stderr, "velmora: internal failure on thread %zx at %s:%u: %s\n",
                 static_cast<std::size_t>(thread), where.file_name(),
                 static_cast<unsigned>(where.line()), message.c_str());
    throw InternalFailure(std::move(message));
}

}  // namespace velmora
