// Signal checks during long calls: see process.h.
#include "process.h"

#include <pybind11/pybind11.h>

#include <chrono>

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

}  // namespace

void check_signals() {
    if (PyThread_get_thread_ident() != g_main_thread) return;
    const auto before = std::chrono::steady_clock::now();
    if (before < g_next_signal_check) return;
    py::gil_scoped_acquire acquire;
    const bool contended = std::chrono::steady_clock::now() - before > SIGNAL_CHECK_CONTENDED;
    g_next_signal_check = contended ? before + SIGNAL_CHECK_BACKOFF : before;
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

void set_signal_thread(unsigned long thread_ident) { g_main_thread = thread_ident; }

}  // namespace yalm_python
