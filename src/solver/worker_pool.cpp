#include "worker_pool.hpp"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <new>
#include <string>
#include <system_error>

#include "failure.hpp"
#include "processor_count.hpp"

namespace velmora {

namespace {
// How often the calling thread polls for a stop while a request runs.
constexpr std::chrono::milliseconds kStopPollInterval{100};

// A request solved on the calling thread reads the clock at every so many
// looks at the stop flag: those come every few hundred rows or thousand
// candidates, so the clock is read a few times a millisecond at most, and a
// request that ends within its first looks never reads it at all.
constexpr unsigned kInlineLooksPerClock = 16;

}  // namespace

// The calling thread's poll, asked from its own loops while it solves a
// request alone; lives on run()'s stack for that request.
struct detail::InlinePoll {
    StopPoll poll;
    pthread_t thread = pthread_self();
    unsigned countdown = kInlineLooksPerClock;
    std::chrono::steady_clock::time_point next{};
    bool stopped = false;
};

namespace {
// Installs the state for the request; a request on another pool's calling
// thread at the same time (only tests make several pools) finds the slot
// taken and is not polled, and never sees this one's state.
class InlinePolling {
public:
    explicit InlinePolling(const StopPoll& poll) noexcept : state_{poll} {
        detail::InlinePoll* expected = nullptr;
        installed_ = poll.poll != nullptr &&
                     detail::inline_poll.compare_exchange_strong(expected, &state_);
    }
    InlinePolling(const InlinePolling&) = delete;
    InlinePolling& operator=(const InlinePolling&) = delete;
    ~InlinePolling() {
        if (installed_) {
            detail::inline_poll.store(nullptr);
        }
    }

private:
    detail::InlinePoll state_;
    bool installed_;
};
}  // namespace

bool detail::inline_poll_says_stop(InlinePoll& state) noexcept {
    if (!pthread_equal(state.thread, pthread_self())) {
        return false;
    }
    if (state.stopped) {
        return true;
    }
    if (state.countdown-- != 0) {
        return false;
    }
    state.countdown = kInlineLooksPerClock;
    const auto now = std::chrono::steady_clock::now();
    if (state.next == std::chrono::steady_clock::time_point{}) {
        state.next = now + kStopPollInterval;
        return false;
    }
    if (now < state.next) {
        return false;
    }
    state.next = now + kStopPollInterval;
    state.stopped = state.poll.poll(state.poll.context);
    return state.stopped;
}

struct WorkerPool::Job {
    std::size_t n_rows = 0;
    std::size_t divisor = 1;  // chunk = remaining / divisor, at least 1 row
    void* context = nullptr;
    ChunkBody body = nullptr;
    std::atomic<std::size_t> next{0};
    // Lowest failing row so far; chunks that start above it cannot change
    // which failure is reported and are not started.
    std::atomic<std::size_t> lowest_failure{std::numeric_limits<std::size_t>::max()};
    std::mutex failure_mutex;
    RowFailure failure;
    bool failed = false;
    // Set when the request is to stop: no chunk is claimed after it.
    std::atomic<bool> stopped{false};
    std::size_t running = 0;  // guarded by the pool's mutex
};

WorkerPool::WorkerPool(std::size_t threads) {
    threads_.reserve(threads);
    try {
        for (std::size_t i = 0; i < threads; ++i) {
            threads_.emplace_back([this] { worker_loop(); });
        }
        // Return only once every worker waits for work: a thread still
        // starting up may sit inside the allocator, and a process that forks
        // then would hand its child an allocator lock that no thread holds.
        std::unique_lock lock(mutex_);
        done_.wait(lock, [this] { return parked_ == threads_.size(); });
    } catch (...) {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        for (auto& thread : threads_) {
            thread.join();
        }
        throw;
    }
}

WorkerPool::~WorkerPool() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (auto& thread : threads_) {
        if (thread.joinable()) {
            thread.join();
        }
    }
}

void WorkerPool::abandon() noexcept {
    // The std::thread objects refer to threads that do not exist in this
    // process; release them without join or terminate.
    for (auto& thread : threads_) {
        new (&thread) std::thread();
    }
}

void WorkerPool::work_on(Job& job) noexcept {
    RowFailure failure;
    while (true) {
        std::size_t begin = job.next.load(std::memory_order_relaxed);
        std::size_t end = 0;
        do {
            if (begin >= job.n_rows || job.stopped.load(std::memory_order_relaxed) ||
                begin > job.lowest_failure.load(std::memory_order_relaxed)) {
                return;
            }
            const std::size_t remaining = job.n_rows - begin;
            std::size_t take = remaining / job.divisor;
            if (take == 0) take = 1;
            end = begin + take;
        } while (!job.next.compare_exchange_weak(begin, end, std::memory_order_relaxed));

        const ChunkOutcome outcome = job.body(job.context, begin, end, failure);
        if (outcome == ChunkOutcome::stopped) {
            job.stopped.store(true, std::memory_order_relaxed);
            return;
        }
        if (outcome == ChunkOutcome::failed) {
            std::lock_guard lock(job.failure_mutex);
            if (!job.failed || failure.row < job.failure.row) {
                job.failed = true;
                job.failure = std::move(failure);
                job.lowest_failure.store(job.failure.row, std::memory_order_relaxed);
            }
            failure = RowFailure{};
        }
    }
}

void WorkerPool::worker_loop() {
    unsigned long long seen = 0;
    std::unique_lock lock(mutex_);
    ++parked_;
    done_.notify_all();
    while (true) {
        wake_.wait(lock, [&] { return stopping_ || generation_ != seen; });
        if (stopping_) {
            return;
        }
        seen = generation_;
        Job* job = job_;
        if (job == nullptr) {
            continue;  // woke after that request had already finished
        }
        ++job->running;
        lock.unlock();
        work_on(*job);
        lock.lock();
        if (--job->running == 0) {
            done_.notify_all();
        }
    }
}

void WorkerPool::run(std::size_t n_rows, void* context, ChunkBody body, std::size_t workers) {
    std::lock_guard serial(run_mutex_);
    Job job;
    job.n_rows = n_rows;
    job.context = context;
    job.body = body;
    if (n_rows == 0) {
        return;
    }
    std::size_t wake = workers < threads_.size() ? workers : threads_.size();
    wake = wake < n_rows ? wake : n_rows;
    if (wake == 0) {
        // Too little work to wake anyone: the calling thread solves it, and
        // asks its poll from the loops' own looks at the stop flag, in case
        // the request is longer than it looked.
        job.divisor = 1;
        const InlinePolling polling(detail::current_stop_poll);
        work_on(job);
    } else {
        // Guided self-scheduling: each claim takes half of an even share of
        // what is left, so the claims shrink towards single rows at the end.
        // A single row worth a worker goes to one too, so that the calling
        // thread is free to poll for a stop while it runs.
        job.divisor = 2 * wake;
        std::unique_lock lock(mutex_);
        job_ = &job;
        ++generation_;
        lock.unlock();
        if (wake == threads_.size()) {
            wake_.notify_all();
        } else {
            for (std::size_t i = 0; i < wake; ++i) wake_.notify_one();
        }
        lock.lock();
        const auto finished = [&] {
            return job.running == 0 &&
                   (job.next.load() >= n_rows || job.next.load() > job.lowest_failure.load() ||
                    job.stopped.load());
        };
        const StopPoll poll = detail::current_stop_poll;
        if (poll.poll == nullptr) {
            done_.wait(lock, finished);
        } else {
            while (!done_.wait_for(lock, kStopPollInterval, finished)) {
                lock.unlock();
                const bool stop = poll.poll(poll.context);
                lock.lock();
                if (stop) {
                    job.stopped.store(true);
                    detail::stop_flag.store(true);
                    done_.wait(lock, [&] { return job.running == 0; });
                    detail::stop_flag.store(false);
                    break;
                }
            }
        }
        job_ = nullptr;
    }
    if (job.stopped.load()) {
        throw RequestStopped{};
    }
    if (job.failed) {
        std::rethrow_exception(job.failure.error);
    }
}

namespace {

// Set under creation_mutex; read without it once set, so that a call pays
// no lock for finding the pool. After a fork the child's copy of the pool has
// no threads; the child handler drops it so that the next call starts a new
// one.
std::mutex creation_mutex;
std::atomic<WorkerPool*> pool{nullptr};
std::string* creation_error = nullptr;
std::once_flag atfork_once;

void before_fork() noexcept { creation_mutex.lock(); }
void after_fork_in_parent() noexcept { creation_mutex.unlock(); }
void after_fork_in_child() noexcept {
    // Never join here: the threads are gone. Leak the old object, whose
    // locks may have been held by threads that no longer exist.
    new (&creation_mutex) std::mutex();
    if (WorkerPool* inherited = pool.load()) {
        inherited->abandon();
    }
    pool.store(nullptr);
}

}  // namespace

WorkerPool& global_pool() {
    if (WorkerPool* running = pool.load(std::memory_order_acquire)) {
        return *running;
    }
    std::call_once(atfork_once, [] {
        pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);
    });
    std::lock_guard lock(creation_mutex);
    if (WorkerPool* running = pool.load(std::memory_order_acquire)) {
        return *running;
    }
    if (creation_error == nullptr) {
        try {
            // Never destroyed: the workers live until the process ends, and a
            // destructor at exit would race with threads still parked in it.
            WorkerPool* started = new WorkerPool(configured_thread_count());
            pool.store(started, std::memory_order_release);
            return *started;
        } catch (const std::system_error& error) {
            creation_error = new std::string(error.what());
        } catch (const std::bad_alloc&) {
            creation_error = new std::string(kPoolOutOfMemoryMessage);
        }
    }
    raise_internal_failure(kPoolNotStartedMessage + *creation_error);
}

}  // namespace velmora
