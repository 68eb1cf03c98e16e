// The crash-recovery journal: a row group that failed part-way leaves no
// record, a file recovered from a copy taken between row groups is the file
// finalize() would have written, and a journal of another file, or one a
// live writer holds, is refused. Recovery reads the journal a record at a
// time and can be interrupted between records.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "id_secret_table.h"
#include "reader_test_support.h"
#include "yalm_coding.h"
#include "yalm_journal.h"
#include "yalm_messages.h"
#include "yalm_sign.h"
#include "yalm_signature.h"

namespace {

using namespace yalm_reader_test;

struct Interrupted {};

const uint8_t kKeyId[16] = {0x6a, 0x6e, 0x6c};

using id_secret_table::group;
using id_secret_table::schema;
using id_secret_table::secret;

void write(YalmWriter& w, const RowGroupInput& g) { w.write_row_group(g.rows, g.structural, g.pqc, g.validity); }

// Copies the file and its journal as a crash would leave them.
std::string crash_copy(const TempDir& dir, const std::string& path, const std::string& name) {
    const std::string copy = dir.path(name);
    std::filesystem::copy_file(path, copy);
    std::filesystem::copy_file(path + yalm::kJournalSuffix, copy + yalm::kJournalSuffix);
    return copy;
}

void expect_ids(const std::string& path, const std::vector<std::pair<int32_t, uint32_t>>& groups) {
    YalmReader reader(path);
    reader.set_secret_key(file_keys().secret_key.data());
    uint64_t s2 = 0;
    const std::vector<YalmResultRow> rows = reader.query({}, s2);
    size_t k = 0;
    for (const auto& [first, count] : groups)
        for (uint32_t r = 0; r < count; ++r, ++k) {
            ASSERT_LT(k, rows.size());
            ASSERT_EQ(rows[k].int32_values.at(0), first + static_cast<int32_t>(r));
            ASSERT_EQ(rows[k].pqc_values.at(0), secret(first + static_cast<int32_t>(r)));
        }
    EXPECT_EQ(k, rows.size());
}

TEST(Journal, RecoveryKeepsTheRowGroupsWrittenAndNothingOfAFailedOne) {
    TempDir dir;
    const std::string path = dir.path("t.yalm");
    YalmWriter writer(path, schema(), kKeyId, file_keys().public_key.data(), journalled(path, false));

    // Nothing written yet: a file of no row groups.
    const yalm::RecoveryResult empty = yalm::recover_file(crash_copy(dir, path, "c0.yalm"), dir.path("c0.yalm") + yalm::kJournalSuffix);
    EXPECT_EQ(empty.row_groups, 0u);
    expect_ids(dir.path("c0.yalm"), {});

    write(writer, group(0, 100));
    // A row group that fails after two of its three pages are written.
    long pages = 0;
    writer.set_interruption_check([&pages] {
        if (++pages == 3) throw Interrupted{};
    });
    const RowGroupInput big = group(1000, 3 * YALM_ROWS_PER_PAGE - 5);
    EXPECT_THROW(write(writer, big), Interrupted);
    writer.set_interruption_check({});
    const std::string c1 = crash_copy(dir, path, "c1.yalm");
    const yalm::RecoveryResult r1 = yalm::recover_file(c1, c1 + yalm::kJournalSuffix);
    EXPECT_EQ(r1.row_groups, 1u);
    EXPECT_EQ(r1.rows, 100u);
    EXPECT_GT(r1.file_bytes_before, r1.data_end) << "the failed row group's bytes are cut off";
    EXPECT_EQ(r1.records_dropped, 0u);
    expect_ids(c1, {{0, 100}});

    write(writer, group(5000, 7));
    const std::string c2 = crash_copy(dir, path, "c2.yalm");
    writer.finalize();
    const yalm::RecoveryResult r2 = yalm::recover_file(c2, c2 + yalm::kJournalSuffix);
    EXPECT_EQ(r2.row_groups, 2u);
    EXPECT_EQ(r2.rows, 107u);
    EXPECT_EQ(read_file(c2), read_file(path)) << "the file finalize() wrote";
    // Recovering again (a crash during recovery) gives the same file.
    yalm::recover_file(c2, c2 + yalm::kJournalSuffix);
    EXPECT_EQ(read_file(c2), read_file(path));

    writer.remove_journal();
    EXPECT_FALSE(std::filesystem::exists(path + yalm::kJournalSuffix));
}

TEST(Journal, RowGroupsMissingFromTheFileAreDropped) {
    TempDir dir;
    const std::string path = dir.path("t.yalm");
    // Not durable: each record is in the journal when its row group's call
    // returns (a durable writer's last one may still be on its way).
    YalmWriter writer(path, schema(), kKeyId, file_keys().public_key.data(), journalled(path, false));
    write(writer, group(0, 10));
    write(writer, group(10, 10));
    const std::string copy = crash_copy(dir, path, "c.yalm");
    // The file lost the end of its last row group (written without syncing,
    // say) while its record survived.
    std::filesystem::resize_file(copy, std::filesystem::file_size(copy) - 1);
    const yalm::RecoveryResult r = yalm::recover_file(copy, copy + yalm::kJournalSuffix);
    EXPECT_EQ(r.row_groups, 1u);
    EXPECT_EQ(r.records_dropped, 1u);
    expect_ids(copy, {{0, 10}});
}

TEST(Journal, AJournalOfAnotherFileOrOfALiveWriterIsRefused) {
    TempDir dir;
    const std::string a = dir.path("a.yalm"), b = dir.path("b.yalm");
    YalmWriter wa(a, schema(), kKeyId, file_keys().public_key.data(), journalled(a, false));
    YalmWriter wb(b, schema(), kKeyId, file_keys().public_key.data(), journalled(b, false));
    write(wa, group(0, 3));
    write(wb, group(0, 3));

    const Bytes before = read_file(a);
    EXPECT_EQ(error_of([&] { yalm::recover_file(a, b + yalm::kJournalSuffix); }), yalm::msg::kJournalOtherFile);
    EXPECT_EQ(read_file(a), before) << "a refused recovery leaves the file as it was";

    EXPECT_EQ(error_of([&] {
                  yalm::JournalWriter again(a + yalm::kJournalSuffix, ::open(a.c_str(), O_RDONLY | O_CLOEXEC),
                                            wa.file_uuid(), Bytes(100, 0), false);
              }),
              yalm::msg::kJournalInUse);
    EXPECT_GT(std::filesystem::file_size(a + yalm::kJournalSuffix), yalm::kJournalHeaderSize)
        << "the live writer's journal is untouched";
}

// A journal whose end is a hole of 768 MiB (what a file system may leave of
// appends it lost), or whose last prefix claims a body of nearly 4 GiB, costs
// recovery one record's worth of memory: the rest is never read.
TEST(Journal, RecoveryHoldsOneRecordWhateverTheJournalsSize) {
    constexpr uint64_t kHole = uint64_t{768} << 20;
    constexpr uint32_t kClaimedBody = 0xFFFFFFF0u;
    TempDir dir;
    const std::string path = dir.path("t.yalm");
    YalmWriter writer(path, schema(), kKeyId, file_keys().public_key.data(), journalled(path, false));
    write(writer, group(0, 10));
    write(writer, group(10, 2 * YALM_ROWS_PER_PAGE));
    const uint64_t records_end = std::filesystem::file_size(path + yalm::kJournalSuffix);
    const uint64_t bound = yalm::kJournalRecordPrefix + yalm::max_journal_record_body(schema());

    for (const bool claims_a_huge_body : {false, true}) {
        SCOPED_TRACE(claims_a_huge_body ? "huge body claimed" : "hole");
        const std::string copy = crash_copy(dir, path, claims_a_huge_body ? "b.yalm" : "h.yalm");
        const std::string journal = copy + yalm::kJournalSuffix;
        if (claims_a_huge_body) {
            Bytes prefix(yalm::kJournalRecordPrefix, 0);
            yalm::le::FieldWriter(prefix.data()).u32(kClaimedBody).u32(0);
            Bytes bytes = read_file(journal);
            bytes.insert(bytes.end(), prefix.begin(), prefix.end());
            write_file(journal, bytes);
        }
        std::filesystem::resize_file(journal, records_end + kHole);
        const yalm::RecoveryResult r = yalm::recover_file(copy, journal);
        EXPECT_EQ(r.row_groups, 2u);
        EXPECT_EQ(r.journal_bytes_ignored, kHole);
        EXPECT_GT(r.largest_journal_read, 0u);
        EXPECT_LE(r.largest_journal_read, bound);
        expect_ids(copy, {{0, 10}, {10, 2 * YALM_ROWS_PER_PAGE}});
    }
}

// The interruption check runs before each record: whatever it throws ends
// the recovery there, with the file and its journal as they were, and a
// later recovery completes the file.
TEST(Journal, RecoveryCanBeInterruptedBetweenRecords) {
    constexpr uint32_t kGroups = 6;
    constexpr long kInterruptAt = 4;
    TempDir dir;
    const std::string path = dir.path("t.yalm");
    YalmWriter writer(path, schema(), kKeyId, file_keys().public_key.data(), journalled(path, false));
    for (uint32_t g = 0; g < kGroups; ++g) write(writer, group(static_cast<int32_t>(10 * g), 10));
    const std::string copy = crash_copy(dir, path, "c.yalm");
    const Bytes file_before = read_file(copy), journal_before = read_file(copy + yalm::kJournalSuffix);

    long calls = 0;
    const auto check = [&calls] {
        if (++calls == kInterruptAt) throw Interrupted{};
    };
    EXPECT_THROW(yalm::recover_file(copy, copy + yalm::kJournalSuffix, nullptr, 0, check), Interrupted);
    EXPECT_EQ(calls, kInterruptAt);
    EXPECT_EQ(read_file(copy), file_before);
    EXPECT_EQ(read_file(copy + yalm::kJournalSuffix), journal_before);

    calls = 0;
    EXPECT_EQ(yalm::recover_file(copy, copy + yalm::kJournalSuffix, nullptr, 0, [&calls] { ++calls; }).row_groups,
              kGroups);
    EXPECT_EQ(calls, static_cast<long>(kGroups));
}

}  // namespace

// A signing writer's file recovered with its signing key is the file
// finalize() would have written but for the signature value (signatures are
// randomized), and verifies; without the key it is unsigned; a key of the
// wrong length leaves the file as it was.
TEST(Journal, RecoveryWithASigningKeySignsTheFile) {
    TempDir dir;
    const std::string path = dir.path("t.yalm");
    const yalm::crypto::SigKeyPair signer = yalm::crypto::sig_keygen();
    YalmWriterOptions options = journalled(path, false);
    options.signing_key = signer.secret_key.data();
    options.signing_key_len = signer.secret_key.size();
    YalmWriter writer(path, schema(), kKeyId, file_keys().public_key.data(), options);
    write(writer, group(0, 10));
    write(writer, group(10, YALM_ROWS_PER_PAGE + 1));
    const std::string signed_copy = crash_copy(dir, path, "s.yalm");
    const std::string unsigned_copy = crash_copy(dir, path, "u.yalm");
    writer.finalize();

    const Bytes before = read_file(signed_copy);
    EXPECT_THROW(yalm::recover_file(signed_copy, signed_copy + yalm::kJournalSuffix, signer.secret_key.data(),
                                    signer.secret_key.size() - 1),
                 std::runtime_error);
    EXPECT_EQ(read_file(signed_copy), before);

    yalm::recover_file(signed_copy, signed_copy + yalm::kJournalSuffix, signer.secret_key.data(),
                       signer.secret_key.size());
    Bytes recovered = read_file(signed_copy);
    const Bytes finalized = read_file(path);
    ASSERT_EQ(recovered.size(), finalized.size());
    const size_t value_at = yalm::signature::block_offset(finalized.size()) + yalm::signature::FIXED_LEN;
    std::copy(finalized.begin() + value_at, finalized.begin() + value_at + yalm::crypto::ML_DSA_65_SIG_LEN,
              recovered.begin() + value_at);
    EXPECT_EQ(recovered, finalized);
    YalmReader(signed_copy).verify_signature(signer.public_key.data(), signer.public_key.size());
    expect_ids(signed_copy, {{0, 10}, {10, YALM_ROWS_PER_PAGE + 1}});

    yalm::recover_file(unsigned_copy, unsigned_copy + yalm::kJournalSuffix);
    EXPECT_FALSE(YalmReader(unsigned_copy).signature().has_value());
    expect_ids(unsigned_copy, {{0, 10}, {10, YALM_ROWS_PER_PAGE + 1}});
}

namespace {

// The step the hook fails (with EIO) the second time it comes: that of row
// group 1's record.
yalm::FlushPoint g_failing_step = yalm::FlushPoint::kDataFlush;
int g_failing_calls = 0;

int fail_second_call(yalm::FlushPoint point) { return point == g_failing_step && ++g_failing_calls == 2 ? EIO : 0; }

template <typename Call>
void expect_write_failed(Call call) {
    try {
        call();
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), yalm::msg::write_failed(EIO));
    }
}

}  // namespace

// A durable writer flushes a row group and appends its record on the
// journal's thread: a step of it that fails is raised by the next row group
// and by finalize, again at every later call, and the journal vouches for
// the row groups before it and for nothing after.
TEST(Journal, AFailedFlushOnTheJournalsThreadIsRaisedByEveryLaterCall) {
    for (const yalm::FlushPoint step :
         {yalm::FlushPoint::kDataFlush, yalm::FlushPoint::kRecordWrite, yalm::FlushPoint::kJournalFlush}) {
        SCOPED_TRACE(static_cast<int>(step));
        TempDir dir;
        const std::string path = dir.path("t.yalm");
        g_failing_step = step;
        g_failing_calls = 0;
        yalm::set_flush_hook(fail_second_call);
        YalmWriter writer(path, schema(), kKeyId, file_keys().public_key.data(), journalled(path, true));
        write(writer, group(0, 10));
        write(writer, group(10, 10));  // its record fails on the journal's thread
        expect_write_failed([&] { write(writer, group(20, 10)); });
        expect_write_failed([&] { writer.finalize(); });
        expect_write_failed([&] { write(writer, group(30, 10)); });
        yalm::set_flush_hook(nullptr);
        EXPECT_FALSE(writer.finalized());
        const std::string copy = crash_copy(dir, path, "c.yalm");
        const yalm::RecoveryResult r = yalm::recover_file(copy, copy + yalm::kJournalSuffix);
        EXPECT_EQ(r.row_groups, 1u);
        EXPECT_EQ(r.journal_bytes_ignored, 0u) << "a failed append is cut off again";
        expect_ids(copy, {{0, 10}});
    }
}
