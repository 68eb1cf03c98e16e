// Format constants, column schema and the fixed-size on-disk records of a
// .yalm file, plus the in-memory query types.
//
// Every record is a struct with an encode()/decode() pair that is the only
// code turning it into bytes and back (little-endian, field by field,
// through yalm_coding.h); its SIZE is its size on disk. No code reads or
// writes a record's memory as file bytes.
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
#include "yalm_column_types.h"

// ---------------------------------------------------------------------------
// Format constants
// ---------------------------------------------------------------------------
constexpr uint32_t YALM_MAGIC = 0x59414C4D;       // file bytes 4D 4C 41 59
constexpr uint32_t YALM_MAGIC_END = 0x4D4C4159;   // footer bytes 59 41 4C 4D
constexpr uint32_t YALM_KR_MAGIC = 0x4B455952;    // key reference bytes 52 59 45 4B
constexpr uint32_t YALM_METADATA_MAGIC = 0x4154454D;  // metadata block bytes 4D 45 54 41 ("META")
constexpr uint16_t YALM_METADATA_VERSION = 1;
constexpr uint16_t YALM_VERSION_MAJOR = 1;
constexpr uint16_t YALM_VERSION_MINOR = 1;
constexpr uint32_t YALM_KEM_ML_KEM_768 = 3;
constexpr uint32_t YALM_ROWS_PER_PAGE = 4096;
constexpr uint32_t YALM_ROWS_PER_ROW_GROUP = 100000;
constexpr uint32_t YALM_PAGES_PER_RG = 25;
constexpr uint32_t YALM_OS_PAGE_SIZE = 4096;
// The row index within its page that the IV of a page's sealed presence
// bitmap carries (see the presence chunks in docs/FORMAT.md): no value has
// it, as a page holds fewer rows.
constexpr uint16_t YALM_PRESENCE_IV_ROW = 0xFFFF;
static_assert(YALM_ROWS_PER_PAGE <= YALM_PRESENCE_IV_ROW, "the presence IV row must be no value's row");
// The row index the IV of a sealed page (page mode) carries: neither a
// value's nor the presence bitmap's.
constexpr uint16_t YALM_SEALED_PAGE_IV_ROW = 0xFFFE;
static_assert(YALM_ROWS_PER_PAGE <= YALM_SEALED_PAGE_IV_ROW, "the sealed page IV row must be no value's row");
constexpr size_t YALM_ML_KEM_768_CT_LEN = 1088;
constexpr size_t YALM_AES_GCM_TAG_LEN = 16;
constexpr size_t YALM_AES_KEY_LEN = 32;
constexpr size_t YALM_IV_LEN = 12;

// The pages of a PQC column in a row group of `rows` rows, and the rows of
// page `page`: every page but the last holds YALM_ROWS_PER_PAGE rows.
constexpr uint32_t yalm_page_count(uint32_t rows) {
    return static_cast<uint32_t>((uint64_t{rows} + YALM_ROWS_PER_PAGE - 1) / YALM_ROWS_PER_PAGE);
}
constexpr uint32_t yalm_rows_in_page(uint32_t rows, uint32_t page) {
    return rows - page * YALM_ROWS_PER_PAGE < YALM_ROWS_PER_PAGE ? rows - page * YALM_ROWS_PER_PAGE
                                                                  : YALM_ROWS_PER_PAGE;
}

// Bytes of one page's presence bitmap (one bit per row) and of the page's
// message in a presence chunk (the bitmap sealed, then its tag).
constexpr uint64_t yalm_presence_bitmap_len(uint32_t rows_in_page) { return (uint64_t{rows_in_page} + 7) / 8; }
constexpr uint64_t yalm_presence_message_len(uint32_t rows_in_page) {
    return yalm_presence_bitmap_len(rows_in_page) + YALM_AES_GCM_TAG_LEN;
}
// Bytes after the prefix of a presence chunk of a row group of `rows` rows.
constexpr uint64_t yalm_presence_chunk_len(uint32_t rows) {
    const uint64_t full = rows / YALM_ROWS_PER_PAGE, rest = rows % YALM_ROWS_PER_PAGE;
    return full * yalm_presence_message_len(YALM_ROWS_PER_PAGE) +
           (rest != 0 ? yalm_presence_message_len(static_cast<uint32_t>(rest)) : 0);
}

// The words for a PQC column's storage, each used for one thing only:
//   slot        the place of one value in a page: its ciphertext (the value
//               zero-padded, or cut, to the slot width), then its GCM tag.
//   slot width  the plaintext bytes of a slot. On disk it is the column's
//               `max_value_bytes` in the schema and `max_plaintext_len` in
//               each page header (the format's field names); in code it is
//               `slot_width`.
//   slot size   the stored bytes of a slot: slot width + tag.
// ("width" alone is a column type's: the bytes of one stored value of a
// fixed-width type, see yalm_column_types.h.)
constexpr uint64_t yalm_slot_size(uint64_t slot_width) { return slot_width + YALM_AES_GCM_TAG_LEN; }
constexpr size_t YALM_MANIFEST_ENTRY_SIZE = 1110;
// A file's UUID and a key's ID: 16 bytes each.
constexpr size_t YALM_UUID_LEN = 16;
constexpr size_t YALM_KEY_ID_LEN = 16;

// Limits that follow from the field widths of the schema block, and the
// most a reader reads of it.
constexpr size_t YALM_MAX_COLUMNS = 65535;
constexpr size_t YALM_MAX_NAME_BYTES = 255;
constexpr size_t YALM_MAX_SCHEMA_BLOCK = 4096;

// ---------------------------------------------------------------------------
// Schema
// ---------------------------------------------------------------------------
// How an encrypted column is sealed, its code the schema's is_pqc byte:
// VALUE, each value in a slot of its own; PAGE, each page's values packed
// and sealed as one message (files of major version 2 only).
enum class YalmPqcMode : uint8_t { VALUE = 1, PAGE = 2 };

struct YalmColumnSchema {
    std::string name;
    YalmColumnType type{};
    bool is_pqc_encrypted = false;
    uint32_t max_value_bytes = 0;
    bool nullable = false;
    YalmPqcMode pqc_mode = YalmPqcMode::VALUE;  // of an encrypted column

    bool sealed_pages() const { return is_pqc_encrypted && pqc_mode == YalmPqcMode::PAGE; }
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

    bool has_sealed_pages() const {
        for (const auto& c : columns)
            if (c.sealed_pages()) return true;
        return false;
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
// Packed only so that the static_asserts after the records check each SIZE
// against its fields: a field added or resized without its SIZE does not
// compile.
#pragma pack(push, 1)

struct YalmFileHeader {
    static constexpr size_t SIZE = 48;
    uint32_t magic_number = 0;
    uint16_t version_major = 0;
    uint16_t version_minor = 0;
    uint8_t file_uuid[YALM_UUID_LEN] = {};
    uint64_t total_rows = 0;
    uint32_t row_group_count = 0;
    uint32_t schema_offset = 0;
    uint32_t footer_offset = 0;
    uint32_t reserved = 0;

    void encode(uint8_t* out) const {
        yalm::le::FieldWriter w(out);
        w.u32(magic_number).u16(version_major).u16(version_minor);
        w.bytes(file_uuid, YALM_UUID_LEN);
        w.u64(total_rows).u32(row_group_count).u32(schema_offset).u32(footer_offset).u32(reserved);
    }
    static YalmFileHeader decode(const uint8_t* in) {
        yalm::le::FieldReader r(in, SIZE);
        YalmFileHeader h;
        h.magic_number = r.u32();
        h.version_major = r.u16();
        h.version_minor = r.u16();
        r.bytes(h.file_uuid, YALM_UUID_LEN);
        h.total_rows = r.u64();
        h.row_group_count = r.u32();
        h.schema_offset = r.u32();
        h.footer_offset = r.u32();
        h.reserved = r.u32();
        return h;
    }
};

struct YalmKeyRefBlock {
    static constexpr size_t SIZE = 32;
    uint32_t kr_magic = 0;
    uint8_t key_id[YALM_KEY_ID_LEN] = {};
    uint32_t kem_algorithm = 0;
    // Bytes of the metadata block that follows this block (its header and
    // payload); 0: the file has none.
    uint64_t metadata_len = 0;

    void encode(uint8_t* out) const {
        yalm::le::FieldWriter w(out);
        w.u32(kr_magic).bytes(key_id, YALM_KEY_ID_LEN).u32(kem_algorithm).u64(metadata_len);
    }
    static YalmKeyRefBlock decode(const uint8_t* in) {
        yalm::le::FieldReader r(in, SIZE);
        YalmKeyRefBlock k;
        k.kr_magic = r.u32();
        r.bytes(k.key_id, YALM_KEY_ID_LEN);
        k.kem_algorithm = r.u32();
        k.metadata_len = r.u64();
        return k;
    }
};

// The header of the metadata block, directly after the key reference block
// when that block's metadata_len is not 0: an opaque payload of
// payload_len bytes follows, with its CRC-32.
struct YalmMetadataHeader {
    static constexpr size_t SIZE = 20;
    uint32_t magic = 0;
    uint16_t version = 0;
    uint16_t reserved = 0;
    uint64_t payload_len = 0;
    uint32_t payload_crc = 0;

    void encode(uint8_t* out) const {
        yalm::le::FieldWriter w(out);
        w.u32(magic).u16(version).u16(reserved).u64(payload_len).u32(payload_crc);
    }
    static YalmMetadataHeader decode(const uint8_t* in) {
        yalm::le::FieldReader r(in, SIZE);
        YalmMetadataHeader h;
        h.magic = r.u32();
        h.version = r.u16();
        h.reserved = r.u16();
        h.payload_len = r.u64();
        h.payload_crc = r.u32();
        return h;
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
        yalm::le::FieldWriter w(out);
        w.u32(row_group_index).u32(row_count).u64(section1_offset).u64(section2_offset);
        w.u16(section1_padding).u16(reserved);
    }
    static YalmRowGroupHeader decode(const uint8_t* in) {
        yalm::le::FieldReader r(in, SIZE);
        YalmRowGroupHeader h;
        h.row_group_index = r.u32();
        h.row_count = r.u32();
        h.section1_offset = r.u64();
        h.section2_offset = r.u64();
        h.section1_padding = r.u16();
        h.reserved = r.u16();
        return h;
    }
};

// Head of one structural column's chunk in Section 1: the column's schema
// position and the bytes that follow (validity bitmap, then values).
struct YalmChunkPrefix {
    static constexpr size_t SIZE = 10;
    uint16_t column_index = 0;
    uint64_t byte_len = 0;

    void encode(uint8_t* out) const { yalm::le::FieldWriter(out).u16(column_index).u64(byte_len); }
    static YalmChunkPrefix decode(const uint8_t* in) {
        yalm::le::FieldReader r(in, SIZE);
        YalmChunkPrefix c;
        c.column_index = r.u16();
        c.byte_len = r.u64();
        return c;
    }
};

// Head of one PQC column's run in Section 2: the column's schema position
// and the number of pages that follow.
struct YalmRunPrefix {
    static constexpr size_t SIZE = 6;
    uint16_t column_index = 0;
    uint32_t page_count = 0;

    void encode(uint8_t* out) const { yalm::le::FieldWriter(out).u16(column_index).u32(page_count); }
    static YalmRunPrefix decode(const uint8_t* in) {
        yalm::le::FieldReader r(in, SIZE);
        YalmRunPrefix p;
        p.column_index = r.u16();
        p.page_count = r.u32();
        return p;
    }
};

struct YalmPageHeader {
    static constexpr size_t SIZE = 12;
    uint32_t page_index = 0;
    uint32_t row_count = 0;
    // The page's slot width (the column's max_value_bytes).
    uint32_t max_plaintext_len = 0;

    void encode(uint8_t* out) const {
        yalm::le::FieldWriter(out).u32(page_index).u32(row_count).u32(max_plaintext_len);
    }
    static YalmPageHeader decode(const uint8_t* in) {
        yalm::le::FieldReader r(in, SIZE);
        YalmPageHeader h;
        h.page_index = r.u32();
        h.row_count = r.u32();
        h.max_plaintext_len = r.u32();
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
        yalm::le::FieldWriter w(out);
        w.u32(row_group_index).u32(page_index).u16(column_index);
        w.bytes(kem_ciphertext, YALM_ML_KEM_768_CT_LEN).bytes(aes_iv_base, YALM_IV_LEN);
    }
    // Where the KEM ciphertext lies in an encoded entry.
    static constexpr size_t KEM_CIPHERTEXT_OFFSET = 10;

    static YalmManifestEntry decode(const uint8_t* in) {
        yalm::le::FieldReader r(in, SIZE);
        YalmManifestEntry e;
        e.row_group_index = r.u32();
        e.page_index = r.u32();
        e.column_index = r.u16();
        r.bytes(e.kem_ciphertext, YALM_ML_KEM_768_CT_LEN);
        r.bytes(e.aes_iv_base, YALM_IV_LEN);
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
        yalm::le::FieldWriter w(out);
        w.u32(row_group_index).u32(reserved);
        w.u64(file_byte_offset).u64(section1_offset).u64(section2_offset);
    }
    static YalmRGOffsetEntry decode(const uint8_t* in) {
        yalm::le::FieldReader r(in, SIZE);
        YalmRGOffsetEntry e;
        e.row_group_index = r.u32();
        e.reserved = r.u32();
        e.file_byte_offset = r.u64();
        e.section1_offset = r.u64();
        e.section2_offset = r.u64();
        return e;
    }
};

struct YalmRGStatEntry {
    static constexpr size_t SIZE = 24;
    static constexpr size_t BOUND_LEN = 8;
    uint32_t row_group_index = 0;
    uint16_t col_index = 0;
    uint8_t has_min = 0;
    uint8_t has_max = 0;
    uint8_t min_bytes[BOUND_LEN] = {};
    uint8_t max_bytes[BOUND_LEN] = {};

    void encode(uint8_t* out) const {
        yalm::le::FieldWriter w(out);
        w.u32(row_group_index).u16(col_index).u8(has_min).u8(has_max);
        w.bytes(min_bytes, BOUND_LEN).bytes(max_bytes, BOUND_LEN);
    }
    static YalmRGStatEntry decode(const uint8_t* in) {
        yalm::le::FieldReader r(in, SIZE);
        YalmRGStatEntry e;
        e.row_group_index = r.u32();
        e.col_index = r.u16();
        e.has_min = r.u8();
        e.has_max = r.u8();
        r.bytes(e.min_bytes, BOUND_LEN);
        r.bytes(e.max_bytes, BOUND_LEN);
        return e;
    }
};

struct YalmFooterHeader {
    static constexpr size_t SIZE = 40;
    // Where footer_checksum lies: the CRC-32 is taken over the footer with
    // these 4 bytes zero.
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
        yalm::le::FieldWriter w(out);
        w.u32(magic_end).u32(stats_offset).u64(offset_table_offset).u64(manifest_offset);
        w.u32(manifest_entry_count).u16(pqc_column_count).u32(pages_per_rg);
        w.u32(footer_checksum).u16(reserved1);
    }
    static YalmFooterHeader decode(const uint8_t* in) {
        yalm::le::FieldReader r(in, SIZE);
        YalmFooterHeader f;
        f.magic_end = r.u32();
        f.stats_offset = r.u32();
        f.offset_table_offset = r.u64();
        f.manifest_offset = r.u64();
        f.manifest_entry_count = r.u32();
        f.pqc_column_count = r.u16();
        f.pages_per_rg = r.u32();
        f.footer_checksum = r.u32();
        f.reserved1 = r.u16();
        return f;
    }
};

#pragma pack(pop)

static_assert(sizeof(YalmFileHeader) == YalmFileHeader::SIZE, "header size");
static_assert(sizeof(YalmKeyRefBlock) == YalmKeyRefBlock::SIZE, "key ref size");
static_assert(sizeof(YalmMetadataHeader) == YalmMetadataHeader::SIZE, "metadata header size");
static_assert(sizeof(YalmRowGroupHeader) == YalmRowGroupHeader::SIZE, "rg header size");
static_assert(sizeof(YalmChunkPrefix) == YalmChunkPrefix::SIZE, "chunk prefix size");
static_assert(sizeof(YalmRunPrefix) == YalmRunPrefix::SIZE, "run prefix size");
static_assert(sizeof(YalmPageHeader) == YalmPageHeader::SIZE, "page header size");
static_assert(sizeof(YalmManifestEntry) == YalmManifestEntry::SIZE, "manifest entry size");
static_assert(sizeof(YalmRGOffsetEntry) == YalmRGOffsetEntry::SIZE, "offset entry size");
static_assert(sizeof(YalmRGStatEntry) == YalmRGStatEntry::SIZE, "stat entry size");
static_assert(sizeof(YalmFooterHeader) == YalmFooterHeader::SIZE, "footer size");
static_assert(offsetof(YalmFooterHeader, footer_checksum) == YalmFooterHeader::CHECKSUM_OFFSET,
              "footer checksum position");

// ---------------------------------------------------------------------------
// Variable-length parts
// ---------------------------------------------------------------------------

// The manifest block and the statistics block each start with their entry
// count, a uint32.
constexpr size_t YALM_TABLE_COUNT_SIZE = 4;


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
    // One per PQC value: 1 where the value is missing (its pqc_values entry
    // is then empty).
    std::vector<uint8_t> pqc_missing;
};
