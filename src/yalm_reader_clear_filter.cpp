// YalmReader, clear-column filtering: the filter's terms and the
// predicates are run over the structural chunks they test, a column at a
// time, before anything is decrypted.
#include <algorithm>
#include <limits>
#include <type_traits>

#include "yalm_reader.h"
#include "yalm_messages.h"
#include "yalm_reader_internal.h"

using namespace yalm::reader_detail;

namespace {

// A predicate's test: an equality given only as `equals` is compared
// directly, anything else goes through `test` (an empty one throws
// std::bad_function_call).
bool passes(const YalmPredicate& pred, int32_t v) {
    if (!pred.test && pred.equals) return v == *pred.equals;
    return pred.test(v);
}

}  // namespace

// A predicate and the chunk it reads: its column's, at the column's position
// among the structural columns (walk_section1 made them correspond); none
// for a predicate on a column beyond the schema or on a PQC column, which is
// ignored.
struct YalmReader::PredicateTarget {
    const YalmPredicate* pred;
    ChunkBytes* chunk;

    // Whether row r (its chunk loaded) passes: a null fails, a STRING
    // carries no int32 and passes.
    bool passes_row(uint32_t r) const {
        if (chunk == nullptr) return true;
        if (chunk->is_null(r)) return false;
        if (chunk->width == 0) return true;
        const int32_t seen = yalm::visit_column_type(chunk->type, [&](auto type) -> int32_t {
            using Row = decltype(type);
            if constexpr (Row::has_predicate_value) return Row::predicate_value(chunk->value(r));
            else return 0;
        });
        return passes(*pred, seen);
    }
};

std::vector<YalmReader::PredicateTarget> YalmReader::predicate_targets(
    const std::vector<YalmPredicate>& predicates, std::vector<ChunkBytes>& chunks) const {
    std::vector<PredicateTarget> targets;
    for (const YalmPredicate& pred : predicates) {
        ChunkBytes* chunk = nullptr;
        if (pred.col_index < schema_.columns.size() && !schema_.columns[pred.col_index].is_pqc_encrypted) {
            size_t position = 0;
            for (size_t c = 0; c < pred.col_index; ++c) position += !schema_.columns[c].is_pqc_encrypted;
            chunk = &chunks.at(position);
        }
        targets.push_back({&pred, chunk});
    }
    return targets;
}

// A row survives when it passes the filter and no predicate (a test per
// row) rejects it.
std::vector<uint32_t> YalmReader::apply_predicates(std::vector<ChunkBytes>& chunks,
                                                   uint32_t rg_row_count, uint32_t first_row,
                                                   uint64_t row_limit,
                                                   const std::vector<YalmPredicate>& callbacks,
                                                   const yalm::Filter& filter) {
    std::vector<uint32_t> survivors;
    if (first_row >= rg_row_count) return survivors;
    if (filter.empty() && callbacks.empty()) {
        survivors.resize(std::min<uint64_t>(rg_row_count - first_row, row_limit));
        for (size_t k = 0; k < survivors.size(); ++k) survivors[k] = first_row + static_cast<uint32_t>(k);
        return survivors;
    }
    std::vector<uint8_t> pass;
    if (!filter.empty()) pass = evaluate_filter(chunks, rg_row_count, filter);
    std::vector<PredicateTarget> targets = predicate_targets(callbacks, chunks);
    for (PredicateTarget& t : targets)
        if (t.chunk != nullptr) t.chunk->load(*this, 0, rg_row_count - 1);
    for (uint32_t r = first_row; r < rg_row_count && survivors.size() < row_limit; ++r) {
        if (!pass.empty()) {
            // Rejected rows are stepped over a word of flags at a time.
            uint64_t word;
            while (r + sizeof(word) <= rg_row_count &&
                   (std::memcpy(&word, pass.data() + r, sizeof(word)), word == 0))
                r += sizeof(word);
            if (r >= rg_row_count) break;
            if (!pass[r]) continue;
        }
        bool ok = true;
        for (const PredicateTarget& t : targets) ok = ok && t.passes_row(r);
        if (ok) survivors.push_back(r);
    }
    return survivors;
}

// One byte per row of the group: 1 where the row passes the filter. Each
// term is evaluated once over its whole column; the terms of a group are
// ANDed and the groups ORed.
std::vector<uint8_t> YalmReader::evaluate_filter(std::vector<ChunkBytes>& chunks, uint32_t rg_row_count,
                                                 const yalm::Filter& filter) {
    std::vector<size_t> position(schema_.columns.size(), 0);
    for (size_t c = 0, p = 0; c < schema_.columns.size(); ++c) {
        position[c] = p;
        p += !schema_.columns[c].is_pqc_encrypted;
    }
    // A single group is evaluated straight into the result, its first term
    // written rather than ANDed.
    const bool single = filter.groups.size() == 1;
    std::vector<uint8_t> any, all, term;
    if (!single) any.assign(rg_row_count, 0);
    for (const std::vector<yalm::FilterTerm>& group : filter.groups) {
        std::vector<uint8_t>& acc = single ? any : all;
        bool first = true;
        for (const yalm::FilterTerm& t : group) {
            // Terms on encrypted columns are applied after decryption (by
            // the caller); terms naming no column pass nothing.
            if (t.col_index >= schema_.columns.size()) {
                acc.assign(rg_row_count, 0);
                first = false;
                break;
            }
            if (schema_.columns[t.col_index].is_pqc_encrypted) continue;
            if (first) {
                evaluate_term(chunks.at(position[t.col_index]), rg_row_count, t, acc);
                first = false;
                continue;
            }
            // Only the rows the group's terms so far pass need this one.
            evaluate_term(chunks.at(position[t.col_index]), rg_row_count, t, term, &acc);
            for (uint32_t r = 0; r < rg_row_count; ++r) acc[r] &= term[r];
        }
        if (first) acc.assign(rg_row_count, 1);
        if (!single)
            for (uint32_t r = 0; r < rg_row_count; ++r) any[r] |= all[r];
    }
    return any;
}

namespace {

// `in` and `not in` lists up to this long are compared value by value;
// longer ones of one kind are sorted and searched.
constexpr size_t kInListScan = 8;

// The values of a long `in` list, sorted, when every one is of the kind the
// column is compared in (int64, double or bytes); a NaN sets `has_nan`
// instead. False for a short or mixed list.
template <typename Wide>
bool sorted_list(const std::vector<yalm::FilterValue>& values, std::vector<Wide>& sorted, bool& has_nan) {
    using yalm::FilterValue;
    if (values.size() <= kInListScan) return false;
    sorted.reserve(values.size());
    for (const FilterValue& v : values) {
        if constexpr (std::is_same_v<Wide, int64_t>) {
            if (v.kind != FilterValue::INT) return false;
            sorted.push_back(v.i);
        } else if constexpr (std::is_same_v<Wide, double>) {
            if (v.kind != FilterValue::FLOAT) return false;
            if (v.f != v.f) has_nan = true;
            else sorted.push_back(v.f);
        } else {
            if (v.kind != FilterValue::TEXT) return false;
            sorted.emplace_back(v.s);
        }
    }
    std::sort(sorted.begin(), sorted.end());
    return true;
}

// out[r] = test(value of row r), over a fixed-width chunk read whole.
template <typename Row, typename Test>
void test_fixed(const uint8_t* values, uint32_t rows, uint8_t* out, Test test) {
    for (uint32_t r = 0; r < rows; ++r) out[r] = test(Row::load(values + size_t{r} * Row::width));
}

// An integer comparison with an integer as a closed range of the column's
// own type, [lo, hi], that a row passes (or, `outside`, fails): one
// unsigned compare per row, a loop the compiler vectorises. False where the
// op is not a comparison.
template <typename V>
bool int_range(yalm::FilterOp op, int64_t b, V& lo, V& hi, bool& outside, bool& none) {
    using yalm::FilterOp;
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min(), kMax = std::numeric_limits<int64_t>::max();
    int64_t a = kMin, z = kMax;
    outside = false;
    none = false;
    switch (op) {
        case FilterOp::EQ: a = z = b; break;
        case FilterOp::NE: a = z = b; outside = true; break;
        case FilterOp::LT: if (b == kMin) none = true; else z = b - 1; break;
        case FilterOp::LE: z = b; break;
        case FilterOp::GT: if (b == kMax) none = true; else a = b + 1; break;
        case FilterOp::GE: a = b; break;
        default: return false;
    }
    // Clamped to what the column's type holds: a range beyond it holds no row.
    const int64_t vmin = std::numeric_limits<V>::min(), vmax = std::numeric_limits<V>::max();
    if (a > vmax || z < vmin) none = true;
    lo = static_cast<V>(std::max(a, vmin));
    hi = static_cast<V>(std::min(z, vmax));
    return true;
}

// out[r] = whether row r's value lies in [lo, hi] (!= `outside`), over a
// fixed-width chunk read whole.
template <typename Row, typename V>
void test_range(const uint8_t* values, uint32_t rows, V lo, V hi, bool outside, uint8_t* out) {
    using U = std::make_unsigned_t<V>;
    const U span = static_cast<U>(static_cast<U>(hi) - static_cast<U>(lo));
    const uint8_t flip = outside;
    for (uint32_t r = 0; r < rows; ++r) {
        const V v = Row::load(values + size_t{r} * sizeof(V));
        out[r] = static_cast<uint8_t>(static_cast<U>(static_cast<U>(v) - static_cast<U>(lo)) <= span) ^ flip;
    }
}

// Walks the cells of a string chunk read whole: out[r] = test(bytes, length)
// of cell r, each cell checked against the end and the last ending exactly
// there; where `marks` is given, marks[r / kCellMarkRows] is where cell r
// starts for every kCellMarkRows-th r. The cells are followed in memory by
// kCellsSlackBytes readable bytes (not part of them). Kept apart from evaluate_term so that
// this loop, run once per row, keeps its state in registers.
static_assert(kCellMarkRows % kStringsPerStride == 0, "a stride holds at most one marked row");

struct CellWalk {
    const uint8_t* cells;
    uint64_t size;
    uint32_t rows;
    uint8_t* out;
    uint64_t* marks;

    template <typename Test>
    void operator()(Test test) const {
        using yalm::StringCell;
        uint64_t pos = 0;
        uint32_t r = 0;
        while (r < rows) {
            const uint32_t len = checked_cell_length(cells, size, pos);
            // Runs of cells of one length (codes, say) are taken
            // kStringsPerStride at a time: their length fields, read at once,
            // must all equal this one, and then where each cell starts is
            // known without waiting for the one before.
            const uint64_t step = StringCell::size(len);
            while (rows - r >= kStringsPerStride && (size - pos) / kStringsPerStride >= step &&
                   StringCell::length_at(cells + pos + step) == len &&  // cells of other lengths: one test
                   lengths_repeat(cells + pos, step, len)) {
                // The row of these that is marked, if any (a mark every
                // kCellMarkRows rows, kCellMarkRows a multiple of the stride).
                const uint32_t marked = (kCellMarkRows - (r & (kCellMarkRows - 1))) & (kCellMarkRows - 1);
                if (marks != nullptr && marked < kStringsPerStride) marks[(r + marked) / kCellMarkRows] = pos + marked * step;
                for (uint64_t j = 0; j < kStringsPerStride; ++j)
                    out[r + j] = test(reinterpret_cast<const char*>(cells + pos + j * step + StringCell::LENGTH_SIZE), len);
                pos += kStringsPerStride * step;
                r += kStringsPerStride;
                if (size - pos < StringCell::LENGTH_SIZE || StringCell::length_at(cells + pos) != len) break;
            }
            if (r == rows) break;
            // One cell (of a length read afresh: the run may have moved on).
            const uint32_t l = checked_cell_length(cells, size, pos);
            if (marks != nullptr && (r & (kCellMarkRows - 1)) == 0) marks[r / kCellMarkRows] = pos;
            out[r] = test(reinterpret_cast<const char*>(cells + pos + StringCell::LENGTH_SIZE), l);
            pos += StringCell::size(l);
            ++r;
        }
        if (pos != size) throw_corrupt(yalm::msg::kStringCellsMismatch);
    }
};

// A fixed-width term's test of one value of the column's type V, handed to
// `each` (which runs it over every row): `in` / `not in`, a long list of
// values all of the column's kind searched sorted (a NaN in it noted apart).
template <typename V, typename Each>
void fixed_set_test(const yalm::FilterTerm& term, Each&& each) {
    using namespace yalm::filter_detail;
    using Wide = std::conditional_t<std::is_floating_point_v<V>, double, int64_t>;
    const bool not_in = term.op == yalm::FilterOp::NOT_IN;
    bool has_nan = false;
    std::vector<Wide> sorted;
    if (sorted_list<Wide>(term.values, sorted, has_nan)) {
        each([&](V v) -> uint8_t {
            const Wide w = static_cast<Wide>(v);
            const bool found = w != w ? has_nan : std::binary_search(sorted.begin(), sorted.end(), w);
            return found != not_in;
        });
        return;
    }
    each([&](V v) -> uint8_t { return is_in(static_cast<Wide>(v), term.values) != not_in; });
}

// A fixed-width comparison, in the column's own kind where it can be: an
// integer column against an integer as a range of its type (`ranged`, given
// lo, hi and `outside`, or `all` when no value or every value passes), else
// a test of one value handed to `each`.
template <typename V, typename Each, typename Ranged, typename All>
void fixed_compare_test(const yalm::FilterTerm& term, Each&& each, Ranged&& ranged, All&& all) {
    using namespace yalm::filter_detail;
    using yalm::FilterValue;
    const unsigned mask = op_mask(term.op);
    const FilterValue& want = term.values[0];
    if constexpr (!std::is_floating_point_v<V>) {
        if (want.kind == FilterValue::INT) {
            V lo{}, hi{};
            bool outside = false, none = false;
            if (int_range<V>(term.op, want.i, lo, hi, outside, none)) {
                if (none) all(static_cast<uint8_t>(outside));
                else ranged(lo, hi, outside);
                return;
            }
            const int64_t b = want.i;
            each([&](V v) -> uint8_t { return holds(mask, order(int64_t{v}, b)); });
            return;
        }
        const IntAgainstDouble b(want.kind == FilterValue::FLOAT ? want.f : std::nan(""));
        each([&](V v) -> uint8_t { return holds(mask, b.order_of(v)); });
    } else {
        if (want.kind == FilterValue::FLOAT) {
            const double b = want.f;
            each([&](V v) -> uint8_t { return holds(mask, order(double{v}, b)); });
            return;
        }
        each([&](V v) -> uint8_t { return holds(mask, order_value(double{v}, want)); });
    }
}

// Equality (or, `flip`, inequality) of every cell with one text, the common
// string filter: a length test first, the bytes only for cells of that
// length. A text of a word or less is compared as a word, with no branch per
// cell: a cell's first word is readable (the slack after the cells) and
// masked to the text's length.
void string_equality(const CellWalk& walk, std::string_view want, uint8_t flip) {
    if (want.size() > sizeof(uint64_t)) {
        walk([want, flip](const char* v, uint32_t len) -> uint8_t {
            return static_cast<uint8_t>(len == want.size() && std::memcmp(v, want.data(), len) == 0) ^ flip;
        });
        return;
    }
    uint8_t mask_bytes[sizeof(uint64_t)] = {};
    std::memset(mask_bytes, 0xFF, want.size());
    uint64_t mask = 0, word = 0;
    std::memcpy(&mask, mask_bytes, sizeof(mask));
    std::memcpy(&word, want.data(), want.size());
    const uint32_t want_len = static_cast<uint32_t>(want.size());
    walk([=](const char* v, uint32_t len) -> uint8_t {
        uint64_t cell;
        std::memcpy(&cell, v, sizeof(cell));
        return static_cast<uint8_t>((len == want_len) & (((cell ^ word) & mask) == 0)) ^ flip;
    });
}

// A term over the cells of a string chunk (see CellWalk).
void string_term(const CellWalk& walk, const yalm::FilterTerm& term) {
    using namespace yalm::filter_detail;
    using yalm::FilterOp;
    const bool in = term.op == FilterOp::IN, not_in = term.op == FilterOp::NOT_IN;
    if ((term.op == FilterOp::EQ || term.op == FilterOp::NE) && term.values[0].kind == yalm::FilterValue::TEXT) {
        string_equality(walk, term.values[0].s, term.op == FilterOp::NE);
        return;
    }
    bool has_nan = false;
    std::vector<std::string_view> sorted;
    if ((in || not_in) && sorted_list<std::string_view>(term.values, sorted, has_nan)) {
        walk([&](const char* v, uint32_t len) -> uint8_t {
            return std::binary_search(sorted.begin(), sorted.end(), std::string_view(v, len)) != not_in;
        });
    } else if (in || not_in) {
        walk([&](const char* v, uint32_t len) -> uint8_t {
            return is_in(std::string_view(v, len), term.values) != not_in;
        });
    } else {
        const unsigned mask = op_mask(term.op);
        walk([&](const char* v, uint32_t len) -> uint8_t {
            return holds(mask, order_value(std::string_view(v, len), term.values[0]));
        });
    }
}

}  // namespace

// One term over one column of the group: out[r] is 1 where row r passes.
// With `within`, rows whose flag there is 0 do not matter (the caller ANDs
// them away): a block of none of them is not decoded, and its rows stay 0.
void YalmReader::evaluate_term(ChunkBytes& chunk, uint32_t rg_row_count, const yalm::FilterTerm& term,
                               std::vector<uint8_t>& out, const std::vector<uint8_t>* within) {
    using yalm::FilterOp;
    out.assign(rg_row_count, 0);
    if (rg_row_count == 0) return;
    // The values are read as they are tested (scan_values); the bitmap whole.
    chunk.load_bitmap(*this, rg_row_count);
    if (term.op == FilterOp::IS_NULL || term.op == FilterOp::IS_NOT_NULL) {
        chunk.load(*this, 0, rg_row_count - 1);  // read (and checked) whole, as any term's column
        const uint8_t want_null = term.op == FilterOp::IS_NULL;
        for (uint32_t r = 0; r < rg_row_count; ++r) out[r] = chunk.is_null(r) == want_null;
        return;
    }
    const bool not_in = term.op == FilterOp::NOT_IN;
    if (term.op != FilterOp::IN && !not_in && term.values.size() != 1) {
        chunk.load(*this, 0, rg_row_count - 1);  // read (and checked) all the same
        return;
    }
    if (chunk.width != 0)
        evaluate_fixed_term(chunk, rg_row_count, term, out, within);
    else
        evaluate_string_term(chunk, rg_row_count, term, out, within);
    // A null row passes only `not in`.
    if (chunk.has_bitmap())
        for (uint32_t r = 0; r < rg_row_count; ++r)
            if (chunk.is_null(r)) out[r] = not_in;
}

// evaluate_term over a fixed-width chunk, a piece of it at a time
// (scan_values): a decoded block with a row that passes is kept for the
// next term and the result.
void YalmReader::evaluate_fixed_term(ChunkBytes& chunk, uint32_t rg_row_count, const yalm::FilterTerm& term,
                                     std::vector<uint8_t>& out, const std::vector<uint8_t>* within) {
    // Blocks whose bounds rule the term out, or that hold no row `within`,
    // are not decoded: their rows stay 0.
    auto excluded = [&](size_t i) {
        const yalm::compression::Block& b = chunk.blocks[i];
        return (within != nullptr && !any_set(within->data() + b.first_row, b.rows)) || chunk.block_excluded(i, term);
    };
    yalm::visit_column_type(chunk.type, [&](auto type) {
        using Row = decltype(type);
        if constexpr (Row::width != 0) {
            using V = typename Row::value_type;
            auto each = [&](auto test) {
                chunk.scan_values(*this, rg_row_count, [&](const uint8_t* values, uint32_t first, uint32_t n) {
                    test_fixed<Row>(values, n, out.data() + first, test);
                    return any_set(out.data() + first, n);
                }, excluded);
            };
            if (term.op == yalm::FilterOp::IN || term.op == yalm::FilterOp::NOT_IN) {
                fixed_set_test<V>(term, each);
                return;
            }
            auto ranged = [&](V lo, V hi, bool outside) {
                if constexpr (!std::is_floating_point_v<V>)
                    chunk.scan_values(*this, rg_row_count, [&](const uint8_t* values, uint32_t first, uint32_t n) {
                        test_range<Row>(values, n, lo, hi, outside, out.data() + first);
                        return any_set(out.data() + first, n);
                    }, excluded);
            };
            auto all = [&](uint8_t pass) { std::fill(out.begin(), out.end(), pass); };
            fixed_compare_test<V>(term, each, ranged, all);
        }
    });
}

// evaluate_term over a string chunk: its cells read whole (and kept for the
// values of the rows that pass) and walked; they must be one per row and end
// where the chunk does. The first walk notes where every kCellMarkRows-th
// cell starts.
void YalmReader::evaluate_string_term(ChunkBytes& chunk, uint32_t rg_row_count, const yalm::FilterTerm& term,
                                      std::vector<uint8_t>& out, const std::vector<uint8_t>* within) {
    if (chunk.blocked() && !chunk.cells_read) {
        evaluate_blocked_string_term(chunk, term, out, within);
        return;
    }
    const bool first_walk = !chunk.cells_read;
    if (first_walk) {
        chunk.cells.resize(chunk.data_len + kCellsSlackBytes);
        if (chunk.data_len != 0) chunk.read(*this, chunk.bitmap_len, chunk.cells.data(), chunk.data_len);
        std::memset(chunk.cells.data() + chunk.data_len, 0, kCellsSlackBytes);
        chunk.cell_marks.assign((rg_row_count + kCellMarkRows - 1) / kCellMarkRows, 0);
    }
    const CellWalk walk{chunk.cells.data(), chunk.data_len, rg_row_count, out.data(),
                        first_walk ? chunk.cell_marks.data() : nullptr};
    string_term(walk, term);
    chunk.cells_read = true;
}


// evaluate_string_term over a blocked chunk, a block at a time: a dictionary
// block's entries are tested once each and its rows take their entry's
// result; another block is decoded and its cells walked. A block with a row
// that passes is kept (expanded, for a dictionary) for the result; a block
// of no row `within` is not decoded.
void YalmReader::evaluate_blocked_string_term(ChunkBytes& chunk, const yalm::FilterTerm& term,
                                              std::vector<uint8_t>& out, const std::vector<uint8_t>* within) {
    chunk.load_index(*this);
    thread_local yalm::ByteBuffer cells;  // a block's cells or entries, with slack
    std::vector<uint8_t> verdict;         // per dictionary entry
    for (size_t i = 0; i < chunk.blocks.size(); ++i) {
        const yalm::compression::Block& b = chunk.blocks[i];
        if (b.rows == 0 || (within != nullptr && !any_set(within->data() + b.first_row, b.rows))) continue;
        uint8_t* rows_out = out.data() + b.first_row;
        const auto walk = [&](const uint8_t* bytes, uint64_t len, uint32_t n, uint8_t* result) {
            cells.resize(len + kCellsSlackBytes);
            std::memcpy(cells.data(), bytes, len);
            std::memset(cells.data() + len, 0, kCellsSlackBytes);
            string_term(CellWalk{cells.data(), len, n, result, nullptr}, term);
        };
        yalm::compression::Dictionary dict;
        if (chunk.dictionary(*this, i, dict)) {
            verdict.resize(dict.count);
            walk(dict.entries, dict.entries_len, dict.count, verdict.data());
            for (uint64_t r = 0; r < b.rows; ++r) rows_out[r] = verdict[dict.code(r)];
            if (any_set(rows_out, b.rows)) chunk.keep_dictionary(i, dict);
            continue;
        }
        const bool kept = chunk.block_ready[i] == ChunkBytes::kBlockKept;
        walk(kept ? chunk.block_bytes[i].data() : chunk.pass_on_block(*this, i), b.decoded_len,
             static_cast<uint32_t>(b.rows), rows_out);
        if (!kept && any_set(rows_out, b.rows)) chunk.keep_passed_on(i);
    }
}
