// The Python module `yalm`: key functions, constants, and the Writer and
// Reader classes over the core library.
//
// Threads: the interpreter lock is released around the file and crypto work
// of the core (row groups, finalisation, opening, queries) so that other
// Python threads run meanwhile. Each Writer and Reader serialises its own
// calls with a mutex, taken only after the interpreter lock has been released
// and let go before it is taken back, so the two locks never wait on each
// other. Python objects are only touched with the interpreter lock held.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <openssl/crypto.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <numeric>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "yalm_crypto.h"
#include "yalm_reader.h"
#include "yalm_types.h"
#include "yalm_utils.h"
#include "yalm_writer.h"

namespace py = pybind11;

namespace {

constexpr size_t KEY_ID_LEN = 16;
// Plaintext width of every encrypted value written through this module.
constexpr uint32_t PQC_SLOT_BYTES = 256;
// column_count is a 16-bit field.
constexpr size_t MAX_COLUMNS = std::numeric_limits<uint16_t>::max();

const char* const WRITER_INIT_DOC = R"doc(
Create a YALM writer.

Args:
    path: Output file path (.yalm)
    column_names: List of column names
    column_types: List of types per column.
                  Structural: "int32", "int64", "float32", "float64", "date32", "string"
                  PQC (encrypted): always "string"
    pqc_columns: Column names to encrypt with ML-KEM-768 + AES-256-GCM
    public_key: ML-KEM-768 public key bytes (from keygen())
    key_id: 16-byte key ID (from generate_key_id())

Example:
    pub, sec = yalm.keygen()
    kid = yalm.generate_key_id()
    writer = yalm.Writer(
        "customers.yalm",
        column_names=["id", "state", "ssn"],
        column_types=["int32", "string", "string"],
        pqc_columns=["ssn"],
        public_key=pub,
        key_id=kid
    )
    writer.write_batch({"id": [1,2,3], "state": ["CA","NY","TX"], "ssn": ["111","222","333"]}, 3)
    writer.close()
)doc";

const char* const READER_QUERY_DOC = R"doc(
Query the file. Returns a dict of column_name -> list of values.

Args:
    where: Optional dict of {column_name: value} predicates.
           Only INT32 structural columns supported for filtering.
           PQC columns are decrypted only for matching rows.

Example:
    # All rows
    data = reader.query()

    # Filtered rows (lazy decryption)
    data = reader.query(where={"state_code": 5})

    df = pd.DataFrame(data)
)doc";

// Wipes a buffer of key material when it goes out of scope, on every path.
struct WipeOnExit {
    std::vector<uint8_t>& v;
    ~WipeOnExit() { OPENSSL_cleanse(v.data(), v.size()); }
};

std::vector<uint8_t> bytes_to_vec(const py::bytes& b) {
    std::string s = b;  // copies the buffer; raises the pending Python error on failure
    std::vector<uint8_t> v(s.begin(), s.end());
    OPENSSL_cleanse(s.data(), s.size());
    return v;
}

py::bytes vec_to_bytes(const std::vector<uint8_t>& v) {
    return py::bytes(reinterpret_cast<const char*>(v.data()), v.size());
}

py::tuple keygen() {
    std::vector<uint8_t> pk(yalm::crypto::ML_KEM_768_PK_LEN, 0);
    std::vector<uint8_t> sk(yalm::crypto::ML_KEM_768_SK_LEN, 0);
    WipeOnExit wipe{sk};
    yalm::crypto::kem_keygen(pk.data(), sk.data());
    return py::make_tuple(vec_to_bytes(pk), vec_to_bytes(sk));
}

py::bytes generate_key_id() {
    uint8_t kid[KEY_ID_LEN];
    yalm::generate_uuid(kid);
    return py::bytes(reinterpret_cast<const char*>(kid), sizeof(kid));
}

// ---------------------------------------------------------------------------
// Python values -> C++ values
//
// Batches are large, so the common element types are converted with the C API
// directly. Anything else, and any element the fast path cannot take, goes
// through py::cast, so that what is accepted and the error raised for what is
// not are exactly the binding library's own.
// ---------------------------------------------------------------------------

template <typename T>
T cast_element(PyObject* item) {
    // A strong reference: the conversion may run Python code.
    return py::cast<T>(py::reinterpret_borrow<py::object>(item));
}

template <typename Int>
Int to_integer(PyObject* item) {
    if (PyLong_Check(item)) {  // bool included, as the library accepts it
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(item, &overflow);
        if (overflow == 0 && !(v == -1 && PyErr_Occurred()) &&
            v >= std::numeric_limits<Int>::min() && v <= std::numeric_limits<Int>::max())
            return static_cast<Int>(v);
        PyErr_Clear();
    }
    return cast_element<Int>(item);
}

double to_double(PyObject* item) {
    if (PyFloat_CheckExact(item)) return PyFloat_AS_DOUBLE(item);
    if (PyLong_CheckExact(item)) {
        double v = PyLong_AsDouble(item);
        if (!(v == -1.0 && PyErr_Occurred())) return v;
        PyErr_Clear();
    }
    return cast_element<double>(item);
}

// str gives its UTF-8 bytes; bytes and bytearray give their bytes.
void append_string(PyObject* item, std::vector<std::string>& out) {
    if (PyUnicode_Check(item)) {
        Py_ssize_t len = 0;
        if (const char* s = PyUnicode_AsUTF8AndSize(item, &len)) {
            out.emplace_back(s, static_cast<size_t>(len));
            return;
        }
        PyErr_Clear();
    } else if (PyBytes_Check(item)) {
        out.emplace_back(PyBytes_AS_STRING(item), static_cast<size_t>(PyBytes_GET_SIZE(item)));
        return;
    }
    out.push_back(cast_element<std::string>(item));
}

// A list is used as it is; anything else goes through list(): tuples, ranges
// and generators work, and a non-iterable raises Python's own TypeError.
py::list as_list(const py::object& value) { return py::list(value); }

template <typename T, typename Convert>
std::vector<T> convert_elements(const py::list& lst, Convert convert) {
    PyObject* p = lst.ptr();
    std::vector<T> out;
    out.reserve(static_cast<size_t>(PyList_GET_SIZE(p)));
    // The size is read on every step: a conversion that runs Python code may
    // change the list.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(p); ++i) out.push_back(convert(PyList_GET_ITEM(p, i)));
    return out;
}

std::vector<std::string> convert_strings(const py::list& lst) {
    PyObject* p = lst.ptr();
    std::vector<std::string> out;
    out.reserve(static_cast<size_t>(PyList_GET_SIZE(p)));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(p); ++i) append_string(PyList_GET_ITEM(p, i), out);
    return out;
}

// An encrypted value is stored in a fixed slot of `slot_bytes` zero-padded
// bytes and read back with the trailing zero bytes removed. A longer value
// would be cut and a value ending in a zero byte would come back shorter, so
// both are refused rather than altered silently.
void check_encrypted_values(const std::string& column, const std::vector<std::string>& values,
                            uint32_t slot_bytes) {
    for (size_t i = 0; i < values.size(); ++i) {
        const std::string& v = values[i];
        if (v.size() > slot_bytes)
            throw std::runtime_error("Column '" + column + "' value " + std::to_string(i) + " is " +
                                     std::to_string(v.size()) + " bytes (at most " +
                                     std::to_string(slot_bytes) + " for an encrypted column)");
        if (!v.empty() && v.back() == '\0')
            throw std::runtime_error("Column '" + column + "' value " + std::to_string(i) +
                                     " ends in a zero byte (an encrypted value cannot end in one)");
    }
}

// Converts one structural column by its type and packs it into its Section 1
// bytes; `count` receives the number of values.
std::vector<uint8_t> pack_structural(const YalmColumnSchema& col, const py::list& lst, size_t& count) {
    switch (col.type) {
        case YalmColumnType::INT32:
        case YalmColumnType::DATE32: {
            auto vals = convert_elements<int32_t>(lst, to_integer<int32_t>);
            count = vals.size();
            return col.type == YalmColumnType::INT32 ? pack_int32_column(vals) : pack_date32_column(vals);
        }
        case YalmColumnType::INT64: {
            auto vals = convert_elements<int64_t>(lst, to_integer<int64_t>);
            count = vals.size();
            return pack_int64_column(vals);
        }
        case YalmColumnType::FLOAT32: {
            auto vals = convert_elements<float>(
                lst, [](PyObject* item) { return static_cast<float>(to_double(item)); });
            count = vals.size();
            return pack_float32_column(vals);
        }
        case YalmColumnType::FLOAT64: {
            auto vals = convert_elements<double>(lst, to_double);
            count = vals.size();
            return pack_float64_column(vals);
        }
        default: {
            auto vals = convert_strings(lst);
            count = vals.size();
            return pack_string_column(vals);
        }
    }
}

YalmColumnType type_from_name(const std::string& t) {
    if (t == "int32") return YalmColumnType::INT32;
    if (t == "int64") return YalmColumnType::INT64;
    if (t == "float32") return YalmColumnType::FLOAT32;
    if (t == "float64") return YalmColumnType::FLOAT64;
    if (t == "date32") return YalmColumnType::DATE32;
    return YalmColumnType::STRING;
}

const char* type_name(YalmColumnType type) {
    switch (type) {
        case YalmColumnType::INT32: return "int32";
        case YalmColumnType::INT64: return "int64";
        case YalmColumnType::FLOAT32: return "float32";
        case YalmColumnType::FLOAT64: return "float64";
        case YalmColumnType::STRING: return "string";
        case YalmColumnType::DATE32: return "date32";
    }
    return "";
}

// ---------------------------------------------------------------------------
// C++ values -> Python values
// ---------------------------------------------------------------------------

// Strict UTF-8 decoding: invalid bytes raise Python's UnicodeDecodeError.
PyObject* decode_utf8(const std::string& s) {
    PyObject* str = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "strict");
    if (!str) throw py::error_already_set();
    return str;
}

py::str decode_utf8_str(const std::string& s) { return py::reinterpret_steal<py::str>(decode_utf8(s)); }

// A new reference to the Python value of one structural value, read by the
// column's declared type (a value of another alternative raises
// std::bad_variant_access).
PyObject* structural_value_to_py(const YalmColValue& cv, YalmColumnType type) {
    if (cv.is_null) return Py_NewRef(Py_None);
    PyObject* obj = nullptr;
    switch (type) {
        case YalmColumnType::INT32:
        case YalmColumnType::DATE32: obj = PyLong_FromLong(std::get<int32_t>(cv.value)); break;
        case YalmColumnType::INT64: obj = PyLong_FromLongLong(std::get<int64_t>(cv.value)); break;
        case YalmColumnType::FLOAT32: obj = PyFloat_FromDouble(std::get<float>(cv.value)); break;
        case YalmColumnType::FLOAT64: obj = PyFloat_FromDouble(std::get<double>(cv.value)); break;
        case YalmColumnType::STRING: return decode_utf8(std::get<std::string>(cv.value));
        default: return Py_NewRef(Py_None);
    }
    if (!obj) throw py::error_already_set();
    return obj;
}

// One Python list per column, built column by column; keys in ascending byte
// order of the names.
py::dict rows_to_dict(const YalmSchema& sch, const std::vector<YalmResultRow>& rows) {
    const size_t n_cols = sch.columns.size();
    const Py_ssize_t n_rows = static_cast<Py_ssize_t>(rows.size());
    const std::string no_value;

    std::vector<py::list> lists(n_cols);
    size_t struct_pos = 0, pqc_pos = 0;
    for (size_t ci = 0; ci < n_cols; ++ci) {
        const YalmColumnSchema& col = sch.columns[ci];
        PyObject* raw = PyList_New(n_rows);
        if (!raw) throw py::error_already_set();
        lists[ci] = py::reinterpret_steal<py::list>(raw);  // frees a half-filled list on error
        if (col.is_pqc_encrypted) {
            for (Py_ssize_t k = 0; k < n_rows; ++k) {
                const auto& pv = rows[k].pqc_values;
                PyList_SET_ITEM(raw, k, decode_utf8(pqc_pos < pv.size() ? pv[pqc_pos] : no_value));
            }
            ++pqc_pos;
        } else {
            for (Py_ssize_t k = 0; k < n_rows; ++k) {
                const auto& sv = rows[k].structural_values;
                PyList_SET_ITEM(raw, k, struct_pos < sv.size() ? structural_value_to_py(sv[struct_pos], col.type)
                                                               : Py_NewRef(Py_None));
            }
            ++struct_pos;
        }
    }

    std::vector<size_t> order(n_cols);
    std::iota(order.begin(), order.end(), size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return sch.columns[a].name < sch.columns[b].name; });
    py::dict out;
    for (size_t k = 0; k < n_cols; ++k) {
        const std::string& name = sch.columns[order[k]].name;
        // Two columns of one name would share one key and lose a column's values.
        if (k > 0 && name == sch.columns[order[k - 1]].name)
            throw std::runtime_error("Duplicate column name: " + name);
        out[decode_utf8_str(name)] = lists[order[k]];
    }
    return out;
}

// ---------------------------------------------------------------------------
// Writer
// ---------------------------------------------------------------------------

class PyYalmWriter {
public:
    PyYalmWriter(const std::string& path, const std::vector<std::string>& col_names,
                 const std::vector<std::string>& col_types, const std::vector<std::string>& pqc_columns,
                 const py::bytes& public_key, const py::bytes& key_id)
        : path_(path) {
        std::vector<uint8_t> pk_vec = bytes_to_vec(public_key);
        std::vector<uint8_t> kid_vec = bytes_to_vec(key_id);
        if (pk_vec.size() != yalm::crypto::ML_KEM_768_PK_LEN)
            throw std::runtime_error("public_key must be " + std::to_string(yalm::crypto::ML_KEM_768_PK_LEN) +
                                     " bytes");
        if (kid_vec.size() != KEY_ID_LEN) throw std::runtime_error("key_id must be 16 bytes");
        if (col_types.size() != col_names.size())
            throw std::runtime_error("column_types has " + std::to_string(col_types.size()) +
                                     " entries but column_names has " + std::to_string(col_names.size()));
        if (col_names.size() > MAX_COLUMNS)
            throw std::runtime_error("Too many columns: " + std::to_string(col_names.size()) + " (at most " +
                                     std::to_string(MAX_COLUMNS) + ")");

        const std::set<std::string> pqc_set(pqc_columns.begin(), pqc_columns.end());
        schema_.column_count = static_cast<uint16_t>(col_names.size());
        schema_.columns.reserve(col_names.size());
        for (size_t i = 0; i < col_names.size(); ++i) {
            YalmColumnSchema col;
            col.name = col_names[i];
            col.type = type_from_name(col_types[i]);
            col.is_pqc_encrypted = pqc_set.count(col.name) > 0;
            col.max_value_bytes = col.is_pqc_encrypted ? PQC_SLOT_BYTES : 0;
            col.nullable = false;
            schema_.columns.push_back(std::move(col));
        }

        uint8_t kid[KEY_ID_LEN];
        std::copy(kid_vec.begin(), kid_vec.end(), kid);
        py::gil_scoped_release release;
        writer_ = std::make_unique<YalmWriter>(path, schema_, kid, pk_vec.data());
    }

    ~PyYalmWriter() {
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

    PyYalmWriter(const PyYalmWriter&) = delete;
    PyYalmWriter& operator=(const PyYalmWriter&) = delete;

    // Order of the checks: writer open; then per column in schema order its
    // presence, list construction and element conversion; then num_rows
    // against the row group limit; then each column's length against
    // num_rows. Nothing is written unless all of them pass.
    void write_batch(const std::map<std::string, py::object>& columns, size_t num_rows) {
        if (!is_open()) throw std::runtime_error("Writer is closed");

        std::vector<std::vector<uint8_t>> structural;
        std::vector<std::vector<std::string>> pqc;
        std::vector<size_t> value_counts;
        value_counts.reserve(schema_.columns.size());
        for (const YalmColumnSchema& col : schema_.columns) {
            auto entry = columns.find(col.name);
            if (entry == columns.end()) throw std::runtime_error("Missing column: " + col.name);
            py::list lst = as_list(entry->second);
            if (col.is_pqc_encrypted) {
                pqc.push_back(convert_strings(lst));
                check_encrypted_values(col.name, pqc.back(), col.max_value_bytes);
                value_counts.push_back(pqc.back().size());
            } else {
                size_t count = 0;
                structural.push_back(pack_structural(col, lst, count));
                value_counts.push_back(count);
            }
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
        writer_->write_row_group(static_cast<uint32_t>(num_rows), structural, pqc, {});
    }

    // A failed finalisation leaves the writer open, so close() can be retried.
    void close() {
        py::gil_scoped_release release;
        std::lock_guard<std::mutex> lock(mutex_);
        finalize_locked();
    }

private:
    // Prints "Exception ignored in: 'yalm.Writer for PATH'" and the error
    // through sys.unraisablehook.
    void report_unraisable(const char* message) const {
        const std::string context = "yalm.Writer for " + path_;
        PyObject* where = PyUnicode_DecodeFSDefaultAndSize(context.data(), static_cast<Py_ssize_t>(context.size()));
        if (!where) PyErr_Clear();
        PyErr_SetString(PyExc_RuntimeError, message);
        PyErr_WriteUnraisable(where);
        Py_XDECREF(where);
    }

    bool is_open() {
        py::gil_scoped_release release;
        std::lock_guard<std::mutex> lock(mutex_);
        return writer_ != nullptr;
    }

    void finalize_locked() {
        if (!writer_) return;
        writer_->finalize();
        writer_.reset();
    }

    YalmSchema schema_;
    std::unique_ptr<YalmWriter> writer_;  // empty once closed
    std::mutex mutex_;
    std::string path_;  // names the file when finalisation fails in the destructor
};

// ---------------------------------------------------------------------------
// Reader
// ---------------------------------------------------------------------------

class PyYalmReader {
public:
    explicit PyYalmReader(const std::string& path) {
        py::gil_scoped_release release;
        reader_ = std::make_unique<YalmReader>(path);
    }

    PyYalmReader(const PyYalmReader&) = delete;
    PyYalmReader& operator=(const PyYalmReader&) = delete;

    void set_secret_key(const py::bytes& sk) {
        std::vector<uint8_t> sk_vec = bytes_to_vec(sk);
        WipeOnExit wipe{sk_vec};
        if (sk_vec.size() != yalm::crypto::ML_KEM_768_SK_LEN)
            throw std::runtime_error("secret_key must be " + std::to_string(yalm::crypto::ML_KEM_768_SK_LEN) +
                                     " bytes");
        py::gil_scoped_release release;
        std::lock_guard<std::mutex> lock(mutex_);
        reader_->set_secret_key(sk_vec.data());
    }

    // The header and the schema do not change after opening: no lock needed.
    uint64_t total_rows() const { return reader_->total_rows(); }

    py::list schema() const {
        py::list result;
        for (const YalmColumnSchema& col : reader_->schema().columns) {
            py::dict d;
            d["name"] = decode_utf8_str(col.name);
            d["encrypted"] = py::bool_(col.is_pqc_encrypted);
            d["max_bytes"] = py::int_(col.max_value_bytes);
            d["type"] = py::str(type_name(col.type));
            result.append(d);
        }
        return result;
    }

    py::dict query(const py::dict& where) {
        const YalmSchema& sch = reader_->schema();
        std::vector<YalmPredicate> predicates = build_predicates(sch, where);
        std::vector<YalmResultRow> rows;
        {
            py::gil_scoped_release release;
            std::lock_guard<std::mutex> lock(mutex_);
            uint64_t s2_bytes = 0;
            rows = reader_->query(predicates, s2_bytes, 0, std::numeric_limits<uint64_t>::max());
        }
        return rows_to_dict(sch, rows);
    }

    py::dict read_structural() { return query(py::dict()); }

private:
    // One equality predicate per `where` entry naming an INT32 structural
    // column; other entries are ignored and their values left unconverted.
    static std::vector<YalmPredicate> build_predicates(const YalmSchema& sch, const py::dict& where) {
        std::vector<YalmPredicate> predicates;
        // A snapshot of the items: converting a value may run Python code.
        auto items = py::reinterpret_steal<py::list>(PyDict_Items(where.ptr()));
        if (!items) throw py::error_already_set();
        for (py::handle item : items) {
            py::handle key_obj = PyTuple_GET_ITEM(item.ptr(), 0);
            py::handle value_obj = PyTuple_GET_ITEM(item.ptr(), 1);
            auto key = py::cast<std::string>(key_obj);
            for (size_t ci = 0; ci < sch.columns.size(); ++ci) {
                const YalmColumnSchema& col = sch.columns[ci];
                if (col.name != key || col.type != YalmColumnType::INT32 || col.is_pqc_encrypted) continue;
                const auto val = py::cast<int32_t>(value_obj);
                YalmPredicate pred;
                pred.col_index = static_cast<uint16_t>(ci);
                pred.test = [val](int v) { return v == val; };
                pred.equals = val;
                predicates.push_back(std::move(pred));
                break;
            }
        }
        return predicates;
    }

    std::unique_ptr<YalmReader> reader_;
    std::mutex mutex_;
};

}  // namespace

PYBIND11_MODULE(yalm, m) {
    m.doc() = "YALM \u2014 Quantum-Safe Columnar Storage Format\nML-KEM-768 + HKDF-SHA3-256 + AES-256-GCM";

    m.def("keygen", &keygen, "Generate an ML-KEM-768 keypair.\nReturns (public_key_bytes, secret_key_bytes)");
    m.def("generate_key_id", &generate_key_id, "Generate a random 16-byte key ID");

    py::class_<PyYalmWriter>(m, "Writer")
        .def(py::init<const std::string&, const std::vector<std::string>&, const std::vector<std::string>&,
                      const std::vector<std::string>&, const py::bytes&, const py::bytes&>(),
             py::arg("path"), py::arg("column_names"), py::arg("column_types"), py::arg("pqc_columns"),
             py::arg("public_key"), py::arg("key_id"), WRITER_INIT_DOC)
        .def("write_batch", &PyYalmWriter::write_batch, py::arg("columns"), py::arg("num_rows"),
             "Write a batch of rows. columns is a dict of name -> list.")
        .def("close", &PyYalmWriter::close, "Finalize and close the file.");

    py::class_<PyYalmReader>(m, "Reader")
        .def(py::init<const std::string&>(), py::arg("path"), "Open a .yalm file for reading.")
        .def("set_secret_key", &PyYalmReader::set_secret_key, py::arg("secret_key"),
             "Provide the ML-KEM-768 secret key for PQC column decryption.")
        .def("total_rows", &PyYalmReader::total_rows, "Total number of rows in the file.")
        .def("schema", &PyYalmReader::schema, "Return schema as a list of column dicts.")
        .def("query", &PyYalmReader::query, py::arg("where") = py::dict(), READER_QUERY_DOC)
        .def("read_structural", &PyYalmReader::read_structural,
             "Read only structural (unencrypted) columns at full speed.");

    m.attr("ML_KEM_768_PK_LEN") = py::int_(static_cast<int64_t>(yalm::crypto::ML_KEM_768_PK_LEN));
    m.attr("ML_KEM_768_SK_LEN") = py::int_(static_cast<int64_t>(yalm::crypto::ML_KEM_768_SK_LEN));
    m.attr("ROWS_PER_PAGE") = py::int_(static_cast<int64_t>(YALM_ROWS_PER_PAGE));
    m.attr("ROWS_PER_RG") = py::int_(static_cast<int64_t>(YALM_ROWS_PER_ROW_GROUP));
}
