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

// The most a STRING chunk may decode to when it is compressed. A reader
// allocates at most this much for a chunk before decompressing it; the
// writer stores a longer chunk uncompressed (its bytes are then in the file).
constexpr uint64_t YALM_MAX_COMPRESSED_STRING_CHUNK = uint64_t{1} << 28;

// Levels the writer accepts for zstd, and the one it uses by default.
constexpr int YALM_ZSTD_MIN_LEVEL = 1;
constexpr int YALM_ZSTD_MAX_LEVEL = 19;
constexpr int YALM_ZSTD_DEFAULT_LEVEL = 3;

// How a writer stores its clear columns' chunks.
struct YalmCompression {
    uint8_t codec = YALM_CODEC_STORED;  // STORED: no compression, a version-1 file
    int level = YALM_ZSTD_DEFAULT_LEVEL;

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

namespace yalm {
namespace compression {

// The coding header and stored bytes of a chunk whose decoded bytes are
// `head` (the bitmap, if any) then `data` (the values). Compressed when that
// is allowed and makes the chunk smaller, else stored as is; with
// `shuffle_width` (an integer type's width; 0: none) the values are
// byte-shuffled first (YALM_CODEC_ZSTD_SHUFFLED).
std::vector<uint8_t> encode_chunk(const YalmCompression& compression, const std::vector<uint8_t>& head,
                                  const std::vector<uint8_t>& data, bool is_string, size_t shuffle_width = 0);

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

// "zstd" for a codec that compresses, "" for STORED.
std::string codec_name(uint8_t codec);

}  // namespace compression
}  // namespace yalm
