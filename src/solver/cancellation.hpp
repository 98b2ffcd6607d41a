// Stopping a request that is already running.
//
// The worker pool asks the loops of a request to stop when the caller wants
// it ended early (an interrupt on the calling thread). Long loops (the rows of
// a chunk, the nodes of a point's search) look at the flag every so often and
// leave by throwing RequestStopped, which the pool recognises: a stopped
// request reports no row failure of its own.
#pragma once

#include <atomic>
#include <exception>

namespace velmora {

namespace detail {
inline std::atomic<bool> stop_flag{false};
}

// Whether the running request has been asked to stop. Cheap enough for an
// inner loop: one relaxed load.
inline bool stop_requested() noexcept {
    return detail::stop_flag.load(std::memory_order_relaxed);
}

struct RequestStopped : std::exception {
    const char* what() const noexcept override { return "request stopped"; }
};

inline void stop_if_requested() {
    if (stop_requested()) {
        throw RequestStopped{};
    }
}

}  // namespace velmora
