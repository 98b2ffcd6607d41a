#include "worker_pool.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "failure.hpp"

namespace velmora {
namespace {

struct Counting {
    std::vector<std::atomic<int>>* visits;
    std::set<std::size_t> failing;
};

ChunkOutcome counting_body(void* raw, std::size_t begin, std::size_t end,
                           RowFailure& failure) noexcept {
    auto& ctx = *static_cast<Counting*>(raw);
    for (std::size_t r = begin; r < end; ++r) {
        if (ctx.failing.count(r) != 0) {
            failure.row = r;
            failure.error = std::make_exception_ptr(std::runtime_error("row " + std::to_string(r)));
            return ChunkOutcome::failed;
        }
        (*ctx.visits)[r].fetch_add(1);
    }
    return ChunkOutcome::done;
}

TEST(WorkerPool, EveryRowRunsExactlyOnce) {
    WorkerPool pool(4);
    EXPECT_EQ(pool.size(), 4u);
    for (const std::size_t workers : {std::size_t{0}, std::size_t{1}, std::size_t{3}, kAllWorkers}) {
        for (const std::size_t n : {0, 1, 2, 7, 10007}) {
            std::vector<std::atomic<int>> visits(n);
            Counting ctx{&visits, {}};
            pool.run(n, &ctx, counting_body, workers);
            for (std::size_t r = 0; r < n; ++r) {
                ASSERT_EQ(visits[r].load(), 1) << "row " << r << " of " << n;
            }
        }
    }
}

TEST(WorkerPool, LowestIndexedFailureIsReraised) {
    WorkerPool pool(6);
    for (int repeat = 0; repeat < 50; ++repeat) {
        const std::size_t n = 20000;
        std::vector<std::atomic<int>> visits(n);
        Counting ctx{&visits, {19999, 12000, 5001, 5003, 17000}};
        try {
            pool.run(n, &ctx, counting_body, kAllWorkers);
            FAIL() << "no failure re-raised";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "row 5001");
        }
        // Every row below the reported failure was solved.
        for (std::size_t r = 0; r < 5001; ++r) {
            ASSERT_EQ(visits[r].load(), 1) << r;
        }
    }
}

TEST(WorkerPool, FailureOnTheCallingThread) {
    WorkerPool pool(2);
    std::vector<std::atomic<int>> visits(10);
    Counting ctx{&visits, {3, 8}};
    try {
        pool.run(10, &ctx, counting_body, 0);
        FAIL();
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "row 3");
    }
    EXPECT_EQ(visits[4].load(), 0);  // the rest of the failing block is skipped
}

TEST(WorkerPool, GlobalPoolCarriesInternalFailures) {
    std::vector<int> seen(5000, 0);
    try {
        for_each_row(
            5000, kAllWorkers, [] { return 0; },
            [&](std::size_t r, int&) {
                if (r >= 4321 && r % 7 == 0) {
                    throw InternalFailure("failed at " + std::to_string(r));
                }
                seen[r] = 1;
            });
        FAIL();
    } catch (const InternalFailure& failure) {
        EXPECT_EQ(failure.message(), "failed at 4326");
    }
    EXPECT_EQ(seen[4325], 1);
}

// A poll that asks to stop on its n-th call.
struct StopAfter {
    int polls_left;
    int polls = 0;
    static bool poll(void* raw) noexcept {
        auto& self = *static_cast<StopAfter*>(raw);
        ++self.polls;
        return --self.polls_left <= 0;
    }
};

// Rows that take about a millisecond each, with 20000 of them: without a stop
// the request runs for seconds.
void slow_rows(std::vector<std::atomic<int>>& visits) {
    for_each_row(
        visits.size(), kAllWorkers, [] { return 0; },
        [&](std::size_t r, int&) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            visits[r].fetch_add(1);
        });
}

TEST(WorkerPool, StopPollEndsARunningRequestAndThePoolStaysUsable) {
    using Clock = std::chrono::steady_clock;
    std::vector<std::atomic<int>> visits(20000);
    StopAfter stop{2};
    const auto start = Clock::now();
    {
        ScopedStopPoll installed(StopPoll{&StopAfter::poll, &stop});
        EXPECT_THROW(slow_rows(visits), RequestStopped);
    }
    const auto took = Clock::now() - start;
    EXPECT_EQ(stop.polls, 2);
    // Two poll intervals, then the rows in progress: well under a second.
    EXPECT_LT(took, std::chrono::milliseconds(900));
    EXPECT_FALSE(stop_requested());
    std::size_t solved = 0;
    for (auto& v : visits) {
        ASSERT_LE(v.load(), 1);
        solved += static_cast<std::size_t>(v.load());
    }
    EXPECT_GT(solved, 0u);
    EXPECT_LT(solved, visits.size());

    // The next request runs to its end, with no poll installed any more.
    std::atomic<int> total{0};
    for_each_row(5000, kAllWorkers, [] { return 0; }, [&](std::size_t, int&) { total.fetch_add(1); });
    EXPECT_EQ(total.load(), 5000);
}

TEST(WorkerPool, APollThatNeverAsksChangesNothing) {
    std::vector<std::atomic<int>> visits(2000);
    StopAfter never{1 << 30};
    ScopedStopPoll installed(StopPoll{&StopAfter::poll, &never});
    slow_rows(visits);
    for (auto& v : visits) {
        ASSERT_EQ(v.load(), 1);
    }
    EXPECT_GT(never.polls, 0);
}

// A long loop inside one row leaves through stop_if_requested(); the pool
// reports the stop, not a failure of that row.
TEST(WorkerPool, RowThatLeavesThroughTheStopFlagIsNoFailure) {
    StopAfter stop{1};
    ScopedStopPoll installed(StopPoll{&StopAfter::poll, &stop});
    EXPECT_THROW(for_each_row(
                     1, kAllWorkers, [] { return 0; },
                     [](std::size_t, int&) {
                         for (;;) {
                             stop_if_requested();
                             std::this_thread::yield();
                         }
                     }),
                 RequestStopped);
    EXPECT_FALSE(stop_requested());
}

// A request that runs on the calling thread alone (workers = 0) has nobody
// beside it to poll: its own looks at the stop flag ask the poll, by the
// clock, and a row that turns out long still stops.
TEST(WorkerPool, ARequestOnTheCallingThreadAsksThePollFromItsOwnLoops) {
    using Clock = std::chrono::steady_clock;
    StopAfter stop{2};
    const std::thread::id caller = std::this_thread::get_id();
    bool elsewhere = false;
    const auto start = Clock::now();
    {
        ScopedStopPoll installed(StopPoll{&StopAfter::poll, &stop});
        EXPECT_THROW(for_each_row(
                         1, 0, [] { return 0; },
                         [&](std::size_t, int&) {
                             elsewhere = elsewhere || std::this_thread::get_id() != caller;
                             for (;;) {
                                 stop_if_requested();
                             }
                         }),
                     RequestStopped);
    }
    EXPECT_FALSE(elsewhere);
    EXPECT_EQ(stop.polls, 2);
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(900));
    EXPECT_FALSE(stop_requested());

    // A short request on the calling thread ends before a poll is due, and the
    // next one starts with its own clock.
    StopAfter never{1 << 30};
    ScopedStopPoll installed(StopPoll{&StopAfter::poll, &never});
    int total = 0;
    for_each_row(1000, 0, [] { return 0; }, [&](std::size_t, int&) { ++total; });
    EXPECT_EQ(total, 1000);
    EXPECT_EQ(never.polls, 0);
}

// A child forked after the pool's threads started has none of them; it must
// still be able to compute, with a pool of its own.
TEST(WorkerPool, ForkedChildComputes) {
    std::atomic<int> total{0};
    for_each_row(1000, kAllWorkers, [] { return 0; }, [&](std::size_t, int&) { total.fetch_add(1); });
    ASSERT_EQ(total.load(), 1000);

    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        alarm(30);  // a hang ends the child instead of the test run
        std::atomic<int> count{0};
        for_each_row(100000, kAllWorkers, [] { return 0; },
                     [&](std::size_t, int&) { count.fetch_add(1); });
        _exit(count.load() == 100000 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "child was killed (hang?) status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace velmora
