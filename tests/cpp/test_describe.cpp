// YalmReader::describe(): the layout inspection tools show, worked out in one
// pass over the offset table and the sorted indexes of the manifest and the
// statistics, with the meaning entry-by-entry matching gave (statistics in
// file order, only entries that name a column and hold a bound; pages
// counted per PQC column).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "reader_test_support.h"

namespace {

using namespace yalm_reader_test;

YalmSchema id_and_ssn() {
    return make_schema({column("id", YalmColumnType::INT32), column("ssn", YalmColumnType::STRING, true, 8)});
}

// A file of `groups` row groups without rows (an empty id chunk and an empty
// ssn run each), followed by the given manifest and statistics entries.
Bytes crafted_file(const TempDir& dir, uint32_t groups, const std::vector<YalmManifestEntry>& manifest,
                   const std::vector<YalmRGStatEntry>& stats) {
    const std::string base = dir.path("base.yalm");
    write_table(base, id_and_ssn(), {});
    Bytes image = read_file(base);
    image.resize(YalmReader(base).footer().offset_table_offset);

    constexpr size_t kGroupBytes = YalmRowGroupHeader::SIZE + YalmChunkPrefix::SIZE + YalmRunPrefix::SIZE;
    std::vector<YalmRGOffsetEntry> entries(groups);
    image.reserve(image.size() + groups * (kGroupBytes + YalmRGOffsetEntry::SIZE) +
                  manifest.size() * YalmManifestEntry::SIZE + stats.size() * YalmRGStatEntry::SIZE + 64);
    for (uint32_t g = 0; g < groups; ++g) {
        const uint64_t at = image.size();
        YalmRowGroupHeader h;
        h.row_group_index = g;
        h.section1_offset = at + YalmRowGroupHeader::SIZE;
        h.section2_offset = h.section1_offset + YalmChunkPrefix::SIZE;
        image.resize(at + kGroupBytes, 0);
        h.encode(image.data() + at);
        yalm::le::put_u16(image.data() + h.section2_offset, 1);  // the ssn run, no pages
        entries[g].row_group_index = g;
        entries[g].file_byte_offset = at;
        entries[g].section1_offset = h.section1_offset;
        entries[g].section2_offset = h.section2_offset;
    }
    const uint64_t tail = image.size();
    const auto append = [&image](const auto& record) {
        image.resize(image.size() + record.SIZE);
        record.encode(image.data() + image.size() - record.SIZE);
    };
    for (const YalmRGOffsetEntry& e : entries) append(e);
    const auto append_count = [&image](size_t count) {
        image.resize(image.size() + YALM_TABLE_COUNT_SIZE);
        yalm::le::put_u32(image.data() + image.size() - YALM_TABLE_COUNT_SIZE, static_cast<uint32_t>(count));
    };
    append_count(manifest.size());
    for (const YalmManifestEntry& e : manifest) append(e);
    append_count(stats.size());
    for (const YalmRGStatEntry& e : stats) append(e);
    append(build_footer(tail, groups, manifest.size(), 1));
    return image;
}

YalmManifestEntry page(uint32_t group, uint32_t page_index, uint16_t col) {
    YalmManifestEntry e;
    e.row_group_index = group;
    e.page_index = page_index;
    e.column_index = col;
    return e;
}

YalmRGStatEntry stat(uint32_t group, uint16_t col, bool has_min, bool has_max, int32_t lo, int32_t hi) {
    YalmRGStatEntry e;
    e.row_group_index = group;
    e.col_index = col;
    e.has_min = has_min;
    e.has_max = has_max;
    yalm::le::put_i32(e.min_bytes, lo);
    yalm::le::put_i32(e.max_bytes, hi);
    return e;
}

// (column, min, max) of a row group's statistics, bounds it lacks as -1.
std::vector<std::vector<int32_t>> shown(const YalmReader::Layout::RowGroup& g) {
    std::vector<std::vector<int32_t>> out;
    for (const YalmReader::Layout::ColumnStatistics& s : g.statistics)
        out.push_back({s.col_index, s.has_min ? yalm::le::get_i32(s.min_bytes) : -1,
                       s.has_max ? yalm::le::get_i32(s.max_bytes) : -1});
    return out;
}

TEST(Describe, WrittenFile) {
    TempDir dir;
    const std::string path = dir.path("written.yalm");
    std::vector<RowGroupInput> groups;
    for (uint32_t rows : {3u, 0u, 4097u}) {
        RowGroupInput g;
        g.rows = rows;
        std::vector<int32_t> ids(rows);
        for (uint32_t r = 0; r < rows; ++r) ids[r] = static_cast<int32_t>(r) - 1;
        g.structural = {pack_int32_column(ids), pack_string_column(std::vector<std::string>(rows, "s"))};
        g.pqc = {std::vector<std::string>(rows, "x")};
        groups.push_back(g);
    }
    write_table(path,
                make_schema({column("id", YalmColumnType::INT32), column("s", YalmColumnType::STRING),
                             column("ssn", YalmColumnType::STRING, true, 8)}),
                groups);
    YalmReader reader(path);
    const YalmReader::Layout layout = reader.describe();

    ASSERT_EQ(layout.row_groups.size(), 3u);
    const std::vector<uint32_t> rows = {3, 0, 4097};
    // ssn (column 2) has pages in the groups with rows; a group without
    // pages lists none.
    using Pages = std::vector<std::pair<uint16_t, uint64_t>>;
    const std::vector<Pages> pages = {{{2, 1}}, {}, {{2, 2}}};
    const std::vector<std::vector<std::vector<int32_t>>> stats = {{{0, -1, 1}}, {}, {{0, -1, 4095}}};
    uint64_t group_bytes = 0;
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const YalmReader::Layout::RowGroup& g = layout.row_groups[i];
        const YalmRGOffsetEntry oe = reader.row_group_offsets()[i];
        EXPECT_EQ(g.index, i);
        EXPECT_EQ(g.rows, rows[i]);
        EXPECT_EQ(g.offset, uint64_t{oe.file_byte_offset});
        EXPECT_EQ(g.section1_bytes, oe.section2_offset - oe.section1_offset);
        EXPECT_EQ(g.bytes, YalmRowGroupHeader::SIZE + g.section1_bytes + g.section2_bytes);
        EXPECT_EQ(g.pqc_pages, pages[i]);
        EXPECT_EQ(shown(g), stats[i]);  // the string column has no bounds
        group_bytes += g.bytes;
    }
    EXPECT_EQ(layout.row_group_bytes, group_bytes);
    EXPECT_EQ(layout.manifest, 4 + 3 * YalmManifestEntry::SIZE);
    EXPECT_EQ(layout.statistics, 4 + 6 * YalmRGStatEntry::SIZE);  // both clear columns of every group
    EXPECT_EQ(layout.file, reader.file_size());
    EXPECT_EQ(layout.header + layout.schema + layout.key_reference + layout.metadata + layout.row_group_bytes +
                  layout.offset_table + layout.manifest + layout.statistics + layout.footer,
              layout.file);
}

// Entries a writer never makes: duplicates (kept, in file order), columns
// past the schema and entries without bounds (left out), pages of a column
// in the clear or of a row group that does not exist (not counted).
TEST(Describe, CraftedTablesMeanWhatEntryByEntryMatchingMeant) {
    TempDir dir;
    const std::vector<YalmManifestEntry> manifest = {page(2, 0, 1), page(0, 0, 1), page(0, 1, 1), page(1, 0, 0),
                                                     page(9, 0, 1), page(2, 0, 1)};
    const std::vector<YalmRGStatEntry> stats = {
        stat(2, 1, true, false, 5, 0),  // the encrypted column: shown as it is
        stat(0, 0, true, true, 7, 9),    stat(1, 5, true, true, 1, 1),  // past the schema
        stat(1, 0, false, false, 1, 1),  // no bound
        stat(0, 0, false, true, 0, 3),   // a second entry for the same column
        stat(7, 0, true, true, 1, 1),    // no such row group
    };
    const std::string path = dir.path("crafted.yalm");
    write_file(path, crafted_file(dir, 3, manifest, stats));
    YalmReader reader(path);
    const YalmReader::Layout layout = reader.describe();
    ASSERT_EQ(layout.row_groups.size(), 3u);
    using Pages = std::vector<std::pair<uint16_t, uint64_t>>;
    EXPECT_EQ(layout.row_groups[0].pqc_pages, (Pages{{1, 2}}));
    EXPECT_EQ(layout.row_groups[1].pqc_pages, Pages{});
    EXPECT_EQ(layout.row_groups[2].pqc_pages, (Pages{{1, 2}}));
    EXPECT_EQ(shown(layout.row_groups[0]), (std::vector<std::vector<int32_t>>{{0, 7, 9}, {0, -1, 3}}));
    EXPECT_EQ(shown(layout.row_groups[1]), std::vector<std::vector<int32_t>>{});
    EXPECT_EQ(shown(layout.row_groups[2]), (std::vector<std::vector<int32_t>>{{1, 5, -1}}));
    EXPECT_EQ(layout.manifest, 4 + manifest.size() * YalmManifestEntry::SIZE);
    EXPECT_EQ(layout.statistics, 4 + stats.size() * YalmRGStatEntry::SIZE);
}

// 200000 row groups, as many statistics entries and 5000 pages: matching
// every row group against every entry (4 * 10^10 pairs) would not end within
// the test's time limit; one pass takes a fraction of a second. Nothing here
// is timed (the result must not depend on the machine's load): the layout
// holds one entry per page and statistics entry, none per row group and
// column.
TEST(Describe, LinearInRowGroupsAndEntries) {
    TempDir dir;
    constexpr uint32_t kGroups = 200000;
    constexpr uint32_t kPages = 5000;
    std::vector<YalmManifestEntry> manifest;
    for (uint32_t p = 0; p < kPages; ++p) manifest.push_back(page(kGroups - 1 - p * 7, 0, 1));
    std::vector<YalmRGStatEntry> stats;
    for (uint32_t g = 0; g < kGroups; ++g) stats.push_back(stat(kGroups - 1 - g, 0, true, true, -1, int32_t(g)));
    const std::string path = dir.path("many.yalm");
    write_file(path, crafted_file(dir, kGroups, manifest, stats));
    YalmReader reader(path);

    const YalmReader::Layout layout = reader.describe();

    ASSERT_EQ(layout.row_groups.size(), kGroups);
    uint64_t pages = 0;
    for (uint32_t g = 0; g < kGroups; ++g) {
        const YalmReader::Layout::RowGroup& rg = layout.row_groups[g];
        ASSERT_EQ(rg.statistics.size(), 1u);
        ASSERT_EQ(yalm::le::get_i32(rg.statistics[0].max_bytes), int32_t(kGroups - 1 - g));
        const bool has_page = (kGroups - 1 - g) % 7 == 0 && (kGroups - 1 - g) / 7 < kPages;
        ASSERT_EQ(rg.pqc_pages.size(), has_page ? 1u : 0u);
        if (has_page) {
            ASSERT_EQ(rg.pqc_pages[0], (std::pair<uint16_t, uint64_t>{1, 1}));
            pages += rg.pqc_pages[0].second;
        }
    }
    EXPECT_EQ(pages, kPages);
}

}  // namespace
