// YalmReader, clear columns: the chunk heads of a row group's Section 1 are
// walked and checked, and the matching rows' values are taken out of the
// chunks (fixed-width values by row, string cells by a cursor that walks the
// chunk). Filtering them is in yalm_reader_clear_filter.cpp.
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
            if (!yalm::compression::chunk_flags_fit(coding.flags, col.type))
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
            chunk.codec = coding.flags;
            chunk.offset = oe.section1_offset + pos + head_len;
            chunk.stored_len = head.byte_len - YalmChunkCoding::SIZE;
            // Nothing is allocated for a chunk beyond what its rows imply,
            // or for a string chunk beyond the stated limit; a stored chunk
            // holds its decoded bytes as they are.
            if (!chunk.blocked() && chunk.stored_len != byte_len) throw_corrupt(yalm::msg::kStoredChunkLength);
            if (chunk.width == 0 && chunk.blocked() && byte_len > YALM_MAX_COMPRESSED_STRING_CHUNK)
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
        if (c < next_column || c >= schema_.columns.size() || !schema_.columns[c].is_pqc_encrypted ||
            schema_.columns[c].sealed_pages())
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

void mark_null(YalmReader::RowGroupColumns::Chunk& out, size_t k, size_t n) {
    if (out.states.empty()) out.states.assign(n, YalmReader::RowGroupColumns::VALUE);
    out.states[k] = YalmReader::RowGroupColumns::NULL_VALUE;
}

}  // namespace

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
    if (w == 0 || chunk.blocked() || (chunk.loaded && chunk.loaded_first <= rows.front() && rows.back() <= chunk.loaded_last))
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
