// Compact column buffers: see buffers.h.
#include "buffers.h"

#include <cstring>
#include <limits>
#include <string_view>

#include "convert.h"
#include "lists.h"
#include "yalm_column_types.h"

namespace yalm_python {

namespace {

// Arrow's validity bitmap of `total` rows (bit k set: row k has a value),
// filled in as rows are seen; handed over only if a row has none.
class Validity {
public:
    explicit Validity(size_t total) : bits_((total + 7) / 8, 0) {}
    void set(size_t k, bool has_value) {
        if (has_value)
            bits_[k >> 3] = static_cast<char>(bits_[k >> 3] | (1 << (k & 7)));
        else
            any_missing_ = true;
    }
    bool any_missing() const { return any_missing_; }
    py::object take() const {
        PyObject* raw = PyByteArray_FromStringAndSize(bits_.data(), static_cast<Py_ssize_t>(bits_.size()));
        if (!raw) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(raw);
    }

private:
    std::string bits_;
    bool any_missing_ = false;
};

// A fixed-width column as one bytearray of its values in native byte order,
// ready for a numeric array without a Python object per value (zero where a
// row is null), and when a row is null, with Arrow's validity bitmap as a
// second bytearray: (values, validity). None when a row holds another
// alternative, so that the caller falls back to the list.
template <typename Row>
py::object fixed_width_buffer(const RowGroups& groups, size_t total, size_t slot, int want) {
    using T = typename Row::value_type;
    PyObject* raw = PyByteArray_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(total * sizeof(T)));
    if (!raw) throw py::error_already_set();
    auto buf = py::reinterpret_steal<py::object>(raw);
    char* out = PyByteArray_AS_STRING(raw);
    Validity validity(total);
    size_t at = 0;
    for (const YalmReader::RowGroupColumns& g : groups) {
        if (g.rows.empty()) continue;
        if (slot >= g.chunks.size()) return py::none();
        const YalmReader::RowGroupColumns::Chunk& chunk = g.chunks[slot];
        if (alternative_of(chunk.type) != want) return py::none();
        for (size_t k = 0; k < g.rows.size(); ++k, ++at) {
            const bool has_value = chunk.state(k) == YalmReader::RowGroupColumns::VALUE;
            validity.set(at, has_value);
            const T v = has_value ? Row::load(chunk.fixed.data() + k * sizeof(T)) : T{};
            std::memcpy(out + at * sizeof(T), &v, sizeof(T));
        }
    }
    if (validity.any_missing()) return py::make_tuple(buf, validity.take());
    return buf;
}

// A string column as Arrow lays it out: a bytearray of n + 1 offsets (int32,
// or int64 when the bytes pass 2 GiB) and a bytearray of the UTF-8 bytes, so
// that a string array needs no Python object per value; when a row is null
// (an empty string in the buffers), Arrow's validity bitmap follows as a
// third bytearray. Text that is not UTF-8 raises Python's own
// UnicodeDecodeError, as the lists of query() do; rows are looked at in
// order, so whichever comes first decides.
template <typename Offset>
py::object string_buffers_with(const std::vector<std::string_view>& values, uint64_t total,
                               const Validity& validity) {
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
    if (validity.any_missing()) return py::make_tuple(offsets, data, validity.take());
    return py::make_tuple(offsets, data);
}

py::object string_buffers(const YalmColumnSchema& col, size_t slot, const RowGroups& groups, size_t total_rows) {
    std::vector<std::string_view> values;
    values.reserve(total_rows);
    uint64_t total = 0;
    Validity validity(total_rows);
    for (const YalmReader::RowGroupColumns& g : groups) {
        if (g.rows.empty()) continue;
        if (!col.is_pqc_encrypted && (slot >= g.chunks.size() || g.chunks[slot].type != YalmColumnType::STRING)) {
            // No string in this group's rows: the first of them is a null or
            // holds another alternative.
            return py::none();
        }
        for (size_t k = 0; k < g.rows.size(); ++k) {
            std::string_view v;
            bool has_value = true;
            if (col.is_pqc_encrypted) {
                if (slot < g.pqc.size()) {
                    has_value = !g.pqc_null(slot, k);
                    v = g.pqc[slot].at(k);
                }
            } else {
                const YalmReader::RowGroupColumns::Chunk& chunk = g.chunks[slot];
                has_value = chunk.state(k) == YalmReader::RowGroupColumns::VALUE;
                v = chunk.strings.at(k);
            }
            validity.set(values.size(), has_value);
            if (!is_utf8(v)) Py_DECREF(decode_utf8(v));  // raises the decoder's error
            total += v.size();
            values.push_back(v);
        }
    }
    if (total <= static_cast<uint64_t>(std::numeric_limits<int32_t>::max()))
        return string_buffers_with<int32_t>(values, total, validity);
    return string_buffers_with<int64_t>(values, total, validity);
}

}  // namespace

py::object column_buffer(const YalmSchema& sch, const ColumnPick& pick, const RowGroups& groups, size_t total,
                         bool strings_as_buffers) {
    const YalmColumnSchema& col = sch.columns[pick.index];
    if (col.is_pqc_encrypted)
        return strings_as_buffers ? string_buffers(col, pick.slot, groups, total) : py::none();
    if (yalm::find_column_type(static_cast<uint8_t>(col.type)) == nullptr) return py::none();
    const int want = alternative_of(col.type);
    return yalm::visit_column_type(col.type, [&](auto row) -> py::object {
        using Row = decltype(row);
        if constexpr (Row::width == 0)
            return strings_as_buffers ? string_buffers(col, pick.slot, groups, total) : py::none();
        else
            return fixed_width_buffer<Row>(groups, total, pick.slot, want);
    });
}

}  // namespace yalm_python
