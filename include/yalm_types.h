// Format constants, column schema and the fixed-size on-disk records of a
// .yalm file, plus the in-memory query types.
//
// Every record is a packed struct whose size is its on-disk size, with an
// encode()/decode() pair that is the only code turning it into bytes and
// back (little-endian, field by field, through yalm_coding.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "yalm_coding.h"

// ---------------------------------------------------------------------------
// Format constants
// ---------------------------------------------------------------------------
constexpr uint32_t YALM_MAGIC = 0x59414C4D;       // file bytes 4D 4C 41 59
constexpr uint32_t YALM_MAGIC_END = 0x4D4C4159;   // footer bytes 59 41 4C 4D
constexpr uint32_t YALM_KR_MAGIC = 0x4B455952;    // key reference bytes 52 59 45 4B
constexpr uint16_t YALM_VERSION_MAJOR = 1;
constexpr uint16_t YALM_VERSION_MINOR = 1;
constexpr uint32_t YALM_KEM_ML_KEM_768 = 3;
constexpr uint32_t YALM_ROWS_PER_PAGE = 4096;
constexpr uint32_t YALM_ROWS_PER_ROW_GROUP = 100000;
constexpr uint32_t YALM_PAGES_PER_RG = 25;
constexpr uint32_t YALM_OS_PAGE_SIZE = 4096;
constexpr size_t YALM_ML_KEM_768_CT_LEN = 1088;
constexpr size_t YALM_AES_GCM_TAG_LEN = 16;
constexpr size_t YALM_AES_KEY_LEN = 32;
constexpr size_t YALM_IV_LEN = 12;
constexpr size_t YALM_MANIFEST_ENTRY_SIZE = 1110;

// Limits that follow from the field widths of the schema block, and the
// most a reader reads of it.
constexpr size_t YALM_MAX_COLUMNS = 65535;
constexpr size_t YALM_MAX_NAME_BYTES = 255;
constexpr size_t YALM_MAX_SCHEMA_BLOCK = 4096;

// Prefix sizes of the variable-length parts of a row group.
constexpr size_t YALM_CHUNK_PREFIX_SIZE = 10;  // uint16 column index + uint64 byte_len
constexpr size_t YALM_RUN_PREFIX_SIZE = 6;     // uint16 column index + uint32 page_count

// ---------------------------------------------------------------------------
// Schema
// ---------------------------------------------------------------------------
enum class YalmColumnType : uint8_t {
    INT32 = 1,
    INT64 = 2,
    FLOAT32 = 3,
    FLOAT64 = 4,
    STRING = 5,
    DATE32 = 6,
};

// Whether a schema's type byte names one of the types above. A file whose
// schema holds any other code is refused when it is opened.
inline bool is_known_column_type(uint8_t code) {
    return code >= static_cast<uint8_t>(YalmColumnType::INT32) &&
           code <= static_cast<uint8_t>(YalmColumnType::DATE32);
}

// Bytes per stored value of a fixed-width type; 0 for STRING (and for any
// other code).
inline uint64_t fixed_value_width(YalmColumnType type) {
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

struct YalmColumnSchema {
    std::string name;
    YalmColumnType type{};
    bool is_pqc_encrypted = false;
    uint32_t max_value_bytes = 0;
    bool nullable = false;
};

struct YalmSchema {
    uint16_t column_count = 0;
    std::vector<YalmColumnSchema> columns;

    uint16_t structural_count() const {
        uint16_t n = 0;
        for (const auto& c : columns)
            if (!c.is_pqc_encrypted) ++n;
        return n;
    }

    uint16_t pqc_count() const {
        uint16_t n = 0;
        for (const auto& c : columns)
            if (c.is_pqc_encrypted) ++n;
        return n;
    }
};

// ---------------------------------------------------------------------------
// On-disk records
// ---------------------------------------------------------------------------
#pragma pack(push, 1)

struct YalmFileHeader {
    static constexpr size_t SIZE = 48;
    uint32_t magic_number = 0;
    uint16_t version_major = 0;
    uint16_t version_minor = 0;
    uint8_t file_uuid[16] = {};
    uint64_t total_rows = 0;
    uint32_t row_group_count = 0;
    uint32_t schema_offset = 0;
    uint32_t footer_offset = 0;
    uint32_t reserved = 0;

    void encode(uint8_t* out) const {
        using namespace yalm::le;
        put_u32(out + 0, magic_number);
        put_u16(out + 4, version_major);
        put_u16(out + 6, version_minor);
        std::memcpy(out + 8, file_uuid, 16);
        put_u64(out + 24, total_rows);
        put_u32(out + 32, row_group_count);
        put_u32(out + 36, schema_offset);
        put_u32(out + 40, footer_offset);
        put_u32(out + 44, reserved);
    }
    static YalmFileHeader decode(const uint8_t* in) {
        using namespace yalm::le;
        YalmFileHeader h;
        h.magic_number = get_u32(in + 0);
        h.version_major = get_u16(in + 4);
        h.version_minor = get_u16(in + 6);
        std::memcpy(h.file_uuid, in + 8, 16);
        h.total_rows = get_u64(in + 24);
        h.row_group_count = get_u32(in + 32);
        h.schema_offset = get_u32(in + 36);
        h.footer_offset = get_u32(in + 40);
        h.reserved = get_u32(in + 44);
        return h;
    }
};

struct YalmKeyRefBlock {
    static constexpr size_t SIZE = 32;
    uint32_t kr_magic = 0;
    uint8_t key_id[16] = {};
    uint32_t kem_algorithm = 0;
    uint64_t reserved = 0;

    void encode(uint8_t* out) const {
        using namespace yalm::le;
        put_u32(out + 0, kr_magic);
        std::memcpy(out + 4, key_id, 16);
        put_u32(out + 20, kem_algorithm);
        put_u64(out + 24, reserved);
    }
    static YalmKeyRefBlock decode(const uint8_t* in) {
        using namespace yalm::le;
        YalmKeyRefBlock k;
        k.kr_magic = get_u32(in + 0);
        std::memcpy(k.key_id, in + 4, 16);
        k.kem_algorithm = get_u32(in + 20);
        k.reserved = get_u64(in + 24);
        return k;
    }
};

struct YalmRowGroupHeader {
    static constexpr size_t SIZE = 28;
    uint32_t row_group_index = 0;
    uint32_t row_count = 0;
    uint64_t section1_offset = 0;
    uint64_t section2_offset = 0;
    uint16_t section1_padding = 0;
    uint16_t reserved = 0;

    void encode(uint8_t* out) const {
        using namespace yalm::le;
        put_u32(out + 0, row_group_index);
        put_u32(out + 4, row_count);
        put_u64(out + 8, section1_offset);
        put_u64(out + 16, section2_offset);
        put_u16(out + 24, section1_padding);
        put_u16(out + 26, reserved);
    }
    static YalmRowGroupHeader decode(const uint8_t* in) {
        using namespace yalm::le;
        YalmRowGroupHeader h;
        h.row_group_index = get_u32(in + 0);
        h.row_count = get_u32(in + 4);
        h.section1_offset = get_u64(in + 8);
        h.section2_offset = get_u64(in + 16);
        h.section1_padding = get_u16(in + 24);
        h.reserved = get_u16(in + 26);
        return h;
    }
};

struct YalmPageHeader {
    static constexpr size_t SIZE = 12;
    uint32_t page_index = 0;
    uint32_t row_count = 0;
    uint32_t max_plaintext_len = 0;

    void encode(uint8_t* out) const {
        using namespace yalm::le;
        put_u32(out + 0, page_index);
        put_u32(out + 4, row_count);
        put_u32(out + 8, max_plaintext_len);
    }
    static YalmPageHeader decode(const uint8_t* in) {
        using namespace yalm::le;
        YalmPageHeader h;
        h.page_index = get_u32(in + 0);
        h.row_count = get_u32(in + 4);
        h.max_plaintext_len = get_u32(in + 8);
        return h;
    }
};

struct YalmManifestEntry {
    static constexpr size_t SIZE = YALM_MANIFEST_ENTRY_SIZE;
    uint32_t row_group_index = 0;
    uint32_t page_index = 0;
    uint16_t column_index = 0;
    uint8_t kem_ciphertext[YALM_ML_KEM_768_CT_LEN] = {};
    uint8_t aes_iv_base[YALM_IV_LEN] = {};

    void encode(uint8_t* out) const {
        using namespace yalm::le;
        put_u32(out + 0, row_group_index);
        put_u32(out + 4, page_index);
        put_u16(out + 8, column_index);
        std::memcpy(out + 10, kem_ciphertext, YALM_ML_KEM_768_CT_LEN);
        std::memcpy(out + 1098, aes_iv_base, YALM_IV_LEN);
    }
    static YalmManifestEntry decode(const uint8_t* in) {
        using namespace yalm::le;
        YalmManifestEntry e;
        e.row_group_index = get_u32(in + 0);
        e.page_index = get_u32(in + 4);
        e.column_index = get_u16(in + 8);
        std::memcpy(e.kem_ciphertext, in + 10, YALM_ML_KEM_768_CT_LEN);
        std::memcpy(e.aes_iv_base, in + 1098, YALM_IV_LEN);
        return e;
    }
};

struct YalmRGOffsetEntry {
    static constexpr size_t SIZE = 32;
    uint32_t row_group_index = 0;
    uint32_t reserved = 0;
    uint64_t file_byte_offset = 0;
    uint64_t section1_offset = 0;
    uint64_t section2_offset = 0;

    void encode(uint8_t* out) const {
        using namespace yalm::le;
        put_u32(out + 0, row_group_index);
        put_u32(out + 4, reserved);
        put_u64(out + 8, file_byte_offset);
        put_u64(out + 16, section1_offset);
        put_u64(out + 24, section2_offset);
    }
    static YalmRGOffsetEntry decode(const uint8_t* in) {
        using namespace yalm::le;
        YalmRGOffsetEntry e;
        e.row_group_index = get_u32(in + 0);
        e.reserved = get_u32(in + 4);
        e.file_byte_offset = get_u64(in + 8);
        e.section1_offset = get_u64(in + 16);
        e.section2_offset = get_u64(in + 24);
        return e;
    }
};

struct YalmRGStatEntry {
    static constexpr size_t SIZE = 24;
    uint32_t row_group_index = 0;
    uint16_t col_index = 0;
    uint8_t has_min = 0;
    uint8_t has_max = 0;
    uint8_t min_bytes[8] = {};
    uint8_t max_bytes[8] = {};

    void encode(uint8_t* out) const {
        using namespace yalm::le;
        put_u32(out + 0, row_group_index);
        put_u16(out + 4, col_index);
        out[6] = has_min;
        out[7] = has_max;
        std::memcpy(out + 8, min_bytes, 8);
        std::memcpy(out + 16, max_bytes, 8);
    }
    static YalmRGStatEntry decode(const uint8_t* in) {
        using namespace yalm::le;
        YalmRGStatEntry e;
        e.row_group_index = get_u32(in + 0);
        e.col_index = get_u16(in + 4);
        e.has_min = in[6];
        e.has_max = in[7];
        std::memcpy(e.min_bytes, in + 8, 8);
        std::memcpy(e.max_bytes, in + 16, 8);
        return e;
    }
};

struct YalmFooterHeader {
    static constexpr size_t SIZE = 40;
    static constexpr size_t CHECKSUM_OFFSET = 34;
    uint32_t magic_end = 0;
    uint32_t stats_offset = 0;
    uint64_t offset_table_offset = 0;
    uint64_t manifest_offset = 0;
    uint32_t manifest_entry_count = 0;
    uint16_t pqc_column_count = 0;
    uint32_t pages_per_rg = 0;
    uint32_t footer_checksum = 0;
    uint16_t reserved1 = 0;

    void encode(uint8_t* out) const {
        using namespace yalm::le;
        put_u32(out + 0, magic_end);
        put_u32(out + 4, stats_offset);
        put_u64(out + 8, offset_table_offset);
        put_u64(out + 16, manifest_offset);
        put_u32(out + 24, manifest_entry_count);
        put_u16(out + 28, pqc_column_count);
        put_u32(out + 30, pages_per_rg);
        put_u32(out + CHECKSUM_OFFSET, footer_checksum);
        put_u16(out + 38, reserved1);
    }
    static YalmFooterHeader decode(const uint8_t* in) {
        using namespace yalm::le;
        YalmFooterHeader f;
        f.magic_end = get_u32(in + 0);
        f.stats_offset = get_u32(in + 4);
        f.offset_table_offset = get_u64(in + 8);
        f.manifest_offset = get_u64(in + 16);
        f.manifest_entry_count = get_u32(in + 24);
        f.pqc_column_count = get_u16(in + 28);
        f.pages_per_rg = get_u32(in + 30);
        f.footer_checksum = get_u32(in + CHECKSUM_OFFSET);
        f.reserved1 = get_u16(in + 38);
        return f;
    }
};

#pragma pack(pop)

static_assert(sizeof(YalmFileHeader) == YalmFileHeader::SIZE, "header size");
static_assert(sizeof(YalmKeyRefBlock) == YalmKeyRefBlock::SIZE, "key ref size");
static_assert(sizeof(YalmRowGroupHeader) == YalmRowGroupHeader::SIZE, "rg header size");
static_assert(sizeof(YalmPageHeader) == YalmPageHeader::SIZE, "page header size");
static_assert(sizeof(YalmManifestEntry) == YalmManifestEntry::SIZE, "manifest entry size");
static_assert(sizeof(YalmRGOffsetEntry) == YalmRGOffsetEntry::SIZE, "offset entry size");
static_assert(sizeof(YalmRGStatEntry) == YalmRGStatEntry::SIZE, "stat entry size");
static_assert(sizeof(YalmFooterHeader) == YalmFooterHeader::SIZE, "footer size");

// ---------------------------------------------------------------------------
// Query types (in memory only)
// ---------------------------------------------------------------------------

// One filter on one column. The reader hands `test` one int32 per row;
// several predicates are combined with AND. When the predicate is an
// equality, `equals` carries the value so that row groups whose statistics
// exclude it can be skipped without scanning; a predicate without it is
// never used to skip. An equality may also be given by `equals` alone, with
// `test` left empty: the reader then compares the values itself, without a
// call per row.
struct YalmPredicate {
    uint16_t col_index = 0;
    std::function<bool(int)> test;
    std::optional<int32_t> equals;
};

using YalmScalarValue = std::variant<int32_t, int64_t, float, double, std::string>;

struct YalmColValue {
    YalmColumnType type{};
    bool is_null = false;
    YalmScalarValue value;
};

struct YalmResultRow {
    uint64_t row_index = 0;
    std::vector<int32_t> int32_values;
    std::vector<YalmColValue> structural_values;
    std::vector<std::string> pqc_values;
};
