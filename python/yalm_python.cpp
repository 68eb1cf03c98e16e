// The Python module `yalm`: key functions, constants, and the Writer and
// Reader classes over the core library.
//
// Threads: the interpreter lock is released around the file and crypto work
// of the core (row groups, finalisation, opening, queries) so that other
// Python threads run meanwhile. Each Writer and Reader serialises its own
// calls with a mutex, always taken after the interpreter lock has been
// released, so no thread waits for a mutex while holding the interpreter
// lock. A query takes the interpreter lock back, mutex held, only to turn
// each row group into Python objects as it arrives; and a long query or
// write_batch takes it back briefly, on the main thread, to run the handlers
// of pending signals (Ctrl-C) between row groups and pages. Python code that
// runs then on the same thread and calls the same reader or writer gets an
// error instead of waiting for itself. Python objects are only touched with
// the interpreter lock held.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <openssl/crypto.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "yalm_coding.h"
#include "yalm_crypto.h"
#include "yalm_reader.h"
#include "yalm_types.h"
#include "yalm_utils.h"
#include "yalm_writer.h"

namespace py = pybind11;

namespace {

// The key ID names the key pair in the file's key reference.
constexpr size_t KEY_ID_LEN = sizeof(YalmKeyRefBlock::key_id);
constexpr size_t FILE_UUID_LEN = sizeof(YalmFileHeader::file_uuid);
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

const char* const WRITER_EXIT_DOC = R"doc(
Close the writer when a `with` block ends, also when the block raised: the
rows written so far are kept in a complete file. The block's exception is
never replaced; if closing fails too, that is added to it as a note.
)doc";

const char* const INFO_DOC = R"doc(
Describe the file without decrypting anything (no key needed): a dict with
"path", "version", "file_uuid" and "key_id" (hex), "kem_algorithm",
"total_rows", "columns" (as schema()), "row_groups" (per row group its
"index", "rows", "offset", "bytes", "section1_bytes", "section2_bytes",
"statistics" {column: {"min", "max"}} and "pqc_pages" {column: count}),
"pqc_pages" (the total) and "sizes" (bytes of the file and of each part).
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
// directly. A number the fast path cannot take goes through py::cast, so that
// what is accepted and the error raised for what is not are exactly the
// binding library's own (its message names the type, never the value).
// Strings are taken here, and a value that cannot be stored is refused with
// a message naming the column and the row, never the value.
// ---------------------------------------------------------------------------

// The type of `obj` as Python's own argument errors name it.
std::string type_name_of(py::handle obj) {
    if (obj.is_none()) return "None";
    return Py_TYPE(obj.ptr())->tp_name;
}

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

bool is_utf8(std::string_view s);

// "Column 'c' value 3": a value of a batch, by its row within the batch.
std::string value_name(const YalmColumnSchema& col, size_t row) {
    return "Column '" + col.name + "' value " + std::to_string(row);
}

// One value of a string column (clear or encrypted) as its UTF-8 bytes: a
// str gives its encoding; bytes and bytearray give their bytes, which must be
// UTF-8 as well, since a value that is not could never be read back as a
// str. The view is valid while `item` is alive and unchanged.
std::string_view string_value(PyObject* item, const YalmColumnSchema& col, size_t row) {
    Py_ssize_t len = 0;
    const char* data = nullptr;
    if (PyUnicode_Check(item)) {
        data = PyUnicode_AsUTF8AndSize(item, &len);
        if (data) return {data, static_cast<size_t>(len)};
        if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw py::error_already_set();
        PyErr_Clear();  // the encoder's error holds the whole value
        throw std::runtime_error(value_name(col, row) +
                                 " is a str that cannot be encoded as UTF-8 (it holds a lone surrogate)");
    }
    if (PyBytes_Check(item)) {
        data = PyBytes_AS_STRING(item);
        len = PyBytes_GET_SIZE(item);
    } else if (PyByteArray_Check(item)) {
        data = PyByteArray_AS_STRING(item);
        len = PyByteArray_GET_SIZE(item);
    } else {
        throw py::type_error(value_name(col, row) + " must be str or bytes, not " + type_name_of(item) +
                             (col.is_pqc_encrypted ? " (an encrypted column holds text)" : ""));
    }
    const std::string_view value(data, static_cast<size_t>(len));
    if (!is_utf8(value))
        throw std::runtime_error(value_name(col, row) + " is bytes that are not valid UTF-8 (string columns hold text)");
    return value;
}

// A list is used as it is; anything else goes through list(): tuples, ranges
// and generators work, and a non-iterable raises Python's own TypeError.
py::list as_list(const py::object& value) { return py::list(value); }

std::vector<std::string> convert_strings(const YalmColumnSchema& col, const py::list& lst) {
    PyObject* p = lst.ptr();
    std::vector<std::string> out;
    out.reserve(static_cast<size_t>(PyList_GET_SIZE(p)));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(p); ++i)
        out.emplace_back(string_value(PyList_GET_ITEM(p, i), col, static_cast<size_t>(i)));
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

// Bytes appended one value at a time without a resize (and its zero fill)
// per value: room is made in doubling steps, and the unused end is cut off
// when done.
class ByteSink {
public:
    explicit ByteSink(size_t expected) : bytes_(expected) {}
    uint8_t* room(size_t n) {
        if (bytes_.size() - size_ < n) bytes_.resize(std::max(2 * bytes_.size(), size_ + n));
        uint8_t* p = bytes_.data() + size_;
        size_ += n;
        return p;
    }
    size_t size() const { return size_; }
    std::vector<uint8_t> take() {
        bytes_.resize(size_);
        return std::move(bytes_);
    }

private:
    std::vector<uint8_t> bytes_;
    size_t size_ = 0;
};

// Converts a list and packs it in one pass: each value goes straight into
// the bytes pack_*_column would make of it, without a typed vector between.
template <typename T, typename Convert, typename Put>
std::vector<uint8_t> pack_elements(const py::list& lst, Convert convert, Put put, size_t& count) {
    PyObject* p = lst.ptr();
    ByteSink out(static_cast<size_t>(PyList_GET_SIZE(p)) * sizeof(T));
    // The size is read on every step: a conversion that runs Python code may
    // change the list.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(p); ++i) {
        const T v = convert(PyList_GET_ITEM(p, i));
        put(out.room(sizeof(T)), v);
    }
    count = out.size() / sizeof(T);
    return out.take();
}

// A string column in the layout of pack_string_column (a uint32 length, then
// the bytes), converted and packed in one pass. As there, every value is
// converted (and a value that cannot be stored refused) before a value too
// long for its length field is refused.
std::vector<uint8_t> pack_strings(const YalmColumnSchema& col, const py::list& lst, size_t& count) {
    PyObject* p = lst.ptr();
    ByteSink out(static_cast<size_t>(PyList_GET_SIZE(p)) * 8);
    size_t too_long = 0;
    count = 0;
    auto append = [&](const char* data, size_t len) {
        if (len > std::numeric_limits<uint32_t>::max()) {
            if (too_long == 0) too_long = len;
            return;
        }
        uint8_t* at = out.room(4 + len);
        yalm::le::put_u32(at, static_cast<uint32_t>(len));
        if (len != 0) std::memcpy(at + 4, data, len);
    };
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(p); ++i, ++count) {
        const std::string_view v = string_value(PyList_GET_ITEM(p, i), col, count);
        append(v.data(), v.size());
    }
    if (too_long != 0)
        throw std::runtime_error("String value too long: " + std::to_string(too_long) + " bytes");
    return out.take();
}

// Converts one structural column by its type and packs it into its Section 1
// bytes; `count` receives the number of values.
std::vector<uint8_t> pack_structural(const YalmColumnSchema& col, const py::list& lst, size_t& count) {
    switch (col.type) {
        case YalmColumnType::INT32:
        case YalmColumnType::DATE32:
            return pack_elements<int32_t>(lst, to_integer<int32_t>, yalm::le::put_i32, count);
        case YalmColumnType::INT64:
            return pack_elements<int64_t>(lst, to_integer<int64_t>, yalm::le::put_i64, count);
        case YalmColumnType::FLOAT32:
            return pack_elements<float>(
                lst, [](PyObject* item) { return static_cast<float>(to_double(item)); }, yalm::le::put_f32,
                count);
        case YalmColumnType::FLOAT64:
            return pack_elements<double>(lst, to_double, yalm::le::put_f64, count);
        default:
            return pack_strings(col, lst, count);
    }
}

// A text for messages: `s` quoted as Python shows a str, any bytes that are
// not UTF-8 escaped.
std::string quoted(const std::string& s) {
    PyObject* text = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "backslashreplace");
    if (!text) throw py::error_already_set();
    return py::repr(py::reinterpret_steal<py::str>(text)).cast<std::string>();
}

// The column type of a name in column_types. "STRING", "bool" and "" have
// always made string columns and still do; any other name is refused, so
// that a misspelt type does not silently become a string column.
YalmColumnType type_from_name(const std::string& column, const std::string& t) {
    if (t == "int32") return YalmColumnType::INT32;
    if (t == "int64") return YalmColumnType::INT64;
    if (t == "float32") return YalmColumnType::FLOAT32;
    if (t == "float64") return YalmColumnType::FLOAT64;
    if (t == "date32") return YalmColumnType::DATE32;
    if (t == "string" || t == "STRING" || t == "bool" || t.empty()) return YalmColumnType::STRING;
    throw std::runtime_error("Column '" + column + "' has unknown type " + quoted(t) +
                             " (the types are int32, int64, float32, float64, date32 and string)");
}

// A type's name as schema() gives it; a type code this module does not know
// (in a file written by other software) is named by its number.
std::string type_name(YalmColumnType type) {
    switch (type) {
        case YalmColumnType::INT32: return "int32";
        case YalmColumnType::INT64: return "int64";
        case YalmColumnType::FLOAT32: return "float32";
        case YalmColumnType::FLOAT64: return "float64";
        case YalmColumnType::STRING: return "string";
        case YalmColumnType::DATE32: return "date32";
    }
    return "unknown (" + std::to_string(static_cast<unsigned>(type)) + ")";
}

// ---------------------------------------------------------------------------
// C++ values -> Python values
// ---------------------------------------------------------------------------

// Strict UTF-8 decoding: invalid bytes raise Python's UnicodeDecodeError.
PyObject* decode_utf8(std::string_view s) {
    PyObject* str = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "strict");
    if (!str) throw py::error_already_set();
    return str;
}

py::str decode_utf8_str(const std::string& s) { return py::reinterpret_steal<py::str>(decode_utf8(s)); }

// Which columns a query returns, in output order, and where each one's value
// sits in a result row (its position among the structural or the PQC values).
struct ColumnPick {
    size_t index;  // schema position
    size_t slot;   // position in structural_values or pqc_values
};

// The schema position of every column name; a file with two columns of one
// name cannot answer by name (one name would stand for both).
std::map<std::string, size_t> index_columns(const YalmSchema& sch) {
    std::map<std::string, size_t> by_name;
    for (size_t ci = 0; ci < sch.columns.size(); ++ci) {
        if (!by_name.emplace(sch.columns[ci].name, ci).second)
            throw std::runtime_error("Duplicate column name: " + sch.columns[ci].name);
    }
    return by_name;
}

std::vector<size_t> value_slots(const YalmSchema& sch) {
    std::vector<size_t> slots(sch.columns.size());
    size_t struct_pos = 0, pqc_pos = 0;
    for (size_t ci = 0; ci < sch.columns.size(); ++ci)
        slots[ci] = sch.columns[ci].is_pqc_encrypted ? pqc_pos++ : struct_pos++;
    return slots;
}

// `columns` None: every column, in ascending byte order of the names (the
// order of query()'s dict). Otherwise a sequence of names, returned in that
// order; an unknown name is a KeyError, a name given twice a ValueError.
std::vector<ColumnPick> pick_columns(const YalmSchema& sch, const py::object& columns) {
    const std::map<std::string, size_t> by_name = index_columns(sch);
    const std::vector<size_t> slots = value_slots(sch);
    std::vector<ColumnPick> picks;
    if (columns.is_none()) {
        for (const auto& [name, ci] : by_name) picks.push_back({ci, slots[ci]});
        return picks;
    }
    if (py::isinstance<py::str>(columns) || py::isinstance<py::bytes>(columns))
        throw py::type_error("columns must be a list of column names, not a single string");
    if (!py::isinstance<py::iterable>(columns))
        throw py::type_error("columns must be a list of column names");
    std::set<size_t> seen;
    for (py::handle item : columns) {
        if (!py::isinstance<py::str>(item)) throw py::type_error("column names must be str");
        const std::string name = py::cast<std::string>(item);
        auto it = by_name.find(name);
        if (it == by_name.end()) throw py::key_error("no column named '" + name + "' in the file");
        if (!seen.insert(it->second).second) throw py::value_error("column '" + name + "' is named twice");
        picks.push_back({it->second, slots[it->second]});
    }
    return picks;
}

// Which PQC columns a query has to decrypt: those among `picks`.
std::vector<bool> pqc_columns_wanted(const YalmSchema& sch, const std::vector<ColumnPick>& picks) {
    std::vector<bool> wanted(sch.columns.size(), false);
    for (const ColumnPick& p : picks)
        if (sch.columns[p.index].is_pqc_encrypted) wanted[p.index] = true;
    return wanted;
}

// Whether `s` is well-formed UTF-8 (no overlong forms, surrogates or code
// points above U+10FFFF): what Python's strict decoder accepts.
bool is_utf8(std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const size_t n = s.size();
    size_t i = 0;
    while (i < n) {
        const unsigned char c = p[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t len;
        uint32_t cp;
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (n - i < len) return false;
        for (size_t k = 1; k < len; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (p[i + k] & 0x3F);
        }
        if (len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) return false;
        if (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) return false;
        i += len;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Scan results -> Python lists, one row group at a time
// ---------------------------------------------------------------------------

// The error std::get raises for a value of another alternative: what
// converting such a value row by row raised.
std::exception_ptr wrong_alternative_error() {
    try {
        YalmScalarValue v = int32_t{0};
        (void)std::get<std::string>(v);
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

// The YalmScalarValue alternative of a column type's values; -1 for a type
// code that has none.
int alternative_of(YalmColumnType type) {
    switch (type) {
        case YalmColumnType::INT32:
        case YalmColumnType::DATE32: return 0;
        case YalmColumnType::INT64: return 1;
        case YalmColumnType::FLOAT32: return 2;
        case YalmColumnType::FLOAT64: return 3;
        case YalmColumnType::STRING: return 4;
    }
    return -1;
}

// Repeated short strings (codes such as "CA") become one str object each
// instead of one per row: a small direct-mapped memo of the last string seen
// per slot. Python strings are immutable, so sharing one changes no value;
// a miss costs a hash and a compare. Holds references: use and destroy it
// with the interpreter lock held.
class ShortStringMemo {
public:
    ShortStringMemo() = default;
    ShortStringMemo(const ShortStringMemo&) = delete;
    ShortStringMemo& operator=(const ShortStringMemo&) = delete;
    ~ShortStringMemo() {
        for (const Slot& slot : slots_) Py_XDECREF(slot.str);
    }

    // A new reference to `s` decoded as strict UTF-8.
    PyObject* get(std::string_view s) {
        if (s.size() > kMaxBytes) return decode_utf8(s);
        uint64_t key = 0;
        std::memcpy(&key, s.data(), s.size());
        if (slots_.empty()) slots_.resize(kSlots);
        const uint64_t h = (key ^ (uint64_t{s.size()} << 59)) * 0x9E3779B97F4A7C15ull;
        Slot& slot = slots_[h >> (64 - kSlotBits)];
        if (slot.str != nullptr && slot.key == key && slot.len == s.size()) return Py_NewRef(slot.str);
        PyObject* str = decode_utf8(s);
        Py_XDECREF(slot.str);
        slot = {key, s.size(), Py_NewRef(str)};
        return str;
    }

private:
    static constexpr size_t kMaxBytes = 8;
    static constexpr unsigned kSlotBits = 10;
    static constexpr size_t kSlots = size_t{1} << kSlotBits;
    struct Slot {
        uint64_t key = 0;
        size_t len = 0;
        PyObject* str = nullptr;
    };
    std::vector<Slot> slots_;
};

// The same for integers: repeated values of a column (keys, categories, day
// numbers) share one int object. Small ints are shared by Python anyway.
class IntMemo {
public:
    IntMemo() = default;
    IntMemo(const IntMemo&) = delete;
    IntMemo& operator=(const IntMemo&) = delete;
    ~IntMemo() {
        for (const Slot& slot : slots_) Py_XDECREF(slot.obj);
    }

    PyObject* get(int64_t v) {
        if (slots_.empty()) slots_.resize(kSlots);
        Slot& slot = slots_[(static_cast<uint64_t>(v) * 0x9E3779B97F4A7C15ull) >> (64 - kSlotBits)];
        if (slot.obj != nullptr && slot.value == v) return Py_NewRef(slot.obj);
        PyObject* obj = PyLong_FromLongLong(v);
        if (!obj) throw py::error_already_set();
        Py_XDECREF(slot.obj);
        slot = {v, Py_NewRef(obj)};
        return obj;
    }

private:
    static constexpr unsigned kSlotBits = 10;
    static constexpr size_t kSlots = size_t{1} << kSlotBits;
    struct Slot {
        int64_t value = 0;
        PyObject* obj = nullptr;
    };
    std::vector<Slot> slots_;
};

// One picked column's values, built row group by row group as a scan hands
// them over, with the same values and errors as converting the rows of
// query() column by column. When the number of rows is known beforehand the
// values go straight into the final list; otherwise each row group gets a
// list of its own and they are joined at the end. The first value that
// cannot be converted is kept as `error` and ends the column's conversion;
// it is raised only after the whole scan succeeded, as the rows were
// converted only then. Must be used and destroyed with the interpreter lock
// held.
class ListBuilder {
public:
    ListBuilder() = default;
    ListBuilder(const ListBuilder&) = delete;
    ListBuilder& operator=(const ListBuilder&) = delete;
    ListBuilder(ListBuilder&& other) noexcept
        : error(std::move(other.error)),
          parts_(std::move(other.parts_)),
          total_(other.total_),
          capacity_(other.capacity_),
          target_(other.target_),
          base_(other.base_),
          strings_(std::move(other.strings_)),
          ints_(std::move(other.ints_)) {
        other.parts_.clear();
    }
    ~ListBuilder() {
        for (PyObject* part : parts_) Py_DECREF(part);
    }

    // Makes the list for `rows` values at once (before the first add).
    void expect(size_t rows) {
        PyObject* list = PyList_New(static_cast<Py_ssize_t>(rows));
        if (!list) throw py::error_already_set();
        parts_.push_back(list);
        capacity_ = rows;
    }

    void add(const YalmColumnSchema& col, size_t slot, const YalmReader::RowGroupColumns& group) {
        if (error) return;
        const size_t n = group.rows.size();
        if (capacity_ != 0 && total_ + n <= capacity_) {
            target_ = parts_.front();  // the final list, made by expect()
            base_ = total_;
        } else {
            if (capacity_ != 0) give_up_expected();
            PyObject* part = PyList_New(static_cast<Py_ssize_t>(n));
            if (!part) throw py::error_already_set();
            parts_.push_back(part);  // items still NULL are skipped when it is freed
            target_ = part;
            base_ = 0;
        }
        total_ += n;
        try {
            if (col.is_pqc_encrypted) {
                if (slot < group.pqc.size()) {
                    const YalmReader::Strings& values = group.pqc[slot];
                    for (size_t k = 0; k < n; ++k) put(k, strings_->get(values.at(k)));
                } else {
                    for (size_t k = 0; k < n; ++k) put(k, decode_utf8(std::string_view()));
                }
            } else if (slot < group.chunks.size()) {
                add_structural(col.type, group.chunks[slot], n);
            } else {
                for (size_t k = 0; k < n; ++k) put(k, Py_NewRef(Py_None));
            }
        } catch (...) {
            error = std::current_exception();
        }
    }

    py::list finish() {
        if (capacity_ != 0) {
            if (total_ < capacity_) give_up_expected();  // fewer rows came: cut the list
            else return steal_front();
        }
        PyObject* raw = PyList_New(static_cast<Py_ssize_t>(total_));
        if (!raw) throw py::error_already_set();
        auto list = py::reinterpret_steal<py::list>(raw);
        Py_ssize_t at = 0;
        for (PyObject* part : parts_) {
            // The items move: the part gives up its references.
            for (Py_ssize_t k = 0; k < PyList_GET_SIZE(part); ++k) {
                PyList_SET_ITEM(raw, at++, PyList_GET_ITEM(part, k));
                PyList_SET_ITEM(part, k, nullptr);
            }
            Py_DECREF(part);
        }
        parts_.clear();
        return list;
    }

    std::exception_ptr error;

private:
    void put(size_t k, PyObject* item) {
        PyList_SET_ITEM(target_, static_cast<Py_ssize_t>(base_ + k), item);
    }
    static PyObject* checked(PyObject* obj) {
        if (!obj) throw py::error_already_set();
        return obj;
    }

    // The list made by expect() keeps the values it has and becomes the
    // first part.
    void give_up_expected() {
        if (PyList_SetSlice(parts_.front(), static_cast<Py_ssize_t>(total_), PY_SSIZE_T_MAX, nullptr) != 0)
            throw py::error_already_set();
        capacity_ = 0;
    }

    py::list steal_front() {
        auto list = py::reinterpret_steal<py::list>(parts_.front());
        parts_.clear();
        return list;
    }

    // Values of the chunk read by the column's declared type: a null gives
    // None, as does a type code outside 1 to 6; a value of another type's
    // alternative (a row without a stored value counts as int32 0) raises.
    void add_structural(YalmColumnType type, const YalmReader::RowGroupColumns::Chunk& chunk, size_t n) {
        using Columns = YalmReader::RowGroupColumns;
        const int want = alternative_of(type);
        const int have = alternative_of(chunk.type);
        const uint8_t* fixed = chunk.fixed.data();
        // Every row holds a value of the wanted alternative: one loop per type.
        if (chunk.states.empty() && want >= 0 && want == have) {
            switch (chunk.type) {
                case YalmColumnType::INT32:
                case YalmColumnType::DATE32:
                    for (size_t k = 0; k < n; ++k) put(k, ints_->get(yalm::le::get_i32(fixed + 4 * k)));
                    return;
                case YalmColumnType::INT64:
                    for (size_t k = 0; k < n; ++k) put(k, ints_->get(yalm::le::get_i64(fixed + 8 * k)));
                    return;
                case YalmColumnType::FLOAT32:
                    for (size_t k = 0; k < n; ++k)
                        put(k, checked(PyFloat_FromDouble(yalm::le::get_f32(fixed + 4 * k))));
                    return;
                case YalmColumnType::FLOAT64:
                    for (size_t k = 0; k < n; ++k)
                        put(k, checked(PyFloat_FromDouble(yalm::le::get_f64(fixed + 8 * k))));
                    return;
                default:
                    for (size_t k = 0; k < n; ++k) put(k, strings_->get(chunk.strings.at(k)));
                    return;
            }
        }
        for (size_t k = 0; k < n; ++k) {
            const Columns::ValueState state = chunk.state(k);
            if (state == Columns::NULL_VALUE || want < 0) {
                put(k, Py_NewRef(Py_None));
                continue;
            }
            const int alternative = state == Columns::NO_VALUE ? 0 : have;
            if (alternative != want) std::rethrow_exception(wrong_alternative_error());
            if (state == Columns::NO_VALUE) {
                put(k, checked(PyLong_FromLong(0)));
                continue;
            }
            switch (chunk.type) {
                case YalmColumnType::INT32:
                case YalmColumnType::DATE32: put(k, ints_->get(yalm::le::get_i32(fixed + 4 * k))); break;
                case YalmColumnType::INT64: put(k, ints_->get(yalm::le::get_i64(fixed + 8 * k))); break;
                case YalmColumnType::FLOAT32:
                    put(k, checked(PyFloat_FromDouble(yalm::le::get_f32(fixed + 4 * k))));
                    break;
                case YalmColumnType::FLOAT64:
                    put(k, checked(PyFloat_FromDouble(yalm::le::get_f64(fixed + 8 * k))));
                    break;
                default: put(k, strings_->get(chunk.strings.at(k))); break;
            }
        }
    }

    std::vector<PyObject*> parts_;  // with expect(): the final list first
    size_t total_ = 0;
    size_t capacity_ = 0;  // rows the final list was made for; 0 without expect()
    PyObject* target_ = nullptr;
    size_t base_ = 0;
    std::unique_ptr<ShortStringMemo> strings_ = std::make_unique<ShortStringMemo>();
    std::unique_ptr<IntMemo> ints_ = std::make_unique<IntMemo>();
};


// ---------------------------------------------------------------------------
// Scan results -> compact column buffers for the data-frame path
// ---------------------------------------------------------------------------

using RowGroups = std::vector<YalmReader::RowGroupColumns>;

template <typename T>
T load_value(const uint8_t* p);
template <>
int32_t load_value<int32_t>(const uint8_t* p) { return yalm::le::get_i32(p); }
template <>
int64_t load_value<int64_t>(const uint8_t* p) { return yalm::le::get_i64(p); }
template <>
float load_value<float>(const uint8_t* p) { return yalm::le::get_f32(p); }
template <>
double load_value<double>(const uint8_t* p) { return yalm::le::get_f64(p); }

// A fixed-width column as one bytearray of its values in native byte order,
// ready for a numeric array without a Python object per value; None when a
// row has no value of the column's alternative (a null, say), so that the
// caller falls back to the list.
template <typename T>
py::object fixed_width_buffer(const RowGroups& groups, size_t total, size_t slot, int want) {
    PyObject* raw = PyByteArray_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(total * sizeof(T)));
    if (!raw) throw py::error_already_set();
    auto buf = py::reinterpret_steal<py::object>(raw);
    char* out = PyByteArray_AS_STRING(raw);
    size_t at = 0;
    for (const YalmReader::RowGroupColumns& g : groups) {
        if (g.rows.empty()) continue;
        if (slot >= g.chunks.size()) return py::none();
        const YalmReader::RowGroupColumns::Chunk& chunk = g.chunks[slot];
        const bool same_alternative = alternative_of(chunk.type) == want;
        for (size_t k = 0; k < g.rows.size(); ++k, ++at) {
            T v{};  // a row without a stored value holds the int32 0
            switch (chunk.state(k)) {
                case YalmReader::RowGroupColumns::NULL_VALUE: return py::none();
                case YalmReader::RowGroupColumns::NO_VALUE:
                    if (want != 0) return py::none();
                    break;
                default:
                    if (!same_alternative) return py::none();
                    v = load_value<T>(chunk.fixed.data() + k * sizeof(T));
            }
            std::memcpy(out + at * sizeof(T), &v, sizeof(T));
        }
    }
    return buf;
}

// A string column as Arrow lays it out: a bytearray of n + 1 offsets (int32,
// or int64 when the bytes pass 2 GiB) and a bytearray of the UTF-8 bytes, so
// that a string array needs no Python object per value. None when a row has
// no string (a null). Text that is not UTF-8 raises Python's own
// UnicodeDecodeError, as the lists of query() do; rows are looked at in
// order, so whichever comes first decides.
template <typename Offset>
py::object string_buffers_with(const std::vector<std::string_view>& values, uint64_t total) {
    const size_t n = values.size();
    PyObject* raw_offsets = PyByteArray_FromStringAndSize(nullptr, static_cast<Py_ssize_t>((n + 1) * sizeof(Offset)));
    if (!raw_offsets) throw py::error_already_set();
    auto offsets = py::reinterpret_steal<py::object>(raw_offsets);
    PyObject* raw_data = PyByteArray_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(total));
    if (!raw_data) throw py::error_already_set();
    auto data = py::reinterpret_steal<py::object>(raw_data);
    char* off = PyByteArray_AS_STRING(raw_offsets);
    char* out = PyByteArray_AS_STRING(raw_data);
    Offset pos = 0;
    for (size_t k = 0; k < n; ++k) {
        std::memcpy(off + k * sizeof(Offset), &pos, sizeof(Offset));
        if (!values[k].empty()) std::memcpy(out + pos, values[k].data(), values[k].size());
        pos += static_cast<Offset>(values[k].size());
    }
    std::memcpy(off + n * sizeof(Offset), &pos, sizeof(Offset));
    return py::make_tuple(offsets, data);
}

py::object string_buffers(const YalmColumnSchema& col, size_t slot, const RowGroups& groups, size_t total_rows) {
    std::vector<std::string_view> values;
    values.reserve(total_rows);
    uint64_t total = 0;
    for (const YalmReader::RowGroupColumns& g : groups) {
        if (g.rows.empty()) continue;
        if (!col.is_pqc_encrypted && (slot >= g.chunks.size() || g.chunks[slot].type != YalmColumnType::STRING)) {
            // No string in this group's rows: the first of them is a null or
            // holds another alternative.
            return py::none();
        }
        for (size_t k = 0; k < g.rows.size(); ++k) {
            std::string_view v;
            if (col.is_pqc_encrypted) {
                if (slot < g.pqc.size()) v = g.pqc[slot].at(k);
            } else {
                const YalmReader::RowGroupColumns::Chunk& chunk = g.chunks[slot];
                if (chunk.state(k) != YalmReader::RowGroupColumns::VALUE) return py::none();
                v = chunk.strings.at(k);
            }
            if (!is_utf8(v)) Py_DECREF(decode_utf8(v));  // raises the decoder's error
            total += v.size();
            values.push_back(v);
        }
    }
    if (total <= static_cast<uint64_t>(std::numeric_limits<int32_t>::max()))
        return string_buffers_with<int32_t>(values, total);
    return string_buffers_with<int64_t>(values, total);
}

// The compact form of a column for the data-frame path, or None where only
// the list will do.
py::object column_buffer(const YalmSchema& sch, const ColumnPick& pick, const RowGroups& groups, size_t total,
                         bool strings_as_buffers) {
    const YalmColumnSchema& col = sch.columns[pick.index];
    if (col.is_pqc_encrypted)
        return strings_as_buffers ? string_buffers(col, pick.slot, groups, total) : py::none();
    const int want = alternative_of(col.type);
    switch (col.type) {
        case YalmColumnType::INT32:
        case YalmColumnType::DATE32: return fixed_width_buffer<int32_t>(groups, total, pick.slot, want);
        case YalmColumnType::INT64: return fixed_width_buffer<int64_t>(groups, total, pick.slot, want);
        case YalmColumnType::FLOAT32: return fixed_width_buffer<float>(groups, total, pick.slot, want);
        case YalmColumnType::FLOAT64: return fixed_width_buffer<double>(groups, total, pick.slot, want);
        case YalmColumnType::STRING:
            return strings_as_buffers ? string_buffers(col, pick.slot, groups, total) : py::none();
    }
    return py::none();
}

// A path as Python shows it: decoded like os.fsdecode, so that a path given
// as bytes that are not UTF-8 still has a str.
py::str path_to_str(const std::string& path) {
    PyObject* str = PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size()));
    if (!str) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(str);
}

// A Python list literal of the column names (all, or only the PQC ones), for
// the reprs.
std::string names_repr(const YalmSchema& sch, bool encrypted_only) {
    py::list names;
    for (const YalmColumnSchema& col : sch.columns) {
        if (encrypted_only && !col.is_pqc_encrypted) continue;
        PyObject* name = PyUnicode_DecodeUTF8(col.name.data(), static_cast<Py_ssize_t>(col.name.size()), "replace");
        if (!name) throw py::error_already_set();
        names.append(py::reinterpret_steal<py::str>(name));
    }
    return py::repr(names).cast<std::string>();
}

// The system sees a path only up to its first NUL byte: "data\0.yalm" would
// open (and a writer truncate) "data". Refused as Python's own file
// functions refuse it.
void refuse_nul_in_path(const std::string& path) {
    if (path.find('\0') != std::string::npos) throw py::value_error("embedded null byte");
}

std::string repr_bytes(const std::string& raw) {
    return py::repr(py::bytes(raw)).cast<std::string>();
}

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

// ---------------------------------------------------------------------------
// Signals during long calls
// ---------------------------------------------------------------------------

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

// The interruption check of the core's long calls (queries, row groups),
// run without the interpreter lock between row groups and pages: on the
// main thread it runs the handlers of pending signals and throws what they
// raise (KeyboardInterrupt for Ctrl-C), which ends the call. Other threads
// never run signal handlers and return at once.
void check_signals() {
    if (PyThread_get_thread_ident() != g_main_thread) return;
    const auto before = std::chrono::steady_clock::now();
    if (before < g_next_signal_check) return;
    py::gil_scoped_acquire acquire;
    const bool contended = std::chrono::steady_clock::now() - before > SIGNAL_CHECK_CONTENDED;
    g_next_signal_check = contended ? before + SIGNAL_CHECK_BACKOFF : before;
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

// At most this many names are listed in a message naming the columns.
constexpr size_t MAX_NAMES_LISTED = 50;

// 'a', 'b', 'c' (and N more).
std::string quoted_names(const std::vector<std::string>& names) {
    std::string text;
    for (size_t i = 0; i < names.size() && i < MAX_NAMES_LISTED; ++i) text += (i ? ", " : "") + quoted(names[i]);
    if (names.size() > MAX_NAMES_LISTED) text += " and " + std::to_string(names.size() - MAX_NAMES_LISTED) + " more";
    return text;
}

// A name in pqc_columns that is no column would leave the column it was
// meant for (misspelt, say) unencrypted: refused before anything is written,
// naming the columns there are.
void refuse_unknown_pqc_columns(const std::vector<std::string>& names, const std::vector<std::string>& pqc_columns) {
    const std::set<std::string> known(names.begin(), names.end());
    std::vector<std::string> unknown;
    for (const std::string& name : pqc_columns)
        if (!known.count(name) && std::find(unknown.begin(), unknown.end(), name) == unknown.end())
            unknown.push_back(name);
    if (unknown.empty()) return;
    throw py::key_error("pqc_columns names " + quoted_names(unknown) +
                        (unknown.size() == 1 ? ", which is not a column" : ", which are not columns") +
                        (names.empty() ? "; there are no columns" : "; the columns are " + quoted_names(names)));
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
        refuse_nul_in_path(path);
        std::vector<uint8_t> pk_vec = bytes_to_vec(public_key);
        std::vector<uint8_t> kid_vec = bytes_to_vec(key_id);
        if (pk_vec.size() != yalm::crypto::ML_KEM_768_PK_LEN)
            throw std::runtime_error("public_key must be " + std::to_string(yalm::crypto::ML_KEM_768_PK_LEN) +
                                     " bytes");
        if (kid_vec.size() != KEY_ID_LEN) throw std::runtime_error("key_id must be " + std::to_string(KEY_ID_LEN) + " bytes");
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

        refuse_unknown_pqc_columns(col_names, pqc_columns);
        const std::set<std::string> pqc_set(pqc_columns.begin(), pqc_columns.end());
        schema_.column_count = static_cast<uint16_t>(col_names.size());
        schema_.columns.reserve(col_names.size());
        for (size_t i = 0; i < col_names.size(); ++i) {
            YalmColumnSchema col;
            col.name = col_names[i];
            col.type = type_from_name(col.name, col_types[i]);
            col.is_pqc_encrypted = pqc_set.count(col.name) > 0;
            col.max_value_bytes = col.is_pqc_encrypted ? PQC_SLOT_BYTES : 0;
            col.nullable = false;
            schema_.columns.push_back(std::move(col));
        }

        uint8_t kid[KEY_ID_LEN];
        std::copy(kid_vec.begin(), kid_vec.end(), kid);
        py::gil_scoped_release release;
        writer_ = std::make_unique<YalmWriter>(path, schema_, kid, pk_vec.data());
        writer_->set_interruption_check(check_signals);
    }

    ~PyYalmWriter() {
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

    PyYalmWriter(const PyYalmWriter&) = delete;
    PyYalmWriter& operator=(const PyYalmWriter&) = delete;

    // Order of the checks: writer open; then per column in schema order its
    // presence, list construction and element conversion; then num_rows
    // against the row group limit; then each column's length against
    // num_rows. Nothing is written unless all of them pass.
    void write_batch(const std::map<std::string, py::object>& columns, size_t num_rows) {
        process_.ensure_here("Writer");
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
                pqc.push_back(convert_strings(col, lst));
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
        struct Writing {
            std::atomic<std::thread::id>& thread;
            explicit Writing(std::atomic<std::thread::id>& t) : thread(t) { thread = std::this_thread::get_id(); }
            ~Writing() { thread = std::thread::id(); }
        } writing(writing_);
        writer_->write_row_group(static_cast<uint32_t>(num_rows), structural, pqc, {});
    }

    // A failed finalisation leaves the writer open, so close() can be retried.
    void close() {
        process_.ensure_here("Writer");
        refuse_if_busy();
        py::gil_scoped_release release;
        std::lock_guard<std::mutex> lock(mutex_);
        finalize_locked();
    }

    // Leaving a `with` block closes the writer whether the block succeeded
    // or not, so the rows written before an error are kept in a complete
    // file. The block's own exception is never replaced: if closing fails as
    // well, that failure is added to it as a note.
    bool exit(const py::object& exc_type, const py::object& exc, const py::object&) {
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

    bool closed() {
        // Another process has no thread that could change it.
        if (!process_.here()) return writer_ == nullptr;
        if (busy_here()) return false;  // open: this thread is writing with it
        py::gil_scoped_release release;
        std::lock_guard<std::mutex> lock(mutex_);
        return writer_ == nullptr;
    }

    py::str path() const { return path_to_str(path_); }

    std::string repr() {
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
        refuse_if_busy();
        py::gil_scoped_release release;
        std::lock_guard<std::mutex> lock(mutex_);
        return writer_ != nullptr;
    }

    // A row group is written with the object's lock held, and signal handlers
    // may run then on the same thread (see check_signals): a call they make
    // to this writer fails instead of waiting for itself.
    bool busy_here() const { return writing_.load() == std::this_thread::get_id(); }
    void refuse_if_busy() const {
        if (busy_here()) throw std::runtime_error("Writer is busy with a write on this thread");
    }

    void finalize_locked() {
        if (!writer_) return;
        writer_->finalize();
        rows_at_close_ = writer_->total_rows();
        writer_.reset();
    }

    YalmSchema schema_;
    std::unique_ptr<YalmWriter> writer_;  // empty once closed
    std::mutex mutex_;
    std::atomic<std::thread::id> writing_{};  // the thread holding mutex_ in write_batch
    std::string path_;
    uint64_t rows_at_close_ = 0;
    OwnerProcess process_;
};

// A statistics value (8 bytes as stored) as the Python value of its column
// type; None for a type that has no statistics.
py::object stat_value(YalmColumnType type, const uint8_t* bytes) {
    switch (type) {
        case YalmColumnType::INT32:
        case YalmColumnType::DATE32: return py::int_(yalm::le::get_i32(bytes));
        case YalmColumnType::INT64: return py::int_(yalm::le::get_i64(bytes));
        case YalmColumnType::FLOAT32: return py::float_(yalm::le::get_f32(bytes));
        case YalmColumnType::FLOAT64: return py::float_(yalm::le::get_f64(bytes));
        default: return py::none();
    }
}

// ---------------------------------------------------------------------------
// Reader
// ---------------------------------------------------------------------------

class PyYalmReader {
public:
    explicit PyYalmReader(const std::string& path) : path_(path) {
        refuse_nul_in_path(path);
        py::gil_scoped_release release;
        reader_ = std::make_unique<YalmReader>(path);
        reader_->set_interruption_check(check_signals);
        // Fixed once the file is open; kept here so that they can be used
        // without the lock and still named by repr() after close().
        schema_ = reader_->schema();
        total_rows_ = reader_->total_rows();
    }

    ~PyYalmReader() {
        if (!process_.here()) OwnerProcess::abandon(reader_, mutex_);
    }

    PyYalmReader(const PyYalmReader&) = delete;
    PyYalmReader& operator=(const PyYalmReader&) = delete;

    void set_secret_key(const py::bytes& sk) {
        process_.ensure_here("Reader");
        std::vector<uint8_t> sk_vec = bytes_to_vec(sk);
        WipeOnExit wipe{sk_vec};
        if (sk_vec.size() != yalm::crypto::ML_KEM_768_SK_LEN)
            throw std::runtime_error("secret_key must be " + std::to_string(yalm::crypto::ML_KEM_768_SK_LEN) +
                                     " bytes");
        with_reader([&](YalmReader& r) { r.set_secret_key(sk_vec.data()); });
    }

    uint64_t total_rows() {
        process_.ensure_here("Reader");
        ensure_open();
        return total_rows_;
    }

    py::list schema() {
        process_.ensure_here("Reader");
        ensure_open();
        py::list result;
        for (const YalmColumnSchema& col : schema_.columns) {
            py::dict d;
            d["name"] = decode_utf8_str(col.name);
            d["encrypted"] = py::bool_(col.is_pqc_encrypted);
            d["max_bytes"] = py::int_(col.max_value_bytes);
            d["type"] = py::str(type_name(col.type));
            result.append(d);
        }
        return result;
    }

    // The scan runs without the interpreter lock; each row group's values are
    // turned into Python objects as it arrives (taking the lock for that),
    // while the next row group is decrypted on other threads.
    py::dict query(const py::dict& where, const py::object& columns) {
        process_.ensure_here("Reader");
        ensure_open();
        std::vector<YalmPredicate> predicates = build_predicates(schema_, where);
        const std::vector<ColumnPick> picks = pick_columns(schema_, columns);
        YalmReader::QueryScope scope;
        scope.decrypt_columns = pqc_columns_wanted(schema_, picks);
        std::vector<ListBuilder> lists(picks.size());
        with_reader([&](YalmReader& r) {
            // Without predicates every row comes back: the lists can be made
            // at their final size.
            const std::optional<uint64_t> rows =
                predicates.empty() ? r.rows_without_predicates(scope) : std::nullopt;
            if (rows && *rows > 0) {
                py::gil_scoped_acquire acquire;
                for (ListBuilder& list : lists) list.expect(*rows);
            }
            uint64_t s2_bytes = 0;
            r.scan(predicates, s2_bytes, 0, std::numeric_limits<uint64_t>::max(), scope,
                   [&](YalmReader::RowGroupColumns& group) {
                       py::gil_scoped_acquire acquire;
                       for (size_t p = 0; p < picks.size(); ++p)
                           lists[p].add(schema_.columns[picks[p].index], picks[p].slot, group);
                   });
        });
        for (ListBuilder& list : lists)
            if (list.error) std::rethrow_exception(list.error);
        py::dict out;
        for (size_t p = 0; p < picks.size(); ++p)
            out[decode_utf8_str(schema_.columns[picks[p].index].name)] = lists[p].finish();
        return out;
    }

    py::dict read_structural() { return query(py::dict(), py::none()); }

    // The data-frame path: (row count, one entry per picked column), where a
    // fixed-width column comes as a bytearray of its values, a string column
    // as (offsets, bytes) bytearrays when `strings_as_buffers`, and any other
    // column as a list. `row_groups`: positions in the file, or None for all.
    py::tuple query_arrays(const py::dict& where, const py::object& columns,
                           const std::optional<std::vector<uint32_t>>& row_groups, bool strings_as_buffers) {
        process_.ensure_here("Reader");
        ensure_open();
        std::vector<YalmPredicate> predicates = build_predicates(schema_, where);
        const std::vector<ColumnPick> picks = pick_columns(schema_, columns);
        YalmReader::QueryScope scope;
        scope.decrypt_columns = pqc_columns_wanted(schema_, picks);
        scope.row_groups = row_groups;
        RowGroups groups;
        size_t total = 0;
        with_reader([&](YalmReader& r) {
            uint64_t s2_bytes = 0;
            r.scan(predicates, s2_bytes, 0, std::numeric_limits<uint64_t>::max(), scope,
                   [&](YalmReader::RowGroupColumns& group) {
                       total += group.rows.size();
                       groups.push_back(std::move(group));
                   });
        });
        py::list data;
        for (const ColumnPick& p : picks) {
            py::object buffer = column_buffer(schema_, p, groups, total, strings_as_buffers);
            if (buffer.is_none()) {
                ListBuilder list;
                for (const YalmReader::RowGroupColumns& group : groups)
                    list.add(schema_.columns[p.index], p.slot, group);
                if (list.error) std::rethrow_exception(list.error);
                buffer = list.finish();
            }
            data.append(buffer);
        }
        return py::make_tuple(total, data);
    }

    // The file's layout as read at open (plus each row group's header):
    // nothing is decrypted and no key is needed. The core works it out; this
    // only turns it into Python objects.
    py::dict info() {
        struct Snapshot {
            YalmFileHeader header;
            YalmKeyRefBlock key_ref;
            YalmReader::Layout layout;
            size_t pages = 0;
        } snap = with_reader([](YalmReader& r) {
            Snapshot s;
            s.header = r.file_header();
            s.key_ref = r.key_reference();
            s.layout = r.describe();
            s.pages = r.manifest().size();
            return s;
        });
        const YalmReader::Layout& layout = snap.layout;

        std::vector<py::str> pqc_names;
        for (const YalmColumnSchema& col : schema_.columns)
            if (col.is_pqc_encrypted) pqc_names.push_back(decode_utf8_str(col.name));
        py::list row_groups;
        for (const YalmReader::Layout::RowGroup& rg : layout.row_groups) {
            py::dict statistics, pages;
            for (const YalmReader::Layout::ColumnStatistics& se : rg.statistics) {
                const YalmColumnSchema& col = schema_.columns[se.col_index];
                py::dict entry;
                entry["min"] = se.has_min ? stat_value(col.type, se.min_bytes) : py::none();
                entry["max"] = se.has_max ? stat_value(col.type, se.max_bytes) : py::none();
                statistics[decode_utf8_str(col.name)] = entry;
            }
            for (size_t p = 0; p < pqc_names.size(); ++p) pages[pqc_names[p]] = rg.pqc_pages[p];
            py::dict g;
            g["index"] = rg.index;
            g["rows"] = rg.rows;
            g["offset"] = rg.offset;
            g["bytes"] = rg.bytes;
            g["section1_bytes"] = rg.section1_bytes;
            g["section2_bytes"] = rg.section2_bytes;
            g["statistics"] = statistics;
            g["pqc_pages"] = pages;
            row_groups.append(g);
        }

        py::dict sizes;
        sizes["file"] = layout.file;
        sizes["header"] = layout.header;
        sizes["schema"] = layout.schema;
        sizes["key_reference"] = layout.key_reference;
        sizes["row_groups"] = layout.row_group_bytes;
        sizes["offset_table"] = layout.offset_table;
        sizes["manifest"] = layout.manifest;
        sizes["statistics"] = layout.statistics;
        sizes["footer"] = layout.footer;

        py::dict out;
        out["path"] = path_to_str(path_);
        out["version"] = std::to_string(snap.header.version_major) + "." + std::to_string(snap.header.version_minor);
        out["file_uuid"] = py::bytes(reinterpret_cast<const char*>(snap.header.file_uuid), FILE_UUID_LEN).attr("hex")();
        out["key_id"] = py::bytes(reinterpret_cast<const char*>(snap.key_ref.key_id), KEY_ID_LEN).attr("hex")();
        const uint32_t kem_algorithm = snap.key_ref.kem_algorithm;
        out["kem_algorithm"] = kem_algorithm == YALM_KEM_ML_KEM_768 ? std::string("ML-KEM-768")
                                                                     : "unknown (" + std::to_string(kem_algorithm) + ")";
        out["total_rows"] = uint64_t{snap.header.total_rows};
        out["columns"] = schema();
        out["row_groups"] = row_groups;
        out["pqc_pages"] = snap.pages;
        out["sizes"] = sizes;
        return out;
    }

    // Releases the file and wipes the secret key; a second close() does
    // nothing, every other call raises.
    void close() {
        process_.ensure_here("Reader");
        if (busy_here()) throw std::runtime_error("Reader is busy with a query on this thread");
        py::gil_scoped_release release;
        std::lock_guard<std::mutex> lock(mutex_);
        reader_.reset();
    }

    bool closed() {
        if (!process_.here()) return reader_ == nullptr;  // no thread there could change it
        if (busy_here()) return false;  // open: this thread's query is using it
        py::gil_scoped_release release;
        std::lock_guard<std::mutex> lock(mutex_);
        return reader_ == nullptr;
    }

    py::str path() const { return path_to_str(path_); }

    std::string repr() {
        std::string text = "<yalm.Reader " + py::repr(path_to_str(path_)).cast<std::string>() +
                           " rows=" + std::to_string(total_rows_) + " columns=" + names_repr(schema_, false) +
                           " encrypted=" + names_repr(schema_, true);
        if (!process_.here()) return text + process_.repr_suffix();
        bool open = false, has_key = false;
        if (busy_here()) {  // this thread's query holds the lock and the reader
            open = true;
            has_key = reader_->has_secret_key();
        } else {
            py::gil_scoped_release release;
            std::lock_guard<std::mutex> lock(mutex_);
            open = reader_ != nullptr;
            has_key = open && reader_->has_secret_key();
        }
        if (!open) return text + " closed>";
        return text + (has_key ? " secret_key=set" : " secret_key=unset") + " open>";
    }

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
        return fn(*reader_);
    }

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
                YalmPredicate pred;  // an equality: `equals` without a `test`
                pred.col_index = static_cast<uint16_t>(ci);
                pred.equals = val;
                predicates.push_back(std::move(pred));
                break;
            }
        }
        return predicates;
    }

    std::unique_ptr<YalmReader> reader_;  // empty once closed
    std::mutex mutex_;
    std::atomic<std::thread::id> owner_{};  // the thread holding mutex_ in with_reader
    std::string path_;
    YalmSchema schema_;
    uint64_t total_rows_ = 0;
    OwnerProcess process_;
};

// ---------------------------------------------------------------------------
// Argument intake
//
// Every function and method is bound as (*args, **kwargs) and matches its
// arguments to its parameters here. The binding library's own dispatch
// answers a call that fits no signature with a TypeError that repeats the
// repr of every argument: a secret key, or every plaintext value of a batch,
// would end up in the message and from there in logs. These messages name
// the function, the argument and the type received, never a value. What an
// argument accepts is still decided by the binding library's type casters,
// exactly as when they were bound by type.
// ---------------------------------------------------------------------------

[[noreturn]] void raise_type_error(const std::string& message) {
    PyErr_Clear();  // a failed conversion's own error may hold the value
    throw py::type_error(message);
}

// One call's arguments matched to the function's parameters by position and
// keyword, with Python's own messages for a call that does not fit.
class CallArgs {
public:
    struct Param {
        const char* name;
        bool required;
    };

    // `function` as messages name it; `args` from position `first` on (1
    // after the self of a method).
    CallArgs(const char* function, std::vector<Param> params, const py::args& args, size_t first,
             const py::kwargs& kwargs)
        : function_(std::string(function) + "()"), params_(std::move(params)), values_(params_.size()) {
        const size_t positional = args.size() > first ? args.size() - first : 0;
        if (positional > params_.size()) {
            const size_t given = positional + kwargs.size();
            const size_t required = static_cast<size_t>(
                std::count_if(params_.begin(), params_.end(), [](const Param& p) { return p.required; }));
            std::string takes = params_.empty() ? "no arguments"
                                                : (required < params_.size() ? "at most " : "") +
                                                      std::to_string(params_.size()) +
                                                      (params_.size() == 1 ? " argument" : " arguments");
            raise_type_error(function_ + " takes " + takes + " (" + std::to_string(given) + " given)");
        }
        for (size_t i = 0; i < positional; ++i) values_[i] = args[first + i];
        for (const auto& [key, value] : kwargs) {
            size_t i = 0;
            while (i < params_.size() && PyUnicode_CompareWithASCIIString(key.ptr(), params_[i].name) != 0) ++i;
            if (i == params_.size())
                raise_type_error(function_ + " got an unexpected keyword argument " + py::repr(key).cast<std::string>());
            if (values_[i])
                raise_type_error(function_ + " got multiple values for argument '" + params_[i].name + "'");
            values_[i] = py::reinterpret_borrow<py::object>(value);
        }
        for (size_t i = 0; i < params_.size(); ++i)
            if (params_[i].required && !values_[i])
                raise_type_error(function_ + " missing required argument '" + params_[i].name + "'");
    }

    bool given(size_t i) const { return static_cast<bool>(values_[i]); }

    // The argument, or `fallback` when an optional one was not given.
    py::object get(size_t i, py::object fallback = py::none()) const { return values_[i] ? values_[i] : fallback; }

    // The argument as the library's caster for T takes it.
    template <typename T>
    T as(size_t i, const char* expected, bool convert = true) const {
        py::detail::make_caster<T> caster;
        if (!caster.load(values_[i], convert)) wrong_type(i, expected);
        return py::detail::cast_op<T>(std::move(caster));
    }

    // A str, bytes or bytearray as its bytes (a str as UTF-8).
    std::string text(size_t i) const {
        py::detail::make_caster<std::string> caster;
        if (caster.load(values_[i], true)) return py::detail::cast_op<std::string>(std::move(caster));
        if (PyUnicode_Check(values_[i].ptr()))
            raise_type_error(function_ + ": " + params_[i].name + " is a str that cannot be encoded as UTF-8");
        wrong_type(i, "str or bytes");
    }

    // A list of str, as a std::vector<std::string> parameter takes it (any
    // sequence but a str or bytes; with `convert`, also a set, a generator or
    // a dict view). For a list or tuple the message names the element that
    // is not a str.
    std::vector<std::string> texts(size_t i, bool convert) const {
        py::detail::make_caster<std::vector<std::string>> caster;
        if (caster.load(values_[i], convert)) return py::detail::cast_op<std::vector<std::string>>(std::move(caster));
        PyErr_Clear();
        PyObject* src = values_[i].ptr();
        if (PyList_Check(src) || PyTuple_Check(src)) {
            const auto items = py::reinterpret_borrow<py::sequence>(src);
            for (size_t k = 0; k < items.size(); ++k) {
                py::object item = items[k];
                if (py::detail::make_caster<std::string>().load(item, true)) continue;
                const std::string element = function_ + ": " + params_[i].name + "[" + std::to_string(k) + "]";
                if (PyUnicode_Check(item.ptr())) raise_type_error(element + " is a str that cannot be encoded as UTF-8");
                raise_type_error(element + " must be str, not " + type_name_of(item));
            }
        }
        wrong_type(i, "a list of str");
    }

    // A dict (or other mapping) with str keys, as a std::map<std::string,
    // py::object> parameter takes it: keys given as bytes count as the names
    // they encode, and of two keys naming one column the first counts.
    std::map<std::string, py::object> text_keyed(size_t i) const {
        using Map = std::map<std::string, py::object>;
        py::detail::make_caster<Map> caster;
        if (caster.load(values_[i], true)) return py::detail::cast_op<Map>(std::move(caster));
        PyErr_Clear();
        if (PyDict_Check(values_[i].ptr())) {
            for (const auto& entry : py::reinterpret_borrow<py::dict>(values_[i])) {
                const py::handle key = entry.first;
                if (py::detail::make_caster<std::string>().load(key, true)) continue;
                if (PyUnicode_Check(key.ptr()))
                    raise_type_error(function_ + ": a key of " + params_[i].name +
                                     " is a str that cannot be encoded as UTF-8");
                raise_type_error(function_ + ": the keys of " + params_[i].name + " must be str, not " +
                                 type_name_of(key));
            }
        }
        wrong_type(i, py::hasattr(values_[i], "items") ? "a dict with str keys" : "a dict");
    }

    // An integer of type Int (bool and objects with __index__ included).
    template <typename Int>
    Int integer(size_t i) const {
        py::detail::make_caster<Int> caster;
        if (caster.load(values_[i], true)) return py::detail::cast_op<Int>(std::move(caster));
        PyErr_Clear();
        if (PyIndex_Check(values_[i].ptr())) {
            auto index = py::reinterpret_steal<py::object>(PyNumber_Index(values_[i].ptr()));
            if (index)
                raise_type_error(function_ + ": " + params_[i].name + " must be an int from " +
                                 std::to_string(std::numeric_limits<Int>::min()) + " to " +
                                 std::to_string(std::numeric_limits<Int>::max()));
        }
        wrong_type(i, "int");
    }

    [[noreturn]] void wrong_type(size_t i, const char* expected) const {
        raise_type_error(function_ + ": " + params_[i].name + " must be " + expected + ", not " +
                         type_name_of(values_[i]));
    }

private:
    std::string function_;
    std::vector<Param> params_;
    std::vector<py::object> values_;  // empty where not given
};

// The self of a method called through its class (Writer.close(x)) is
// checked as Python checks it for methods of built-in types.
py::object any_self(const py::args& args, const char* method, const char* cls) {
    if (args.empty())
        raise_type_error(std::string("descriptor '") + method + "' of '" + cls + "' object needs an argument");
    return args[0];
}

template <typename T>
T& self_as(const py::args& args, const char* method, const char* cls) {
    py::object self = any_self(args, method, cls);
    if (!py::isinstance<T>(self))
        raise_type_error(std::string("descriptor '") + method + "' for '" + cls + "' objects doesn't apply to a '" +
                         Py_TYPE(self.ptr())->tp_name + "' object");
    // An object made by __new__ alone holds no C++ object yet.
    auto* instance = reinterpret_cast<py::detail::instance*>(self.ptr());
    if (!instance->get_value_and_holder(py::detail::get_type_info(typeid(T))).holder_constructed())
        raise_type_error(std::string(method) + "(): the " + cls + " was never initialized (" + cls +
                         ".__init__() was not called)");
    return self.cast<T&>();
}

using Params = std::vector<CallArgs::Param>;

std::unique_ptr<PyYalmWriter> new_writer(const py::args& args, const py::kwargs& kwargs) {
    const CallArgs a("Writer",
                     Params{{"path", true}, {"column_names", true}, {"column_types", true}, {"pqc_columns", true},
                            {"public_key", true}, {"key_id", true}},
                     args, 0, kwargs);
    const std::string path = a.text(0);
    // Names and types pair up by position, so an unordered collection (a
    // set) is refused rather than converted.
    const std::vector<std::string> names = a.texts(1, false);
    const std::vector<std::string> types = a.texts(2, false);
    const std::vector<std::string> pqc_columns = a.texts(3, true);
    const auto public_key = a.as<py::bytes>(4, "bytes");
    const auto key_id = a.as<py::bytes>(5, "bytes");
    return std::make_unique<PyYalmWriter>(path, names, types, pqc_columns, public_key, key_id);
}

void writer_write_batch(const py::args& args, const py::kwargs& kwargs) {
    PyYalmWriter& w = self_as<PyYalmWriter>(args, "write_batch", "Writer");
    const CallArgs a("write_batch", Params{{"columns", true}, {"num_rows", true}}, args, 1, kwargs);
    const std::map<std::string, py::object> columns = a.text_keyed(0);
    const size_t num_rows = a.integer<size_t>(1);
    w.write_batch(columns, num_rows);
}

bool writer_exit(const py::args& args, const py::kwargs& kwargs) {
    PyYalmWriter& w = self_as<PyYalmWriter>(args, "__exit__", "Writer");
    const CallArgs a("__exit__", Params{{"exc_type", true}, {"exc", true}, {"traceback", true}}, args, 1, kwargs);
    return w.exit(a.get(0), a.get(1), a.get(2));
}

std::unique_ptr<PyYalmReader> new_reader(const py::args& args, const py::kwargs& kwargs) {
    const CallArgs a("Reader", Params{{"path", true}}, args, 0, kwargs);
    return std::make_unique<PyYalmReader>(a.text(0));
}

void reader_set_secret_key(const py::args& args, const py::kwargs& kwargs) {
    PyYalmReader& r = self_as<PyYalmReader>(args, "set_secret_key", "Reader");
    const CallArgs a("set_secret_key", Params{{"secret_key", true}}, args, 1, kwargs);
    r.set_secret_key(a.as<py::bytes>(0, "bytes"));
}

py::dict reader_query(const py::args& args, const py::kwargs& kwargs) {
    PyYalmReader& r = self_as<PyYalmReader>(args, "query", "Reader");
    const CallArgs a("query", Params{{"where", false}, {"columns", false}}, args, 1, kwargs);
    const py::dict where = a.given(0) ? a.as<py::dict>(0, "dict") : py::dict();
    return r.query(where, a.get(1));
}

py::tuple reader_query_arrays(const py::args& args, const py::kwargs& kwargs) {
    PyYalmReader& r = self_as<PyYalmReader>(args, "_query_arrays", "Reader");
    const CallArgs a("_query_arrays",
                     Params{{"where", true}, {"columns", true}, {"row_groups", true}, {"strings_as_buffers", true}},
                     args, 1, kwargs);
    const auto where = a.as<py::dict>(0, "dict");
    const auto row_groups = a.as<std::optional<std::vector<uint32_t>>>(2, "a list of int or None");
    const bool strings_as_buffers = a.as<bool>(3, "bool");
    return r.query_arrays(where, a.get(1), row_groups, strings_as_buffers);
}

bool reader_exit(const py::args& args, const py::kwargs& kwargs) {
    PyYalmReader& r = self_as<PyYalmReader>(args, "__exit__", "Reader");
    CallArgs("__exit__", Params{{"exc_type", true}, {"exc", true}, {"traceback", true}}, args, 1, kwargs);
    r.close();
    return false;
}

// A method that takes no arguments: its self, once the call is checked.
template <typename T>
T& no_args(const char* method, const char* cls, const py::args& args, const py::kwargs& kwargs) {
    T& self = self_as<T>(args, method, cls);
    CallArgs(method, Params{}, args, 1, kwargs);
    return self;
}

// __enter__: returns its self, whatever it is, as it always has.
py::object enter(const char* cls, const py::args& args, const py::kwargs& kwargs) {
    py::object self = any_self(args, "__enter__", cls);
    CallArgs("__enter__", Params{}, args, 1, kwargs);
    return self;
}

}  // namespace

PYBIND11_MODULE(yalm, m) {
    g_main_thread = py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>();
    // In a forked child the thread that forked is the main thread.
    py::module_::import("os").attr("register_at_fork")(
        py::arg("after_in_child") = py::cpp_function([] { g_main_thread = PyThread_get_thread_ident(); }));

    // Every callable takes (*args, **kwargs) (see "Argument intake"), so the
    // signature line of each docstring is written here, as the library used to
    // render it from the parameter types.
    py::options options;
    options.disable_function_signatures();
    const std::string W = m.attr("__name__").cast<std::string>() + ".Writer";
    const std::string R = m.attr("__name__").cast<std::string>() + ".Reader";
    auto doc = [](const std::string& signature, const char* text = nullptr) {
        return signature + "\n" + (text ? "\n" + std::string(text) + "\n" : "");
    };

    m.doc() = "YALM \u2014 Quantum-Safe Columnar Storage Format\nML-KEM-768 + HKDF-SHA3-256 + AES-256-GCM";
    m.attr("__version__") = YALM_VERSION;

    m.def(
        "keygen",
        [](const py::args& args, const py::kwargs& kwargs) {
            CallArgs("keygen", Params{}, args, 0, kwargs);
            return keygen();
        },
        doc("keygen() -> tuple", "Generate an ML-KEM-768 keypair.\nReturns (public_key_bytes, secret_key_bytes)").c_str());
    m.def(
        "generate_key_id",
        [](const py::args& args, const py::kwargs& kwargs) {
            CallArgs("generate_key_id", Params{}, args, 0, kwargs);
            return generate_key_id();
        },
        doc("generate_key_id() -> bytes", "Generate a random 16-byte key ID").c_str());

    py::class_<PyYalmWriter> writer(m, "Writer",
                                    "Writes one .yalm file: one row group per write_batch(), finalized by close(),\n"
                                    "at the end of a `with` block, or when the writer is deleted.");
    writer
        .def(py::init([](const py::args& args, const py::kwargs& kwargs) { return new_writer(args, kwargs); }),
             doc("__init__(self: " + W +
                     ", path: str, column_names: list[str], column_types: list[str], "
                     "pqc_columns: collections.abc.Sequence[str], public_key: bytes, key_id: bytes) -> None",
                 WRITER_INIT_DOC)
                 .c_str())
        .def("write_batch", &writer_write_batch,
             doc("write_batch(self: " + W +
                     ", columns: collections.abc.Mapping[str, object], "
                     "num_rows: typing.SupportsInt | typing.SupportsIndex) -> None",
                 "Write a batch of rows. columns is a dict of name -> list.")
                 .c_str())
        .def(
            "close",
            [](const py::args& args, const py::kwargs& kwargs) {
                no_args<PyYalmWriter>("close", "Writer", args, kwargs).close();
            },
            doc("close(self: " + W + ") -> None", "Finalize and close the file.").c_str())
        .def(
            "__enter__", [](const py::args& args, const py::kwargs& kwargs) { return enter("Writer", args, kwargs); },
            doc("__enter__(self: object) -> object", "Return the writer itself.").c_str())
        .def("__exit__", &writer_exit,
             doc("__exit__(self: " + W + ", exc_type: object, exc: object, traceback: object) -> bool",
                 WRITER_EXIT_DOC)
                 .c_str())
        .def(
            "__repr__",
            [](const py::args& args, const py::kwargs& kwargs) {
                return no_args<PyYalmWriter>("__repr__", "Writer", args, kwargs).repr();
            },
            doc("__repr__(self: " + W + ") -> str").c_str())
        .def_property_readonly(
            "path",
            py::cpp_function(
                [](const py::args& args, const py::kwargs& kwargs) {
                    return no_args<PyYalmWriter>("path", "Writer", args, kwargs).path();
                },
                doc("(arg0: " + W + ") -> str").c_str()),
            "The path the writer was opened with.")
        .def_property_readonly(
            "closed",
            py::cpp_function(
                [](const py::args& args, const py::kwargs& kwargs) {
                    return no_args<PyYalmWriter>("closed", "Writer", args, kwargs).closed();
                },
                doc("(arg0: " + W + ") -> bool").c_str()),
            "True once the file has been finalized.");

    py::class_<PyYalmReader> reader(m, "Reader",
                                    "Reads one .yalm file: schema, row count, queries (dicts of lists, pandas,\n"
                                    "Arrow) and layout; close() or the end of a `with` block releases the file\n"
                                    "and wipes the secret key.");
    reader
        .def(py::init([](const py::args& args, const py::kwargs& kwargs) { return new_reader(args, kwargs); }),
             doc("__init__(self: " + R + ", path: str) -> None", "Open a .yalm file for reading.").c_str())
        .def("set_secret_key", &reader_set_secret_key,
             doc("set_secret_key(self: " + R + ", secret_key: bytes) -> None",
                 "Provide the ML-KEM-768 secret key for PQC column decryption.")
                 .c_str())
        .def(
            "total_rows",
            [](const py::args& args, const py::kwargs& kwargs) {
                return no_args<PyYalmReader>("total_rows", "Reader", args, kwargs).total_rows();
            },
            doc("total_rows(self: " + R + ") -> int", "Total number of rows in the file.").c_str())
        .def(
            "schema",
            [](const py::args& args, const py::kwargs& kwargs) {
                return no_args<PyYalmReader>("schema", "Reader", args, kwargs).schema();
            },
            doc("schema(self: " + R + ") -> list", "Return schema as a list of column dicts.").c_str())
        .def("query", &reader_query,
             doc("query(self: " + R + ", where: dict = {}, columns: object = None) -> dict", READER_QUERY_DOC).c_str())
        .def(
            "read_structural",
            [](const py::args& args, const py::kwargs& kwargs) {
                return no_args<PyYalmReader>("read_structural", "Reader", args, kwargs).read_structural();
            },
            doc("read_structural(self: " + R + ") -> dict", "Read only structural (unencrypted) columns at full speed.")
                .c_str())
        .def("_query_arrays", &reader_query_arrays,
             doc("_query_arrays(self: " + R +
                     ", where: dict, columns: object, row_groups: "
                     "collections.abc.Sequence[typing.SupportsInt | typing.SupportsIndex] | None, "
                     "strings_as_buffers: bool) -> tuple",
                 "Query for the data-frame conversions: (row count, one bytearray, pair of bytearrays\n"
                 "(string offsets and bytes) or list per column).")
                 .c_str())
        .def(
            "info",
            [](const py::args& args, const py::kwargs& kwargs) {
                return no_args<PyYalmReader>("info", "Reader", args, kwargs).info();
            },
            doc("info(self: " + R + ") -> dict", INFO_DOC).c_str())
        .def(
            "close",
            [](const py::args& args, const py::kwargs& kwargs) {
                no_args<PyYalmReader>("close", "Reader", args, kwargs).close();
            },
            doc("close(self: " + R + ") -> None", "Close the file and wipe the secret key from memory.").c_str())
        .def(
            "__enter__", [](const py::args& args, const py::kwargs& kwargs) { return enter("Reader", args, kwargs); },
            doc("__enter__(self: object) -> object", "Return the reader itself.").c_str())
        .def("__exit__", &reader_exit,
             doc("__exit__(self: " + R + ", exc_type: object, exc: object, traceback: object) -> bool",
                 "Close the reader.")
                 .c_str())
        .def(
            "__repr__",
            [](const py::args& args, const py::kwargs& kwargs) {
                return no_args<PyYalmReader>("__repr__", "Reader", args, kwargs).repr();
            },
            doc("__repr__(self: " + R + ") -> str").c_str())
        .def_property_readonly(
            "path",
            py::cpp_function(
                [](const py::args& args, const py::kwargs& kwargs) {
                    return no_args<PyYalmReader>("path", "Reader", args, kwargs).path();
                },
                doc("(arg0: " + R + ") -> str").c_str()),
            "The path the reader was opened with.")
        .def_property_readonly(
            "closed",
            py::cpp_function(
                [](const py::args& args, const py::kwargs& kwargs) {
                    return no_args<PyYalmReader>("closed", "Reader", args, kwargs).closed();
                },
                doc("(arg0: " + R + ") -> bool").c_str()),
            "True once close() has been called.");

    m.attr("ML_KEM_768_PK_LEN") = py::int_(static_cast<int64_t>(yalm::crypto::ML_KEM_768_PK_LEN));
    m.attr("ML_KEM_768_SK_LEN") = py::int_(static_cast<int64_t>(yalm::crypto::ML_KEM_768_SK_LEN));
    m.attr("ROWS_PER_PAGE") = py::int_(static_cast<int64_t>(YALM_ROWS_PER_PAGE));
    m.attr("ROWS_PER_RG") = py::int_(static_cast<int64_t>(YALM_ROWS_PER_ROW_GROUP));
    // For the pure-Python part of the package and the benchmark.
    m.attr("_KEY_ID_LEN") = py::int_(KEY_ID_LEN);
    m.attr("_MAX_VALUE_BYTES") = py::int_(PQC_SLOT_BYTES);
}
