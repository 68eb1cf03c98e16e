// A disk that fails part-way through a write, at every write a writer makes
// in its life: the header, schema and key reference of the constructor,
// every part of a row group (header, Section 1, padding, Section 2, the
// header patch) and of finalisation (the tail and the header rewrite). Each
// failure must be reported as "Write failed" with the system's reason, and
// once the disk works again
// the same writer must finish a file that holds every row group accepted and
// exactly one tail.
//
// The failures come from this file's own definitions of write() and writev(),
// which take precedence over the C library's for the whole test program and
// pass every call through unless the calling thread has armed them. A size
// limit or a full device cannot make the in-place rewrites fail (they need
// no new space); a failing write call can. The constructor is also run
// against a real file size limit, in a child process.
#include <gtest/gtest.h>
#include <errno.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "reader_test_support.h"
#include "yalm_reader.h"
#include "yalm_writer.h"

namespace {

// The fault of the calling thread: writes pass until `writes_left` reaches
// 0; the write that reaches it stores half its bytes and reports that, and
// every later write fails with ENOSPC, as on a device that has just filled.
struct DiskFault {
    long writes_left = 0;
    long writes_seen = 0;
};
thread_local DiskFault* t_fault = nullptr;

// How many bytes of an `n`-byte write may go to disk: n, fewer, or -1 for
// none (the fault).
ssize_t bytes_allowed(size_t n) {
    DiskFault* f = t_fault;
    if (f == nullptr) return static_cast<ssize_t>(n);
    ++f->writes_seen;
    if (f->writes_left > 1) {
        --f->writes_left;
        return static_cast<ssize_t>(n);
    }
    if (f->writes_left == 1 && n > 1) {
        f->writes_left = 0;
        return static_cast<ssize_t>(n / 2);
    }
    f->writes_left = 0;
    return -1;
}

}  // namespace

extern "C" ssize_t write(int fd, const void* buf, size_t n) {
    const ssize_t allowed = bytes_allowed(n);
    if (allowed < 0) {
        errno = ENOSPC;
        return -1;
    }
    return syscall(SYS_write, fd, buf, static_cast<size_t>(allowed));
}

extern "C" ssize_t writev(int fd, const struct iovec* iov, int count) {
    size_t n = 0;
    for (int i = 0; i < count; ++i) n += iov[i].iov_len;
    const ssize_t allowed = bytes_allowed(n);
    if (allowed < 0) {
        errno = ENOSPC;
        return -1;
    }
    if (static_cast<size_t>(allowed) == n) return syscall(SYS_writev, fd, iov, count);
    // A short write: only the first `allowed` bytes, from as many buffers as they span.
    std::vector<struct iovec> part;
    size_t left = static_cast<size_t>(allowed);
    for (int i = 0; i < count && left > 0; ++i) {
        part.push_back({iov[i].iov_base, std::min(left, iov[i].iov_len)});
        left -= part.back().iov_len;
    }
    return syscall(SYS_writev, fd, part.data(), static_cast<int>(part.size()));
}

namespace {

using namespace yalm_reader_test;

// Arms a fault on the calling thread for as long as it lives.
class FailingDisk {
public:
    explicit FailingDisk(long fail_at_write) { fault_.writes_left = fail_at_write; t_fault = &fault_; }
    ~FailingDisk() { t_fault = nullptr; }
    FailingDisk(const FailingDisk&) = delete;
    FailingDisk& operator=(const FailingDisk&) = delete;
    bool failed() const { return fault_.writes_left == 0; }
    long writes_seen() const { return fault_.writes_seen; }

private:
    DiskFault fault_;
};

const uint8_t kKeyId[YALM_KEY_ID_LEN] = {0x66, 0x61, 0x75, 0x6c, 0x74};

// id INT32, name STRING, two PQC columns of different slot widths; the first
// row group spans two pages.
YalmSchema two_slot_widths_schema() {
    return make_schema({column("id", YalmColumnType::INT32), column("a", YalmColumnType::STRING, true, 8),
                        column("name", YalmColumnType::STRING),
                        column("b", YalmColumnType::STRING, true, 24)});
}
const std::vector<uint32_t> kGroupRows = {4097, 3};

std::string value_a(uint64_t row_index) { return "a" + std::to_string(row_index); }
std::string value_b(uint64_t row_index) { return "bb-" + std::to_string(row_index); }

RowGroupInput fault_group(uint32_t g) {
    RowGroupInput in;
    in.rows = kGroupRows[g];
    std::vector<int32_t> ids;
    std::vector<std::string> names, a, b;
    for (uint32_t r = 0; r < in.rows; ++r) {
        const uint64_t row_index = uint64_t{g} * YALM_ROWS_PER_ROW_GROUP + r;
        ids.push_back(static_cast<int32_t>(row_index));
        names.push_back("n" + std::to_string(r % 10));
        a.push_back(value_a(row_index));
        b.push_back(value_b(row_index));
    }
    in.structural = {pack_int32_column(ids), pack_string_column(names)};
    in.pqc = {a, b};
    return in;
}

// Where the fault landed.
enum class Phase { CONSTRUCTOR, ROW_GROUP, FINALIZE, NONE };

struct Session {
    Phase failed_in = Phase::NONE;
    std::string message;
    long writes = 0;  // write calls of a session without a failure
};

// Creates a writer, writes both row groups and finalises, with the disk
// failing from write `fail_at` on. The failed step is retried once the disk
// works again, and the writer carries on.
Session run_session(const std::string& path, long fail_at) {
    Session s;
    std::optional<FailingDisk> disk(std::in_place, fail_at);
    const auto note_failure = [&](Phase phase, const std::string& message) {
        s.failed_in = phase;
        s.message = message;
        disk.reset();  // the disk works again
    };

    std::optional<YalmWriter> writer;
    const std::string opened =
        error_of([&] { writer.emplace(path, two_slot_widths_schema(), kKeyId, file_keys().public_key.data()); });
    if (!opened.empty()) {
        note_failure(Phase::CONSTRUCTOR, opened);
        return s;
    }
    for (uint32_t g = 0; g < kGroupRows.size(); ++g) {
        const RowGroupInput in = fault_group(g);
        const auto write = [&] { writer->write_row_group(in.rows, in.structural, in.pqc, in.validity); };
        const std::string failed = error_of(write);
        if (failed.empty()) continue;
        note_failure(Phase::ROW_GROUP, failed);
        if (writer->row_group_count() != g) s.message += " (row group counted)";
        write();
    }
    const std::string failed = error_of([&] { writer->finalize(); });
    if (!failed.empty()) {
        note_failure(Phase::FINALIZE, failed);
        if (writer->finalized()) s.message += " (finalized)";
        writer->finalize();
    }
    if (disk) s.writes = disk->writes_seen();
    return s;
}

// Every row of both row groups, with the values written, decrypted.
void expect_complete_file(const std::string& path) {
    YalmReader reader(path);
    reader.set_secret_key(file_keys().secret_key.data());
    ASSERT_EQ(reader.row_group_offsets().size(), kGroupRows.size());
    uint64_t s2 = 0;
    const std::vector<YalmResultRow> rows = reader.query({}, s2);
    ASSERT_EQ(rows.size(), kGroupRows[0] + kGroupRows[1]);
    for (const YalmResultRow& row : rows) {
        ASSERT_EQ(row.int32_values.at(0), static_cast<int32_t>(row.row_index));
        ASSERT_EQ(row.pqc_values, (std::vector<std::string>{value_a(row.row_index), value_b(row.row_index)}));
    }
}

TEST(WriterFaults, DiskFailingAtEveryWriteIsReportedAndRecoveredFrom) {
    TempDir dir;
    const std::string reference = dir.path("reference.yalm");
    // A disk that never fails counts the writes of a whole session.
    const Session clean = run_session(reference, LONG_MAX);
    ASSERT_EQ(clean.failed_in, Phase::NONE);
    expect_complete_file(reference);
    const uintmax_t size = std::filesystem::file_size(reference);

    const std::string path = dir.path("faulty.yalm");
    std::map<Phase, long> faults;
    for (long fail_at = 1; fail_at <= clean.writes; ++fail_at) {
        SCOPED_TRACE("disk fails at write " + std::to_string(fail_at));
        const Session s = run_session(path, fail_at);
        ASSERT_NE(s.failed_in, Phase::NONE);
        ++faults[s.failed_in];
        EXPECT_EQ(s.message, msg::write_failed(ENOSPC));
        if (s.failed_in == Phase::CONSTRUCTOR) continue;
        // Nothing lost, nothing twice: as long as a run without faults.
        EXPECT_EQ(std::filesystem::file_size(path), size);
        expect_complete_file(path);
        if (HasFatalFailure()) return;
    }
    // The constructor writes header, schema block and key reference block;
    // finalisation the tail (one batch here) and then the file header.
    EXPECT_EQ(faults[Phase::CONSTRUCTOR], 3);
    EXPECT_EQ(faults[Phase::FINALIZE], 2);
    std::printf("%ld writes, each failed once: %ld in the constructor, %ld in row groups, %ld in finalize\n",
                clean.writes, faults[Phase::CONSTRUCTOR], faults[Phase::ROW_GROUP], faults[Phase::FINALIZE]);
}

// ---------------------------------------------------------------------------
// The constructor against a real file size limit (EFBIG), in a child process
// with SIGXFSZ ignored. The child runs no parallel region: the constructor
// encrypts nothing.
// ---------------------------------------------------------------------------
TEST(WriterFaults, ConstructorAgainstAFileSizeLimit) {
    TempDir dir;
    const uint64_t schema_len = yalm::serialize_schema(two_slot_widths_schema()).size();
    const uint64_t kr_start = YalmFileHeader::SIZE + schema_len;
    struct Case {
        const char* name;
        rlim_t limit;
    };
    const std::vector<Case> cases = {
        {"no room at all", 0},
        {"in the file header", 20},
        {"in the schema block", YalmFileHeader::SIZE + 5},
        {"in the key reference block", kr_start + 10},
        {"one byte short", kr_start + YalmKeyRefBlock::SIZE - 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.path("limited.yalm");
        const int rc = run_in_child([&] {
            rlimit lim{};
            getrlimit(RLIMIT_FSIZE, &lim);
            const rlim_t original = lim.rlim_cur;
            lim.rlim_cur = c.limit;
            require(setrlimit(RLIMIT_FSIZE, &lim) == 0, "setrlimit failed");
            const std::string message =
                error_of([&] { YalmWriter w(path, two_slot_widths_schema(), kKeyId, file_keys().public_key.data()); });
            require(message == msg::write_failed(EFBIG),
                    "expected " + msg::write_failed(EFBIG) + ", got: '" + message + "'");
            require(std::filesystem::file_size(path) == c.limit, "file not cut at the limit");
            // With the limit gone, the path takes a complete file.
            lim.rlim_cur = original;
            require(setrlimit(RLIMIT_FSIZE, &lim) == 0, "setrlimit failed");
            YalmWriter w(path, two_slot_widths_schema(), kKeyId, file_keys().public_key.data());
            w.finalize();
            YalmReader reader(path);
            require(reader.total_rows() == 0 && reader.row_group_offsets().empty(), "bad file after recovery");
        });
        EXPECT_EQ(rc, 0);
    }
}

}  // namespace
