// Packing a batch's lists: see pack.h.
#include "pack.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string_view>

#include "convert.h"
#include "yalm_coding.h"

namespace yalm_python {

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

}  // namespace yalm_python
