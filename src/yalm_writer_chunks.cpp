// A structural chunk's parts: its validity bitmap, its statistics and, in a
// compressed file, its coding (see yalm_writer_parts.h).
#include <algorithm>
#include <limits>

#include "yalm_coding.h"
#include "yalm_column_types.h"
#include "yalm_writer_parts.h"

namespace yalm::writing {

namespace {

bool row_has_value(const std::vector<uint8_t>& bitmap, size_t r) {
    if (bitmap.empty()) return true;
    return r / 8 < bitmap.size() && ((bitmap[r / 8] >> (r % 8)) & 1u) != 0;
}

// Minimum and maximum over the rows [first, end) that have a value, for the
// column type `Row`, into a row group's statistics entry or a block's.
// Comparisons use `<` only, so a NaN never replaces a bound and a NaN first
// value stays.
template <typename Row, typename Stat>
void fill_min_max(const std::vector<uint8_t>& data, const std::vector<uint8_t>& bitmap, Stat& stat,
                  size_t first = 0, size_t end = std::numeric_limits<size_t>::max()) {
    using T = typename Row::value_type;
    const size_t count = std::min(end, data.size() / Row::width);
    bool found = false;
    T lo{}, hi{};
    for (size_t r = first; r < count; ++r) {
        if (!row_has_value(bitmap, r)) continue;
        const T v = Row::load(data.data() + r * Row::width);
        if (!found) {
            lo = hi = v;
            found = true;
            continue;
        }
        if (v < lo) lo = v;
        if (hi < v) hi = v;
    }
    if (!found) return;
    Row::store(stat.min_bytes, lo);
    Row::store(stat.max_bytes, hi);
    stat.has_min = stat.has_max = 1;
}

// The bounds of each value block of a compressed chunk (YALM_ROWS_PER_BLOCK
// rows a block), by the row group statistics' rule; none for a type without
// bounds.
std::vector<YalmBlockStat> block_statistics(YalmColumnType type, uint32_t row_count,
                                            const std::vector<uint8_t>& data, const std::vector<uint8_t>& bitmap) {
    std::vector<YalmBlockStat> stats;
    yalm::visit_column_type(type, [&](auto row) {
        using Row = decltype(row);
        if constexpr (Row::has_bounds) {
            for (uint32_t first = 0; first < row_count; first += YALM_ROWS_PER_BLOCK) {
                stats.emplace_back();
                fill_min_max<Row>(data, bitmap, stats.back(), first, size_t{first} + YALM_ROWS_PER_BLOCK);
            }
        }
    });
    return stats;
}

}  // namespace

// Without a mask every row has a value: a nullable column's chunk always
// starts with a bitmap, since readers take its first bytes as one.
std::vector<uint8_t> validity_bitmap(uint32_t row_count, const std::vector<bool>* mask) {
    std::vector<uint8_t> bitmap((static_cast<size_t>(row_count) + 7) / 8, 0);
    for (uint32_t r = 0; r < row_count; ++r) {
        const bool valid = mask == nullptr || (r < mask->size() && (*mask)[r]);
        if (valid) bitmap[r / 8] |= static_cast<uint8_t>(1u << (r % 8));
    }
    return bitmap;
}

std::vector<uint8_t> presence_bitmap(uint32_t row_count, const std::vector<bool>& mask) {
    if (mask.empty()) return {};
    bool any_missing = false;
    for (uint32_t r = 0; r < row_count && !any_missing; ++r) any_missing = r >= mask.size() || !mask[r];
    return any_missing ? validity_bitmap(row_count, &mask) : std::vector<uint8_t>{};
}

bool holds_strings(const std::vector<uint8_t>& data, uint64_t count) {
    yalm::le::FieldReader cells(data.data(), data.size());
    const uint8_t* bytes = nullptr;
    uint32_t len = 0;
    for (uint64_t i = 0; i < count; ++i)
        if (!yalm::StringCell::decode(cells, bytes, len)) return false;
    return cells.remaining() == 0;
}

YalmRGStatEntry column_statistics(YalmColumnType type, uint32_t row_group_index, uint16_t col_index,
                                  const std::vector<uint8_t>& data, const std::vector<uint8_t>& bitmap) {
    YalmRGStatEntry stat;
    stat.row_group_index = row_group_index;
    stat.col_index = col_index;
    yalm::visit_column_type(type, [&](auto row) {
        using Row = decltype(row);
        if constexpr (Row::has_bounds) fill_min_max<Row>(data, bitmap, stat);
    });
    return stat;
}

// Each block of the chunk is coded in whichever of its codings is smallest
// (yalm::compression::encode_chunk).
std::vector<uint8_t> encode_structural(const YalmColumnSchema& col, const YalmCompression& compression,
                                       uint32_t row_count, const std::vector<uint8_t>& data,
                                       const std::vector<uint8_t>& bitmap) {
    // Chunks of fixed-width columns in more than one block carry each
    // block's bounds.
    const std::vector<YalmBlockStat> bounds = row_count > YALM_ROWS_PER_BLOCK && compression.block_statistics
                                                  ? block_statistics(col.type, row_count, data, bitmap)
                                                  : std::vector<YalmBlockStat>{};
    return yalm::compression::encode_chunk(compression, bitmap, data, row_count, col.type,
                                           bounds.empty() ? nullptr : &bounds);
}

std::optional<EncodedChunk> encode_chunk_ahead(const YalmColumnSchema& col, const YalmCompression& compression,
                                               uint32_t row_count, const std::vector<uint8_t>& data,
                                               const std::vector<bool>* mask) {
    if (!compression.enabled() || col.is_pqc_encrypted || row_count > YALM_ROWS_PER_ROW_GROUP) return std::nullopt;
    const uint64_t width = fixed_value_width(col.type);
    if (width != 0 ? data.size() != row_count * width : !holds_strings(data, row_count)) return std::nullopt;
    std::vector<uint8_t> bitmap;
    if (col.nullable) bitmap = validity_bitmap(row_count, mask);
    return EncodedChunk{encode_structural(col, compression, row_count, data, bitmap),
                        column_statistics(col.type, 0, 0, data, bitmap)};
}

}  // namespace yalm::writing
