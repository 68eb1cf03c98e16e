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

// A fixed-width column as one bytearray of its values in native byte order,
// ready for a numeric array without a Python object per value; None when a
// row has no value of the column's alternative (a null, say), so that the
// caller falls back to the list.
template <typename Row>
py::object fixed_width_buffer(const RowGroups& groups, size_t total, size_t slot, int want) {
    using T = typename Row::value_type;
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
            if (chunk.state(k) == YalmReader::RowGroupColumns::NULL_VALUE || !same_alternative) return py::none();
            const T v = Row::load(chunk.fixed.data() + k * sizeof(T));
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
