// Row filters over the structural (clear) columns: an OR of AND-groups of
// terms (column, op, value). They are evaluated over the Section 1 values
// of a row group, a column at a time, before anything is decrypted, and a
// row group whose statistics exclude the whole filter is not read.
//
// Semantics (those of the usual data-frame filters):
//   - a comparison with a null row is false; `not in` keeps null rows (it is
//     the negation of `in`, which is false for them); is_null and
//     is_not_null test the validity bitmap;
//   - NaN: ==, <, <=, >, >= with NaN are false, != is true; `in` matches a
//     NaN row with a NaN in its list;
//   - integers against floating-point values are compared exactly (no
//     rounding of either through the other's type);
//   - strings are compared by their bytes.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace yalm {

enum class FilterOp : uint8_t { EQ, NE, LT, LE, GT, GE, IN, NOT_IN, IS_NULL, IS_NOT_NULL };

// A value to compare with: an integer (a day number for date32), a float or
// bytes.
struct FilterValue {
    enum Kind : uint8_t { INT, FLOAT, TEXT };
    Kind kind = INT;
    int64_t i = 0;
    double f = 0;
    std::string s;
};

struct FilterTerm {
    uint16_t col_index = 0;
    FilterOp op = FilterOp::EQ;
    // One for a comparison, any number for in / not in, none for the null
    // tests.
    std::vector<FilterValue> values;
};

// Rows pass when every term of at least one group holds; no groups at all:
// every row passes.
struct Filter {
    std::vector<std::vector<FilterTerm>> groups;
    bool empty() const { return groups.empty(); }
};

namespace filter_detail {

// Orderings: -1 less, 0 equal, 1 greater, 2 unordered (a NaN).
constexpr int kUnordered = 2;

inline int order(int64_t a, int64_t b) { return (a > b) - (a < b); }
inline int order(double a, double b) { return (a > b) - (a < b) + kUnordered * ((a != a) | (b != b)); }

// An integer against a double, exactly: the double is split into its
// integer part and the sign of its fraction.
struct IntAgainstDouble {
    int beyond = 0;  // -1: below every int64, 1: above every int64, 2: NaN
    int64_t whole = 0;
    int fraction = 0;  // sign of b - whole

    explicit IntAgainstDouble(double b) {
        constexpr double kTwo63 = 9223372036854775808.0;
        if (std::isnan(b)) beyond = kUnordered;
        else if (b >= kTwo63) beyond = 1;
        else if (b < -kTwo63) beyond = -1;
        else {
            const double t = std::trunc(b);
            whole = static_cast<int64_t>(t);
            fraction = (b > t) - (b < t);
        }
    }
    // order(a, b)
    int order_of(int64_t a) const {
        if (beyond == kUnordered) return kUnordered;
        if (beyond != 0) return -beyond;
        const int o = (a > whole) - (a < whole);
        return o != 0 ? o : -fraction;
    }
};

// Whether an ordering satisfies a comparison op: bit (ordering + 1).
inline unsigned op_mask(FilterOp op) {
    switch (op) {
        case FilterOp::EQ: return 0b0010;
        case FilterOp::NE: return 0b1101;
        case FilterOp::LT: return 0b0001;
        case FilterOp::LE: return 0b0011;
        case FilterOp::GT: return 0b0100;
        case FilterOp::GE: return 0b0110;
        default: return 0;
    }
}
inline bool holds(unsigned mask, int ordering) { return (mask >> (ordering + 1)) & 1u; }

// A column value against a filter value: integers and doubles (float32
// widened, exactly) in any mix, or bytes against bytes. A number against
// text (refused before a filter gets here) is unordered.
inline int order_value(int64_t a, const FilterValue& v) {
    if (v.kind == FilterValue::INT) return order(a, v.i);
    if (v.kind == FilterValue::FLOAT) return IntAgainstDouble(v.f).order_of(a);
    return kUnordered;
}
inline int order_value(double a, const FilterValue& v) {
    if (v.kind == FilterValue::FLOAT) return order(a, v.f);
    if (v.kind == FilterValue::INT) {
        if (a != a) return kUnordered;
        const int o = IntAgainstDouble(a).order_of(v.i);  // order(v.i, a)
        return -o;
    }
    return kUnordered;
}
inline int order_value(std::string_view a, const FilterValue& v) {
    if (v.kind != FilterValue::TEXT) return kUnordered;
    const int c = a.compare(v.s);
    return (c > 0) - (c < 0);
}

// `in`: equal to an element, a NaN matching a NaN.
template <typename T>
bool is_in(const T& a, const std::vector<FilterValue>& values) {
    for (const FilterValue& v : values) {
        const int o = order_value(a, v);
        if (o == 0) return true;
        if constexpr (std::is_same_v<T, double>)
            if (o == kUnordered && a != a && v.kind == FilterValue::FLOAT && v.f != v.f) return true;
    }
    return false;
}

}  // namespace filter_detail
}  // namespace yalm
