// Compressed Section 1 chunks: encoding on the writer's side, checked
// decoding on the reader's (see yalm_compression.h).
#include "yalm_compression.h"

#include <zstd.h>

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

// Byte j of value i moves to j x count + i (and back).
void shuffle(const uint8_t* in, uint8_t* out, size_t count, size_t width) {
    for (size_t i = 0; i < count; ++i)
        for (size_t j = 0; j < width; ++j) out[j * count + i] = in[i * width + j];
}

void unshuffle(const uint8_t* in, uint8_t* out, size_t count, size_t width) {
    for (size_t i = 0; i < count; ++i)
        for (size_t j = 0; j < width; ++j) out[i * width + j] = in[j * count + i];
}

std::vector<uint8_t> encode_chunk(const YalmCompression& compression, const std::vector<uint8_t>& head,
                                  const std::vector<uint8_t>& data, bool is_string, size_t shuffle_width) {
    const uint64_t decoded_len = head.size() + data.size();
    if (!compression.enabled() || decoded_len == 0 || (is_string && decoded_len > YALM_MAX_COMPRESSED_STRING_CHUNK))
        return stored_chunk(head, data);

    // The bitmap and the values are one frame: compressed from one buffer
    // when there is a bitmap (it is small next to the values) or the values
    // are shuffled.
    const bool shuffled = shuffle_width != 0 && !data.empty() && data.size() % shuffle_width == 0;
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
    const size_t bound = ZSTD_compressBound(decoded_len);
    std::vector<uint8_t> out(YalmChunkCoding::SIZE + bound);
    thread_local ThreadContext context;
    if (context.ctx == nullptr) throw std::runtime_error(msg::kCompressionFailed);
    // The frame declares its content size (a single-shot frame always does),
    // which a reader checks against the coding header before allocating,
    // and carries a checksum of the content: the clear columns are not
    // authenticated, but a damaged frame is then refused rather than
    // decoded into other values.
    ZSTD_CCtx_reset(context.ctx, ZSTD_reset_session_and_parameters);
    if (ZSTD_isError(ZSTD_CCtx_setParameter(context.ctx, ZSTD_c_compressionLevel, compression.level)) ||
        ZSTD_isError(ZSTD_CCtx_setParameter(context.ctx, ZSTD_c_checksumFlag, 1)))
        throw std::runtime_error(msg::kCompressionFailed);
    const size_t n = ZSTD_compress2(context.ctx, out.data() + YalmChunkCoding::SIZE, bound, src, decoded_len);
    if (ZSTD_isError(n)) throw std::runtime_error(msg::kCompressionFailed);
    if (n >= decoded_len) return stored_chunk(head, data);  // compressing did not help
    YalmChunkCoding coding;
    coding.codec = shuffled ? YALM_CODEC_ZSTD_SHUFFLED : YALM_CODEC_ZSTD;
    coding.decoded_len = decoded_len;
    coding.encode(out.data());
    out.resize(YalmChunkCoding::SIZE + n);
    return out;
}

void decode_chunk(uint8_t codec, const uint8_t* stored, uint64_t stored_len, uint64_t decoded_len,
                  std::vector<uint8_t>& out, uint64_t bitmap_len, uint64_t value_width) {
    if (codec == YALM_CODEC_STORED) {
        if (stored_len != decoded_len) throw std::runtime_error(msg::kStoredChunkLength);
        out.assign(stored, stored + stored_len);
        return;
    }
    const bool shuffled = codec == YALM_CODEC_ZSTD_SHUFFLED;
    if (codec != YALM_CODEC_ZSTD && !(shuffled && value_width != 0 && bitmap_len <= decoded_len &&
                                      (decoded_len - bitmap_len) % value_width == 0))
        throw std::runtime_error(msg::kChunkCodecUnknown);
    // Exactly one frame, which declares the decoded length in its header:
    // checked before anything is allocated for it. Only a regular frame (a
    // skippable one holds no content).
    if (stored_len < sizeof(uint32_t) || yalm::le::get_u32(stored) != ZSTD_MAGICNUMBER)
        throw std::runtime_error(msg::kCompressedChunkSize);
    const unsigned long long declared = ZSTD_getFrameContentSize(stored, stored_len);
    if (declared == ZSTD_CONTENTSIZE_ERROR || declared == ZSTD_CONTENTSIZE_UNKNOWN || declared != decoded_len)
        throw std::runtime_error(msg::kCompressedChunkSize);
    const size_t frame_len = ZSTD_findFrameCompressedSize(stored, stored_len);
    if (ZSTD_isError(frame_len) || frame_len != stored_len)
        throw std::runtime_error(msg::kCompressedChunkUndecodable);
    thread_local DecompressionContext context;
    if (context.ctx == nullptr) throw std::runtime_error(msg::kCompressedChunkUndecodable);
    // The output buffer is the bound: a frame that would produce more fails.
    out.resize(decoded_len);
    const size_t n = ZSTD_decompressDCtx(context.ctx, out.data(), decoded_len, stored, stored_len);
    if (ZSTD_isError(n) || n != decoded_len) {
        out.clear();
        throw std::runtime_error(msg::kCompressedChunkUndecodable);
    }
    if (shuffled && decoded_len > bitmap_len) {
        const std::vector<uint8_t> values(out.begin() + bitmap_len, out.end());
        unshuffle(values.data(), out.data() + bitmap_len, values.size() / value_width, value_width);
    }
}

std::string codec_name(uint8_t codec) {
    switch (codec) {
        case YALM_CODEC_STORED:
            return "";
        case YALM_CODEC_ZSTD:
        case YALM_CODEC_ZSTD_SHUFFLED:
            return "zstd";
        default:
            return std::to_string(codec);
    }
}

}  // namespace compression
}  // namespace yalm
