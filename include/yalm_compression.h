// Compressed Section 1 chunks: a file whose clear columns' chunks are each
// compressed on its own carries major version 2, which readers that know
// only version 1 refuse. In such a file every clear column's chunk prefix is
// followed by a coding header (codec and decoded length) and the stored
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

// Codec byte of a chunk's coding header.
constexpr uint8_t YALM_CODEC_STORED = 0;  // the decoded bytes as they are
constexpr uint8_t YALM_CODEC_ZSTD = 1;    // one zstd frame declaring its content size
// One zstd frame as for ZSTD, of the bitmap then the values byte-shuffled:
// byte j of value i at j x n + i (n values). Integer columns only: the high
// bytes of nearby integers then form long runs.
constexpr uint8_t YALM_CODEC_ZSTD_SHUFFLED = 2;

// Blocked codecs: the stored bytes are a block index (YalmBlockIndex) and
// then one zstd frame per block, as for ZSTD, each decodable on its own. The
// blocks split the decoded bytes in order: the bitmap (if any) first, in
// blocks of its own that hold no rows, then the values, YALM_ROWS_PER_BLOCK
// rows a block. A query that wants a few rows decodes only their blocks.
// With BLOCKS_SHUFFLED the values of each value block are byte-shuffled
// within the block, as for ZSTD_SHUFFLED (integer columns only). A STRING
// column's value block (BLOCKS) is compressed as its cells' lengths,
// byte-shuffled, then the strings' bytes.
constexpr uint8_t YALM_CODEC_ZSTD_BLOCKS = 3;
constexpr uint8_t YALM_CODEC_ZSTD_BLOCKS_SHUFFLED = 4;
// Blocked codecs with statistics: as ZSTD_BLOCKS and ZSTD_BLOCKS_SHUFFLED
// (fixed-width columns; shuffled: integer columns only), with the minimum and
// maximum of each block's values (YalmBlockStat, one per block, after the
// block entries), so that a filter term decodes only the blocks whose range
// may hold a match. Readers that know only codecs 0 to 4 refuse them.
constexpr uint8_t YALM_CODEC_ZSTD_BLOCKS_STATS = 5;
constexpr uint8_t YALM_CODEC_ZSTD_BLOCKS_SHUFFLED_STATS = 6;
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
    // Blocked chunks of fixed-width columns carry each block's bounds
    // (codecs 5 and 6); off, they are written as codecs 3 and 4 (as files
    // written before block statistics were).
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
    uint8_t codec = YALM_CODEC_STORED;
    uint64_t decoded_len = 0;  // bytes the chunk decodes to (bitmap, then values)

    void encode(uint8_t* out) const { yalm::le::FieldWriter(out).u8(codec).u64(decoded_len); }
    static YalmChunkCoding decode(const uint8_t* in) {
        yalm::le::FieldReader r(in, SIZE);
        YalmChunkCoding c;
        c.codec = r.u8();
        c.decoded_len = r.u64();
        return c;
    }
};

// The start of a blocked chunk's stored bytes: a u32 block count, then one
// entry per block; the frames follow in block order.
struct YalmBlockEntry {
    static constexpr size_t SIZE = 12;
    uint32_t rows = 0;         // rows whose values the block holds (0: bitmap)
    uint32_t decoded_len = 0;  // bytes the block decodes to
    uint32_t stored_len = 0;   // bytes of its frame

    void encode(uint8_t* out) const { yalm::le::FieldWriter(out).u32(rows).u32(decoded_len).u32(stored_len); }
    static YalmBlockEntry decode(const uint8_t* in) {
        yalm::le::FieldReader r(in, SIZE);
        YalmBlockEntry e;
        e.rows = r.u32();
        e.decoded_len = r.u32();
        e.stored_len = r.u32();
        return e;
    }
};
constexpr size_t YALM_BLOCK_COUNT_SIZE = 4;

// The bounds of one block's values (codecs 5 and 6), filled as a row group's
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

inline bool has_block_stats(uint8_t codec) {
    return codec == YALM_CODEC_ZSTD_BLOCKS_STATS || codec == YALM_CODEC_ZSTD_BLOCKS_SHUFFLED_STATS;
}
inline bool is_blocked(uint8_t codec) {
    return codec == YALM_CODEC_ZSTD_BLOCKS || codec == YALM_CODEC_ZSTD_BLOCKS_SHUFFLED || has_block_stats(codec);
}
inline bool is_shuffled(uint8_t codec) {
    return codec == YALM_CODEC_ZSTD_SHUFFLED || codec == YALM_CODEC_ZSTD_BLOCKS_SHUFFLED ||
           codec == YALM_CODEC_ZSTD_BLOCKS_SHUFFLED_STATS;
}
// Whether a column of this type has its values byte-shuffled (the shuffled
// codecs): the integer types, whose nearby values share their high bytes.
inline bool shuffles_values(YalmColumnType type) {
    return type == YalmColumnType::INT32 || type == YalmColumnType::INT64 || type == YalmColumnType::DATE32;
}
// Bytes of a blocked chunk's index for `count` blocks: the count, the
// entries and, with statistics, one YalmBlockStat per block.
inline uint64_t block_index_size(uint8_t codec, uint64_t count) {
    return YALM_BLOCK_COUNT_SIZE + count * (YalmBlockEntry::SIZE + (has_block_stats(codec) ? YalmBlockStat::SIZE : 0));
}

// One block of a blocked chunk, placed by the sums of the entries before it.
struct Block {
    uint64_t decoded_at = 0;  // within the chunk's decoded bytes
    uint64_t decoded_len = 0;
    uint64_t stored_at = 0;   // within the chunk's stored bytes
    uint64_t stored_len = 0;
    uint64_t first_row = 0;   // first row of a value block
    uint64_t rows = 0;
    YalmBlockStat stat;       // its bounds (codecs 5 and 6; else none)
};

// The blocks of a blocked chunk of `stored_len` stored bytes, from its
// `count` index entries at `entries`. The blocks must cover the decoded
// bytes (`decoded_len`, already checked) and the stored bytes exactly; a
// block lies wholly in the bitmap (`bitmap_len` bytes; no rows) or wholly in
// the values, whose blocks hold all `row_count` rows, each of `width` bytes
// (0: strings, at least a 4-byte length each). Refuses anything else with
// msg::kBlockIndexInvalid. With `stats` (codecs 5 and 6: the `count`
// YalmBlockStat entries after the block entries) each block's bounds are
// checked (flags 0 or 1 and equal, none for a bitmap block, zero bytes where
// no bound or beyond a `width`-byte value) and kept; the entries' sizes are
// counted in the stored bytes before the frames.
std::vector<Block> parse_block_index(const uint8_t* entries, uint64_t count, uint64_t stored_len,
                                     uint64_t decoded_len, uint64_t bitmap_len, uint64_t width,
                                     uint64_t row_count, const uint8_t* stats = nullptr);

// Decodes one block's frame (`stored`, block.stored_len bytes) as
// decode_chunk does, a value block of a BLOCKS_SHUFFLED chunk shuffled back
// with `width`.
void decode_block(uint8_t codec, const uint8_t* stored, const Block& block, uint64_t bitmap_len, uint64_t width,
                  std::vector<uint8_t>& out);

// The coding header and stored bytes of a chunk whose decoded bytes are
// `head` (the bitmap, if any) then `data` (the values). Compressed when that
// is allowed and makes the chunk smaller, else stored as is; with
// `shuffle_width` (an integer type's width; 0: none) the values are
// byte-shuffled first (YALM_CODEC_ZSTD_SHUFFLED).
// A chunk of more than YALM_ROWS_PER_BLOCK rows (`row_count`) is blocked;
// `value_width` is the bytes of one value (0: string cells). With
// `value_block_stats` (one per value block of YALM_ROWS_PER_BLOCK rows) and
// compression.block_statistics, a blocked chunk carries them (codec 5, or 6
// when shuffled).
std::vector<uint8_t> encode_chunk(const YalmCompression& compression, const std::vector<uint8_t>& head,
                                  const std::vector<uint8_t>& data, uint32_t row_count, size_t value_width,
                                  size_t shuffle_width = 0,
                                  const std::vector<YalmBlockStat>* value_block_stats = nullptr);

// Decodes `stored_len` stored bytes of codec `codec` into `out`, which is
// given exactly `decoded_len` bytes. The caller has checked `decoded_len`
// (against the row count, or the string limit); a zstd frame must declare
// that very length, which is checked before `out` is allocated, and decode
// to it with a good checksum. Refuses anything else with a
// "Corrupt file: ..." message.
// For YALM_CODEC_ZSTD_SHUFFLED the values after `bitmap_len` bytes are
// shuffled back with `value_width` (the caller refuses that codec for a
// column without a fixed width).
void decode_chunk(uint8_t codec, const uint8_t* stored, uint64_t stored_len, uint64_t decoded_len,
                  std::vector<uint8_t>& out, uint64_t bitmap_len = 0, uint64_t value_width = 0);

// One zstd frame of `len` bytes at `src` at `level`, declaring its content
// size and carrying its checksum, appended to `out`; its size.
size_t append_zstd_frame(int level, const uint8_t* src, size_t len, std::vector<uint8_t>& out);
// Decodes exactly one such frame (`stored_len` bytes) into `out`, which gets
// `decoded_len` bytes; anything else is refused as decode_chunk refuses a
// ZSTD chunk.
void decode_zstd_frame(const uint8_t* stored, uint64_t stored_len, uint64_t decoded_len, std::vector<uint8_t>& out);

// "zstd" for a codec that compresses, "" for STORED.
std::string codec_name(uint8_t codec);

// The compression a writer is asked for by name: "zstd" at `level`,
// checked as yalm_check_compression checks it; any other name is refused
// ("Unknown compression: NAME (known: zstd)").
YalmCompression named_compression(const std::string& codec, int level);

}  // namespace compression
}  // namespace yalm
