// yalm.Writer: see writer.h.
#include "writer.h"

#include <fcntl.h>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <limits>
#include <set>

#include "pack.h"
#include "yalm_crypto.h"
#include "yalm_messages.h"

namespace yalm_python {

namespace {

// column_count is a 16-bit field.
constexpr size_t MAX_COLUMNS = std::numeric_limits<uint16_t>::max();

// At most this many names are listed in a message naming the columns.
constexpr size_t MAX_NAMES_LISTED = 50;

// 'a', 'b', 'c' (and N more).
std::string quoted_names(const std::vector<std::string>& names) {
    std::string text;
    for (size_t i = 0; i < names.size() && i < MAX_NAMES_LISTED; ++i) text += (i ? ", " : "") + quoted(names[i]);
    if (names.size() > MAX_NAMES_LISTED) text += " and " + std::to_string(names.size() - MAX_NAMES_LISTED) + " more";
    return text;
}

// A name in pqc_columns (or nullable) that is no column would leave the
// column it was meant for (misspelt, say) unencrypted (or refusing missing
// values): refused before anything is written, naming the columns there are.
void refuse_unknown_columns(const char* argument, const std::vector<std::string>& names,
                            const std::vector<std::string>& pqc_columns) {
    const std::set<std::string> known(names.begin(), names.end());
    std::vector<std::string> unknown;
    for (const std::string& name : pqc_columns)
        if (!known.count(name) && std::find(unknown.begin(), unknown.end(), name) == unknown.end())
            unknown.push_back(name);
    if (unknown.empty()) return;
    throw py::key_error(std::string(argument) + " names " + quoted_names(unknown) +
                        (unknown.size() == 1 ? ", which is not a column" : ", which are not columns") +
                        (names.empty() ? "; there are no columns" : "; the columns are " + quoted_names(names)));
}

// A width or a mode only means something for an encrypted column: a name in
// pqc_widths (`argument`) that is not one (misspelt, or a column left out of
// pqc_columns) is refused before anything is written.
template <typename Value>
void refuse_clear_columns(const char* argument, const std::map<std::string, Value>& named,
                          const std::vector<std::string>& names, const std::set<std::string>& pqc_set) {
    std::vector<std::string> unknown;
    for (const auto& entry : named)
        if (!pqc_set.count(entry.first)) unknown.push_back(entry.first);
    if (unknown.empty()) return;
    std::vector<std::string> encrypted;
    for (const std::string& name : names)
        if (pqc_set.count(name) && std::find(encrypted.begin(), encrypted.end(), name) == encrypted.end())
            encrypted.push_back(name);
    throw py::key_error(std::string(argument) + " names " + quoted_names(unknown) +
                        (unknown.size() == 1 ? ", which is not an encrypted column" : ", which are not encrypted columns") +
                        (encrypted.empty() ? "; there are no encrypted columns"
                                           : "; the encrypted columns are " + quoted_names(encrypted)));
}

}  // namespace

PyYalmWriter::PyYalmWriter(const std::string& path, const std::vector<std::string>& col_names,
             const std::vector<std::string>& col_types, const std::vector<std::string>& pqc_columns,
             const py::bytes& public_key, const py::bytes& key_id,
             const std::map<std::string, uint32_t>& pqc_widths, const std::vector<std::string>& nullable,
             bool durable, int fd, YalmWriterOptions options, const std::map<std::string, YalmPqcMode>& pqc_modes)
    : path_(path) {
    refuse_nul_in_path(path);
    std::vector<uint8_t> pk_vec = bytes_to_vec(public_key);
    std::vector<uint8_t> kid_vec = bytes_to_vec(key_id);
    if (pk_vec.size() != yalm::crypto::ML_KEM_768_PK_LEN)
        throw std::runtime_error("public_key must be " + std::to_string(yalm::crypto::ML_KEM_768_PK_LEN) +
                                 " bytes");
    if (kid_vec.size() != YALM_KEY_ID_LEN) throw std::runtime_error("key_id must be " + std::to_string(YALM_KEY_ID_LEN) + " bytes");
    if (col_types.size() != col_names.size())
        throw std::runtime_error("column_types has " + std::to_string(col_types.size()) +
                                 " entries but column_names has " + std::to_string(col_names.size()));
    if (col_names.size() > MAX_COLUMNS)
        throw std::runtime_error("Too many columns: " + std::to_string(col_names.size()) + " (at most " +
                                 std::to_string(MAX_COLUMNS) + ")");

    // Names are stored as given and handed back as str: bytes that are not
    // UTF-8 would make a file whose schema no reader can return.
    for (const std::string& name : col_names) {
        PyObject* decoded = PyUnicode_DecodeUTF8(name.data(), static_cast<Py_ssize_t>(name.size()), "strict");
        if (decoded == nullptr) {
            PyErr_Clear();
            throw std::runtime_error("Column name is not valid UTF-8: " + repr_bytes(name));
        }
        Py_DECREF(decoded);
    }

    refuse_unknown_columns("pqc_columns", col_names, pqc_columns);
    refuse_unknown_columns("nullable", col_names, nullable);
    const std::set<std::string> pqc_set(pqc_columns.begin(), pqc_columns.end());
    const std::set<std::string> nullable_set(nullable.begin(), nullable.end());
    refuse_clear_columns("pqc_widths", pqc_widths, col_names, pqc_set);
    refuse_clear_columns("pqc_modes", pqc_modes, col_names, pqc_set);
    schema_.column_count = static_cast<uint16_t>(col_names.size());
    schema_.columns.reserve(col_names.size());
    for (size_t i = 0; i < col_names.size(); ++i) {
        YalmColumnSchema col;
        col.name = col_names[i];
        col.type = type_from_name(col.name, col_types[i]);
        col.is_pqc_encrypted = pqc_set.count(col.name) > 0;
        const auto width = pqc_widths.find(col.name);
        col.max_value_bytes = !col.is_pqc_encrypted ? 0 : width != pqc_widths.end() ? width->second : PQC_SLOT_BYTES;
        col.nullable = nullable_set.count(col.name) > 0;
        const auto mode = pqc_modes.find(col.name);
        if (mode != pqc_modes.end()) col.pqc_mode = mode->second;
        schema_.columns.push_back(std::move(col));
    }

    uint8_t kid[YALM_KEY_ID_LEN];
    std::copy(kid_vec.begin(), kid_vec.end(), kid);
    // Beside a fresh temporary the journal is new as well.
    options.journal_path = std::filesystem::absolute(path).string() + yalm::kJournalSuffix;
    options.journal_create_new = fd >= 0;
    options.durable = durable;
    py::gil_scoped_release release;
    if (fd >= 0) {
        // A duplicate the core owns; no program the caller starts inherits it.
        const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (own < 0) throw std::runtime_error(yalm::msg::cannot_open_file(path));
        writer_ = std::make_unique<YalmWriter>(own, path, schema_, kid, pk_vec.data(), options);
    } else {
        writer_ = std::make_unique<YalmWriter>(path, schema_, kid, pk_vec.data(), options);
    }
    writer_->set_interruption_check(check_signals);
}

PyYalmWriter::~PyYalmWriter() {
    if (!process_.here()) {
        OwnerProcess::abandon(writer_, mutex_);
        return;
    }
    // Deallocation holds the interpreter lock and nothing else can reach
    // this object any more. A failure cannot be raised from here, so it is
    // reported the way Python reports errors in __del__.
    try {
        std::lock_guard<std::mutex> lock(mutex_);
        finalize_locked();
    } catch (const std::exception& e) {
        report_unraisable(e.what());
    } catch (...) {
        report_unraisable("Writer could not be finalized");
    }
}

YalmRowGroupBuilder PyYalmWriter::begin(uint32_t rows) {
    refuse_if_busy();
    py::gil_scoped_release release;
    std::lock_guard<std::mutex> lock(mutex_);
    if (!writer_) throw std::runtime_error("Writer is closed");
    return writer_->begin(rows);
}

void PyYalmWriter::write_batch(const std::map<std::string, py::object>& columns, size_t num_rows) {
    process_.ensure_here("Writer");
    // Too many rows: the builder does nothing ahead, and the batch is
    // refused below.
    YalmRowGroupBuilder builder = begin(static_cast<uint32_t>(std::min<size_t>(num_rows, YALM_ROWS_PER_ROW_GROUP + 1)));
    std::vector<size_t> value_counts(schema_.columns.size(), 0);

    // The PQC columns are converted first, so that their pages are sealed
    // while the clear columns are converted. An error is still raised in
    // schema order: one found in a PQC column waits for its column's turn,
    // and an error in a clear column before it is raised instead.
    std::exception_ptr deferred;
    size_t deferred_at = schema_.columns.size();
    for (size_t ci = 0; ci < schema_.columns.size(); ++ci) {
        const YalmColumnSchema& col = schema_.columns[ci];
        if (!col.is_pqc_encrypted) continue;
        std::vector<bool> present;  // filled for a nullable column
        std::vector<std::string> values;
        try {
            auto entry = columns.find(col.name);
            if (entry == columns.end()) throw std::runtime_error("Missing column: " + col.name);
            py::list lst = as_list(entry->second);
            values = convert_strings(col, lst, col.nullable ? &present : nullptr);
            check_encrypted_values(col.name, values, col.max_value_bytes);
        } catch (...) {
            deferred = std::current_exception();
            deferred_at = ci;
            break;
        }
        value_counts[ci] = values.size();
        builder.add_encrypted(ci, std::move(values), std::move(present));
    }
    for (size_t ci = 0; ci < schema_.columns.size(); ++ci) {
        if (ci == deferred_at) std::rethrow_exception(deferred);
        const YalmColumnSchema& col = schema_.columns[ci];
        if (col.is_pqc_encrypted) continue;
        auto entry = columns.find(col.name);
        if (entry == columns.end()) throw std::runtime_error("Missing column: " + col.name);
        // A buffer of the column's values as stored is copied whole (every
        // row has a value); anything else is converted value by value.
        std::optional<std::vector<uint8_t>> data = pack_buffer(col, entry->second, value_counts[ci]);
        std::vector<bool> present;  // filled for a nullable column given value by value
        if (!data) data = pack_structural(col, as_list(entry->second), value_counts[ci], col.nullable ? &present : nullptr);
        builder.add_clear(ci, std::move(*data), std::move(present));
    }
    if (num_rows > YALM_ROWS_PER_ROW_GROUP) throw std::runtime_error("row_count exceeds ROWS_PER_ROW_GROUP");
    for (size_t ci = 0; ci < schema_.columns.size(); ++ci) {
        if (value_counts[ci] != num_rows)
            throw std::runtime_error("Column '" + schema_.columns[ci].name + "' has " +
                                     std::to_string(value_counts[ci]) + " values but num_rows is " +
                                     std::to_string(num_rows));
    }

    py::gil_scoped_release release;
    std::lock_guard<std::mutex> lock(mutex_);
    if (!writer_) throw std::runtime_error("Writer is closed");  // closed by another thread meanwhile
    struct Writing {
        std::atomic<std::thread::id>& thread;
        explicit Writing(std::atomic<std::thread::id>& t) : thread(t) { thread = std::this_thread::get_id(); }
        ~Writing() { thread = std::thread::id(); }
    } writing(writing_);
    builder.finish();
}

void PyYalmWriter::close() {
    process_.ensure_here("Writer");
    refuse_if_busy();
    py::gil_scoped_release release;
    std::lock_guard<std::mutex> lock(mutex_);
    finalize_locked();
}

bool PyYalmWriter::exit(const py::object& exc_type, const py::object& exc, const py::object&) {
    if (exc_type.is_none()) {
        close();
        return false;
    }
    try {
        close();
    } catch (const std::exception& e) {
        if (py::hasattr(exc, "add_note"))
            exc.attr("add_note")(std::string("closing the yalm.Writer failed as well: ") + e.what());
    }
    return false;
}

void PyYalmWriter::discard(const std::optional<std::string>& error, const std::string& shown_path) {
    process_.ensure_here("Writer");
    refuse_if_busy();
    {
        py::gil_scoped_release release;
        std::lock_guard<std::mutex> lock(mutex_);
        if (writer_) {
            rows_at_close_ = writer_->total_rows();
            writer_.reset();
        }
    }
    if (error) report_unraisable(error->c_str(), shown_path);
}

bool PyYalmWriter::closed() {
    // Another process has no thread that could change it.
    if (!process_.here()) return writer_ == nullptr;
    if (busy_here()) return false;  // open: this thread is writing with it
    py::gil_scoped_release release;
    std::lock_guard<std::mutex> lock(mutex_);
    return writer_ == nullptr;
}

std::string PyYalmWriter::repr() {
    const std::string head = "<yalm.Writer " + py::repr(path_to_str(path_)).cast<std::string>() +
                             " columns=" + names_repr(schema_, false) + " encrypted=" + names_repr(schema_, true);
    if (!process_.here()) return head + process_.repr_suffix();
    uint64_t rows = 0;
    bool open = false;
    if (busy_here()) {  // this thread's write_batch holds the lock and the writer
        open = true;
        rows = writer_->total_rows();
    } else {
        py::gil_scoped_release release;
        std::lock_guard<std::mutex> lock(mutex_);
        open = writer_ != nullptr;
        rows = open ? writer_->total_rows() : rows_at_close_;
    }
    return head + " rows=" + std::to_string(rows) + (open ? " open>" : " closed>");
}

void PyYalmWriter::report_unraisable(const char* message, const std::string& path) {
    const std::string context = "yalm.Writer for " + path;
    PyObject* where = PyUnicode_DecodeFSDefaultAndSize(context.data(), static_cast<Py_ssize_t>(context.size()));
    if (!where) PyErr_Clear();
    PyErr_SetString(PyExc_RuntimeError, message);
    PyErr_WriteUnraisable(where);
    Py_XDECREF(where);
}

void PyYalmWriter::finalize_locked() {
    if (!writer_) return;
    writer_->finalize();
    rows_at_close_ = writer_->total_rows();
    // Closed from here on, even if the journal cannot be removed.
    const std::unique_ptr<YalmWriter> done = std::move(writer_);
    if (!keep_journal_) done->remove_journal();
}

}  // namespace yalm_python
