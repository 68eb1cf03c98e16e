// The interruption check of long calls: a scan calls it before each row
// group and before each page its own thread decrypts, the writer before each
// page of a PQC column it writes, always on the calling thread. Whatever the
// check throws ends the call as it is (not wrapped in another error), the
// helper threads stop first, and the reader or writer goes on working: the
// next query returns every row, and an interrupted row group leaves nothing
// in the file.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "id_secret_table.h"
#include "reader_test_support.h"
#include "yalm_parallel.h"

namespace {

using namespace yalm_reader_test;

// What the check throws: deliberately not a std::runtime_error.
struct Interrupted {
    long call;
};

// A check that counts its calls, throws on call `throw_at` (never when 0)
// and notes a call from any other thread than `caller`.
struct CountingCheck {
    long calls = 0;
    long throw_at = 0;
    std::thread::id caller = std::this_thread::get_id();
    std::atomic<bool> other_thread{false};

    std::function<void()> hook() {
        return [this] {
            if (std::this_thread::get_id() != caller) other_thread = true;
            ++calls;
            if (calls == throw_at) throw Interrupted{calls};
        };
    }
};

// Runs each case with one decryption thread and with several.
class Interruption : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override { yalm::set_default_threads(static_cast<unsigned>(GetParam())); }
    void TearDown() override { yalm::set_default_threads(0); }
};

using id_secret_table::group;
using id_secret_table::schema;
using id_secret_table::secret;

// Every row of the file, checked against the ids and secrets `groups` wrote.
void expect_rows(YalmReader& reader, const std::vector<std::pair<int32_t, uint32_t>>& groups) {
    uint64_t s2 = 0;
    const std::vector<YalmResultRow> rows = reader.query({}, s2);
    size_t k = 0;
    for (const auto& [first, count] : groups) {
        for (uint32_t r = 0; r < count; ++r, ++k) {
            ASSERT_LT(k, rows.size());
            const int32_t id = first + static_cast<int32_t>(r);
            ASSERT_EQ(rows[k].int32_values.at(0), id);
            ASSERT_EQ(rows[k].pqc_values.at(0), secret(id));
        }
    }
    EXPECT_EQ(k, rows.size());
}

TEST_P(Interruption, ScanStopsAndTheReaderGoesOn) {
    TempDir dir;
    const std::string path = dir.path("long.yalm");
    // Several pages per group, and an empty group in between.
    const std::vector<std::pair<int32_t, uint32_t>> shape = {{0, 9000}, {20000, 0}, {30000, 12300}, {50000, 5}};
    std::vector<RowGroupInput> groups;
    for (const auto& [first, count] : shape) groups.push_back(group(first, count));
    write_table(path, schema(), groups);

    YalmReader reader(path);
    reader.set_secret_key(file_keys().secret_key.data());
    CountingCheck clean;
    reader.set_interruption_check(clean.hook());
    expect_rows(reader, shape);
    // Once per row group, and once per page the calling thread decrypts: all
    // of them (3 + 4 + 1) when it is the only thread.
    if (GetParam() == 1)
        EXPECT_EQ(clean.calls, 4 + 8);
    else
        EXPECT_GE(clean.calls, 4);
    EXPECT_FALSE(clean.other_thread);

    // With helpers the calling thread decrypts a varying share of the pages,
    // so the number of calls varies: interrupt at every call until a query
    // no longer makes that many.
    long interrupted = 0;
    for (long at = 1;; ++at) {
        SCOPED_TRACE("interrupted at call " + std::to_string(at));
        CountingCheck check;
        check.throw_at = at;
        reader.set_interruption_check(check.hook());
        std::vector<uint32_t> handed_over;
        uint64_t s2 = 0;
        bool thrown = false;
        try {
            reader.scan({}, s2, 0, std::numeric_limits<uint64_t>::max(), {},
                        [&](YalmReader::RowGroupColumns& g) { handed_over.push_back(g.row_group_index); });
        } catch (const Interrupted& e) {
            thrown = true;
            EXPECT_EQ(e.call, at);
        }
        EXPECT_FALSE(check.other_thread);
        if (!thrown) break;
        ++interrupted;
        EXPECT_EQ(check.calls, at) << "no call after the interruption";
        // The same reader answers the next query in full.
        CountingCheck after;
        reader.set_interruption_check(after.hook());
        expect_rows(reader, shape);
        if (HasFatalFailure()) return;
    }
    EXPECT_GE(interrupted, GetParam() == 1 ? 12 : 4);
}

TEST_P(Interruption, InterruptedRowGroupLeavesNothingBehind) {
    TempDir dir;
    // The same rows written without an interruption, for the size.
    const std::string reference = dir.path("reference.yalm");
    write_table(reference, schema(), {group(0, 100), group(5000, 7)});
    const uintmax_t size = std::filesystem::file_size(reference);

    const uint8_t key_id[16] = {0x69, 0x6e, 0x74};
    const RowGroupInput big = group(1000, 3 * YALM_ROWS_PER_PAGE - 5);  // three pages
    for (long at = 1; at <= 3; ++at) {
        SCOPED_TRACE("interrupted before page " + std::to_string(at - 1));
        const std::string path = dir.path("interrupted-" + std::to_string(at) + ".yalm");
        YalmWriter writer(path, schema(), key_id, file_keys().public_key.data());
        const RowGroupInput first = group(0, 100);
        writer.write_row_group(first.rows, first.structural, first.pqc, first.validity);

        CountingCheck check;
        check.throw_at = at;
        writer.set_interruption_check(check.hook());
        EXPECT_THROW(writer.write_row_group(big.rows, big.structural, big.pqc, big.validity), Interrupted);
        EXPECT_EQ(check.calls, at);
        EXPECT_FALSE(check.other_thread);
        EXPECT_EQ(writer.row_group_count(), 1u);
        EXPECT_EQ(writer.total_rows(), 100u);

        // The writer takes the next row group and closes into a file of
        // exactly the rows accepted.
        CountingCheck later;
        writer.set_interruption_check(later.hook());
        const RowGroupInput last = group(5000, 7);
        writer.write_row_group(last.rows, last.structural, last.pqc, last.validity);
        EXPECT_EQ(later.calls, 1) << "once per page written";
        writer.finalize();
        EXPECT_EQ(std::filesystem::file_size(path), size);
        YalmReader reader(path);
        reader.set_secret_key(file_keys().secret_key.data());
        EXPECT_EQ(reader.row_group_offsets().size(), 2u);
        expect_rows(reader, {{0, 100}, {5000, 7}});
        if (HasFatalFailure()) return;
    }
}

INSTANTIATE_TEST_SUITE_P(Threads, Interruption, ::testing::Values(1, 3),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::to_string(info.param) + "threads";
                         });

}  // namespace
