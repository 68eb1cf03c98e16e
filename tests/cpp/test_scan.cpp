// The row group scan's own paths: strings walked through a read window (runs
// of equal lengths stepped over together, values longer than the window),
// rows read sparsely from nullable chunks, pages decrypted as parallel tasks
// with their errors reported in page order, and the column-wise scan handing
// row groups over one at a time.
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "reader_test_support.h"
#include "yalm_parallel.h"

namespace {

using namespace yalm_reader_test;

constexpr uint64_t kAll = std::numeric_limits<uint64_t>::max();

// Decryption runs on two threads in these tests whatever the machine, so
// that tasks really run side by side.
class TwoThreads : public ::testing::Test {
protected:
    void SetUp() override { yalm::set_default_threads(2); }
    void TearDown() override { yalm::set_default_threads(0); }
};

std::vector<int32_t> ids(uint32_t n) {
    std::vector<int32_t> v(n);
    for (uint32_t r = 0; r < n; ++r) v[r] = static_cast<int32_t>(r);
    return v;
}

// What query() gives for a structural value: the string, "<null>", or
// "<none>" for the int32 0.
std::string shown(const YalmColValue& cv) {
    if (cv.is_null) return "<null>";
    if (const auto* s = std::get_if<std::string>(&cv.value)) return *s;
    if (const auto* i = std::get_if<int32_t>(&cv.value)) return *i == 0 ? "<none>" : std::to_string(*i);
    if (const auto* l = std::get_if<int64_t>(&cv.value)) return std::to_string(*l) + "L";
    if (const auto* f = std::get_if<float>(&cv.value)) return std::to_string(*f) + "f";
    return std::to_string(std::get<double>(cv.value)) + "d";
}

// A STRING column of 100000 rows: runs of two-byte codes (stepped over eight
// at a time), runs broken at every offset of a stride, empty strings, and
// values longer than the 64 KiB read window.
std::vector<std::string> awkward_strings(uint32_t n) {
    std::vector<std::string> v(n, "CA");
    for (uint32_t r = 1000; r < 1040; ++r) v[r] = std::string(r % 5, 'x');  // lengths 0..4
    for (uint32_t r = 2000; r < 2100; r += 9) v[r] = "NYC";                  // breaks a run at each offset
    v[0] = "";
    v[7] = "first-window";
    v[30000] = std::string(70000, 'L');   // longer than the window
    v[30001] = "";
    v[50000] = std::string(200000, 'M');  // several windows long
    v[50001] = "after";
    v[n - 1] = "last";
    return v;
}

TEST(ScanStrings, EveryRowFoundThroughTheWindowAndItsStrides) {
    TempDir dir;
    const std::string path = dir.path("strings.yalm");
    constexpr uint32_t kRows = 100000;
    const std::vector<std::string> strings = awkward_strings(kRows);
    RowGroupInput g;
    g.rows = kRows;
    g.structural = {pack_int32_column(ids(kRows)), pack_string_column(strings)};
    write_table(path, make_schema({column("id", YalmColumnType::INT32), column("s", YalmColumnType::STRING)}),
                {g});

    YalmReader reader(path);
    uint64_t s2 = 0;
    const auto all = reader.query({}, s2);
    ASSERT_EQ(all.size(), kRows);
    for (uint32_t r = 0; r < kRows; ++r)
        ASSERT_EQ(std::get<std::string>(all[r].structural_values[1].value), strings[r]) << "row " << r;

    // One row at a time (the equality fast path), at window and stride edges.
    std::set<uint32_t> probes = {0, 1, 6, 7, 8, 9, 15, 16, 17, 999, 1000, 1039, 1040,
                                 2000, 2008, 2009, 2010, 29999, 30000, 30001, 30002, 49999,
                                 50000, 50001, 50002, kRows - 2, kRows - 1};
    for (uint32_t r = 2000; r < 2030; ++r) probes.insert(r);
    for (uint32_t r : probes) {
        const YalmPredicate only{0, nullptr, static_cast<int32_t>(r)};
        const auto rows = reader.query({only}, s2);
        ASSERT_EQ(rows.size(), 1u) << "row " << r;
        EXPECT_EQ(std::get<std::string>(rows[0].structural_values[1].value), strings[r]) << "row " << r;
    }
    // Scattered rows in one scan.
    const auto some = reader.query({where(0, [](int v) { return v % 4099 == 3 || v == 50000; })}, s2);
    for (const YalmResultRow& row : some)
        EXPECT_EQ(std::get<std::string>(row.structural_values[1].value), strings[row.row_index]);
}

// A string chunk whose length does not end at its last string is refused,
// wherever the end falls (through a length field, inside a value longer
// than the read window, in the last value, past the last string), and
// whichever rows the query asks for: the cells are counted to the end. A
// length too short for a 4-byte length per row is refused from the chunk's
// head alone.
TEST(ScanStrings, ChunkNotEndingAtItsLastStringIsRefused) {
    TempDir dir;
    const std::string path = dir.path("cut.yalm");
    constexpr uint32_t kRows = 40000;
    std::vector<std::string> strings(kRows, "TX");
    strings[20000] = std::string(100000, 'L');
    RowGroupInput g;
    g.rows = kRows;
    g.structural = {pack_int32_column(ids(kRows)), pack_string_column(strings)};
    write_table(path, make_schema({column("id", YalmColumnType::INT32), column("s", YalmColumnType::STRING)}),
                {g});
    Bytes image = read_file(path);
    const YalmRGOffsetEntry oe = YalmReader(path).row_group_offsets()[0];
    const uint64_t s_chunk = oe.section1_offset + YalmChunkPrefix::SIZE + 4 * kRows;
    const uint64_t full = 6 * (kRows - 1) + 4 + 100000;
    ASSERT_EQ(yalm::le::get_u64(image.data() + s_chunk + 2), full);
    ASSERT_GT(oe.section2_offset, s_chunk + YalmChunkPrefix::SIZE + full);  // room to run on

    const std::string kCells = msg::kStringCellsMismatch;
    const std::vector<std::pair<uint64_t, std::string>> cases = {
        {6 * 100, msg::kChunkLengthMismatch},
        {4 * kRows - 1, msg::kChunkLengthMismatch},
        {4 * kRows, kCells},
        {6 * 20000 + 4 + 99999, kCells},
        {6 * 20000 + 4 + 100000 + 6 * 5 + 3, kCells},
        {full - 5, kCells},
        {full - 1, kCells},
        {full + 1, kCells},
    };
    for (const auto& [bytes, message] : cases) {
        SCOPED_TRACE("chunk length " + std::to_string(bytes));
        Bytes damaged = image;
        yalm::le::put_u64(damaged.data() + s_chunk + 2, bytes);
        const std::string at = dir.path("cut-damaged.yalm");
        write_file(at, damaged);
        YalmReader reader(at);
        uint64_t s2 = 0;
        std::vector<std::vector<YalmPredicate>> queries = {{}};
        for (uint32_t r : {0u, 99u, 100u, 20000u, kRows - 1})
            queries.push_back({YalmPredicate{0, nullptr, static_cast<int32_t>(r)}});
        for (const auto& preds : queries) {
            try {
                reader.query(preds, s2);
                ADD_FAILURE() << "damaged chunk read";
            } catch (const std::runtime_error& e) {
                EXPECT_EQ(e.what(), message);
            }
        }
        // Strings are counted when they are read: a query matching no row
        // does not read them.
        EXPECT_EQ(reader.query({YalmPredicate{0, nullptr, -1}}, s2).size(), 0u);
    }
}

// Rows picked one by one and in scattered sets from nullable chunks, whose
// values are read only around the rows asked for.
TEST(ScanNulls, SparseRowsOfNullableChunks) {
    TempDir dir;
    const std::string path = dir.path("nulls.yalm");
    constexpr uint32_t kRows = 20000;
    std::vector<int64_t> big;
    std::vector<float> f;
    std::vector<std::string> s;
    std::vector<bool> big_valid, f_valid, s_valid;
    for (uint32_t r = 0; r < kRows; ++r) {
        big.push_back(int64_t{r} << 33);
        f.push_back(static_cast<float>(r) + 0.5f);
        s.push_back("v" + std::to_string(r));
        big_valid.push_back(r % 3 != 0);
        f_valid.push_back(r % 8 != 7);
        s_valid.push_back(r % 5 != 2);
    }
    RowGroupInput g;
    g.rows = kRows;
    g.structural = {pack_int32_column(ids(kRows)), pack_int64_column(big), pack_float32_column(f),
                    pack_string_column(s)};
    g.validity = {{}, big_valid, f_valid, s_valid};
    write_table(path,
                make_schema({column("id", YalmColumnType::INT32),
                             column("big", YalmColumnType::INT64, false, 0, true),
                             column("f", YalmColumnType::FLOAT32, false, 0, true),
                             column("s", YalmColumnType::STRING, false, 0, true)}),
                {g});
    const auto expected = [&](uint32_t r) {
        std::vector<std::string> v;
        v.push_back(r == 0 ? "<none>" : std::to_string(r));  // shown() cannot tell an int32 0 apart
        v.push_back(!big_valid[r] ? "<null>" : std::to_string(int64_t{r} << 33) + "L");
        v.push_back(!f_valid[r] ? "<null>" : std::to_string(static_cast<float>(r) + 0.5f) + "f");
        v.push_back(!s_valid[r] ? "<null>" : s[r]);
        return v;
    };
    const auto check = [&](const std::vector<YalmResultRow>& rows) {
        for (const YalmResultRow& row : rows) {
            std::vector<std::string> got;
            for (const YalmColValue& cv : row.structural_values) got.push_back(shown(cv));
            EXPECT_EQ(got, expected(static_cast<uint32_t>(row.row_index))) << "row " << row.row_index;
        }
    };

    YalmReader reader(path);
    uint64_t s2 = 0;
    for (uint32_t r : {0u, 1u, 7u, 8u, 9u, 15u, 16u, 14999u, 15000u, 15001u, kRows - 1}) {
        const auto rows = reader.query({YalmPredicate{0, nullptr, static_cast<int32_t>(r)}}, s2);
        ASSERT_EQ(rows.size(), 1u);
        check(rows);
    }
    const auto scattered = reader.query({where(0, [](int v) { return v % 997 < 3; })}, s2);
    EXPECT_EQ(scattered.size(), 21u * 3);
    check(scattered);
    check(reader.query({}, s2, 14990, 20));
}

// A file of one row group, 10000 rows (three pages) of one PQC column, damaged
// in the ways `edit` gives; returns the error (or "") and the bytes counted.
struct Outcome {
    std::string error;
    uint64_t s2 = 0;
};

class ScanPages : public TwoThreads {
protected:
    static constexpr uint32_t kRows = 10000;
    static constexpr uint64_t kSlot = 32 + 16;

    void SetUp() override {
        TwoThreads::SetUp();
        path_ = dir_.path("pages.yalm");
        RowGroupInput g;
        g.rows = kRows;
        g.structural = {pack_int32_column(ids(kRows))};
        std::vector<std::string> secrets;
        for (uint32_t r = 0; r < kRows; ++r) secrets.push_back("secret-" + std::to_string(r));
        g.pqc = {secrets};
        write_table(path_, make_schema({column("id", YalmColumnType::INT32),
                                        column("ssn", YalmColumnType::STRING, true, 32)}),
                    {g});
        image_ = read_file(path_);
        YalmReader reader(path_);
        slots_ = reader.row_group_offsets()[0].section2_offset + YalmRunPrefix::SIZE + YalmPageHeader::SIZE;
        manifest_ = reader.footer().manifest_offset + YALM_TABLE_COUNT_SIZE;
    }

    // The file offset of row r's slot.
    uint64_t slot(uint32_t r) const {
        const uint32_t page = r / YALM_ROWS_PER_PAGE;
        return slots_ + page * (YalmPageHeader::SIZE + YALM_ROWS_PER_PAGE * kSlot) +
               (r % YALM_ROWS_PER_PAGE) * kSlot;
    }
    // Moves page `page`'s manifest entry out of the way.
    void lose_manifest_entry(Bytes& b, uint32_t page) const {
        edit_record<YalmManifestEntry>(b, manifest_ + page * YalmManifestEntry::SIZE,
                                       [](YalmManifestEntry& e) { e.page_index += 100; });
    }

    Outcome run(const Bytes& image) const {
        const std::string at = dir_.path("pages-damaged.yalm");
        write_file(at, image);
        Outcome out;
        try {
            YalmReader reader(at);
            reader.set_secret_key(file_keys().secret_key.data());
            reader.query({}, out.s2);
        } catch (const std::runtime_error& e) {
            out.error = e.what();
        }
        return out;
    }

    TempDir dir_;
    std::string path_;
    Bytes image_;
    uint64_t slots_ = 0, manifest_ = 0;
};

// However the pages were spread over the threads, the error reported is the
// first one in page order, and the bytes counted are those of the pages up
// to it (a page that fails authentication was read, and counts).
TEST_F(ScanPages, FirstErrorInPageOrderWins) {
    const std::string kTampered = msg::kTagFailed;
    const uint64_t kPage = YALM_ROWS_PER_PAGE * kSlot;
    struct Case {
        const char* name;
        std::function<void(Bytes&)> edit;
        std::string error;
        uint64_t s2;
    };
    const std::vector<Case> cases = {
        {"nothing damaged", [](Bytes&) {}, "", kRows * kSlot},
        {"last page tampered", [&](Bytes& b) { b[slot(kRows - 1)] ^= 1; }, kTampered, kRows * kSlot},
        {"pages 1 and 2 tampered", [&](Bytes& b) { b[slot(9000)] ^= 1; b[slot(4100)] ^= 1; },
         kTampered, 2 * kPage},
        {"page 2 tampered, page 1 without manifest entry",
         [&](Bytes& b) { b[slot(9000)] ^= 1; lose_manifest_entry(b, 1); }, msg::kManifestEntryNotFound, kPage},
        {"page 0 without manifest entry, page 2 tampered",
         [&](Bytes& b) { lose_manifest_entry(b, 0); b[slot(9000)] ^= 1; }, msg::kManifestEntryNotFound, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (int attempt = 0; attempt < 5; ++attempt) {
            Bytes image = image_;
            c.edit(image);
            const Outcome out = run(image);
            EXPECT_EQ(out.error, c.error);
            EXPECT_EQ(out.s2, c.s2);
        }
    }
}

// Row groups reach the consumer in file order, each once, with the values
// query() returns; after an error no later group is handed over.
TEST_F(TwoThreads, ScanHandsOverRowGroupsInOrder) {
    TempDir dir;
    const std::string path = dir.path("groups.yalm");
    std::vector<RowGroupInput> groups;
    const std::vector<uint32_t> sizes = {9000, 0, 4097, 12000};
    int32_t next_id = 0;
    for (uint32_t n : sizes) {
        RowGroupInput g;
        g.rows = n;
        std::vector<int32_t> v;
        std::vector<std::string> secrets;
        for (uint32_t r = 0; r < n; ++r, ++next_id) {
            v.push_back(next_id);
            secrets.push_back("s" + std::to_string(next_id));
        }
        g.structural = {pack_int32_column(v)};
        g.pqc = {secrets};
        groups.push_back(g);
    }
    write_table(path, make_schema({column("id", YalmColumnType::INT32),
                                   column("ssn", YalmColumnType::STRING, true, 24)}),
                groups);

    YalmReader reader(path);
    reader.set_secret_key(file_keys().secret_key.data());
    uint64_t s2 = 0;
    const std::vector<YalmResultRow> rows = reader.query({}, s2);
    std::vector<uint32_t> seen;
    size_t at = 0;
    uint64_t s2_scan = 0;
    reader.scan({}, s2_scan, 0, kAll, {}, [&](YalmReader::RowGroupColumns& g) {
        seen.push_back(g.row_group_index);
        ASSERT_EQ(g.chunks.size(), 1u);
        ASSERT_EQ(g.pqc.size(), 1u);
        for (size_t k = 0; k < g.rows.size(); ++k, ++at) {
            ASSERT_LT(at, rows.size());
            EXPECT_EQ(uint64_t{g.row_group_index} * YALM_ROWS_PER_ROW_GROUP + g.rows[k], rows[at].row_index);
            EXPECT_EQ(yalm::le::get_i32(g.chunks[0].fixed.data() + 4 * k),
                      std::get<int32_t>(rows[at].structural_values[0].value));
            EXPECT_EQ(g.pqc[0].at(k), rows[at].pqc_values[0]);
        }
    });
    EXPECT_EQ(seen, (std::vector<uint32_t>{0, 2, 3}));  // the empty group is not handed over
    EXPECT_EQ(at, rows.size());
    EXPECT_EQ(s2_scan, s2);

    EXPECT_EQ(reader.rows_without_predicates({}), std::optional<uint64_t>(9000 + 4097 + 12000));
    YalmReader::QueryScope some;
    some.row_groups = std::vector<uint32_t>{3, 1};
    EXPECT_EQ(reader.rows_without_predicates(some), std::optional<uint64_t>(12000));

    // Group 2 damaged: group 0 may already be handed over, nothing after it.
    Bytes image = read_file(path);
    image[reader.row_group_offsets()[2].section2_offset + YalmRunPrefix::SIZE + YalmPageHeader::SIZE + 5] ^= 1;
    const std::string damaged = dir.path("groups-damaged.yalm");
    write_file(damaged, image);
    YalmReader broken(damaged);
    broken.set_secret_key(file_keys().secret_key.data());
    seen.clear();
    EXPECT_THROW(broken.scan({}, s2, 0, kAll, {}, [&](YalmReader::RowGroupColumns& g) { seen.push_back(g.row_group_index); }),
                 std::runtime_error);
    EXPECT_LE(seen.size(), 1u);
    for (uint32_t g : seen) EXPECT_EQ(g, 0u);

    // Group 0 fails its tags and group 2's header is refused: while group 0
    // is still being decrypted group 2 is already being prepared, but group
    // 0's error is the one reported.
    {
        Bytes both = read_file(path);
        both[reader.row_group_offsets()[0].section2_offset + YalmRunPrefix::SIZE + YalmPageHeader::SIZE + 5] ^= 1;
        edit_record<YalmRowGroupHeader>(both, reader.row_group_offsets()[2].file_byte_offset,
                                        [](YalmRowGroupHeader& h) { h.row_count = YALM_ROWS_PER_ROW_GROUP + 1; });
        write_file(damaged, both);
        YalmReader twice(damaged);
        twice.set_secret_key(file_keys().secret_key.data());
        for (int attempt = 0; attempt < 5; ++attempt) {
            try {
                twice.query({}, s2);
                ADD_FAILURE() << "no error";
            } catch (const std::runtime_error& e) {
                EXPECT_EQ(std::string(e.what()), msg::kTagFailed);
            }
        }
    }

    // A row count that the group's header cannot give, or its bytes cannot
    // hold, leaves the number unknown (the scan reports it in its turn).
    for (uint32_t count : {YALM_ROWS_PER_ROW_GROUP + 1, YALM_ROWS_PER_ROW_GROUP}) {
        Bytes bad = read_file(path);
        edit_record<YalmRowGroupHeader>(bad, reader.row_group_offsets()[2].file_byte_offset,
                                        [count](YalmRowGroupHeader& h) { h.row_count = count; });
        write_file(damaged, bad);
        EXPECT_EQ(YalmReader(damaged).rows_without_predicates({}), std::nullopt) << count;
    }
}

}  // namespace
