// yalm.Reader (the compiled part): one .yalm file opened through the core
// reader. Queries run without the interpreter lock and take it back, with
// the reader's lock held, only to turn each row group into Python objects as
// it arrives; Python code that runs then on the same thread and calls the
// same reader gets an error instead of waiting for itself.
#pragma once

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "convert.h"
#include "process.h"
#include "yalm_error.h"
#include "yalm_reader.h"
#include "yalm_types.h"

namespace yalm_python {

class PyYalmReader {
public:
    PyYalmReader(const std::string& path, const YalmReaderOptions& options);

    ~PyYalmReader() {
        if (!process_.here()) OwnerProcess::abandon(reader_, mutex_);
    }

    PyYalmReader(const PyYalmReader&) = delete;
    PyYalmReader& operator=(const PyYalmReader&) = delete;

    void set_secret_key(const py::bytes& sk);

    uint64_t total_rows();

    py::list schema();

    // The scan runs without the interpreter lock; each row group's values are
    // turned into Python objects as it arrives (taking the lock for that),
    // while the next row group is decrypted on other threads.
    // `filters` as build_filter takes them (checked by the package): terms
    // on PQC columns are evaluated in the same scan.
    py::dict query(const py::object& columns, const py::object& filters = py::none());

    py::dict read_structural() { return query(py::none()); }

    // What the last query on this reader skipped and decrypted.
    py::dict last_scan() const;

    // Positions of the row groups whose statistics do not rule out `filters`.
    py::list row_groups_passing(const py::object& filters);

    // The data-frame path: (row count, one entry per picked column), where a
    // fixed-width column comes as a bytearray of its values, a string column
    // as (offsets, bytes) bytearrays when `strings_as_buffers`, and any other
    // column as a list. `row_groups`: positions in the file, or None for all.
    py::tuple query_arrays(const py::object& columns, const std::optional<std::vector<uint32_t>>& row_groups,
                           bool strings_as_buffers, const py::object& filters = py::none());

    // The file's layout as read at open (plus each row group's header):
    // nothing is decrypted and no key is needed. The core works it out; this
    // only turns it into Python objects.
    py::dict info();

    // The metadata block's payload as stored, or None without a block.
    py::object metadata_payload();

    // Refuses (RuntimeError) a file that is not signed by the holder of the
    // signing key of `verify_key`. Defined with the signing functions
    // (python/yalm_signing.cpp).
    void verify_signature(const uint8_t* verify_key, size_t len);
    // After verify_signature: refuses a file any block of which no longer
    // matches its signed digest (reads the whole file).
    void check_every_block();

    // Releases the file and wipes the secret key; a second close() does
    // nothing, every other call raises.
    void close();

    bool closed();

    py::str path() const { return path_to_str(path_); }

    std::string repr();

private:
    void ensure_open() {
        with_reader([](YalmReader&) {});
    }

    // Runs `fn` on the core reader with the interpreter lock released and the
    // object's lock held; a closed reader raises. A query hands its rows to
    // Python while it holds the object's lock, so Python code that runs then
    // (a finalizer, say) could call this reader again on the same thread:
    // that call fails instead of waiting for itself.
    bool busy_here() const { return owner_.load() == std::this_thread::get_id(); }

    template <typename Fn>
    auto with_reader(Fn fn) -> decltype(fn(std::declval<YalmReader&>())) {
        process_.ensure_here("Reader");
        if (busy_here()) throw std::runtime_error("Reader is busy with a query on this thread");
        py::gil_scoped_release release;
        std::lock_guard<std::mutex> lock(mutex_);
        struct Owner {
            std::atomic<std::thread::id>& owner;
            explicit Owner(std::atomic<std::thread::id>& o) : owner(o) { owner = std::this_thread::get_id(); }
            ~Owner() { owner = std::thread::id(); }
        } owned(owner_);
        if (!reader_) throw std::runtime_error("Reader is closed");
        return yalm::naming_file(path_, [&] { return fn(*reader_); });
    }

    std::unique_ptr<YalmReader> reader_;  // empty once closed
    std::mutex mutex_;
    std::atomic<std::thread::id> owner_{};  // the thread holding mutex_ in with_reader
    std::string path_;
    YalmSchema schema_;
    YalmReader::Counts last_counts_;  // the last query's, under the mutex
    uint64_t last_decoded_bytes_ = 0;  // what the last query decompressed
    uint64_t total_rows_ = 0;
    OwnerProcess process_;
};

}  // namespace yalm_python
