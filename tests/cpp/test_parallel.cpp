// The task pools of the writer (run_tasks_in_order) and of the scan
// (TaskTeam), on their own: every task runs exactly once, results are
// consumed in order, and a throwing task stops what has not started and
// surfaces on the calling thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <stdexcept>
#include <string>
#include <vector>

#include "yalm_parallel.h"

namespace {

// (tasks, threads): none, one, two and three tasks, on one to four threads.
const std::vector<std::pair<size_t, unsigned>> kShapes = {
    {0, 1}, {0, 3}, {1, 1}, {1, 3}, {2, 1}, {2, 2}, {2, 4}, {3, 1}, {3, 2}, {3, 3}, {3, 4},
};

TEST(RunTasksInOrder, RunsEachTaskOnceAndConsumesInOrder) {
    for (const auto& [count, threads] : kShapes) {
        std::vector<std::atomic<int>> runs(count);
        std::vector<size_t> consumed;
        yalm::run_tasks_in_order(
            count, threads, [&](size_t i) { runs[i]++; },
            [&](size_t i) {
                EXPECT_EQ(runs[i].load(), 1) << "consumed before its task ran";
                consumed.push_back(i);
            });
        for (size_t i = 0; i < count; ++i) EXPECT_EQ(runs[i].load(), 1) << count << " tasks, " << threads;
        std::vector<size_t> expected(count);
        for (size_t i = 0; i < count; ++i) expected[i] = i;
        EXPECT_EQ(consumed, expected) << count << " tasks on " << threads << " threads";
    }
}

TEST(RunTasksInOrder, ThrowingTaskOrConsumerStopsAndRethrows) {
    for (const unsigned threads : {1u, 2u, 3u}) {
        for (const bool in_consume : {false, true}) {
            std::vector<size_t> consumed;
            try {
                yalm::run_tasks_in_order(
                    3, threads,
                    [&](size_t i) {
                        if (!in_consume && i == 1) throw std::runtime_error("task 1");
                    },
                    [&](size_t i) {
                        if (in_consume && i == 1) throw std::runtime_error("consume 1");
                        consumed.push_back(i);
                    });
                FAIL() << "no exception on " << threads << " threads";
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), in_consume ? "consume 1" : "task 1");
            }
            // Nothing at or after the failure is consumed; a failing task may
            // stop the loop before task 0's result is consumed.
            if (in_consume || threads == 1)
                EXPECT_EQ(consumed, std::vector<size_t>{0}) << threads << " threads";
            else
                EXPECT_LE(consumed.size(), 1u) << threads << " threads";
        }
    }
}

TEST(TaskTeam, RunsEveryBatchTaskOnce) {
    for (const auto& [count, threads] : kShapes) {
        yalm::TaskTeam team(threads);
        std::vector<std::atomic<int>> first(count), second(count);
        std::atomic<unsigned> max_worker{0};
        // Two batches queued before either is finished, as the scan does.
        team.start(count, [&](size_t i, unsigned worker) {
            first[i]++;
            unsigned seen = max_worker.load();
            while (worker > seen && !max_worker.compare_exchange_weak(seen, worker)) {
            }
        });
        team.start(count, [&](size_t i, unsigned) { second[i]++; });
        team.finish();
        for (size_t i = 0; i < count; ++i) EXPECT_EQ(first[i].load(), 1);
        team.finish();
        for (size_t i = 0; i < count; ++i) EXPECT_EQ(second[i].load(), 1);
        EXPECT_LT(max_worker.load(), team.threads()) << "worker numbers index per-thread scratch";
    }
}

TEST(TaskTeam, ThrowingTaskSurfacesInFinishOfItsBatchOnly) {
    for (const unsigned threads : {1u, 2u, 3u}) {
        yalm::TaskTeam team(threads);
        std::atomic<int> later{0};
        team.start(3, [&](size_t i, unsigned) {
            if (i == 0) throw std::runtime_error("task 0");
        });
        team.start(2, [&](size_t, unsigned) { later++; });
        EXPECT_THROW(
            {
                try {
                    team.finish();
                } catch (const std::runtime_error& e) {
                    EXPECT_STREQ(e.what(), "task 0");
                    throw;
                }
            },
            std::runtime_error);
        team.finish();  // the next batch is unaffected
        EXPECT_EQ(later.load(), 2) << threads << " threads";
    }
}

TEST(TaskTeam, LastHelperStandsAsideWhileTheThreadBesideIsBusy) {
    for (const unsigned threads : {1u, 2u, 3u}) {
        std::atomic<bool> busy{true};
        yalm::TaskTeam team(threads, &busy);
        std::vector<std::atomic<int>> ran(64);
        std::mutex mutex;
        std::condition_variable took_one;
        int last_helper = 0;
        // Once the thread beside pauses, every other worker's task waits
        // until the last helper has run one: it must then take tasks, and
        // nothing depends on how the threads happen to be scheduled (a last
        // helper that stood aside all the same would hang the test).
        bool wait_for_last_helper = false;
        const auto task = [&](size_t i, unsigned worker) {
            ran[i]++;
            std::unique_lock<std::mutex> lock(mutex);
            if (threads > 1 && worker == threads - 1) {
                ++last_helper;
                took_one.notify_all();
            } else if (threads > 1 && wait_for_last_helper) {
                took_one.wait(lock, [&] { return last_helper > 0; });
            }
        };
        // Busy: every task still runs, none on the last helper.
        team.start(32, [&](size_t i, unsigned w) { task(i, w); });
        team.finish();
        EXPECT_EQ(last_helper, 0) << threads << " threads";
        // The thread beside pauses: the last helper takes tasks again.
        busy = false;
        wait_for_last_helper = true;
        team.start(32, [&](size_t i, unsigned w) { task(32 + i, w); });
        team.finish();
        for (size_t i = 0; i < ran.size(); ++i) EXPECT_EQ(ran[i].load(), 1);
        if (threads > 1) EXPECT_GT(last_helper, 0) << threads << " threads";
    }
}

TEST(TaskTeam, DestroyedWithUnfinishedBatchJoinsCleanly) {
    std::atomic<int> ran{0};
    {
        yalm::TaskTeam team(3);
        team.start(64, [&](size_t, unsigned) { ran++; });
    }  // never finished: tasks not yet claimed are dropped, helpers joined
    EXPECT_LE(ran.load(), 64);
}

}  // namespace

// The default thread count: a count set in the process wins; else the first
// number of OMP_NUM_THREADS; else (unset, not a number, 0 or absurd) one per
// core.
TEST(ParallelThreads, FollowsTheSettingThenTheEnvironment) {
    const char* saved = std::getenv("OMP_NUM_THREADS");
    const std::string saved_value = saved ? saved : "";
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    const struct {
        const char* value;
        unsigned expected;
    } cases[] = {{"3", 3}, {"5,2", 5}, {"x", cores}, {"0", cores}, {"99999999", cores}, {nullptr, cores}};
    for (const auto& c : cases) {
        if (c.value) setenv("OMP_NUM_THREADS", c.value, 1);
        else unsetenv("OMP_NUM_THREADS");
        EXPECT_EQ(yalm::parallel_threads(), c.expected) << (c.value ? c.value : "(unset)");
    }
    setenv("OMP_NUM_THREADS", "3", 1);
    {
        yalm::ScopedDefaultThreads two(2);
        EXPECT_EQ(yalm::parallel_threads(), 2u);
    }
    EXPECT_EQ(yalm::parallel_threads(), 3u);
    if (saved) setenv("OMP_NUM_THREADS", saved_value.c_str(), 1);
    else unsetenv("OMP_NUM_THREADS");
}
