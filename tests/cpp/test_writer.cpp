// YalmWriter and the packing functions: every file is read back as bytes and
// walked with the records' decode().
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <tuple>

#include "writer_test_support.h"
#include "yalm_crypto.h"
#include "yalm_reader.h"
#include "yalm_writer.h"

using namespace yalm_writer_test;
namespace crypto = yalm::crypto;
using Type = YalmColumnType;

namespace {

const uint8_t kKeyId[YALM_KEY_ID_LEN] = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17,
                                         0x18, 0x19, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E, 0x1F};

// Fields of the packed records may sit at unaligned addresses: gtest's
// comparisons and std::tuple take references, so they get a copy.
template <typename T>
T val(T field) {
    // The by-value parameter is the copy that matters: an argument such as hdr.total_rows is
    // loaded from the packed record here, and what the caller binds is an aligned temporary.
    // Taking or returning a reference would defeat the helper.
    return field;
}

// Tests the half-open range from `from` up to but not including `to`. An empty range counts as
// zero, so a Section 1 without padding passes with from equal to to. Both ends must lie within f,
// as nothing here checks them.
bool all_zero(const Bytes& f, uint64_t from, uint64_t to) {
    return std::all_of(f.begin() + from, f.begin() + to, [](uint8_t b) { return b == 0; });
}

// Copies len bytes from offset at, without a bounds check. A caller has to know that the range
// lies inside the file, which is why the worked example asserts the total size before it slices at
// fixed offsets.
Bytes slice(const Bytes& f, uint64_t at, size_t len) {
    return Bytes(f.begin() + at, f.begin() + at + len);
}

// Builds the 8-byte form in which a statistics bound is stored: the 4-byte little-endian value,
// then four zero bytes. The value is not sign-extended, so -3 becomes FD FF FF FF 00 00 00 00.
Bytes le8_i32(int32_t v) {
    Bytes b(8, 0);
    yalm::le::put_i32(b.data(), v);
    return b;
}
Bytes le8_i64(int64_t v) {
    Bytes b(8, 0);
    yalm::le::put_i64(b.data(), v);
    return b;
}
// As with the 32-bit integer, only the first four bytes carry the value: 1.5f is 00 00 C0 3F
// followed by four zeros, not the same number widened to a double.
Bytes le8_f32(float v) {
    Bytes b(8, 0);
    yalm::le::put_f32(b.data(), v);
    return b;
}
Bytes le8_f64(double v) {
    Bytes b(8, 0);
    yalm::le::put_f64(b.data(), v);
    return b;
}

// id INT32, state STRING, ssn STRING encrypted with 256-byte slots.
YalmSchema example_schema() {
    return make_schema({column("id", Type::INT32), column("state", Type::STRING),
                        column("ssn", Type::STRING, true, 256)});
}

// Two structural and two PQC columns, interleaved.
YalmSchema four_column_schema() {
    // The interleaving separates two numberings. In the file a column is known by its schema index
    // (clear 0 and 2, encrypted 1 and 3), while write_row_group takes the values by position among
    // columns of the same kind, so card is pqc[1] but column 3.
    return make_schema({column("id", Type::INT32), column("ssn", Type::STRING, true, 256),
                        column("note", Type::STRING), column("card", Type::STRING, true, 32)});
}

}  // namespace

// ---------------------------------------------------------------------------
// Layout
// ---------------------------------------------------------------------------

TEST(YalmWriterLayout, WorkedExampleByteForByte) {
    TempDir dir;
    const std::string path = dir.path("example.yalm");
    const YalmSchema schema = example_schema();
    uint8_t uuid[16];
    {
        // The inner scope destroys the writer before the file is read. The UUID has to be copied
        // out while the writer exists, because the expected IVs below are computed from it.
        YalmWriter w(path, schema, kKeyId, file_keys().public_key.data());
        w.write_row_group(3, {pack_int32_column({1, 2, 3}), pack_string_column({"CA", "NY", "TX"})},
                          {{"123-45-6789", "987-65-4321", "555-55-5555"}}, {});
        std::memcpy(uuid, w.file_uuid(), 16);
        w.finalize();
    }
    const Bytes f = read_file(path);
    // The size is the sum of the parts checked below: 4930 bytes up to the tail, 32 for the offset
    // table, 4 + 1110 for the manifest, 4 + 2 * 24 for the statistics and 40 for the footer. It is
    // an ASSERT because the rest reads at fixed offsets and would run past the end of a shorter
    // file.
    ASSERT_EQ(f.size(), 6168u);

    const auto hdr = YalmFileHeader::decode(f.data());
    EXPECT_EQ(val(hdr.magic_number), YALM_MAGIC);
    EXPECT_EQ(slice(f, 0, 4), (Bytes{0x4D, 0x4C, 0x41, 0x59}));
    EXPECT_EQ(val(hdr.version_major), 1);
    EXPECT_EQ(val(hdr.version_minor), 1);
    EXPECT_EQ(0, std::memcmp(hdr.file_uuid, uuid, 16));
    EXPECT_EQ(val(hdr.total_rows), 3u);
    EXPECT_EQ(val(hdr.row_group_count), 1u);
    EXPECT_EQ(val(hdr.schema_offset), 48u);
    EXPECT_EQ(val(hdr.footer_offset), 4930u);
    EXPECT_EQ(val(hdr.reserved), 0u);

    const Bytes schema_block = yalm::serialize_schema(schema);
    // A 2-byte column count, then 8 bytes plus the name for each column: 2 + (8 + 2) + (8 + 5) +
    // (8 + 3) = 36. The key reference therefore starts at 48 + 36 = 84, and the first row group 32
    // bytes later at 116.
    ASSERT_EQ(schema_block.size(), 36u);
    EXPECT_EQ(slice(f, 48, 36), schema_block);

    const auto kr = YalmKeyRefBlock::decode(f.data() + 84);
    EXPECT_EQ(val(kr.kr_magic), YALM_KR_MAGIC);
    EXPECT_EQ(0, std::memcmp(kr.key_id, kKeyId, 16));
    EXPECT_EQ(val(kr.kem_algorithm), 3u);
    EXPECT_EQ(val(kr.metadata_len), 0u);

    const auto rg = YalmRowGroupHeader::decode(f.data() + 116);
    EXPECT_EQ(val(rg.row_group_index), 0u);
    EXPECT_EQ(val(rg.row_count), 3u);
    EXPECT_EQ(val(rg.section1_offset), 144u);
    EXPECT_EQ(val(rg.section2_offset), 4096u);
    // Section 2 starts on a 4096-byte boundary, and the padding is what is left after Section 1:
    // 4096 - 194 = 3902. Section 1 itself starts at 144, right after the 28-byte row group header.
    EXPECT_EQ(val(rg.section1_padding), 3902u);
    EXPECT_EQ(val(rg.reserved), 0u);

    uint64_t s1_end = 0;
    const auto chunks = parse_section1(f, 144, 2, &s1_end);
    EXPECT_EQ(chunks[0].column_index, 0u);
    EXPECT_EQ(chunks[0].byte_len, 12u);
    EXPECT_EQ(slice(f, chunks[0].body, 12), pack_int32_column({1, 2, 3}));
    // Each chunk has a 10-byte prefix before its body. The first body runs from 154 to 166, so the
    // second starts at 176. Its 18 bytes are three strings of a 4-byte length and two characters,
    // which ends Section 1 at 194.
    EXPECT_EQ(chunks[1].body, 166u + 10u);
    EXPECT_EQ(chunks[1].column_index, 1u);
    EXPECT_EQ(chunks[1].byte_len, 18u);
    EXPECT_EQ(slice(f, chunks[1].body, 18), pack_string_column({"CA", "NY", "TX"}));
    EXPECT_EQ(s1_end, 194u);
    EXPECT_TRUE(all_zero(f, 194, 4096));

    uint64_t s2_end = 0;
    const auto runs = parse_section2(f, 4096, 1, &s2_end);
    EXPECT_EQ(runs[0].column_index, 2u);
    ASSERT_EQ(runs[0].pages.size(), 1u);
    EXPECT_EQ(val(runs[0].pages[0].header.page_index), 0u);
    EXPECT_EQ(val(runs[0].pages[0].header.row_count), 3u);
    EXPECT_EQ(val(runs[0].pages[0].header.max_plaintext_len), 256u);
    EXPECT_EQ(runs[0].pages[0].slots, 4114u);
    // Each slot is the 256-byte value plus a 16-byte tag, so three slots take 3 * 272 = 816 bytes,
    // and 4114 + 816 = 4930. The tail follows at once, with no padding after Section 2.
    EXPECT_EQ(s2_end, 4930u);

    const Tail t = parse_tail(f);  // checks magic, CRC and block placement
    ASSERT_EQ(t.offsets.size(), 1u);
    EXPECT_EQ(val(t.offsets[0].row_group_index), 0u);
    EXPECT_EQ(val(t.offsets[0].reserved), 0u);
    EXPECT_EQ(val(t.offsets[0].file_byte_offset), 116u);
    EXPECT_EQ(val(t.offsets[0].section1_offset), 144u);
    EXPECT_EQ(val(t.offsets[0].section2_offset), 4096u);

    ASSERT_EQ(t.manifest.size(), 1u);
    // The manifest opens with its own 4-byte entry count, at 4930 + 32 = 4962. The footer repeats
    // the number in manifest_entry_count, and both have to agree with the entries present.
    EXPECT_EQ(u32_at(f, 4962), 1u);
    EXPECT_EQ(val(t.manifest[0].row_group_index), 0u);
    EXPECT_EQ(val(t.manifest[0].page_index), 0u);
    EXPECT_EQ(val(t.manifest[0].column_index), 2u);
    uint8_t iv[12];
    // The manifest stores the IV of the page's slot 0, so the expected value is built with row 0.
    // The IVs of the other slots differ only in that row argument.
    yalm::build_iv(iv, uuid, 0, 0, 2);
    EXPECT_EQ(0, std::memcmp(t.manifest[0].aes_iv_base, iv, 12));

    EXPECT_EQ(t.stats_pos, 6076u);
    ASSERT_EQ(t.stats.size(), 2u);
    EXPECT_EQ(val(t.stats[0].col_index), 0u);
    EXPECT_EQ(val(t.stats[0].has_min), 1);
    EXPECT_EQ(val(t.stats[0].has_max), 1);
    EXPECT_EQ(Bytes(t.stats[0].min_bytes, t.stats[0].min_bytes + 8), le8_i32(1));
    EXPECT_EQ(Bytes(t.stats[0].max_bytes, t.stats[0].max_bytes + 8), le8_i32(3));
    EXPECT_EQ(val(t.stats[1].col_index), 1u);
    // Skips the 4-byte count, the first 24-byte entry, and the 6 bytes of row group and column
    // index in the second. The 18 bytes left are the two flags and the two 8-byte bounds, which
    // have to be zero rather than left unset.
    EXPECT_EQ(slice(f, 6076 + 4 + 24 + 6, 18), Bytes(18, 0));  // STRING: no bounds

    EXPECT_EQ(t.footer_pos, 6128u);
    // The footer's magic has the same four bytes as the header's, in reverse order, so the two
    // ends of a file cannot be mistaken for each other.
    EXPECT_EQ(slice(f, 6128, 4), (Bytes{0x59, 0x41, 0x4C, 0x4D}));
    EXPECT_EQ(val(t.footer.stats_offset), 6076u);
    EXPECT_EQ(val(t.footer.offset_table_offset), 4930u);
    EXPECT_EQ(val(t.footer.manifest_offset), 4962u);
    EXPECT_EQ(val(t.footer.manifest_entry_count), 1u);
    EXPECT_EQ(val(t.footer.pqc_column_count), 1u);
    // This is the most pages a row group can have, not the number in this file, which has one
    // page: 100000 rows, the largest count accepted, fill 24 pages of 4096 and part of a 25th.
    EXPECT_EQ(val(t.footer.pages_per_rg), 25u);
    EXPECT_EQ(val(t.footer.reserved1), 0u);
}

TEST(YalmWriterLayout, FileWithoutRowGroups) {
    TempDir dir;
    const std::string path = dir.path("empty.yalm");
    const YalmSchema schema = example_schema();
    const uint64_t s = yalm::serialize_schema(schema).size();
    YalmWriter w(path, schema, kKeyId, file_keys().public_key.data());

    // Before finalisation: placeholders in the header, nothing after the key reference.
    const Bytes open = read_file(path);
    // An open file already holds the 48-byte header, the schema block and the 32-byte key
    // reference, together 80 + s bytes. They can be read back here without a flush by the test, so
    // the constructor has written them out.
    ASSERT_EQ(open.size(), 80 + s);
    EXPECT_TRUE(all_zero(open, 24, 36));
    // Of the header fields after the UUID, only the schema offset is known from the start. The
    // others stay zero until finalize() fills them in.
    EXPECT_EQ(u32_at(open, 36), 48u);
    EXPECT_TRUE(all_zero(open, 40, 48));

    w.finalize();
    const Bytes f = read_file(path);
    // With no row groups the offset table has no bytes at all, while the manifest and the
    // statistics each keep their 4-byte count of zero before the 40-byte footer. This is why
    // offset_table_offset and manifest_offset are equal below.
    ASSERT_EQ(f.size(), 80 + s + 4 + 4 + 40);
    // Finalising may change the header and append the tail, but the schema and the key reference
    // between them must stay as the constructor wrote them.
    EXPECT_EQ(slice(f, 48, 80 + s - 48), slice(open, 48, 80 + s - 48));
    const Tail t = parse_tail(f);
    EXPECT_EQ(val(t.header.total_rows), 0u);
    EXPECT_EQ(val(t.header.row_group_count), 0u);
    EXPECT_EQ(val(t.header.footer_offset), 80 + s);
    EXPECT_EQ(val(t.header.reserved), 0u);
    EXPECT_EQ(val(t.footer.offset_table_offset), 80 + s);
    EXPECT_EQ(val(t.footer.manifest_offset), 80 + s);
    EXPECT_TRUE(t.offsets.empty());
    EXPECT_TRUE(t.manifest.empty());
    EXPECT_TRUE(t.stats.empty());
    // The count comes from the schema, so it is 1 even though no encrypted column was ever
    // written.
    EXPECT_EQ(val(t.footer.pqc_column_count), 1u);
    EXPECT_TRUE(w.finalized());
}

// A row group of n rows followed by one of a single row, written without a
// public key: pages, slots in the clear, manifest order and statistics.
class YalmWriterRowGroupShape : public ::testing::TestWithParam<uint32_t> {};

TEST_P(YalmWriterRowGroupShape, PagesSlotsManifestAndStatistics) {
    const uint32_t n = GetParam();
    TempDir dir;
    const std::string path = dir.path("shape.yalm");
    const YalmSchema schema = four_column_schema();

    struct GroupInput {
        uint32_t rows;
        std::vector<int32_t> ids;
        std::vector<std::string> notes;
        std::vector<std::vector<std::string>> pqc;  // ssn, card
    };
    // Builds predictable input for one group. Every row with r % 1000 == 7 gets a 300-byte ssn,
    // longer than its 256-byte slot, to exercise cutting; notes alternate between empty and "odd",
    // so string lengths vary. With no rows there are still two empty vectors, since the writer
    // expects one per encrypted column.
    auto make_input = [](uint32_t rows, int32_t first_id) {
        GroupInput in{rows, {}, {}, {{}, {}}};
        for (uint32_t r = 0; r < rows; ++r) {
            in.ids.push_back(first_id + static_cast<int32_t>(r));
            in.notes.push_back(r % 2 ? "odd" : "");
            in.pqc[0].push_back(r % 1000 == 7 ? std::string(300, static_cast<char>('a' + r % 26))
                                              : "ssn-" + std::to_string(r));
            in.pqc[1].push_back(std::to_string(r * 7919u));
        }
        return in;
    };
    // The negative first id makes the minimum a negative number, which catches an unsigned
    // comparison. The second group shows that page numbering starts again at 0 and that the next
    // group begins where the previous one ended, even if that one had no rows.
    const std::vector<GroupInput> groups = {make_input(n, -5), make_input(1, 1000)};
    uint8_t uuid[16];
    {
        YalmWriter w(path, schema, kKeyId, nullptr);
        for (const GroupInput& in : groups)
            w.write_row_group(in.rows, {pack_int32_column(in.ids), pack_string_column(in.notes)},
                              in.pqc, {});
        EXPECT_EQ(w.row_group_count(), 2u);
        EXPECT_EQ(w.total_rows(), n + 1u);
        std::memcpy(uuid, w.file_uuid(), 16);
        w.finalize();
    }
    const Bytes f = read_file(path);
    const Tail t = parse_tail(f);
    EXPECT_EQ(val(t.header.total_rows), n + 1u);
    EXPECT_EQ(val(t.header.row_group_count), 2u);
    ASSERT_EQ(t.offsets.size(), 2u);
    EXPECT_EQ(val(t.offsets[0].file_byte_offset), 80 + yalm::serialize_schema(schema).size());

    // Filled by the loops below in the order the writer must keep: group, then column, then page.
    // For 4097 rows it is (0,0,1), (0,1,1), (0,0,3), (0,1,3), (1,0,1), (1,0,3), each as group,
    // page, column.
    std::vector<std::tuple<uint32_t, uint32_t, uint16_t>> expected_manifest;
    for (uint32_t g = 0; g < 2; ++g) {
        SCOPED_TRACE("row group " + std::to_string(g));
        const GroupInput& in = groups[g];
        const YalmRGOffsetEntry& oe = t.offsets[g];
        EXPECT_EQ(val(oe.row_group_index), g);
        const auto rg = record_at<YalmRowGroupHeader>(f, oe.file_byte_offset);
        EXPECT_EQ(val(rg.row_group_index), g);
        EXPECT_EQ(val(rg.row_count), in.rows);
        EXPECT_EQ(val(rg.section1_offset), val(oe.file_byte_offset) + 28);
        EXPECT_EQ(val(oe.section1_offset), val(rg.section1_offset));
        EXPECT_EQ(val(oe.section2_offset), val(rg.section2_offset));
        EXPECT_EQ(val(rg.section2_offset) % 4096, 0u);

        uint64_t s1_end = 0;
        const auto chunks = parse_section1(f, rg.section1_offset, 2, &s1_end);
        EXPECT_EQ(chunks[0].column_index, 0u);
        EXPECT_EQ(slice(f, chunks[0].body, chunks[0].byte_len), pack_int32_column(in.ids));
        EXPECT_EQ(chunks[1].column_index, 2u);
        EXPECT_EQ(slice(f, chunks[1].body, chunks[1].byte_len), pack_string_column(in.notes));
        EXPECT_EQ(val(rg.section1_padding), val(rg.section2_offset) - s1_end);
        EXPECT_LT(val(rg.section1_padding), 4096u);
        EXPECT_TRUE(all_zero(f, s1_end, val(rg.section2_offset)));

        uint64_t s2_end = 0;
        const auto runs = parse_section2(f, rg.section2_offset, 2, &s2_end);
        // Section 2 of a group must end exactly where the next group's header starts, and that of
        // the last group where the offset table starts. A gap or an overlap between groups shows
        // up here.
        EXPECT_EQ(s2_end, g == 0 ? val(t.offsets[1].file_byte_offset)
                                 : val(t.footer.offset_table_offset));
        // Rounds up to whole pages: 0 rows give 0, 4096 give 1, and 4097 give 8192 / 4096 = 2.
        // Because p stays below this count, the unsigned subtraction in.rows - p * 4096 below
        // cannot wrap.
        const uint32_t pages = (in.rows + 4095) / 4096;
        for (size_t k = 0; k < 2; ++k) {
            const PqcRun& run = runs[k];
            const uint16_t col = k == 0 ? 1 : 3;
            const uint32_t width = k == 0 ? 256 : 32;
            const auto& values = in.pqc[k];
            EXPECT_EQ(run.column_index, col);
            ASSERT_EQ(run.pages.size(), pages);
            for (uint32_t p = 0; p < pages; ++p) {
                const Page& page = run.pages[p];
                EXPECT_EQ(val(page.header.page_index), p);
                EXPECT_EQ(val(page.header.row_count), std::min(in.rows - p * 4096, 4096u));
                EXPECT_EQ(val(page.header.max_plaintext_len), width);
                for (uint32_t j = 0; j < page.header.row_count; ++j) {
                    const uint64_t slot = page.slots + uint64_t{j} * (width + 16);
                    // Without a public key the slot holds the value itself, cut or padded to the
                    // slot width, and the 16 tag bytes after it stay zero. The slot has the same
                    // size as in an encrypted file, so the offsets are the same in both.
                    ASSERT_EQ(slice(f, slot, width), padded(values[p * 4096 + j], width))
                        << "slot " << j;
                    ASSERT_TRUE(all_zero(f, slot + width, slot + width + 16));
                }
                expected_manifest.emplace_back(g, p, col);
            }
        }
        // The largest group spelled out: 24 full pages hold 98304 rows, which leaves 1696 for the
        // 25th.
        if (g == 0 && n == 100000) {
            EXPECT_EQ(pages, 25u);
            EXPECT_EQ(val(runs[0].pages.back().header.row_count), 1696u);
        }
    }

    ASSERT_EQ(t.manifest.size(), expected_manifest.size());
    for (size_t k = 0; k < t.manifest.size(); ++k) {
        const YalmManifestEntry& me = t.manifest[k];
        EXPECT_EQ(
            std::make_tuple(val(me.row_group_index), val(me.page_index), val(me.column_index)),
            expected_manifest[k]);
        uint8_t iv[12];
        yalm::build_iv(iv, uuid, me.page_index, 0, me.column_index);
        EXPECT_EQ(0, std::memcmp(me.aes_iv_base, iv, 12));
        // No public key means no encapsulation, so the ciphertext field is zero. The entry is
        // still written for each page, with its real IV base.
        EXPECT_TRUE(std::all_of(std::begin(me.kem_ciphertext), std::end(me.kem_ciphertext),
                                [](uint8_t b) { return b == 0; }));
    }

    // One entry per group and clear column, in that order. A group without rows still has its two
    // entries, with the flags off, so the number of entries depends only on the groups and the
    // schema.
    ASSERT_EQ(t.stats.size(), 4u);
    const std::vector<std::pair<uint32_t, uint16_t>> stat_keys = {{0, 0}, {0, 2}, {1, 0}, {1, 2}};
    for (size_t k = 0; k < 4; ++k) {
        EXPECT_EQ(val(t.stats[k].row_group_index), stat_keys[k].first);
        EXPECT_EQ(val(t.stats[k].col_index), stat_keys[k].second);
    }
    EXPECT_EQ(val(t.stats[0].has_min), n == 0 ? 0 : 1);
    if (n != 0) {
        EXPECT_EQ(Bytes(t.stats[0].min_bytes, t.stats[0].min_bytes + 8), le8_i32(-5));
        EXPECT_EQ(Bytes(t.stats[0].max_bytes, t.stats[0].max_bytes + 8),
                  le8_i32(-5 + static_cast<int32_t>(n) - 1));
    }
    EXPECT_EQ(val(t.stats[1].has_min), 0);
}

// The sizes sit on the page limits: no page at all, a single row, one page exactly full, one row
// more than a page, and the largest row count the writer accepts.
INSTANTIATE_TEST_SUITE_P(Rows, YalmWriterRowGroupShape,
                         ::testing::Values(0u, 1u, 4096u, 4097u, 100000u));

TEST(YalmWriterLayout, Section1EndingOnPageBoundaryHasNoPadding) {
    TempDir dir;
    const std::string path = dir.path("aligned.yalm");
    const YalmSchema schema =
        make_schema({column("s", Type::STRING), column("p", Type::STRING, true, 8)});
    // The schema block takes 2 + 9 + 9 = 20 bytes, so the row group starts at 100 and the value
    // below is 4096 - 100 - 28 - 10 - 4 = 3954 characters long.
    const uint64_t rg_start = 80 + yalm::serialize_schema(schema).size();
    // header 28, chunk prefix 10, string length 4, then the value up to 4096
    const std::string value(4096 - rg_start - 28 - 10 - 4, 'x');
    {
        YalmWriter w(path, schema, kKeyId, nullptr);
        w.write_row_group(1, {pack_string_column({value})}, {{"pqc"}}, {});
        w.finalize();
    }
    const Bytes f = read_file(path);
    const auto rg = record_at<YalmRowGroupHeader>(f, rg_start);
    // Section 1 already ends on a boundary, so rounding up must add nothing. A formula that always
    // moved to the next boundary would give 4096 bytes of padding and put Section 2 at 8192.
    EXPECT_EQ(val(rg.section1_padding), 0u);
    EXPECT_EQ(val(rg.section2_offset), 4096u);
    uint64_t s1_end = 0;
    parse_section1(f, rg.section1_offset, 1, &s1_end);
    EXPECT_EQ(s1_end, 4096u);
    const auto runs = parse_section2(f, 4096, 1);
    EXPECT_EQ(runs[0].column_index, 1u);
    EXPECT_EQ(val(runs[0].pages.at(0).header.row_count), 1u);
}

// ---------------------------------------------------------------------------
// Statistics and validity bitmaps
// ---------------------------------------------------------------------------

struct StatCase {
    const char* name;
    YalmColumnType type;
    bool nullable;
    uint32_t rows;
    Bytes data;
    // Passed straight on as the validity masks: an outer vector with no entry means no mask was
    // given, which is a different case from a mask whose rows are all false.
    std::vector<std::vector<bool>> masks;
    // Left empty for a column that is not nullable, whose chunk then starts directly with the
    // data.
    Bytes bitmap;  // expected before the data
    bool has_bounds;
    // Compared as raw bytes, so a case without bounds expects eight zeros here, and a NaN bound
    // can be matched although NaN never equals itself as a number.
    Bytes min8, max8;
};

// Each case writes a one-column file and checks both the Section 1 chunk and the statistics entry.
// Bounds cover only rows that are present. The two NaN cases differ on purpose: {2.5, NaN, 1.0}
// gives 1.0 to 2.5, but a leading NaN stays as both bounds, as happens when the bounds start from
// the first value and comparisons with NaN are false.
TEST(YalmWriterStatistics, BoundsAndBitmapsPerType) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Minus 2 to the power 40 lies outside the 32-bit range and its low four bytes are zero, so a
    // bound stored or compared in 32 bits would come out wrong.
    const int64_t big = -(int64_t{1} << 40);
    const Bytes none(8, 0);
    // Chosen so that the masks used below give different bounds: rows 0 and 2 give 3 to 7, rows 1
    // and 2 give -100 to 3, row 0 alone gives 7 to 7, and all three give -100 to 7.
    const Bytes abc = pack_int32_column({7, -100, 3});
    // In the bitmap row r is bit r % 8 of byte r / 8, lowest bit first: rows 0 and 2 give 1 + 4 =
    // 0x05, rows 1 and 2 give 2 + 4 = 0x06, and nine present rows spill into a second byte, FF 01.
    // Rows beyond the end of a short mask count as null.
    const std::vector<StatCase> cases = {
        {"int32", Type::INT32, false, 3, pack_int32_column({5, -3, 9}), {}, {}, true,
         le8_i32(-3), le8_i32(9)},
        {"int64", Type::INT64, false, 2, pack_int64_column({7, big}), {}, {}, true,
         le8_i64(big), le8_i64(7)},
        {"float32", Type::FLOAT32, false, 2, pack_float32_column({1.5f, -2.0f}), {}, {}, true,
         le8_f32(-2.0f), le8_f32(1.5f)},
        {"float64 NaN in the middle", Type::FLOAT64, false, 3,
         pack_float64_column({2.5, nan, 1.0}), {}, {}, true, le8_f64(1.0), le8_f64(2.5)},
        {"float64 NaN first", Type::FLOAT64, false, 2, pack_float64_column({nan, 1.0}), {}, {},
         true, le8_f64(nan), le8_f64(nan)},
        {"date32", Type::DATE32, false, 2, pack_date32_column({19000, 18000}), {}, {}, true,
         le8_i32(18000), le8_i32(19000)},
        {"string", Type::STRING, false, 2, pack_string_column({"CA", "NY"}), {}, {}, false,
         none, none},
        {"int32 no rows", Type::INT32, false, 0, {}, {}, {}, false, none, none},
        {"nullable, rows 0 and 2", Type::INT32, true, 3, abc, {{true, false, true}}, {0x05},
         true, le8_i32(3), le8_i32(7)},
        {"nullable, rows 1 and 2", Type::INT32, true, 3, abc, {{false, true, true}}, {0x06},
         true, le8_i32(-100), le8_i32(3)},
        {"nullable, all null", Type::INT32, true, 3, abc, {{false, false, false}}, {0x00},
         false, none, none},
        {"nullable, mask shorter than rows", Type::INT32, true, 3, abc, {{true}}, {0x01}, true,
         le8_i32(7), le8_i32(7)},
        // No mask for a nullable column: every row has a value, and the chunk
        // still starts with the bitmap readers expect.
        {"nullable, no mask", Type::INT32, true, 3, abc, {}, {0x07}, true, le8_i32(-100),
         le8_i32(7)},
        {"nullable, nine rows", Type::INT32, true, 9,
         pack_int32_column({1, 2, 3, 4, 5, 6, 7, 8, 9}), {std::vector<bool>(9, true)},
         {0xFF, 0x01}, true, le8_i32(1), le8_i32(9)},
    };
    TempDir dir;
    for (const StatCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.path("stats.yalm");
        const YalmSchema schema = make_schema({column("c", c.type, false, 0, c.nullable)});
        {
            YalmWriter w(path, schema, kKeyId, nullptr);
            w.write_row_group(c.rows, {c.data}, {}, c.masks);
            w.finalize();
        }
        const Bytes f = read_file(path);
        const Tail t = parse_tail(f);
        const auto chunk = parse_section1(f, t.offsets.at(0).section1_offset, 1).at(0);
        // The chunk's length includes the bitmap, so a reader has to take the bitmap's size off to
        // find where the values start and how long they are.
        EXPECT_EQ(chunk.byte_len, c.bitmap.size() + c.data.size());
        EXPECT_EQ(slice(f, chunk.body, c.bitmap.size()), c.bitmap);
        // The values are stored as given, also those of null rows. Nulls are marked in the bitmap
        // alone and the data is not compacted, so row r keeps its position.
        EXPECT_EQ(slice(f, chunk.body + c.bitmap.size(), c.data.size()), c.data);
        ASSERT_EQ(t.stats.size(), 1u);
        const YalmRGStatEntry& st = t.stats[0];
        EXPECT_EQ(val(st.col_index), 0u);
        EXPECT_EQ(val(st.has_min), c.has_bounds ? 1 : 0);
        EXPECT_EQ(val(st.has_max), c.has_bounds ? 1 : 0);
        EXPECT_EQ(Bytes(st.min_bytes, st.min_bytes + 8), c.min8);
        EXPECT_EQ(Bytes(st.max_bytes, st.max_bytes + 8), c.max8);
    }
}

// ---------------------------------------------------------------------------
// Encryption
// ---------------------------------------------------------------------------

// Every slot authenticates under the page key derived from its manifest
// entry and decrypts to the value cut or padded to the slot width; a second
// row group of identical input shares no slot and no KEM ciphertext.
TEST(YalmWriterEncryption, SlotsDecryptUnderPageKeysAndNeverRepeat) {
    TempDir dir;
    const std::string path = dir.path("enc.yalm");
    const YalmSchema schema = make_schema({column("id", Type::INT32),
                                           column("ssn", Type::STRING, true, 256),
                                           column("flag", Type::STRING, true, 1)});
    // 4100 rows make a page of 4096 and one of 4, so the second page tests that the slot number in
    // the IV starts again at 0 while the page number moves on.
    const uint32_t n = 4100;  // a full page and a short one
    std::vector<int32_t> ids;
    std::vector<std::string> ssn, flag;
    for (uint32_t r = 0; r < n; ++r) {
        ids.push_back(static_cast<int32_t>(r));
        // The four kinds of row cover each relation of value to slot: 300 bytes that are cut to
        // 256, an empty value that is all padding, one that fills the slot exactly, and a short
        // one that is padded.
        switch (r % 4) {
            case 0: ssn.push_back(std::string(300, static_cast<char>('A' + r % 26))); break;
            case 1: ssn.push_back(""); break;
            case 2: ssn.push_back(std::string(256, static_cast<char>('a' + r % 26))); break;
            default: ssn.push_back("ssn-" + std::to_string(r));
        }
        // The slot is one byte wide, so just the "i" is stored. Every slot in the column thus has
        // the same plaintext.
        flag.push_back("ignored");
    }
    const std::vector<std::vector<std::string>> pqc = {ssn, flag};
    uint8_t uuid[16];
    {
        YalmWriter w(path, schema, kKeyId, file_keys().public_key.data());
        w.write_row_group(n, {pack_int32_column(ids)}, pqc, {});
        w.write_row_group(n, {pack_int32_column(ids)}, pqc, {});
        std::memcpy(uuid, w.file_uuid(), 16);
        w.finalize();
    }
    const Bytes f = read_file(path);
    const Tail t = parse_tail(f);
    ASSERT_EQ(t.manifest.size(), 2u * 2u * 2u);

    // Finds an entry by group, page and column, whatever its place in the manifest. The pointers
    // refer into t.manifest, so t has to outlive the map and must not change.
    std::map<std::tuple<uint32_t, uint32_t, uint16_t>, const YalmManifestEntry*> by_page;
    std::set<Bytes> kem_cts;
    for (const auto& me : t.manifest) {
        by_page[{val(me.row_group_index), val(me.page_index), val(me.column_index)}] = &me;
        kem_cts.insert(Bytes(me.kem_ciphertext, me.kem_ciphertext + crypto::ML_KEM_768_CT_LEN));
    }
    // The map and the set drop duplicates, so sizes equal to the manifest's mean that no page is
    // listed twice and that every page has a KEM ciphertext of its own.
    EXPECT_EQ(by_page.size(), t.manifest.size());
    EXPECT_EQ(kem_cts.size(), t.manifest.size());

    std::vector<std::vector<PqcRun>> runs_of_group;
    // Both groups are parsed before any slot is checked, because the slots of group 1 are compared
    // with those at the same place in group 0.
    for (uint32_t g = 0; g < 2; ++g)
        runs_of_group.push_back(parse_section2(f, t.offsets[g].section2_offset, 2));

    for (uint32_t g = 0; g < 2; ++g) {
        for (size_t k = 0; k < 2; ++k) {
            const PqcRun& run = runs_of_group[g][k];
            const uint16_t col = run.column_index;
            const uint32_t width = k == 0 ? 256 : 1;
            ASSERT_EQ(run.pages.size(), 2u);
            for (uint32_t p = 0; p < 2; ++p) {
                const Page& page = run.pages[p];
                const YalmManifestEntry* me = by_page.at({g, p, col});
                uint8_t ss[32], key[32], iv[12];
                // The chain a reader follows: the secret key opens the page's KEM ciphertext to a
                // shared secret, and the page key is derived from that with the file UUID, group,
                // page and column. The arguments must match the writer's exactly, or the tag check
                // of the first slot fails.
                crypto::kem_decapsulate(file_keys().secret_key.data(), me->kem_ciphertext, ss);
                crypto::derive_page_key(ss, uuid, g, p, col, key);
                Bytes plain(width + 1);
                for (uint32_t j = 0; j < page.header.row_count; ++j) {
                    const uint8_t* slot = f.data() + page.slots + uint64_t{j} * (width + 16);
                    // The IV takes the page, the slot within the page and the column, but not the
                    // row group. Slot j of the same page and column in both groups therefore has
                    // the same IV, and only the different page keys keep the two apart.
                    yalm::build_iv(iv, uuid, p, static_cast<uint16_t>(j), col);
                    ASSERT_TRUE(crypto::aes_gcm_decrypt(key, iv, slot, width, slot + width,
                                                        plain.data()))
                        << "group " << g << " column " << col << " page " << p << " slot " << j;
                    const std::string& value = pqc[k][p * 4096 + j];
                    ASSERT_EQ(Bytes(plain.begin(), plain.begin() + width), padded(value, width));
                    if (g == 1) {
                        const Page& twin = runs_of_group[0][k].pages[p];
                        const uint8_t* twin_slot =
                            f.data() + twin.slots + uint64_t{j} * (width + 16);
                        // The plaintext and the IV are equal for both slots, so equal bytes would
                        // mean that the page key was repeated. The tag is part of the comparison
                        // because the one-byte ciphertexts of flag alone would match by chance
                        // about once in 256 rows.
                        ASSERT_NE(0, std::memcmp(slot, twin_slot, width + 16)) << "slot " << j;
                    }
                }
            }
        }
    }
}

namespace {

// Row groups of 5000 rows (a full page and a short one), exactly one page,
// none and 3, over three PQC columns of widths 256, 1 and 16; the last has
// missing values in the first group only.
struct AheadGroup {
    uint32_t rows;
    // The clear columns, already packed, in schema order; pqc below holds the encrypted ones in
    // the same way, each numbered from 0 among its own kind.
    std::vector<Bytes> structural;
    std::vector<std::vector<std::string>> pqc;
    // One mask per encrypted column. An empty mask means that no value is missing.
    std::vector<std::vector<bool>> presence;
};

YalmSchema sealed_ahead_schema() {
    return make_schema({column("id", Type::INT32), column("ssn", Type::STRING, true, 256),
                        column("note", Type::STRING), column("flag", Type::STRING, true, 1),
                        column("card", Type::STRING, true, 16)});
}

std::vector<AheadGroup> sealed_ahead_groups() {
    std::vector<AheadGroup> groups;
    for (uint32_t rows : {5000u, 4096u, 0u, 3u}) {
        AheadGroup g;
        g.rows = rows;
        std::vector<int32_t> ids;
        std::vector<std::string> note, ssn, flag, card;
        std::vector<bool> card_present;
        for (uint32_t r = 0; r < rows; ++r) {
            ids.push_back(static_cast<int32_t>(r));
            note.push_back("n" + std::to_string(r % 7));
            // Lengths run from 0 to 299, so the values include empty ones, ones that fill the
            // 256-byte slot and ones that must be cut.
            ssn.push_back(std::string(r % 300, static_cast<char>('a' + r % 26)));
            flag.push_back(r % 2 ? "y" : "");
            // groups.size() is the number of groups finished so far, so it is 0 only while the
            // first is built. There rows 3, 8, 13 and so on have no card, and the later groups
            // have them all.
            const bool present = groups.size() != 0 || r % 5 != 3;
            card.push_back(present ? "card-" + std::to_string(r) : "");
            card_present.push_back(present);
        }
        g.structural = {pack_int32_column(ids), pack_string_column(note)};
        g.pqc = {ssn, flag, card};
        g.presence = {{}, {}, card_present};
        groups.push_back(std::move(g));
    }
    return groups;
}

// Row group `g` given to `builder` a column at a time, the encrypted ones
// first (as the Python writer gives them).
void add_columns(YalmRowGroupBuilder& builder, const YalmSchema& schema, const AheadGroup& g) {
    // c is the schema index the builder expects, while p counts the encrypted columns alone:
    // columns 1, 3 and 4 take pqc[0], pqc[1] and pqc[2]. The second loop does the same for the
    // clear columns 0 and 2.
    for (size_t c = 0, p = 0; c < schema.columns.size(); ++c)
        if (schema.columns[c].is_pqc_encrypted) builder.add_encrypted(c, g.pqc[p], g.presence[p]), ++p;
    for (size_t c = 0, s = 0; c < schema.columns.size(); ++c)
        if (!schema.columns[c].is_pqc_encrypted) builder.add_clear(c, g.structural[s++]);
}

// What the rows of `groups` read back as from the encrypted file at `path`.
void expect_reads_back(const std::string& path, const YalmSchema& schema, const std::vector<AheadGroup>& groups) {
    YalmReader reader(path);
    reader.set_secret_key(file_keys().secret_key.data());
    uint64_t s2 = 0;
    const std::vector<YalmResultRow> rows = reader.query({}, s2);
    size_t at = 0;
    for (const AheadGroup& g : groups)
        for (uint32_t r = 0; r < g.rows; ++r, ++at) {
            // Keeps the accesses below within rows if the reader returned too few. A failed ASSERT
            // leaves only this helper and not the test that called it.
            ASSERT_LT(at, rows.size());
            ASSERT_EQ(rows[at].pqc_values.size(), 3u);
            for (size_t p = 0; p < 3; ++p) {
                const bool missing = !g.presence[p].empty() && !g.presence[p][r];
                EXPECT_EQ(rows[at].pqc_missing[p], missing ? 1 : 0) << at;
                // Maps the encrypted position back to the schema index: p of 0, 1 and 2 gives
                // columns 1, 3 and 4, with widths 256, 1 and 16.
                const size_t width = schema.columns[p == 0 ? 1 : p + 2].max_value_bytes;
                // A stored value reads back without its padding but cut to the slot width, so a
                // 299-byte ssn returns its first 256 bytes. A missing value reads as an empty
                // string, and pqc_missing is what tells it from a value that really is empty.
                EXPECT_EQ(rows[at].pqc_values[p], missing ? "" : g.pqc[p][r].substr(0, width)) << at << " " << p;
            }
        }
    // Catches surplus rows, which the loop above would not notice. The group without rows must add
    // none.
    EXPECT_EQ(at, rows.size());
}

}  // namespace

// Row groups built a column at a time (pages sealed on the builder's helper
// thread as each column arrives) are the writer's own: in the clear (no
// public key) byte for byte, every row group, page and slot, as
// write_row_group writes them; encrypted, read back.
TEST(YalmWriterEncryption, RowGroupsBuiltColumnByColumnAreTheWritersOwn) {
    TempDir dir;
    const YalmSchema schema = sealed_ahead_schema();
    const std::vector<AheadGroup> groups = sealed_ahead_groups();
    const std::string own = dir.path("own.yalm"), built = dir.path("built.yalm"), path = dir.path("enc.yalm");
    {
        // a writes whole row groups, b builds the same ones by column, and w builds them
        // encrypted. Only the two clear files can be compared as bytes, because encapsulation uses
        // fresh randomness; the encrypted one is checked by reading it.
        YalmWriter a(own, schema, kKeyId, nullptr), b(built, schema, kKeyId, nullptr);
        YalmWriter w(path, schema, kKeyId, file_keys().public_key.data());
        for (const AheadGroup& g : groups) {
            a.write_row_group(g.rows, g.structural, g.pqc, {}, g.presence);
            for (YalmWriter* writer : {&b, &w}) {
                YalmRowGroupBuilder builder = writer->begin(g.rows);
                add_columns(builder, schema, g);
                builder.finish();
            }
        }
        a.finalize();
        b.finalize();
        w.finalize();
    }
    const Bytes fa = read_file(own), fb = read_file(built);
    const Tail ta = parse_tail(fa);
    ASSERT_EQ(fa.size(), fb.size());
    // The comparison runs from the first row group to the offset table. It leaves out the header,
    // which holds the file's UUID, and the manifest, whose IVs are derived from it. The equal
    // sizes asserted above let the offsets of the first file be used on the second.
    EXPECT_EQ(slice(fa, ta.offsets[0].file_byte_offset, ta.footer.offset_table_offset - ta.offsets[0].file_byte_offset),
              slice(fb, ta.offsets[0].file_byte_offset, ta.footer.offset_table_offset - ta.offsets[0].file_byte_offset));
    expect_reads_back(path, schema, groups);
}

// Two builders begun for the same row group: the pages the second sealed
// ahead are for the row group the first wrote, so finish() seals them again
// for its own. A spent builder, and a column given as what it is not, are
// refused.
TEST(YalmWriterEncryption, BuildersOfOneWriterInTurn) {
    TempDir dir;
    const YalmSchema schema = sealed_ahead_schema();
    const std::vector<AheadGroup> groups = sealed_ahead_groups();
    const std::string path = dir.path("w.yalm");
    {
        YalmWriter w(path, schema, kKeyId, file_keys().public_key.data());
        // Both builders begin while the writer has no row group, so both start out expecting to be
        // number 0. The different row counts, 5000 and 4096, show afterwards which one was written
        // first.
        YalmRowGroupBuilder first = w.begin(groups[0].rows), second = w.begin(groups[1].rows);
        add_columns(second, schema, groups[1]);
        add_columns(first, schema, groups[0]);
        // The order of finish() decides the place in the file, not the order of begin() or of
        // adding columns. Had the second group kept its early pages, their keys would be derived
        // for group 0 and the read below would fail.
        first.finish();
        second.finish();
        EXPECT_EQ(error_of([&] { second.finish(); }), yalm::msg::kRowGroupFinished);
        YalmRowGroupBuilder third = w.begin(1);
        // Columns are named by schema index: 1 is encrypted and 0 is clear, so each is refused by
        // the other call. Index 5 is one past the last of the five columns.
        EXPECT_EQ(error_of([&] { third.add_clear(1, {}); }), yalm::msg::builder_wrong_column(1, false));
        EXPECT_EQ(error_of([&] { third.add_encrypted(0, {}); }), yalm::msg::builder_wrong_column(0, true));
        EXPECT_EQ(error_of([&] { third.add_encrypted(5, {}); }), yalm::msg::builder_wrong_column(5, true));
        // The third builder is still open here. What was begun but not finished leaves no trace,
        // so the file holds two row groups, and finishing it later is refused.
        w.finalize();
        EXPECT_EQ(error_of([&] { third.finish(); }), yalm::msg::kWriterFinalized);
    }
    expect_reads_back(path, schema, {groups[0], groups[1]});
}

// ---------------------------------------------------------------------------
// Refusals
// ---------------------------------------------------------------------------

TEST(YalmWriterRefusals, BadSchemaLeavesExistingFileUntouched) {
    // Makes distinct column names from the index, filled up with underscores to name_len. The
    // max() keeps resize() from cutting a longer number: at length 1, columns 10 and 11 would both
    // become "1" and be refused as duplicates instead.
    auto named = [](size_t count, size_t name_len) {
        std::vector<YalmColumnSchema> cols;
        for (size_t k = 0; k < count; ++k) {
            std::string name = std::to_string(k);
            name.resize(std::max(name_len, name.size()), '_');
            cols.push_back(column(name, Type::INT32));
        }
        return cols;
    };
    YalmSchema mismatch = make_schema({column("a", Type::INT32), column("b", Type::INT32)});
    mismatch.column_count = 3;
    YalmSchema too_many;
    too_many.columns = named(65536, 1);
    too_many.column_count = 0;  // 65536 wrapped
    // 16 entries of 8 + 250 bytes and the 2-byte count: 4130 bytes
    const YalmSchema too_large = make_schema(named(16, 250));

    // Each schema breaks one rule, so that the message shows which check refused it. The duplicate
    // "id" differs in type and in encryption, as the name alone has to be unique. The wrapped
    // count of 0 shows that the limit is tested on the vector's size and not on column_count.
    const std::vector<std::pair<YalmSchema, std::string>> cases = {
        {mismatch, msg::kColumnCountMismatch},
        {too_many, msg::too_many_columns(65536, 65535)},
        {make_schema({column(std::string(256, 'n'), Type::INT32)}),
         msg::column_name_too_long(256, 255)},
        {make_schema({column("id", Type::INT32), column("x", Type::STRING),
                      column("id", Type::STRING, true, 256)}),
         msg::duplicate_column("id")},
        {too_large, msg::schema_too_large(4130, 4096)},
        {make_schema({column("id", Type::INT32), column("x", static_cast<Type>(7))}),
         msg::unknown_type_code(7, "x")},
        {make_schema({column("x", static_cast<Type>(0), true, 8)}), msg::unknown_type_code(0, "x")},
        {make_schema({column("id", Type::INT32), column("ssn", Type::STRING, true, 0)}), msg::zero_slot_width("ssn")},
    };
    TempDir dir;
    const std::string path = dir.path("precious.yalm");
    const Bytes precious = {'k', 'e', 'e', 'p', 0, 1, 2, 3};
    write_file(path, precious);
    for (const auto& test_case : cases) {
        const YalmSchema& schema = test_case.first;
        const std::string& message = test_case.second;
        // The schema has to be checked before the file is opened for writing, since opening would
        // already cut the existing file to nothing.
        EXPECT_EQ(error_of([&] { YalmWriter w(path, schema, kKeyId, nullptr); }), message);
        EXPECT_EQ(read_file(path), precious) << message;
    }

    // The limits themselves are accepted: a 255-byte name, a 4096-byte block.
    auto at_limit = named(15, 255);
    // The first 15 entries take 15 * (8 + 255) = 3945 bytes. With the 2-byte count and the last
    // entry's own 8 bytes, 141 are left for its name, which brings the block to exactly 4096.
    at_limit.push_back(column(std::string(4096 - 2 - 15 * 263 - 8, 'z'), Type::INT32));
    const YalmSchema largest = make_schema(at_limit);
    ASSERT_EQ(yalm::serialize_schema(largest).size(), 4096u);
    YalmWriter w(path, largest, kKeyId, nullptr);
    w.finalize();
    // The header, the largest schema block and the key reference come to 48 + 4096 + 32 = 4176
    // bytes, and with no row groups the tail starts right there. The earlier content of the file
    // is gone, as this schema was accepted.
    EXPECT_EQ(parse_tail(read_file(path)).footer.offset_table_offset, 48u + 4096u + 32u);
}

TEST(YalmWriterRefusals, UnopenablePathCreatesNothing) {
    TempDir dir;
    const std::string path = dir.path("missing/dir/file.yalm");
    EXPECT_EQ(error_of([&] { YalmWriter w(path, example_schema(), kKeyId, nullptr); }),
              msg::cannot_open_file(path));
    // The writer does not create parent directories; a missing one is reported as a file that
    // cannot be opened.
    EXPECT_FALSE(std::filesystem::exists(dir.path("missing")));
}

TEST(YalmWriterRefusals, BadRowGroupInputWritesNothing) {
    TempDir dir;
    const std::string path = dir.path("input.yalm");
    const YalmSchema schema = four_column_schema();
    const std::vector<std::vector<uint8_t>> s_ok = {pack_int32_column({1, 2, 3}),
                                                    pack_string_column({"", "", ""})};
    const std::vector<std::vector<std::string>> p_ok = {{"a", "b", "c"}, {"x", "y", "z"}};
    struct Case {
        uint32_t rows;
        std::vector<std::vector<uint8_t>> s;
        std::vector<std::vector<std::string>> p;
        std::string message;
    };
    // The first case gives no columns at all and still expects the row count message, so that
    // check comes first. Fixed-width data must be exactly rows * 4 bytes here, 12 for three ids.
    // Strings must parse to exactly one per row and use up every byte, which is why one stray byte
    // is refused even with no rows.
    const std::vector<Case> cases = {
        {100001, {}, {}, msg::kRowCountTooLarge},
        {3, {s_ok[0]}, p_ok, msg::structural_column_count(1, 2)},
        {3, s_ok, {p_ok[0]}, msg::pqc_column_count(1, 2)},
        {3, s_ok, {p_ok[0], {"x", "y"}}, msg::pqc_values_short("card", 2, 3)},
        // Readers refuse a chunk without exactly one value per row.
        {3, {pack_int32_column({1, 2}), s_ok[1]}, p_ok,
         msg::structural_bytes_mismatch("id", 8, 3, 12)},
        {3, {pack_int32_column({1, 2, 3, 4}), s_ok[1]}, p_ok,
         msg::structural_bytes_mismatch("id", 16, 3, 12)},
        {3, {s_ok[0], pack_string_column({"", ""})}, p_ok,
         msg::structural_not_strings("note", 3)},
        {3, {s_ok[0], pack_string_column({"", "", "", ""})}, p_ok,
         msg::structural_not_strings("note", 3)},
        {3, {s_ok[0], {0, 0, 0, 0, 0, 0, 0, 0, 9, 0, 0, 0}}, p_ok,  // third length past the end
         msg::structural_not_strings("note", 3)},
        {0, {{}, {0}}, {{}, {}}, msg::structural_not_strings("note", 0)},
    };
    YalmWriter w(path, schema, kKeyId, file_keys().public_key.data());
    const Bytes before = read_file(path);
    for (const Case& c : cases) {
        EXPECT_EQ(error_of([&] { w.write_row_group(c.rows, c.s, c.p, {}); }), c.message);
        // Checked after each case, so that a partly written header or section is caught where it
        // happened and not only at the end.
        EXPECT_EQ(read_file(path), before) << c.message;
        EXPECT_EQ(w.row_group_count(), 0u);
    }
    // The same writer must still work after all the refusals. The new group gets index 0, and the
    // two manifest entries and two statistics are its own, so nothing was collected from the
    // refused input.
    w.write_row_group(3, s_ok, p_ok, {});
    w.finalize();
    const Tail t = parse_tail(read_file(path));
    ASSERT_EQ(t.offsets.size(), 1u);
    EXPECT_EQ(val(t.offsets[0].row_group_index), 0u);
    EXPECT_EQ(t.manifest.size(), 2u);
    EXPECT_EQ(t.stats.size(), 2u);
}

TEST(YalmWriterRefusals, CallsAfterFinalizeAreRefused) {
    TempDir dir;
    const std::string path = dir.path("done.yalm");
    YalmWriter w(path, example_schema(), kKeyId, nullptr);
    w.finalize();
    const Bytes done = read_file(path);
    // A second finalize() is refused and not ignored. Neither it nor the late row group may touch
    // the file, which is compared with its finished bytes below.
    EXPECT_EQ(error_of([&] { w.finalize(); }), yalm::msg::kWriterFinalized);
    EXPECT_EQ(error_of([&] {
                  w.write_row_group(1, {pack_int32_column({1}), pack_string_column({"CA"})},
                                    {{"x"}}, {});
              }),
              yalm::msg::kWriterFinalized);
    EXPECT_EQ(read_file(path), done);
}

// ---------------------------------------------------------------------------
// Write failures (file size limit in a forked child)
// ---------------------------------------------------------------------------
namespace {

void set_file_size_limit(rlim_t soft) {
    rlimit lim{};
    require(getrlimit(RLIMIT_FSIZE, &lim) == 0, "getrlimit");
    // Only the soft limit is changed. An ordinary process can raise that again up to the hard
    // limit, which the tests need to do after each failure; a lowered hard limit could not be
    // undone.
    lim.rlim_cur = soft;
    require(setrlimit(RLIMIT_FSIZE, &lim) == 0, "setrlimit");
}

void expect_write_failed(const std::function<void()>& f) {
    // A write past the limit gives EFBIG instead of ending the process because run_in_child
    // ignores SIGXFSZ. If f does not fail at all, the message is empty and the check below throws
    // too.
    const std::string message = error_of(f);
    require(message == msg::write_failed(EFBIG), "expected " + msg::write_failed(EFBIG) + ", got: " + message);
}

// id INT32 and one 256-byte PQC column; written without a public key so that
// the child runs no worker threads (a forked child has only the
// thread that forked, and locks the others held stay held).
YalmSchema id_and_secret_schema() {
    return make_schema({column("id", Type::INT32), column("ssn", Type::STRING, true, 256)});
}

void write_rows(YalmWriter& w, uint32_t rows, int32_t first) {
    std::vector<int32_t> ids;
    std::vector<std::string> ssn;
    for (uint32_t r = 0; r < rows; ++r) {
        ids.push_back(first + static_cast<int32_t>(r));
        // The value repeats the row's id, so check_finished_file can work out the first slot of a
        // group from its first id: a group starting at 100 has "v100" there.
        ssn.push_back("v" + std::to_string(first + static_cast<int32_t>(r)));
    }
    w.write_row_group(rows, {pack_int32_column(ids)}, {ssn}, {});
}

// The finished file holds exactly row groups of `rows_per_group` rows, one
// manifest entry per page, and ends with its footer.
void check_finished_file(const std::string& path, const std::vector<uint32_t>& rows_per_group,
                         const std::vector<int32_t>& first_ids) {
    const Bytes f = read_file(path);
    const Tail t = parse_tail(f);  // footer in the last 40 bytes, CRC good
    require(t.offsets.size() == rows_per_group.size(), "wrong number of row groups");
    require(t.header.row_group_count == rows_per_group.size(), "wrong header row group count");
    // The start is taken from the first group itself, so its own position is not tested. From then
    // on parse_section2 moves expected_end to the end of each group, and the next one must start
    // there. at(0) throws when there are no groups, so callers need at least one.
    uint64_t total = 0, expected_end = t.offsets.at(0).file_byte_offset;
    size_t manifest_k = 0;
    for (uint32_t g = 0; g < t.offsets.size(); ++g) {
        const auto& oe = t.offsets[g];
        require(oe.row_group_index == g && oe.file_byte_offset == expected_end,
                "row groups not contiguous");
        const auto rg = record_at<YalmRowGroupHeader>(f, oe.file_byte_offset);
        require(rg.row_group_index == g && rg.row_count == rows_per_group[g],
                "bad row group header");
        // The Section 2 offset is stored twice, in the group's own header and in the offset table,
        // and readers may come from either side, so both have to agree.
        require(rg.section2_offset == oe.section2_offset, "row group header not patched");
        const auto chunk = parse_section1(f, rg.section1_offset, 1).at(0);
        require(yalm::le::get_i32(f.data() + chunk.body) == first_ids[g], "wrong Section 1 data");
        const auto runs = parse_section2(f, rg.section2_offset, 1, &expected_end);
        for (const Page& page : runs.at(0).pages) {
            // One running index is enough because the schema has a single encrypted column: the
            // entries then follow group by group and page by page. After the loop it must have
            // used up the whole manifest, or entries of a failed group were left in.
            const auto& me = t.manifest.at(manifest_k++);
            require(me.row_group_index == g && me.page_index == page.header.page_index,
                    "bad manifest entry");
        }
        require(padded("v" + std::to_string(first_ids[g]), 256) ==
                    slice(f, runs.at(0).pages.at(0).slots, 256),
                "wrong slot");
        total += rows_per_group[g];
    }
    require(manifest_k == t.manifest.size(), "manifest has entries of a failed row group");
    require(t.stats.size() == rows_per_group.size(), "statistics of a failed row group kept");
    for (uint32_t g = 0; g < t.stats.size(); ++g)
        require(t.stats[g].row_group_index == g, "bad statistics");
    // The tail must start at the end of the last good group. If the bytes of a failed group had
    // been kept in between, the offset table would lie further on.
    require(expected_end == t.footer.offset_table_offset,
            "tail does not follow the last row group");
    require(t.header.total_rows == total, "wrong total_rows");
}

}  // namespace

TEST(YalmWriterFaults, FailedRowGroupIsRolledBack) {
    TempDir dir;
    const std::string path = dir.path("rollback.yalm");
    // The file size limit applies to a whole process, so the test runs in a child and leaves the
    // parent's limit alone. gtest assertions made there would not reach the parent; the checks
    // throw instead, and the exit code carries the result.
    const int rc = run_in_child([&] {
        rlimit original{};
        require(getrlimit(RLIMIT_FSIZE, &original) == 0, "getrlimit");
        YalmWriter w(path, id_and_secret_schema(), kKeyId, nullptr);
        write_rows(w, 10, 100);
        const uint64_t good_end = std::filesystem::file_size(path);

        // Pages of 4096 rows take over 1 MiB each: the first page is written
        // (and its manifest entry collected), the second hits the limit.
        set_file_size_limit(good_end + 1500000);
        // A page takes 4096 * (256 + 16) = 1114112 bytes. With the ids and the padding before it,
        // the first page ends below good_end + 1200000, and the second would need about 1.1 MB
        // more than that, so the limit of 1500000 falls inside it.
        expect_write_failed([&] { write_rows(w, 8192, 5000); });
        require(std::filesystem::file_size(path) > good_end + 1200000, "failure was not part-way");
        require(w.row_group_count() == 1 && w.total_rows() == 10, "counters changed");

        // Also a failure in the first bytes of the row group.
        set_file_size_limit(good_end + 10);
        expect_write_failed([&] { write_rows(w, 5, 7000); });

        set_file_size_limit(original.rlim_cur);
        // One row needs a few kilobytes at most, so over a megabyte of the failed group still lies
        // behind it. finalize() has to cut that off, as the footer is looked for in the last 40
        // bytes of the file.
        write_rows(w, 1, 200);  // far shorter than the stale bytes behind it
        w.finalize();
        check_finished_file(path, {10, 1}, {100, 200});
    });
    EXPECT_EQ(rc, 0);
}

TEST(YalmWriterFaults, FailedFinalizeCanBeRetried) {
    TempDir dir;
    const int rc = run_in_child([&] {
        rlimit original{};
        require(getrlimit(RLIMIT_FSIZE, &original) == 0, "getrlimit");
        // Tail of one row group with one page: 32 + 4 + 1110 + 4 + 24 + 40 bytes.
        const uint64_t tail_len = 1214;
        // Each size stops the tail in another part: 0 before anything, 20 inside the 32-byte
        // offset table, 600 inside the manifest entry, which runs from 36 to 1146, and 1209 inside
        // the footer, which starts at 1174.
        for (const uint64_t room : {uint64_t{0}, uint64_t{20}, uint64_t{600}, tail_len - 5}) {
            const std::string path = dir.path("retry-" + std::to_string(room) + ".yalm");
            YalmWriter w(path, id_and_secret_schema(), kKeyId, nullptr);
            write_rows(w, 10, 100);
            const uint64_t good_end = std::filesystem::file_size(path);
            set_file_size_limit(good_end + room);
            expect_write_failed([&] { w.finalize(); });
            // The flag may be set only after the tail is complete. If it were set earlier, the
            // retry below would be refused as a call after finalisation.
            require(!w.finalized(), "failed finalize reported as done");
            set_file_size_limit(original.rlim_cur);
            if (room == 600) {
                // A row group may still follow a failed finalize; the tail moves behind it.
                write_rows(w, 2, 300);
                w.finalize();
                check_finished_file(path, {10, 2}, {100, 300});
            } else {
                w.finalize();
                check_finished_file(path, {10}, {100});
                // The size shows that the retry wrote over the partial tail. Appending after it
                // would leave the file longer by the part that had fitted, for example 20 bytes.
                require(std::filesystem::file_size(path) == good_end + tail_len,
                        "not exactly one tail");
            }
        }
    });
    EXPECT_EQ(rc, 0);
}

// A full device: the message names the system's reason.
TEST(YalmWriterFaults, FullDeviceSaysSo) {
    const char* full = "/dev/full";
    // This device is a Linux feature whose writes fail with "no space left". Elsewhere it may not
    // exist, so the test is skipped there and does not fail.
    if (access(full, W_OK) != 0) GTEST_SKIP() << full << " is not writable here";
    // The error has to come from the constructor, since the header and schema are written out
    // there. If they stayed in a buffer, the failure would only appear at a later call.
    EXPECT_EQ(error_of([&] { YalmWriter w(full, id_and_secret_schema(), kKeyId, nullptr); }),
              msg::write_failed(ENOSPC));
}

// ---------------------------------------------------------------------------
// Column packing
// ---------------------------------------------------------------------------

TEST(YalmWriterPacking, BytesPerType) {
    // Numbers are stored little-endian with no prefix, and dates exactly like 32-bit integers. A
    // string is a 4-byte length and its bytes without a terminator, so a zero byte inside is kept;
    // the test passes the length 3 explicitly because a plain literal would end at the zero.
    // Packing no values gives no bytes.
    const std::vector<std::pair<Bytes, Bytes>> cases = {
        {pack_int32_column({1, -1}), {0x01, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}},
        {pack_date32_column({1, -1}), {0x01, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}},
        {pack_int64_column({1}), {0x01, 0, 0, 0, 0, 0, 0, 0}},
        {pack_int64_column({-2}), {0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
        {pack_float32_column({1.0f}), {0x00, 0x00, 0x80, 0x3F}},
        {pack_float64_column({1.0}), {0, 0, 0, 0, 0, 0, 0xF0, 0x3F}},
        {pack_string_column({"CA", ""}), {0x02, 0, 0, 0, 0x43, 0x41, 0, 0, 0, 0}},
        {pack_string_column({std::string("a\0b", 3)}), {0x03, 0, 0, 0, 'a', 0, 'b'}},
        {pack_int32_column({}), {}},
        {pack_int64_column({}), {}},
        {pack_float32_column({}), {}},
        {pack_float64_column({}), {}},
        {pack_date32_column({}), {}},
        {pack_string_column({}), {}},
    };
    for (size_t k = 0; k < cases.size(); ++k)
        EXPECT_EQ(cases[k].first, cases[k].second) << "case " << k;
}

// ---------------------------------------------------------------------------
// Footer
// ---------------------------------------------------------------------------

TEST(YalmWriterFooter, StatisticsBeyondFourGiBAreLeftUnreferenced) {
    struct Case {
        uint64_t tail_start, rg_count, manifest_count;
        // The expected 32-bit field. Zero means that the file has no reachable statistics, and it
        // is a usable marker because the header occupies offset 0.
        uint32_t stats_offset;
    };
    const uint64_t limit = std::numeric_limits<uint32_t>::max();
    // The statistics follow the offset table and the manifest: 4930 + 32 + 4 + 1110 = 6076. The
    // second case lands exactly on 0xFFFFFFFF and is kept, and the third is one more and becomes
    // 0. In the last one the tail itself starts beyond 4 GiB, which the other two offsets must
    // still express.
    const std::vector<Case> cases = {
        {4930, 1, 1, 6076},                       // the worked example
        {limit - 4 - 1110 - 32, 1, 1, 0xFFFFFFFFu},  // the last offset that fits
        {limit - 4 - 1110 - 31, 1, 1, 0},         // one byte further
        {uint64_t{5} << 32, 0, 0, 0},
    };
    for (const Case& c : cases) {
        const YalmFooterHeader footer = build_footer(c.tail_start, c.rg_count, c.manifest_count, 3);
        uint8_t bytes[YalmFooterHeader::SIZE];
        footer.encode(bytes);
        const YalmFooterHeader back = YalmFooterHeader::decode(bytes);
        EXPECT_EQ(val(back.stats_offset), c.stats_offset) << c.tail_start;
        EXPECT_EQ(val(back.offset_table_offset), c.tail_start);
        // Each offset table entry is 32 bytes, so the manifest starts that much further on per row
        // group. This offset is not cut to 32 bits, even where the statistics offset is given up.
        EXPECT_EQ(val(back.manifest_offset), c.tail_start + 32 * c.rg_count);
        EXPECT_EQ(val(back.manifest_entry_count), c.manifest_count);
        EXPECT_EQ(val(back.pqc_column_count), 3u);
        // The checksum covers all 40 bytes of the footer with its own field set to zero, so the
        // field is cleared before recomputing. The stored value stays available in back, which was
        // decoded earlier.
        std::memset(bytes + YalmFooterHeader::CHECKSUM_OFFSET, 0, 4);
        EXPECT_EQ(yalm::crc32(bytes, sizeof(bytes)), val(back.footer_checksum));
    }
}
