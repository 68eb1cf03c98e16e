// Scan results -> Python lists: see lists.h.
#include "lists.h"

#include <cstring>
#include <type_traits>
#include <variant>

#include "prefault.h"
#include "yalm_column_types.h"


namespace yalm_python {

namespace {

PyObject* checked(PyObject* obj) {
    if (!obj) throw py::error_already_set();
    return obj;
}

}  // namespace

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

int alternative_of(YalmColumnType type) {
    if (yalm::find_column_type(static_cast<uint8_t>(type)) == nullptr) return -1;
    return yalm::visit_column_type(type, [](auto row) {
        using Value = typename decltype(row)::value_type;
        // Strings are held as std::string.
        using Held = std::conditional_t<std::is_same_v<Value, std::string_view>, std::string, Value>;
        return static_cast<int>(YalmScalarValue(std::in_place_type<Held>).index());
    });
}

ListBuilder::ListBuilder(ListBuilder&& other) noexcept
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

ListBuilder::~ListBuilder() {
    for (PyObject* part : parts_) Py_DECREF(part);
}

void ListBuilder::expect(size_t rows) {
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(rows));
    if (!list) throw py::error_already_set();
    parts_.push_back(list);
    capacity_ = rows;
    // The memory of its items is mapped now rather than page by page during
    // the conversion; where the system cannot, they are written (empty, as
    // they are).
    if (!populate_pages(PySequence_Fast_ITEMS(list), rows * sizeof(PyObject*)))
        std::memset(PySequence_Fast_ITEMS(list), 0, rows * sizeof(PyObject*));
}

void ListBuilder::add(const YalmColumnSchema& col, size_t slot, const YalmReader::RowGroupColumns& group,
                      const StringCodes* codes) {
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
                const bool some_missing = slot < group.pqc_missing.size() && !group.pqc_missing[slot].empty();
                put_strings(group.pqc[slot], some_missing ? group.pqc_missing[slot].data() : nullptr, n);
            } else {
                for (size_t k = 0; k < n; ++k) put(k, decode_utf8(std::string_view()));
            }
        } else if (slot < group.chunks.size()) {
            add_structural(col.type, group.chunks[slot], n, codes);
        } else {
            for (size_t k = 0; k < n; ++k) put(k, Py_NewRef(Py_None));
        }
    } catch (...) {
        error = std::current_exception();
    }
}

// The first n values of `values`, None where `missing` (if given) is set.
// When all their bytes are ASCII, as they mostly are, a value too long for
// the memo is copied into a new str without being looked at again.
void ListBuilder::put_strings(const YalmReader::Strings& values, const uint8_t* missing, size_t n) {
    const bool ascii = is_ascii(values.bytes);
    const uint64_t* offsets = values.offsets.data();
    const char* bytes = values.bytes.data();
    for (size_t k = 0; k < n; ++k) {
        if (missing != nullptr && missing[k] != 0) {
            put(k, Py_NewRef(Py_None));
            continue;
        }
        const std::string_view v(bytes + offsets[k], offsets[k + 1] - offsets[k]);
        put(k, ascii && v.size() > ShortStringMemo::kMaxBytes ? new_ascii_str(v) : strings_->get(v));
    }
}

py::list ListBuilder::finish() {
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

// The list made by expect() keeps the values it has and becomes the
// first part.
void ListBuilder::give_up_expected() {
    if (PyList_SetSlice(parts_.front(), static_cast<Py_ssize_t>(total_), PY_SSIZE_T_MAX, nullptr) != 0)
        throw py::error_already_set();
    capacity_ = 0;
}

py::list ListBuilder::steal_front() {
    auto list = py::reinterpret_steal<py::list>(parts_.front());
    parts_.clear();
    return list;
}

template <typename Row>
PyObject* ListBuilder::value_object(Row, const YalmReader::RowGroupColumns::Chunk& chunk, size_t k) {
    if constexpr (Row::width == 0) {
        return strings_->get(chunk.strings.at(k));
    } else {
        const auto v = Row::load(chunk.fixed.data() + Row::width * k);
        if constexpr (std::is_integral_v<decltype(v)>)
            return ints_->get(v);
        else
            return checked(PyFloat_FromDouble(v));
    }
}

// Row by row, for a chunk with nulls or of another type than the column's.
template <typename Value>
void ListBuilder::add_checked(const YalmReader::RowGroupColumns::Chunk& chunk, size_t n, int want, int have,
                              Value value) {
    using Columns = YalmReader::RowGroupColumns;
    for (size_t k = 0; k < n; ++k) {
        const Columns::ValueState state = chunk.state(k);
        if (state == Columns::NULL_VALUE || want < 0) {
            put(k, Py_NewRef(Py_None));
            continue;
        }
        if (have != want) std::rethrow_exception(wrong_alternative_error());
        put(k, value(k));
    }
}

// Values of the chunk read by the column's declared type: a null gives
// None, as does a type code outside 1 to 6; a value of another type's
// alternative raises.
void ListBuilder::add_structural(YalmColumnType type, const YalmReader::RowGroupColumns::Chunk& chunk, size_t n,
                                 const StringCodes* codes) {
    const int want = alternative_of(type);
    const int have = alternative_of(chunk.type);
    if (codes != nullptr && want == have && codes->codes.size() == n) {
        // One object per distinct value, made in the order of first
        // appearance: a value that cannot be decoded fails as it would row
        // by row.
        std::vector<PyObject*> objects;
        objects.reserve(codes->first_rows.size());
        struct Release {
            std::vector<PyObject*>& objects;
            ~Release() {
                for (PyObject* obj : objects) Py_DECREF(obj);
            }
        } release{objects};
        for (uint32_t row : codes->first_rows) objects.push_back(strings_->get(chunk.strings.at(row)));
        for (size_t k = 0; k < n; ++k) put(k, Py_NewRef(objects[codes->codes[k]]));
        return;
    }
    if (have < 0) {  // no value has the chunk's type: no value is ever converted
        add_checked(chunk, n, want, have, [](size_t) -> PyObject* { return nullptr; });
        return;
    }
    yalm::visit_column_type(chunk.type, [&](auto row) {
        auto value = [&](size_t k) { return value_object(row, chunk, k); };
        if (chunk.states.empty() && want == have) {
            // Every row holds a value of the wanted alternative.
            using Row = decltype(row);
            if constexpr (Row::width == 0) {
                put_strings(chunk.strings, nullptr, n);
            } else if constexpr (std::is_integral_v<typename Row::value_type>) {
                IntRun ints(*ints_);
                for (size_t k = 0; k < n; ++k) put(k, ints.get(Row::load(chunk.fixed.data() + Row::width * k)));
            } else {
                for (size_t k = 0; k < n; ++k) put(k, value(k));
            }
        } else {
            add_checked(chunk, n, want, have, value);
        }
    });
}

}  // namespace yalm_python
