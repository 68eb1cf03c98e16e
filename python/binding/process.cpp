// Signal checks during long calls: see process.h.
#include "process.h"

#include <pybind11/pybind11.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>

#include "yalm_journal.h"

namespace py = pybind11;

namespace yalm_python {

namespace {

// The thread Python runs signal handlers on; set when the module is loaded.
unsigned long g_main_thread = 0;
// Taking the interpreter lock to look for signals is cheap unless other
// Python threads are running: a wait longer than this for the lock means
// they are, and the main thread then looks only once per back-off interval
// so as not to take their time.
constexpr auto SIGNAL_CHECK_CONTENDED = std::chrono::milliseconds(1);
constexpr auto SIGNAL_CHECK_BACKOFF = std::chrono::milliseconds(20);
// When the main thread may look next (used by the main thread only).
std::chrono::steady_clock::time_point g_next_signal_check;
// Test hook (used by the main thread only): the checks made since it was
// armed, and the one among them that simulates Ctrl-C (0: none).
uint64_t g_checks_made = 0;
uint64_t g_interrupt_at = 0;
// Test hook (any thread, the journal's included): the journal steps made
// since it was armed, the one that fails (0: none) and how.
std::atomic<uint64_t> g_flush_points{0};
std::atomic<uint64_t> g_fault_at{0};
std::atomic<int> g_fault_error{0};

int flush_fault(yalm::FlushPoint) {
    if (++g_flush_points != g_fault_at.load()) return 0;
    const int error = g_fault_error.load();
    if (error == 0) ::kill(::getpid(), SIGKILL);
    return error;
}

}  // namespace

void check_signals() {
    if (PyThread_get_thread_ident() != g_main_thread) return;
    if (++g_checks_made == g_interrupt_at) {
        // The armed check: SIGINT arrives now, whatever the clock says,
        // and its handler runs here.
        g_interrupt_at = 0;
        py::gil_scoped_acquire acquire;
        PyErr_SetInterruptEx(SIGINT);
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
        return;
    }
    const auto before = std::chrono::steady_clock::now();
    if (before < g_next_signal_check) return;
    py::gil_scoped_acquire acquire;
    const bool contended = std::chrono::steady_clock::now() - before > SIGNAL_CHECK_CONTENDED;
    g_next_signal_check = contended ? before + SIGNAL_CHECK_BACKOFF : before;
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

void set_signal_thread(unsigned long thread_ident) { g_main_thread = thread_ident; }

void interrupt_at_check(uint64_t check) {
    g_checks_made = 0;
    g_interrupt_at = check;
}

uint64_t checks_made() { return g_checks_made; }

void fault_at_flush_point(uint64_t point, int error) {
    g_fault_at = 0;
    g_flush_points = 0;
    g_fault_error = error;
    g_fault_at = point;
    yalm::set_flush_hook(flush_fault);
}

uint64_t flush_points_made() { return g_flush_points.load(); }

}  // namespace yalm_python
