// Packing a batch's lists: see pack.h.
#include "pack.h"

#include <stdexcept>
#include <string_view>
#include <type_traits>

#include "convert.h"
#include "errors.h"
#include "yalm_column_packer.h"
#include "yalm_column_types.h"

namespace yalm_python {

py::list as_list(const py::object& value) { return py::list(value); }

std::vector<std::string> convert_strings(const YalmColumnSchema& col, const py::list& lst,
                                         std::vector<bool>* present) {
    PyObject* p = lst.ptr();
    std::vector<std::string> out;
    out.reserve(static_cast<size_t>(PyList_GET_SIZE(p)));
    if (present != nullptr) present->clear();
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(p); ++i) {
        PyObject* item = PyList_GET_ITEM(p, i);
        if (present != nullptr) {
            // A missing value: an empty string (an all-zero slot), marked
            // absent in the column's presence bitmap.
            present->push_back(item != Py_None);
            if (item == Py_None) {
                out.emplace_back();
                continue;
            }
        }
        out.emplace_back(string_value(item, col, static_cast<size_t>(i)));
    }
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
            throw ValueRefused(PyExc_RuntimeError, column, i, value_name(column, i) + " is " +
                                     std::to_string(v.size()) + " bytes (at most " +
                                     std::to_string(slot_bytes) + " for an encrypted column)");
        if (!v.empty() && v.back() == '\0')
            throw ValueRefused(PyExc_RuntimeError, column, i, value_name(column, i) +
                                     " ends in a zero byte (an encrypted value cannot end in one)");
    }
}

namespace {

// One Python value (row `row` of `col`) as a fixed-width column's value type.
template <typename T>
T to_value(PyObject* item, const YalmColumnSchema& col, size_t row) {
    if constexpr (std::is_integral_v<T>)
        return to_integer<T>(item, col, row);
    else
        return static_cast<T>(to_double(item, col, row));
}

}  // namespace

// Converted and packed in one pass: each value goes straight into the core's
// packer, without a typed vector between. The list's size is read on every
// step: a conversion that runs Python code may change the list. As with
// pack_string_column, every string is converted (and a value that cannot be
// stored refused) before a value too long for its length field is refused.
std::vector<uint8_t> pack_structural(const YalmColumnSchema& col, const py::list& lst, size_t& count,
                                     std::vector<bool>* present) {
    PyObject* p = lst.ptr();
    if (present != nullptr) present->clear();
    return yalm::visit_column_type(col.type, [&](auto row) {
        using Row = decltype(row);
        // Room for the values, and for strings a guess of a few bytes each.
        constexpr size_t expected_width = Row::width != 0 ? Row::width : 2 * yalm::StringCell::LENGTH_SIZE;
        yalm::ColumnPacker out(static_cast<size_t>(PyList_GET_SIZE(p)) * expected_width);
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(p); ++i) {
            PyObject* item = PyList_GET_ITEM(p, i);
            if (present != nullptr) {
                // A missing value of a nullable column: zero bytes (or an
                // empty string) in its place, its bit clear in the bitmap.
                const bool has_value = item != Py_None;
                present->push_back(has_value);
                if (!has_value) {
                    if constexpr (Row::width == 0)
                        out.put_string("", 0);
                    else
                        out.put_fixed(typename Row::value_type{});
                    continue;
                }
            }
            if constexpr (Row::width == 0) {
                const std::string_view v = string_value(item, col, static_cast<size_t>(i));
                out.put_string(v.data(), v.size());
            } else {
                out.put_fixed(to_value<typename Row::value_type>(item, col, static_cast<size_t>(i)));
            }
        }
        count = out.count();
        return out.take();
    });
}

namespace {

// Whether a buffer item of `format` and `itemsize` is a value of `Row` as
// Section 1 stores it: native order (little-endian here) or little-endian
// marked, signed integers or floats of the type's width.
template <typename Row>
bool stores_as(const char* format, Py_ssize_t itemsize) {
    using T = typename Row::value_type;
    if (itemsize != static_cast<Py_ssize_t>(sizeof(T)) || format == nullptr) return false;
    if (*format == '@' || *format == '=' || *format == '<') ++format;
    if (format[0] == '\0' || format[1] != '\0') return false;
    if constexpr (std::is_floating_point_v<T>) return *format == (sizeof(T) == sizeof(float) ? 'f' : 'd');
    return std::string_view("ilq").find(*format) != std::string_view::npos;
}

}  // namespace

std::optional<std::vector<uint8_t>> pack_buffer(const YalmColumnSchema& col, const py::object& values, size_t& count) {
    PyObject* obj = values.ptr();
    if (PyList_Check(obj) || !PyObject_CheckBuffer(obj)) return std::nullopt;
    Py_buffer view;
    if (PyObject_GetBuffer(obj, &view, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) != 0) {
        PyErr_Clear();  // not contiguous, say: taken value by value
        return std::nullopt;
    }
    std::optional<std::vector<uint8_t>> out;
    yalm::visit_column_type(col.type, [&](auto row) {
        using Row = decltype(row);
        if constexpr (Row::width != 0) {
            if (view.ndim == 1 && stores_as<Row>(view.format, view.itemsize)) {
                const auto* bytes = static_cast<const uint8_t*>(view.buf);
                out.emplace(bytes, bytes + view.len);
                count = static_cast<size_t>(view.len / view.itemsize);
            }
        }
    });
    PyBuffer_Release(&view);
    return out;
}

}  // namespace yalm_python
