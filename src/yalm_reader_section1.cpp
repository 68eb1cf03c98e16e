// YalmReader, Section 1: the chunk heads of a row group are walked and
// checked, predicates are run over the chunks they test, and the matching
// rows' values are taken out of the chunks (fixed-width values by row, string
// cells by a cursor that walks the chunk).
#include <algorithm>
#include <limits>
#include <type_traits>

#include "yalm_reader.h"
#include "yalm_messages.h"
#include "yalm_reader_internal.h"

using namespace yalm::reader_detail;

// Section 1 holds one chunk per structural column, in schema order: the
// k-th chunk is the k-th structural column's, for the predicates and the
// result alike. Each head must name its column, and its length must be the
// one the row count gives (the bitmap of a nullable column, then rows x width
// for a fixed-width type, at least a 4-byte length per row for strings, whose
// cells are counted when they are read). The presence chunks of PQC columns
// may follow (walk_presence_chunks); the padding after them is not looked
// at. Only the heads are read here.
std::vector<YalmReader::ChunkBytes> YalmReader::walk_section1(const YalmRGOffsetEntry& oe,
                                                              uint32_t rg_row_count) {
    std::vector<ChunkBytes> chunks;
    chunks.reserve(schema_.structural_count());
    // The offset table was checked at open: section1_offset <= section2_offset
    // and both lie within the file.
    const uint64_t size = oe.section2_offset - oe.section1_offset;
    const uint64_t rows = rg_row_count;
    const uint64_t bitmap_bytes = (rows + 7) / 8;
    const bool coded = compressed_chunks();
    uint64_t pos = 0;
    for (size_t c = 0; c < schema_.columns.size(); ++c) {
        const YalmColumnSchema& col = schema_.columns[c];
        if (col.is_pqc_encrypted) continue;
        // With compressed chunks the prefix is followed by a coding header.
        const uint64_t head_len = YalmChunkPrefix::SIZE + (coded ? YalmChunkCoding::SIZE : 0);
        if (size - pos < head_len) throw_corrupt(yalm::msg::kChunkPastEnd);
        uint8_t raw[YalmChunkPrefix::SIZE + YalmChunkCoding::SIZE];
        read_at(oe.section1_offset + pos, raw, head_len);
        const YalmChunkPrefix head = YalmChunkPrefix::decode(raw);
        if (head.column_index != c) throw_corrupt(yalm::msg::kChunkOutOfOrder);
        if (head.byte_len > size - pos - YalmChunkPrefix::SIZE || head.byte_len < head_len - YalmChunkPrefix::SIZE)
            throw_corrupt(yalm::msg::kChunkPastEnd);
        YalmChunkCoding coding;
        if (coded) {
            coding = YalmChunkCoding::decode(raw + YalmChunkPrefix::SIZE);
            const bool fixed = yalm::find_column_type(static_cast<uint8_t>(col.type))->width != 0;
            // Which codecs a column's type may have: shuffled values only
            // for the integer types, bounds only for fixed-width ones.
            const bool integer = yalm::compression::shuffles_values(col.type);
            bool codec_fits = false;
            switch (coding.codec) {
                case YALM_CODEC_STORED:
                case YALM_CODEC_ZSTD:
                case YALM_CODEC_ZSTD_BLOCKS: codec_fits = true; break;
                case YALM_CODEC_ZSTD_SHUFFLED:
                case YALM_CODEC_ZSTD_BLOCKS_SHUFFLED:
                case YALM_CODEC_ZSTD_BLOCKS_SHUFFLED_STATS: codec_fits = integer; break;
                case YALM_CODEC_ZSTD_BLOCKS_STATS: codec_fits = fixed; break;
                default: break;
            }
            if (!codec_fits)
                throw_corrupt(yalm::msg::kChunkCodecUnknown);
        }
        // What the checks below apply to: the bytes the chunk decodes to.
        const uint64_t byte_len = coded ? coding.decoded_len : head.byte_len;

        ChunkBytes chunk;
        chunk.col_index = static_cast<uint16_t>(c);
        chunk.type = col.type;
        const yalm::ColumnTypeInfo& type = *yalm::find_column_type(static_cast<uint8_t>(col.type));
        chunk.width = type.width;
        chunk.offset = oe.section1_offset + pos + YalmChunkPrefix::SIZE;
        chunk.bitmap_len = col.nullable ? bitmap_bytes : 0;
        chunk.value_count = rows;
        // Widths are at most 8 and rows at most 100000: no overflow.
        const uint64_t least = chunk.bitmap_len + rows * type.least_bytes;
        if (chunk.width != 0 ? byte_len != least : (byte_len < least || (rows == 0 && byte_len != 0)))
            throw_corrupt(yalm::msg::kChunkLengthMismatch);
        chunk.data_len = byte_len - chunk.bitmap_len;
        if (coded) {
            chunk.coded = true;
            chunk.codec = coding.codec;
            chunk.offset = oe.section1_offset + pos + head_len;
            chunk.stored_len = head.byte_len - YalmChunkCoding::SIZE;
            // Nothing is allocated for a chunk beyond what its rows imply,
            // or for a string chunk beyond the stated limit; a stored chunk
            // holds its decoded bytes as they are.
            if (coding.codec == YALM_CODEC_STORED && chunk.stored_len != byte_len)
                throw_corrupt(yalm::msg::kStoredChunkLength);
            if (chunk.width == 0 && coding.codec != YALM_CODEC_STORED && byte_len > YALM_MAX_COMPRESSED_STRING_CHUNK)
                throw_corrupt(yalm::msg::kChunkDecodedTooLarge);
            if (chunk.blocked() && chunk.stored_len < YALM_BLOCK_COUNT_SIZE) throw_corrupt(yalm::msg::kBlockIndexInvalid);
        }
        chunk.end = oe.section1_offset + pos + YalmChunkPrefix::SIZE + head.byte_len;
        chunks.push_back(std::move(chunk));
        pos += YalmChunkPrefix::SIZE + head.byte_len;
    }
    return chunks;
}

// After the structural chunks and before the padding: a presence chunk for
// each PQC column with a missing value in the row group, in schema order,
// each once, of the length the row count gives. Nothing else may lie there.
void YalmReader::walk_presence_chunks(const YalmRGOffsetEntry& oe, uint32_t rg_row_count,
                                      uint16_t section1_padding, uint64_t pos,
                                      std::vector<uint64_t>& presence_at) {
    const uint64_t size = oe.section2_offset - oe.section1_offset;
    presence_at.assign(schema_.pqc_count(), 0);
    if (section1_padding > size - pos) throw_corrupt(yalm::msg::kChunkPastEnd);
    const uint64_t end = size - section1_padding;
    size_t next_column = 0;
    while (pos < end) {
        if (end - pos < YalmChunkPrefix::SIZE) throw_corrupt(yalm::msg::kChunkPastEnd);
        uint8_t raw[YalmChunkPrefix::SIZE];
        read_at(oe.section1_offset + pos, raw, sizeof(raw));
        const YalmChunkPrefix head = YalmChunkPrefix::decode(raw);
        const size_t c = head.column_index;
        if (c < next_column || c >= schema_.columns.size() || !schema_.columns[c].is_pqc_encrypted)
            throw_corrupt(yalm::msg::kPresenceChunkMisplaced);
        if (rg_row_count == 0 || head.byte_len != yalm_presence_chunk_len(rg_row_count))
            throw_corrupt(yalm::msg::kPresenceChunkLength);
        if (head.byte_len > end - pos - YalmChunkPrefix::SIZE) throw_corrupt(yalm::msg::kChunkPastEnd);
        size_t pqc_pos = 0;
        for (size_t k = 0; k < c; ++k) pqc_pos += schema_.columns[k].is_pqc_encrypted;
        presence_at[pqc_pos] = oe.section1_offset + pos + YalmChunkPrefix::SIZE;
        next_column = c + 1;
        pos += YalmChunkPrefix::SIZE + head.byte_len;
    }
}

std::vector<uint8_t> YalmReader::structural_chunk_bytes(size_t position) {
    const YalmRowGroupHeader header = read_row_group_header(position);
    const YalmRGOffsetEntry& oe = rg_offsets_.at(position);
    const std::vector<ChunkBytes> chunks = walk_section1(oe, header.row_count);
    // Where the last chunk ends as stored (compressed, it is shorter than
    // what it decodes to).
    const uint64_t end = chunks.empty() ? oe.section1_offset : chunks.back().end;
    std::vector<uint8_t> bytes(end - oe.section1_offset);
    if (!bytes.empty()) read_at(oe.section1_offset, bytes.data(), bytes.size());
    return bytes;
}

namespace {

// A predicate's test: an equality given only as `equals` is compared
// directly, anything else goes through `test` (an empty one throws
// std::bad_function_call).
bool passes(const YalmPredicate& pred, int32_t v) {
    if (!pred.test && pred.equals) return v == *pred.equals;
    return pred.test(v);
}

void mark_null(YalmReader::RowGroupColumns::Chunk& out, size_t k, size_t n) {
    if (out.states.empty()) out.states.assign(n, YalmReader::RowGroupColumns::VALUE);
    out.states[k] = YalmReader::RowGroupColumns::NULL_VALUE;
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

// Whether any of the n flags at p is set, a word at a time.
bool any_set(const uint8_t* p, size_t n) {
    uint64_t word = 0;
    size_t i = 0;
    for (; i + sizeof(word) <= n; i += sizeof(word)) {
        uint64_t w;
        std::memcpy(&w, p + i, sizeof(w));
        word |= w;
    }
    for (; i < n; ++i) word |= p[i];
    return word != 0;
}

}  // namespace

// One term over one column of the group: out[r] is 1 where row r passes.
// With `within`, rows whose flag there is 0 do not matter (the caller ANDs
// them away): a block of none of them is not decoded, and its rows stay 0.
void YalmReader::evaluate_term(ChunkBytes& chunk, uint32_t rg_row_count, const yalm::FilterTerm& term,
                               std::vector<uint8_t>& out, const std::vector<uint8_t>* within) {
    using namespace yalm::filter_detail;
    using yalm::FilterOp;
    using yalm::FilterValue;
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
    const bool in = term.op == FilterOp::IN, not_in = term.op == FilterOp::NOT_IN;
    const unsigned mask = op_mask(term.op);
    if (!in && !not_in && term.values.size() != 1) {
        chunk.load(*this, 0, rg_row_count - 1);  // read (and checked) all the same
        return;
    }
    if (chunk.width != 0) {
        yalm::visit_column_type(chunk.type, [&](auto type) {
            using Row = decltype(type);
            if constexpr (Row::width != 0) {
                using V = typename Row::value_type;
                using Wide = std::conditional_t<std::is_floating_point_v<V>, double, int64_t>;
                // Blocks whose bounds rule the term out, or that hold no row
                // `within`, are not decoded: their rows stay 0.
                auto excluded = [&](size_t i) {
                    const yalm::compression::Block& b = chunk.blocks[i];
                    return (within != nullptr && !any_set(within->data() + b.first_row, b.rows)) ||
                           chunk.block_excluded(i, term);
                };
                // out[r] = test(value of row r), a piece of the chunk at a
                // time; a decoded block with a row that passes is kept.
                auto each = [&](auto test) {
                    chunk.scan_values(*this, rg_row_count, [&](const uint8_t* values, uint32_t first, uint32_t n) {
                        test_fixed<Row>(values, n, out.data() + first, test);
                        return any_set(out.data() + first, n);
                    }, excluded);
                };
                if (in || not_in) {
                    // A long list of values all of the column's kind is
                    // searched sorted (a NaN in it noted apart).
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
                    return;
                }
                const FilterValue& want = term.values[0];
                // The common cases compare in the column's own kind.
                if constexpr (std::is_same_v<Wide, int64_t>) {
                    if (want.kind == FilterValue::INT) {
                        const int64_t b = want.i;
                        V lo{}, hi{};
                        bool outside = false, none = false;
                        if (int_range<V>(term.op, b, lo, hi, outside, none)) {
                            if (none)
                                std::fill(out.begin(), out.end(), static_cast<uint8_t>(outside));
                            else
                                chunk.scan_values(*this, rg_row_count,
                                                  [&](const uint8_t* values, uint32_t first, uint32_t n) {
                                                      test_range<Row>(values, n, lo, hi, outside, out.data() + first);
                                                      return any_set(out.data() + first, n);
                                                  }, excluded);
                            return;
                        }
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
        });
    } else {
        // Strings: the chunk's cells read whole (and kept for the values of
        // the rows that pass) and walked; they must be one per row and end
        // where the chunk does. The first walk notes where every
        // kCellMarkRows-th cell starts.
        const bool first_walk = !chunk.cells_read;
        if (first_walk) {
            chunk.cells.resize(chunk.data_len + kCellsSlackBytes);
            if (chunk.data_len != 0) chunk.read(*this, chunk.bitmap_len, chunk.cells.data(), chunk.data_len);
            std::memset(chunk.cells.data() + chunk.data_len, 0, kCellsSlackBytes);
            chunk.cell_marks.assign((rg_row_count + kCellMarkRows - 1) / kCellMarkRows, 0);
        }
        const CellWalk walk{chunk.cells.data(), chunk.data_len, rg_row_count, out.data(),
                            first_walk ? chunk.cell_marks.data() : nullptr};
        bool has_nan = false;
        std::vector<std::string_view> sorted;
        if (term.op == FilterOp::EQ || term.op == FilterOp::NE) {
            if (term.values[0].kind == FilterValue::TEXT) {
                // Equality with one text, the common string filter: a
                // length test first, the bytes only for cells of that length.
                const std::string_view want(term.values[0].s);
                const uint8_t flip = term.op == FilterOp::NE;
                if (want.size() <= sizeof(uint64_t)) {
                    // A text of a word or less is compared as a word, with no
                    // branch per cell: a cell's first word is readable (the
                    // slack after the cells) and masked to the text's length.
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
                } else {
                    walk([want, flip](const char* v, uint32_t len) -> uint8_t {
                        return static_cast<uint8_t>(len == want.size() && std::memcmp(v, want.data(), len) == 0) ^ flip;
                    });
                }
            } else {
                walk([&](const char* v, uint32_t len) -> uint8_t {
                    return holds(mask, order_value(std::string_view(v, len), term.values[0]));
                });
            }
        } else if ((in || not_in) && sorted_list<std::string_view>(term.values, sorted, has_nan)) {
            walk([&](const char* v, uint32_t len) -> uint8_t {
                return std::binary_search(sorted.begin(), sorted.end(), std::string_view(v, len)) != not_in;
            });
        } else if (in || not_in) {
            walk([&](const char* v, uint32_t len) -> uint8_t {
                return is_in(std::string_view(v, len), term.values) != not_in;
            });
        } else {
            walk([&](const char* v, uint32_t len) -> uint8_t {
                return holds(mask, order_value(std::string_view(v, len), term.values[0]));
            });
        }
        chunk.cells_read = true;
    }
    // A null row passes only `not in`.
    if (chunk.has_bitmap())
        for (uint32_t r = 0; r < rg_row_count; ++r)
            if (chunk.is_null(r)) out[r] = not_in;
}

// The chunk's values for `rows`, nulls marked instead of given. A string
// chunk is walked to its end: its cells must be exactly one per row of the
// group and end exactly where the chunk does.
void YalmReader::extract_values(ChunkBytes& chunk, const std::vector<uint32_t>& rows,
                                RowGroupColumns::Chunk& out) {
    out.col_index = chunk.col_index;
    out.type = chunk.type;
    if (chunk.width != 0 && chunk.blocked() && rows.back() - rows.front() + 1 != rows.size() &&
        !chunk.loaded_whole(static_cast<uint32_t>(chunk.value_count))) {
        extract_blocked_fixed(chunk, rows, out);
        return;
    }
    if (extract_sparse_fixed(chunk, rows, out)) return;
    chunk.load(*this, rows.front(), rows.back());
    if (chunk.width != 0)
        extract_fixed(chunk, rows, out);
    else
        extract_strings(chunk, rows, out);
}

// extract_fixed for rows spread thinly over a stored (uncompressed)
// fixed-width chunk not read yet, as a selective filter leaves them: their
// values are read in runs (kSparseReadGapBytes) instead of the whole span
// from the first row to the last. False (nothing done) where one read of the
// span is the better choice.
bool YalmReader::extract_sparse_fixed(ChunkBytes& chunk, const std::vector<uint32_t>& rows,
                                      RowGroupColumns::Chunk& out) {
    const uint64_t w = chunk.width;
    if (w == 0 || chunk.coded || (chunk.loaded && chunk.loaded_first <= rows.front() && rows.back() <= chunk.loaded_last))
        return false;
    const size_t n = rows.size();
    const uint64_t span = (uint64_t{rows.back()} - rows.front() + 1) * w;
    if (span < n * w + kSparseReadGapBytes) return false;
    if (chunk.has_bitmap()) chunk.load_bitmap(*this, static_cast<uint32_t>(chunk.value_count));
    out.fixed.assign(n * w, 0);  // null rows stay zero
    // A run is at most a window long, so that its buffer stays small and
    // warm from run to run instead of coming fresh from the system.
    const uint64_t window = std::min(span, kReadWindowBytes);
    yalm::ByteBuffer run(window);
    for (size_t k = 0; k < n;) {
        size_t end = k + 1;
        while (end < n && (uint64_t{rows[end]} - rows[end - 1]) * w <= kSparseReadGapBytes &&
               (uint64_t{rows[end]} - rows[k] + 1) * w <= window)
            ++end;
        const uint64_t first = rows[k];
        run.resize((uint64_t{rows[end - 1]} - first + 1) * w);
        chunk.read(*this, chunk.bitmap_len + first * w, run.data(), run.size());
        for (; k < end; ++k) {
            if (chunk.is_null(rows[k]))
                mark_null(out, k, n);
            else
                std::memcpy(out.fixed.data() + k * w, run.data() + (rows[k] - first) * w, w);
        }
    }
    return true;
}

// extract_fixed for rows spread over a blocked chunk: each row's value taken
// from its block as decoded (kept, or decoded in passing and left), never
// the blocks between them copied out whole.
void YalmReader::extract_blocked_fixed(ChunkBytes& chunk, const std::vector<uint32_t>& rows,
                                       RowGroupColumns::Chunk& out) {
    const size_t n = rows.size();
    const uint64_t w = chunk.width;
    chunk.load_index(*this);
    chunk.load_bitmap(*this, static_cast<uint32_t>(chunk.value_count));
    const std::vector<yalm::compression::Block>& blocks = chunk.blocks;
    // The value blocks follow the bitmap's; each holds at least one row.
    size_t b = 0;
    while (b < blocks.size() && blocks[b].rows == 0) ++b;
    size_t at = blocks.size();  // the block `bytes` holds
    const uint8_t* bytes = nullptr;
    out.fixed.assign(n * w, 0);  // null rows stay zero
    for (size_t k = 0; k < n; ++k) {
        const uint32_t r = rows[k];
        if (chunk.is_null(r)) {
            mark_null(out, k, n);
            continue;
        }
        while (blocks[b].first_row + blocks[b].rows <= r) ++b;
        if (at != b) {
            bytes = chunk.block_ready[b] == ChunkBytes::kBlockKept ? chunk.block_bytes[b].data()
                                                                    : chunk.pass_on_block(*this, b);
            at = b;
        }
        std::memcpy(out.fixed.data() + k * w, bytes + (r - blocks[b].first_row) * w, w);
    }
}

void YalmReader::extract_fixed(ChunkBytes& chunk, const std::vector<uint32_t>& rows,
                               RowGroupColumns::Chunk& out) {
    const size_t n = rows.size();
    const uint64_t w = chunk.width;
    const bool contiguous = rows.back() - rows.front() + 1 == n;
    if (contiguous && !chunk.has_bitmap()) {
        if (chunk.value_first == rows.front() && chunk.values.size() == n * w) {
            out.fixed = std::move(chunk.values);  // read for exactly these rows
        } else {
            out.fixed.resize(n * w);
            std::memcpy(out.fixed.data(), chunk.value(rows.front()), n * w);
        }
        return;
    }
    out.fixed.assign(n * w, 0);  // null rows stay zero
    for (size_t k = 0; k < n; ++k) {
        const uint32_t r = rows[k];
        if (chunk.is_null(r))
            mark_null(out, k, n);
        else
            std::memcpy(out.fixed.data() + k * w, chunk.value(r), w);
    }
}

// Walks the string cells of one chunk front to back, each step checked
// against the chunk's end. The chunk is read a window at a time; a cell that
// does not lie in the window is read on its own.
class YalmReader::StringCursor {
public:
    StringCursor(const YalmReader& reader, const ChunkBytes& chunk)
        : reader_(reader),
          chunk_(chunk),
          base_(chunk.bitmap_len),
          len_(chunk.data_len),
          count_(chunk.value_count),
          window_(std::min(len_, kReadWindowBytes)) {}

    // Makes cell r the current one (r ascending from call to call).
    void seek(uint64_t r) {
        if (next_ <= r) step_through(r);
    }

    // Appends the current cell's bytes to `out`.
    void append_current(Strings& out) {
        if (str_pos_ >= window_at_ && str_pos_ + str_len_ <= window_at_ + window_len_) {
            out.append(window_.data() + (str_pos_ - window_at_), str_len_);
            return;
        }
        // Not in the window: read on its own, straight into the result.
        const size_t at = out.bytes.size();
        out.bytes.resize(at + str_len_);
        chunk_.read(reader_, base_ + str_pos_, out.bytes.data() + at, str_len_);
        out.offsets.push_back(out.bytes.size());
    }

    // Steps over the cells after the current one: they must end exactly
    // where the chunk does, one per row.
    void finish() {
        if (next_ < count_) step_through(count_ - 1);
        if (pos_ != len_) throw_corrupt(yalm::msg::kStringCellsMismatch);
    }

private:
    // Steps over cells next_ .. r, reading lengths from the window (kept in
    // locals: this runs once per cell); the window moves on when a length field
    // leaves it.
    void step_through(uint64_t r) {
        using yalm::StringCell;
        const uint8_t* w = window_.data();
        uint64_t p = pos_, i = next_, sp = str_pos_;
        uint32_t sl = str_len_;
        uint64_t at = p - window_at_, have = window_len_;
        if (p < window_at_ || at > have) at = have = 0;
        while (i <= r) {
            // Runs of cells of one length (codes, say) are stepped over eight at
            // a time: the eight length fields are read at once and all must
            // equal the last length seen.
            const uint64_t step = StringCell::size(sl);
            while (i + kStringsPerStride <= r && i > 0 && have - at >= kStringsPerStride * step &&
                   lengths_repeat(w + at, step, sl)) {
                p += kStringsPerStride * step;
                at += kStringsPerStride * step;
                i += kStringsPerStride;
            }
            if (have - at < StringCell::LENGTH_SIZE) {
                if (len_ - p < StringCell::LENGTH_SIZE) throw_corrupt(yalm::msg::kStringCellsMismatch);
                window_at_ = p;
                window_len_ = std::min<uint64_t>(window_.size(), len_ - p);
                chunk_.read(reader_, base_ + p, window_.data(), window_len_);
                at = 0;
                have = window_len_;
            }
            const uint32_t l = StringCell::length_at(w + at);
            if (l > len_ - p - StringCell::LENGTH_SIZE) throw_corrupt(yalm::msg::kStringCellsMismatch);
            sp = p + StringCell::LENGTH_SIZE;
            sl = l;
            p += StringCell::size(l);
            at = std::min(at + StringCell::size(l), have);
            ++i;
        }
        pos_ = p;
        next_ = i;
        str_pos_ = sp;
        str_len_ = sl;
    }


    const YalmReader& reader_;
    const ChunkBytes& chunk_;
    const uint64_t base_;   // offset of the first cell within the chunk
    const uint64_t len_;    // bytes of all cells
    const uint64_t count_;  // cells the chunk must hold
    std::vector<uint8_t> window_;
    uint64_t window_at_ = 0, window_len_ = 0;  // the window's place in the cells
    uint64_t pos_ = 0;   // start of cell `next_`
    uint64_t next_ = 0;  // index of the cell at pos_
    uint64_t str_pos_ = 0;  // the current cell's bytes
    uint32_t str_len_ = 0;
};

void YalmReader::extract_strings(const ChunkBytes& chunk, const std::vector<uint32_t>& rows,
                                 RowGroupColumns::Chunk& out) {
    const size_t n = rows.size();
    if (chunk.cells_read) {
        extract_read_strings(chunk, rows, out);
        return;
    }
    if (chunk.blocked()) {
        extract_blocked_strings(chunk, rows, out);
        return;
    }
    StringCursor cells(*this, chunk);
    out.strings.offsets.reserve(n + 1);
    for (size_t k = 0; k < n; ++k) {
        const uint32_t r = rows[k];
        cells.seek(r);
        if (chunk.is_null(r)) {
            mark_null(out, k, n);
            out.strings.append(nullptr, 0);
        } else {
            cells.append_current(out.strings);
        }
    }
    cells.finish();
}

// extract_strings over cells already read whole (by a filter term, whose
// walk checked every cell): each row's cell is found from the mark before it.
void YalmReader::extract_read_strings(const ChunkBytes& chunk, const std::vector<uint32_t>& rows,
                                      RowGroupColumns::Chunk& out) {
    using yalm::StringCell;
    const size_t n = rows.size();
    const uint8_t* p = chunk.cells.data();
    const uint64_t size = chunk.data_len;
    out.strings.offsets.reserve(n + 1);
    uint64_t pos = 0, next = 0;  // cell `next` starts at pos
    for (size_t k = 0; k < n; ++k) {
        const uint32_t r = rows[k];
        const uint64_t mark = r / kCellMarkRows;
        if (mark * kCellMarkRows > next) {
            if (mark >= chunk.cell_marks.size()) throw_corrupt(yalm::msg::kStringCellsMismatch);
            pos = chunk.cell_marks[mark];
            next = mark * kCellMarkRows;
        }
        const uint32_t len = step_to_cell(p, size, pos, next, r);
        if (chunk.is_null(r)) {
            mark_null(out, k, n);
            out.strings.append(nullptr, 0);
        } else {
            out.strings.append(p + pos + StringCell::LENGTH_SIZE, len);
        }
    }
}

// extract_strings over a blocked chunk: only the blocks that hold the rows
// are decoded. Decoding a block checked that its cells are exactly its rows'
// and end where it does (decode_block); each is walked only as far as the
// last row wanted from it, every step checked all the same.
void YalmReader::extract_blocked_strings(const ChunkBytes& chunk, const std::vector<uint32_t>& rows,
                                         RowGroupColumns::Chunk& out) {
    using yalm::StringCell;
    const size_t n = rows.size();
    chunk.load_index(*this);
    const std::vector<yalm::compression::Block>& blocks = chunk.blocks;
    // The value blocks follow the bitmap's; each holds at least one row.
    size_t b = 0;
    while (b < blocks.size() && blocks[b].rows == 0) ++b;
    size_t walked = blocks.size();
    const std::vector<uint8_t>* bytes = nullptr;
    uint64_t pos = 0, next = 0;  // the cell of the block's row `next` starts at pos
    out.strings.offsets.reserve(n + 1);
    for (size_t k = 0; k < n; ++k) {
        const uint32_t r = rows[k];
        while (blocks[b].first_row + blocks[b].rows <= r) ++b;
        if (walked != b) {
            bytes = &chunk.block(*this, b);
            walked = b;
            pos = next = 0;
        }
        const uint64_t row = r - blocks[b].first_row;
        const uint8_t* p = bytes->data();
        const uint32_t len = step_to_cell(p, bytes->size(), pos, next, row);
        if (chunk.is_null(r)) {
            mark_null(out, k, n);
            out.strings.append(nullptr, 0);
        } else {
            out.strings.append(p + pos + StringCell::LENGTH_SIZE, len);
        }
    }
}
