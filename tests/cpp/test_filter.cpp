// The filter engine through a scan: every op over every clear type, nulls and
// NaN, integers against doubles, and the row groups that statistics skip,
// checked against a model of the semantics written here (comparisons in long
// double, which holds every int64 and every double exactly).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "reader_test_support.h"

namespace {

using namespace yalm_reader_test;
using yalm::Filter;
using yalm::FilterOp;
using yalm::FilterTerm;
using yalm::FilterValue;

constexpr uint64_t kAll = std::numeric_limits<uint64_t>::max();
constexpr int64_t kI64Min = std::numeric_limits<int64_t>::min();
constexpr int64_t kI64Max = std::numeric_limits<int64_t>::max();
constexpr int32_t kI32Min = std::numeric_limits<int32_t>::min();
constexpr int32_t kI32Max = std::numeric_limits<int32_t>::max();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kTwo53 = 9007199254740992.0;
constexpr double kTwo63 = 9223372036854775808.0;
constexpr uint32_t kGroups = 3;
constexpr uint32_t kRowsPerGroup = 4;

// Columns of the table, by schema position.
enum Col : uint16_t { I32, I64, F32, F64, D32, STR, SECRET };

// One cell as the model sees it: null, or an integer, a double or bytes.
struct Cell {
    bool null = false;
    FilterValue v;
};
Cell I(int64_t i) { return {false, {FilterValue::INT, i, 0, {}}}; }
Cell F(double f) { return {false, {FilterValue::FLOAT, 0, f, {}}}; }
Cell T(std::string s) { return {false, {FilterValue::TEXT, 0, 0, std::move(s)}}; }
const Cell N{true, {}};

// Per column, per row group, its rows; a null is stored as a zero.
const std::vector<std::vector<std::vector<Cell>>> kTable = {
    // I32
    {{I(-5), I(0), I(7), N}, {I(kI32Min), I(3), I(kI32Max), I(4)}, {I(10), I(11), N, I(13)}},
    // I64
    {{I(kI64Min), I(-1), I(0), I(1)},
     {I(int64_t{1} << 53), I((int64_t{1} << 53) + 1), N, N},
     {I(kI64Max), I(kI64Max - 1), I(int64_t{1} << 62), N}},
    // F32 (values a float holds exactly, as the column stores them)
    {{F(static_cast<double>(0.1f)), F(0.5), F(16777216.0), F(kNaN)},
     {F(-1.5), N, F(2.0), F(3.0)},
     {F(static_cast<double>(1e30f)), F(static_cast<double>(-1e30f)), F(0.0), F(1.0)}},
    // F64: a NaN first value stays the group's bound
    {{F(kNaN), F(1.0), F(2.0), N}, {F(-kInf), F(0.0), F(-0.0), F(5.0)}, {F(100.0), F(200.0), F(1e300), F(kInf)}},
    // D32
    {{I(0), I(1), I(2), I(3)}, {I(-1), I(19000), I(19001), N}, {I(20000), I(20001), I(20002), I(20003)}},
    // STR
    {{T(""), T("a"), T("ab"), N}, {T("b"), T("\xff"), T("a"), T("zz")}, {T("x"), T("y"), T("z"), T("a")}},
};

// -1, 0, 1, or 2 for unordered (a NaN, or a number against text).
int model_order(const FilterValue& a, const FilterValue& b) {
    if ((a.kind == FilterValue::TEXT) != (b.kind == FilterValue::TEXT)) return 2;
    if (a.kind == FilterValue::TEXT) {
        const int c = a.s.compare(b.s);
        return (c > 0) - (c < 0);
    }
    const long double x = a.kind == FilterValue::INT ? static_cast<long double>(a.i) : a.f;
    const long double y = b.kind == FilterValue::INT ? static_cast<long double>(b.i) : b.f;
    if (std::isnan(x) || std::isnan(y)) return 2;
    return (x > y) - (x < y);
}

bool model_in(const Cell& c, const std::vector<FilterValue>& values) {
    for (const FilterValue& v : values) {
        if (model_order(c.v, v) == 0) return true;
        if (c.v.kind == FilterValue::FLOAT && std::isnan(c.v.f) && v.kind == FilterValue::FLOAT && std::isnan(v.f))
            return true;
    }
    return false;
}

bool model_term(const Cell& c, const FilterTerm& t) {
    switch (t.op) {
        case FilterOp::IS_NULL: return c.null;
        case FilterOp::IS_NOT_NULL: return !c.null;
        case FilterOp::NOT_IN: return c.null || !model_in(c, t.values);
        default: break;
    }
    if (c.null) return false;
    if (t.op == FilterOp::IN) return model_in(c, t.values);
    const int o = model_order(c.v, t.values.at(0));
    switch (t.op) {
        case FilterOp::EQ: return o == 0;
        case FilterOp::NE: return o != 0;
        case FilterOp::LT: return o == -1;
        case FilterOp::LE: return o == -1 || o == 0;
        case FilterOp::GT: return o == 1;
        case FilterOp::GE: return o == 1 || o == 0;
        default: return false;
    }
}

// The rows (as row indexes) the model keeps.
std::vector<uint64_t> model_rows(const Filter& filter) {
    std::vector<uint64_t> out;
    for (uint32_t g = 0; g < kGroups; ++g)
        for (uint32_t r = 0; r < kRowsPerGroup; ++r) {
            bool any = filter.empty();
            for (const std::vector<FilterTerm>& group : filter.groups) {
                bool all = true;
                for (const FilterTerm& t : group) all = all && model_term(kTable[t.col_index][g][r], t);
                any = any || all;
            }
            if (any) out.push_back(uint64_t{g} * YALM_ROWS_PER_ROW_GROUP + r);
        }
    return out;
}

template <typename T, typename Get>
std::vector<T> column_values(const std::vector<Cell>& cells, Get get) {
    std::vector<T> out;
    for (const Cell& c : cells) out.push_back(c.null ? T{} : get(c.v));
    return out;
}

class FilterEngine : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir();
        path_ = dir_->path("filters.yalm");
        std::vector<RowGroupInput> groups(kGroups);
        for (uint32_t g = 0; g < kGroups; ++g) {
            RowGroupInput& in = groups[g];
            in.rows = kRowsPerGroup;
            auto ints = [](const FilterValue& v) { return v.i; };
            auto floats = [](const FilterValue& v) { return v.f; };
            std::vector<int32_t> i32, d32;
            for (int64_t v : column_values<int64_t>(kTable[I32][g], ints)) i32.push_back(static_cast<int32_t>(v));
            for (int64_t v : column_values<int64_t>(kTable[D32][g], ints)) d32.push_back(static_cast<int32_t>(v));
            std::vector<float> f32;
            for (double v : column_values<double>(kTable[F32][g], floats)) f32.push_back(static_cast<float>(v));
            in.structural = {pack_int32_column(i32),
                             pack_int64_column(column_values<int64_t>(kTable[I64][g], ints)),
                             pack_float32_column(f32),
                             pack_float64_column(column_values<double>(kTable[F64][g], floats)),
                             pack_date32_column(d32),
                             pack_string_column(column_values<std::string>(
                                 kTable[STR][g], [](const FilterValue& v) { return v.s; }))};
            for (const auto& column : kTable) {
                std::vector<bool> valid;
                for (const Cell& c : column[g]) valid.push_back(!c.null);
                in.validity.push_back(valid);
            }
            in.pqc = {{"s0", "s1", "s2", "s3"}};
        }
        write_table(path_,
                    make_schema({column("i32", YalmColumnType::INT32, false, 0, true),
                                 column("i64", YalmColumnType::INT64, false, 0, true),
                                 column("f32", YalmColumnType::FLOAT32, false, 0, true),
                                 column("f64", YalmColumnType::FLOAT64, false, 0, true),
                                 column("d32", YalmColumnType::DATE32, false, 0, true),
                                 column("str", YalmColumnType::STRING, false, 0, true),
                                 column("secret", YalmColumnType::STRING, true, 16)}),
                    groups);
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }

    // Runs `filter` (and `predicates`) and returns the row indexes, the
    // counts kept beside.
    std::vector<uint64_t> run(const Filter& filter, YalmReader::Counts& counts,
                              const std::vector<YalmPredicate>& predicates = {}) {
        YalmReader reader(path_);
        reader.set_secret_key(file_keys().secret_key.data());
        YalmReader::QueryScope scope;
        scope.filter = filter;
        scope.counts = &counts;
        uint64_t s2 = 0;
        return row_indexes(reader.query(predicates, s2, 0, kAll, scope));
    }

    static TempDir* dir_;
    static std::string path_;
};
TempDir* FilterEngine::dir_ = nullptr;
std::string FilterEngine::path_;

FilterTerm term(uint16_t col, FilterOp op, std::vector<Cell> values = {}) {
    FilterTerm t;
    t.col_index = col;
    t.op = op;
    for (Cell& c : values) t.values.push_back(std::move(c.v));
    return t;
}

struct Case {
    const char* name;
    Filter filter;
    int skipped;  // row groups the statistics rule out
};

Filter one(FilterTerm t) { return Filter{{{std::move(t)}}}; }

TEST_F(FilterEngine, EveryOpOverEveryTypeMatchesTheModelAndSkipsOnlyWhatStatisticsExclude) {
    using O = FilterOp;
    const std::vector<Case> cases = {
        // int32: bounds [-5, 7], [MIN, MAX], [10, 13]
        {"i32 == 8", one(term(I32, O::EQ, {I(8)})), 2},
        {"i32 == 7.0", one(term(I32, O::EQ, {F(7.0)})), 1},
        {"i32 == 10.5", one(term(I32, O::EQ, {F(10.5)})), 1},
        {"i32 > 13 (a max bound)", one(term(I32, O::GT, {I(13)})), 2},
        {"i32 >= 13", one(term(I32, O::GE, {I(13)})), 1},
        {"i32 < -5 (a min bound)", one(term(I32, O::LT, {I(-5)})), 2},
        {"i32 <= -5", one(term(I32, O::LE, {I(-5)})), 1},
        {"i32 < -4.5", one(term(I32, O::LT, {F(-4.5)})), 1},
        {"i32 > int64 max", one(term(I32, O::GT, {I(kI64Max)})), 3},
        {"i32 != 0 keeps no null", one(term(I32, O::NE, {I(0)})), 0},
        {"i32 in {8, 9}", one(term(I32, O::IN, {I(8), I(9)})), 2},
        {"i32 in {8, NaN}", one(term(I32, O::IN, {I(8), F(kNaN)})), 0},
        {"i32 in {}", one(term(I32, O::IN, {})), 3},
        {"i32 not in {3} keeps nulls", one(term(I32, O::NOT_IN, {I(3)})), 0},
        {"i32 is_null", one(term(I32, O::IS_NULL)), 0},
        {"i32 is_not_null", one(term(I32, O::IS_NOT_NULL)), 0},
        {"i32 == NaN", one(term(I32, O::EQ, {F(kNaN)})), 0},
        // int64 extremes against doubles: 2^63 is above every int64
        {"i64 == 2^53 as a double", one(term(I64, O::EQ, {F(kTwo53)})), 2},
        {"i64 > 2^53 as a double", one(term(I64, O::GT, {F(kTwo53)})), 1},
        {"i64 == 2^53 + 1", one(term(I64, O::EQ, {I((int64_t{1} << 53) + 1)})), 2},
        {"i64 > 2^63", one(term(I64, O::GT, {F(kTwo63)})), 3},
        {"i64 < 2^63", one(term(I64, O::LT, {F(kTwo63)})), 0},
        {"i64 == int64 max", one(term(I64, O::EQ, {I(kI64Max)})), 2},
        {"i64 >= int64 max", one(term(I64, O::GE, {I(kI64Max)})), 2},
        {"i64 < -2^63", one(term(I64, O::LT, {F(-kTwo63)})), 3},
        {"i64 <= -2^63", one(term(I64, O::LE, {F(-kTwo63)})), 2},
        {"i64 <= -inf", one(term(I64, O::LE, {F(-kInf)})), 3},
        {"i64 != 0", one(term(I64, O::NE, {I(0)})), 0},
        // float32: 0.1f is not 0.1
        {"f32 == 0.1", one(term(F32, O::EQ, {F(0.1)})), 1},
        {"f32 == 0.1f", one(term(F32, O::EQ, {F(static_cast<double>(0.1f))})), 0},
        {"f32 == 16777216", one(term(F32, O::EQ, {I(16777216)})), 1},
        {"f32 < -1e30 (a min bound)", one(term(F32, O::LT, {F(static_cast<double>(-1e30f))})), 3},
        {"f32 in {NaN}", one(term(F32, O::IN, {F(kNaN)})), 0},
        {"f32 != NaN", one(term(F32, O::NE, {F(kNaN)})), 0},
        // float64: a NaN first value blocks skipping its group
        {"f64 > 1e301", one(term(F64, O::GT, {F(1e301)})), 1},
        {"f64 == 0", one(term(F64, O::EQ, {I(0)})), 1},
        {"f64 == -0.0", one(term(F64, O::EQ, {F(-0.0)})), 1},
        {"f64 < -inf", one(term(F64, O::LT, {F(-kInf)})), 2},
        {"f64 <= -inf", one(term(F64, O::LE, {F(-kInf)})), 1},
        {"f64 >= inf", one(term(F64, O::GE, {F(kInf)})), 1},
        {"f64 == NaN", one(term(F64, O::EQ, {F(kNaN)})), 0},
        {"f64 != NaN", one(term(F64, O::NE, {F(kNaN)})), 0},
        {"f64 in {NaN, 5}", one(term(F64, O::IN, {F(kNaN), I(5)})), 0},
        {"f64 not in {NaN}", one(term(F64, O::NOT_IN, {F(kNaN)})), 0},
        {"f64 is_null", one(term(F64, O::IS_NULL)), 0},
        // date32 (day numbers)
        {"d32 >= 19001", one(term(D32, O::GE, {I(19001)})), 1},
        {"d32 == -1", one(term(D32, O::EQ, {I(-1)})), 2},
        {"d32 > 20003", one(term(D32, O::GT, {I(20003)})), 3},
        // strings: by their bytes; no statistics
        {"str == a", one(term(STR, O::EQ, {T("a")})), 0},
        {"str == empty", one(term(STR, O::EQ, {T("")})), 0},
        {"str < b", one(term(STR, O::LT, {T("b")})), 0},
        {"str > a", one(term(STR, O::GT, {T("a")})), 0},
        {"str >= 0x80 (bytes unsigned)", one(term(STR, O::GE, {T("\x80")})), 0},
        {"str in {empty, zz}", one(term(STR, O::IN, {T(""), T("zz")})), 0},
        {"str not in {a}", one(term(STR, O::NOT_IN, {T("a")})), 0},
        {"str is_not_null", one(term(STR, O::IS_NOT_NULL)), 0},
        // long lists of one kind are searched sorted, mixed ones value by value
        {"i32 in a long list",
         one(term(I32, O::IN, {I(13), I(1), I(-5), I(3), I(5), I(6), I(8), I(9), I(kI32Max), I(2)})), 0},
        {"i32 not in a long list",
         one(term(I32, O::NOT_IN, {I(13), I(1), I(-5), I(3), I(5), I(6), I(8), I(9), I(kI32Max), I(2)})), 0},
        {"f32 in a long list", one(term(F32, O::IN, {F(static_cast<double>(0.1f)), F(0.5), F(2), F(3), F(1), F(-1.5),
                                                     F(10), F(11), F(12)})), 0},
        {"f64 in a long list with NaN",
         one(term(F64, O::IN, {F(kNaN), F(-0.0), F(3), F(4), F(6), F(7), F(8), F(9), F(1e300)})), 0},
        {"f64 not in a long list",
         one(term(F64, O::NOT_IN, {F(0), F(2), F(5), F(100), F(200), F(kInf), F(-kInf), F(7), F(8)})), 0},
        {"str in a long list",
         one(term(STR, O::IN, {T("zz"), T(""), T("b"), T("q"), T("r"), T("s"), T("t"), T("u"), T("\xff")})), 0},
        {"i64 in a long mixed list",
         one(term(I64, O::IN, {I(0), I(1), F(kTwo53), I(5), I(6), I(7), I(8), I(9), I(10)})), 1},
        // groups ANDed and ORed: a group is ruled out when one term is, the
        // filter when every group is
        {"i32 > 0 and f64 < 1", Filter{{{term(I32, O::GT, {I(0)}), term(F64, O::LT, {I(1)})}}}, 1},
        {"i32 == 8 and str == a", Filter{{{term(I32, O::EQ, {I(8)}), term(STR, O::EQ, {T("a")})}}}, 2},
        {"i32 == 8 or d32 == 1", Filter{{{term(I32, O::EQ, {I(8)})}, {term(D32, O::EQ, {I(1)})}}}, 1},
        {"i32 == 8 or str == b", Filter{{{term(I32, O::EQ, {I(8)})}, {term(STR, O::EQ, {T("b")})}}}, 0},
        {"i64 > 2^63 or d32 > 20003", Filter{{{term(I64, O::GT, {F(kTwo63)})}, {term(D32, O::GT, {I(20003)})}}}, 3},
        // a term on the encrypted column: row r of each group holds "s<r>"
        {"secret in (s1, s2) and i32 == 3",
         Filter{{{term(SECRET, O::IN, {T("s1"), T("s2")}), term(I32, O::EQ, {I(3)})}}}, 1},
    };
    for (const Case& c : cases) {
        YalmReader::Counts counts;
        std::vector<uint64_t> want;
        if (c.filter.groups[0][0].col_index != SECRET) {
            want = model_rows(c.filter);
        } else {
            for (uint64_t row : model_rows(one(c.filter.groups[0][1]))) {
                const uint64_t r = row % YALM_ROWS_PER_ROW_GROUP;
                if (r == 1 || r == 2) want.push_back(row);
            }
        }
        EXPECT_EQ(run(c.filter, counts), want) << c.name;
        EXPECT_EQ(counts.row_groups_skipped, static_cast<uint64_t>(c.skipped)) << c.name;
    }
}

TEST_F(FilterEngine, EqualityPredicatesAreFilterTerms) {
    // An int32 equality given as a predicate skips row groups on their
    // statistics and is ANDed to every group of the filter.
    YalmPredicate equals;
    equals.col_index = I32;
    equals.equals = 3;
    YalmReader::Counts counts;
    EXPECT_EQ(run({}, counts, {equals}), (std::vector<uint64_t>{YALM_ROWS_PER_ROW_GROUP + 1}));
    EXPECT_EQ(counts.row_groups_skipped, 1u);

    counts = {};
    const Filter either{{{term(STR, FilterOp::EQ, {T("a")})}, {term(I64, FilterOp::EQ, {I(kI64Max)})}}};
    EXPECT_EQ(run(either, counts, {equals}), std::vector<uint64_t>{});
    EXPECT_EQ(counts.row_groups_skipped, 1u);

    // A test per row still runs beside the terms; a predicate on a column
    // the file does not have tests nothing.
    YalmPredicate beyond;
    beyond.col_index = 99;
    beyond.equals = 1;
    counts = {};
    EXPECT_EQ(run(one(term(I32, FilterOp::IS_NOT_NULL)), counts, {where(I32, [](int v) { return v > 10; }), beyond}),
              (std::vector<uint64_t>{YALM_ROWS_PER_ROW_GROUP + 2, 2 * YALM_ROWS_PER_ROW_GROUP + 1,
                                     2 * YALM_ROWS_PER_ROW_GROUP + 3}));
}

}  // namespace
