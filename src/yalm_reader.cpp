// YalmReader: opening and validating a .yalm file, the query driver, and the
// row group scan with lazy, parallel decryption of PQC values.
#include "yalm_reader.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <memory>
#include <stdexcept>
#include <tuple>
#include <utility>

#include "yalm_coding.h"
#include "yalm_utils.h"

namespace {

using yalm::le::get_f32;
using yalm::le::get_f64;
using yalm::le::get_i32;
using yalm::le::get_i64;
using yalm::le::get_u16;
using yalm::le::get_u32;
using yalm::le::get_u64;

// The manifest and the statistics block each start with a uint32 entry count.
constexpr uint64_t kTableCountSize = 4;
// Rows handed to one decryption worker at a time.
constexpr uint64_t kDecryptChunkRows = 16;
// Row number within its page: the low 12 bits (4096 rows per page).
static_assert(YALM_ROWS_PER_PAGE == 4096, "page arithmetic assumes 4096 rows per page");

[[noreturn]] void throw_corrupt(const char* what) {
    throw std::runtime_error(std::string("Corrupt file: ") + what);
}

// Whether [offset, offset + len) lies within [0, limit), without overflow.
bool fits(uint64_t offset, uint64_t len, uint64_t limit) {
    return offset <= limit && len <= limit - offset;
}

// Predicates see every value as an int32. Floating-point values are truncated
// toward zero; a value that has no int32 of its own saturates: NaN is seen as
// 0, anything below the int32 range (-inf included) as INT32_MIN, anything
// above it (+inf included) as INT32_MAX.
int32_t float_to_predicate_int(double v) {
    if (std::isnan(v)) return 0;
    if (v <= -2147483649.0) return std::numeric_limits<int32_t>::min();
    if (v >= 2147483648.0) return std::numeric_limits<int32_t>::max();
    return static_cast<int32_t>(v);
}

// Bytes per stored value of a fixed-width column type; 0 for the others.
uint64_t value_width(YalmColumnType type) {
    switch (type) {
        case YalmColumnType::INT32:
        case YalmColumnType::DATE32:
        case YalmColumnType::FLOAT32:
            return 4;
        case YalmColumnType::INT64:
        case YalmColumnType::FLOAT64:
            return 8;
        default:
            return 0;
    }
}

// The fewest bytes one row takes in a written row group: every structural
// column stores at least a 4- or 8-byte value (a string at least its 32-bit
// length) and every PQC column a whole slot. 0 for a schema without columns.
uint64_t min_row_bytes(const YalmSchema& schema) {
    uint64_t n = 0;
    for (const YalmColumnSchema& col : schema.columns) {
        if (col.is_pqc_encrypted)
            n += uint64_t{col.max_value_bytes} + YALM_AES_GCM_TAG_LEN;
        else
            n += col.type == YalmColumnType::STRING ? sizeof(uint32_t) : value_width(col.type);
    }
    return n;
}

bool bit_is_set(const uint8_t* bitmap, uint32_t row) { return (bitmap[row >> 3] >> (row & 7)) & 1; }

uint32_t rows_in_page(uint32_t rg_row_count, uint32_t page) {
    return std::min(YALM_ROWS_PER_PAGE, rg_row_count - page * YALM_ROWS_PER_PAGE);
}

}  // namespace

// The structural chunks of one row group's Section 1, as found by walking it
// once; both the predicates and the result rows read values through it.
struct YalmReader::Section1View {
    struct Chunk {
        uint16_t col_index = 0;
        YalmColumnType type{};
        const uint8_t* bitmap = nullptr;  // null when the chunk has none
        const uint8_t* data = nullptr;    // the values, after the bitmap
        uint64_t data_len = 0;
        // Rows that have a stored value: data_len / width for fixed-width
        // types, the row group's row count for the others.
        uint64_t value_count = 0;
        // STRING only: (offset in data, length) of every string that is
        // reachable by stepping from the first one, in row order.
        std::vector<std::pair<uint64_t, uint32_t>> strings;
    };

    std::vector<uint8_t> bytes;
    std::vector<Chunk> chunks;                // Section 1 order
    std::vector<int64_t> chunk_of_column;     // last chunk of each column, -1 if none

    // Locates the strings of the first `rows` rows of every STRING chunk, so
    // that a row's string is found without stepping over the ones before it.
    void index_strings(uint32_t rows) {
        for (Chunk& c : chunks) {
            if (c.type != YalmColumnType::STRING) continue;
            c.strings.clear();
            uint64_t pos = 0;
            while (c.strings.size() < rows && fits(pos, 4, c.data_len)) {
                uint32_t len = get_u32(c.data + pos);
                if (!fits(pos + 4, len, c.data_len)) break;
                c.strings.emplace_back(pos + 4, len);
                pos += 4 + static_cast<uint64_t>(len);
            }
        }
    }
};

struct YalmReader::PageExtent {
    uint64_t slots_offset;  // file offset of the page's first value slot
    uint32_t row_count;
};

// ---------------------------------------------------------------------------
// Opening
// ---------------------------------------------------------------------------

YalmReader::YalmReader(const std::string& path) : path_(path) {
    file_.open(path_, std::ios::in | std::ios::binary);
    if (!file_.is_open() || file_.fail()) throw std::runtime_error("Cannot open: " + path_);
    read_and_verify_footer();
    read_file_header();
    read_schema();
    read_key_reference();
    build_indexes();
}

YalmReader::~YalmReader() { OPENSSL_cleanse(secret_key_, sizeof(secret_key_)); }

void YalmReader::set_secret_key(const uint8_t* sk) {
    OPENSSL_cleanse(secret_key_, sizeof(secret_key_));
    std::memcpy(secret_key_, sk, sizeof(secret_key_));
    has_secret_key_ = true;
}

void YalmReader::read_at(uint64_t offset, void* out, uint64_t len) {
    if (!fits(offset, len, file_size_)) throw_corrupt("short read");
    file_.clear();
    file_.seekg(static_cast<std::streamoff>(offset));
    file_.read(static_cast<char*>(out), static_cast<std::streamsize>(len));
    if (!file_ || static_cast<uint64_t>(file_.gcount()) != len) {
        file_.clear();
        throw_corrupt("short read");
    }
}

void YalmReader::read_and_verify_footer() {
    file_.seekg(0, std::ios::end);
    std::streamoff end = file_.tellg();
    if (!file_ || end < 0) throw std::runtime_error("Cannot open: " + path_);
    file_size_ = static_cast<uint64_t>(end);
    if (file_size_ < YalmFooterHeader::SIZE)
        throw std::runtime_error("File too small to contain footer");

    const uint64_t footer_start = file_size_ - YalmFooterHeader::SIZE;
    uint8_t raw[YalmFooterHeader::SIZE];
    read_at(footer_start, raw, sizeof(raw));
    footer_hdr_ = YalmFooterHeader::decode(raw);
    if (footer_hdr_.magic_end != YALM_MAGIC_END)
        throw std::runtime_error("Invalid footer magic \u2014 not a .yalm file");
    std::memset(raw + YalmFooterHeader::CHECKSUM_OFFSET, 0, 4);
    if (yalm::crc32(raw, sizeof(raw)) != footer_hdr_.footer_checksum)
        throw std::runtime_error("Footer CRC32 mismatch \u2014 file may be corrupted");

    // The tables lie between the row groups and the footer; every count is
    // checked against that space before anything is allocated.
    const uint64_t ot_offset = footer_hdr_.offset_table_offset;
    const uint64_t manifest_offset = footer_hdr_.manifest_offset;
    if (ot_offset > manifest_offset || manifest_offset > footer_start)
        throw_corrupt("row group offset table out of range");
    const uint64_t ot_count = (manifest_offset - ot_offset) / YalmRGOffsetEntry::SIZE;
    if (ot_count > std::numeric_limits<uint32_t>::max())
        throw_corrupt("row group offset table out of range");
    {
        std::vector<uint8_t> buf(ot_count * YalmRGOffsetEntry::SIZE);
        read_at(ot_offset, buf.data(), buf.size());
        rg_offsets_.resize(ot_count);
        for (uint64_t i = 0; i < ot_count; ++i)
            rg_offsets_[i] = YalmRGOffsetEntry::decode(buf.data() + i * YalmRGOffsetEntry::SIZE);
    }
    check_row_group_offsets();

    {
        if (!fits(manifest_offset, kTableCountSize, footer_start))
            throw_corrupt("manifest extends past end of file");
        uint8_t count_bytes[kTableCountSize];
        read_at(manifest_offset, count_bytes, sizeof(count_bytes));
        const uint64_t count = get_u32(count_bytes);
        if (count > (footer_start - manifest_offset - kTableCountSize) / YalmManifestEntry::SIZE)
            throw_corrupt("manifest extends past end of file");
        std::vector<uint8_t> buf(count * YalmManifestEntry::SIZE);
        read_at(manifest_offset + kTableCountSize, buf.data(), buf.size());
        manifest_.resize(count);
        for (uint64_t i = 0; i < count; ++i)
            manifest_[i] = YalmManifestEntry::decode(buf.data() + i * YalmManifestEntry::SIZE);
    }

    // A stats_offset of 0 means the file carries no statistics.
    if (footer_hdr_.stats_offset != 0) {
        const uint64_t stats_offset = footer_hdr_.stats_offset;
        if (!fits(stats_offset, kTableCountSize, footer_start))
            throw_corrupt("statistics extend past end of file");
        uint8_t count_bytes[kTableCountSize];
        read_at(stats_offset, count_bytes, sizeof(count_bytes));
        const uint64_t count = get_u32(count_bytes);
        if (count > (footer_start - stats_offset - kTableCountSize) / YalmRGStatEntry::SIZE)
            throw_corrupt("statistics extend past end of file");
        std::vector<uint8_t> buf(count * YalmRGStatEntry::SIZE);
        read_at(stats_offset + kTableCountSize, buf.data(), buf.size());
        stats_.resize(count);
        for (uint64_t i = 0; i < count; ++i)
            stats_[i] = YalmRGStatEntry::decode(buf.data() + i * YalmRGStatEntry::SIZE);
    }
}

// Row groups stand one after another before the tail: header, Section 1,
// Section 2, then the next row group's header. Each entry must describe
// such a range, so that a scan never reads outside its own row group.
void YalmReader::check_row_group_offsets() const {
    uint64_t prev_end = 0;
    for (size_t i = 0; i < rg_offsets_.size(); ++i) {
        const YalmRGOffsetEntry& oe = rg_offsets_[i];
        const uint64_t rg_end = i + 1 < rg_offsets_.size() ? rg_offsets_[i + 1].file_byte_offset
                                                           : footer_hdr_.offset_table_offset;
        const bool ok = oe.file_byte_offset >= prev_end &&
                        oe.section1_offset >= oe.file_byte_offset &&
                        oe.section1_offset - oe.file_byte_offset >= YalmRowGroupHeader::SIZE &&
                        oe.section2_offset >= oe.section1_offset && oe.section2_offset <= rg_end &&
                        rg_end <= footer_hdr_.offset_table_offset;
        if (!ok) throw_corrupt("row group offset entry out of range");
        prev_end = oe.section2_offset;
    }
}

void YalmReader::build_indexes() {
    manifest_index_.reserve(manifest_.size());
    for (size_t i = 0; i < manifest_.size(); ++i) {
        const YalmManifestEntry& e = manifest_[i];
        manifest_index_.push_back({e.row_group_index, e.page_index, e.column_index, i});
    }
    std::sort(manifest_index_.begin(), manifest_index_.end(),
              [](const ManifestKey& a, const ManifestKey& b) {
                  return std::tie(a.row_group_index, a.page_index, a.column_index, a.position) <
                         std::tie(b.row_group_index, b.page_index, b.column_index, b.position);
              });

    stats_index_.reserve(stats_.size());
    for (size_t i = 0; i < stats_.size(); ++i)
        stats_index_.push_back({stats_[i].row_group_index, stats_[i].col_index, i});
    std::sort(stats_index_.begin(), stats_index_.end(), [](const StatKey& a, const StatKey& b) {
        return std::tie(a.row_group_index, a.col_index, a.position) <
               std::tie(b.row_group_index, b.col_index, b.position);
    });
}

void YalmReader::read_file_header() {
    uint8_t raw[YalmFileHeader::SIZE];
    read_at(0, raw, sizeof(raw));
    file_hdr_ = YalmFileHeader::decode(raw);
    if (file_hdr_.magic_number != YALM_MAGIC) throw std::runtime_error("Invalid file magic");
    if (file_hdr_.version_major != YALM_VERSION_MAJOR)
        throw std::runtime_error("Unsupported version");
}

// The schema block has no length field: it is parsed from at most 4096 bytes
// (fewer where the file ends sooner).
void YalmReader::read_schema() {
    const uint64_t offset = file_hdr_.schema_offset;
    if (offset > file_size_) throw_corrupt("schema offset past end of file");
    const uint64_t available = std::min<uint64_t>(YALM_MAX_SCHEMA_BLOCK, file_size_ - offset);
    std::vector<uint8_t> buf(YALM_MAX_SCHEMA_BLOCK, 0);
    read_at(offset, buf.data(), available);
    schema_ = yalm::deserialize_schema(buf.data(), available);
}

// The key reference block follows the schema block directly; the block's
// length is found by encoding the parsed schema again (the encoding is
// canonical).
void YalmReader::read_key_reference() {
    const uint64_t kr_offset =
        static_cast<uint64_t>(file_hdr_.schema_offset) + yalm::serialize_schema(schema_).size();
    if (!fits(kr_offset, YalmKeyRefBlock::SIZE, file_size_))
        throw_corrupt("key reference block extends past end of file");
    uint8_t raw[YalmKeyRefBlock::SIZE];
    read_at(kr_offset, raw, sizeof(raw));
    key_ref_ = YalmKeyRefBlock::decode(raw);
    if (key_ref_.kr_magic != YALM_KR_MAGIC)
        throw std::runtime_error("Invalid key reference block magic");
}

const YalmManifestEntry* YalmReader::find_manifest_entry(uint32_t row_group_index,
                                                         uint32_t page_index,
                                                         uint16_t column_index) const {
    const ManifestKey probe{row_group_index, page_index, column_index, 0};
    auto it = std::lower_bound(manifest_index_.begin(), manifest_index_.end(), probe,
                               [](const ManifestKey& a, const ManifestKey& b) {
                                   return std::tie(a.row_group_index, a.page_index,
                                                   a.column_index) <
                                          std::tie(b.row_group_index, b.page_index,
                                                   b.column_index);
                               });
    if (it == manifest_index_.end() || it->row_group_index != row_group_index ||
        it->page_index != page_index || it->column_index != column_index)
        return nullptr;
    return &manifest_[it->position];
}

const YalmRGStatEntry* YalmReader::find_stat_entry(uint32_t row_group_index,
                                                   uint16_t col_index) const {
    const StatKey probe{row_group_index, col_index, 0};
    auto it = std::lower_bound(stats_index_.begin(), stats_index_.end(), probe,
                               [](const StatKey& a, const StatKey& b) {
                                   return std::tie(a.row_group_index, a.col_index) <
                                          std::tie(b.row_group_index, b.col_index);
                               });
    if (it == stats_index_.end() || it->row_group_index != row_group_index ||
        it->col_index != col_index)
        return nullptr;
    return &stats_[it->position];
}

// ---------------------------------------------------------------------------
// Query driver
// ---------------------------------------------------------------------------

YalmRowGroupHeader YalmReader::read_row_group_header(size_t position) {
    if (position >= rg_offsets_.size()) throw std::out_of_range("row group position out of range");
    uint8_t raw[YalmRowGroupHeader::SIZE];
    read_at(rg_offsets_[position].file_byte_offset, raw, sizeof(raw));
    const YalmRowGroupHeader header = YalmRowGroupHeader::decode(raw);
    if (header.row_count > YALM_ROWS_PER_ROW_GROUP)
        throw_corrupt("row group row_count exceeds 100000");
    return header;
}

std::vector<YalmResultRow> YalmReader::query(const std::vector<YalmPredicate>& predicates,
                                             uint64_t& out_section2_bytes_read,
                                             uint64_t start_row, uint64_t max_rows,
                                             const QueryScope& scope) {
    std::vector<YalmResultRow> results;
    if (max_rows == 0) return results;

    std::vector<bool> in_scope;
    if (scope.row_groups) {
        in_scope.assign(rg_offsets_.size(), false);
        for (uint32_t position : *scope.row_groups) {
            if (position >= rg_offsets_.size())
                throw std::out_of_range("row group position out of range");
            in_scope[position] = true;
        }
    }

    uint64_t rows_seen = 0;
    for (size_t i = 0; i < rg_offsets_.size(); ++i) {
        const YalmRGOffsetEntry& oe = rg_offsets_[i];
        // Row counts matter only up to start_row: a group out of scope that
        // begins at or past it is not read at all.
        if (!in_scope.empty() && !in_scope[i] && rows_seen >= start_row) continue;
        const uint32_t rg_row_count = read_row_group_header(i).row_count;

        const uint64_t group_first_row = rows_seen;
        rows_seen += rg_row_count;
        if (rows_seen <= start_row) continue;
        if (!in_scope.empty() && !in_scope[i]) continue;
        if (rg_eliminated_by_stats(oe.row_group_index, predicates)) continue;

        // Only the group that straddles start_row starts inside itself.
        const uint32_t first_row =
            start_row > group_first_row ? static_cast<uint32_t>(start_row - group_first_row) : 0;
        const uint64_t rg_end = i + 1 < rg_offsets_.size() ? rg_offsets_[i + 1].file_byte_offset
                                                           : footer_hdr_.offset_table_offset;
        std::vector<YalmResultRow> rg_results =
            query_row_group(oe, rg_end, rg_row_count, first_row, max_rows - results.size(),
                            predicates, scope.decrypt_columns, out_section2_bytes_read);
        for (YalmResultRow& row : rg_results) results.push_back(std::move(row));
        if (results.size() >= max_rows) break;
    }
    return results;
}

// Skips a row group only on an equality whose value lies outside the group's
// recorded [min, max] of an INT32 or DATE32 column: those are the only
// columns whose statistics are exactly the values the predicate sees. Any
// other case scans the group.
bool YalmReader::rg_eliminated_by_stats(uint32_t rg_idx,
                                        const std::vector<YalmPredicate>& predicates) const {
    if (stats_.empty() || predicates.empty()) return false;
    for (const YalmPredicate& pred : predicates) {
        if (!pred.equals) continue;
        if (pred.col_index >= schema_.columns.size()) continue;
        const YalmColumnSchema& col = schema_.columns[pred.col_index];
        if (col.is_pqc_encrypted) continue;
        if (col.type != YalmColumnType::INT32 && col.type != YalmColumnType::DATE32) continue;
        const YalmRGStatEntry* se = find_stat_entry(rg_idx, pred.col_index);
        if (se == nullptr || !se->has_min || !se->has_max) continue;
        const int32_t mn = get_i32(se->min_bytes);
        const int32_t mx = get_i32(se->max_bytes);
        if (*pred.equals < mn || *pred.equals > mx) return true;
    }
    return false;
}

// ---------------------------------------------------------------------------
// Row group scan
// ---------------------------------------------------------------------------

std::vector<YalmResultRow> YalmReader::query_row_group(
    const YalmRGOffsetEntry& oe, uint64_t rg_end, uint32_t rg_row_count, uint32_t first_row,
    uint64_t row_limit, const std::vector<YalmPredicate>& predicates,
    const std::vector<bool>& decrypt_columns, uint64_t& s2_bytes_read) {
    // A row count that the row group's bytes cannot hold is refused before
    // anything is allocated for its rows: a 28-byte header must not make a
    // query build 100000 result rows.
    if (rg_row_count != 0 &&
        min_row_bytes(schema_) > (rg_end - oe.section1_offset) / rg_row_count)
        throw_corrupt("row count exceeds what the row group holds");
    Section1View s1 = walk_section1(oe, rg_row_count);
    const std::vector<uint32_t> survivors =
        apply_predicates(s1, rg_row_count, first_row, row_limit, predicates);
    if (survivors.empty()) return {};

    s1.index_strings(survivors.back() + 1);
    std::vector<YalmResultRow> results(survivors.size());
    for (size_t i = 0; i < survivors.size(); ++i) {
        results[i].row_index =
            static_cast<uint64_t>(oe.row_group_index) * YALM_ROWS_PER_ROW_GROUP + survivors[i];
        extract_int32_values(s1, survivors[i], results[i]);
    }

    for (size_t c = 0; c < schema_.columns.size(); ++c) {
        if (!schema_.columns[c].is_pqc_encrypted) continue;
        if (c < decrypt_columns.size() && !decrypt_columns[c]) {
            for (YalmResultRow& row : results) row.pqc_values.emplace_back();
            continue;
        }
        decrypt_column_pages(oe, rg_end, static_cast<uint16_t>(c), rg_row_count, survivors,
                             results, s2_bytes_read);
    }
    return results;
}

std::vector<uint8_t> YalmReader::read_section1(const YalmRGOffsetEntry& oe) {
    // The offset table was checked at open: section1_offset <= section2_offset
    // and both lie within the file.
    std::vector<uint8_t> data(oe.section2_offset - oe.section1_offset, 0);
    read_at(oe.section1_offset, data.data(), data.size());
    return data;
}

// Chunks are taken from the start while a whole chunk head remains and not
// all structural columns have been seen; a chunk naming no column, an empty
// chunk or one running past the section ends the walk, so the alignment
// zeros after the last chunk are never taken for a chunk.
YalmReader::Section1View YalmReader::walk_section1(const YalmRGOffsetEntry& oe,
                                                   uint32_t rg_row_count) {
    Section1View view;
    view.bytes = read_section1(oe);
    view.chunk_of_column.assign(schema_.columns.size(), -1);

    const uint64_t size = view.bytes.size();
    const uint64_t bitmap_bytes = (static_cast<uint64_t>(rg_row_count) + 7) / 8;
    const size_t struct_col_count = schema_.structural_count();
    uint64_t pos = 0;
    size_t cols_parsed = 0;
    while (size - pos >= YALM_CHUNK_PREFIX_SIZE && cols_parsed < struct_col_count) {
        const uint8_t* head = view.bytes.data() + pos;
        const uint16_t col_idx = get_u16(head);
        const uint64_t byte_len = get_u64(head + 2);
        if (col_idx >= schema_.columns.size() || byte_len == 0 ||
            byte_len > size - pos - YALM_CHUNK_PREFIX_SIZE)
            break;
        const YalmColumnSchema& col = schema_.columns[col_idx];
        if (!col.is_pqc_encrypted) {
            Section1View::Chunk chunk;
            chunk.col_index = col_idx;
            chunk.type = col.type;
            chunk.data = head + YALM_CHUNK_PREFIX_SIZE;
            chunk.data_len = byte_len;
            if (col.nullable && rg_row_count != 0 && chunk.data_len >= bitmap_bytes) {
                chunk.bitmap = chunk.data;
                chunk.data += bitmap_bytes;
                chunk.data_len -= bitmap_bytes;
            }
            const uint64_t width = value_width(col.type);
            chunk.value_count = width != 0 ? chunk.data_len / width : rg_row_count;
            view.chunk_of_column[col_idx] = static_cast<int64_t>(view.chunks.size());
            view.chunks.push_back(std::move(chunk));
            ++cols_parsed;
        }
        pos += YALM_CHUNK_PREFIX_SIZE + byte_len;
    }
    return view;
}

std::vector<uint32_t> YalmReader::apply_predicates(
    const Section1View& s1, uint32_t rg_row_count, uint32_t first_row, uint64_t row_limit,
    const std::vector<YalmPredicate>& predicates) const {
    std::vector<uint32_t> survivors;
    if (predicates.empty()) {
        for (uint32_t r = first_row; r < rg_row_count && survivors.size() < row_limit; ++r)
            survivors.push_back(r);
        return survivors;
    }
    if (rg_row_count > 9) survivors.reserve(rg_row_count / 10);

    for (uint32_t r = first_row; r < rg_row_count && survivors.size() < row_limit; ++r) {
        bool pass = true;
        for (const YalmPredicate& pred : predicates) {
            if (pred.col_index >= s1.chunk_of_column.size()) continue;
            const int64_t ci = s1.chunk_of_column[pred.col_index];
            if (ci < 0) continue;  // PQC column, or no chunk in this row group
            const Section1View::Chunk& chunk = s1.chunks[static_cast<size_t>(ci)];
            if (r >= chunk.value_count || (chunk.bitmap && !bit_is_set(chunk.bitmap, r))) {
                pass = false;
                break;
            }
            int32_t value;
            switch (chunk.type) {
                case YalmColumnType::INT32:
                case YalmColumnType::DATE32:
                    value = get_i32(chunk.data + 4 * static_cast<uint64_t>(r));
                    break;
                case YalmColumnType::INT64:  // the low 32 bits: the first 4 bytes of the LE int64
                    value = get_i32(chunk.data + 8 * static_cast<uint64_t>(r));
                    break;
                case YalmColumnType::FLOAT32:
                    value = float_to_predicate_int(get_f32(chunk.data + 4 * static_cast<uint64_t>(r)));
                    break;
                case YalmColumnType::FLOAT64:
                    value = float_to_predicate_int(get_f64(chunk.data + 8 * static_cast<uint64_t>(r)));
                    break;
                default:
                    continue;  // STRING and unknown types carry no int32
            }
            if (!pred.test(value)) {
                pass = false;
                break;
            }
        }
        if (pass) survivors.push_back(r);
    }
    return survivors;
}

// One YalmColValue per structural chunk, in Section 1 order. A null, or a
// row without a stored value, keeps the int32 0 placeholder.
void YalmReader::extract_int32_values(const Section1View& s1, uint32_t row_in_rg,
                                      YalmResultRow& out_row) const {
    const uint64_t r = row_in_rg;
    for (const Section1View::Chunk& chunk : s1.chunks) {
        YalmColValue cv;
        cv.type = chunk.type;
        if (chunk.bitmap && !bit_is_set(chunk.bitmap, row_in_rg)) {
            cv.is_null = true;
            out_row.structural_values.push_back(std::move(cv));
            continue;
        }
        switch (chunk.type) {
            case YalmColumnType::INT32:
            case YalmColumnType::DATE32:
                if (r < chunk.value_count) {
                    const int32_t v = get_i32(chunk.data + 4 * r);
                    cv.value = v;
                    out_row.int32_values.push_back(v);
                }
                break;
            case YalmColumnType::INT64:
                if (r < chunk.value_count) cv.value = get_i64(chunk.data + 8 * r);
                break;
            case YalmColumnType::FLOAT32:
                if (r < chunk.value_count) cv.value = get_f32(chunk.data + 4 * r);
                break;
            case YalmColumnType::FLOAT64:
                if (r < chunk.value_count) cv.value = get_f64(chunk.data + 8 * r);
                break;
            case YalmColumnType::STRING:
                if (r < chunk.strings.size()) {
                    const auto& [offset, len] = chunk.strings[r];
                    cv.value = std::string(reinterpret_cast<const char*>(chunk.data + offset), len);
                }
                break;
            default:
                break;
        }
        out_row.structural_values.push_back(std::move(cv));
    }
}

// Walks Section 2 once for PQC column `col_i`: steps over the runs of the
// PQC columns before it (each page by the size its own header gives) and
// returns where each of its pages' slots begin. Every run prefix, page
// header and page must lie inside the row group, and the column's pages
// must match the row group's row count, before anything is read from them.
std::vector<YalmReader::PageExtent> YalmReader::compute_page_offsets(const YalmRGOffsetEntry& oe,
                                                                     uint64_t rg_end,
                                                                     uint16_t col_i,
                                                                     uint32_t rg_row_count) {
    uint64_t pos = oe.section2_offset;
    for (size_t c = 0; c < schema_.columns.size(); ++c) {
        const YalmColumnSchema& col = schema_.columns[c];
        if (!col.is_pqc_encrypted) continue;

        uint8_t prefix[YALM_RUN_PREFIX_SIZE];
        if (!fits(pos, sizeof(prefix), rg_end)) throw_corrupt("Section 2 run past end of row group");
        read_at(pos, prefix, sizeof(prefix));
        const uint32_t page_count = get_u32(prefix + 2);
        pos += sizeof(prefix);
        if (page_count > YALM_PAGES_PER_RG) throw_corrupt("page count exceeds 25");

        std::vector<PageExtent> pages;
        const bool is_target = c == col_i;
        if (is_target) {
            if (page_count != (static_cast<uint64_t>(rg_row_count) + YALM_ROWS_PER_PAGE - 1) /
                                  YALM_ROWS_PER_PAGE)
                throw_corrupt("page count does not match row count");
            pages.reserve(page_count);
        }
        for (uint32_t p = 0; p < page_count; ++p) {
            uint8_t raw[YalmPageHeader::SIZE];
            if (!fits(pos, sizeof(raw), rg_end)) throw_corrupt("page past end of row group");
            read_at(pos, raw, sizeof(raw));
            const YalmPageHeader ph = YalmPageHeader::decode(raw);
            if (ph.row_count > YALM_ROWS_PER_PAGE) throw_corrupt("page row_count exceeds 4096");
            if (is_target && (ph.page_index != p || ph.row_count != rows_in_page(rg_row_count, p) ||
                              ph.max_plaintext_len != col.max_value_bytes))
                throw_corrupt("page header does not match its column");
            const uint64_t slots =
                static_cast<uint64_t>(ph.row_count) *
                (static_cast<uint64_t>(ph.max_plaintext_len) + YALM_AES_GCM_TAG_LEN);
            if (!fits(pos + sizeof(raw), slots, rg_end)) throw_corrupt("page past end of row group");
            if (is_target) pages.push_back({pos + sizeof(raw), ph.row_count});
            pos += sizeof(raw) + slots;
        }
        if (is_target) return pages;
    }
    throw std::runtime_error("Column not found in Section 2");
}

// Decrypts the surviving rows of PQC column `col_i`, page by page: one
// decapsulation and page key per page that holds survivors, one read of the
// slots from the first to the last survivor, and one AES-GCM message per
// survivor, in parallel. A value is stored only after its tag verified, and
// any failure ends the scan on the calling thread.
void YalmReader::decrypt_column_pages(const YalmRGOffsetEntry& oe, uint64_t rg_end,
                                      uint16_t col_i, uint32_t rg_row_count,
                                      const std::vector<uint32_t>& survivors,
                                      std::vector<YalmResultRow>& results,
                                      uint64_t& s2_bytes_read) {
    const uint64_t max_len = schema_.columns[col_i].max_value_bytes;
    const uint64_t row_size = max_len + YALM_AES_GCM_TAG_LEN;
    for (YalmResultRow& row : results) row.pqc_values.emplace_back();

    std::vector<PageExtent> pages;
    bool pages_located = false;
    size_t begin = 0;
    while (begin < survivors.size()) {
        const uint32_t pg = survivors[begin] / YALM_ROWS_PER_PAGE;
        size_t end = begin;
        while (end < survivors.size() && survivors[end] / YALM_ROWS_PER_PAGE == pg) ++end;

        const YalmManifestEntry* me = find_manifest_entry(oe.row_group_index, pg, col_i);
        if (me == nullptr) throw std::runtime_error("Manifest entry not found");
        if (!has_secret_key_)
            throw std::runtime_error(
                "PQC column requires secret key \u2014 call set_secret_key() first");
        yalm::crypto::SecretBuffer<yalm::crypto::ML_KEM_768_SS_LEN> shared_secret;
        yalm::crypto::kem_decapsulate(secret_key_, me->kem_ciphertext, shared_secret.data());
        yalm::crypto::SecretBuffer<YALM_AES_KEY_LEN> aes_key;
        yalm::crypto::derive_page_key(shared_secret.data(), file_hdr_.file_uuid,
                                      oe.row_group_index, pg, col_i, aes_key.data());

        if (!pages_located) {
            pages = compute_page_offsets(oe, rg_end, col_i, rg_row_count);
            pages_located = true;
        }
        if (pg >= pages.size()) throw_corrupt("page not found in Section 2");
        const uint32_t first_slot = survivors[begin] % YALM_ROWS_PER_PAGE;
        const uint32_t last_slot = survivors[end - 1] % YALM_ROWS_PER_PAGE;
        if (last_slot >= pages[pg].row_count) throw_corrupt("page not found in Section 2");
        std::vector<uint8_t> page_buf((last_slot - first_slot + 1) * row_size);
        read_at(pages[pg].slots_offset + first_slot * row_size, page_buf.data(), page_buf.size());

        const uint64_t n = end - begin;
        s2_bytes_read += row_size * n;
        std::vector<std::string> decrypted(n);
        std::vector<uint8_t> auth_ok(n, 1);  // one byte per entry: workers never share a word
        std::exception_ptr worker_error;
        const uint8_t* key = aes_key.data();
        const uint8_t* uuid = file_hdr_.file_uuid;
        const uint32_t* rows = survivors.data() + begin;

#pragma omp parallel if (n > kDecryptChunkRows)
        {
            std::unique_ptr<yalm::crypto::AesGcmPageCipher> cipher;
            std::vector<uint8_t> plain;
#pragma omp for schedule(dynamic, 16)
            for (uint64_t j = 0; j < n; ++j) {
                try {
                    if (!cipher) {
                        cipher = std::make_unique<yalm::crypto::AesGcmPageCipher>(key, false);
                        plain.resize(max_len);
                    }
                    const uint32_t slot_in_page = rows[j] % YALM_ROWS_PER_PAGE;
                    const uint8_t* slot = page_buf.data() + (slot_in_page - first_slot) * row_size;
                    uint8_t iv[YALM_IV_LEN];
                    yalm::build_iv(iv, uuid, pg, static_cast<uint16_t>(slot_in_page), col_i);
                    std::fill(plain.begin(), plain.end(), 0);
                    const bool ok = cipher->decrypt(iv, slot, max_len, slot + max_len, plain.data());
                    auth_ok[j] = ok ? 1 : 0;
                    if (ok) {
                        size_t len = plain.size();
                        while (len > 0 && plain[len - 1] == 0) --len;
                        decrypted[j].assign(reinterpret_cast<const char*>(plain.data()), len);
                    }
                } catch (...) {
                    auth_ok[j] = 0;
#pragma omp critical(yalm_reader_worker_error)
                    if (!worker_error) worker_error = std::current_exception();
                }
            }
            if (!plain.empty()) OPENSSL_cleanse(plain.data(), plain.size());
        }
        if (worker_error) std::rethrow_exception(worker_error);

        for (uint64_t j = 0; j < n; ++j) {
            if (!auth_ok[j]) throw std::runtime_error("GCM auth tag failed \u2014 data tampered");
            results[begin + j].pqc_values.back() = std::move(decrypted[j]);
        }
        begin = end;
    }
}
