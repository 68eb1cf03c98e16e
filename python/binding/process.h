// What ties a Writer or Reader to the process and the thread it runs in:
// the process that opened it, and the thread that runs signal handlers.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace yalm_python {

// A Writer or Reader belongs to the process that opened it. A forked child
// shares the parent's open file (and its file position), and a lock that
// another thread of the parent held at the fork stays held in the child for
// good. So in any other process every call is refused before the object's
// lock is touched, and the destructor leaves the file as the parent has it.
class OwnerProcess {
public:
    bool here() const { return ::getpid() == pid_; }

    void ensure_here(const char* kind) const {
        const pid_t current = ::getpid();
        if (current != pid_)
            throw std::runtime_error(std::string(kind) + " was opened in process " + std::to_string(pid_) +
                                     " and cannot be used in process " + std::to_string(current) +
                                     " (after a fork); open a new one in this process");
    }

    // The end of a repr in another process, which cannot look at the
    // object's state under its lock.
    std::string repr_suffix() const { return " opened in process " + std::to_string(pid_) + ">"; }

    // Drops `core` in a process that does not own it, without finalising
    // anything. If no thread held `mutex` at the fork the core object is
    // consistent and its destructor only releases this process's descriptor
    // (and wipes its copy of any key); if one did, its state may be half
    // updated, so it is let go without being touched.
    template <typename Core>
    static void abandon(std::unique_ptr<Core>& core, std::mutex& mutex) {
        if (mutex.try_lock()) {
            mutex.unlock();
            core.reset();
        } else {
            (void)core.release();
        }
    }

private:
    const pid_t pid_ = ::getpid();
};

// The interruption check of the core's long calls (queries, row groups),
// run without the interpreter lock between row groups and pages: on the
// thread that runs Python's signal handlers it runs the handlers of pending
// signals and throws what they raise (KeyboardInterrupt for Ctrl-C), which
// ends the call. Other threads never run signal handlers and return at once.
void check_signals();

// The thread that runs signal handlers: the main thread when the module is
// loaded, and the forking thread in a forked child.
void set_signal_thread(unsigned long thread_ident);

// Test hook: makes check `check` (counted from this call, 1 the first, on
// the signal thread) raise SIGINT as if Ctrl-C had been pressed just then,
// so that a test interrupts a call at a chosen point rather than at a time;
// 0 arms none and only restarts the count. Python's handler for SIGINT
// decides what happens: if SIGINT is ignored, nothing does.
void interrupt_at_check(uint64_t check);
// The checks made on the signal thread since interrupt_at_check.
uint64_t checks_made();

// Test hook: makes journal step `point` (counted from this call over every
// writer of the process and every thread, 1 the first; see
// yalm::FlushPoint) fail with errno `error`, or with `error` 0 kill the
// process with SIGKILL just before it, so that a test fails or ends a write
// at a chosen step rather than at a time; 0 arms none and only restarts the
// count.
void fault_at_flush_point(uint64_t point, int error);
// The journal steps made since fault_at_flush_point.
uint64_t flush_points_made();

}  // namespace yalm_python
