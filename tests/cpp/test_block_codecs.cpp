// The block codings of compressed chunks: every coding round-trips every
// type it applies to, nullable or not, at block edges; and the writer picks
// the coding the data calls for (and none that would not give the values
// back bit for bit).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "yalm_compression.h"

namespace {

using Bytes = std::vector<uint8_t>;
using yalm::compression::Block;

// Generates a column of a given type and pattern, encodes it under this compression setting, then
// decodes it block by block and compares bytes. The same pass collects the coding of each value
// block. One test sweeps types, patterns, row counts and nullability for exact round trips and
// checks that the expected codings turned up along the way; the other feeds single blocks of
// crafted data and checks which coding was picked.
const YalmCompression kZstd{YALM_CODEC_ZSTD, YALM_ZSTD_DEFAULT_LEVEL};

// One chunk as encode_chunk writes it, decoded block by block.
struct Coded {
    uint8_t flags = 0;
    // Empty when the chunk is not blocked. transforms() then gives an empty set, which differs
    // from {0}, a value block with no transform.
    std::vector<Block> blocks;
    Bytes decoded;
};

// An empty `bitmap` stands for a column without nulls. The decoded bytes are the bitmap followed
// by the values, the order encode_chunk takes them in.
Coded code_and_decode(YalmColumnType type, const Bytes& bitmap, const Bytes& values, uint32_t rows) {
    const Bytes chunk = yalm::compression::encode_chunk(kZstd, bitmap, values, rows, type);
    const YalmChunkCoding coding = YalmChunkCoding::decode(chunk.data());
    Coded out;
    out.flags = coding.flags;
    // EXPECT rather than ASSERT, because googletest's ASSERT macros only work in functions
    // returning void.
    EXPECT_EQ(coding.decoded_len, bitmap.size() + values.size());
    const uint8_t* stored = chunk.data() + YalmChunkCoding::SIZE;
    const uint64_t stored_len = chunk.size() - YalmChunkCoding::SIZE;
    // The stored bytes are taken as they are, so the caller's comparison fails if they are
    // anything but the plain bitmap and values.
    if (!yalm::compression::is_blocked(coding.flags)) {
        out.decoded.assign(stored, stored + stored_len);
        return out;
    }
    const uint32_t count = yalm::le::get_u32(stored);
    // The block index follows the block count, while each block's stored_at is counted from
    // `stored`, ahead of that count.
    out.blocks = yalm::compression::parse_block_index(stored + YALM_BLOCK_COUNT_SIZE, count, stored_len,
                                                      coding.decoded_len, bitmap.size(), type, rows);
    for (const Block& b : out.blocks) {
        Bytes part;
        yalm::compression::decode_block(stored + b.stored_at, b, bitmap.size(), type, part);
        out.decoded.insert(out.decoded.end(), part.begin(), part.end());
    }
    return out;
}

// The value blocks' codings without COMPRESSED.
std::set<uint8_t> transforms(const Coded& c) {
    std::set<uint8_t> out;
    // Blocks with rows 0 are left out because they carry no values. Masking makes a shuffled block
    // count the same whether or not it was also compressed.
    for (const Block& b : c.blocks)
        if (b.rows != 0) out.insert(static_cast<uint8_t>(b.coding & ~YALM_BLOCK_COMPRESSED));
    return out;
}

template <typename T>
Bytes pack(const std::vector<T>& v) {
    Bytes out(v.size() * sizeof(T));
    for (size_t i = 0; i < v.size(); ++i) yalm::le::Fixed<T>::store(out.data() + i * sizeof(T), v[i]);
    return out;
}

Bytes pack_strings(const std::vector<std::string>& v) {
    Bytes out;
    for (const std::string& s : v) {
        // Kept as an offset, not a pointer, since the resize may move the buffer.
        const size_t at = out.size();
        out.resize(at + yalm::StringCell::size(s.size()));
        yalm::StringCell::encode(out.data() + at, s.data(), static_cast<uint32_t>(s.size()));
    }
    return out;
}

// The values of one pattern for `rows` rows of `type`.
Bytes values_of(YalmColumnType type, const std::string& pattern, uint32_t rows) {
    // A fixed seed, started afresh on each call, makes every run produce the same data. It must
    // not be zero, or the xorshift below would return only zeros.
    uint64_t seed = 88172645463325252ull;
    const auto next = [&] { seed ^= seed << 13; seed ^= seed >> 7; seed ^= seed << 17; return seed; };
    const auto number = [&](uint32_t r) -> int64_t {
        // Five distinct values, -2000 to 2000 in steps of 1000, which suits a dictionary.
        if (pattern == "few") return static_cast<int64_t>(next() % 5) * 1000 - 2000;
        // Strictly rising: a step is 7 plus or minus at most 2. Row 10 gives 1000070 to 1000072.
        if (pattern == "sorted") return 1'000'000 + int64_t{r} * 7 + static_cast<int64_t>(next() % 3);
        return static_cast<int64_t>(next());  // "noise"
    };
    switch (type) {
        case YalmColumnType::INT32:
        case YalmColumnType::DATE32: {
            std::vector<int32_t> v(rows);
            for (uint32_t r = 0; r < rows; ++r) v[r] = static_cast<int32_t>(number(r));
            // One row has no index 1, hence the guard.
            if (pattern == "noise" && rows > 1) v[1] = std::numeric_limits<int32_t>::min();  // wraps in a delta
            return pack(v);
        }
        case YalmColumnType::INT64: {
            std::vector<int64_t> v(rows);
            for (uint32_t r = 0; r < rows; ++r) v[r] = number(r);
            return pack(v);
        }
        case YalmColumnType::FLOAT32: {
            std::vector<float> v(rows);
            // The remainder keeps at most five digits, few enough for a float to hold two decimals
            // faithfully: 1000070 becomes 70, then 0.70. Dividing noise by 3 gives values that are
            // rarely short decimals.
            for (uint32_t r = 0; r < rows; ++r)
                v[r] = pattern == "noise" ? static_cast<float>(number(r)) / 3.0f
                                          : static_cast<float>(static_cast<double>(number(r) % 100000) / 100.0);
            return pack(v);
        }
        case YalmColumnType::FLOAT64: {
            std::vector<double> v(rows);
            for (uint32_t r = 0; r < rows; ++r)
                v[r] = pattern == "noise" ? static_cast<double>(number(r)) / 3.0 : static_cast<double>(number(r)) / 100.0;
            return pack(v);
        }
        case YalmColumnType::STRING: {
            std::vector<std::string> v(rows);
            // The changing prefix and digit count vary the cell lengths; no string is ever empty.
            for (uint32_t r = 0; r < rows; ++r) v[r] = (r % 9 == 0 ? "" : "s") + std::to_string(number(r));
            return pack_strings(v);
        }
    }
    return {};
}

TEST(BlockCodecs, EveryTypeAndPatternRoundTripsAtBlockEdges) {
    const YalmColumnType types[] = {YalmColumnType::INT32, YalmColumnType::INT64, YalmColumnType::FLOAT32,
                                    YalmColumnType::FLOAT64, YalmColumnType::STRING, YalmColumnType::DATE32};
    // Gathers type and coding pairs over all the loops, for the check at the end.
    std::set<std::pair<YalmColumnType, uint8_t>> seen;
    for (YalmColumnType type : types) {
        for (const char* pattern : {"few", "sorted", "noise"}) {
            // With blocks of 4096 rows: a single row, one short of a block, exactly one, one row
            // over, and two full blocks plus 808 rows.
            for (uint32_t rows : {1u, 4095u, 4096u, 4097u, 9000u}) {
                for (bool nullable : {false, true}) {
                    SCOPED_TRACE(std::string(pattern) + " rows " + std::to_string(rows) + " type " +
                                 std::to_string(static_cast<int>(type)) + (nullable ? " nullable" : ""));
                    Bytes bitmap;
                    if (nullable) {
                        bitmap.assign((rows + 7) / 8, 0);
                        // Every third row, from row 1, is null. Bits run from the lowest up, so a
                        // full first byte has rows 0, 2, 3, 5 and 6 set: 0x6D. Null rows still
                        // have values, and these must come back too.
                        for (uint32_t r = 0; r < rows; ++r)
                            if (r % 3 != 1) bitmap[r / 8] |= static_cast<uint8_t>(1u << (r % 8));
                    }
                    const Bytes values = values_of(type, pattern, rows);
                    const Coded c = code_and_decode(type, bitmap, values, rows);
                    Bytes want = bitmap;
                    want.insert(want.end(), values.begin(), values.end());
                    ASSERT_EQ(c.decoded, want);
                    for (uint8_t t : transforms(c)) seen.insert({type, t});
                }
            }
        }
    }
    // Each coding met on the types it is for.
    using T = YalmColumnType;
    constexpr uint8_t kShuffled = YALM_BLOCK_SHUFFLED, kDict = YALM_BLOCK_DICTIONARY,
                      kDelta = YALM_BLOCK_DELTA | YALM_BLOCK_SHUFFLED, kDecimal = YALM_BLOCK_DECIMAL | YALM_BLOCK_SHUFFLED;
    // Each pair must appear at least once; further pairs are allowed. A coding of 0 means the
    // values were stored without a transform.
    for (auto want : std::vector<std::pair<T, uint8_t>>{
             {T::INT32, kShuffled}, {T::INT32, kDict}, {T::INT32, kDelta}, {T::INT64, kShuffled}, {T::INT64, kDict},
             {T::INT64, kDelta}, {T::DATE32, kDelta}, {T::FLOAT32, kDecimal}, {T::FLOAT32, 0}, {T::FLOAT64, kDecimal},
             {T::FLOAT64, kDict}, {T::FLOAT64, 0}, {T::STRING, kDict}, {T::STRING, 0}})
        EXPECT_TRUE(seen.count(want)) << static_cast<int>(want.first) << " " << int(want.second);
}

// The writer's choice for one block of 4096 rows.
std::set<uint8_t> chosen(YalmColumnType type, const Bytes& values) {
    // Exactly one block of values, so a single coding is expected in the set.
    return transforms(code_and_decode(type, {}, values, YALM_ROWS_PER_BLOCK));
}

TEST(BlockCodecs, WriterChoosesTheCodingTheDataCallsFor) {
    const uint32_t n = YALM_ROWS_PER_BLOCK;
    std::vector<std::string> states(n);
    std::vector<double> prices(n), sums(n), signed_zero(n, 1.25), nan(n, 2.5);
    std::vector<int64_t> sorted(n);
    uint32_t seed = 12345;
    for (uint32_t r = 0; r < n; ++r) {
        // Unsigned arithmetic wraps by definition. The next line uses the high bits, as the low
        // bits of such a generator repeat quickly.
        seed = seed * 1103515245u + 12345u;
        states[r] = "state " + std::to_string((seed >> 16) % 50);  // fifty in no order
        // The product wraps at 32 bits: row 1 gives 2654435761, then 435761, then 4357.61.
        prices[r] = static_cast<double>((r * 2654435761u) % 1000000) / 100.0;  // two decimals
        sums[r] = 0.1 * r + 0.2;  // not short decimals: 0.1 + 0.2 and the like
        // Neighbours differ by 1004 or 993, so deltas are far smaller than the values.
        sorted[r] = 1'700'000'000'000LL + r * 1000 + (r * 37) % 11;
    }
    sums[1] = 0.1 + 0.2;
    signed_zero[17] = -0.0;
    nan[5] = std::nan("");
    for (uint32_t r = 0; r < n; ++r) signed_zero[r] += r, nan[r] += r;  // distinct: no dictionary
    // The loop turned this entry into 17, so it is set again. Negative zero equals zero in value
    // but not in bits, and a scaled integer would lose its sign.
    signed_zero[17] = -0.0;
    nan[5] = std::nan("");

    EXPECT_EQ(chosen(YalmColumnType::STRING, pack_strings(states)), std::set<uint8_t>{YALM_BLOCK_DICTIONARY});
    EXPECT_EQ(chosen(YalmColumnType::FLOAT64, pack(prices)), std::set<uint8_t>{YALM_BLOCK_DECIMAL | YALM_BLOCK_SHUFFLED});
    EXPECT_EQ(chosen(YalmColumnType::INT64, pack(sorted)), std::set<uint8_t>{YALM_BLOCK_DELTA | YALM_BLOCK_SHUFFLED});
    // Not decimal where a value would not come back bit for bit.
    for (const std::vector<double>* v : {&sums, &signed_zero, &nan}) {
        // Any other coding is acceptable here; only the decimal one is ruled out.
        const std::set<uint8_t> got = chosen(YalmColumnType::FLOAT64, pack(*v));
        EXPECT_EQ(got.count(YALM_BLOCK_DECIMAL | YALM_BLOCK_SHUFFLED), 0u);
        const Bytes values = pack(*v);
        // Compares bytes, not doubles: NaN never equals itself, and -0.0 would pass for 0.0.
        EXPECT_EQ(code_and_decode(YalmColumnType::FLOAT64, {}, values, n).decoded, values);
    }
}

}  // namespace
