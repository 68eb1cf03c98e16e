// Conversion of single Python values to C++ values and back, and the texts
// that name them in messages. Never part of a message: a value itself.
#pragma once

#include <pybind11/pybind11.h>

#include <openssl/crypto.h>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "yalm_types.h"

namespace py = pybind11;

namespace yalm_python {

// Wipes a buffer of key material when it goes out of scope, on every path.
struct WipeOnExit {
    std::vector<uint8_t>& v;
    ~WipeOnExit() { OPENSSL_cleanse(v.data(), v.size()); }
};

std::vector<uint8_t> bytes_to_vec(const py::bytes& b);
py::bytes vec_to_bytes(const std::vector<uint8_t>& v);

// The type of `obj` as Python's own argument errors name it.
std::string type_name_of(py::handle obj);

// A number of a fixed-width column that cannot be stored: TypeError for a
// value of another type (None in a column that is not nullable included),
// OverflowError for an integer outside the column's range. The message
// names the column, the row and the type expected, never the value.
[[noreturn]] void refuse_number(const py::object& item, const YalmColumnSchema& col, size_t row);

// Batches are large, so the common element types are converted with the C
// API directly. A number the fast path cannot take goes through the binding
// library's own conversion, so that what is accepted is exactly what it
// accepts; what it refuses is reported by refuse_number.
template <typename T>
T cast_element(PyObject* item, const YalmColumnSchema& col, size_t row) {
    // A strong reference: the conversion may run Python code.
    const auto obj = py::reinterpret_borrow<py::object>(item);
    py::detail::make_caster<T> caster;
    if (!caster.load(obj, true)) refuse_number(obj, col, row);
    return py::detail::cast_op<T>(std::move(caster));
}

// An exact int of at most one internal digit (every int of magnitude below
// 2**30), read without a call: nothing else, so that a value that is not
// one is left to the general conversion.
inline bool small_int_value(PyObject* item, long long& value) {
    if (!PyLong_CheckExact(item)) return false;
#if PY_VERSION_HEX >= 0x030C0000
    if (!PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(item))) return false;
    value = static_cast<long long>(PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject*>(item)));
#else
    const Py_ssize_t size = Py_SIZE(item);
    if (size < -1 || size > 1) return false;
    value = size == 0 ? 0 : size * static_cast<long long>(reinterpret_cast<PyLongObject*>(item)->ob_digit[0]);
#endif
    return true;
}

// One value of an integer (or date32) column, of row `row` of `col`.
template <typename Int>
Int to_integer(PyObject* item, const YalmColumnSchema& col, size_t row) {
    long long small = 0;
    if (small_int_value(item, small) && small >= std::numeric_limits<Int>::min() &&
        small <= std::numeric_limits<Int>::max())
        return static_cast<Int>(small);
    if (PyLong_Check(item)) {  // bool included, as the library accepts it
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(item, &overflow);
        if (overflow == 0 && !(v == -1 && PyErr_Occurred()) &&
            v >= std::numeric_limits<Int>::min() && v <= std::numeric_limits<Int>::max())
            return static_cast<Int>(v);
        PyErr_Clear();
    }
    return cast_element<Int>(item, col, row);
}

// One value of a float column, of row `row` of `col`.
inline double to_double(PyObject* item, const YalmColumnSchema& col, size_t row) {
    if (PyFloat_CheckExact(item)) return PyFloat_AS_DOUBLE(item);
    if (PyLong_CheckExact(item)) {
        double v = PyLong_AsDouble(item);
        if (!(v == -1.0 && PyErr_Occurred())) return v;
        PyErr_Clear();
    }
    return cast_element<double>(item, col, row);
}

// "Column 'c' row 3 of the batch": a value of a batch, by its row within
// the batch (write_table turns it into the row of the table).
std::string value_name(const std::string& column, size_t row);
std::string value_name(const YalmColumnSchema& col, size_t row);

// One value of a string column (clear or encrypted) as its UTF-8 bytes,
// valid while `item` is alive and unchanged; a value that cannot be stored
// is refused with a message naming the column and the row.
std::string_view string_value(PyObject* item, const YalmColumnSchema& col, size_t row);

// Whether `s` is well-formed UTF-8: what Python's strict decoder accepts.
bool is_utf8(std::string_view s);

// Strict UTF-8 decoding (a new reference): invalid bytes raise Python's
// UnicodeDecodeError.
PyObject* decode_utf8(std::string_view s);
py::str decode_utf8_str(const std::string& s);

// A text for messages: `s` quoted as Python shows a str.
std::string quoted(const std::string& s);
std::string repr_bytes(const std::string& raw);

// Column type names as column_types takes them and schema() gives them.
YalmColumnType type_from_name(const std::string& column, const std::string& t);
std::string type_name(YalmColumnType type);

// A path as Python shows it (decoded like os.fsdecode).
py::str path_to_str(const std::string& path);
void refuse_nul_in_path(const std::string& path);

// A Python list literal of the column names (all, or only the PQC ones).
std::string names_repr(const YalmSchema& sch, bool encrypted_only);

}  // namespace yalm_python
