// yalm.Writer: one .yalm file written from Python batches through the core
// writer. Its lock is always taken after the interpreter lock has been
// released, so no thread waits for it while holding the interpreter lock.
#pragma once

#include <pybind11/pybind11.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "convert.h"
#include "process.h"
#include "yalm_types.h"
#include "yalm_writer.h"

namespace yalm_python {

// Plaintext width of an encrypted column's slots unless pqc_widths names it.
constexpr uint32_t PQC_SLOT_BYTES = 256;
// The widths pqc_widths may give. At the widest a page of 4096 slots is
// about 268 MB, read in one piece by a query and held whole by the writer.
constexpr uint32_t PQC_MIN_SLOT_BYTES = 1;
constexpr uint32_t PQC_MAX_SLOT_BYTES = 65535;

class PyYalmWriter {
public:
    // `fd` (not -1): a read-write descriptor of the file at `path`, opened
    // by the caller (the package's Writer, which creates its temporary
    // exclusively): the core writes through a duplicate of it and never
    // opens `path` itself. The caller keeps and closes `fd`.
    // `options`: the core writer's compression and signing key (its
    // journal and durability are set here).
    PyYalmWriter(const std::string& path, const std::vector<std::string>& col_names,
                 const std::vector<std::string>& col_types, const std::vector<std::string>& pqc_columns,
                 const py::bytes& public_key, const py::bytes& key_id,
                 const std::map<std::string, uint32_t>& pqc_widths, const std::vector<std::string>& nullable,
                 bool durable = false, int fd = -1, YalmWriterOptions options = {},
                 const std::map<std::string, YalmPqcMode>& pqc_modes = {});

    ~PyYalmWriter();

    PyYalmWriter(const PyYalmWriter&) = delete;
    PyYalmWriter& operator=(const PyYalmWriter&) = delete;

    // Order of the checks: writer open; then per column in schema order its
    // presence, list construction and element conversion; then num_rows
    // against the row group limit; then each column's length against
    // num_rows. Nothing is written unless all of them pass.
    void write_batch(const std::map<std::string, py::object>& columns, size_t num_rows);

    // A failed finalisation leaves the writer open, so close() can be retried.
    void close();

    // Leaving a `with` block closes the writer whether the block succeeded
    // or not, so the rows written before an error are kept in a complete
    // file. The block's own exception is never replaced: if closing fails as
    // well, that failure is added to it as a note.
    bool exit(const py::object& exc_type, const py::object& exc, const py::object&);

    bool closed();

    // Drops the file without finalising it: the core writer only closes its
    // descriptor. The package's Writer calls this when its destructor could
    // not finalise, before it removes the temporary file it wrote to, so
    // that this object's destructor does not try again on a removed file;
    // `error`, if any, is then reported as this destructor reports one,
    // naming the writer by `shown_path`.
    void discard(const std::optional<std::string>& error, const std::string& shown_path);

    // close() then leaves the crash-recovery journal for the caller to
    // remove (after it has renamed the file into place).
    void keep_journal() { keep_journal_ = true; }

    py::str path() const { return path_to_str(path_); }
    const std::string& raw_path() const { return path_; }

    std::string repr();

private:
    // Prints "Exception ignored in: 'yalm.Writer for PATH'" and the error
    // through sys.unraisablehook.
    void report_unraisable(const char* message) const { report_unraisable(message, path_); }
    static void report_unraisable(const char* message, const std::string& path);

    // A row group is written with the object's lock held, and signal handlers
    // may run then on the same thread (see check_signals): a call they make
    // to this writer fails instead of waiting for itself.
    bool busy_here() const { return writing_.load() == std::this_thread::get_id(); }
    void refuse_if_busy() const {
        if (busy_here()) throw std::runtime_error("Writer is busy with a write on this thread");
    }

    void finalize_locked();
    // The core writer's builder of a row group of `rows` rows (the lock
    // taken and left again without the interpreter lock); "Writer is
    // closed" once it is.
    YalmRowGroupBuilder begin(uint32_t rows);

    YalmSchema schema_;
    std::unique_ptr<YalmWriter> writer_;  // empty once closed
    std::mutex mutex_;
    std::atomic<std::thread::id> writing_{};  // the thread holding mutex_ in write_batch
    std::string path_;
    uint64_t rows_at_close_ = 0;
    bool keep_journal_ = false;
    OwnerProcess process_;
};

}  // namespace yalm_python
