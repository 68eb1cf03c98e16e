// YalmReader::query with a scope: decrypting only some PQC columns, scanning
// only some row groups; and reading a row group header by position.
#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "reader_test_support.h"

using namespace yalm_reader_test;

namespace {

// The tests write one small table, with id in the clear and a and b encrypted, and query it
// through a QueryScope that narrows what is decrypted or scanned. The fixture writes the file once
// for the suite and each test opens its own reader, with or without the secret key, so a missing
// key shows whether decryption was attempted. Each value is built from its row_index, which lets a
// test recompute what a returned row must hold. The last tests read row group headers by position,
// from the shared file and from a damaged copy.
constexpr uint16_t ID = 0, A = 1, B = 2;
constexpr uint32_t A_WIDTH = 16, B_WIDTH = 32;
const std::vector<uint32_t> kGroupRows = {3, 5, 2};

std::string a_value(uint64_t row_index) { return "a" + std::to_string(row_index); }
std::string b_value(uint64_t row_index) { return "b" + std::to_string(row_index); }

// id = row_index; a and b encrypted, of two widths.
class ScopedQuery : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        path_ = dir_->path("scope.yalm");
        const YalmSchema schema = make_schema({column("id", YalmColumnType::INT32),
                                               column("a", YalmColumnType::STRING, true, A_WIDTH),
                                               column("b", YalmColumnType::STRING, true, B_WIDTH)});
        std::vector<RowGroupInput> groups;
        for (uint32_t g = 0; g < kGroupRows.size(); ++g) {
            RowGroupInput in;
            in.rows = kGroupRows[g];
            std::vector<int32_t> ids;
            std::vector<std::string> a, b;
            for (uint32_t r = 0; r < in.rows; ++r) {
                // Row indexes leave gaps: each group starts at a multiple of
                // YALM_ROWS_PER_ROW_GROUP however few rows it holds, so row 1 of group 1 is 100001
                // although it is the fifth row of the file.
                const uint64_t row_index = uint64_t{g} * YALM_ROWS_PER_ROW_GROUP + r;
                ids.push_back(static_cast<int32_t>(row_index));
                a.push_back(a_value(row_index));
                b.push_back(b_value(row_index));
            }
            // Clear columns go into structural and encrypted ones into pqc, each list in schema
            // order, so a is at pqc index 0 although its schema index is 1.
            in.structural = {pack_int32_column(ids)};
            in.pqc = {a, b};
            groups.push_back(in);
        }
        write_table(path_, schema, groups);
    }
    static void TearDownTestSuite() { delete dir_; }

    static std::unique_ptr<YalmReader> open(bool with_key) {
        auto reader = std::make_unique<YalmReader>(path_);
        if (with_key) reader->set_secret_key(file_keys().secret_key.data());
        return reader;
    }

    static TempDir* dir_;
    static std::string path_;
};
TempDir* ScopedQuery::dir_ = nullptr;
std::string ScopedQuery::path_;

constexpr uint64_t kAll = std::numeric_limits<uint64_t>::max();

TEST_F(ScopedQuery, OnlyTheChosenPqcColumnsAreDecrypted) {
    struct Case {
        const char* name;
        // Indexed by schema column, id included, so entry 1 is for a and entry 2 for b.
        std::vector<bool> decrypt;
        bool a, b;
    };
    const std::vector<Case> cases = {
        {"default: every column", {}, true, true},
        {"a only", {false, true, false}, true, false},
        {"b only", {false, false, true}, false, true},
        {"shorter vector: the rest decrypted", {false, false}, false, true},
    };
    auto reader = open(true);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        YalmReader::QueryScope scope;
        scope.decrypt_columns = c.decrypt;
        uint64_t s2 = 0;
        const auto rows = reader->query({}, s2, 0, kAll, scope);
        ASSERT_EQ(rows.size(), 10u);
        for (const YalmResultRow& row : rows) {
            ASSERT_EQ(row.pqc_values.size(), 2u);
            // A column left encrypted keeps its place in pqc_values as an empty string, so b stays
            // at index 1 even when a is skipped.
            EXPECT_EQ(row.pqc_values[0], c.a ? a_value(row.row_index) : "");
            EXPECT_EQ(row.pqc_values[1], c.b ? b_value(row.row_index) : "");
            EXPECT_EQ(std::get<int32_t>(row.structural_values[0].value), static_cast<int32_t>(row.row_index));
        }
        // Only the decrypted columns' slots are read.
        const uint64_t per_row = (c.a ? A_WIDTH + 16 : 0) + (c.b ? B_WIDTH + 16 : 0);
        // Each slot is the column width plus a 16-byte tag: a alone costs 32 bytes a row, 320 for
        // the ten rows; both columns cost 32 + 48 = 80 a row, 800 in all.
        EXPECT_EQ(s2, rows.size() * per_row);
    }
}

TEST_F(ScopedQuery, NoKeyIsNeededWhenNoPqcColumnIsDecrypted) {
    auto reader = open(false);
    YalmReader::QueryScope scope;
    scope.decrypt_columns = {false, false, false};
    uint64_t s2 = 0;
    const auto rows = reader->query({eq(ID, 100001)}, s2, 0, kAll, scope);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].row_index, 100001u);
    EXPECT_EQ(s2, 0u);
    // The same row now needs a's slot decrypted, so the reader without a key must throw.
    scope.decrypt_columns = {false, true, false};
    EXPECT_THROW(reader->query({eq(ID, 100001)}, s2, 0, kAll, scope), std::runtime_error);
}

TEST_F(ScopedQuery, OnlyTheChosenRowGroupsAreScanned) {
    struct Case {
        const char* name;
        std::vector<uint32_t> groups;
        std::vector<YalmPredicate> predicates;
        // Counted in rows of the file, not in row_index: 5 skips the three rows of group 0 and two
        // of group 1, which makes 100002 the first row returned.
        uint64_t start_row;
        std::vector<uint64_t> expected;
    };
    const std::vector<Case> cases = {
        {"one group", {1}, {}, 0, {100000, 100001, 100002, 100003, 100004}},
        {"two groups, listed out of order", {2, 0}, {}, 0, {0, 1, 2, 200000, 200001}},
        {"none", {}, {}, 0, {}},
        {"with a predicate", {0, 1}, {eq(ID, 100003)}, 0, {100003}},
        {"predicate matching only outside the scope", {0, 2}, {eq(ID, 100003)}, 0, {}},
        {"start_row counts the rows of groups out of scope", {1}, {}, 5, {100002, 100003, 100004}},
        {"start_row past the chosen group", {0}, {}, 4, {}},
    };
    auto reader = open(true);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        YalmReader::QueryScope scope;
        // An assigned empty list selects no group, whereas a scope whose row_groups is left alone
        // scans them all.
        scope.row_groups = c.groups;
        uint64_t s2 = 0;
        const auto rows = reader->query(c.predicates, s2, c.start_row, kAll, scope);
        EXPECT_EQ(row_indexes(rows), c.expected);
        for (const YalmResultRow& row : rows) EXPECT_EQ(row.pqc_values[1], b_value(row.row_index));
    }
    YalmReader::QueryScope bad;
    bad.row_groups = std::vector<uint32_t>{3};
    uint64_t s2 = 0;
    EXPECT_THROW(reader->query({}, s2, 0, kAll, bad), std::out_of_range);
}

TEST_F(ScopedQuery, RowGroupHeadersByPosition) {
    auto reader = open(false);
    for (uint32_t g = 0; g < kGroupRows.size(); ++g) {
        const YalmRowGroupHeader h = reader->read_row_group_header(g);
        EXPECT_EQ(h.row_group_index, g);
        EXPECT_EQ(h.row_count, kGroupRows[g]);
        EXPECT_EQ(h.section1_offset, reader->row_group_offsets()[g].section1_offset);
    }
    EXPECT_THROW(reader->read_row_group_header(kGroupRows.size()), std::out_of_range);
}

TEST_F(ScopedQuery, RowGroupHeaderWithTooManyRowsIsCorrupt) {
    // The damage goes into a copy, because the suite's other tests share the file at path_.
    Bytes image = read_file(path_);
    auto reader = open(false);
    const uint64_t at = reader->row_group_offsets()[1].file_byte_offset;
    edit_record<YalmRowGroupHeader>(image, at, [](YalmRowGroupHeader& h) { h.row_count = YALM_ROWS_PER_ROW_GROUP + 1; });
    const std::string damaged = dir_->path("damaged.yalm");
    write_file(damaged, image);
    // Opening succeeds and group 0 still reads well, so the row count is checked when that group's
    // own header is read.
    YalmReader r(damaged);
    EXPECT_EQ(r.read_row_group_header(0).row_count, 3u);
    try {
        r.read_row_group_header(1);
        FAIL() << "row count above the limit accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), msg::kRowGroupRowCountTooLarge);
    }
}

}  // namespace
