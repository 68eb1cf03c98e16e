// Whether a column's recorded bounds (a row group's statistics entry, or a
// compressed block's) prove that no row under them passes a filter term: one
// rule for both, so that a block is passed over exactly where a row group
// with the same bounds would be.
#pragma once

#include <cstdint>
#include <type_traits>

#include "yalm_column_types.h"
#include "yalm_filter.h"

namespace yalm {

// A term is excluded only where the bounds prove it: a bound that is NaN
// (a NaN first value stays the bound) proves nothing; rows that are NaN or
// null pass none of ==, <, <=, >, >= (NaN passes `in` only with a NaN in the
// list); != and `not in` (which NaN and null rows may pass) and the null
// tests are never excluded. `min_bytes` and `max_bytes` hold the bounds as
// the statistics store them, each read only when its flag is set.
inline bool bounds_exclude_term(YalmColumnType type, bool has_min, bool has_max, const uint8_t* min_bytes,
                                const uint8_t* max_bytes, const FilterTerm& term) {
    using namespace filter_detail;
    return visit_column_type(type, [&](auto row) -> bool {
        using Row = decltype(row);
        if constexpr (!Row::has_bounds) {
            return false;
        } else {
            using Wide = std::conditional_t<std::is_floating_point_v<typename Row::value_type>, double, int64_t>;
            const Wide lo = has_min ? static_cast<Wide>(Row::load(min_bytes)) : Wide{};
            const Wide hi = has_max ? static_cast<Wide>(Row::load(max_bytes)) : Wide{};
            // Whether no row in [lo, hi] can satisfy `op value`.
            auto outside = [&](FilterOp op, const FilterValue& v) {
                const int below = has_min ? order_value(lo, v) : kUnordered;  // lo against v
                const int above = has_max ? order_value(hi, v) : kUnordered;  // hi against v
                switch (op) {
                    case FilterOp::EQ: return below == 1 || above == -1;
                    case FilterOp::LT: return below == 0 || below == 1;
                    case FilterOp::LE: return below == 1;
                    case FilterOp::GT: return above == 0 || above == -1;
                    case FilterOp::GE: return above == -1;
                    default: return false;
                }
            };
            switch (term.op) {
                case FilterOp::EQ: case FilterOp::LT: case FilterOp::LE: case FilterOp::GT: case FilterOp::GE:
                    return term.values.size() == 1 && outside(term.op, term.values[0]);
                case FilterOp::IN:
                    for (const FilterValue& v : term.values) {
                        if (v.kind == FilterValue::FLOAT && v.f != v.f) return false;  // may meet a NaN row
                        if (!outside(FilterOp::EQ, v)) return false;
                    }
                    return true;
                default:
                    return false;
            }
        }
    });
}

}  // namespace yalm
