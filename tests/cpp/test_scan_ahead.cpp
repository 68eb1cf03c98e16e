// Filtered scans on three threads or more prepare several row groups at once
// on the team. What they hand over, count and raise must be what the scan
// one group at a time gives: the same rows in the same order, the first
// error in file order, interruption checks only on the calling thread. The
// helpers read through descriptors of their own, which must name the file
// the reader opened even after its path names another.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <thread>
#include <string>
#include <vector>

#include "id_secret_table.h"
#include "reader_test_support.h"
#include "yalm_parallel.h"
#include "yalm_messages.h"

namespace {

using namespace yalm_reader_test;
using id_secret_table::group;
using id_secret_table::schema;
using id_secret_table::secret;

constexpr uint64_t kAll = std::numeric_limits<uint64_t>::max();

using Threads = yalm::ScopedDefaultThreads;

// Row groups of several pages, an empty one, one the filter's statistics
// rule out, one without a matching row, and small ones.
const std::vector<std::pair<int32_t, uint32_t>> kShape = {
    {0, 9000}, {20000, 0}, {30000, 12300}, {50000, 5}, {60000, 4097}, {-5000, 300}, {70000, 8000}, {90002, 1}};

void write_shape(const std::string& path, const YalmCompression& compression = {},
                 const std::string& prefix = "") {
    std::vector<RowGroupInput> groups;
    for (const auto& [first, count] : kShape) {
        RowGroupInput g = group(first, count);
        if (!prefix.empty())
            for (std::string& s : g.pqc[0]) s = prefix + s;
        groups.push_back(std::move(g));
    }
    write_table(path, schema(), groups, compression);
}

// id >= 0 (rules out the group of negative ids by its statistics), and a
// test per row that passes about one row in seven but none of group 3's.
YalmReader::QueryScope id_at_least_zero(YalmReader::Counts* counts) {
    YalmReader::QueryScope scope;
    yalm::FilterTerm term;
    term.col_index = 0;
    term.op = yalm::FilterOp::GE;
    term.values.resize(1);
    scope.filter.groups = {{term}};
    scope.counts = counts;
    return scope;
}
const YalmPredicate kSomeRows = where(0, [](int v) { return v % 7 == 3 && (v < 50000 || v > 50010); });

struct Scanned {
    std::vector<uint32_t> groups;
    std::vector<uint64_t> rows;
    std::vector<std::string> secrets;
    uint64_t s2 = 0;
    YalmReader::Counts counts;
};

Scanned scan_with(YalmReader& reader, int threads) {
    Threads t(threads);
    Scanned out;
    const YalmReader::QueryScope scope = id_at_least_zero(&out.counts);
    reader.scan({kSomeRows}, out.s2, 0, kAll, scope, [&](YalmReader::RowGroupColumns& g) {
        out.groups.push_back(g.row_group_index);
        for (size_t k = 0; k < g.rows.size(); ++k) {
            out.rows.push_back(uint64_t{g.row_group_index} * YALM_ROWS_PER_ROW_GROUP + g.rows[k]);
            out.secrets.emplace_back(g.pqc[0].at(k));
        }
    });
    return out;
}

class ScanAhead : public ::testing::TestWithParam<bool> {
protected:
    YalmCompression compression() const {
        YalmCompression c;
        if (GetParam()) c.codec = YALM_CODEC_ZSTD;
        return c;
    }
    TempDir dir_;
};

TEST_P(ScanAhead, HandsOverWhatTheScanOneGroupAtATimeDoes) {
    const std::string path = dir_.path("ahead.yalm");
    write_shape(path, compression());
    YalmReader reader(path);
    reader.set_secret_key(file_keys().secret_key.data());

    const Scanned one = scan_with(reader, 1);
    ASSERT_EQ(one.groups, (std::vector<uint32_t>{0, 2, 4, 6, 7}));
    for (size_t k = 0; k < one.rows.size(); ++k) {
        const int32_t id = kShape[one.rows[k] / YALM_ROWS_PER_ROW_GROUP].first +
                           static_cast<int32_t>(one.rows[k] % YALM_ROWS_PER_ROW_GROUP);
        ASSERT_EQ(id % 7, 3);
        ASSERT_EQ(one.secrets[k], secret(id));
    }
    EXPECT_EQ(one.counts.row_groups_skipped, 1u);
    for (int threads : {2, 3, 4, 9}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        for (int attempt = 0; attempt < 3; ++attempt) {
            const Scanned many = scan_with(reader, threads);
            EXPECT_EQ(many.groups, one.groups);
            EXPECT_EQ(many.rows, one.rows);
            EXPECT_EQ(many.secrets, one.secrets);
            EXPECT_EQ(many.s2, one.s2);
            EXPECT_EQ(many.counts.row_groups_skipped, one.counts.row_groups_skipped);
            EXPECT_EQ(many.counts.values_decrypted, one.counts.values_decrypted);
            EXPECT_EQ(many.counts.blocks_decoded, one.counts.blocks_decoded);
        }
    }
}

// With damage in several row groups, the error raised is the first in file
// order however the groups were spread over the threads, and no group from
// the damaged one on is handed over.
TEST_P(ScanAhead, FirstErrorInFileOrderWins) {
    const std::string path = dir_.path("ahead.yalm");
    write_shape(path, compression());
    const Bytes image = read_file(path);
    std::vector<YalmRGOffsetEntry> offsets;
    {
        YalmReader reader(path);
        offsets = reader.row_group_offsets();
    }
    // The slot of the first row of group g's first page that the filter
    // keeps: it is decrypted, and fails.
    auto tamper_slots = [&](Bytes& b, size_t g) {
        const uint32_t row = static_cast<uint32_t>((3 - kShape[g].first % 7 + 7) % 7);
        const uint64_t slot = yalm_slot_size(schema().columns[1].max_value_bytes);
        b[offsets[g].section2_offset + YalmRunPrefix::SIZE + YalmPageHeader::SIZE + row * slot + 5] ^= 1;
    };
    auto refuse_header = [&](Bytes& b, size_t g) {
        edit_record<YalmRowGroupHeader>(b, offsets[g].file_byte_offset,
                                        [](YalmRowGroupHeader& h) { h.row_count = YALM_ROWS_PER_ROW_GROUP + 1; });
    };
    // A Section 1 chunk out of column order: refused by the preparation.
    auto misnumber_chunk = [&](Bytes& b, size_t g) { b[offsets[g].section1_offset] ^= 1; };
    struct Case {
        const char* name;
        std::function<void(Bytes&)> edit;
        std::string error;
        uint32_t first_damaged;  // no group from it on is handed over
    };
    const std::vector<Case> cases = {
        {"group 0 tampered, group 2's header refused", [&](Bytes& b) { tamper_slots(b, 0); refuse_header(b, 2); },
         msg::kTagFailed, 0},
        {"group 2's chunk refused, group 4 tampered", [&](Bytes& b) { misnumber_chunk(b, 2); tamper_slots(b, 4); },
         msg::kChunkOutOfOrder, 2},
        {"group 4 tampered, group 6's chunk refused", [&](Bytes& b) { tamper_slots(b, 4); misnumber_chunk(b, 6); },
         msg::kTagFailed, 4},
        {"group 6's header refused, group 7 tampered", [&](Bytes& b) { refuse_header(b, 6); tamper_slots(b, 7); },
         msg::kRowGroupRowCountTooLarge, 6},
    };
    const std::string damaged = dir_.path("damaged.yalm");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes b = image;
        c.edit(b);
        write_file(damaged, b);
        YalmReader reader(damaged);
        reader.set_secret_key(file_keys().secret_key.data());
        for (int threads : {1, 4, 9}) {
            SCOPED_TRACE(std::to_string(threads) + " threads");
            for (int attempt = 0; attempt < 3; ++attempt) {
                Threads t(threads);
                std::vector<uint32_t> seen;
                uint64_t s2 = 0;
                std::string error;
                try {
                    reader.scan({kSomeRows}, s2, 0, kAll, id_at_least_zero(nullptr),
                                [&](YalmReader::RowGroupColumns& g) { seen.push_back(g.row_group_index); });
                } catch (const std::runtime_error& e) {
                    error = e.what();
                }
                EXPECT_EQ(error, c.error);
                for (size_t k = 0; k < seen.size(); ++k) {
                    EXPECT_LT(seen[k], c.first_damaged);
                    if (k > 0) EXPECT_LT(seen[k - 1], seen[k]);
                }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Chunks, ScanAhead, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "compressed" : "stored";
                         });

// The helpers read the file the reader opened, not whatever its path names
// by the time they run.
TEST(ScanAheadFiles, HelpersReadTheFileTheReaderOpened) {
    TempDir dir;
    const std::string path = dir.path("kept.yalm");
    const std::string other = dir.path("other.yalm");
    write_shape(path);
    write_shape(other, {}, "other-");
    YalmReader reader(path);
    reader.set_secret_key(file_keys().secret_key.data());
    const Scanned before = scan_with(reader, 1);
    ASSERT_EQ(std::rename(other.c_str(), path.c_str()), 0);
    const Scanned after = scan_with(reader, 9);
    EXPECT_EQ(after.rows, before.rows);
    EXPECT_EQ(after.secrets, before.secrets);
}

// Interruption checks run on the calling thread only; an interrupted scan
// raises what the check threw, and the reader answers the next one in full.
TEST(ScanAheadFiles, InterruptedOnTheCallingThreadOnly) {
    TempDir dir;
    const std::string path = dir.path("interrupted.yalm");
    write_shape(path);
    YalmReader reader(path);
    reader.set_secret_key(file_keys().secret_key.data());
    const Scanned whole = scan_with(reader, 1);
    struct Stop {};
    for (long at = 1;; ++at) {
        SCOPED_TRACE("interrupted at call " + std::to_string(at));
        long calls = 0;
        bool other_thread = false;
        const std::thread::id caller = std::this_thread::get_id();
        reader.set_interruption_check([&] {
            if (std::this_thread::get_id() != caller) other_thread = true;
            if (++calls == at) throw Stop{};
        });
        bool thrown = false;
        try {
            scan_with(reader, 4);
        } catch (const Stop&) {
            thrown = true;
        }
        EXPECT_FALSE(other_thread);
        reader.set_interruption_check(nullptr);
        const Scanned again = scan_with(reader, 4);
        EXPECT_EQ(again.rows, whole.rows);
        EXPECT_EQ(again.secrets, whole.secrets);
        if (!thrown || HasFailure()) break;
        EXPECT_EQ(calls, at) << "no call after the interruption";
    }
}

}  // namespace
