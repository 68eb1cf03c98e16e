// Compressed Section 1 chunks: encoding on the writer's side, checked
// decoding on the reader's (see yalm_compression.h).
#include "yalm_compression.h"

#include <zstd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>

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
    if (!head.empty()) blocks.push_back({0, static_cast<uint32_t>(head.size()), 0, 0});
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
        blocks.push_back({rows, static_cast<uint32_t>(len), 0, 0});
        pos += len;
    }
    return blocks;
}

enum class Kind { INTEGER, FLOAT, STRING };
Kind kind_of(YalmColumnType type) {
    if (type == YalmColumnType::STRING) return Kind::STRING;
    if (type == YalmColumnType::FLOAT32 || type == YalmColumnType::FLOAT64) return Kind::FLOAT;
    return Kind::INTEGER;
}
uint64_t width_of(YalmColumnType type) { return yalm::find_column_type(static_cast<uint8_t>(type))->width; }

// Every block's content starts with its coding without COMPRESSED: inside
// the frame's checksum, so that a damaged coding byte in the index is
// refused rather than decoding the block another way.
constexpr size_t kCodingEchoSize = 1;
constexpr uint8_t transform_of(uint8_t coding) { return coding & static_cast<uint8_t>(~YALM_BLOCK_COMPRESSED); }
// A DICTIONARY block's content (after that byte) starts with the entry count (u32) and the
// width of one code (u8).
constexpr size_t kDictionaryHeaderSize = 5;
// A DECIMAL block's content starts with the scale k (u8); its integers are
// 8 bytes each.
constexpr size_t kDecimalHeaderSize = 1;
constexpr size_t kDecimalIntegerWidth = 8;
// The writer tries a dictionary for a block whose distinct values are at
// most this share of its rows (1 / kDictionaryShare).
constexpr uint64_t kDictionaryShare = 2;

constexpr double kPow10[YALM_MAX_DECIMAL_SCALE + 1] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9};

// ---- delta: item i is zigzag(v[i] - v[i-1]) in the values' own width,
// v[-1] = 0, the difference taken modulo 2^(8 x width).

template <typename U>
void delta_encode(const uint8_t* in, uint8_t* out, size_t count) {
    using S = std::make_signed_t<U>;
    U prev = 0;
    for (size_t i = 0; i < count; ++i) {
        const U v = yalm::le::Fixed<U>::load(in + i * sizeof(U));
        const U d = static_cast<U>(v - prev);
        yalm::le::Fixed<U>::store(out + i * sizeof(U),
                                  static_cast<U>(static_cast<U>(d << 1) ^ static_cast<U>(static_cast<S>(d) >> (8 * sizeof(U) - 1))));
        prev = v;
    }
}

template <typename U>
void delta_decode(uint8_t* items, size_t count) {
    U prev = 0;
    for (size_t i = 0; i < count; ++i) {
        const U z = yalm::le::Fixed<U>::load(items + i * sizeof(U));
        prev = static_cast<U>(prev + static_cast<U>((z >> 1) ^ static_cast<U>(0 - (z & 1))));
        yalm::le::Fixed<U>::store(items + i * sizeof(U), prev);
    }
}

void delta(bool encode, const uint8_t* in, uint8_t* out, size_t count, size_t width) {
    if (width == 4) return encode ? delta_encode<uint32_t>(in, out, count) : delta_decode<uint32_t>(out, count);
    return encode ? delta_encode<uint64_t>(in, out, count) : delta_decode<uint64_t>(out, count);
}

// ---- decimal: a float value is the integer x divided by 10^k in binary64
// (both exact: |x| <= 2^53), rounded to binary32 for a FLOAT32 column.

template <typename T>
T descale(int64_t x, uint8_t k) {
    return static_cast<T>(static_cast<double>(x) / kPow10[k]);
}

template <typename T>
bool same_bits(T a, T b) {
    return std::memcmp(&a, &b, sizeof(T)) == 0;
}

// The integer that gives v at scale k, if there is one.
template <typename T>
bool scaled(T v, uint8_t k, int64_t& x) {
    const double s = std::nearbyint(static_cast<double>(v) * kPow10[k]);
    if (!(std::fabs(s) <= static_cast<double>(YALM_MAX_DECIMAL_INTEGER))) return false;
    x = static_cast<int64_t>(s);
    return same_bits(descale<T>(x, k), v);
}

// The values as integers at the smallest scale that gives every one back bit
// for bit; false when there is none (a NaN, -0.0, an infinity, or more
// digits than YALM_MAX_DECIMAL_SCALE).
template <typename T>
bool decimal_encode(const uint8_t* in, size_t count, std::vector<uint8_t>& content) {
    uint8_t k = 0;
    int64_t x = 0;
    for (size_t i = 0; i < count; ++i) {
        const T v = yalm::le::Fixed<T>::load(in + i * sizeof(T));
        while (!scaled(v, k, x))
            if (++k > YALM_MAX_DECIMAL_SCALE) return false;
    }
    content.resize(kDecimalHeaderSize + count * kDecimalIntegerWidth);
    content[0] = k;
    for (size_t i = 0; i < count; ++i) {
        if (!scaled(yalm::le::Fixed<T>::load(in + i * sizeof(T)), k, x)) return false;
        yalm::le::put_u64(content.data() + kDecimalHeaderSize + i * kDecimalIntegerWidth, static_cast<uint64_t>(x));
    }
    return true;
}

template <typename T>
void decimal_decode(const uint8_t* ints, uint8_t k, size_t count, uint8_t* out) {
    for (size_t i = 0; i < count; ++i) {
        const int64_t x = static_cast<int64_t>(yalm::le::get_u64(ints + i * kDecimalIntegerWidth));
        if (x > static_cast<int64_t>(YALM_MAX_DECIMAL_INTEGER) || x < -static_cast<int64_t>(YALM_MAX_DECIMAL_INTEGER))
            yalm::throw_corrupt(msg::kBlockUndecodable);
        yalm::le::Fixed<T>::store(out + i * sizeof(T), descale<T>(x, k));
    }
}

// ---- dictionary: the distinct values in order of first appearance, then a
// code per row.

uint8_t code_width_for(uint64_t count) { return count <= 0x100 ? 1 : count <= 0x10000 ? 2 : 4; }

void put_code(uint8_t* p, uint8_t width, uint32_t code) {
    if (width == 1) p[0] = static_cast<uint8_t>(code);
    else if (width == 2) yalm::le::put_u16(p, static_cast<uint16_t>(code));
    else yalm::le::put_u32(p, code);
}

// The block's values (or cells) as `rows` keys, each a view of its bytes.
std::vector<std::string_view> value_keys(const uint8_t* src, uint64_t rows, uint64_t width) {
    std::vector<std::string_view> keys(rows);
    const char* p = reinterpret_cast<const char*>(src);
    for (uint64_t i = 0; i < rows; ++i) {
        const uint64_t len =
            width != 0 ? width : yalm::StringCell::size(yalm::StringCell::length_at(reinterpret_cast<const uint8_t*>(p)));
        keys[i] = std::string_view(p, len);
        p += len;
    }
    return keys;
}

// The dictionary form of a value block, when it has at most rows /
// kDictionaryShare distinct values.
bool dictionary_encode(const uint8_t* src, uint64_t rows, uint64_t width, std::vector<uint8_t>& content) {
    const std::vector<std::string_view> keys = value_keys(src, rows, width);
    const uint64_t most = rows / kDictionaryShare;
    std::unordered_map<std::string_view, uint32_t> codes;
    codes.reserve(std::min<uint64_t>(most + 1, 1024));
    std::vector<uint32_t> row_codes(rows);
    std::vector<std::string_view> entries;
    for (uint64_t i = 0; i < rows; ++i) {
        const auto [it, added] = codes.try_emplace(keys[i], static_cast<uint32_t>(entries.size()));
        if (added) {
            if (entries.size() == most) return false;
            entries.push_back(keys[i]);
        }
        row_codes[i] = it->second;
    }
    const uint8_t cw = code_width_for(entries.size());
    uint64_t entries_len = 0;
    for (std::string_view e : entries) entries_len += e.size();
    content.resize(kDictionaryHeaderSize + entries_len + rows * cw);
    yalm::le::put_u32(content.data(), static_cast<uint32_t>(entries.size()));
    content[sizeof(uint32_t)] = cw;
    uint8_t* p = content.data() + kDictionaryHeaderSize;
    for (std::string_view e : entries) {
        std::memcpy(p, e.data(), e.size());
        p += e.size();
    }
    for (uint64_t i = 0; i < rows; ++i) put_code(p + i * cw, cw, row_codes[i]);
    return true;
}

// ---- the writer's choice per block

// A block's bytes in one coding, before compression.
struct Candidate {
    uint8_t coding = 0;
    std::vector<uint8_t> content;
};

void shuffle_items(Candidate& c, size_t from, size_t width) {
    std::vector<uint8_t> items(c.content.begin() + static_cast<std::ptrdiff_t>(from), c.content.end());
    shuffle(items.data(), c.content.data() + from, items.size() / width, width);
    c.coding |= YALM_BLOCK_SHUFFLED;
}

// The codings worth trying for one value block of `type`.
std::vector<Candidate> value_candidates(const uint8_t* src, const YalmBlockEntry& b, YalmColumnType type) {
    const uint64_t w = width_of(type);
    std::vector<Candidate> out(1);
    Candidate& plain = out[0];
    plain.content.resize(b.decoded_len);
    if (w == 0) split_cells(src, b.rows, plain.content.data());
    else std::memcpy(plain.content.data(), src, b.decoded_len);
    if (kind_of(type) == Kind::INTEGER) {
        shuffle_items(plain, 0, w);
        Candidate d{YALM_BLOCK_DELTA, std::vector<uint8_t>(b.decoded_len)};
        delta(true, src, d.content.data(), b.rows, w);
        shuffle_items(d, 0, w);
        out.push_back(std::move(d));
    }
    Candidate dec{YALM_BLOCK_DECIMAL, {}};
    const bool decimal = type == YalmColumnType::FLOAT32 ? decimal_encode<float>(src, b.rows, dec.content)
                       : type == YalmColumnType::FLOAT64 ? decimal_encode<double>(src, b.rows, dec.content)
                                                         : false;
    if (decimal) {
        shuffle_items(dec, kDecimalHeaderSize, kDecimalIntegerWidth);
        out.push_back(std::move(dec));
    }
    Candidate dict{YALM_BLOCK_DICTIONARY, {}};
    if (dictionary_encode(src, b.rows, w, dict.content)) out.push_back(std::move(dict));
    return out;
}

// Appends the smallest of the candidates, each compressed when that makes
// it smaller, to `out`; its coding and stored length into `entry`.
void append_smallest(int level, std::vector<Candidate>& candidates, YalmBlockEntry& entry, std::vector<uint8_t>& out) {
    std::vector<uint8_t> best, frame;
    uint8_t best_coding = 0;
    for (Candidate& c : candidates) {
        c.content.insert(c.content.begin(), c.coding);
        frame.clear();
        append_frame(level, c.content.data(), c.content.size(), frame);
        const bool compress = frame.size() < c.content.size();
        std::vector<uint8_t>& bytes = compress ? frame : c.content;
        if (best.empty() || bytes.size() < best.size()) {
            best.swap(bytes);
            best_coding = static_cast<uint8_t>(c.coding | (compress ? YALM_BLOCK_COMPRESSED : 0));
        }
    }
    entry.coding = best_coding;
    entry.stored_len = static_cast<uint32_t>(best.size());
    out.insert(out.end(), best.begin(), best.end());
}

}  // namespace

bool chunk_flags_fit(uint8_t flags, YalmColumnType type) {
    if (flags == 0 || flags == YALM_CHUNK_BLOCKS) return true;
    return flags == (YALM_CHUNK_BLOCKS | YALM_CHUNK_BOUNDS) && type != YalmColumnType::STRING;
}

std::vector<uint8_t> encode_chunk(const YalmCompression& compression, const std::vector<uint8_t>& head,
                                  const std::vector<uint8_t>& data, uint32_t row_count, YalmColumnType type,
                                  const std::vector<YalmBlockStat>* value_block_stats) {
    const uint64_t decoded_len = head.size() + data.size();
    const uint64_t width = width_of(type);
    if (!compression.enabled() || decoded_len == 0 || (width == 0 && decoded_len > YALM_MAX_COMPRESSED_STRING_CHUNK))
        return stored_chunk(head, data);
    std::vector<YalmBlockEntry> blocks = plan_blocks(head, data, row_count, width);
    const size_t bitmap_blocks = head.empty() ? 0 : 1;
    const bool with_stats = compression.block_statistics && value_block_stats != nullptr && width != 0 &&
                            value_block_stats->size() == blocks.size() - bitmap_blocks;
    YalmChunkCoding coding;
    coding.flags = static_cast<uint8_t>(YALM_CHUNK_BLOCKS | (with_stats ? YALM_CHUNK_BOUNDS : 0));
    coding.decoded_len = decoded_len;
    std::vector<uint8_t> out(YalmChunkCoding::SIZE + block_index_size(coding.flags, blocks.size()));
    yalm::le::put_u32(out.data() + YalmChunkCoding::SIZE, static_cast<uint32_t>(blocks.size()));
    size_t pos = 0;  // within data
    for (YalmBlockEntry& b : blocks) {
        std::vector<Candidate> candidates;
        if (b.rows == 0) {
            candidates.push_back({0, head});
        } else {
            candidates = value_candidates(data.data() + pos, b, type);
            pos += b.decoded_len;
        }
        append_smallest(compression.level, candidates, b, out);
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

// Whether a block may have this coding: a bitmap block is stored or
// compressed; a dictionary stands alone; DECIMAL is for floats, DELTA for
// integers (or a DECIMAL block's integers), SHUFFLED for fixed-width items.
bool block_coding_fits(uint8_t coding, bool bitmap, YalmColumnType type) {
    constexpr uint8_t kKnown = YALM_BLOCK_COMPRESSED | YALM_BLOCK_SHUFFLED | YALM_BLOCK_DICTIONARY |
                               YALM_BLOCK_DECIMAL | YALM_BLOCK_DELTA;
    const uint8_t transform = transform_of(coding);
    if ((coding & ~kKnown) != 0) return false;
    if (bitmap) return transform == 0;
    const Kind kind = kind_of(type);
    if ((transform & YALM_BLOCK_DICTIONARY) != 0) return transform == YALM_BLOCK_DICTIONARY;
    if ((transform & YALM_BLOCK_DECIMAL) != 0) return kind == Kind::FLOAT;
    if ((transform & YALM_BLOCK_DELTA) != 0) return kind == Kind::INTEGER;
    return (transform & YALM_BLOCK_SHUFFLED) == 0 || kind != Kind::STRING;
}

}  // namespace

std::vector<Block> parse_block_index(const uint8_t* entries, uint64_t count, uint64_t stored_len,
                                     uint64_t decoded_len, uint64_t bitmap_len, YalmColumnType type,
                                     uint64_t row_count, const uint8_t* stats) {
    const auto invalid = [] { yalm::throw_corrupt(msg::kBlockIndexInvalid); };
    const uint64_t width = width_of(type);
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
        const bool bitmap = decoded_at < bitmap_len;
        if (bitmap) {
            if (e.rows != 0 || e.decoded_len > bitmap_len - decoded_at) invalid();
        } else if (e.rows == 0 || (width != 0 ? e.decoded_len != e.rows * width
                                              : e.decoded_len / yalm::StringCell::LENGTH_SIZE < e.rows)) {
            invalid();
        }
        if (!block_coding_fits(e.coding, bitmap, type)) invalid();
        Block& b = blocks[i];
        b.decoded_at = decoded_at;
        b.decoded_len = e.decoded_len;
        b.stored_at = stored_at;
        b.stored_len = e.stored_len;
        b.first_row = rows;
        b.rows = e.rows;
        b.coding = e.coding;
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

namespace {

// Decodes the one zstd frame at `stored` into `out`: its header must declare
// a content size of exactly `len` bytes (`exact`) or at most `len`, checked
// before `out` is sized to it.
void decode_frame(const uint8_t* stored, uint64_t stored_len, uint64_t len, bool exact, std::vector<uint8_t>& out) {
    // Only a regular frame (a skippable one holds no content).
    if (stored_len < sizeof(uint32_t) || yalm::le::get_u32(stored) != ZSTD_MAGICNUMBER)
        yalm::throw_corrupt(msg::kCompressedChunkSize);
    const unsigned long long declared = ZSTD_getFrameContentSize(stored, stored_len);
    if (declared == ZSTD_CONTENTSIZE_ERROR || declared == ZSTD_CONTENTSIZE_UNKNOWN ||
        (exact ? declared != len : declared > len))
        yalm::throw_corrupt(msg::kCompressedChunkSize);
    // The frame must carry the checksum of its content (else a damaged
    // frame could decode into other values unnoticed) and must name no
    // dictionary (a reader has none to give it).
    const uint8_t descriptor = stored[kFrameDescriptorAt];
    if ((descriptor & kFrameChecksumFlag) == 0 || (descriptor & kFrameDictionaryIdFlags) != 0)
        yalm::throw_corrupt(msg::kCompressedChunkUndecodable);
    const size_t frame_len = ZSTD_findFrameCompressedSize(stored, stored_len);
    if (ZSTD_isError(frame_len) || frame_len != stored_len) yalm::throw_corrupt(msg::kCompressedChunkUndecodable);
    thread_local DecompressionContext context;
    if (context.ctx == nullptr) yalm::throw_corrupt(msg::kCompressedChunkUndecodable);
    // The output buffer is the bound: a frame that would produce more fails.
    out.resize(declared);
    const size_t n = ZSTD_decompressDCtx(context.ctx, out.data(), declared, stored, stored_len);
    if (ZSTD_isError(n) || n != declared) {
        out.clear();
        yalm::throw_corrupt(msg::kCompressedChunkUndecodable);
    }
}

// The length a block's content has (`exact`) or at most has (a
// dictionary's depends on its entries), its coding byte included.
uint64_t content_len(const Block& b, bool bitmap, bool& exact) {
    exact = true;
    uint64_t len = b.decoded_len;
    if (!bitmap && (b.coding & YALM_BLOCK_DICTIONARY) != 0) {
        exact = false;
        len = kDictionaryHeaderSize + b.decoded_len + b.rows * sizeof(uint32_t);
    } else if (!bitmap && (b.coding & YALM_BLOCK_DECIMAL) != 0) {
        len = kDecimalHeaderSize + b.rows * kDecimalIntegerWidth;
    }
    return kCodingEchoSize + len;
}

// A block's content after its coding byte: its frame decoded into
// `scratch`, or its stored bytes.
std::pair<const uint8_t*, uint64_t> block_content(const uint8_t* stored, const Block& b, bool bitmap,
                                                  std::vector<uint8_t>& scratch) {
    bool exact = true;
    const uint64_t len = content_len(b, bitmap, exact);
    const uint8_t* content = stored;
    uint64_t n = b.stored_len;
    if ((b.coding & YALM_BLOCK_COMPRESSED) != 0) {
        decode_frame(stored, b.stored_len, len, exact, scratch);
        content = scratch.data();
        n = scratch.size();
    } else if (exact ? n != len : n > len) {
        yalm::throw_corrupt(msg::kBlockUndecodable);
    }
    if (n < kCodingEchoSize || content[0] != transform_of(b.coding)) yalm::throw_corrupt(msg::kBlockUndecodable);
    return {content + kCodingEchoSize, n - kCodingEchoSize};
}

// The dictionary of `len` content bytes, checked: 1 to `rows` entries that
// fill the content exactly with the codes after them, each code below the
// count.
Dictionary parse_dictionary(const uint8_t* content, uint64_t len, const Block& b, uint64_t width) {
    const auto bad = [] { yalm::throw_corrupt(msg::kBlockUndecodable); };
    if (len < kDictionaryHeaderSize) bad();
    Dictionary d;
    d.count = yalm::le::get_u32(content);
    d.code_width = content[sizeof(uint32_t)];
    if (d.count == 0 || d.count > b.rows || (d.code_width != 1 && d.code_width != 2 && d.code_width != 4)) bad();
    d.entries = content + kDictionaryHeaderSize;
    const uint64_t room = len - kDictionaryHeaderSize;
    if (width != 0) {
        d.entries_len = d.count * width;
        if (d.entries_len > room) bad();
    } else {
        // The entries are string cells, each within the content.
        for (uint32_t i = 0; i < d.count; ++i) {
            if (room - d.entries_len < yalm::StringCell::LENGTH_SIZE) bad();
            const uint64_t n = yalm::StringCell::length_at(d.entries + d.entries_len);
            if (n > room - d.entries_len - yalm::StringCell::LENGTH_SIZE) bad();
            d.entries_len += yalm::StringCell::size(n);
        }
    }
    if (room - d.entries_len != b.rows * d.code_width) bad();
    d.codes = d.entries + d.entries_len;
    for (uint64_t r = 0; r < b.rows; ++r)
        if (d.code(r) >= d.count) bad();
    return d;
}

void decode_values(const uint8_t* content, uint64_t len, const Block& b, YalmColumnType type,
                   std::vector<uint8_t>& out) {
    const uint64_t w = width_of(type);
    if ((b.coding & YALM_BLOCK_DICTIONARY) != 0)
        return expand_dictionary(parse_dictionary(content, len, b, w), b, type, out);
    out.resize(b.decoded_len);
    if (w == 0) {
        if (!join_cells(content, b.rows, b.decoded_len, out.data())) {
            out.clear();
            yalm::throw_corrupt(msg::kStringCellsMismatch);
        }
        return;
    }
    const bool decimal = (b.coding & YALM_BLOCK_DECIMAL) != 0;
    const uint64_t item = decimal ? kDecimalIntegerWidth : w;
    const uint8_t* items = content + (decimal ? kDecimalHeaderSize : 0);
    thread_local std::vector<uint8_t> ints;
    std::vector<uint8_t>& target = decimal ? ints : out;
    target.resize(b.rows * item);
    if ((b.coding & YALM_BLOCK_SHUFFLED) != 0) unshuffle(items, target.data(), b.rows, item);
    else std::memcpy(target.data(), items, b.rows * item);
    if ((b.coding & YALM_BLOCK_DELTA) != 0) delta(false, nullptr, target.data(), b.rows, item);
    if (!decimal) return;
    if (content[0] > YALM_MAX_DECIMAL_SCALE) yalm::throw_corrupt(msg::kBlockUndecodable);
    if (type == YalmColumnType::FLOAT32) decimal_decode<float>(ints.data(), content[0], b.rows, out.data());
    else decimal_decode<double>(ints.data(), content[0], b.rows, out.data());
}

}  // namespace

void expand_dictionary(const Dictionary& dict, const Block& b, YalmColumnType type, std::vector<uint8_t>& out) {
    const uint64_t w = width_of(type);
    out.resize(b.decoded_len);
    if (w != 0) {
        for (uint64_t r = 0; r < b.rows; ++r) std::memcpy(out.data() + r * w, dict.entries + dict.code(r) * w, w);
        return;
    }
    // Where each entry's cell starts, then the cells of the rows, which
    // must fill the block exactly.
    std::vector<uint64_t> at(dict.count + 1, 0);
    for (uint32_t i = 0; i < dict.count; ++i)
        at[i + 1] = at[i] + yalm::StringCell::size(yalm::StringCell::length_at(dict.entries + at[i]));
    uint64_t pos = 0;
    for (uint64_t r = 0; r < b.rows; ++r) {
        const uint32_t c = dict.code(r);
        const uint64_t n = at[c + 1] - at[c];
        if (n > b.decoded_len - pos) {
            out.clear();
            yalm::throw_corrupt(msg::kStringCellsMismatch);
        }
        std::memcpy(out.data() + pos, dict.entries + at[c], n);
        pos += n;
    }
    if (pos != b.decoded_len) {
        out.clear();
        yalm::throw_corrupt(msg::kStringCellsMismatch);
    }
}

size_t append_zstd_frame(int level, const uint8_t* src, size_t len, std::vector<uint8_t>& out) {
    return append_frame(level, src, len, out);
}

void decode_zstd_frame(const uint8_t* stored, uint64_t stored_len, uint64_t decoded_len, std::vector<uint8_t>& out) {
    decode_frame(stored, stored_len, decoded_len, true, out);
}

bool dictionary_block(const uint8_t* stored, const Block& block, YalmColumnType type,
                      std::vector<uint8_t>& scratch, Dictionary& dict) {
    if (block.rows == 0 || (block.coding & YALM_BLOCK_DICTIONARY) == 0) return false;
    const auto [content, len] = block_content(stored, block, false, scratch);
    dict = parse_dictionary(content, len, block, width_of(type));
    return true;
}

void decode_block(const uint8_t* stored, const Block& block, uint64_t bitmap_len, YalmColumnType type,
                  std::vector<uint8_t>& out) {
    const bool bitmap = block.decoded_at < bitmap_len;
    thread_local std::vector<uint8_t> scratch;
    const auto [content, len] = block_content(stored, block, bitmap, scratch);
    if (bitmap) {
        out.assign(content, content + len);
        return;
    }
    decode_values(content, len, block, type, out);
}

// The one codec a writer may be asked for by name.
constexpr char kZstdName[] = "zstd";

std::string codec_name(uint8_t flags) { return flags == 0 ? "" : kZstdName; }

YalmCompression named_compression(const std::string& codec, int level) {
    if (codec != kZstdName) throw std::runtime_error(yalm::msg::unknown_compression(codec));
    const YalmCompression compression{YALM_CODEC_ZSTD, level};
    yalm_check_compression(compression);
    return compression;
}

}  // namespace compression
}  // namespace yalm
