// Tests of YalmReader against files written by YalmWriter: round trips,
// predicates, statistics skipping, row ranges, every error the reader
// reports, and a sweep of single-byte corruptions and truncations.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "reader_test_support.h"
#include "yalm_reader.h"
#include "yalm_writer.h"

namespace {

using namespace yalm_reader_test;

// The tests write tables whose values follow from group and row, then check what YalmReader
// returns against values computed again from the row_index. The sample file is written once for
// its suite; other tests build small files of their own. The error tests record offsets from an
// intact file, edit a copy of its bytes and pass it to outcome, which opens or queries it and
// returns the error text. The sweep at the end changes one file byte by byte, then cuts it
// shorter, and accepts either a runtime error or the values that were written.
const std::string kGcmFailed = msg::kTagFailed;
const std::string kNeedsKey = msg::kNeedsSecretKey;

// ---------------------------------------------------------------------------
// The sample table: every column type, two PQC columns of different widths,
// row groups of 3, 0, 4097 and 5 rows. Every value is a function of the row
// group index g and the row r, so results can be checked row by row.
// ---------------------------------------------------------------------------
enum SampleColumn : uint16_t { ID, BIG, F32, F64, NAME, DAY, SECRET, NOTE };
constexpr uint32_t kSecretWidth = 256;
constexpr uint32_t kNoteWidth = 24;
// Bytes the s2 counter grows by for one fully decrypted row: 256 + 16 for secret and 24 + 16 for
// note, 312 together. The 16 is the authentication tag stored with each value, so it counts
// although it is not part of the value.
constexpr uint64_t kSampleRowBytes = (kSecretWidth + 16) + (kNoteWidth + 16);
// A page holds 4096 rows, so 4097 gives group 2 a second page with a single row, and the empty
// group 1 checks that a group number is used up even when no row belongs to it. The file holds
// 4105 rows in all.
const std::vector<uint32_t> kSampleGroupRows = {3, 0, 4097, 5};

// The six clear columns come before the two encrypted ones, so the schema index of a clear column
// is also its index in structural_values. Tests rely on this when they index with F32, and the
// SampleColumn order has to follow the order here because predicates name columns by schema index.
YalmSchema sample_schema() {
    return make_schema({column("id", YalmColumnType::INT32), column("big", YalmColumnType::INT64),
                        column("f32", YalmColumnType::FLOAT32),
                        column("f64", YalmColumnType::FLOAT64),
                        column("name", YalmColumnType::STRING),
                        column("day", YalmColumnType::DATE32),
                        column("secret", YalmColumnType::STRING, true, kSecretWidth),
                        column("note", YalmColumnType::STRING, true, kNoteWidth)});
}

// Equal to the row_index, since 100000 is also the distance between row groups: group 2, row 5
// gives 200005. The tests use this to write a row's position and its id as the same number.
int32_t sample_id(uint32_t g, uint32_t r) { return static_cast<int32_t>(g * 100000 + r); }
// The upper half takes 0, 1 or 2, so two rows in three exceed the int32 range; row 5 holds
// 8589934597. A predicate on this column is handed the low half, here 5.
int64_t sample_big(uint32_t, uint32_t r) { return (int64_t{r % 3} << 32) + r; }  // low 32 bits: r
// Odd rows are negative and the fraction is 0.9, so truncation toward zero differs from rounding
// and from flooring: row 5 is -5.9 and must be seen as -5, not -6. Row 0 holds 0.1, which has no
// exact binary form and shows whether a float32 passes through unchanged.
float sample_f32(uint32_t, uint32_t r) {
    return r == 0 ? 0.1f : (r % 2 ? -1.0f : 1.0f) * (static_cast<float>(r) + 0.9f);
}
double sample_f64(uint32_t, uint32_t r) { return (r % 2 ? -1.0 : 1.0) * (r + 0.9); }
// Rows 1, 5, 9 and so on hold an empty string, so zero-length cells lie between longer ones, and a
// reader that miscounts them goes wrong on the row after.
std::string sample_name(uint32_t g, uint32_t r) {
    return r % 4 == 1 ? "" : "name-" + std::to_string(g) + "-" + std::to_string(r);
}
int32_t sample_day(uint32_t, uint32_t r) { return 19000 + static_cast<int32_t>(r % 7); }
std::string sample_secret(uint32_t g, uint32_t r) {
    return "secret-" + std::to_string(g) + "-" + std::to_string(r);
}
// Covers the ways a value can meet a 24-byte slot: too long, empty, ending in zero bytes, and
// ordinary. What should come back for each is computed by stored_pqc_value in expect_sample_row,
// as the stored value need not equal the input.
std::string sample_note(uint32_t, uint32_t r) {
    switch (r % 4) {
        case 0: return std::string(40, static_cast<char>('a' + r % 26));  // longer than the slot
        case 1: return "";
        // The length 4 is passed because a std::string built from the literal alone would stop at
        // the first zero byte.
        case 2: return std::string("ab\0\0", 4);  // trailing zero bytes
        default: return "note-" + std::to_string(r);
    }
}

// Builds one group row by row into column vectors. The two lists at the end must follow the
// schema's order within their kind, clear columns in structural and encrypted ones in pqc; with
// rows at 0 the vectors stay empty, which is how group 1 is made.
RowGroupInput sample_group(uint32_t g, uint32_t rows) {
    std::vector<int32_t> id, day;
    std::vector<int64_t> big;
    std::vector<float> f32;
    std::vector<double> f64;
    std::vector<std::string> name, secret, note;
    for (uint32_t r = 0; r < rows; ++r) {
        id.push_back(sample_id(g, r));
        big.push_back(sample_big(g, r));
        f32.push_back(sample_f32(g, r));
        f64.push_back(sample_f64(g, r));
        name.push_back(sample_name(g, r));
        day.push_back(sample_day(g, r));
        secret.push_back(sample_secret(g, r));
        note.push_back(sample_note(g, r));
    }
    RowGroupInput in;
    in.rows = rows;
    in.structural = {pack_int32_column(id),   pack_int64_column(big),  pack_float32_column(f32),
                     pack_float64_column(f64), pack_string_column(name), pack_date32_column(day)};
    in.pqc = {secret, note};
    return in;
}

// Recovers group and row from row_index, for example 200005 into group 2 and row 5, and recomputes
// each value from them, so it needs no record of what was written. The column count is asserted
// first because the indexing after it would otherwise run past the end.
void expect_sample_row(const YalmResultRow& row) {
    const uint32_t g = static_cast<uint32_t>(row.row_index / YALM_ROWS_PER_ROW_GROUP);
    const uint32_t r = static_cast<uint32_t>(row.row_index % YALM_ROWS_PER_ROW_GROUP);
    SCOPED_TRACE("row_index " + std::to_string(row.row_index));
    ASSERT_EQ(row.structural_values.size(), 6u);
    const auto& sv = row.structural_values;
    EXPECT_EQ(sv[0].type, YalmColumnType::INT32);
    EXPECT_EQ(std::get<int32_t>(sv[0].value), sample_id(g, r));
    EXPECT_EQ(sv[1].type, YalmColumnType::INT64);
    EXPECT_EQ(std::get<int64_t>(sv[1].value), sample_big(g, r));
    EXPECT_EQ(sv[2].type, YalmColumnType::FLOAT32);
    EXPECT_EQ(std::get<float>(sv[2].value), sample_f32(g, r));
    EXPECT_EQ(sv[3].type, YalmColumnType::FLOAT64);
    EXPECT_EQ(std::get<double>(sv[3].value), sample_f64(g, r));
    EXPECT_EQ(sv[4].type, YalmColumnType::STRING);
    EXPECT_EQ(std::get<std::string>(sv[4].value), sample_name(g, r));
    EXPECT_EQ(sv[5].type, YalmColumnType::DATE32);
    EXPECT_EQ(std::get<int32_t>(sv[5].value), sample_day(g, r));
    for (const YalmColValue& v : sv) EXPECT_FALSE(v.is_null);
    // int32_values gathers the INT32 and DATE32 columns in schema order, here id and day. Columns
    // of other types are left out, so day is its second entry though the sixth in the schema.
    EXPECT_EQ(row.int32_values, (std::vector<int32_t>{sample_id(g, r), sample_day(g, r)}));
    EXPECT_EQ(row.pqc_values,
              (std::vector<std::string>{stored_pqc_value(sample_secret(g, r), kSecretWidth),
                                        stored_pqc_value(sample_note(g, r), kNoteWidth)}));
}

// Row indexes of the sample rows for which `keep(g, r)` holds, in file order.
std::vector<uint64_t> sample_rows_where(const std::function<bool(uint32_t, uint32_t)>& keep) {
    // Works out the expected result from the group sizes, without the reader. Group 1 contributes
    // nothing as it has no rows, and the order is that of a query, by group and then by row, so
    // the lists can be compared directly.
    std::vector<uint64_t> out;
    for (uint32_t g = 0; g < kSampleGroupRows.size(); ++g)
        for (uint32_t r = 0; r < kSampleGroupRows[g]; ++r)
            if (keep(g, r)) out.push_back(uint64_t{g} * YALM_ROWS_PER_ROW_GROUP + r);
    return out;
}

class SampleFile : public ::testing::Test {
protected:
    // Runs once before the first test of the suite. The tests share the file, so they must treat
    // it as read-only; state that changes, such as the key, lives in a reader each test opens for
    // itself.
    static void SetUpTestSuite() {
        dir_ = new TempDir();
        path_ = dir_->path("sample.yalm");
        std::vector<RowGroupInput> groups;
        for (uint32_t g = 0; g < kSampleGroupRows.size(); ++g)
            groups.push_back(sample_group(g, kSampleGroupRows[g]));
        write_table(path_, sample_schema(), groups);
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }

    std::unique_ptr<YalmReader> open_with_key() {
        auto reader = std::make_unique<YalmReader>(path_);
        reader->set_secret_key(file_keys().secret_key.data());
        return reader;
    }

    static TempDir* dir_;
    static std::string path_;
};
TempDir* SampleFile::dir_ = nullptr;
std::string SampleFile::path_;

TEST_F(SampleFile, RoundTripsEveryColumnType) {
    auto reader = open_with_key();
    EXPECT_EQ(reader->total_rows(), 3u + 0u + 4097u + 5u);
    const YalmSchema& schema = reader->schema();
    const YalmSchema written = sample_schema();
    ASSERT_EQ(schema.columns.size(), written.columns.size());
    for (size_t i = 0; i < written.columns.size(); ++i) {
        EXPECT_EQ(schema.columns[i].name, written.columns[i].name);
        EXPECT_EQ(schema.columns[i].type, written.columns[i].type);
        EXPECT_EQ(schema.columns[i].is_pqc_encrypted, written.columns[i].is_pqc_encrypted);
        EXPECT_EQ(schema.columns[i].max_value_bytes, written.columns[i].max_value_bytes);
    }

    uint64_t s2 = 0;
    const auto rows = reader->query({}, s2);
    EXPECT_EQ(row_indexes(rows), sample_rows_where([](uint32_t, uint32_t) { return true; }));
    for (const auto& row : rows) expect_sample_row(row);
    // All rows were returned, so the counter must reach 4105 × 312 = 1280760 bytes; a slot read
    // twice or a tag left out would change the sum.
    EXPECT_EQ(s2, rows.size() * kSampleRowBytes);

    // A float32 reaches the caller as the float that was stored.
    EXPECT_EQ(static_cast<double>(std::get<float>(rows[0].structural_values[F32].value)),
              0.10000000149011612);
    // The counter accumulates across queries.
    reader->query({eq(ID, 2)}, s2);
    EXPECT_EQ(s2, (rows.size() + 1) * kSampleRowBytes);
}

TEST_F(SampleFile, PredicatesFilterRows) {
    // expected restates each filter in terms of group and row, so the wanted row list does not
    // depend on how the reader converts a value to the int that a predicate tests.
    struct Case {
        const char* name;
        std::vector<YalmPredicate> predicates;
        std::function<bool(uint32_t, uint32_t)> expected;
    };
    const auto all = [](uint32_t, uint32_t) { return true; };
    // Traced on group 2, row 5: big is 8589934597 and is tested as 5, f32 is -5.9 and is tested as
    // -5. The filter on the string column keeps the rows although its test returns false, since
    // the test is not applied to strings. The filters on an encrypted column and on column 99 have
    // no effect either.
    const std::vector<Case> cases = {
        {"int32 equality", {eq(ID, 200005)}, [](uint32_t g, uint32_t r) { return g == 2 && r == 5; }},
        {"int32 equality, no match", {eq(ID, 7)}, [](uint32_t, uint32_t) { return false; }},
        {"AND of two predicates",
         {where(ID, [](int v) { return v % 2 == 0; }), eq(DAY, 19003)},
         [](uint32_t g, uint32_t r) { return sample_id(g, r) % 2 == 0 && r % 7 == 3; }},
        {"int64 seen as its low 32 bits", {where(BIG, [](int v) { return v == 5; })},
         [](uint32_t, uint32_t r) { return r == 5; }},
        {"float32 truncated toward zero", {where(F32, [](int v) { return v == -5; })},
         [](uint32_t, uint32_t r) { return r == 5; }},
        {"float32 0.1 seen as 0", {where(F32, [](int v) { return v == 0; })},
         [](uint32_t, uint32_t r) { return r == 0; }},
        {"float64 truncated toward zero", {where(F64, [](int v) { return v == 4; })},
         [](uint32_t, uint32_t r) { return r == 4; }},
        {"rows 4095 and 4096 lie in two pages",
         {where(ID, [](int v) { return v == 204095 || v == 204096; })},
         [](uint32_t g, uint32_t r) { return g == 2 && (r == 4095 || r == 4096); }},
        {"string column passes every non-null row", {where(NAME, [](int) { return false; })}, all},
        {"PQC column is ignored", {where(SECRET, [](int) { return false; })}, all},
        {"column beyond the schema is ignored", {where(99, [](int) { return false; })}, all},
    };
    auto reader = open_with_key();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uint64_t s2 = 0;
        const auto rows = reader->query(c.predicates, s2);
        EXPECT_EQ(row_indexes(rows), sample_rows_where(c.expected));
        for (const auto& row : rows) expect_sample_row(row);
        // Matching is settled before decryption: the counter covers the returned rows alone, so a
        // filter with no match leaves it at 0.
        EXPECT_EQ(s2, rows.size() * kSampleRowBytes);
    }
}

TEST_F(SampleFile, KeyIsNeededOnlyWhenARowMatches) {
    // Id 7 falls in no group's range, since group 0 ends at 2 and group 2 starts at 200000, so
    // nothing has to be decrypted and the absent key goes unnoticed. Id 2 exists, and the same
    // reader must then ask for the key.
    YalmReader reader(path_);
    uint64_t s2 = 0;
    EXPECT_TRUE(reader.query({eq(ID, 7)}, s2).empty());
    EXPECT_EQ(s2, 0u);
    try {
        reader.query({eq(ID, 2)}, s2);
        FAIL() << "query without a key succeeded";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(e.what(), kNeedsKey);
    }
}

TEST_F(SampleFile, StartRowAndMaxRows) {
    constexpr uint64_t kAll = std::numeric_limits<uint64_t>::max();
    // start_row counts rows of the file, not row_index values: row 3 of the file is row_index
    // 200000, because group 0 has three rows and group 1 none. max_rows limits the rows returned.
    struct Case {
        uint64_t start_row, max_rows;
        std::vector<uint64_t> expected;  // empty when `expected_count` is used
        size_t expected_count;
    };
    // File rows: 0-2 in group 0, 3-4099 in group 2, 4100-4104 in group 3.
    const std::vector<Case> cases = {
        {0, kAll, {}, 4105},
        {0, 0, {}, 0},
        {0, 2, {0, 1}, 2},
        {2, 3, {2, 200000, 200001}, 3},
        {3, 1, {200000}, 1},
        {4099, kAll, {204096, 300000, 300001, 300002, 300003, 300004}, 6},
        {4100, 2, {300000, 300001}, 2},
        {4104, kAll, {300004}, 1},
        {4105, kAll, {}, 0},
        {kAll, kAll, {}, 0},
    };
    // The last two cases start right at the end, 4105 being the number of rows, and far beyond it.
    // With both arguments at the 64-bit maximum a sum of the two would wrap around, so the empty
    // result also covers that overflow.
    auto reader = open_with_key();
    for (const Case& c : cases) {
        SCOPED_TRACE("start_row " + std::to_string(c.start_row) + ", max_rows " +
                     std::to_string(c.max_rows));
        uint64_t s2 = 0;
        const auto rows = reader->query({}, s2, c.start_row, c.max_rows);
        ASSERT_EQ(rows.size(), c.expected_count);
        // The count is compared first since an empty expected stands for two things: no rows at
        // all, or too many to list, as with the full scan of 4105.
        if (!c.expected.empty()) EXPECT_EQ(row_indexes(rows), c.expected);
        for (const auto& row : rows) expect_sample_row(row);
        // Only the rows returned are decrypted.
        EXPECT_EQ(s2, rows.size() * kSampleRowBytes);
    }
    // The limit counts matching rows: two from group 0, one from group 2.
    uint64_t s2 = 0;
    const auto rows = reader->query({where(ID, [](int v) { return v % 100000 < 2; })}, s2, 0, 3);
    EXPECT_EQ(row_indexes(rows), (std::vector<uint64_t>{0, 1, 200000}));
}

// A predicate whose test passes everything but whose `equals` lies outside a
// group's min/max shows exactly which groups were scanned.
TEST_F(SampleFile, StatisticsSkipGroupsOnlyForInt32Equality) {
    const auto pass_all = [](int) { return true; };
    // Sets equals apart from the test: equals can rule a group out by its statistics, while the
    // test lets each scanned row through. In an ordinary equality the two agree, and a skipped
    // group would look the same as one scanned without a match.
    const auto with_equals = [&](uint16_t col, int32_t v) {
        YalmPredicate p = where(col, pass_all);
        p.equals = v;
        return p;
    };
    struct Case {
        const char* name;
        YalmPredicate predicate;
        std::function<bool(uint32_t, uint32_t)> scanned;
    };
    // The id ranges are 0 to 2, 200000 to 204096 and 300000 to 300004. 300001 therefore leaves
    // group 3, and 204096 is the maximum of group 2, which has to count as inside. Day 18999 lies
    // just under the lowest day, 19000. For the 64-bit and floating columns a value outside the
    // data still scans everything, because no group is skipped on them.
    const std::vector<Case> cases = {
        {"int32 value only in group 3", with_equals(ID, 300001),
         [](uint32_t g, uint32_t) { return g == 3; }},
        {"int32 value only in group 0", with_equals(ID, 1), [](uint32_t g, uint32_t) { return g == 0; }},
        {"int32 min and max are inclusive", with_equals(ID, 204096),
         [](uint32_t g, uint32_t) { return g == 2; }},
        {"date32 below every group", with_equals(DAY, 18999), [](uint32_t, uint32_t) { return false; }},
        {"int64 never skips", with_equals(BIG, -7), [](uint32_t, uint32_t) { return true; }},
        {"float32 never skips", with_equals(F32, 1000000), [](uint32_t, uint32_t) { return true; }},
        {"float64 never skips", with_equals(F64, 1000000), [](uint32_t, uint32_t) { return true; }},
        {"no equals never skips", where(ID, pass_all), [](uint32_t, uint32_t) { return true; }},
    };
    auto reader = open_with_key();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uint64_t s2 = 0;
        const auto rows = reader->query({c.predicate}, s2);
        EXPECT_EQ(row_indexes(rows), sample_rows_where(c.scanned));
        EXPECT_EQ(s2, rows.size() * kSampleRowBytes);
    }
}

// Equalities with and without `equals` must return the same rows: skipping
// never removes a row the scan would return.
TEST_F(SampleFile, SkippingNeverDropsAMatchingRow) {
    // The values sit on and beside the edges of the group ranges, where an off-by-one in a min/max
    // test would show: 204096 is the last id of group 2 and 204097 belongs to no group. For BIG
    // and the floating columns they are the converted ints a predicate sees, such as -5 for -5.9.
    struct Probe {
        uint16_t col;
        std::vector<int32_t> values;
    };
    const std::vector<Probe> probes = {
        {ID, {-1, 0, 2, 3, 99999, 200000, 204096, 204097, 300000, 300004, 300005}},
        {BIG, {0, 1, 4, 5, 4096, 4097}},
        {F32, {-5, 0, 1, 4, 4096, -4095}},
        {F64, {-5, 0, 1, 4, 4096, -4095}},
        {DAY, {18999, 19000, 19003, 19006, 19007}},
        {NAME, {0}},
    };
    auto reader = open_with_key();
    for (const Probe& p : probes) {
        for (int32_t v : p.values) {
            SCOPED_TRACE("column " + std::to_string(p.col) + " value " + std::to_string(v));
            uint64_t s2 = 0;
            // eq carries the value for the statistics test, while where gives the reader nothing
            // to skip by, so the second result is the reference. s2 is passed because query takes
            // it and is not checked here.
            const auto skipped = reader->query({eq(p.col, v)}, s2);
            const auto scanned = reader->query({where(p.col, [v](int x) { return x == v; })}, s2);
            EXPECT_EQ(row_indexes(skipped), row_indexes(scanned));
        }
    }
}

// ---------------------------------------------------------------------------
// Small files for single behaviours
// ---------------------------------------------------------------------------

TEST(ReaderValues, NullsFailPredicatesAndComeBackAsNull) {
    TempDir dir;
    const std::string path = dir.path("nulls.yalm");
    const YalmSchema schema =
        make_schema({column("a", YalmColumnType::INT32, false, 0, true),
                     column("s", YalmColumnType::STRING, false, 0, true),
                     column("ssn", YalmColumnType::STRING, true, 16)});
    RowGroupInput g;
    g.rows = 3;
    g.structural = {pack_int32_column({10, 20, 30}), pack_string_column({"x", "y", "z"})};
    g.pqc = {{"p0", "p1", "p2"}};
    // One vector per clear column, true for a present value: a is null in row 1 and s in row 0, so
    // the nulls fall in different rows and a mix-up of the two columns would show.
    g.validity = {{true, false, true}, {false, true, true}};
    write_table(path, schema, {g});

    YalmReader reader(path);
    reader.set_secret_key(file_keys().secret_key.data());
    uint64_t s2 = 0;
    const auto rows = reader.query({}, s2);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_FALSE(rows[0].structural_values[0].is_null);
    EXPECT_EQ(std::get<int32_t>(rows[0].structural_values[0].value), 10);
    EXPECT_TRUE(rows[0].structural_values[1].is_null);
    EXPECT_TRUE(rows[1].structural_values[0].is_null);
    // A null is reported with value 0, not the 20 that was packed into its place, so callers have
    // to look at is_null before using the value.
    EXPECT_EQ(std::get<int32_t>(rows[1].structural_values[0].value), 0);
    // Nulls are left out of int32_values instead of being filled in, so its indexes shift in a row
    // that has one.
    EXPECT_TRUE(rows[1].int32_values.empty());
    EXPECT_EQ(std::get<std::string>(rows[1].structural_values[1].value), "y");
    EXPECT_EQ(rows[2].int32_values, std::vector<int32_t>{30});
    EXPECT_EQ(rows[1].pqc_values, std::vector<std::string>{"p1"});

    // A null fails every predicate on its column, string columns included.
    EXPECT_EQ(row_indexes(reader.query({where(0, [](int) { return true; })}, s2)),
              (std::vector<uint64_t>{0, 2}));
    EXPECT_EQ(row_indexes(reader.query({where(1, [](int) { return true; })}, s2)),
              (std::vector<uint64_t>{1, 2}));
}

// Missing values of PQC columns: the rows of a presence chunk's bitmap come
// back missing, page by page, whichever rows a query asks for; a column
// without a missing value in a row group gets no chunk there.
TEST(ReaderValues, MissingEncryptedValuesComeBackMissing) {
    TempDir dir;
    const std::string path = dir.path("presence.yalm");
    const YalmSchema schema = make_schema({column("a", YalmColumnType::STRING, true, 16, true),
                                           column("id", YalmColumnType::INT32),
                                           column("b", YalmColumnType::STRING, true, 16, true)});
    // Page 0 holds rows 0 to 4095 and page 1 the last nine, so the presence bitmap has to be
    // applied across a page boundary.
    constexpr uint32_t kRows = 4096 + 9;  // two pages
    std::vector<int32_t> ids;
    std::vector<std::string> a, b;
    std::vector<bool> a_present, b_present;
    for (uint32_t r = 0; r < kRows; ++r) {
        ids.push_back(static_cast<int32_t>(r));
        // Rows 1, 4, 7 and so on are missing. 4096 = 3 × 1365 + 1 is among them, so the first row
        // of the second page is missing while 4097 is present.
        a_present.push_back(r % 3 != 1 && r != 4096);
        b_present.push_back(true);
        a.push_back(a_present.back() ? "a" + std::to_string(r) : "");
        b.push_back("b" + std::to_string(r));
    }
    RowGroupInput g;
    g.rows = kRows;
    g.structural = {pack_int32_column(ids)};
    g.pqc = {a, b};
    g.pqc_presence = {a_present, b_present};
    // The second group repeats the data without presence lists, so all its values count as
    // present. Its empty strings in column a are then real empty values, and they differ from the
    // missing ones of the first group by pqc_missing alone.
    RowGroupInput none = g;
    none.pqc_presence = {};
    write_table(path, schema, {g, none});

    YalmReader reader(path);
    // The padding of the second group starts right after its clear chunk.
    const YalmRGOffsetEntry& second = reader.row_group_offsets()[1];
    // Section 2 minus the padding before it is the end of the last chunk of section 1. That end
    // must lie one prefix and 4 × 4105 = 16420 bytes of ids after the start; a presence chunk for
    // a or b would push it further.
    EXPECT_EQ(second.section2_offset - reader.read_row_group_header(1).section1_padding,
              second.section1_offset + YalmChunkPrefix::SIZE + 4 * kRows);
    reader.set_secret_key(file_keys().secret_key.data());
    uint64_t s2 = 0;
    const auto rows = reader.query({}, s2);
    ASSERT_EQ(rows.size(), 2 * kRows);
    for (uint32_t r = 0; r < 2 * kRows; ++r) {
        // rows holds both groups back to back without the gap in row_index, so position 4105 is
        // row 0 of the second group and the remainder gives the row within its group.
        const uint32_t in_group = r % kRows;
        const bool missing = r < kRows && !a_present[in_group];
        ASSERT_EQ(rows[r].pqc_missing, (std::vector<uint8_t>{missing, 0})) << r;
        EXPECT_EQ(rows[r].pqc_values[0], a[in_group]);  // an empty slot where missing
    }
    // Both groups hold the same ids, so each id finds two rows, first group first. The ids pick a
    // missing value in page 0, a missing one at the start of page 1 and a present one beside it; a
    // query for a single row must still find that row's own bit.
    for (int32_t id : {1, 4096, 4097}) {
        const auto one = reader.query({eq(1, id)}, s2);
        ASSERT_EQ(one.size(), 2u);
        EXPECT_EQ(one[0].pqc_missing[0], !a_present[id]);
        EXPECT_EQ(one[1].pqc_missing[0], 0);
    }
}

// Floating-point values without an int32 of their own saturate; NaN is 0.
TEST(ReaderValues, FloatPredicateValuesSaturate) {
    TempDir dir;
    const std::string path = dir.path("floats.yalm");
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The expected row numbers are positions in this list: 3e9 is row 3 and passes the int32
    // maximum, -2147483648.5 is row 6 and falls below the minimum, and 1.9 is row 7, which is
    // truncated to 1 and not rounded to 2.
    const std::vector<double> f64 = {nan, inf, -inf, 3e9, -3e9, 2147483647.5, -2147483648.5, 1.9};
    std::vector<float> f32;
    for (double v : f64) f32.push_back(static_cast<float>(v));
    RowGroupInput g;
    g.rows = static_cast<uint32_t>(f64.size());
    g.structural = {pack_float32_column(f32), pack_float64_column(f64)};
    write_table(path, make_schema({column("f32", YalmColumnType::FLOAT32),
                                   column("f64", YalmColumnType::FLOAT64)}),
                {g});

    YalmReader reader(path);  // no PQC column: no key needed
    const int32_t max = std::numeric_limits<int32_t>::max();
    const int32_t min = std::numeric_limits<int32_t>::min();
    struct Case {
        uint16_t col;
        int32_t seen;
        std::vector<uint64_t> rows;
    };
    const std::vector<Case> cases = {
        {1, 0, {0}},          {1, max, {1, 3, 5}}, {1, min, {2, 4, 6}}, {1, 1, {7}},
        // 2147483647.5 and -2147483648.5 round to +-2^31 as float32
        {0, 0, {0}},          {0, max, {1, 3, 5}}, {0, min, {2, 4, 6}}, {0, 1, {7}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("column " + std::to_string(c.col) + " value " + std::to_string(c.seen));
        uint64_t s2 = 0;
        const int32_t seen = c.seen;
        // where is used and not eq, so the rows found depend on the converted value alone, with no
        // statistics involved. The int32 maximum therefore matches rows 1, 3 and 5: infinity, 3e9
        // and 2147483647.5.
        const auto rows = reader.query({where(c.col, [seen](int v) { return v == seen; })}, s2);
        EXPECT_EQ(row_indexes(rows), c.rows);
        for (const auto& row : rows) EXPECT_TRUE(row.pqc_values.empty());
    }
}

// A table without rows is a valid file. The query succeeds without a key since there is nothing to
// decrypt, even though the schema has an encrypted column.
TEST(ReaderValues, FileWithoutRowGroupsReturnsNoRows) {
    TempDir dir;
    const std::string path = dir.path("empty.yalm");
    write_table(path, make_schema({column("id", YalmColumnType::INT32),
                                   column("ssn", YalmColumnType::STRING, true, 256)}),
                {});
    YalmReader reader(path);
    EXPECT_EQ(reader.total_rows(), 0u);
    EXPECT_TRUE(reader.row_group_offsets().empty());
    uint64_t s2 = 0;
    EXPECT_TRUE(reader.query({}, s2).empty());
}

TEST(ReaderValues, PointQueryDecryptsOneValueOfOnePage) {
    TempDir dir;
    const std::string path = dir.path("point.yalm");
    constexpr uint32_t kRows = 20000;  // five pages
    std::vector<RowGroupInput> groups;
    for (uint32_t g = 0; g < 2; ++g) {
        std::vector<int32_t> ids;
        std::vector<std::string> ssn;
        for (uint32_t r = 0; r < kRows; ++r) {
            // Ids run on through both groups while row_index jumps to 100000 at the second, so id
            // 24096 is row 4096 of group 1, the first row of its second page, at row_index 104096.
            // Id 12345 lies in the fourth page of group 0, which starts at row 12288.
            ids.push_back(static_cast<int32_t>(g * kRows + r));
            ssn.push_back("ssn-" + std::to_string(g * kRows + r));
        }
        RowGroupInput in;
        in.rows = kRows;
        in.structural = {pack_int32_column(ids)};
        in.pqc = {ssn};
        groups.push_back(in);
    }
    write_table(path, make_schema({column("id", YalmColumnType::INT32),
                                   column("ssn", YalmColumnType::STRING, true, 256)}),
                groups);

    YalmReader reader(path);
    reader.set_secret_key(file_keys().secret_key.data());
    for (int32_t id : {12345, 20000 + 4096}) {
        SCOPED_TRACE("id " + std::to_string(id));
        uint64_t s2 = 0;
        const auto rows = reader.query({eq(0, id)}, s2);
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].row_index, id < 20000 ? uint64_t(id) : 100000u + (id - 20000));
        EXPECT_EQ(rows[0].pqc_values, std::vector<std::string>{"ssn-" + std::to_string(id)});
        // One slot of 256 bytes plus its 16-byte tag. Decrypting the whole page would count 4096
        // times as much.
        EXPECT_EQ(s2, 272u);
    }
}

TEST(ReaderKeys, ReplacingTheKeyTakesEffect) {
    TempDir dir;
    const std::string path = dir.path("keys.yalm");
    RowGroupInput g;
    g.rows = 1;
    g.structural = {pack_int32_column({1})};
    g.pqc = {{"value"}};
    write_table(path, make_schema({column("id", YalmColumnType::INT32),
                                   column("ssn", YalmColumnType::STRING, true, 256)}),
                {g});
    YalmReader reader(path);
    uint64_t s2 = 0;
    // set_secret_key accepts a key that does not fit the file; the mismatch appears at the query.
    // Going from right to wrong again at the end checks that nothing unlocked with the earlier key
    // is used after it has been replaced.
    reader.set_secret_key(other_keys().secret_key.data());
    EXPECT_THROW(reader.query({}, s2), std::runtime_error);
    reader.set_secret_key(file_keys().secret_key.data());
    EXPECT_EQ(reader.query({}, s2).at(0).pqc_values, std::vector<std::string>{"value"});
    reader.set_secret_key(other_keys().secret_key.data());
    EXPECT_THROW(reader.query({}, s2), std::runtime_error);
}

// ---------------------------------------------------------------------------
// Errors: the small file of three rows (id INT32, state STRING, ssn PQC 256)
// edited in one place per case.
// ---------------------------------------------------------------------------

struct TinyFile {
    // An intact image with the absolute offsets of the records that the cases damage. The offsets
    // hold for a copy as long as nothing before them changes length. In the file without rows, the
    // four that lie in a row group stay 0 and must not be used.
    Bytes bytes;
    uint64_t kr_offset = 0;
    uint64_t rg_header = 0;
    uint64_t section2 = 0;
    uint64_t page_header = 0;
    uint64_t slots = 0;
    uint64_t manifest = 0;
    uint64_t stats = 0;
    // Length of one encrypted ssn value with its tag; the slot of row r starts at slots + r × 272.
    static constexpr uint64_t kSlot = 256 + 16;
};

YalmSchema tiny_schema() {
    return make_schema({column("id", YalmColumnType::INT32),
                        column("state", YalmColumnType::STRING),
                        column("ssn", YalmColumnType::STRING, true, 256)});
}

// Writes the file, then opens it to look up the offsets. The table with rows has one group, one
// page and one encrypted column, which is why a single page header offset and a single slot offset
// describe it; more rows than a page holds would break that.
TinyFile make_tiny_file(const TempDir& dir, bool with_rows) {
    const std::string path = dir.path(with_rows ? "tiny.yalm" : "tiny-empty.yalm");
    std::vector<RowGroupInput> groups;
    if (with_rows) {
        RowGroupInput g;
        g.rows = 3;
        g.structural = {pack_int32_column({1, 2, 3}), pack_string_column({"CA", "NY", "TX"})};
        g.pqc = {{"123-45-6789", "987-65-4321", "555-01-2345"}};
        groups.push_back(g);
    }
    write_table(path, tiny_schema(), groups);

    TinyFile t;
    t.bytes = read_file(path);
    YalmReader reader(path);
    // The key reference directly follows the schema block, so its position is the schema's offset
    // plus the length of the same schema serialized again.
    t.kr_offset = reader.file_header().schema_offset + yalm::serialize_schema(tiny_schema()).size();
    if (with_rows) {
        t.rg_header = reader.row_group_offsets()[0].file_byte_offset;
        t.section2 = reader.row_group_offsets()[0].section2_offset;
        // Section 2 opens with the run of the one encrypted column: its prefix, then the header of
        // its one page, then the three slots.
        t.page_header = t.section2 + YalmRunPrefix::SIZE;
        t.slots = t.page_header + YalmPageHeader::SIZE;
    }
    t.manifest = reader.footer().manifest_offset;
    t.stats = reader.footer().stats_offset;
    return t;
}

// How far a case goes. OPEN stops after the constructor; the three queries differ in the key set
// before them, and QUERY_WITHOUT_KEY sets none.
enum class Action { OPEN, QUERY, QUERY_WITHOUT_KEY, QUERY_WITH_WRONG_KEY };

// The message the reader gives for a file image, or "" when it succeeds.
// The reader's message ("" when nothing is refused); `kind` is set to the
// kind of a yalm::Error.
std::string outcome(const TempDir& dir, const Bytes& image, Action action,
                    std::optional<int32_t> where_id = std::nullopt, std::optional<yalm::ErrorKind>* kind = nullptr) {
    // The same path is overwritten by each call. This works because the reader is local to the try
    // block and gone before the next image is written.
    const std::string path = dir.path("case.yalm");
    write_file(path, image);
    try {
        YalmReader reader(path);
        if (action == Action::OPEN) return "";
        if (action == Action::QUERY) reader.set_secret_key(file_keys().secret_key.data());
        if (action == Action::QUERY_WITH_WRONG_KEY)
            reader.set_secret_key(other_keys().secret_key.data());
        std::vector<YalmPredicate> preds;
        // Key and filter are chosen separately, so a query without a key can be given a filter
        // that matches nothing, which is expected to succeed.
        if (where_id) preds.push_back(eq(0, *where_id));
        uint64_t s2 = 0;
        reader.query(preds, s2);
        return "";
    } catch (const yalm::Error& e) {
        // Set here alone, so a runtime error of another type leaves the caller's value as it was.
        // The caller passes an empty optional and compares it with what kind_of expects.
        if (kind) *kind = e.kind();
        // Opening names the file; a query leaves that to its caller.
        if (action == Action::OPEN) EXPECT_EQ(e.path(), path);
        return e.what();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
}

// The kind a refusal's text must be thrown with: a damaged file's texts, the
// missing key's and the failing tag's; none for the rest.
std::optional<yalm::ErrorKind> kind_of(const std::string& message) {
    const std::string damaged[] = {msg::kFileTooSmall, msg::kBadFooterMagic, msg::kFooterChecksum,
                                   msg::kBadFileMagic, msg::kBadKeyReferenceMagic};
    // rfind with position 0 tests for a prefix. The two prefixed families carry a detail that
    // varies after the prefix, while the texts in damaged are fixed and have to match in full.
    if (message.rfind("Corrupt file: ", 0) == 0 || message.rfind("Schema truncated at ", 0) == 0 ||
        std::find(std::begin(damaged), std::end(damaged), message) != std::end(damaged))
        return yalm::ErrorKind::Corrupt;
    if (message == kNeedsKey) return yalm::ErrorKind::KeyRequired;
    if (message == kGcmFailed) return yalm::ErrorKind::Authentication;
    return std::nullopt;
}

TEST(ReaderErrors, EveryMessage) {
    TempDir dir;
    // Both images are made once and each case works on its own copy. The empty one serves the
    // schema name case, where a name length of 255 has to run past the end of the file, which
    // takes a short file.
    const TinyFile tiny = make_tiny_file(dir, true);
    const TinyFile empty = make_tiny_file(dir, false);
    using Edit = std::function<void(Bytes&, const TinyFile&)>;
    struct Case {
        const char* name;
        bool empty_file;
        // A null edit leaves the image intact, for the cases that vary the key and not the file.
        Edit edit;
        Action action;
        std::optional<int32_t> where_id;
        std::string message;
    };
    // Takes a pointer to a TinyFile member, not an offset, so the position is looked up in the
    // image the case starts from when the edit runs.
    const auto flip = [](uint64_t TinyFile::*field, uint64_t delta) -> Edit {
        return [field, delta](Bytes& b, const TinyFile& t) { b[t.*field + delta] ^= 0x01; };
    };
    const auto header = [](std::function<void(YalmFileHeader&)> f) -> Edit {
        return [f](Bytes& b, const TinyFile&) { edit_record<YalmFileHeader>(b, 0, f); };
    };
    // Uses edit_footer and not edit_record, because a plain change of a footer byte stops at the
    // magic or the checksum, as EveryFooterByteIsChecked shows, and these cases are after the
    // errors behind those checks.
    const auto footer = [](std::function<void(YalmFooterHeader&)> f) -> Edit {
        return [f](Bytes& b, const TinyFile&) { edit_footer(b, f); };
    };
    const auto page_header = [](std::function<void(YalmPageHeader&)> f) -> Edit {
        return [f](Bytes& b, const TinyFile& t) { edit_record<YalmPageHeader>(b, t.page_header, f); };
    };
    const auto page_count = [](uint32_t n) -> Edit {
        return [n](Bytes& b, const TinyFile& t) {
            edit_record<YalmRunPrefix>(b, t.section2, [n](YalmRunPrefix& p) { p.page_count = n; });
        };
    };
    // Each case expects the first error the reader meets, so an edit must pass the checks before
    // it. Slots are 272 bytes: offset 272 + 5 is in the ciphertext of row 1, whose id is 2, and 2
    // × 272 - 1 is the last byte of its tag. With the filter on id 2 both fail; with id 1 the
    // damaged slot is not decrypted and the query succeeds.
    const std::vector<Case> cases = {
        {"39 bytes", false, [](Bytes& b, const TinyFile&) { b.resize(39); }, Action::OPEN, {},
         msg::kFileTooSmall},
        {"40 zero bytes", false, [](Bytes& b, const TinyFile&) { b.assign(40, 0); }, Action::OPEN, {},
         msg::kBadFooterMagic},
        {"footer magic", false, [](Bytes& b, const TinyFile&) { b[b.size() - 40] ^= 1; },
         Action::OPEN, {}, msg::kBadFooterMagic},
        {"header magic", false, [](Bytes& b, const TinyFile&) { b[0] ^= 1; }, Action::OPEN, {},
         msg::kBadFileMagic},
        {"version_major 3", false, header([](YalmFileHeader& h) { h.version_major = 3; }),
         Action::OPEN, {}, msg::kUnsupportedVersion},
        {"version_minor 9 is accepted", false,
         header([](YalmFileHeader& h) { h.version_minor = 9; }), Action::QUERY, {}, ""},
        {"header counts are not consulted", false,
         header([](YalmFileHeader& h) {
             // These values would lead the reader astray if it used them: seven groups where there
             // is one, and a footer starting at byte 1. The full query still has to succeed.
             h.row_group_count = 7;
             h.footer_offset = 1;
             h.total_rows = 99;
         }),
         Action::QUERY, {}, ""},
        {"schema name past the end of the file", true,
         [](Bytes& b, const TinyFile&) { b[48 + 2] = 255; }, Action::OPEN, {},
         msg::schema_truncated_at("name")},
        {"schema offset at the last byte", false,
         header([&](YalmFileHeader& h) { h.schema_offset = static_cast<uint32_t>(tiny.bytes.size() - 1); }),
         Action::OPEN, {}, msg::schema_truncated_at("column_count")},
        {"schema offset past the end", false,
         header([&](YalmFileHeader& h) { h.schema_offset = static_cast<uint32_t>(tiny.bytes.size() + 1); }),
         Action::OPEN, {}, msg::kSchemaOffsetPastEnd},
        {"empty schema just before the end", false,
         header([&](YalmFileHeader& h) { h.schema_offset = static_cast<uint32_t>(tiny.bytes.size() - 2); }),
         Action::OPEN, {}, msg::kKeyReferencePastEnd},
        {"key reference magic", false, flip(&TinyFile::kr_offset, 0), Action::OPEN, {},
         msg::kBadKeyReferenceMagic},
        {"no secret key", false, nullptr, Action::QUERY_WITHOUT_KEY, {}, kNeedsKey},
        {"no secret key, no matching row", false, nullptr, Action::QUERY_WITHOUT_KEY, 9, ""},
        {"wrong secret key", false, nullptr, Action::QUERY_WITH_WRONG_KEY, {}, kGcmFailed},
        {"tampered ciphertext of a matching row", false, flip(&TinyFile::slots, TinyFile::kSlot + 5),
         Action::QUERY, 2, kGcmFailed},
        {"tampered tag of a matching row", false, flip(&TinyFile::slots, 2 * TinyFile::kSlot - 1),
         Action::QUERY, 2, kGcmFailed},
        {"tampered slot of a row that does not match", false,
         flip(&TinyFile::slots, TinyFile::kSlot + 5), Action::QUERY, 1, ""},
        {"manifest entry missing (checked before the key)", false,
         [](Bytes& b, const TinyFile& t) {
             // The 4 skips the entry count. The one entry now names page 7, so the lookup for page
             // 0 finds none, and running without a key shows that this is reported before the key
             // is asked for.
             edit_record<YalmManifestEntry>(b, t.manifest + 4, [](YalmManifestEntry& e) { e.page_index = 7; });
         },
         Action::QUERY_WITHOUT_KEY, {}, msg::kManifestEntryNotFound},
        {"manifest count past the end", false,
         [](Bytes& b, const TinyFile& t) { put_u32_at(b, t.manifest, 1000); }, Action::OPEN, {},
         msg::kManifestPastEnd},
        {"manifest count near 2^32", false,
         [](Bytes& b, const TinyFile& t) { put_u32_at(b, t.manifest, 0xFFFFFFFFu); }, Action::OPEN, {},
         msg::kManifestPastEnd},
        {"statistics count past the end", false,
         [](Bytes& b, const TinyFile& t) { put_u32_at(b, t.stats, 1000); }, Action::OPEN, {},
         msg::kStatisticsPastEnd},
        {"statistics offset in the footer", false,
         footer([&](YalmFooterHeader& f) { f.stats_offset = static_cast<uint32_t>(tiny.bytes.size() - 2); }),
         Action::OPEN, {}, msg::kStatisticsPastEnd},
        {"stats_offset 0: no statistics", false,
         footer([](YalmFooterHeader& f) { f.stats_offset = 0; }), Action::QUERY, 2, ""},
        {"footer counts are not consulted", false,
         footer([](YalmFooterHeader& f) {
             f.manifest_entry_count = 9;
             f.pqc_column_count = 7;
             f.pages_per_rg = 1;
         }),
         Action::QUERY, {}, ""},
        {"offset table after the manifest", false,
         footer([](YalmFooterHeader& f) { f.offset_table_offset = f.manifest_offset + 32; }),
         Action::OPEN, {}, msg::kOffsetTableOutOfRange},
        {"manifest offset inside the footer", false,
         footer([&](YalmFooterHeader& f) { f.manifest_offset = tiny.bytes.size() - 20; }),
         Action::OPEN, {}, msg::kOffsetTableOutOfRange},
        {"section 2 beyond the tail", false,
         [](Bytes& b, const TinyFile& t) {
             // The offset table ends where the manifest begins and has one entry of 32 bytes here,
             // so that entry lies 32 bytes before the manifest.
             edit_record<YalmRGOffsetEntry>(b, t.manifest - 32, [&](YalmRGOffsetEntry& e) {
                 e.section2_offset = t.manifest;
             });
         },
         Action::OPEN, {}, msg::kOffsetEntryOutOfRange},
        {"section 1 before its header", false,
         [](Bytes& b, const TinyFile& t) {
             edit_record<YalmRGOffsetEntry>(b, t.manifest - 32, [](YalmRGOffsetEntry& e) {
                 // Leaves section 1 starting inside the row group header that stands before it,
                 // which the check of the offset entries catches when the file is opened.
                 e.section1_offset = e.file_byte_offset + 27;
             });
         },
         Action::OPEN, {}, msg::kOffsetEntryOutOfRange},
        {"row count above 100000", false,
         [](Bytes& b, const TinyFile& t) {
             // One above the limit. The offset table is still right, so the count is refused when
             // the query reads the row group header, not when the file is opened.
             edit_record<YalmRowGroupHeader>(b, t.rg_header, [](YalmRowGroupHeader& h) { h.row_count = 100001; });
         },
         Action::QUERY, {}, msg::kRowGroupRowCountTooLarge},
        {"row count above the chunks'", false,
         [](Bytes& b, const TinyFile& t) {
             // Within the limit, so a later check has to catch it: four rows would need 16 bytes
             // of ids and the chunk holds 12.
             edit_record<YalmRowGroupHeader>(b, t.rg_header, [](YalmRowGroupHeader& h) { h.row_count = 4; });
         },
         Action::QUERY, {}, msg::kChunkLengthMismatch},
        {"page header row count", false, page_header([](YalmPageHeader& p) { p.row_count = 2; }),
         Action::QUERY, {}, msg::kPageHeaderMismatch},
        {"page header width", false, page_header([](YalmPageHeader& p) { p.max_plaintext_len = 255; }),
         Action::QUERY, {}, msg::kPageHeaderMismatch},
        {"page header row count 5000", false, page_header([](YalmPageHeader& p) { p.row_count = 5000; }),
         Action::QUERY, {}, msg::kPageRowCountTooLarge},
        {"page count 26", false, page_count(26), Action::QUERY, {}, msg::kPageCountTooLarge},
        {"page count 2", false, page_count(2), Action::QUERY, {},
         msg::kPageCountMismatch},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TinyFile& base = c.empty_file ? empty : tiny;
        Bytes image = base.bytes;
        if (c.edit) c.edit(image, base);
        std::optional<yalm::ErrorKind> kind;
        EXPECT_EQ(outcome(dir, image, c.action, c.where_id, &kind), c.message);
        // The kind must agree with the text. For a case that succeeds, kind stays empty and
        // kind_of gives none for an empty message, so both sides match.
        EXPECT_EQ(kind, kind_of(c.message));
    }
}

TEST(ReaderErrors, EveryFooterByteIsChecked) {
    TempDir dir;
    for (bool with_rows : {false, true}) {
        const TinyFile tiny = make_tiny_file(dir, with_rows);
        // One bit is flipped in one footer byte at a time, in the file with rows and in the one
        // without. The first four bytes hold the magic, which is tested ahead of the checksum, so
        // they give a different message from the rest.
        for (size_t i = 0; i < YalmFooterHeader::SIZE; ++i) {
            SCOPED_TRACE("footer byte " + std::to_string(i));
            Bytes image = tiny.bytes;
            image[image.size() - YalmFooterHeader::SIZE + i] ^= 0x20;
            EXPECT_EQ(outcome(dir, image, Action::OPEN),
                      i < 4 ? msg::kBadFooterMagic
                            : msg::kFooterChecksum);
        }
    }
}

TEST(ReaderErrors, MissingFile) {
    const std::string path = "/nonexistent-dir/none.yalm";
    try {
        YalmReader reader(path);
        FAIL() << "opened a missing file";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), msg::cannot_open(path));
    }
}

// ---------------------------------------------------------------------------
// Layout damage: a file of two row groups (id INT32, name STRING, n INT64
// nullable, ssn PQC) changed in ways that only its layout shows. Each is
// refused, by a query of every row and by a query whose filter reads the
// damaged row group.
// ---------------------------------------------------------------------------

struct TwoGroupFile {
    // Offsets are taken from the intact file and applied to copies. Those of the tail, the
    // manifest and the statistics stay right after swap_row_groups too, since exchanging the
    // groups does not change the length of the file.
    Bytes bytes;
    std::vector<uint64_t> column_at;  // file offset of each column's entry in the schema block
    std::vector<YalmRGOffsetEntry> offsets;
    uint64_t tail = 0;                // offset table
    uint64_t manifest = 0, stats = 0;  // their first entries
    size_t manifest_entries = 0, stat_entries = 0;
    // Section 1 chunk heads of row group 0, in file order.
    std::vector<uint64_t> chunk_at;
    std::vector<uint64_t> chunk_len;
};

YalmSchema two_group_schema() {
    return make_schema({column("id", YalmColumnType::INT32), column("name", YalmColumnType::STRING),
                        column("n", YalmColumnType::INT64, false, 0, true),
                        column("ssn", YalmColumnType::STRING, true, 16)});
}

TwoGroupFile make_two_group_file(const TempDir& dir) {
    const std::string path = dir.path("two-groups.yalm");
    RowGroupInput g0, g1;
    g0.rows = 3;
    g0.structural = {pack_int32_column({1, 2, 3}), pack_string_column({"a", "bb", ""}),
                     pack_int64_column({10, 0, 30})};
    // An empty vector goes to a column without a validity bitmap. n is the nullable one, and it is
    // null in row 1, where the packed 0 is a filler; the second group gives no validity lists at
    // all.
    g0.validity = {{}, {}, {true, false, true}};
    g0.pqc = {{"s1", "s2", "s3"}};
    g1.rows = 2;
    g1.structural = {pack_int32_column({4, 5}), pack_string_column({"d", "e"}), pack_int64_column({40, 50})};
    g1.pqc = {{"s4", "s5"}};
    write_table(path, two_group_schema(), {g0, g1});

    TwoGroupFile f;
    f.bytes = read_file(path);
    YalmReader reader(path);
    // The 2 skips the column count at the start of the schema block. Each entry is 8 fixed bytes
    // plus the name, so the entries for id, name, n and ssn start 2, 12, 24 and 33 bytes into the
    // block.
    uint64_t at = reader.file_header().schema_offset + 2;
    for (const YalmColumnSchema& c : reader.schema().columns) {
        f.column_at.push_back(at);
        at += 8 + c.name.size();
    }
    f.offsets = reader.row_group_offsets();
    f.tail = reader.footer().offset_table_offset;
    f.manifest = reader.footer().manifest_offset + YALM_TABLE_COUNT_SIZE;
    f.stats = reader.footer().stats_offset + YALM_TABLE_COUNT_SIZE;
    f.manifest_entries = reader.manifest().size();
    f.stat_entries = reader.stats().size();
    // Walks the three clear chunks, each found from the length in the head of the one before. ssn
    // has no chunk here, as its values are in section 2 and none can be missing.
    uint64_t pos = f.offsets[0].section1_offset;
    for (int c = 0; c < 3; ++c) {
        f.chunk_at.push_back(pos);
        f.chunk_len.push_back(uint64_t{YalmChunkPrefix::decode(f.bytes.data() + pos).byte_len});
        pos += YalmChunkPrefix::SIZE + f.chunk_len.back();
    }
    return f;
}

// Who follows row group 1's bytes to the front of the file (and row group
// 0's behind them).
enum class Relabel {
    NOTHING,         // every number stays: entries keep their labels
    TABLE,           // the offset table numbers the places 0, 1
    TABLE_AND_FILE,  // so do the headers, the manifest and the statistics
};

// The two row groups swapped in place; the offset table lists them in file
// order or, when `label_order`, by label.
Bytes swap_row_groups(const TwoGroupFile& f, Relabel relabel, bool label_order) {
    // Builds the image as front part, group 1, group 0, tail. The two groups trade places within
    // the same span, so what comes before a and what starts at the tail keep their offsets.
    const uint64_t a = f.offsets[0].file_byte_offset, b = f.offsets[1].file_byte_offset;
    Bytes out(f.bytes.begin(), f.bytes.begin() + a);
    out.insert(out.end(), f.bytes.begin() + b, f.bytes.begin() + f.tail);
    out.insert(out.end(), f.bytes.begin() + a, f.bytes.begin() + b);
    out.insert(out.end(), f.bytes.begin() + f.tail, f.bytes.end());

    // Group k now starts at new_start[k]; its offsets move with it.
    const uint64_t new_start[2] = {a + (f.tail - b), a};
    YalmRGOffsetEntry moved[2];
    for (int k = 0; k < 2; ++k) {
        const YalmRGOffsetEntry& old = f.offsets[k];
        const uint64_t to = new_start[k];
        // Section offsets are taken relative to the start of their group and rebased, both in the
        // table entry and in the header. The swap itself then leaves these offsets right, and the
        // labels and the table order are what a case puts to the test.
        moved[k] = old;
        moved[k].file_byte_offset = to;
        moved[k].section1_offset = to + (old.section1_offset - old.file_byte_offset);
        moved[k].section2_offset = to + (old.section2_offset - old.file_byte_offset);
        // After the swap group 0 stands second and group 1 first, so the number of a place is the
        // opposite of the old label.
        const uint32_t place = k == 0 ? 1 : 0;
        if (relabel != Relabel::NOTHING) moved[k].row_group_index = place;
        edit_record<YalmRowGroupHeader>(out, to, [&](YalmRowGroupHeader& h) {
            h.section1_offset = moved[k].section1_offset;
            h.section2_offset = moved[k].section2_offset;
            if (relabel == Relabel::TABLE_AND_FILE) h.row_group_index = place;
        });
    }
    // In file order the table starts with old group 1. In label order it depends on the labels:
    // unchanged, group 0 has the lower one and comes first; relabelled, old group 1 carries label
    // 0 and comes first.
    const bool group1_first = label_order ? relabel != Relabel::NOTHING : true;
    for (int slot = 0; slot < 2; ++slot) {
        // For slot 0 this picks group 1 when group1_first holds and group 0 otherwise, and for
        // slot 1 the other one.
        const YalmRGOffsetEntry& e = moved[(slot == 0) == group1_first ? 1 : 0];
        e.encode(out.data() + f.tail + slot * YalmRGOffsetEntry::SIZE);
    }
    if (relabel == Relabel::TABLE_AND_FILE) {
        // Labels are 0 and 1, so flipping the lowest bit exchanges them. Changing the manifest and
        // the statistics along with the headers leaves a file whose group numbers agree with each
        // other.
        for (size_t i = 0; i < f.manifest_entries; ++i)
            edit_record<YalmManifestEntry>(out, f.manifest + i * YalmManifestEntry::SIZE,
                                           [](YalmManifestEntry& e) { e.row_group_index ^= 1; });
        for (size_t i = 0; i < f.stat_entries; ++i)
            edit_record<YalmRGStatEntry>(out, f.stats + i * YalmRGStatEntry::SIZE,
                                         [](YalmRGStatEntry& e) { e.row_group_index ^= 1; });
    }
    return out;
}

TEST(ReaderLayoutDamage, EveryDamageTheLayoutShowsIsRefused) {
    TempDir dir;
    const TwoGroupFile file = make_two_group_file(dir);
    // Indexes into chunk_at and chunk_len. Within this test these names hide the SampleColumn
    // ones, so NAME is 1 here and not 4.
    enum Chunk { ID, NAME, N };
    using Edit = std::function<void(Bytes&)>;
    const auto chunk_len = [&](Chunk c, int64_t delta) -> Edit {
        return [&file, c, delta](Bytes& b) {
            // A chunk head is a two-byte column number followed by an eight-byte length. The
            // length alone changes and no data moves, so the next head no longer lies where this
            // length says.
            yalm::le::put_u64(b.data() + file.chunk_at[c] + 2, file.chunk_len[c] + delta);
        };
    };
    const auto chunk_column = [&](Chunk c, uint16_t col) -> Edit {
        return [&file, c, col](Bytes& b) { yalm::le::put_u16(b.data() + file.chunk_at[c], col); };
    };
    // A schema byte of column `col`: 0 is its name length, then its name,
    // type, is_pqc, max_value_bytes (4) and nullable.
    const auto schema_byte = [&](size_t col, size_t after_name, uint8_t v) -> Edit {
        return [&file, col, after_name, v](Bytes& b) {
            const uint64_t at = file.column_at[col];
            // b[at] is the name length, read from the image itself. For id that is 2, so its type
            // is 3 bytes into the entry and its nullable flag 9.
            b[at + 1 + b[at] + after_name] = v;
        };
    };
    enum SchemaField { TYPE = 0, NULLABLE = 6 };
    const auto swapped = [&](Relabel relabel, bool label_order) -> Edit {
        return [&file, relabel, label_order](Bytes& b) { b = swap_row_groups(file, relabel, label_order); };
    };
    const std::string kLength = msg::kChunkLengthMismatch;
    const std::string kOrder = msg::kChunkOutOfOrder;
    const std::string kCells = msg::kStringCellsMismatch;
    const std::string kType = msg::kUnknownTypeCode;
    const std::string kTable = msg::kOffsetEntriesOutOfOrder;
    const std::string kHeader = msg::kRowGroupHeaderMismatch;
    struct Case {
        const char* name;
        Edit edit;
        std::string message;
    };
    // Which message appears depends on what can be checked first. The id chunk must be 3 × 4 = 12
    // bytes, so a wrong length shows at once, as it does for n. The row count does not fix the
    // length of a string chunk, so a wrong length for name surfaces at the following head, read
    // from the wrong place. The nullable flag works on the expected size: setting it on id asks
    // for a bitmap that is not there, and clearing it on n leaves one too many.
    const std::vector<Case> cases = {
        {"id chunk one byte short", chunk_len(ID, -1), kLength},
        {"id chunk one byte long", chunk_len(ID, +1), kLength},
        {"id chunk one value short", chunk_len(ID, -4), kLength},
        {"nullable n chunk one byte short", chunk_len(N, -1), kLength},
        {"nullable n chunk one value long", chunk_len(N, +8), kLength},
        {"name chunk one byte short", chunk_len(NAME, -1), kOrder},
        {"name chunk one byte long", chunk_len(NAME, +1), kOrder},
        {"id chunk names name", chunk_column(ID, 1), kOrder},
        {"name chunk names ssn", chunk_column(NAME, 3), kOrder},
        {"name chunk names n", chunk_column(NAME, 2), kOrder},
        {"n chunk names a column past the schema", chunk_column(N, 9), kOrder},
        {"id and name chunks swapped",
         [&](Bytes& b) {
             // Moves both chunks whole, heads included, within the same bytes. Each one is well
             // formed by itself and the third keeps its place, so their order is all that is
             // wrong.
             const uint64_t id = file.chunk_at[ID], name = file.chunk_at[NAME];
             const uint64_t end = file.chunk_at[N];
             Bytes both(b.begin() + name, b.begin() + end);
             both.insert(both.end(), b.begin() + id, b.begin() + name);
             std::copy(both.begin(), both.end(), b.begin() + id);
         },
         kOrder},
        {"nullable flag set on id", schema_byte(0, NULLABLE, 1), kLength},
        {"nullable flag cleared on n", schema_byte(2, NULLABLE, 0), kLength},
        {"nullable flag set on name", schema_byte(1, NULLABLE, 1), kCells},
        {"id typed INT64", schema_byte(0, TYPE, 2), kLength},
        {"type code 0 on id", schema_byte(0, TYPE, 0), kType},
        {"type code 7 on name", schema_byte(1, TYPE, 7), kType},
        {"type code 255 on the encrypted ssn", schema_byte(3, TYPE, 255), kType},
        {"row groups swapped, labels kept, table in file order", swapped(Relabel::NOTHING, false), kTable},
        {"row groups swapped, labels kept, table in label order", swapped(Relabel::NOTHING, true),
         msg::kOffsetEntryOutOfRange},
        {"row groups swapped, the table numbering the places", swapped(Relabel::TABLE, true), kHeader},
        {"labels swapped in the table",
         [&](Bytes& b) {
             // The entries stay where they are and now name groups 1 and 0, so the table is out of
             // order by its labels while its offsets are right.
             for (uint32_t k = 0; k < 2; ++k)
                 edit_record<YalmRGOffsetEntry>(b, file.tail + k * YalmRGOffsetEntry::SIZE,
                                                [k](YalmRGOffsetEntry& e) { e.row_group_index = 1 - k; });
         },
         kTable},
        {"row group 0's header says 1",
         [&](Bytes& b) {
             edit_record<YalmRowGroupHeader>(b, file.offsets[0].file_byte_offset,
                                             [](YalmRowGroupHeader& h) { h.row_group_index = 1; });
         },
         kHeader},
        // Renumbering everything the file says leaves the page keys, which
        // are bound to the number each row group was written under.
        {"row groups swapped, every number following the places", swapped(Relabel::TABLE_AND_FILE, true),
         kGcmFailed},
    };
    // Both queries must succeed on the intact file, or a refusal of the damaged copies would prove
    // nothing. Id 2 is in row group 0, the group that the chunk cases damage.
    ASSERT_EQ(outcome(dir, file.bytes, Action::QUERY), "");
    ASSERT_EQ(outcome(dir, file.bytes, Action::QUERY, 2), "");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes image = file.bytes;
        c.edit(image);
        // Guards against an edit that changes nothing, such as one that writes a value already
        // there.
        ASSERT_NE(image, file.bytes);
        EXPECT_EQ(outcome(dir, image, Action::QUERY), c.message);
        EXPECT_EQ(outcome(dir, image, Action::QUERY, 2), c.message);
    }
}

// ---------------------------------------------------------------------------
// Corruption sweep: every single-byte change and every truncation of a small
// file either fails with a runtime error or returns rows whose PQC values
// are exactly the ones written for their row_index (a missing one missing),
// and whose clear values are too unless the byte changed was one of them (the
// clear columns are not authenticated: a changed value byte is a changed
// value). The file is swept once without missing PQC values and once with
// some, so that its presence chunks are swept too.
// ---------------------------------------------------------------------------

// The process's peak resident set so far.
long peak_rss_kib() {
    // ru_maxrss is a high-water mark that does not fall when memory is freed, so growth is found
    // by comparing two readings. Linux gives it in KiB.
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// How far the sweep may raise the peak resident set. Under AddressSanitizer
// the figure mostly measures its quarantine of freed memory and its shadow,
// so there it is only reported.
constexpr long kSweepPeakGrowthLimitKib = 8 * 1024;

// Alignment padding is never parsed, so its bytes are all alike, and each
// costs a whole successful query. Under the sanitizers, where a query costs
// several times more, every 8th padding byte (and the last) is changed.
#ifdef YALM_TEST_UNDER_ASAN
constexpr size_t kPaddingStride = 8;
#else
constexpr size_t kPaddingStride = 1;
#endif

// With `compressed`, the file's clear chunks are compressed (major version
// 2), its groups large enough for that to pay; a changed byte of a
// compressed chunk must fail its frame's checks, not give other values.
// With `with_missing`, some encrypted values are missing, so the file has
// presence chunks. With `page_mode`, column b's pages are each sealed as one
// message (a version-2 file).
void sweep_corruptions(bool compressed, bool with_missing, bool page_mode = false) {
    TempDir dir;
    const std::string path = dir.path("sweep.yalm");
    YalmColumnSchema b = column("b", YalmColumnType::STRING, true, 20, with_missing);
    if (page_mode) b.pqc_mode = YalmPqcMode::PAGE;
    const YalmSchema schema = make_schema({column("id", YalmColumnType::INT32),
                                           column("a", YalmColumnType::STRING, true, 8, with_missing),
                                           column("name", YalmColumnType::STRING), b});
    // The empty group stands in the middle in both forms, so row indexes and group numbers must
    // hold across it: the last two rows are at 200000 and 200001.
    const std::vector<uint32_t> group_rows =
        compressed ? std::vector<uint32_t>{40, 0, 2} : std::vector<uint32_t>{3, 0, 2};
    // (row_index, schema index of a PQC column) -> the value written there,
    // none where it is missing.
    std::map<std::pair<uint64_t, size_t>, std::optional<std::string>> written;
    // row_index -> the clear values written there (id, name).
    std::map<uint64_t, std::pair<int32_t, std::string>> written_clear;
    std::vector<RowGroupInput> groups;
    for (uint32_t g = 0; g < group_rows.size(); ++g) {
        RowGroupInput in;
        in.rows = group_rows[g];
        std::vector<int32_t> ids;
        std::vector<std::string> names, a, b;
        std::vector<bool> a_present, b_present;
        for (uint32_t r = 0; r < in.rows; ++r) {
            const uint64_t row_index = uint64_t{g} * YALM_ROWS_PER_ROW_GROUP + r;
            // With 40 rows the ids of group 0 run from 0 to 39 and those of the last group are 20
            // and 21, so an id can occur twice. The lookups go by row_index, which is unique.
            ids.push_back(static_cast<int32_t>(g * 10 + r));
            // Four names repeat in the compressed form, which gives the codec something to shrink;
            // in the plain form each row of a group has its own.
            names.push_back("n" + std::to_string(compressed ? r % 4 : r));
            // Missing: `a` in row 1 of each group, `b` in the last group's
            // first row (a presence chunk for one column, then for both).
            a_present.push_back(!with_missing || r != 1);
            b_present.push_back(!with_missing || g + 1 != group_rows.size() || r != 0);
            a.push_back(a_present.back() ? "a" + std::to_string(g) + std::to_string(r) : "");
            b.push_back(b_present.back() ? "bb-" + std::to_string(g) + "-" + std::to_string(r) : "");
            // Keys 1 and 3 are the schema indexes of a and b. A missing value is recorded as no
            // value and not as an empty string, so returning it as present counts as an error.
            written[{row_index, 1}] = a_present.back() ? std::optional<std::string>(a.back()) : std::nullopt;
            written[{row_index, 3}] = b_present.back() ? std::optional<std::string>(b.back()) : std::nullopt;
            written_clear[row_index] = {ids.back(), names.back()};
        }
        in.structural = {pack_int32_column(ids), pack_string_column(names)};
        in.pqc = {a, b};
        // Without the lists the values all count as present and the file gets no presence chunk.
        if (with_missing) in.pqc_presence = {a_present, b_present};
        groups.push_back(in);
    }
    write_table(path, schema, groups,
                compressed ? YalmCompression{YALM_CODEC_ZSTD, YALM_ZSTD_DEFAULT_LEVEL} : YalmCompression{});
    const Bytes original = read_file(path);

    // Alignment padding is never parsed; it gets one flip per byte. Opaque
    // cryptographic bytes (value slots, KEM ciphertexts, IV bases) get two
    // flips, and the bytes the reader parses as numbers get five changes.
    enum class ByteKind : uint8_t { PARSED, OPAQUE, PADDING };
    // Everything starts as PARSED and the walk over the file takes out what is padding or opaque,
    // so a byte the walk does not mark, in a presence chunk for instance, gets the fullest set of
    // changes.
    std::vector<ByteKind> kind(original.size(), ByteKind::PARSED);
    // The bytes of the clear values themselves (not the string lengths).
    std::vector<bool> clear_value(original.size(), false);
    size_t compressed_chunks = 0;
    const auto mark = [&](uint64_t from, uint64_t len, ByteKind k) {
        std::fill(kind.begin() + from, kind.begin() + from + len, k);
    };
    {
        YalmReader reader(path);
        for (const YalmRGOffsetEntry& oe : reader.row_group_offsets()) {
            YalmRowGroupHeader h = YalmRowGroupHeader::decode(original.data() + oe.file_byte_offset);
            // The padding ends where section 2 begins, so its start is found by counting back from
            // there.
            mark(oe.section2_offset - h.section1_padding, h.section1_padding, ByteKind::PADDING);
            if (compressed || page_mode) {
                // The bytes of a chunk stored as it is are its values (and
                // string lengths); a compressed chunk has none to change.
                uint64_t chunk = oe.section1_offset;
                // The clear chunks come first, id and then name. In these files each has a coding
                // record between its head and its data; byte_len includes that record, which is
                // why its size is subtracted.
                for (int k = 0; k < 2; ++k) {
                    const YalmChunkPrefix head = YalmChunkPrefix::decode(original.data() + chunk);
                    const YalmChunkCoding coding = YalmChunkCoding::decode(original.data() + chunk + YalmChunkPrefix::SIZE);
                    const uint64_t stored = chunk + YalmChunkPrefix::SIZE + YalmChunkCoding::SIZE;
                    if (coding.flags == 0)
                        std::fill_n(clear_value.begin() + stored, head.byte_len - YalmChunkCoding::SIZE, true);
                    else
                        mark(stored, head.byte_len - YalmChunkCoding::SIZE, ByteKind::OPAQUE), ++compressed_chunks;
                    chunk += YalmChunkPrefix::SIZE + head.byte_len;
                }
            } else {
                // Without coding records the values follow the head directly: four bytes for each
                // id, then the head of the name chunk, then its cells. The length bytes of a cell
                // stay unmarked, so after a change to one of them the sweep still demands the
                // written values or an error.
                const uint64_t id_values = oe.section1_offset + YalmChunkPrefix::SIZE;
                std::fill_n(clear_value.begin() + id_values, 4 * h.row_count, true);
                uint64_t cell = id_values + 4 * h.row_count + YalmChunkPrefix::SIZE;
                for (uint32_t r = 0; r < h.row_count; ++r) {
                    const uint32_t len = yalm::StringCell::length_at(original.data() + cell);
                    std::fill_n(clear_value.begin() + cell + yalm::StringCell::LENGTH_SIZE, len, true);
                    cell += yalm::StringCell::size(len);
                }
            }
            uint64_t pos = oe.section2_offset;
            // Two runs, a and then b, so run 1 is the one that page_mode seals as a whole.
            for (int run = 0; run < 2; ++run) {
                const uint32_t pages = YalmRunPrefix::decode(original.data() + pos).page_count;
                pos += YalmRunPrefix::SIZE;
                for (uint32_t p = 0; p < pages; ++p) {
                    const YalmPageHeader ph = YalmPageHeader::decode(original.data() + pos);
                    // A sealed page (b in page mode): its header gives its length.
                    const uint64_t slots = run == 1 && page_mode
                                               ? ph.max_plaintext_len + uint64_t{YALM_AES_GCM_TAG_LEN}
                                               : uint64_t{ph.row_count} * (ph.max_plaintext_len + YALM_AES_GCM_TAG_LEN);
                    // The page header before this stretch stays PARSED. In the plain file, the
                    // page of a in group 0 has 3 × (8 + 16) = 72 opaque bytes.
                    mark(pos + YalmPageHeader::SIZE, slots, ByteKind::OPAQUE);
                    pos += YalmPageHeader::SIZE + slots;
                }
            }
        }
        ASSERT_EQ(compressed_chunks, compressed ? 2u : 0u);  // both chunks of the 40-row group
        for (size_t k = 0; k < reader.manifest().size(); ++k) {
            const uint64_t entry =
                reader.footer().manifest_offset + YALM_TABLE_COUNT_SIZE + k * YalmManifestEntry::SIZE;
            // The first 10 bytes of an entry stay PARSED; then come the KEM ciphertext and the IV
            // base as one opaque stretch.
            mark(entry + 10, YALM_ML_KEM_768_CT_LEN + YALM_IV_LEN, ByteKind::OPAQUE);
        }
    }

    const std::string case_path = dir.path("mutated.yalm");
    write_file(case_path, original);
    // Overwrites one byte in place. Opening for both reading and writing keeps the rest of the
    // file, where an output-only stream would empty it first.
    const auto put_byte = [&](size_t offset, uint8_t value) {
        std::fstream f(case_path, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(static_cast<std::streamoff>(offset));
        f.put(static_cast<char>(value));
        ASSERT_TRUE(f.good());
    };

    size_t cases = 0, failed = 0, returned_values = 0;
    // Runs one full query on the file as it stands. A runtime error is an accepted outcome and is
    // counted; another exception, or a row that differs from the record, fails the test with what
    // naming the change.
    const auto check = [&](const std::string& what, bool clear_values_kept) {
        ++cases;
        try {
            YalmReader reader(case_path);
            reader.set_secret_key(file_keys().secret_key.data());
            uint64_t s2 = 0;
            const std::vector<YalmResultRow> rows = reader.query({}, s2);
            // Taken from the schema just read, not the one written, because the changed byte may
            // lie in the schema. A column wrongly treated as encrypted then has no entry in
            // written and is reported.
            std::vector<size_t> pqc_columns;
            for (size_t c = 0; c < reader.schema().columns.size(); ++c)
                if (reader.schema().columns[c].is_pqc_encrypted) pqc_columns.push_back(c);
            for (const YalmResultRow& row : rows) {
                ASSERT_EQ(row.pqc_values.size(), pqc_columns.size()) << what;
                ASSERT_EQ(row.pqc_missing.size(), pqc_columns.size()) << what;
                for (size_t k = 0; k < pqc_columns.size(); ++k) {
                    ++returned_values;
                    // A row_index or column that was not written has no entry, which counts as a
                    // failure too. A value flagged missing must also come back empty, so the
                    // caller gets no bytes for it.
                    auto it = written.find({row.row_index, pqc_columns[k]});
                    const std::optional<std::string> got =
                        row.pqc_missing[k] ? std::nullopt : std::optional<std::string>(row.pqc_values[k]);
                    if (it == written.end() || it->second != got || (row.pqc_missing[k] && !row.pqc_values[k].empty()))
                        ADD_FAILURE() << what << ": row_index " << row.row_index << ", column "
                                      << pqc_columns[k] << " returned a value never written there";
                }
                if (!clear_values_kept) continue;
                auto it = written_clear.find(row.row_index);
                const YalmColValue* sv = row.structural_values.data();
                // Size, null flags and types are tested before std::get, which would throw on a
                // value of another type and be reported as an unexpected exception instead of a
                // wrong value.
                if (it == written_clear.end() || row.structural_values.size() != 2 || sv[0].is_null ||
                    sv[1].is_null || !std::holds_alternative<int32_t>(sv[0].value) ||
                    !std::holds_alternative<std::string>(sv[1].value) ||
                    std::get<int32_t>(sv[0].value) != it->second.first ||
                    std::get<std::string>(sv[1].value) != it->second.second)
                    ADD_FAILURE() << what << ": row_index " << row.row_index
                                  << " returned clear values never written there";
            }
        } catch (const std::runtime_error&) {
            ++failed;
        } catch (const std::exception& e) {
            ADD_FAILURE() << what << ": unexpected exception " << e.what();
        }
    };

    const auto start = std::chrono::steady_clock::now();
    // The unchanged file must pass first and give two encrypted values for each row: 10 for the 5
    // rows of the plain file, 84 for the 42 of the compressed one. Without this a sweep in which
    // all cases fail would look like a success.
    check("original", true);
    ASSERT_EQ(failed, 0u);
    ASSERT_EQ(returned_values, written.size());
    // Read after the successful query, so what a normal open and query needs is already in the
    // mark and further growth comes from the damaged files.
    const long peak_before_kib = peak_rss_kib();
    for (size_t offset = 0; offset < original.size(); ++offset) {
        // Skips a padding byte when it is off the stride and another padding byte follows, which
        // keeps the last one. With a stride of 1 the remainder is 0 and nothing is skipped.
        if (kind[offset] == ByteKind::PADDING && offset % kPaddingStride != 0 &&
            kind[offset + 1] == ByteKind::PADDING)
            continue;
        const uint8_t was = original[offset];
        // All bits flipped, the lowest bit flipped, then zero, the top bit
        // alone, and +1 (a count or length one too large).
        std::vector<uint8_t> values = {static_cast<uint8_t>(was ^ 0xFF)};
        if (kind[offset] != ByteKind::PADDING) values.push_back(was ^ 0x01);
        // Values equal to the old byte or already listed are dropped. A byte of 0x00 gets 0xFF,
        // 0x01 and 0x80, since +1 repeats 0x01; a byte of 0xFF wraps to 0x00 on +1, which the full
        // flip has already given.
        if (kind[offset] == ByteKind::PARSED)
            for (uint8_t v : {uint8_t{0x00}, uint8_t{0x80}, static_cast<uint8_t>(was + 1)})
                if (v != was && std::find(values.begin(), values.end(), v) == values.end())
                    values.push_back(v);
        for (uint8_t v : values) {
            put_byte(offset, v);
            check("offset " + std::to_string(offset) + " set to " + std::to_string(v), !clear_value[offset]);
        }
        // Puts the old byte back, so each case differs from the original in one place and the
        // truncations start from an intact file.
        put_byte(offset, was);
    }
    // Goes from one byte short down to an empty file. Each length is a prefix of the one before,
    // so the file can be cut further without being written again. The bytes that remain are
    // unchanged, so clear values are compared too.
    for (size_t len = original.size(); len-- > 0;) {
        std::filesystem::resize_file(case_path, len);
        check("truncated to " + std::to_string(len), true);
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const long peak_growth_kib = peak_rss_kib() - peak_before_kib;
    std::printf("corruption sweep%s%s: %zu-byte file, %zu cases, %zu failed, %zu values returned, "
                "%.1f s, peak RSS grew by %ld KiB\n",
                compressed ? " (compressed)" : "", page_mode ? " (page mode)" : "", original.size(), cases, failed, returned_values, seconds,
                peak_growth_kib);
#ifndef YALM_TEST_UNDER_ASAN
    // No case may make the reader allocate far beyond what the file holds.
    EXPECT_LT(peak_growth_kib, kSweepPeakGrowthLimitKib);
#endif
}

// The parameter is with_missing: false sweeps a file without presence chunks, true one with them.
class ReaderCorruption : public ::testing::TestWithParam<bool> {};

TEST_P(ReaderCorruption, EveryByteFlipAndTruncationFailsCleanlyOrReturnsWrittenValues) {
    sweep_corruptions(false, GetParam());
}

INSTANTIATE_TEST_SUITE_P(WithAndWithoutMissingValues, ReaderCorruption, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             // Gives the two instances readable names in place of the numbers
                             // googletest would use.
                             return info.param ? "PresenceChunks" : "EveryValuePresent";
                         });

TEST(ReaderCompressedCorruption, EveryByteFlipAndTruncationOfACompressedFileFailsCleanlyOrReturnsWrittenValues) {
    // Missing values are switched on as well, so the 40-row group has compressed chunks and a
    // presence chunk together.
    sweep_corruptions(true, true);
}

// Sealed pages, compressed where that pays (the 40-row group's) and stored
// where it does not.
TEST(ReaderSealedPageCorruption, EveryByteFlipAndTruncationOfAPageModeFileFailsCleanlyOrReturnsWrittenValues) {
    // Column a keeps one slot per value while b is sealed by page, so both ways of storing
    // encrypted values are swept in one file.
    sweep_corruptions(true, true, true);
}

}  // namespace
