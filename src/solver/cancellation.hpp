// Stopping a request that is already running.
//
// The worker pool asks the loops of a request to stop when the caller wants
// it ended early (an interrupt on the calling thread). Long loops (the rows of
// a chunk, the nodes of a point's search) look at the flag every so often and
// leave by throwing RequestStopped, which the pool recognises: a stopped
// request reports no row failure of its own.
//
// Who decides is the calling thread: while it waits for the workers it calls
// the StopPoll installed on it a few times a second (the Python boundary
// installs one that only looks whether Ctrl-C is pending, without running any
// handler). A request small enough to run on the calling thread alone has
// nobody waiting beside it, so its own loops call the poll, by the clock,
// from their looks at the flag. The solver itself knows nothing of Python.
#pragma once

#include <atomic>
#include <exception>

namespace velmora {

// Asked by the calling thread while one of its requests runs; returns true
// when the request must stop.
struct StopPoll {
    bool (*poll)(void* context) noexcept = nullptr;
    void* context = nullptr;
};

namespace detail {
inline std::atomic<bool> stop_flag{false};
inline thread_local StopPoll current_stop_poll{};
// Set while a thread solves a request of its own (the pool idle meanwhile):
// the poll to ask from the loops' looks at the stop flag, with its clock and
// its thread (worker_pool.cpp). Null otherwise. A plain global, not a
// thread-local: the look at it is on every call's path, and a thread-local of
// a loaded module costs a call to __tls_get_addr there.
struct InlinePoll;
inline std::atomic<InlinePoll*> inline_poll{nullptr};
// On the thread of `poll`: asks it when its interval has passed; true once it
// has asked to stop (and from then on, for the rest of the request).
bool inline_poll_says_stop(InlinePoll& poll) noexcept;
}  // namespace detail

// Whether the running request has been asked to stop. Cheap enough for an
// inner loop: two plain loads, and while a thread solves its own request, a
// comparison of threads and a countdown.
inline bool stop_requested() noexcept {
    if (detail::stop_flag.load(std::memory_order_relaxed)) {
        return true;
    }
    detail::InlinePoll* inline_poll = detail::inline_poll.load(std::memory_order_acquire);
    return inline_poll != nullptr && detail::inline_poll_says_stop(*inline_poll);
}

struct RequestStopped : std::exception {
    const char* what() const noexcept override { return "request stopped"; }
};

inline void stop_if_requested() {
    if (stop_requested()) {
        throw RequestStopped{};
    }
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
