// Data-parallel loops of the writer and reader: a fixed set of tasks (pages
// to seal or decrypt) spread over a few threads.
//
// Helper threads are started for one loop and joined before it returns.
// Nothing spins while it waits: on a machine shared with other work, a
// waiting thread that spins takes the CPU from the threads doing the work,
// and a team that is torn down and built again for every page makes every
// page wait for its slowest thread. Tasks are claimed one at a time from a
// shared counter, so a thread that the system delays simply does fewer of
// them.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <cstddef>
#include <cstdlib>
#include <exception>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace yalm {

// The most threads a reader or writer option may ask for: more than any
// machine this runs on has cores. A larger OMP_NUM_THREADS is taken for a
// mistake and ignored.
constexpr unsigned kMaxThreads = 1024;

// The thread count every loop uses unless the caller gives one: the count
// set with set_default_threads, else the first number of OMP_NUM_THREADS
// (the variable users set for every threaded library on a machine), else
// one per core; at least 1.
namespace parallel_detail {
inline std::atomic<unsigned> default_threads{0};  // 0: from the environment

inline unsigned threads_from_environment() {
    if (const char* v = std::getenv("OMP_NUM_THREADS")) {
        char* end = nullptr;
        const unsigned long n = std::strtoul(v, &end, 10);
        if (end != v && n > 0 && n <= kMaxThreads) return static_cast<unsigned>(n);
    }
    const unsigned cores = std::thread::hardware_concurrency();
    return cores > 0 ? cores : 1u;
}
}  // namespace parallel_detail

// 0 goes back to the environment's count.
inline void set_default_threads(unsigned n) { parallel_detail::default_threads.store(n, std::memory_order_relaxed); }

inline unsigned parallel_threads() {
    const unsigned n = parallel_detail::default_threads.load(std::memory_order_relaxed);
    return n > 0 ? n : parallel_detail::threads_from_environment();
}

// Sets the default thread count for the lifetime of the object (tests and
// callers that want a fixed count for a while), then restores the old one.
class ScopedDefaultThreads {
public:
    explicit ScopedDefaultThreads(unsigned n) : saved_(parallel_detail::default_threads.load()) {
        set_default_threads(n);
    }
    ~ScopedDefaultThreads() { set_default_threads(saved_); }
    ScopedDefaultThreads(const ScopedDefaultThreads&) = delete;
    ScopedDefaultThreads& operator=(const ScopedDefaultThreads&) = delete;

private:
    unsigned saved_;
};

// Runs task(i) for every i in [0, count) on up to `threads` threads, the
// calling thread included, and the calling thread also calls consume(i) for
// every i in order, each as soon as task(i) has finished (and never before),
// while the other threads go on with later tasks: the output of finished
// tasks is written while the next ones are computed. The calling thread runs
// tasks itself whenever the next result is not ready yet. If a task or
// consume throws, nothing further is started or consumed, and the first
// exception is rethrown once every thread has stopped. A helper thread that
// cannot be started leaves its share to the others.
template <typename Task, typename Consume>
void run_tasks_in_order(size_t count, unsigned threads, const Task& task, const Consume& consume) {
    if (count == 0) return;
    const size_t helpers = std::min<size_t>(threads > 0 ? threads - 1 : 0, count - 1);
    if (helpers == 0) {
        for (size_t i = 0; i < count; ++i) {
            task(i);
            consume(i);
        }
        return;
    }

    std::atomic<size_t> next{0};
    std::mutex mutex;  // guards done, error
    std::condition_variable finished;
    std::vector<uint8_t> done(count, 0);
    std::exception_ptr error;
    auto fail = [&](std::exception_ptr e) {
        next.store(count, std::memory_order_relaxed);
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (!error) error = e;
        }
        finished.notify_all();
    };
    // Runs the next unclaimed task; false when none is left.
    auto run_one = [&]() {
        const size_t i = next.fetch_add(1, std::memory_order_relaxed);
        if (i >= count) return false;
        task(i);
        {
            std::lock_guard<std::mutex> lock(mutex);
            done[i] = 1;
        }
        finished.notify_all();
        return true;
    };
    auto help = [&]() noexcept {
        try {
            while (run_one()) {
            }
        } catch (...) {
            fail(std::current_exception());
        }
    };

    std::vector<std::thread> pool;
    pool.reserve(helpers);
    for (size_t t = 0; t < helpers; ++t) {
        try {
            pool.emplace_back(help);
        } catch (const std::system_error&) {
            break;
        }
    }
    try {
        for (size_t w = 0; w < count; ++w) {
            for (;;) {
                {
                    std::unique_lock<std::mutex> lock(mutex);
                    if (error || done[w]) break;
                }
                if (!run_one()) {
                    std::unique_lock<std::mutex> lock(mutex);
                    finished.wait(lock, [&] { return error || done[w]; });
                }
            }
            {
                std::lock_guard<std::mutex> lock(mutex);
                if (error) break;
            }
            consume(w);
        }
    } catch (...) {
        fail(std::current_exception());
    }
    for (std::thread& t : pool) t.join();
    if (error) std::rethrow_exception(error);
}

// Whether the calling thread is a helper of a TaskTeam: such a thread lives
// for one scan, beside others reading the same file.
inline bool& on_team_helper() {
    thread_local bool helper = false;
    return helper;
}

// A few threads kept for the length of one scan, running batches of tasks in
// the order they were started: the scan starts the decryption of the next
// row group while the current one is still being decrypted, so that the
// helpers always have work while the calling thread prepares a row group or
// hands one to its consumer. Helpers are started with the first batch of
// more than one task and sleep (they never spin) while there is no task.
// Tasks get the number of the thread that runs them (0 for the calling
// thread), for per-thread scratch space.
class TaskTeam {
public:
    using Task = std::function<void(size_t task, unsigned worker)>;

    // While `*busy_beside` is true (if given), another thread of the
    // caller is at work beside the team the whole time, and the team keeps
    // one helper fewer at work: the last helper claims no new task then.
    explicit TaskTeam(unsigned threads, const std::atomic<bool>* busy_beside = nullptr)
        : threads_(threads > 0 ? threads : 1), busy_beside_(busy_beside) {}
    ~TaskTeam() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
            for (Batch& b : batches_) b.next = b.count;  // what has not started never will
        }
        work_.notify_all();
        for (std::thread& t : helpers_) t.join();
    }
    TaskTeam(const TaskTeam&) = delete;
    TaskTeam& operator=(const TaskTeam&) = delete;

    unsigned threads() const { return threads_; }

    // Queues a batch of `count` tasks behind the unfinished ones. Tasks
    // should catch their own errors; one that escapes is kept and rethrown
    // by finish(), and the batch's remaining tasks are skipped.
    void start(size_t count, Task task) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            batches_.push_back(Batch{std::move(task), count, 0, count, nullptr});
        }
        if (count > 1) start_helpers();
        work_.notify_all();
    }

    // Finishes the oldest batch: runs its unclaimed tasks on the calling
    // thread, then waits for the ones other threads are running. If given,
    // `between_tasks` is called on the calling thread before each task it
    // runs; whatever it throws skips the batch's tasks that have not started
    // and is rethrown once the running ones have finished.
    void finish(const std::function<void()>& between_tasks = nullptr) {
        std::unique_lock<std::mutex> lock(mutex_);
        Batch& b = batches_.front();
        std::exception_ptr stopped;
        while (b.next < b.count) {
            if (between_tasks) {
                lock.unlock();
                try {
                    between_tasks();
                } catch (...) {
                    stopped = std::current_exception();
                }
                lock.lock();
                if (stopped) {
                    b.remaining -= b.count - b.next;  // skipped: they count as done
                    b.next = b.count;
                    break;
                }
                if (b.next == b.count) break;
            }
            const size_t i = b.next++;
            lock.unlock();
            run(b, i, 0);
            lock.lock();
        }
        done_.wait(lock, [&] { return b.remaining == 0; });
        std::exception_ptr error = stopped ? stopped : b.error;
        batches_.pop_front();
        if (error) std::rethrow_exception(error);
    }

private:
    struct Batch {
        Task task;
        size_t count, next, remaining;
        std::exception_ptr error;
    };

    void start_helpers() {
        const size_t wanted = threads_ - 1;
        while (helpers_.size() < wanted) {
            const unsigned worker = static_cast<unsigned>(helpers_.size()) + 1;
            try {
                helpers_.emplace_back([this, worker] { help(worker); });
            } catch (const std::system_error&) {
                threads_ = static_cast<unsigned>(helpers_.size()) + 1;  // the others do the work
                return;
            }
        }
    }

    // The oldest batch with a task nobody has claimed yet, or null.
    Batch* claimable() {
        for (Batch& b : batches_)
            if (b.next < b.count) return &b;
        return nullptr;
    }

    void help(unsigned worker) {
        on_team_helper() = true;
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            Batch* b = nullptr;
            work_.wait(lock, [&] { return stop_ || (b = claimable()) != nullptr; });
            if (stop_) return;
            if (stands_aside(worker)) {
                // Looks again shortly: nothing signals the other thread's
                // pauses.
                work_.wait_for(lock, kStandAsidePoll);
                continue;
            }
            const size_t i = b->next++;
            lock.unlock();
            run(*b, i, worker);
            lock.lock();
        }
    }

    // Runs task i of batch b and counts it as done. A batch stays in the
    // queue (at the same address) until finish() has seen it done.
    void run(Batch& b, size_t i, unsigned worker) {
        try {
            b.task(i, worker);
        } catch (...) {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!b.error) b.error = std::current_exception();
            b.remaining -= b.count - b.next;  // skipped: they count as done
            b.next = b.count;
        }
        bool last = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            last = --b.remaining == 0;
        }
        if (last) done_.notify_all();
    }

    // How often a helper standing aside looks whether the thread beside
    // the team has paused.
    static constexpr std::chrono::microseconds kStandAsidePoll{500};

    bool stands_aside(unsigned worker) const {
        return busy_beside_ != nullptr && worker == threads_ - 1 &&
               busy_beside_->load(std::memory_order_relaxed);
    }

    unsigned threads_;
    const std::atomic<bool>* busy_beside_;
    std::vector<std::thread> helpers_;
    std::mutex mutex_;
    std::condition_variable work_;  // a batch has an unclaimed task, or the team stops
    std::condition_variable done_;  // a batch's last task finished
    std::deque<Batch> batches_;     // started, not yet finished; oldest first
    bool stop_ = false;
};

}  // namespace yalm
