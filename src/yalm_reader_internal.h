// Private to the reader's sources: the shared checks and constants, and the
// types one row group's scan passes between them (declared in
// yalm_reader.h, defined here).
#pragma once

#include <openssl/crypto.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "yalm_bounds.h"
#include "yalm_messages.h"
#include "yalm_reader.h"

namespace yalm {
namespace reader_detail {

using yalm::le::get_i32;

// The most one pread is asked for (Linux moves at most about 2 GiB per call).
constexpr uint64_t kMaxReadBytes = uint64_t{1} << 30;
// Strings stepped over at once when their lengths are all equal.
constexpr uint64_t kStringsPerStride = 8;
// Tables and long chunks are read through a window of this size rather than
// into a buffer of their own size: a buffer that large would come fresh from
// the system, page by page, on every open and query.
constexpr uint64_t kReadWindowBytes = 64 * 1024;
// Values of rows spread thinly over a stored fixed-width chunk are read in
// runs: two rows whose values lie closer than this share one read, farther
// ones are read apart. Copying a few kilobytes costs about what one more
// read call costs.
constexpr uint64_t kSparseReadGapBytes = 4 * 1024;
// A filter term that walks a string chunk's cells notes where every this
// many-th cell starts, so that the values of the rows that pass are found
// from the nearest note instead of walking every cell again.
constexpr uint32_t kCellMarkRows = 16;
static_assert((kCellMarkRows & (kCellMarkRows - 1)) == 0, "a power of two: rows are marked by a mask");
// Bytes read past a string chunk's cells when its cells are read whole: a
// cell's first word can then be loaded whole, however short the cell.
constexpr uint64_t kCellsSlackBytes = sizeof(uint64_t);
// Row number within its page: the low 12 bits (4096 rows per page).
static_assert(YALM_ROWS_PER_PAGE == 4096, "page arithmetic assumes 4096 rows per page");

// Refuses the file: `message` is one of the "Corrupt file: ..." texts of
// yalm_messages.h.
using yalm::throw_corrupt;

// The length of the string cell at `pos` of the `size` bytes at p, checked
// to fit in them.
inline uint32_t checked_cell_length(const uint8_t* p, uint64_t size, uint64_t pos) {
    using yalm::StringCell;
    if (size - pos < StringCell::LENGTH_SIZE) throw_corrupt(yalm::msg::kStringCellsMismatch);
    const uint32_t len = StringCell::length_at(p + pos);
    if (len > size - pos - StringCell::LENGTH_SIZE) throw_corrupt(yalm::msg::kStringCellsMismatch);
    return len;
}

// Steps from cell `next`, which starts at `pos`, to cell `row` (not before
// it), each cell checked on the way; returns the length of cell `row`, where
// `pos` and `next` then stand.
inline uint32_t step_to_cell(const uint8_t* p, uint64_t size, uint64_t& pos, uint64_t& next, uint64_t row) {
    for (; next < row; ++next) pos += yalm::StringCell::size(checked_cell_length(p, size, pos));
    return checked_cell_length(p, size, pos);
}

// Whether the kStringsPerStride cells starting `step` bytes apart from `at`
// all have length `len` (their length fields must lie in the buffer).
inline bool lengths_repeat(const uint8_t* at, uint64_t step, uint32_t len) {
    bool same = true;
    for (uint64_t j = 0; j < kStringsPerStride; ++j) same &= yalm::StringCell::length_at(at + j * step) == len;
    return same;
}

// Whether [offset, offset + len) lies within [0, limit), without overflow.
inline bool fits(uint64_t offset, uint64_t len, uint64_t limit) {
    return offset <= limit && len <= limit - offset;
}

// The fewest bytes one row takes in a written row group: every structural
// column stores at least a 4- or 8-byte value (a string at least its 32-bit
// length) and every PQC column a whole slot. 0 for a schema without columns.
// With compressed chunks a clear column's values may take next to nothing:
// only the slots count.
inline uint64_t min_row_bytes(const YalmSchema& schema, bool compressed_chunks = false) {
    uint64_t n = 0;
    for (const YalmColumnSchema& col : schema.columns) {
        if (col.sealed_pages())
            continue;  // a page packs and may compress its values
        if (col.is_pqc_encrypted)
            n += yalm_slot_size(col.max_value_bytes);
        else if (!compressed_chunks)
            n += yalm::find_column_type(static_cast<uint8_t>(col.type))->least_bytes;
    }
    return n;
}

// The length of a value without its trailing zero bytes (the padding of its
// slot), found a word and more at a time.
inline size_t trimmed_length(const uint8_t* p, size_t len) {
    while (len >= 32) {  // four words at a time: values are short, padding long
        uint64_t w[4];
        std::memcpy(w, p + len - 32, 32);
        if ((w[0] | w[1] | w[2] | w[3]) != 0) break;
        len -= 32;
    }
    while (len >= 8) {
        uint64_t word;
        std::memcpy(&word, p + len - 8, 8);
        if (word != 0) break;
        len -= 8;
    }
    while (len > 0 && p[len - 1] == 0) --len;
    return len;
}

// Whether any of the n flags at p is set, a word at a time.
inline bool any_set(const uint8_t* p, size_t n) {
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

}  // namespace reader_detail
}  // namespace yalm

// A structural chunk of one row group's Section 1, found by walking the chunk
// heads. Its bytes are read only when a predicate or the result needs them,
// and for a fixed-width column only the rows asked for.
struct YalmReader::ChunkBytes {
    uint16_t col_index = 0;
    YalmColumnType type{};
    uint64_t width = 0;        // bytes per value of a fixed-width type, else 0
    uint64_t offset = 0;       // file offset of the chunk's bytes: bitmap, then values
    uint64_t bitmap_len = 0;   // 0 when the chunk has no bitmap
    uint64_t data_len = 0;     // bytes after the bitmap
    uint64_t value_count = 0;  // the row group's row count: one value (or cell) per row
    uint64_t end = 0;          // file offset just past the chunk

    // A chunk with a coding header (compressed file): `offset` is then that
    // of its stored bytes, `codec` its coding flags (YALM_CHUNK_*).
    bool coded = false;
    uint8_t codec = 0;
    uint64_t stored_len = 0;
    // A blocked chunk: its block index, read on the first read, and each
    // block decoded on the first read that wants its bytes.
    mutable std::vector<yalm::compression::Block> blocks;
    mutable bool index_ready = false;
    mutable std::vector<std::vector<uint8_t>> block_bytes;
    // Per block: not decoded yet, decoded and kept in block_bytes, or
    // decoded straight into a load's buffer (counted once however often).
    static constexpr uint8_t kBlockUnread = 0, kBlockKept = 1, kBlockPassedOn = 2;
    mutable std::vector<uint8_t> block_ready;
    mutable uint64_t blocks_decoded = 0;

    bool blocked() const { return coded && yalm::compression::is_blocked(codec); }

    void load_index(const YalmReader& reader) const {
        if (index_ready) return;
        // walk_section1 checked that the stored bytes hold the count.
        uint8_t raw[YALM_BLOCK_COUNT_SIZE];
        reader.read_at(offset, raw, sizeof(raw));
        const uint64_t count = yalm::le::get_u32(raw);
        const bool with_stats = yalm::compression::has_block_stats(codec);
        const uint64_t per_block = YalmBlockEntry::SIZE + (with_stats ? YalmBlockStat::SIZE : 0);
        if (count == 0 || count > (stored_len - YALM_BLOCK_COUNT_SIZE) / per_block)
            yalm::reader_detail::throw_corrupt(yalm::msg::kBlockIndexInvalid);
        // The entries and, after them, the blocks' bounds, in one read.
        std::vector<uint8_t> entries(count * per_block);
        reader.read_at(offset + YALM_BLOCK_COUNT_SIZE, entries.data(), entries.size());
        blocks = yalm::compression::parse_block_index(
            entries.data(), count, stored_len, bitmap_len + data_len, bitmap_len, type, value_count,
            with_stats ? entries.data() + count * YalmBlockEntry::SIZE : nullptr);
        block_bytes.resize(blocks.size());
        block_ready.assign(blocks.size(), 0);
        index_ready = true;
    }

    // Whether block i's bounds (the index loaded) prove that none of its
    // rows passes `term` on this chunk's column; never for a chunk without
    // block statistics.
    bool block_excluded(size_t i, const yalm::FilterTerm& term) const {
        if (!has_block_stats()) return false;
        const YalmBlockStat& st = blocks[i].stat;
        return yalm::bounds_exclude_term(type, st.has_min != 0, st.has_max != 0, st.min_bytes, st.max_bytes, term);
    }
    bool has_block_stats() const { return coded && yalm::compression::has_block_stats(codec); }

    // Block i's decoded bytes (the index loaded).
    const std::vector<uint8_t>& block(const YalmReader& reader, size_t i) const {
        if (block_ready[i] != kBlockKept) {
            const yalm::compression::Block& b = blocks[i];
            if (block_ready[i] == kBlockUnread) reader.charge_decoded(b.decoded_len);
            std::vector<uint8_t> stored(b.stored_len);
            reader.read_at(offset + b.stored_at, stored.data(), stored.size());
            yalm::compression::decode_block(stored.data(), b, bitmap_len, type, block_bytes[i]);
            if (block_ready[i] == kBlockUnread) ++blocks_decoded;
            block_ready[i] = kBlockKept;
        }
        return block_bytes[i];
    }

    // Value block i's dictionary (the index loaded), its content decoded
    // into a buffer of the thread's (valid until the next call on this
    // thread) and checked; false (nothing decoded) for a block coded
    // otherwise or decoded already. Counted as decoding the block.
    bool dictionary(const YalmReader& reader, size_t i, yalm::compression::Dictionary& dict) const {
        const yalm::compression::Block& b = blocks[i];
        if (block_ready[i] != kBlockUnread || (b.coding & YALM_BLOCK_DICTIONARY) == 0) return false;
        thread_local std::vector<uint8_t> stored, content;
        reader.charge_decoded(b.decoded_len);
        stored.resize(b.stored_len);
        reader.read_at(offset + b.stored_at, stored.data(), stored.size());
        yalm::compression::dictionary_block(stored.data(), b, type, content, dict);
        ++blocks_decoded;
        block_ready[i] = kBlockPassedOn;
        return true;
    }

    // Keeps block i's rows, expanded from its dictionary: they are wanted.
    void keep_dictionary(size_t i, const yalm::compression::Dictionary& dict) const {
        yalm::compression::expand_dictionary(dict, blocks[i], type, block_bytes[i]);
        block_ready[i] = kBlockKept;
    }

    // The thread's buffer that pass_on_block decodes into.
    static std::vector<uint8_t>& passed_on_bytes() {
        thread_local std::vector<uint8_t> bytes;
        return bytes;
    }

    // Block i decoded into a buffer of the thread's, valid until the next
    // call on this thread, and not kept (block() decodes it again if asked,
    // unless keep_passed_on takes it first).
    const uint8_t* pass_on_block(const YalmReader& reader, size_t i) const {
        thread_local std::vector<uint8_t> stored;
        std::vector<uint8_t>& bytes = passed_on_bytes();
        const yalm::compression::Block& b = blocks[i];
        if (block_ready[i] == kBlockUnread) reader.charge_decoded(b.decoded_len);
        stored.resize(b.stored_len);
        reader.read_at(offset + b.stored_at, stored.data(), stored.size());
        yalm::compression::decode_block(stored.data(), b, bitmap_len, type, bytes);
        if (block_ready[i] == kBlockUnread) ++blocks_decoded;
        if (block_ready[i] != kBlockKept) block_ready[i] = kBlockPassedOn;
        return bytes.data();
    }

    // Keeps block i, which pass_on_block decoded last on this thread, as if
    // block() had decoded it: its rows are wanted again.
    void keep_passed_on(size_t i) const {
        if (block_ready[i] == kBlockKept) return;
        block_bytes[i].swap(passed_on_bytes());
        block_ready[i] = kBlockKept;
    }

    // Reads `len` bytes at `at` within the chunk's bitmap-then-values bytes.
    void read(const YalmReader& reader, uint64_t at, void* out, uint64_t len) const {
        if (!blocked()) {
            reader.read_at(offset + at, out, len);
            return;
        }
        {
            load_index(reader);
            const uint64_t total = bitmap_len + data_len;
            if (at > total || len > total - at) yalm::reader_detail::throw_corrupt(yalm::msg::kShortRead);
            // The blocks that hold [at, at + len), each decoded once.
            size_t i = std::upper_bound(blocks.begin(), blocks.end(), at,
                                        [](uint64_t a, const yalm::compression::Block& b) { return a < b.decoded_at; }) -
                       blocks.begin() - 1;
            uint8_t* dst = static_cast<uint8_t*>(out);
            while (len != 0) {
                const yalm::compression::Block& b = blocks[i];
                const uint64_t from = at - b.decoded_at, n = std::min(len, b.decoded_len - from);
                if (width != 0 && block_ready[i] == kBlockUnread && from == 0 && n == b.decoded_len) {
                    // A fixed-width block wanted whole goes straight to `out`,
                    // not kept: nothing rereads rows a load has.
                    std::memcpy(dst, pass_on_block(reader, i), n);
                } else {
                    std::memcpy(dst, block(reader, i).data() + from, n);
                }
                dst += n;
                at += n;
                len -= n;
                ++i;
            }
        }
    }

    // What has been read: the bitmap from byte bitmap_first, the values of a
    // fixed-width type from row value_first. (Strings are read as they are
    // walked.)
    std::vector<uint8_t> bitmap;
    uint64_t bitmap_first = 0;
    yalm::ByteBuffer values;  // written whole by each load
    uint64_t value_first = 0;
    // A string chunk's cells (data_len bytes, then kCellsSlackBytes zeros),
    // when a filter term read them whole and walked them, checking every
    // cell (cells_read); where every kCellMarkRows-th cell starts, noted by
    // that walk.
    yalm::ByteBuffer cells;
    std::vector<uint64_t> cell_marks;
    bool cells_read = false;
    bool loaded = false;
    uint32_t loaded_first = 0, loaded_last = 0;
    bool bitmap_whole = false;  // the bitmap read whole by load_bitmap

    // Where the loaded bitmap (from byte bitmap_first) and values (from row
    // value_first) are: in `bitmap` and `values`.
    const uint8_t* bitmap_at = nullptr;
    const uint8_t* values_at = nullptr;

    bool has_bitmap() const { return bitmap_len != 0; }
    bool is_null(uint32_t r) const {
        return has_bitmap() && !((bitmap_at[(r >> 3) - bitmap_first] >> (r & 7)) & 1);
    }
    const uint8_t* value(uint64_t r) const { return values_at + (r - value_first) * width; }

    // Whether rows [0, rows) are loaded (values and bitmap).
    bool loaded_whole(uint32_t rows) const {
        return rows == 0 || (loaded && loaded_first == 0 && rows - 1 <= loaded_last);
    }

    // The bitmap of rows [0, rows), read whole (is_null then answers for any
    // of them), unless a load has it.
    void load_bitmap(const YalmReader& reader, uint32_t rows) {
        if (!has_bitmap() || rows == 0 || loaded_whole(rows) || bitmap_whole) return;
        bitmap_first = 0;
        bitmap.resize(((rows - 1) >> 3) + 1);
        read(reader, 0, bitmap.data(), bitmap.size());
        bitmap_at = bitmap.data();
        bitmap_whole = true;
    }

    // Calls f(values, first, n) over the values of rows [0, rows) of a
    // fixed-width chunk, a piece at a time: a window of the file or a block
    // as it is decoded, in a buffer reused from piece to piece, so that a
    // chunk that is only tested is never held whole; the whole at once where
    // it is loaded or decoded whole anyway.
    // A block for which `skip(i)` holds is neither decoded nor passed to f.
    // Where f returns true for a block it decoded (rows of it passed, which
    // the result or the next term reads again), the block is kept.
    template <typename F, typename Skip>
    void scan_values(const YalmReader& reader, uint32_t rows, F&& f, Skip&& skip) {
        if (rows == 0) return;
        if (loaded_whole(rows)) {
            load(reader, 0, rows - 1);
            f(value(0), 0u, rows);
            return;
        }
        if (blocked()) {
            load_index(reader);
            for (size_t i = 0; i < blocks.size(); ++i) {
                const yalm::compression::Block& b = blocks[i];
                if (b.rows == 0) continue;  // the bitmap's
                if (skip(i)) continue;
                const bool kept = block_ready[i] == kBlockKept;
                const uint8_t* bytes = kept ? block_bytes[i].data() : pass_on_block(reader, i);
                if constexpr (std::is_same_v<decltype(f(bytes, 0u, 0u)), bool>) {
                    if (f(bytes, static_cast<uint32_t>(b.first_row), static_cast<uint32_t>(b.rows)) && !kept)
                        keep_passed_on(i);
                } else {
                    f(bytes, static_cast<uint32_t>(b.first_row), static_cast<uint32_t>(b.rows));
                }
            }
            return;
        }
        const uint32_t per_window = static_cast<uint32_t>(std::max<uint64_t>(1, yalm::reader_detail::kReadWindowBytes / width));
        yalm::ByteBuffer window(std::min(rows, per_window) * width);
        for (uint32_t first = 0; first < rows;) {
            const uint32_t n = std::min(rows - first, per_window);
            read(reader, bitmap_len + uint64_t{first} * width, window.data(), uint64_t{n} * width);
            f(static_cast<const uint8_t*>(window.data()), first, n);
            first += n;
        }
    }
    template <typename F>
    void scan_values(const YalmReader& reader, uint32_t rows, F&& f) {
        scan_values(reader, rows, std::forward<F>(f), [](size_t) { return false; });
    }

    // Reads what rows [first, last] need, unless it was read before.
    void load(const YalmReader& reader, uint32_t first, uint32_t last) {
        if (loaded && loaded_first <= first && last <= loaded_last) return;
        if (has_bitmap()) {
            bitmap_first = first >> 3;
            bitmap.resize((last >> 3) + 1 - bitmap_first);
            read(reader, bitmap_first, bitmap.data(), bitmap.size());
            bitmap_at = bitmap.data();
            bitmap_whole = false;
        }
        if (width != 0) {
            const uint64_t end = std::min<uint64_t>(uint64_t{last} + 1, value_count);
            value_first = std::min<uint64_t>(first, end);
            values.resize((end - value_first) * width);
            read(reader, bitmap_len + value_first * width, values.data(), values.size());
            values_at = values.data();
        }
        loaded = true;
        loaded_first = first;
        loaded_last = last;
    }
};

struct YalmReader::PageExtent {
    uint64_t slots_offset;  // file offset of the page's first value slot (page mode: of its ciphertext)
    uint32_t row_count;
    uint32_t sealed_len = 0;  // page mode: the ciphertext's length (its tag follows)
};

// Per-thread buffers of the page decryption.
struct YalmReader::Scratch {
    // The runs of slots read from one page, each stored from byte `at` of
    // `slots`.
    struct Run {
        uint32_t first, last;
        uint64_t at;
    };
    std::vector<Run> runs;
    std::vector<uint8_t> slots;  // ciphertext and tags of one page's runs
    std::vector<uint64_t> slot_at;  // per matching row of the page: its slot in `slots`
    std::vector<uint8_t> plain;  // the values of one group being decrypted
    ~Scratch() {
        if (!plain.empty()) OPENSSL_cleanse(plain.data(), plain.size());
    }
};

// What a filter with terms on PQC columns has decided of one row group so
// far. Each group of the filter with such terms keeps the rows its clear
// terms passed, then, a round at a time, only those its next PQC term passes
// too, over that column decrypted for them; the values decrypted are kept,
// so that no value is decrypted twice in the row group.
struct YalmReader::EncryptedFilter {
    struct Group {
        std::vector<const yalm::FilterTerm*> terms;  // its terms on PQC columns, in order
        size_t next = 0;                             // the next of them to evaluate
        std::vector<uint8_t> alive;                  // per row: kept by its terms so far
    };
    std::vector<Group> groups;  // the filter's groups with a PQC term
    std::vector<uint8_t> pass;  // per row: passes a group without one
    uint64_t row_limit = 0;     // the most rows the group may keep
    // Per PQC column (by position among them): the rows decrypted so far,
    // ascending, and their values (trailing zero bytes removed).
    struct Known {
        std::vector<uint32_t> rows;
        Strings values;
        std::vector<uint8_t> missing;  // one flag per row; empty when none is missing
        ~Known() { wipe(); }
        // Adds the values of `more_rows` (ascending, none known yet).
        void merge(const std::vector<uint32_t>& more_rows, Strings& more, const std::vector<uint8_t>& more_missing);
        // The values of `of` (ascending, every one known), with their missing
        // flags (left empty when none is missing).
        void select(const std::vector<uint32_t>& of, Strings& out, std::vector<uint8_t>& out_missing) const;
        // The position of row r in `rows`, looked for from `from` on.
        size_t find(uint32_t r, size_t from) const;
        bool is_missing(size_t k) const { return !missing.empty() && missing[k] != 0; }
        void wipe() {
            if (!values.bytes.empty()) OPENSSL_cleanse(values.bytes.data(), values.bytes.size());
        }
    };
    std::vector<Known> known;
    // Per PQC column: the rows the running decryption (a round's or the
    // result's) decrypts, which its plan points to.
    std::vector<std::vector<uint32_t>> wanted;
};

// One row group on its way through a scan: the matching rows and their
// structural values from Section 1, then one decryption task per page of a
// PQC column that holds matching rows. Tasks run on any thread; each writes
// only its own entry. Errors are kept per task and reported in task order
// (columns in schema order, pages ascending), as a scan page by page would
// meet them.
struct YalmReader::PreparedGroup {
    const YalmRGOffsetEntry* oe = nullptr;
    uint64_t rg_end = 0;
    uint32_t rg_row_count = 0;
    uint16_t section1_padding = 0;  // from the row group's header
    std::vector<bool> decrypt_columns;  // the scope's
    RowGroupColumns columns;

    struct ColumnPlan {
        uint16_t col_index = 0;
        size_t pqc_pos = 0;  // position among the PQC columns
        uint64_t slot_width = 0;
        bool sealed_pages = false;  // page mode: each page one message
        uint64_t presence_offset = 0;  // the body of its presence chunk, 0: none
        std::vector<PageExtent> pages;
        std::exception_ptr locate_error;  // raised by the column's first task
        const std::vector<uint32_t>* rows = nullptr;  // the rows its tasks decrypt, ascending
    };
    struct PageTask {
        size_t plan = 0;
        uint32_t page = 0;
        size_t begin = 0, end = 0;  // positions in its plan's rows
        std::exception_ptr error;
        bool counted = false;  // the page's bytes were read (for s2_bytes_read)
        std::string plaintext;  // the values one after another
        std::vector<uint32_t> lengths;
        // One flag per row of the task, set where the value is missing;
        // empty when the column has no presence chunk.
        std::vector<uint8_t> missing;
    };
    // Per PQC column, the body of its presence chunk (0: none).
    std::vector<uint64_t> presence_at;
    std::vector<ColumnPlan> plans;
    std::vector<PageTask> tasks;
    // Set while a filter with terms on PQC columns decides the rows, which
    // reads `chunks`, Section 1 as walked, again once they are decided.
    std::unique_ptr<EncryptedFilter> encrypted;
    std::vector<ChunkBytes> chunks;
    // Tasks after the first failed one need not run: their errors could not
    // be the first.
    std::atomic<size_t> first_failed{std::numeric_limits<size_t>::max()};

    void reset() {
        columns.rows.clear();
        columns.chunks.clear();
        columns.pqc.clear();
        columns.pqc_missing.clear();
        presence_at.clear();
        clear_tasks();
        encrypted.reset();
        chunks.clear();
    }
    void clear_tasks() {
        plans.clear();
        tasks.clear();
        first_failed = std::numeric_limits<size_t>::max();
    }
};

