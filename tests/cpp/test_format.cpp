// On-disk records, the schema block and the format utilities, checked
// against byte layouts written out by hand (not through the encoders).
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"
#include "yalm_types.h"
#include "yalm_utils.h"
#include "yalm_writer.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Independent little-endian read, so the expectations do not lean on the
// helpers under test.
uint64_t read_le(const uint8_t* p, int width) {
    uint64_t v = 0;
    for (int i = width - 1; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

struct Field {
    const char* name;
    size_t offset;
    int width;
    uint64_t value;
};

// A byte array field: `width` bytes counting up from `first`.
struct ArrayField {
    const char* name;
    size_t offset;
    size_t width;
    uint8_t first;
};

void fill_counting(uint8_t* p, size_t n, uint8_t first) {
    for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(first + i);
}

template <typename Record>
Bytes encode(const Record& r) {
    Bytes out(Record::SIZE, 0xEE);
    r.encode(out.data());
    return out;
}

// Checks every field at its offset, that the fields cover the record
// exactly, and that decode() followed by encode() gives the same bytes.
template <typename Record>
void expect_layout(const Record& r, const std::vector<Field>& fields,
                   const std::vector<ArrayField>& arrays = {}) {
    Bytes bytes = encode(r);
    size_t covered = 0;
    for (const auto& f : fields) {
        EXPECT_EQ(read_le(bytes.data() + f.offset, f.width), f.value) << f.name;
        covered += f.width;
    }
    for (const auto& a : arrays) {
        Bytes expected(a.width);
        fill_counting(expected.data(), a.width, a.first);
        EXPECT_EQ(Bytes(bytes.begin() + a.offset, bytes.begin() + a.offset + a.width), expected)
            << a.name;
        covered += a.width;
    }
    EXPECT_EQ(covered, Record::SIZE);
    EXPECT_EQ(encode(Record::decode(bytes.data())), bytes);
}

TEST(Records, SizesArePacked) {
    EXPECT_EQ(YalmFileHeader::SIZE, 48u);
    EXPECT_EQ(YalmKeyRefBlock::SIZE, 32u);
    EXPECT_EQ(YalmRowGroupHeader::SIZE, 28u);
    EXPECT_EQ(YalmChunkPrefix::SIZE, 10u);
    EXPECT_EQ(YalmRunPrefix::SIZE, 6u);
    EXPECT_EQ(YalmPageHeader::SIZE, 12u);
    EXPECT_EQ(YalmManifestEntry::SIZE, 1110u);
    EXPECT_EQ(YalmRGOffsetEntry::SIZE, 32u);
    EXPECT_EQ(YalmRGStatEntry::SIZE, 24u);
    EXPECT_EQ(YalmFooterHeader::SIZE, 40u);
}

TEST(Records, FileHeaderLayout) {
    YalmFileHeader h;
    h.magic_number = 0x11223344;
    h.version_major = 0x5566;
    h.version_minor = 0x7788;
    fill_counting(h.file_uuid, 16, 0xA0);
    h.total_rows = 0x0102030405060708ull;
    h.row_group_count = 0x99AABBCC;
    h.schema_offset = 0x0D0E0F10;
    h.footer_offset = 0x21222324;
    h.reserved = 0x31323334;
    expect_layout(h,
                  {{"magic_number", 0, 4, 0x11223344},
                   {"version_major", 4, 2, 0x5566},
                   {"version_minor", 6, 2, 0x7788},
                   {"total_rows", 24, 8, 0x0102030405060708ull},
                   {"row_group_count", 32, 4, 0x99AABBCC},
                   {"schema_offset", 36, 4, 0x0D0E0F10},
                   {"footer_offset", 40, 4, 0x21222324},
                   {"reserved", 44, 4, 0x31323334}},
                  {{"file_uuid", 8, 16, 0xA0}});
}

TEST(Records, KeyRefBlockLayout) {
    YalmKeyRefBlock k;
    k.kr_magic = 0x11223344;
    fill_counting(k.key_id, 16, 0x40);
    k.kem_algorithm = 0x55667788;
    k.metadata_len = 0x0102030405060708ull;
    expect_layout(k,
                  {{"kr_magic", 0, 4, 0x11223344},
                   {"kem_algorithm", 20, 4, 0x55667788},
                   {"metadata_len", 24, 8, 0x0102030405060708ull}},
                  {{"key_id", 4, 16, 0x40}});
}

TEST(Records, MetadataHeaderLayout) {
    YalmMetadataHeader h;
    h.magic = 0x11223344;
    h.version = 0x5566;
    h.reserved = 0x7788;
    h.payload_len = 0x0102030405060708ull;
    h.payload_crc = 0x99AABBCC;
    expect_layout(h, {{"magic", 0, 4, 0x11223344},
                      {"version", 4, 2, 0x5566},
                      {"reserved", 6, 2, 0x7788},
                      {"payload_len", 8, 8, 0x0102030405060708ull},
                      {"payload_crc", 16, 4, 0x99AABBCC}});
}

TEST(Records, RowGroupHeaderLayout) {
    YalmRowGroupHeader h;
    h.row_group_index = 0x11223344;
    h.row_count = 0x55667788;
    h.section1_offset = 0x0102030405060708ull;
    h.section2_offset = 0x1112131415161718ull;
    h.section1_padding = 0xABCD;
    h.reserved = 0x1234;
    expect_layout(h, {{"row_group_index", 0, 4, 0x11223344},
                      {"row_count", 4, 4, 0x55667788},
                      {"section1_offset", 8, 8, 0x0102030405060708ull},
                      {"section2_offset", 16, 8, 0x1112131415161718ull},
                      {"section1_padding", 24, 2, 0xABCD},
                      {"reserved", 26, 2, 0x1234}});
}

TEST(Records, ChunkAndRunPrefixLayout) {
    YalmChunkPrefix c;
    c.column_index = 0x1122;
    c.byte_len = 0x0102030405060708ull;
    expect_layout(c, {{"column_index", 0, 2, 0x1122}, {"byte_len", 2, 8, 0x0102030405060708ull}});
    YalmRunPrefix r;
    r.column_index = 0x3344;
    r.page_count = 0x55667788;
    expect_layout(r, {{"column_index", 0, 2, 0x3344}, {"page_count", 2, 4, 0x55667788}});
}

// Reads past the end of the range give zeros and leave the reader failed;
// string cells are stepped over only when they fit.
TEST(Records, FieldReaderStopsAtTheEnd) {
    const Bytes data = {0x01, 0x02, 0x03};
    yalm::le::FieldReader r(data.data(), data.size());
    EXPECT_EQ(r.u16(), 0x0201u);
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r.u16(), 0u);
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.remaining(), 0u);
    EXPECT_EQ(r.u8(), 0u);

    const Bytes cells = pack_string_column({"ab", ""});
    for (size_t len = 0; len <= cells.size(); ++len) {
        yalm::le::FieldReader cr(cells.data(), len);
        const uint8_t* bytes = nullptr;
        uint32_t n = 0;
        const bool first = yalm::StringCell::decode(cr, bytes, n);
        EXPECT_EQ(first, len >= 6) << len;
        if (first) EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes), n), "ab");
        EXPECT_EQ(first && yalm::StringCell::decode(cr, bytes, n), len == cells.size()) << len;
    }
}

TEST(Records, PageHeaderLayout) {
    YalmPageHeader h;
    h.page_index = 0x11223344;
    h.row_count = 0x55667788;
    h.max_plaintext_len = 0x99AABBCC;
    expect_layout(h, {{"page_index", 0, 4, 0x11223344},
                      {"row_count", 4, 4, 0x55667788},
                      {"max_plaintext_len", 8, 4, 0x99AABBCC}});
}

TEST(Records, ManifestEntryLayout) {
    YalmManifestEntry e;
    e.row_group_index = 0x11223344;
    e.page_index = 0x55667788;
    e.column_index = 0x99AA;
    fill_counting(e.kem_ciphertext, YALM_ML_KEM_768_CT_LEN, 0x03);
    fill_counting(e.aes_iv_base, YALM_IV_LEN, 0xF0);
    expect_layout(e,
                  {{"row_group_index", 0, 4, 0x11223344},
                   {"page_index", 4, 4, 0x55667788},
                   {"column_index", 8, 2, 0x99AA}},
                  {{"kem_ciphertext", 10, 1088, 0x03}, {"aes_iv_base", 1098, 12, 0xF0}});
}

TEST(Records, RGOffsetEntryLayout) {
    YalmRGOffsetEntry e;
    e.row_group_index = 0x11223344;
    e.reserved = 0x55667788;
    e.file_byte_offset = 0x0102030405060708ull;
    e.section1_offset = 0x1112131415161718ull;
    e.section2_offset = 0x2122232425262728ull;
    expect_layout(e, {{"row_group_index", 0, 4, 0x11223344},
                      {"reserved", 4, 4, 0x55667788},
                      {"file_byte_offset", 8, 8, 0x0102030405060708ull},
                      {"section1_offset", 16, 8, 0x1112131415161718ull},
                      {"section2_offset", 24, 8, 0x2122232425262728ull}});
}

TEST(Records, RGStatEntryLayout) {
    YalmRGStatEntry e;
    e.row_group_index = 0x11223344;
    e.col_index = 0x5566;
    e.has_min = 0x77;
    e.has_max = 0x88;
    fill_counting(e.min_bytes, 8, 0x10);
    fill_counting(e.max_bytes, 8, 0x20);
    expect_layout(e,
                  {{"row_group_index", 0, 4, 0x11223344},
                   {"col_index", 4, 2, 0x5566},
                   {"has_min", 6, 1, 0x77},
                   {"has_max", 7, 1, 0x88}},
                  {{"min_bytes", 8, 8, 0x10}, {"max_bytes", 16, 8, 0x20}});
}

TEST(Records, FooterLayout) {
    YalmFooterHeader f;
    f.magic_end = 0x11223344;
    f.stats_offset = 0x55667788;
    f.offset_table_offset = 0x0102030405060708ull;
    f.manifest_offset = 0x1112131415161718ull;
    f.manifest_entry_count = 0x99AABBCC;
    f.pqc_column_count = 0xDDEE;
    f.pages_per_rg = 0x21222324;
    f.footer_checksum = 0x31323334;
    f.reserved1 = 0x4142;
    expect_layout(f, {{"magic_end", 0, 4, 0x11223344},
                      {"stats_offset", 4, 4, 0x55667788},
                      {"offset_table_offset", 8, 8, 0x0102030405060708ull},
                      {"manifest_offset", 16, 8, 0x1112131415161718ull},
                      {"manifest_entry_count", 24, 4, 0x99AABBCC},
                      {"pqc_column_count", 28, 2, 0xDDEE},
                      {"pages_per_rg", 30, 4, 0x21222324},
                      {"footer_checksum", 34, 4, 0x31323334},
                      {"reserved1", 38, 2, 0x4142}});
    EXPECT_EQ(YalmFooterHeader::CHECKSUM_OFFSET, 34u);
}

TEST(Records, MagicNumbersOnDisk) {
    YalmFileHeader h;
    h.magic_number = YALM_MAGIC;
    YalmFooterHeader f;
    f.magic_end = YALM_MAGIC_END;
    YalmKeyRefBlock k;
    k.kr_magic = YALM_KR_MAGIC;
    auto first4 = [](const Bytes& b) { return Bytes(b.begin(), b.begin() + 4); };
    EXPECT_EQ(first4(encode(h)), (Bytes{0x4D, 0x4C, 0x41, 0x59}));
    EXPECT_EQ(first4(encode(f)), (Bytes{0x59, 0x41, 0x4C, 0x4D}));
    EXPECT_EQ(first4(encode(k)), (Bytes{0x52, 0x59, 0x45, 0x4B}));
    // 100000 rows at 4096 per page: 24 full pages and one of 1696 rows.
    EXPECT_EQ(YALM_PAGES_PER_RG,
              (YALM_ROWS_PER_ROW_GROUP + YALM_ROWS_PER_PAGE - 1) / YALM_ROWS_PER_PAGE);
    EXPECT_EQ(YALM_ROWS_PER_ROW_GROUP - (YALM_PAGES_PER_RG - 1) * YALM_ROWS_PER_PAGE, 1696u);
}

using yalm_test::column;

YalmSchema schema_of(std::vector<YalmColumnSchema> cols) { return yalm_test::make_schema(std::move(cols)); }

void expect_same_columns(const YalmSchema& a, const YalmSchema& b) {
    ASSERT_EQ(a.column_count, b.column_count);
    ASSERT_EQ(a.columns.size(), b.columns.size());
    for (size_t i = 0; i < a.columns.size(); ++i) {
        EXPECT_EQ(a.columns[i].name, b.columns[i].name) << i;
        EXPECT_EQ(a.columns[i].type, b.columns[i].type) << i;
        EXPECT_EQ(a.columns[i].is_pqc_encrypted, b.columns[i].is_pqc_encrypted) << i;
        EXPECT_EQ(a.columns[i].max_value_bytes, b.columns[i].max_value_bytes) << i;
        EXPECT_EQ(a.columns[i].nullable, b.columns[i].nullable) << i;
    }
}

TEST(Schema, Counts) {
    YalmSchema s = schema_of({column("a", YalmColumnType::INT32, false, 0),
                              column("b", YalmColumnType::STRING, true, 256),
                              column("c", YalmColumnType::FLOAT64, false, 0),
                              column("d", YalmColumnType::STRING, true, 256),
                              column("e", YalmColumnType::STRING, true, 256)});
    EXPECT_EQ(s.structural_count(), 2);
    EXPECT_EQ(s.pqc_count(), 3);
    EXPECT_EQ(YalmSchema{}.structural_count(), 0);
    EXPECT_EQ(YalmSchema{}.pqc_count(), 0);
}

// "id" INT32 in the clear and "ssn" STRING encrypted with 256-byte slots.
const Bytes kTwoColumnBlock = {0x02, 0x00,                                            //
                               0x02, 0x69, 0x64, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  //
                               0x03, 0x73, 0x73, 0x6E, 0x05, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00};

YalmSchema two_column_schema() {
    return schema_of({column("id", YalmColumnType::INT32, false, 0),
                      column("ssn", YalmColumnType::STRING, true, 256)});
}

TEST(Schema, EncodesTheTwoColumnExampleExactly) {
    EXPECT_EQ(yalm::serialize_schema(two_column_schema()), kTwoColumnBlock);
    expect_same_columns(yalm::deserialize_schema(kTwoColumnBlock.data(), kTwoColumnBlock.size()),
                        two_column_schema());
}

TEST(Schema, EmptyAndTrailingBytes) {
    const Bytes empty = {0x00, 0x00};
    YalmSchema s = yalm::deserialize_schema(empty.data(), empty.size());
    EXPECT_EQ(s.column_count, 0);
    EXPECT_TRUE(s.columns.empty());

    // The reader hands over up to 4096 bytes that run on into the key
    // reference block; what follows the last column is ignored.
    Bytes with_tail = kTwoColumnBlock;
    with_tail.insert(with_tail.end(), {0x52, 0x59, 0x45, 0x4B, 0xFF});
    expect_same_columns(yalm::deserialize_schema(with_tail.data(), with_tail.size()),
                        two_column_schema());
}

// Every prefix of the example block: which field the parse stops at, or ""
// when the prefix decodes (only a final nullable byte may be missing).
TEST(Schema, TruncationAtEveryPrefix) {
    struct Case {
        size_t len;
        const char* error;
    };
    const std::vector<Case> cases = {
        {0, "column_count"},  {1, "column_count"},  {2, "name_length"},
        {3, "name"},          {4, "name"},          {5, "type"},
        {6, "is_pqc"},        {7, "max_value_bytes"}, {8, "max_value_bytes"},
        {9, "max_value_bytes"}, {10, "max_value_bytes"},
        // First column complete but for its nullable byte, which is only
        // optional at the very end: the second column is then missing.
        {11, "name_length"},  {12, "name_length"},  {13, "name"},
        {14, "name"},         {15, "name"},         {16, "type"},
        {17, "is_pqc"},       {18, "max_value_bytes"}, {21, "max_value_bytes"},
        {22, ""},             {23, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.len);
        if (*c.error == '\0') {
            YalmSchema s = yalm::deserialize_schema(kTwoColumnBlock.data(), c.len);
            ASSERT_EQ(s.columns.size(), 2u);
            EXPECT_EQ(s.columns[1].max_value_bytes, 256u);
            EXPECT_FALSE(s.columns[1].nullable);
            continue;
        }
        try {
            yalm::deserialize_schema(kTwoColumnBlock.data(), c.len);
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), msg::schema_truncated_at(c.error));
        }
    }
}

// The table of column types: the codes files hold, the names the Python
// API spells, the stored widths, and a visit per code.
TEST(ColumnTypes, TableRows) {
    struct Row {
        uint8_t code;
        const char* name;
        uint32_t width;
        bool has_bounds;
        bool predicate_sees_value;
    };
    const Row rows[] = {
        {1, "int32", 4, true, true},     {2, "int64", 8, true, false},  {3, "float32", 4, true, false},
        {4, "float64", 8, true, false},  {5, "string", 0, false, false}, {6, "date32", 4, true, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const yalm::ColumnTypeInfo* info = yalm::find_column_type(row.code);
        ASSERT_NE(info, nullptr);
        EXPECT_EQ(info, yalm::find_column_type(std::string_view(row.name)));
        EXPECT_EQ(info->width, row.width);
        EXPECT_EQ(fixed_value_width(info->code), row.width);
        EXPECT_EQ(info->has_bounds, row.has_bounds);
        EXPECT_EQ(info->predicate_sees_value, row.predicate_sees_value);
        const auto visited = yalm::visit_column_type(info->code, [](auto type) {
            using T = decltype(type);
            return std::make_pair(std::string(T::name), static_cast<uint32_t>(T::width));
        });
        EXPECT_EQ(visited, std::make_pair(std::string(row.name), row.width));
    }
    for (uint8_t code : {uint8_t{0}, uint8_t{7}, uint8_t{255}}) {
        EXPECT_FALSE(is_known_column_type(code));
        EXPECT_EQ(fixed_value_width(static_cast<YalmColumnType>(code)), 0u);
        EXPECT_THROW(yalm::visit_column_type(static_cast<YalmColumnType>(code), [](auto) { return 0; }),
                     std::invalid_argument);
    }
    EXPECT_EQ(yalm::find_column_type(std::string_view("STRING")), nullptr);
}

TEST(Schema, NonCanonicalBooleansDecodeTrueAndReencodeAsOne) {
    for (uint8_t flag : {uint8_t{2}, uint8_t{255}}) {
        SCOPED_TRACE(int(flag));
        const Bytes block = {0x01, 0x00, 0x01, 0x78, 0x05, flag, 0x10, 0x00, 0x00, 0x00, flag};
        YalmSchema s = yalm::deserialize_schema(block.data(), block.size());
        ASSERT_EQ(s.columns.size(), 1u);
        EXPECT_TRUE(s.columns[0].is_pqc_encrypted);
        EXPECT_TRUE(s.columns[0].nullable);
        const Bytes canonical = {0x01, 0x00, 0x01, 0x78, 0x05, 0x01, 0x10, 0x00, 0x00, 0x00, 0x01};
        EXPECT_EQ(yalm::serialize_schema(s), canonical);
    }
}

// Type codes 1 to 6 are the types; any other is refused, for a column in
// the clear and an encrypted one alike (byte 4 of the one-column block).
TEST(Schema, UnknownTypeCodesAreRefused) {
    for (const bool encrypted : {false, true}) {
        for (int code = 0; code < 256; ++code) {
            SCOPED_TRACE(std::to_string(code) + (encrypted ? " encrypted" : ""));
            const Bytes block = {0x01, 0x00, 0x01, 0x78, static_cast<uint8_t>(code),
                                 static_cast<uint8_t>(encrypted), 0x10, 0x00, 0x00, 0x00, 0x00};
            if (code >= 1 && code <= 6) {
                EXPECT_EQ(static_cast<int>(yalm::deserialize_schema(block.data(), block.size()).columns.at(0).type),
                          code);
                continue;
            }
            try {
                yalm::deserialize_schema(block.data(), block.size());
                ADD_FAILURE() << "type code accepted";
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), msg::kUnknownTypeCode);
            }
        }
    }
}

TEST(Schema, LongNamesAndAllTypesRoundTrip) {
    std::string name255(255, 'n');
    name255[0] = '\0';  // names are bytes, not C strings
    name255[254] = '\xFF';
    YalmSchema s = schema_of({column(name255, YalmColumnType::DATE32, false, 0, true),
                              column("", YalmColumnType::INT64, false, 0),
                              column("f", YalmColumnType::FLOAT32, false, 0xFFFFFFFFu),
                              column("g", YalmColumnType::FLOAT64, true, 1),
                              column("h", YalmColumnType::STRING, false, 0),
                              column("i", YalmColumnType::INT32, true, 7)});
    Bytes block = yalm::serialize_schema(s);
    EXPECT_EQ(block.size(), 2 + (8 + 255) + 8 + 4 * 9u);
    EXPECT_EQ(block[2], 255);
    YalmSchema back = yalm::deserialize_schema(block.data(), block.size());
    expect_same_columns(back, s);
    EXPECT_EQ(yalm::serialize_schema(back), block);
}

TEST(Utils, Crc32) {
    const char* check = "123456789";
    EXPECT_EQ(yalm::crc32(reinterpret_cast<const uint8_t*>(check), 9), 0xCBF43926u);
    EXPECT_EQ(yalm::crc32(nullptr, 0), 0u);
    const uint8_t zero = 0;
    EXPECT_EQ(yalm::crc32(&zero, 1), 0xD202EF8Du);
}

TEST(Utils, IvAndPageContextLayout) {
    uint8_t uuid[16];
    fill_counting(uuid, 16, 0x0A);  // 0A 0B 0C 0D ...
    uint8_t iv[12];
    yalm::build_iv(iv, uuid, 1, 2, 3);
    EXPECT_EQ(Bytes(iv, iv + 12),
              (Bytes{0x0A, 0x0B, 0x0C, 0x0D, 0x01, 0x00, 0x00, 0x00, 0x02, 0x00, 0x03, 0x00}));
    uint8_t ctx[14];
    yalm::build_page_context(ctx, uuid, 1, 2, 3);
    EXPECT_EQ(Bytes(ctx, ctx + 14), (Bytes{0x0A, 0x0B, 0x0C, 0x0D, 0x01, 0x00, 0x00, 0x00, 0x02,
                                           0x00, 0x00, 0x00, 0x03, 0x00}));

    // Wide values land little-endian in their full width.
    yalm::build_iv(iv, uuid, 0x04030201, 0x0605, 0x0807);
    EXPECT_EQ(Bytes(iv + 4, iv + 12), (Bytes{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08}));
    yalm::build_page_context(ctx, uuid, 0x04030201, 0x08070605, 0x0A09);
    EXPECT_EQ(Bytes(ctx + 4, ctx + 14),
              (Bytes{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A}));

    // Only the first four UUID bytes take part.
    uint8_t other[16];
    std::memcpy(other, uuid, 4);
    fill_counting(other + 4, 12, 0xC0);
    uint8_t iv2[12], ctx2[14];
    yalm::build_iv(iv, uuid, 5, 6, 7);
    yalm::build_iv(iv2, other, 5, 6, 7);
    yalm::build_page_context(ctx, uuid, 5, 6, 7);
    yalm::build_page_context(ctx2, other, 5, 6, 7);
    EXPECT_EQ(0, std::memcmp(iv, iv2, 12));
    EXPECT_EQ(0, std::memcmp(ctx, ctx2, 14));
}

TEST(Utils, PaddingTo4kb) {
    const std::vector<std::pair<uint64_t, uint16_t>> cases = {
        {0, 0},    {1, 4095},    {194, 3902}, {4095, 1},
        {4096, 0}, {4097, 4095}, {(1ull << 40) + 1, 4095}};
    for (const auto& [offset, padding] : cases)
        EXPECT_EQ(yalm::padding_to_4kb(offset), padding) << offset;
}

TEST(Utils, GenerateUuidDiffers) {
    uint8_t a[16], b[16];
    yalm::generate_uuid(a);
    yalm::generate_uuid(b);
    EXPECT_NE(0, std::memcmp(a, b, 16));
}

TEST(Utils, StreamHelpers) {
    std::stringstream s(std::ios::in | std::ios::out | std::ios::binary);
    const uint8_t data[] = {1, 2, 3, 4, 5, 6, 7, 8};
    yalm::write_bytes(s, data, sizeof(data));
    EXPECT_EQ(yalm::file_tell(s), 8u);
    yalm::file_seek(s, 2);
    const uint8_t patch[] = {0xAA, 0xBB};
    yalm::write_bytes(s, patch, 2);
    EXPECT_EQ(yalm::file_tell(s), 4u);
    EXPECT_EQ(s.str(), std::string("\x01\x02\xAA\xBB\x05\x06\x07\x08", 8));
    char c = 0;
    s.read(&c, 1);  // file_seek moved the get position too
    EXPECT_EQ(c, '\xAA');
}

TEST(Utils, WriteBytesOnFailedStreamThrows) {
    for (size_t len : {size_t{0}, size_t{3}}) {
        std::ostringstream s;
        s.setstate(std::ios::failbit);
        try {
            yalm::write_bytes(s, "abc", len);
            ADD_FAILURE() << "no error for length " << len;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), msg::write_failed(0));
        }
    }
}

// Section 1 packing, one row per case: the function's output for the given
// values, written out byte by byte.
TEST(Packing, Examples) {
    struct Case {
        const char* what;
        Bytes got;
        Bytes expected;
    };
    const Case cases[] = {
        {"int32 1, -1", pack_int32_column({1, -1}), {0x01, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}},
        {"date32 1, -1", pack_date32_column({1, -1}), {0x01, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}},
        {"int32 extremes", pack_int32_column({INT32_MIN, 0x01020304}),
         {0, 0, 0, 0x80, 0x04, 0x03, 0x02, 0x01}},
        {"int64 1", pack_int64_column({1}), {0x01, 0, 0, 0, 0, 0, 0, 0}},
        {"int64 -2", pack_int64_column({-2}), {0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
        {"float32 1.0", pack_float32_column({1.0f}), {0x00, 0x00, 0x80, 0x3F}},
        {"float64 1.0", pack_float64_column({1.0}), {0, 0, 0, 0, 0, 0, 0xF0, 0x3F}},
        {"float64 -0.0", pack_float64_column({-0.0}), {0, 0, 0, 0, 0, 0, 0, 0x80}},
        {"string CA, empty", pack_string_column({"CA", ""}),
         {0x02, 0, 0, 0, 0x43, 0x41, 0, 0, 0, 0}},
        {"string with zero byte", pack_string_column({std::string("a\0b", 3)}),
         {0x03, 0, 0, 0, 0x61, 0x00, 0x62}},
        {"int32 empty", pack_int32_column({}), {}},
        {"date32 empty", pack_date32_column({}), {}},
        {"int64 empty", pack_int64_column({}), {}},
        {"float32 empty", pack_float32_column({}), {}},
        {"float64 empty", pack_float64_column({}), {}},
        {"string empty", pack_string_column({}), {}},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.expected) << c.what;

    std::string long_value(300, 'q');
    Bytes packed = pack_string_column({long_value, "z"});
    ASSERT_EQ(packed.size(), 4 + 300 + 4 + 1u);
    EXPECT_EQ(read_le(packed.data(), 4), 300u);
    EXPECT_EQ(read_le(packed.data() + 304, 4), 1u);
    EXPECT_EQ(packed.back(), 'z');
}

// Fed value by value, from any starting room, the packer gives the bytes of
// the packing functions and counts the values.
TEST(Packing, ColumnPackerMatchesThePackingFunctions) {
    const std::vector<int64_t> ints = {1, -2, INT64_MAX, 0, 7};
    const std::vector<std::string> strings = {"CA", "", std::string(300, 'q'), std::string("a\0b", 3)};
    for (size_t room : {size_t{0}, size_t{1}, size_t{5}, size_t{1000}}) {
        yalm::ColumnPacker fixed(room);
        for (int64_t v : ints) fixed.put_fixed(v);
        EXPECT_EQ(fixed.count(), ints.size());
        EXPECT_EQ(fixed.take(), pack_int64_column(ints)) << room;

        yalm::ColumnPacker cells(room);
        for (const std::string& v : strings) cells.put_string(v.data(), v.size());
        EXPECT_EQ(cells.count(), strings.size());
        EXPECT_EQ(cells.take(), pack_string_column(strings)) << room;
    }
    yalm::ColumnPacker floats;
    floats.put_fixed(1.0f);
    floats.put_fixed(-0.0f);
    EXPECT_EQ(floats.take(), pack_float32_column({1.0f, -0.0f}));
}

}  // namespace
