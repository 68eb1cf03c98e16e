// The column types: one row each, and visit_column_type() to run code for a
// type with its row in hand. Everything that differs from one type to the
// next (its code in the schema, its name, the bytes of one value, its
// statistics, what a predicate sees) is in its row, so a new type is one
// more row here plus the places that must learn to convert it.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string_view>
#include <array>
#include <string>
#include <tuple>
#include <utility>

#include "yalm_coding.h"
#include "yalm_messages.h"

// The type byte of a schema column.
enum class YalmColumnType : uint8_t {
    INT32 = 1,
    INT64 = 2,
    FLOAT32 = 3,
    FLOAT64 = 4,
    STRING = 5,
    DATE32 = 6,
};

namespace yalm {

// Predicates see every value as an int32. Floating-point values are truncated
// toward zero; a value that has no int32 of its own saturates: NaN is seen as
// 0, anything below the int32 range (-inf included) as INT32_MIN, anything
// above it (+inf included) as INT32_MAX.
inline int32_t float_to_predicate_int(double v) {
    if (std::isnan(v)) return 0;
    if (v <= -2147483649.0) return std::numeric_limits<int32_t>::min();
    if (v >= 2147483648.0) return std::numeric_limits<int32_t>::max();
    return static_cast<int32_t>(v);
}

// One value of a STRING chunk in Section 1: a uint32 byte length, then the
// bytes. A value of 4 GiB or more does not fit the length field.
struct StringCell {
    static constexpr size_t LENGTH_SIZE = 4;
    static constexpr uint64_t MAX_LENGTH = 0xFFFFFFFFu;

    static constexpr uint64_t size(uint64_t len) { return LENGTH_SIZE + len; }
    // Writes the cell of `len` bytes at `out` (room for size(len) bytes);
    // returns where it ends.
    static uint8_t* encode(uint8_t* out, const void* data, uint32_t len) {
        return le::FieldWriter(out).u32(len).bytes(data, len).position();
    }
    // The length field of the cell at `in`.
    static uint32_t length_at(const uint8_t* in) { return le::get_u32(in); }
    // Steps `r` over the cell at its front and gives its bytes; false (the
    // reader failed) when the cell does not fit what remains.
    static bool decode(le::FieldReader& r, const uint8_t*& data, uint32_t& len) {
        len = r.u32();
        data = r.skip(len);
        return r.ok();
    }
};

namespace column_types {

// What every row gives:
//   code           the schema's type byte
//   name           as the Python API spells it
//   value_type     the C++ type of one value
//   width          bytes of one stored value; 0 for variable-length values
//   least_bytes    the fewest bytes one row takes in a chunk
//   has_bounds     whether statistics record a min and a max (computed with
//                  `<` alone, over the rows that have a value, as the
//                  value's own little-endian bytes at the start of the
//                  8-byte bound)
//   has_predicate_value  whether a predicate sees a value (a STRING column
//                  passes every row that has one)
//   predicate_sees_value whether the int32 a predicate sees is the stored
//                  value itself: only then can the bounds exclude an
//                  equality, and only then are values compared as read
// and, for a fixed-width type, load()/store() of one value and
// predicate_value() of one stored value.
template <YalmColumnType Code, typename Value>
struct FixedWidthRow {
    static constexpr YalmColumnType code = Code;
    using value_type = Value;
    static constexpr uint32_t width = sizeof(Value);
    static constexpr uint64_t least_bytes = sizeof(Value);
    static constexpr bool has_bounds = true;
    static constexpr bool has_predicate_value = true;
    static Value load(const uint8_t* p) { return le::Fixed<Value>::load(p); }
    static void store(uint8_t* p, Value v) { le::Fixed<Value>::store(p, v); }
};

struct Int32 : FixedWidthRow<YalmColumnType::INT32, int32_t> {
    static constexpr const char* name = "int32";
    static constexpr bool predicate_sees_value = true;
    static int32_t predicate_value(const uint8_t* p) { return load(p); }
};

struct Int64 : FixedWidthRow<YalmColumnType::INT64, int64_t> {
    static constexpr const char* name = "int64";
    static constexpr bool predicate_sees_value = false;
    // The low 32 bits: the first 4 bytes of the little-endian int64.
    static int32_t predicate_value(const uint8_t* p) { return le::get_i32(p); }
};

struct Float32 : FixedWidthRow<YalmColumnType::FLOAT32, float> {
    static constexpr const char* name = "float32";
    static constexpr bool predicate_sees_value = false;
    static int32_t predicate_value(const uint8_t* p) { return float_to_predicate_int(load(p)); }
};

struct Float64 : FixedWidthRow<YalmColumnType::FLOAT64, double> {
    static constexpr const char* name = "float64";
    static constexpr bool predicate_sees_value = false;
    static int32_t predicate_value(const uint8_t* p) { return float_to_predicate_int(load(p)); }
};

// Values are string cells (see yalm::StringCell): at least the length field.
struct String {
    static constexpr YalmColumnType code = YalmColumnType::STRING;
    using value_type = std::string_view;
    static constexpr const char* name = "string";
    static constexpr uint32_t width = 0;
    static constexpr uint64_t least_bytes = StringCell::LENGTH_SIZE;
    static constexpr bool has_bounds = false;
    static constexpr bool has_predicate_value = false;
    static constexpr bool predicate_sees_value = false;
};

// Days since 1970-01-01.
struct Date32 : FixedWidthRow<YalmColumnType::DATE32, int32_t> {
    static constexpr const char* name = "date32";
    static constexpr bool predicate_sees_value = true;
    static int32_t predicate_value(const uint8_t* p) { return load(p); }
};

// The table.
using All = std::tuple<Int32, Int64, Float32, Float64, String, Date32>;

}  // namespace column_types

// A row's facts as plain values, for code that only looks them up.
struct ColumnTypeInfo {
    YalmColumnType code;
    const char* name;
    uint32_t width;
    uint64_t least_bytes;
    bool has_bounds;
    bool predicate_sees_value;
};

namespace detail {
template <typename Row>
constexpr ColumnTypeInfo info_of() {
    return {Row::code, Row::name, Row::width, Row::least_bytes, Row::has_bounds, Row::predicate_sees_value};
}
template <typename... Rows>
constexpr std::array<ColumnTypeInfo, sizeof...(Rows)> infos_of(std::tuple<Rows...>*) {
    return {info_of<Rows>()...};
}
inline constexpr auto kColumnTypeInfos = infos_of(static_cast<column_types::All*>(nullptr));

template <typename Fn, typename Row, typename... Rest>
decltype(auto) visit_rows(YalmColumnType type, Fn& fn, Row row, Rest... rest) {
    if (type == Row::code) return fn(row);
    if constexpr (sizeof...(Rest) == 0)
        throw std::invalid_argument(msg::no_column_type(static_cast<int>(type)));
    else
        return visit_rows(type, fn, rest...);
}
template <typename Fn, typename... Rows>
decltype(auto) visit_table(YalmColumnType type, Fn& fn, std::tuple<Rows...>*) {
    return visit_rows(type, fn, Rows{}...);
}
}  // namespace detail

// Calls fn(Row{}) with the row of `type` (Row is one of column_types::All:
// Row::value_type, Row::width, Row::load(), ...) and returns what it returns;
// fn must return the same type for every row. A code without a row (every
// entry point refuses those first) throws std::invalid_argument.
template <typename Fn>
decltype(auto) visit_column_type(YalmColumnType type, Fn&& fn) {
    return detail::visit_table(type, fn, static_cast<column_types::All*>(nullptr));
}

// The row of a type code, or null for a code without one.
inline const ColumnTypeInfo* find_column_type(uint8_t code) {
    for (const ColumnTypeInfo& info : detail::kColumnTypeInfos)
        if (static_cast<uint8_t>(info.code) == code) return &info;
    return nullptr;
}

// The row of a type name as the Python API spells it, or null.
inline const ColumnTypeInfo* find_column_type(std::string_view name) {
    for (const ColumnTypeInfo& info : detail::kColumnTypeInfos)
        if (name == info.name) return &info;
    return nullptr;
}

}  // namespace yalm

// Whether a schema's type byte names one of the types above. A file whose
// schema holds any other code is refused when it is opened.
inline bool is_known_column_type(uint8_t code) { return yalm::find_column_type(code) != nullptr; }

// Bytes per stored value of a fixed-width type; 0 for STRING (and for any
// other code).
inline uint64_t fixed_value_width(YalmColumnType type) {
    const yalm::ColumnTypeInfo* info = yalm::find_column_type(static_cast<uint8_t>(type));
    return info != nullptr ? info->width : 0;
}
