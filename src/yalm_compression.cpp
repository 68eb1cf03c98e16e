// Compressed Section 1 chunks: encoding on the writer's side, checked
// decoding on the reader's (see yalm_compression.h).
#include "yalm_compression.h"

#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "yalm_messages.h"

void yalm_check_compression(const YalmCompression& compression) {
    if (compression.codec == YALM_CODEC_STORED) return;
    if (compression.codec != YALM_CODEC_ZSTD)
        throw std::runtime_error(yalm::msg::unknown_compression(std::to_string(compression.codec)));
    if (compression.level < YALM_ZSTD_MIN_LEVEL || compression.level > YALM_ZSTD_MAX_LEVEL)
        throw std::runtime_error(
            yalm::msg::compression_level_out_of_range(compression.level, YALM_ZSTD_MIN_LEVEL, YALM_ZSTD_MAX_LEVEL));
}

namespace yalm {
namespace compression {

namespace {

// One compression context per thread, kept: creating one per chunk costs
// more than compressing a small chunk.
struct ThreadContext {
    ZSTD_CCtx* ctx = ZSTD_createCCtx();
    ~ThreadContext() { ZSTD_freeCCtx(ctx); }
};

struct DecompressionContext {
    ZSTD_DCtx* ctx = ZSTD_createDCtx();
    ~DecompressionContext() { ZSTD_freeDCtx(ctx); }
};

std::vector<uint8_t> stored_chunk(const std::vector<uint8_t>& head, const std::vector<uint8_t>& data) {
    YalmChunkCoding coding;
    coding.codec = YALM_CODEC_STORED;
    coding.decoded_len = head.size() + data.size();
    std::vector<uint8_t> out(YalmChunkCoding::SIZE + coding.decoded_len);
    coding.encode(out.data());
    if (!head.empty()) std::memcpy(out.data() + YalmChunkCoding::SIZE, head.data(), head.size());
    if (!data.empty()) std::memcpy(out.data() + YalmChunkCoding::SIZE + head.size(), data.data(), data.size());
    return out;
}

}  // namespace

namespace {

// The loops with the width known at compile time, which the compiler
// unrolls: the shuffle is in every read of a compressed integer column.
template <size_t W>
void shuffle_fixed(const uint8_t* in, uint8_t* out, size_t count) {
    for (size_t i = 0; i < count; ++i)
        for (size_t j = 0; j < W; ++j) out[j * count + i] = in[i * W + j];
}

template <size_t W>
void unshuffle_fixed(const uint8_t* in, uint8_t* out, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        uint8_t v[W];
        for (size_t j = 0; j < W; ++j) v[j] = in[j * count + i];
        std::memcpy(out + i * W, v, W);
    }
}

}  // namespace

// A block of `rows` string cells (`len` bytes, well formed) as its lengths,
// byte-shuffled, then the strings' bytes one after another: the lengths of
// like strings then compress to almost nothing, and the strings together.
static void split_cells(const uint8_t* cells, uint64_t rows, uint8_t* out) {
    using yalm::StringCell;
    uint8_t* bytes = out + rows * StringCell::LENGTH_SIZE;
    uint64_t pos = 0;
    for (uint64_t i = 0; i < rows; ++i) {
        const uint32_t n = StringCell::length_at(cells + pos);
        for (size_t j = 0; j < StringCell::LENGTH_SIZE; ++j) out[j * rows + i] = static_cast<uint8_t>(n >> (8 * j));
        std::memcpy(bytes, cells + pos + StringCell::LENGTH_SIZE, n);
        bytes += n;
        pos += StringCell::size(n);
    }
}

// The cells back from split_cells' form; false when the lengths do not add
// up to the `len` bytes.
static bool join_cells(const uint8_t* split, uint64_t rows, uint64_t len, uint8_t* out) {
    using yalm::StringCell;
    const uint64_t head = rows * StringCell::LENGTH_SIZE;
    if (head > len) return false;
    const uint8_t* bytes = split + head;
    uint64_t left = len - head, pos = 0;
    for (uint64_t i = 0; i < rows; ++i) {
        uint32_t n = 0;
        for (size_t j = 0; j < StringCell::LENGTH_SIZE; ++j) n |= uint32_t{split[j * rows + i]} << (8 * j);
        if (n > left) return false;
        StringCell::encode(out + pos, bytes, n);
        bytes += n;
        left -= n;
        pos += StringCell::size(n);
    }
    return left == 0;
}

// Byte j of value i moves to j x count + i (and back).
void shuffle(const uint8_t* in, uint8_t* out, size_t count, size_t width) {
    if (width == 4) return shuffle_fixed<4>(in, out, count);
    if (width == 8) return shuffle_fixed<8>(in, out, count);
    for (size_t i = 0; i < count; ++i)
        for (size_t j = 0; j < width; ++j) out[j * count + i] = in[i * width + j];
}

void unshuffle(const uint8_t* in, uint8_t* out, size_t count, size_t width) {
    if (width == 4) {
        // Four byte planes put together a value at a time: a loop the
        // compiler vectorises.
        const uint8_t *b0 = in, *b1 = in + count, *b2 = in + 2 * count, *b3 = in + 3 * count;
        for (size_t i = 0; i < count; ++i)
            yalm::le::put_u32(out + 4 * i, uint32_t{b0[i]} | uint32_t{b1[i]} << 8 | uint32_t{b2[i]} << 16 |
                                               uint32_t{b3[i]} << 24);
        return;
    }
    if (width == 8) return unshuffle_fixed<8>(in, out, count);
    for (size_t i = 0; i < count; ++i)
        for (size_t j = 0; j < width; ++j) out[i * width + j] = in[j * count + i];
}

namespace {

// The frame header descriptor (RFC 8878, 3.1.1.1.1): the byte after the
// magic number, whose bit 2 says the frame ends in a content checksum and
// whose bits 0-1 give the size of a dictionary ID field (0: none).
constexpr size_t kFrameDescriptorAt = sizeof(uint32_t);
constexpr uint8_t kFrameChecksumFlag = 0x04;
constexpr uint8_t kFrameDictionaryIdFlags = 0x03;

// Compresses `len` bytes at `src` into one frame appended to `out`; its size.
// The frame declares its content size (a single-shot frame always does),
// which a reader checks before allocating, and carries a checksum of the
// content: the clear columns are not authenticated, but a damaged frame is
// then refused rather than decoded into other values.
size_t append_frame(int level, const uint8_t* src, size_t len, std::vector<uint8_t>& out) {
    thread_local ThreadContext context;
    if (context.ctx == nullptr) throw std::runtime_error(msg::kCompressionFailed);
    const size_t bound = ZSTD_compressBound(len);
    const size_t at = out.size();
    out.resize(at + bound);
    ZSTD_CCtx_reset(context.ctx, ZSTD_reset_session_and_parameters);
    if (ZSTD_isError(ZSTD_CCtx_setParameter(context.ctx, ZSTD_c_compressionLevel, level)) ||
        ZSTD_isError(ZSTD_CCtx_setParameter(context.ctx, ZSTD_c_checksumFlag, 1)))
        throw std::runtime_error(msg::kCompressionFailed);
    const size_t n = ZSTD_compress2(context.ctx, out.data() + at, bound, src, len);
    if (ZSTD_isError(n)) throw std::runtime_error(msg::kCompressionFailed);
    out.resize(at + n);
    return n;
}

// The bitmap in one block, then YALM_ROWS_PER_BLOCK rows a block: the
// decoded length and row count of each.
std::vector<YalmBlockEntry> plan_blocks(const std::vector<uint8_t>& head, const std::vector<uint8_t>& data,
                                        uint32_t row_count, size_t value_width) {
    std::vector<YalmBlockEntry> blocks;
    if (!head.empty()) blocks.push_back({0, static_cast<uint32_t>(head.size()), 0});
    size_t pos = 0;
    for (uint32_t first = 0; first < row_count; first += YALM_ROWS_PER_BLOCK) {
        const uint32_t rows = std::min(YALM_ROWS_PER_BLOCK, row_count - first);
        size_t len = 0;
        if (value_width != 0) {
            len = size_t{rows} * value_width;
        } else {
            // String cells: a 32-bit length, then that many bytes.
            for (uint32_t r = 0; r < rows; ++r) len += yalm::StringCell::size(yalm::StringCell::length_at(data.data() + pos + len));
        }
        blocks.push_back({rows, static_cast<uint32_t>(len), 0});
        pos += len;
    }
    return blocks;
}

}  // namespace

std::vector<uint8_t> encode_chunk(const YalmCompression& compression, const std::vector<uint8_t>& head,
                                  const std::vector<uint8_t>& data, uint32_t row_count, size_t value_width,
                                  size_t shuffle_width, const std::vector<YalmBlockStat>* value_block_stats) {
    const uint64_t decoded_len = head.size() + data.size();
    const bool is_string = value_width == 0;
    if (!compression.enabled() || decoded_len == 0 || (is_string && decoded_len > YALM_MAX_COMPRESSED_STRING_CHUNK))
        return stored_chunk(head, data);
    const bool shuffled = shuffle_width != 0 && !data.empty() && data.size() % shuffle_width == 0;

    std::vector<uint8_t> out(YalmChunkCoding::SIZE);
    YalmChunkCoding coding;
    coding.decoded_len = decoded_len;
    if (row_count > YALM_ROWS_PER_BLOCK) {
        // Blocked: the index, then a frame per block.
        std::vector<YalmBlockEntry> blocks = plan_blocks(head, data, row_count, value_width);
        const size_t bitmap_blocks = head.empty() ? 0 : 1;
        const bool with_stats = compression.block_statistics && value_block_stats != nullptr && value_width != 0 &&
                                value_block_stats->size() == blocks.size() - bitmap_blocks;
        const uint8_t codec = with_stats ? (shuffled ? YALM_CODEC_ZSTD_BLOCKS_SHUFFLED_STATS : YALM_CODEC_ZSTD_BLOCKS_STATS)
                                         : (shuffled ? YALM_CODEC_ZSTD_BLOCKS_SHUFFLED : YALM_CODEC_ZSTD_BLOCKS);
        out.resize(YalmChunkCoding::SIZE + block_index_size(codec, blocks.size()));
        yalm::le::put_u32(out.data() + YalmChunkCoding::SIZE, static_cast<uint32_t>(blocks.size()));
        std::vector<uint8_t> shuffled_block;
        size_t pos = 0;  // within data
        for (YalmBlockEntry& b : blocks) {
            const uint8_t* src;
            if (b.rows == 0) {
                src = head.data();
            } else {
                src = data.data() + pos;
                pos += b.decoded_len;
                if (shuffled) {
                    shuffled_block.resize(b.decoded_len);
                    shuffle(src, shuffled_block.data(), b.decoded_len / shuffle_width, shuffle_width);
                    src = shuffled_block.data();
                } else if (is_string) {
                    shuffled_block.resize(b.decoded_len);
                    split_cells(src, b.rows, shuffled_block.data());
                    src = shuffled_block.data();
                }
            }
            b.stored_len = static_cast<uint32_t>(append_frame(compression.level, src, b.decoded_len, out));
            if (out.size() - YalmChunkCoding::SIZE >= decoded_len) return stored_chunk(head, data);
        }
        uint8_t* entry = out.data() + YalmChunkCoding::SIZE + YALM_BLOCK_COUNT_SIZE;
        for (const YalmBlockEntry& b : blocks) {
            b.encode(entry);
            entry += YalmBlockEntry::SIZE;
        }
        if (with_stats) {
            // A bitmap block's bounds are all zero (as the buffer is).
            entry += bitmap_blocks * YalmBlockStat::SIZE;
            for (const YalmBlockStat& st : *value_block_stats) {
                st.encode(entry);
                entry += YalmBlockStat::SIZE;
            }
        }
        coding.codec = codec;
        coding.encode(out.data());
        return out;
    }

    // One frame of the bitmap and the values: compressed from one buffer
    // when there is a bitmap (it is small next to the values) or the values
    // are shuffled.
    std::vector<uint8_t> joined;
    const uint8_t* src = data.data();
    if (!head.empty() || shuffled) {
        joined.resize(decoded_len);
        if (!head.empty()) std::memcpy(joined.data(), head.data(), head.size());
        if (shuffled)
            shuffle(data.data(), joined.data() + head.size(), data.size() / shuffle_width, shuffle_width);
        else if (!data.empty())
            std::memcpy(joined.data() + head.size(), data.data(), data.size());
        src = joined.data();
    }
    const size_t n = append_frame(compression.level, src, decoded_len, out);
    if (n >= decoded_len) return stored_chunk(head, data);  // compressing did not help
    coding.codec = shuffled ? YALM_CODEC_ZSTD_SHUFFLED : YALM_CODEC_ZSTD;
    coding.encode(out.data());
    return out;
}

namespace {

// Whether a block's bounds are well formed: each flag 0 or 1, both set or
// neither, none in a bitmap block, and every byte zero that holds no bound
// (all of them without bounds; those past a `width`-byte value).
bool block_stat_well_formed(const YalmBlockStat& st, bool bitmap_block, uint64_t width) {
    if (st.has_min > 1 || st.has_max > 1 || st.has_min != st.has_max || (bitmap_block && st.has_min != 0))
        return false;
    const size_t used = st.has_min != 0 ? static_cast<size_t>(std::min<uint64_t>(width, YalmBlockStat::BOUND_LEN)) : 0;
    for (size_t j = used; j < YalmBlockStat::BOUND_LEN; ++j)
        if (st.min_bytes[j] != 0 || st.max_bytes[j] != 0) return false;
    return true;
}

}  // namespace

std::vector<Block> parse_block_index(const uint8_t* entries, uint64_t count, uint64_t stored_len,
                                     uint64_t decoded_len, uint64_t bitmap_len, uint64_t width,
                                     uint64_t row_count, const uint8_t* stats) {
    const auto invalid = [] { yalm::throw_corrupt(msg::kBlockIndexInvalid); };
    const uint64_t per_block = YalmBlockEntry::SIZE + (stats != nullptr ? YalmBlockStat::SIZE : 0);
    if (count == 0 || count > (stored_len - YALM_BLOCK_COUNT_SIZE) / per_block) invalid();
    std::vector<Block> blocks(count);
    uint64_t decoded_at = 0, rows = 0;
    uint64_t stored_at = YALM_BLOCK_COUNT_SIZE + count * per_block;
    for (uint64_t i = 0; i < count; ++i) {
        const YalmBlockEntry e = YalmBlockEntry::decode(entries + i * YalmBlockEntry::SIZE);
        // Running sums stay within their totals: no overflow.
        if (e.decoded_len == 0 || e.decoded_len > decoded_len - decoded_at || e.stored_len == 0 ||
            e.stored_len > stored_len - stored_at || e.rows > row_count - rows)
            invalid();
        if (decoded_at < bitmap_len) {
            if (e.rows != 0 || e.decoded_len > bitmap_len - decoded_at) invalid();
        } else if (e.rows == 0 || (width != 0 ? e.decoded_len != e.rows * width
                                              : e.decoded_len / yalm::StringCell::LENGTH_SIZE < e.rows)) {
            invalid();
        }
        Block& b = blocks[i];
        b.decoded_at = decoded_at;
        b.decoded_len = e.decoded_len;
        b.stored_at = stored_at;
        b.stored_len = e.stored_len;
        b.first_row = rows;
        b.rows = e.rows;
        if (stats != nullptr) {
            b.stat = YalmBlockStat::decode(stats + i * YalmBlockStat::SIZE);
            if (!block_stat_well_formed(b.stat, e.rows == 0, width)) invalid();
        }
        decoded_at += e.decoded_len;
        stored_at += e.stored_len;
        rows += e.rows;
    }
    if (decoded_at != decoded_len || stored_at != stored_len || rows != row_count) invalid();
    return blocks;
}

void decode_block(uint8_t codec, const uint8_t* stored, const Block& block, uint64_t bitmap_len, uint64_t width,
                  std::vector<uint8_t>& out) {
    const bool values = block.decoded_at >= bitmap_len;
    if (values && width == 0) {
        // String cells, split: decoded into a buffer of the thread's and
        // joined from there.
        thread_local std::vector<uint8_t> split;
        decode_chunk(YALM_CODEC_ZSTD, stored, block.stored_len, block.decoded_len, split);
        out.resize(block.decoded_len);
        if (!join_cells(split.data(), block.rows, block.decoded_len, out.data())) {
            out.clear();
            yalm::throw_corrupt(msg::kStringCellsMismatch);
        }
        return;
    }
    const bool shuffled = is_shuffled(codec) && values;
    decode_chunk(shuffled ? YALM_CODEC_ZSTD_SHUFFLED : YALM_CODEC_ZSTD, stored, block.stored_len, block.decoded_len,
                 out, 0, width);
}

void decode_chunk(uint8_t codec, const uint8_t* stored, uint64_t stored_len, uint64_t decoded_len,
                  std::vector<uint8_t>& out, uint64_t bitmap_len, uint64_t value_width) {
    if (codec == YALM_CODEC_STORED) {
        if (stored_len != decoded_len) yalm::throw_corrupt(msg::kStoredChunkLength);
        out.assign(stored, stored + stored_len);
        return;
    }
    const bool shuffled = codec == YALM_CODEC_ZSTD_SHUFFLED;
    if (codec != YALM_CODEC_ZSTD && !(shuffled && value_width != 0 && bitmap_len <= decoded_len &&
                                      (decoded_len - bitmap_len) % value_width == 0))
        yalm::throw_corrupt(msg::kChunkCodecUnknown);
    // Exactly one frame, which declares the decoded length in its header:
    // checked before anything is allocated for it. Only a regular frame (a
    // skippable one holds no content).
    if (stored_len < sizeof(uint32_t) || yalm::le::get_u32(stored) != ZSTD_MAGICNUMBER)
        yalm::throw_corrupt(msg::kCompressedChunkSize);
    const unsigned long long declared = ZSTD_getFrameContentSize(stored, stored_len);
    if (declared == ZSTD_CONTENTSIZE_ERROR || declared == ZSTD_CONTENTSIZE_UNKNOWN || declared != decoded_len)
        yalm::throw_corrupt(msg::kCompressedChunkSize);
    // The frame must carry the checksum of its content (else a damaged
    // frame could decode into other values unnoticed) and must name no
    // dictionary (a reader has none to give it).
    const uint8_t descriptor = stored[kFrameDescriptorAt];
    if ((descriptor & kFrameChecksumFlag) == 0 || (descriptor & kFrameDictionaryIdFlags) != 0)
        yalm::throw_corrupt(msg::kCompressedChunkUndecodable);
    const size_t frame_len = ZSTD_findFrameCompressedSize(stored, stored_len);
    if (ZSTD_isError(frame_len) || frame_len != stored_len)
        yalm::throw_corrupt(msg::kCompressedChunkUndecodable);
    thread_local DecompressionContext context;
    if (context.ctx == nullptr) yalm::throw_corrupt(msg::kCompressedChunkUndecodable);
    // The output buffer is the bound: a frame that would produce more fails.
    // Shuffled values are decoded into a buffer of the thread's and shuffled
    // back from there.
    thread_local std::vector<uint8_t> shuffled_bytes;
    std::vector<uint8_t>& target = shuffled ? shuffled_bytes : out;
    out.resize(decoded_len);
    target.resize(decoded_len);
    const size_t n = ZSTD_decompressDCtx(context.ctx, target.data(), decoded_len, stored, stored_len);
    if (ZSTD_isError(n) || n != decoded_len) {
        out.clear();
        yalm::throw_corrupt(msg::kCompressedChunkUndecodable);
    }
    if (shuffled) {
        if (bitmap_len != 0) std::memcpy(out.data(), target.data(), bitmap_len);
        unshuffle(target.data() + bitmap_len, out.data() + bitmap_len, (decoded_len - bitmap_len) / value_width,
                  value_width);
    }
}

size_t append_zstd_frame(int level, const uint8_t* src, size_t len, std::vector<uint8_t>& out) {
    return append_frame(level, src, len, out);
}

void decode_zstd_frame(const uint8_t* stored, uint64_t stored_len, uint64_t decoded_len, std::vector<uint8_t>& out) {
    decode_chunk(YALM_CODEC_ZSTD, stored, stored_len, decoded_len, out);
}

std::string codec_name(uint8_t codec) {
    switch (codec) {
        case YALM_CODEC_STORED:
            return "";
        case YALM_CODEC_ZSTD:
        case YALM_CODEC_ZSTD_SHUFFLED:
        case YALM_CODEC_ZSTD_BLOCKS:
        case YALM_CODEC_ZSTD_BLOCKS_SHUFFLED:
        case YALM_CODEC_ZSTD_BLOCKS_STATS:
        case YALM_CODEC_ZSTD_BLOCKS_SHUFFLED_STATS:
            return "zstd";
        default:
            return std::to_string(codec);
    }
}

YalmCompression named_compression(const std::string& codec, int level) {
    if (codec != codec_name(YALM_CODEC_ZSTD)) throw std::runtime_error(yalm::msg::unknown_compression(codec));
    const YalmCompression compression{YALM_CODEC_ZSTD, level};
    yalm_check_compression(compression);
    return compression;
}

}  // namespace compression
}  // namespace yalm
