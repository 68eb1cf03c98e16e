// Scan on its own thread, conversion on the caller's: see pipeline.h.
#include "pipeline.h"

#include <pybind11/pybind11.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "process.h"

namespace py = pybind11;

namespace yalm_python {

namespace {

// How long the calling thread waits for a row group before it looks for
// pending signals again.
constexpr auto kSignalPoll = std::chrono::milliseconds(20);

// Thrown on the scan's thread when the calling thread has stopped it.
struct ScanStopped {};

// The row groups between the scan and the conversion: one at most.
class Handover {
public:
    // On the scan's thread: waits for room, then leaves the group. Throws
    // ScanStopped once the conversion has stopped.
    void put(ScannedGroup&& group) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return stopped_ || !waiting_; });
        if (stopped_) throw ScanStopped{};
        waiting_.emplace(std::move(group));
        changed_.notify_all();
    }

    // Whether a group is waiting for the conversion.
    bool full() {
        std::lock_guard<std::mutex> lock(mutex_);
        return waiting_.has_value();
    }

    void check_stopped() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopped_) throw ScanStopped{};
    }

    // On the scan's thread, last: the scan's end, with its error if any.
    void end(std::exception_ptr error) {
        std::lock_guard<std::mutex> lock(mutex_);
        ended_ = true;
        error_ = std::move(error);
        changed_.notify_all();
    }

    // On the calling thread: the next group, or nothing once the scan has
    // ended (its error is then in `error`). Returns after kSignalPoll with
    // `timed_out` set when neither came.
    std::optional<ScannedGroup> take(bool& timed_out, std::exception_ptr& error) {
        std::unique_lock<std::mutex> lock(mutex_);
        timed_out = !changed_.wait_for(lock, kSignalPoll, [&] { return waiting_ || ended_; });
        if (waiting_) {
            std::optional<ScannedGroup> group = std::move(waiting_);
            waiting_.reset();
            changed_.notify_all();
            return group;
        }
        if (ended_) error = error_;
        return std::nullopt;
    }

    bool ended() {
        std::lock_guard<std::mutex> lock(mutex_);
        return ended_ && !waiting_;
    }

    void stop() {
        std::lock_guard<std::mutex> lock(mutex_);
        stopped_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<ScannedGroup> waiting_;
    bool ended_ = false, stopped_ = false;
    std::exception_ptr error_;
};

void run_scan(YalmReader& reader, const YalmReader::QueryScope& scope,
              const std::function<void(YalmReader::RowGroupColumns&)>& consume) {
    uint64_t s2_bytes = 0;
    reader.scan({}, s2_bytes, 0, std::numeric_limits<uint64_t>::max(), scope, consume);
}

}  // namespace

void scan_pipelined(YalmReader& reader, const YalmReader::QueryScope& scope,
                    const std::function<void(ScannedGroup&)>& prepare,
                    const std::function<void(ScannedGroup&)>& convert,
                    const std::function<void()>& begun) {
    const auto begin = [&begun] {
        if (!begun) return;
        py::gil_scoped_acquire acquire;
        begun();
    };
    Handover handover;
    // The group taken from the scan, with what `prepare` made of it while
    // the conversion was behind.
    auto scanned = [&prepare, &handover](YalmReader::RowGroupColumns& columns) {
        ScannedGroup group{std::move(columns), {}};
        if (handover.full()) prepare(group);
        return group;
    };
    // The scan's own checks (before each row group and page) now only ask
    // whether the calling thread has stopped it: signals are the calling
    // thread's to look for.
    reader.set_interruption_check([&handover] { handover.check_stopped(); });
    struct RestoreCheck {
        YalmReader& reader;
        ~RestoreCheck() { reader.set_interruption_check(check_signals); }
    } restore{reader};

    // Whether the calling thread is at work (on `begun` or a conversion)
    // rather than waiting for the scan.
    std::atomic<bool> converting{true};
    YalmReader::QueryScope beside = scope;
    beside.caller_busy = &converting;
    std::thread scanner;
    try {
        scanner = std::thread([&] {
            std::exception_ptr error;
            try {
                run_scan(reader, beside, [&](YalmReader::RowGroupColumns& g) { handover.put(scanned(g)); });
            } catch (const ScanStopped&) {
            } catch (...) {
                error = std::current_exception();
            }
            handover.end(error);
        });
    } catch (const std::system_error&) {
        // No thread to spare: the scan runs here, converting as it goes.
        reader.set_interruption_check(check_signals);
        begin();
        run_scan(reader, scope, [&](YalmReader::RowGroupColumns& g) {
            ScannedGroup group = scanned(g);
            py::gil_scoped_acquire acquire;
            convert(group);
        });
        return;
    }
    struct Join {
        Handover& handover;
        std::thread& scanner;
        ~Join() {
            handover.stop();
            scanner.join();
        }
    } join{handover, scanner};
    begin();

    for (;;) {
        bool timed_out = false;
        std::exception_ptr error;
        converting.store(false, std::memory_order_relaxed);
        std::optional<ScannedGroup> group = handover.take(timed_out, error);
        if (group) {
            converting.store(true, std::memory_order_relaxed);
            {
                py::gil_scoped_acquire acquire;
                convert(*group);
            }
            group.reset();
        } else if (error) {
            std::rethrow_exception(error);
        } else if (!timed_out && handover.ended()) {
            return;
        }
        check_signals();  // what a handler raises stops the scan (Join)
    }
}

}  // namespace yalm_python
