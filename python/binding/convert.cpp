// Python values <-> C++ values: see convert.h.
#include "convert.h"

#include <stdexcept>

#include "errors.h"
#include "yalm_column_types.h"
#include "yalm_messages.h"

namespace yalm_python {

std::vector<uint8_t> bytes_to_vec(const py::bytes& b) {
    std::string s = b;  // copies the buffer; raises the pending Python error on failure
    std::vector<uint8_t> v(s.begin(), s.end());
    OPENSSL_cleanse(s.data(), s.size());
    return v;
}

py::bytes vec_to_bytes(const std::vector<uint8_t>& v) {
    return py::bytes(reinterpret_cast<const char*>(v.data()), v.size());
}

std::string type_name_of(py::handle obj) {
    if (obj.is_none()) return "None";
    return Py_TYPE(obj.ptr())->tp_name;
}

std::string value_name(const std::string& column, size_t row) {
    return "Column '" + column + "' row " + std::to_string(row) + " of the batch";
}

std::string value_name(const YalmColumnSchema& col, size_t row) { return value_name(col.name, row); }

// One value of a string column (clear or encrypted) as its UTF-8 bytes: a
// str gives its encoding; bytes and bytearray give their bytes, which must be
// UTF-8 as well, since a value that is not could never be read back as a
// str. The view is valid while `item` is alive and unchanged.
std::string_view string_value(PyObject* item, const YalmColumnSchema& col, size_t row) {
    Py_ssize_t len = 0;
    const char* data = nullptr;
    if (PyUnicode_Check(item)) {
        // ASCII text, the common case, is its own UTF-8 encoding.
        if (PyUnicode_IS_COMPACT_ASCII(item))
            return {static_cast<const char*>(PyUnicode_DATA(item)), static_cast<size_t>(PyUnicode_GET_LENGTH(item))};
        data = PyUnicode_AsUTF8AndSize(item, &len);
        if (data) return {data, static_cast<size_t>(len)};
        if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw py::error_already_set();
        PyErr_Clear();  // the encoder's error holds the whole value
        throw ValueRefused(PyExc_RuntimeError, col.name, row, value_name(col, row) +
                                 " is a str that cannot be encoded as UTF-8 (it holds a lone surrogate)");
    }
    if (PyBytes_Check(item)) {
        data = PyBytes_AS_STRING(item);
        len = PyBytes_GET_SIZE(item);
    } else if (PyByteArray_Check(item)) {
        data = PyByteArray_AS_STRING(item);
        len = PyByteArray_GET_SIZE(item);
    } else {
        throw ValueRefused(PyExc_TypeError, col.name, row,
                           value_name(col, row) + " must be str or bytes, not " + type_name_of(item) +
                               (col.is_pqc_encrypted ? " (an encrypted column holds text)" : ""));
    }
    const std::string_view value(data, static_cast<size_t>(len));
    if (!is_utf8(value))
        throw ValueRefused(PyExc_RuntimeError, col.name, row,
                           value_name(col, row) + " is bytes that are not valid UTF-8 (string columns hold text)");
    return value;
}

namespace {

// Whether `item` is an integer (an int, or what Python takes as one through
// __index__, as numpy's integers): then only its size can have been refused.
bool is_integer(const py::object& item) {
    if (PyLong_Check(item.ptr())) return true;
    if (!PyIndex_Check(item.ptr())) return false;
    PyObject* index = PyNumber_Index(item.ptr());
    if (index == nullptr) {
        PyErr_Clear();  // its __index__ refused: then it is no integer
        return false;
    }
    Py_DECREF(index);
    return true;
}

}  // namespace

void refuse_number(const py::object& item, const YalmColumnSchema& col, size_t row) {
    const std::string value = value_name(col, row);
    const std::string column_type = type_name(col.type);
    if (item.is_none())
        throw ValueRefused(PyExc_TypeError, col.name, row, yalm::msg::missing_value_not_nullable(value, column_type));
    if (is_integer(item))
        throw ValueRefused(PyExc_OverflowError, col.name, row, yalm::msg::number_out_of_range(value, column_type));
    throw ValueRefused(PyExc_TypeError, col.name, row,
                       yalm::msg::number_wrong_type(value, column_type, type_name_of(item)));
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
    if (const yalm::ColumnTypeInfo* info = yalm::find_column_type(std::string_view(t))) return info->code;
    if (t == "STRING" || t == "bool" || t.empty()) return YalmColumnType::STRING;
    throw std::runtime_error("Column '" + column + "' has unknown type " + quoted(t) +
                             " (the types are int32, int64, float32, float64, date32 and string)");
}

// A type's name as schema() gives it; a type code this module does not know
// is named by its number.
std::string type_name(YalmColumnType type) {
    if (const yalm::ColumnTypeInfo* info = yalm::find_column_type(static_cast<uint8_t>(type))) return info->name;
    return "unknown (" + std::to_string(static_cast<unsigned>(type)) + ")";
}

// Strict UTF-8 decoding: invalid bytes raise Python's UnicodeDecodeError.
PyObject* decode_utf8(std::string_view s) {
    PyObject* str = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "strict");
    if (!str) throw py::error_already_set();
    return str;
}

py::str decode_utf8_str(const std::string& s) { return py::reinterpret_steal<py::str>(decode_utf8(s)); }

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

}  // namespace yalm_python
