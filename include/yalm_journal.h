// The crash-recovery journal: a side file that a writer appends to after
// each complete row group, holding what the tail will need (the row group's
// offset entry, manifest entries and statistics entries), so that a file
// whose writer died before its tail can be completed from the row groups
// that are whole. recover_file() does that completion; it never decrypts.
//
// Layout (little-endian):
//   header, 72 bytes: magic "YALMJRNL", uint16 version, uint16 reserved,
//     file UUID (16), uint64 head_len (where row group 0 starts: the end of
//     the key reference block, or of the metadata block when there is one),
//     SHA-256 of the file's bytes [48, head_len) (schema, key reference and
//     metadata blocks), uint32 CRC-32 of the 68 bytes before it.
//   records, one per row group in order: uint32 body_len, uint32 CRC-32 of
//     the body, then the body: uint32 row_count, uint64 end (offset just past
//     the row group), uint64 total_rows (rows of the file up to and
//     including this row group), the 32-byte offset table entry, uint32
//     manifest count and the manifest entries, uint32 statistics count and
//     the statistics entries.
// A record that ends past the journal's end or fails its CRC is a torn
// append: it and anything after it are ignored.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "yalm_types.h"

namespace yalm {

// A journal is named after the file it describes, with this suffix.
inline constexpr char kJournalSuffix[] = ".yalm-journal";

inline constexpr uint8_t kJournalMagic[8] = {'Y', 'A', 'L', 'M', 'J', 'R', 'N', 'L'};
constexpr uint16_t kJournalVersion = 1;
constexpr size_t kJournalHeaderSize = 72;
constexpr size_t kJournalSha256Len = 32;
// body_len and the body's CRC-32 before each record's body.
constexpr size_t kJournalRecordPrefix = 8;
// row_count, end and total_rows before the offset entry of a record body.
constexpr size_t kJournalRecordFixed = 4 + 8 + 8;

// What one record says about one row group.
struct JournalRowGroup {
    uint32_t row_count = 0;
    uint64_t end = 0;
    uint64_t total_rows = 0;
    YalmRGOffsetEntry offset;
    std::vector<YalmManifestEntry> manifest;
    std::vector<YalmRGStatEntry> stats;
};

// The record of one row group, prefix included.
std::vector<uint8_t> encode_journal_record(uint32_t row_count, uint64_t end, uint64_t total_rows,
                                           const YalmRGOffsetEntry& offset, const YalmManifestEntry* manifest,
                                           size_t manifest_count, const YalmRGStatEntry* stats, size_t stats_count);

// Appends records for the file open at `data_fd` (a descriptor the journal
// takes over, also when the constructor throws), whose first `head_len`
// bytes (header, schema block, key reference block) are written. The
// journal is created (replacing one of the same name that no writer holds)
// and held under an exclusive flock for the object's lifetime, so that
// recovery can tell it from one whose writer is alive. With `durable`, each
// record is appended on a thread of the journal's own, which flushes the
// file's data to stable storage before the record, and the record after it,
// so that a record never vouches for bytes that may be lost, while the
// writer goes on with the next row group. Neither descriptor is inherited by
// programs the caller starts.
class JournalWriter {
public:
    // `create_new`: the journal must not exist yet (a writer whose file is
    // a fresh temporary), so that nothing put at its name beforehand, a
    // hard link to another file say, is ever truncated.
    JournalWriter(const std::string& journal_path, int data_fd, const uint8_t* file_uuid,
                  const std::vector<uint8_t>& head, bool durable, bool create_new = false);
    ~JournalWriter();
    JournalWriter(const JournalWriter&) = delete;
    JournalWriter& operator=(const JournalWriter&) = delete;

    // Appends one record whole, or throws leaving the journal as it was.
    // With `durable` the record is handed to the journal's thread and this
    // returns at once, after waiting for the record handed over before (see
    // wait()): a power cut then loses at most the row group whose record is
    // on its way and the one being written.
    void append(std::vector<uint8_t> record);
    // Waits until the record handed over is flushed. A flush or append of
    // that thread that failed is thrown here, by append() and by
    // file_complete(), and again by every later call: after a failed flush
    // the system may have dropped the bytes it could not write, so nothing
    // more is vouched for.
    void wait();
    // The file is complete: waits as wait() does and, with `durable`,
    // flushes the file to stable storage.
    void file_complete();
    // Removes the journal (once the file it describes is complete and in
    // place); with `durable`, then flushes its directory. Nothing if
    // already removed.
    void remove();

    const std::string& path() const { return path_; }

private:
    class Flusher;
    // Flushes (with `durable`) and appends one record; on the journal's
    // thread when there is one.
    void append_now(const std::vector<uint8_t>& record);
    void start_flusher();
    void close_fds();

    std::string path_;
    int fd_ = -1;
    int data_fd_ = -1;
    uint64_t length_ = 0;  // the flusher's while it holds a record
    bool durable_ = false;
    // The process that made the journal: a forked child has no flusher
    // thread and leaves the object as the parent's thread left it.
    pid_t owner_pid_ = 0;
    std::unique_ptr<Flusher> flusher_;  // null: appends are made at once
};

// The steps of a journal where a test can make a writer fail or die: each
// calls the hook first, on the thread that does it.
enum class FlushPoint : int {
    kDataFlush = 1,     // a row group's bytes flushed before its record
    kRecordWrite = 2,   // a record appended
    kJournalFlush = 3,  // the journal flushed after a record
    kFileFlush = 4,     // the finished file flushed
};
// Test hook: a non-zero result makes the step fail with that errno. Null
// (the default): none.
using FlushHook = int (*)(FlushPoint point);
void set_flush_hook(FlushHook hook);

// What recover_file() did.
struct RecoveryResult {
    uint32_t row_groups = 0;          // row groups kept
    uint64_t rows = 0;                // rows kept
    uint64_t file_bytes_before = 0;   // size of the file found
    uint64_t data_end = 0;            // end of the last row group kept
    uint64_t file_bytes = 0;          // size of the rebuilt file
    uint32_t records_dropped = 0;     // whole records whose row group is not whole in the file
    uint64_t journal_bytes_ignored = 0;  // a torn last record
    uint64_t largest_journal_read = 0;   // the most journal bytes held at once (one record)
};

// The longest record body a writer of `schema` writes: the fixed fields, a
// manifest entry per page of each PQC column and a statistics entry per
// structural column. The journal is read a record at a time, so this bounds
// what recovery holds of it whatever its size.
size_t max_journal_record_body(const YalmSchema& schema);

// Completes the file at `file_path` from its journal: checks that the
// journal belongs to the file (UUID and head), keeps the row groups the
// journal vouches for and whose bytes are present, cuts the file after the
// last of them, writes the tail and footer and rewrites the header's totals.
// Needs no key. Throws (std::runtime_error) on a journal that is damaged or
// belongs to another file, leaving the file untouched. The file is written
// unsigned (the tail a signing writer would have signed is gone), unless
// `signing_key` (ML_DSA_65_SK_LEN bytes, `signing_key_len`) is given: it is
// then signed with it, as a writer given that key signs. The journal is
// read one record at a time (see max_journal_record_body).
// `interruption_check`, when set, is called before each record, as by the
// reader and the writer: whatever it throws ends the call before anything
// is written.
RecoveryResult recover_file(const std::string& file_path, const std::string& journal_path,
                            const uint8_t* signing_key = nullptr, size_t signing_key_len = 0,
                            const std::function<void()>& interruption_check = {});
// The same through descriptors the caller opened (and keeps): `file_fd`
// read-write, `journal_fd` readable; `file_path` names the file in messages.
RecoveryResult recover_file(int file_fd, int journal_fd, const std::string& file_path,
                            const uint8_t* signing_key = nullptr, size_t signing_key_len = 0,
                            const std::function<void()>& interruption_check = {});

}  // namespace yalm
