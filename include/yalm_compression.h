// Compressed Section 1 chunks: a file whose clear columns' chunks are each
// compressed on its own carries major version 2, which readers that know
// only version 1 refuse. In such a file every clear column's chunk prefix is
// followed by a coding header (coding flags and decoded length) and the stored
// bytes; what the chunk decodes to is exactly a version-1 chunk's body
// (validity bitmap, then values). Presence chunks and Section 2 are never
// compressed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "yalm_coding.h"
#include "yalm_types.h"

// Major and minor version of a file with compressed chunks.
constexpr uint16_t YALM_VERSION_MAJOR_COMPRESSED = 2;
constexpr uint16_t YALM_VERSION_MINOR_COMPRESSED = 0;

// What a writer is asked for (YalmCompression::codec): its clear chunks
// stored as they are, or coded and compressed with zstd.
constexpr uint8_t YALM_CODEC_STORED = 0;
constexpr uint8_t YALM_CODEC_ZSTD = 1;

// The chunk's coding byte (YalmChunkCoding::flags), a set of flags. None:
// the stored bytes are the decoded bytes. BLOCKS: the stored bytes are a
// block index (a count, then one YalmBlockEntry per block) and then each
// block's bytes, in order; the blocks split the decoded bytes: the bitmap
// (if any) in blocks of its own that hold no rows, then the values,
// YALM_ROWS_PER_BLOCK rows a block, each block decodable on its own. BOUNDS
// (fixed-width columns, with BLOCKS): one YalmBlockStat per block after the
// entries, so that a filter term decodes only the blocks whose range may
// hold a match. Every other bit is refused, which refuses the codes of
// earlier unpublished writers too.
constexpr uint8_t YALM_CHUNK_BLOCKS = 0x10;
constexpr uint8_t YALM_CHUNK_BOUNDS = 0x20;

// A block's coding byte (the last byte of its entry), a set of flags applied
// in this order by the writer and undone in reverse by a reader: the values
// turned into another array (DICTIONARY, or DECIMAL then maybe DELTA, or
// DELTA), that array's fixed-width items byte-shuffled (SHUFFLED), the whole
// compressed as one zstd frame (COMPRESSED). No flag: the block's content is
// its values as they are (a string block's in split form).
constexpr uint8_t YALM_BLOCK_COMPRESSED = 0x01;
constexpr uint8_t YALM_BLOCK_SHUFFLED = 0x02;
constexpr uint8_t YALM_BLOCK_DICTIONARY = 0x04;
constexpr uint8_t YALM_BLOCK_DECIMAL = 0x08;
constexpr uint8_t YALM_BLOCK_DELTA = 0x10;
// The largest power of ten a DECIMAL block's floats are scaled by, and the
// largest magnitude of a scaled integer (every one converts to a double
// exactly).
constexpr uint8_t YALM_MAX_DECIMAL_SCALE = 9;
constexpr uint64_t YALM_MAX_DECIMAL_INTEGER = uint64_t{1} << 53;
// Rows of one value block: those of an encrypted column's page.
constexpr uint32_t YALM_ROWS_PER_BLOCK = YALM_ROWS_PER_PAGE;

// The most a STRING chunk may decode to when it is compressed. A reader
// allocates at most this much for a chunk before decompressing it; the
// writer stores a longer chunk uncompressed (its bytes are then in the file).
constexpr uint64_t YALM_MAX_COMPRESSED_STRING_CHUNK = uint64_t{1} << 28;

// Levels the writer accepts for zstd, and the one it uses by default.
constexpr int YALM_ZSTD_MIN_LEVEL = 1;
constexpr int YALM_ZSTD_MAX_LEVEL = 19;
constexpr int YALM_ZSTD_DEFAULT_LEVEL = 1;

// How a writer stores its clear columns' chunks.
struct YalmCompression {
    uint8_t codec = YALM_CODEC_STORED;  // STORED: no compression, a version-1 file
    int level = YALM_ZSTD_DEFAULT_LEVEL;
    // Chunks of fixed-width columns with more than one value block carry
    // each block's bounds (YALM_CHUNK_BOUNDS).
    bool block_statistics = true;

    bool enabled() const { return codec != YALM_CODEC_STORED; }
};

// Refuses (std::runtime_error) a codec other than STORED and ZSTD, and a
// zstd level outside YALM_ZSTD_MIN_LEVEL..YALM_ZSTD_MAX_LEVEL.
void yalm_check_compression(const YalmCompression& compression);

// Follows the chunk prefix in a version-2 file: the prefix's byte_len counts
// this header and the stored bytes.
struct YalmChunkCoding {
    static constexpr size_t SIZE = 9;
    uint8_t flags = 0;         // YALM_CHUNK_*
    uint64_t decoded_len = 0;  // bytes the chunk decodes to (bitmap, then values)

    void encode(uint8_t* out) const { yalm::le::FieldWriter(out).u8(flags).u64(decoded_len); }
    static YalmChunkCoding decode(const uint8_t* in) {
        yalm::le::FieldReader r(in, SIZE);
        YalmChunkCoding c;
        c.flags = r.u8();
        c.decoded_len = r.u64();
        return c;
    }
};

// The start of a blocked chunk's stored bytes: a u32 block count, then one
// entry per block; the blocks' stored bytes follow in block order.
struct YalmBlockEntry {
    static constexpr size_t SIZE = 13;
    uint32_t rows = 0;         // rows whose values the block holds (0: bitmap)
    uint32_t decoded_len = 0;  // bytes the block decodes to
    uint32_t stored_len = 0;   // bytes it is stored in
    uint8_t coding = 0;        // YALM_BLOCK_*

    void encode(uint8_t* out) const {
        yalm::le::FieldWriter(out).u32(rows).u32(decoded_len).u32(stored_len).u8(coding);
    }
    static YalmBlockEntry decode(const uint8_t* in) {
        yalm::le::FieldReader r(in, SIZE);
        YalmBlockEntry e;
        e.rows = r.u32();
        e.decoded_len = r.u32();
        e.stored_len = r.u32();
        e.coding = r.u8();
        return e;
    }
};
constexpr size_t YALM_BLOCK_COUNT_SIZE = 4;

// The bounds of one block's values (YALM_CHUNK_BOUNDS), filled as a row group's
// statistics entry is (has_min, has_max, then the two 8-byte bounds): over
// the block's rows that have a value; all zero for a bitmap block and for a
// block without such a row.
struct YalmBlockStat {
    static constexpr size_t SIZE = 18;
    static constexpr size_t BOUND_LEN = 8;
    uint8_t has_min = 0;
    uint8_t has_max = 0;
    uint8_t min_bytes[BOUND_LEN] = {};
    uint8_t max_bytes[BOUND_LEN] = {};

    void encode(uint8_t* out) const {
        yalm::le::FieldWriter(out).u8(has_min).u8(has_max).bytes(min_bytes, BOUND_LEN).bytes(max_bytes, BOUND_LEN);
    }
    static YalmBlockStat decode(const uint8_t* in) {
        yalm::le::FieldReader r(in, SIZE);
        YalmBlockStat e;
        e.has_min = r.u8();
        e.has_max = r.u8();
        r.bytes(e.min_bytes, BOUND_LEN);
        r.bytes(e.max_bytes, BOUND_LEN);
        return e;
    }
};

namespace yalm {
namespace compression {

inline bool is_blocked(uint8_t flags) { return (flags & YALM_CHUNK_BLOCKS) != 0; }
inline bool has_block_stats(uint8_t flags) { return (flags & YALM_CHUNK_BOUNDS) != 0; }
// Whether a chunk's coding byte is one a column of this type may have:
// none, BLOCKS, or (fixed width) BLOCKS and BOUNDS.
bool chunk_flags_fit(uint8_t flags, YalmColumnType type);
// Bytes of a blocked chunk's index for `count` blocks: the count, the
// entries and, with bounds, one YalmBlockStat per block.
inline uint64_t block_index_size(uint8_t flags, uint64_t count) {
    return YALM_BLOCK_COUNT_SIZE + count * (YalmBlockEntry::SIZE + (has_block_stats(flags) ? YalmBlockStat::SIZE : 0));
}

// One block of a blocked chunk, placed by the sums of the entries before it.
struct Block {
    uint64_t decoded_at = 0;  // within the chunk's decoded bytes
    uint64_t decoded_len = 0;
    uint64_t stored_at = 0;   // within the chunk's stored bytes
    uint64_t stored_len = 0;
    uint64_t first_row = 0;   // first row of a value block
    uint64_t rows = 0;
    uint8_t coding = 0;       // YALM_BLOCK_*
    YalmBlockStat stat;       // its bounds (YALM_CHUNK_BOUNDS; else none)
};

// The blocks of a blocked chunk of `stored_len` stored bytes, from its
// `count` index entries at `entries`. The blocks must cover the decoded
// bytes (`decoded_len`, already checked) and the stored bytes exactly; a
// block lies wholly in the bitmap (`bitmap_len` bytes; no rows) or wholly in
// the values, whose blocks hold all `row_count` rows of the column's `type`;
// each block's coding must be one its bytes may have. Refuses anything else
// with msg::kBlockIndexInvalid. With `stats` (the `count` YalmBlockStat
// entries after the block entries) each block's bounds are checked (flags 0
// or 1 and equal, none for a bitmap block, zero bytes where no bound or
// beyond the value's width) and kept.
std::vector<Block> parse_block_index(const uint8_t* entries, uint64_t count, uint64_t stored_len,
                                     uint64_t decoded_len, uint64_t bitmap_len, YalmColumnType type,
                                     uint64_t row_count, const uint8_t* stats = nullptr);

// A DICTIONARY block's content: `count` entries (fixed-width values, or
// string cells) and then one code per row, `code_width` bytes each, every
// one below `count` (checked).
struct Dictionary {
    uint32_t count = 0;
    uint8_t code_width = 0;
    const uint8_t* entries = nullptr;
    uint64_t entries_len = 0;
    const uint8_t* codes = nullptr;
    uint32_t code(uint64_t row) const {
        const uint8_t* p = codes + row * code_width;
        return code_width == 1 ? p[0] : code_width == 2 ? yalm::le::get_u16(p) : yalm::le::get_u32(p);
    }
};

// A value block stored with YALM_BLOCK_DICTIONARY: its content decoded into
// `scratch` and parsed, every check of decode_block made on the way; false
// (nothing read) for a block of another coding.
bool dictionary_block(const uint8_t* stored, const Block& block, YalmColumnType type,
                      std::vector<uint8_t>& scratch, Dictionary& dict);
// The decoded bytes of a dictionary block's rows into `out`.
void expand_dictionary(const Dictionary& dict, const Block& block, YalmColumnType type, std::vector<uint8_t>& out);

// Decodes one block (its stored bytes at `stored`) into `out`: exactly its
// decoded_len bytes, or a "Corrupt file: ..." error. A block within the
// bitmap (`bitmap_len` bytes) is bitmap bytes; the others are values of
// `type`.
void decode_block(const uint8_t* stored, const Block& block, uint64_t bitmap_len, YalmColumnType type,
                  std::vector<uint8_t>& out);

// The coding header and stored bytes of a chunk of `type` whose decoded
// bytes are `head` (the bitmap, if any) then `data` (the values of
// `row_count` rows). Coded in blocks, each block in whichever of its
// codings is the smallest, when compression is enabled and that makes the
// chunk smaller; else stored as is. With `value_block_stats` (one per value
// block) and compression.block_statistics the chunk carries them.
std::vector<uint8_t> encode_chunk(const YalmCompression& compression, const std::vector<uint8_t>& head,
                                  const std::vector<uint8_t>& data, uint32_t row_count, YalmColumnType type,
                                  const std::vector<YalmBlockStat>* value_block_stats = nullptr);

// One zstd frame of `len` bytes at `src` at `level`, declaring its content
// size and carrying its checksum, appended to `out`; its size.
size_t append_zstd_frame(int level, const uint8_t* src, size_t len, std::vector<uint8_t>& out);
// Decodes exactly one such frame (`stored_len` bytes) into `out`, which gets
// `decoded_len` bytes; anything else is refused as a compressed block's
// frame is refused.
void decode_zstd_frame(const uint8_t* stored, uint64_t stored_len, uint64_t decoded_len, std::vector<uint8_t>& out);

// "zstd" for a chunk coding that compresses, "" for a stored chunk.
std::string codec_name(uint8_t flags);

// The compression a writer is asked for by name: "zstd" at `level`,
// checked as yalm_check_compression checks it; any other name is refused
// ("Unknown compression: NAME (known: zstd)").
YalmCompression named_compression(const std::string& codec, int level);

}  // namespace compression
}  // namespace yalm
