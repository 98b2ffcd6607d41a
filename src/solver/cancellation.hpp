// Stopping a request that is already running.
//
// The worker pool asks the loops of a request to stop when the caller wants
// it ended early (an interrupt on the calling thread). Long loops (the rows of
// a chunk, the nodes of a point's search) look at the flag every so often and
// leave by throwing RequestStopped, which the pool recognises: a stopped
// request reports no row failure of its own.
//
// Who decides is the calling thread: while it waits for the workers it calls
// the StopPoll installed on it (the Python boundary installs one that runs the
// interpreter's signal handlers) a few times a second. The solver itself knows
// nothing of Python.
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

// Asked by the calling thread while the workers run one of its requests;
// returns true when the request must stop.
struct StopPoll {
    bool (*poll)(void* context) noexcept = nullptr;
    void* context = nullptr;
};

namespace detail {
inline thread_local StopPoll current_stop_poll{};
}

// The poll of the requests run from this thread while the object lives.
class ScopedStopPoll {
public:
    explicit ScopedStopPoll(StopPoll poll) noexcept
        : previous_(detail::current_stop_poll) {
        detail::current_stop_poll = poll;
    }
    ScopedStopPoll(const ScopedStopPoll&) = delete;
    ScopedStopPoll& operator=(const ScopedStopPoll&) = delete;
    ~ScopedStopPoll() { detail::current_stop_poll = previous_; }

private:
    StopPoll previous_;
};

}  // namespace velmora
