// The process-wide pool of worker threads that solves the rows of a grid.
//
// Rows are handed out dynamically in shrinking chunks (large while much work
// remains, single rows at the end), because the cost of a row varies with the
// number of ambiguous dots. A failing row stops its own chunk; every other
// chunk that could hold a lower-indexed failure still runs, and the failure of
// the lowest-indexed failing row is re-raised on the calling thread.
//
// While the workers run, the calling thread polls the StopPoll installed on it
// (see cancellation.hpp). When that asks to stop, no further rows are handed
// out, the rows in progress finish or leave at their next look at the stop
// flag, and run() throws RequestStopped once every worker is out.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "cancellation.hpp"

namespace velmora {

// A request that is worth every thread of the pool.
inline constexpr std::size_t kAllWorkers = static_cast<std::size_t>(-1);

struct RowFailure {
    std::size_t row = 0;
    std::exception_ptr error;
};

enum class ChunkOutcome {
    done,     // every row of the chunk solved
    failed,   // `failure` holds the first failing row
    stopped,  // left early because the request was asked to stop
};

// Solves rows [begin, end) in ascending order. On the first failing row it
// stops, fills `failure` and returns ChunkOutcome::failed. Must not throw.
using ChunkBody = ChunkOutcome (*)(void* context, std::size_t begin, std::size_t end,
                                   RowFailure& failure) noexcept;

// Rows solved between two looks at the stop flag inside a chunk. A row that
// takes long (many ambiguous dots) looks at the flag itself inside its
// search, every few thousand nodes; so these pieces only have to bound runs
// of quick rows, and are large enough that handing out a piece costs nothing
// next to its rows.
inline constexpr std::size_t kRowsBetweenStopChecks = 256;

class WorkerPool {
public:
    // Starts `threads` workers; throws std::system_error when one cannot be
    // started (the ones already started are stopped again).
    explicit WorkerPool(std::size_t threads);
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;
    ~WorkerPool();

    std::size_t size() const noexcept { return threads_.size(); }

    // Runs body over rows [0, n_rows) and returns once every row is done,
    // waking at most `workers` of the pool's threads: a request too small to
    // keep every thread busy wakes fewer, and with 0 it runs on the calling
    // thread alone. Re-raises the lowest-indexed failure, or throws
    // RequestStopped when the calling thread's StopPoll asked to stop.
    void run(std::size_t n_rows, void* context, ChunkBody body, std::size_t workers);

    // The pool's threads after a fork exist only in the parent: the child
    // abandons the object without touching its threads or locks.
    void abandon() noexcept;

private:
    struct Job;
    void worker_loop();
    void work_on(Job& job) noexcept;

    std::vector<std::thread> threads_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_;
    Job* job_ = nullptr;
    unsigned long long generation_ = 0;
    std::size_t parked_ = 0;  // workers that have reached their wait loop
    bool stopping_ = false;
    std::mutex run_mutex_;  // one request at a time
};

// The pool, created on first use with configured_thread_count() threads.
// Throws InternalFailure "The global thread pool has not been initialized. ..."
// if it could not be started, then and on every later call.
WorkerPool& global_pool();

// Runs block(begin, end, state, current) over consecutive blocks of rows
// covering [0, n_rows) on the global pool, with one `State` made by
// make_state() per chunk, so that scratch is allocated once per chunk. The
// block keeps `current` at the row it is solving, so that a failure is
// attributed to its row. A chunk is handed to the block in pieces of
// kRowsBetweenStopChecks rows, with a look at the stop flag before each.
template <class MakeState, class Block>
void for_each_block(std::size_t n_rows, std::size_t workers, MakeState&& make_state,
                    Block&& block) {
    struct Context {
        MakeState& make_state;
        Block& block;
    } context{make_state, block};
    const ChunkBody body = [](void* raw, std::size_t begin, std::size_t end,
                              RowFailure& failure) noexcept -> ChunkOutcome {
        auto& ctx = *static_cast<Context*>(raw);
        std::size_t current = begin;
        try {
            auto state = ctx.make_state();
            while (current < end) {
                if (stop_requested()) {
                    return ChunkOutcome::stopped;
                }
                const std::size_t piece_begin = current;
                const std::size_t piece_end = end - piece_begin > kRowsBetweenStopChecks
                                                  ? piece_begin + kRowsBetweenStopChecks
                                                  : end;
                ctx.block(piece_begin, piece_end, state, current);
                current = piece_end;
            }
            return ChunkOutcome::done;
        } catch (const RequestStopped&) {
            return ChunkOutcome::stopped;
        } catch (...) {
            failure.row = current;
            failure.error = std::current_exception();
            return ChunkOutcome::failed;
        }
    };
    WorkerPool& pool = global_pool();
    pool.run(n_rows, &context, body, workers);
}

// Runs row(r, state) for every r in [0, n_rows), rows of a chunk in order.
template <class MakeState, class Row>
void for_each_row(std::size_t n_rows, std::size_t workers, MakeState&& make_state, Row&& row) {
    for_each_block(n_rows, workers, make_state,
                   [&row](std::size_t begin, std::size_t end, auto& state, std::size_t& current) {
                       for (current = begin; current < end; ++current) {
                           row(current, state);
                       }
                   });
}

}  // namespace velmora
