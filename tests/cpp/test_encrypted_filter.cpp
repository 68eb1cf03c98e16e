// Filter terms on a PQC column, evaluated by the scan itself: the column is
// decrypted for the rows the clear terms of its group keep, each value once
// per row group, and the rows that pass come back as with any filter, on one
// thread or several, through scan() and the row API alike.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "id_secret_table.h"
#include "reader_test_support.h"
#include "yalm_messages.h"
#include "yalm_parallel.h"

namespace {

using namespace yalm_reader_test;
using id_secret_table::secret;
constexpr uint16_t kId = 0, kSsn = 1;
constexpr uint64_t kAll = std::numeric_limits<uint64_t>::max();

yalm::FilterTerm term(uint16_t col, yalm::FilterOp op, std::vector<yalm::FilterValue> values) {
    yalm::FilterTerm t;
    t.col_index = col;
    t.op = op;
    t.values = std::move(values);
    return t;
}
yalm::FilterValue text(const std::string& s) {
    yalm::FilterValue v;
    v.kind = yalm::FilterValue::TEXT;
    v.s = s;
    return v;
}
yalm::FilterValue number(int64_t i) {
    yalm::FilterValue v;
    v.i = i;
    return v;
}
yalm::FilterTerm ssn_is(int32_t id) { return term(kSsn, yalm::FilterOp::EQ, {text(secret(id))}); }

// Three row groups: ids 0..8999 (three pages), 20000..24999, -5000..-4701.
constexpr uint64_t kRows = 9000 + 5000 + 300;

class EncryptedFilter : public ::testing::Test {
protected:
    void SetUp() override {
        path_ = dir_.path("t.yalm");
        using id_secret_table::group;
        write_table(path_, id_secret_table::schema(), {group(0, 9000), group(20000, 5000), group(-5000, 300)});
    }

    struct Scanned {
        std::vector<int32_t> ids;
        std::vector<std::string> ssn;
        YalmReader::Counts counts;
    };
    Scanned scan(const yalm::Filter& filter, unsigned threads, bool decrypt_ssn = true) {
        YalmReaderOptions options;
        options.threads = threads;
        YalmReader reader(path_, options);
        reader.set_secret_key(file_keys().secret_key.data());
        Scanned out;
        YalmReader::QueryScope scope;
        scope.filter = filter;
        scope.counts = &out.counts;
        if (!decrypt_ssn) scope.decrypt_columns = {true, false};
        uint64_t s2 = 0;
        reader.scan({}, s2, 0, kAll, scope, [&](YalmReader::RowGroupColumns& g) {
            for (size_t k = 0; k < g.rows.size(); ++k) {
                out.ids.push_back(yalm::le::get_i32(g.chunks[0].fixed.data() + 4 * k));
                out.ssn.emplace_back(g.pqc[0].at(k));
            }
        });
        return out;
    }

    TempDir dir_;
    std::string path_;
};

TEST_F(EncryptedFilter, KeepsTheRowsThatPassDecryptingEachValueOnce) {
    using yalm::FilterOp;
    struct Case {
        const char* name;
        yalm::Filter filter;
        std::vector<int32_t> ids;
        uint64_t decrypted;
    };
    const std::vector<Case> cases = {
        {"equality", {{{ssn_is(4100)}}}, {4100}, kRows},
        // The clear term rules out two groups by their statistics and keeps
        // the third's rows: only those are decrypted.
        {"in, after a clear term",
         {{{term(kId, FilterOp::GE, {number(20000)}),
            term(kSsn, FilterOp::IN, {text(secret(24999)), text("nope"), text(secret(20001))})}}},
         {20001, 24999}, 5000},
        {"ORed with a clear group", {{{ssn_is(7)}, {term(kId, FilterOp::LT, {number(-4997)})}}},
         {7, -5000, -4999, -4998}, kRows},
        // The second term's column is known for every row the first keeps.
        {"two terms on the column",
         {{{term(kSsn, FilterOp::IN, {text(secret(1)), text(secret(2)), text(secret(20003))}), ssn_is(2)}}},
         {2}, kRows},
        {"no value matches", {{{ssn_is(99999)}}}, {}, kRows},
        // Only == and `in` test a PQC column; any other op passes no row,
        // and nothing is decrypted for it.
        {"another op", {{{term(kSsn, FilterOp::NE, {text(secret(3))})}}}, {}, 0},
    };
    for (const Case& c : cases) {
        for (unsigned threads : {1u, 2u, 4u}) {
            SCOPED_TRACE(std::string(c.name) + ", threads " + std::to_string(threads));
            const Scanned got = scan(c.filter, threads);
            EXPECT_EQ(got.ids, c.ids);
            for (size_t k = 0; k < got.ids.size(); ++k) EXPECT_EQ(got.ssn[k], secret(got.ids[k]));
            EXPECT_EQ(got.counts.values_decrypted, c.decrypted);
        }
    }
}

TEST_F(EncryptedFilter, ColumnLeftOutOfTheResultIsStillTested) {
    const Scanned got = scan({{{ssn_is(20002)}}}, 2, /*decrypt_ssn=*/false);
    EXPECT_EQ(got.ids, std::vector<int32_t>{20002});
    EXPECT_EQ(got.ssn, std::vector<std::string>{""});
    EXPECT_EQ(got.counts.values_decrypted, kRows);
}

TEST_F(EncryptedFilter, RowApiTakesTheFilterAndItsLimit) {
    YalmReader reader(path_);
    reader.set_secret_key(file_keys().secret_key.data());
    YalmReader::QueryScope scope;
    scope.filter.groups = {{term(kSsn, yalm::FilterOp::IN, {text(secret(3)), text(secret(20001)), text(secret(1))})}};
    uint64_t s2 = 0;
    const std::vector<YalmResultRow> rows = reader.query({}, s2, 0, 2, scope);
    ASSERT_EQ(row_indexes(rows), (std::vector<uint64_t>{1, 3}));
    EXPECT_EQ(rows[1].pqc_values, std::vector<std::string>{secret(3)});
    // The predicates of the row API and the scope's PQC terms both apply.
    const std::vector<YalmResultRow> more = reader.query({where(kId, [](int v) { return v > 1; })}, s2, 0, kAll, scope);
    EXPECT_EQ(row_indexes(more), (std::vector<uint64_t>{3, YALM_ROWS_PER_ROW_GROUP + 1}));
}

TEST(ReaderOptions, ThreadsAreCheckedAtOpen) {
    YalmReaderOptions options;
    options.threads = yalm::kMaxThreads + 1;
    try {
        YalmReader reader("/nonexistent/never-opened.yalm", options);
        FAIL() << "opened";
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()), yalm::msg::threads_out_of_range(yalm::kMaxThreads));
    }
}

}  // namespace

// Page mode: a page is opened whole, once per query, whatever the rounds of
// the filter and the result ask of it; a point query opens one page.
TEST(SealedPageFilter, OpensEachPageItNeedsOncePerQuery) {
    using yalm::FilterOp;
    TempDir dir;
    const std::string path = dir.path("pages.yalm");
    YalmSchema schema = id_secret_table::schema();
    schema.columns[kSsn].pqc_mode = YalmPqcMode::PAGE;
    write_table(path, schema, {id_secret_table::group(0, 9000)});
    // Each page's bytes in Section 2 (ciphertext and tag), from its header.
    const Bytes file = read_file(path);
    YalmReader reader(path);
    reader.set_secret_key(file_keys().secret_key.data());
    uint64_t at = reader.row_group_offsets()[0].section2_offset + YalmRunPrefix::SIZE;
    std::vector<uint64_t> page_bytes;
    for (int p = 0; p < 3; ++p) {
        const YalmPageHeader ph = YalmPageHeader::decode(file.data() + at);
        page_bytes.push_back(ph.max_plaintext_len + YALM_AES_GCM_TAG_LEN);
        at += YalmPageHeader::SIZE + page_bytes.back();
    }
    const uint64_t all = page_bytes[0] + page_bytes[1] + page_bytes[2];
    struct Case {
        const char* name;
        yalm::Filter filter;
        std::vector<uint64_t> rows;
        uint64_t section2_bytes;
    };
    const std::vector<Case> cases = {
        {"point query on the clear column", {{{term(kId, FilterOp::EQ, {number(4100)})}}}, {4100}, page_bytes[1]},
        {"two terms on the column, then the result",
         {{{term(kSsn, FilterOp::IN, {text(secret(1)), text(secret(8999))}), ssn_is(8999)}}}, {8999}, all},
        {"rows of two pages",
         {{{term(kId, FilterOp::GE, {number(4095)}), term(kId, FilterOp::LE, {number(4096)}),
            term(kSsn, FilterOp::IN, {text(secret(4095)), text(secret(4096))})}}},
         {4095, 4096}, page_bytes[0] + page_bytes[1]},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        YalmReader::QueryScope scope;
        scope.filter = c.filter;
        uint64_t s2 = 0;
        const std::vector<YalmResultRow> rows = reader.query({}, s2, 0, kAll, scope);
        EXPECT_EQ(row_indexes(rows), c.rows);
        for (const YalmResultRow& row : rows)
            EXPECT_EQ(row.pqc_values, std::vector<std::string>{secret(static_cast<int32_t>(row.row_index))});
        EXPECT_EQ(s2, c.section2_bytes);
    }
}
