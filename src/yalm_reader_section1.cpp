// YalmReader, Section 1: the chunk heads of a row group are walked and
// checked, predicates are run over the chunks they test, and the matching
// rows' values are taken out of the chunks (fixed-width values by row, string
// cells by a cursor that walks the chunk).
#include <algorithm>

#include "yalm_reader.h"
#include "yalm_reader_internal.h"

using namespace yalm::reader_detail;

// Section 1 holds one chunk per structural column, in schema order: the
// k-th chunk is the k-th structural column's, for the predicates and the
// result alike. Each head must name its column, and its length must be the
// one the row count gives (the bitmap of a nullable column, then rows x width
// for a fixed-width type, at least a 4-byte length per row for strings, whose
// cells are counted when they are read). The alignment after the last chunk
// is not looked at. Only the heads are read here.
std::vector<YalmReader::ChunkBytes> YalmReader::walk_section1(const YalmRGOffsetEntry& oe,
                                                              uint32_t rg_row_count) {
    std::vector<ChunkBytes> chunks;
    chunks.reserve(schema_.structural_count());
    // The offset table was checked at open: section1_offset <= section2_offset
    // and both lie within the file.
    const uint64_t size = oe.section2_offset - oe.section1_offset;
    const uint64_t rows = rg_row_count;
    const uint64_t bitmap_bytes = (rows + 7) / 8;
    uint64_t pos = 0;
    for (size_t c = 0; c < schema_.columns.size(); ++c) {
        const YalmColumnSchema& col = schema_.columns[c];
        if (col.is_pqc_encrypted) continue;
        if (size - pos < YalmChunkPrefix::SIZE) throw_corrupt("Section 1 chunk past end of section");
        uint8_t raw[YalmChunkPrefix::SIZE];
        read_at(oe.section1_offset + pos, raw, sizeof(raw));
        const YalmChunkPrefix head = YalmChunkPrefix::decode(raw);
        if (head.column_index != c) throw_corrupt("Section 1 chunk out of column order");
        const uint64_t byte_len = head.byte_len;
        if (byte_len > size - pos - YalmChunkPrefix::SIZE)
            throw_corrupt("Section 1 chunk past end of section");

        ChunkBytes chunk;
        chunk.col_index = static_cast<uint16_t>(c);
        chunk.type = col.type;
        const yalm::ColumnTypeInfo& type = *yalm::find_column_type(static_cast<uint8_t>(col.type));
        chunk.width = type.width;
        chunk.predicate_sees_value = type.predicate_sees_value;
        chunk.offset = oe.section1_offset + pos + YalmChunkPrefix::SIZE;
        chunk.bitmap_len = col.nullable ? bitmap_bytes : 0;
        chunk.value_count = rows;
        // Widths are at most 8 and rows at most 100000: no overflow.
        const uint64_t least = chunk.bitmap_len + rows * type.least_bytes;
        if (chunk.width != 0 ? byte_len != least : (byte_len < least || (rows == 0 && byte_len != 0)))
            throw_corrupt("Section 1 chunk length does not match row count");
        chunk.data_len = byte_len - chunk.bitmap_len;
        chunks.push_back(std::move(chunk));
        pos += YalmChunkPrefix::SIZE + byte_len;
    }
    return chunks;
}

namespace {

// A predicate's test: an equality given only as `equals` is compared
// directly, anything else goes through `test` (an empty one throws
// std::bad_function_call).
bool passes(const YalmPredicate& pred, int32_t v) {
    if (!pred.test && pred.equals) return v == *pred.equals;
    return pred.test(v);
}

}  // namespace

// A row survives when no predicate rejects it. A predicate on a column
// beyond the schema or on a PQC column is ignored; a null fails it; a STRING
// column has no int32 and passes every row that has a value.
std::vector<uint32_t> YalmReader::apply_predicates(std::vector<ChunkBytes>& chunks,
                                                   uint32_t rg_row_count, uint32_t first_row,
                                                   uint64_t row_limit,
                                                   const std::vector<YalmPredicate>& predicates) {
    std::vector<uint32_t> survivors;
    if (first_row >= rg_row_count) return survivors;
    if (predicates.empty()) {
        survivors.resize(std::min<uint64_t>(rg_row_count - first_row, row_limit));
        for (size_t k = 0; k < survivors.size(); ++k) survivors[k] = first_row + static_cast<uint32_t>(k);
        return survivors;
    }

    // The chunk each predicate reads: its column's, at the column's position
    // among the structural columns (walk_section1 made them correspond).
    struct Target {
        const YalmPredicate* pred;
        ChunkBytes* chunk;
    };
    std::vector<Target> targets;
    for (const YalmPredicate& pred : predicates) {
        ChunkBytes* chunk = nullptr;
        if (pred.col_index < schema_.columns.size() && !schema_.columns[pred.col_index].is_pqc_encrypted) {
            size_t position = 0;
            for (size_t c = 0; c < pred.col_index; ++c) position += !schema_.columns[c].is_pqc_encrypted;
            chunk = &chunks.at(position);
        }
        targets.push_back({&pred, chunk});
    }
    if (rg_row_count > 9) survivors.reserve(rg_row_count / 10);

    // One equality on an int32 column (INT32, DATE32) without nulls, the form
    // the Python binding builds: the values are compared as they are read, a
    // window at a time.
    if (targets.size() == 1 && targets[0].chunk != nullptr && !targets[0].pred->test &&
        targets[0].pred->equals && !targets[0].chunk->has_bitmap() &&
        targets[0].chunk->predicate_sees_value) {
        const ChunkBytes& c = *targets[0].chunk;
        const int32_t want = *targets[0].pred->equals;
        const uint64_t end = rg_row_count;
        const uint64_t window_rows = kReadWindowBytes / 4;
        std::vector<uint8_t> window(std::min(end > first_row ? end - first_row : 0, window_rows) * 4);
        for (uint64_t r = first_row; r < end && survivors.size() < row_limit;) {
            const uint64_t n = std::min(end - r, window_rows);
            read_at(c.offset + 4 * r, window.data(), 4 * n);
            const uint8_t* values = window.data();
            // Most windows hold no match: a branch-free pass finds out.
            bool any = false;
            for (uint64_t i = 0; i < n; ++i) any |= get_i32(values + 4 * i) == want;
            for (uint64_t i = 0; any && i < n; ++i) {
                if (get_i32(values + 4 * i) != want) continue;
                survivors.push_back(static_cast<uint32_t>(r + i));
                if (survivors.size() == row_limit) break;
            }
            r += n;
        }
        return survivors;
    }
    for (Target& t : targets)
        if (t.chunk != nullptr) t.chunk->load(*this, 0, rg_row_count - 1);

    for (uint32_t r = first_row; r < rg_row_count && survivors.size() < row_limit; ++r) {
        bool pass = true;
        for (const Target& t : targets) {
            if (t.chunk == nullptr) continue;
            const ChunkBytes& c = *t.chunk;
            if (c.is_null(r)) {
                pass = false;
                break;
            }
            if (c.width == 0) continue;  // a STRING carries no int32
            const int32_t seen = yalm::visit_column_type(c.type, [&](auto type) -> int32_t {
                using Row = decltype(type);
                if constexpr (Row::has_predicate_value) return Row::predicate_value(c.value(r));
                else return 0;
            });
            if (!passes(*t.pred, seen)) {
                pass = false;
                break;
            }
        }
        if (pass) survivors.push_back(r);
    }
    return survivors;
}

// The chunk's values for `rows`, nulls marked instead of given. A string
// chunk is walked to its end: its cells must be exactly one per row of the
// group and end exactly where the chunk does.
void YalmReader::extract_values(ChunkBytes& chunk, const std::vector<uint32_t>& rows,
                                RowGroupColumns::Chunk& out) {
    using Columns = RowGroupColumns;
    out.col_index = chunk.col_index;
    out.type = chunk.type;
    const size_t n = rows.size();
    chunk.load(*this, rows.front(), rows.back());
    auto mark_null = [&](size_t k) {
        if (out.states.empty()) out.states.assign(n, Columns::VALUE);
        out.states[k] = Columns::NULL_VALUE;
    };

    if (chunk.width != 0) {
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
        out.fixed.resize(n * w);
        for (size_t k = 0; k < n; ++k) {
            const uint32_t r = rows[k];
            if (chunk.is_null(r))
                mark_null(k);
            else
                std::memcpy(out.fixed.data() + k * w, chunk.value(r), w);
        }
        return;
    }

    // Strings: a uint32 length and the bytes, row after row; each step is
    // checked against the chunk's end. The chunk is read a window at a time.
    const uint64_t len = chunk.data_len;
    const uint64_t base = chunk.offset + chunk.bitmap_len;
    std::vector<uint8_t> window(std::min(len, kReadWindowBytes));
    uint64_t window_at = 0, window_len = 0;
    out.strings.offsets.reserve(n + 1);
    uint64_t pos = 0;   // start of string `next` in the chunk
    uint64_t next = 0;  // index of the string at pos
    uint64_t str_pos = 0;
    uint32_t str_len = 0;
    // Steps over strings next .. r, reading lengths from the window (kept in
    // locals: this runs once per string); the window moves on when a length
    // field leaves it.
    const auto step_through = [&](uint64_t r) {
        const uint8_t* w = window.data();
        uint64_t p = pos, i = next, sp = str_pos;
        uint32_t sl = str_len;
        uint64_t at = p - window_at, have = window_len;
        if (p < window_at || at > have) at = have = 0;
        while (i <= r) {
            // Runs of strings of one length (codes, say) are stepped over
            // eight at a time: the eight length fields are read at once and
            // all must equal the last length seen.
            const uint64_t step = yalm::StringCell::size(sl);
            while (i + kStringsPerStride <= r && i > 0 && have - at >= kStringsPerStride * step) {
                bool same = true;
                for (uint64_t j = 0; j < kStringsPerStride; ++j)
                    same &= yalm::StringCell::length_at(w + at + j * step) == sl;
                if (!same) break;
                p += kStringsPerStride * step;
                at += kStringsPerStride * step;
                i += kStringsPerStride;
            }
            if (have - at < yalm::StringCell::LENGTH_SIZE) {
                if (len - p < yalm::StringCell::LENGTH_SIZE) throw_corrupt(kStringCellsMismatch);
                window_at = p;
                window_len = std::min<uint64_t>(window.size(), len - p);
                read_at(base + p, window.data(), window_len);
                at = 0;
                have = window_len;
            }
            const uint32_t l = yalm::StringCell::length_at(w + at);
            if (l > len - p - yalm::StringCell::LENGTH_SIZE) throw_corrupt(kStringCellsMismatch);
            sp = p + yalm::StringCell::LENGTH_SIZE;
            sl = l;
            p += yalm::StringCell::size(l);
            at = std::min(at + yalm::StringCell::size(l), have);
            ++i;
        }
        pos = p;
        next = i;
        str_pos = sp;
        str_len = sl;
    };
    for (size_t k = 0; k < n; ++k) {
        const uint32_t r = rows[k];
        if (next <= r) step_through(r);
        if (chunk.is_null(r)) {
            mark_null(k);
            out.strings.append(nullptr, 0);
        } else if (str_pos >= window_at && str_pos + str_len <= window_at + window_len) {
            out.strings.append(window.data() + (str_pos - window_at), str_len);
        } else {  // not in the window: read on its own, straight into the result
            std::string& bytes = out.strings.bytes;
            const size_t at = bytes.size();
            bytes.resize(at + str_len);
            read_at(base + str_pos, bytes.data() + at, str_len);
            out.strings.offsets.push_back(bytes.size());
        }
    }
    if (next < chunk.value_count) step_through(chunk.value_count - 1);
    if (pos != len) throw_corrupt(kStringCellsMismatch);
}
