// The crash-recovery journal (see yalm_journal.h): appending records while a
// file is written, and completing a file from its journal.
#include "yalm_journal.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "yalm_coding.h"
#include "yalm_messages.h"
#include "yalm_signature.h"
#include "yalm_utils.h"
#include "yalm_writer.h"

namespace yalm {

namespace {

// A journal holds KEM ciphertexts and statistics: readable by its owner only.
constexpr mode_t kJournalMode = 0600;
// The fixed fields of a record body: everything but the entries.
constexpr size_t kJournalMinBody = kJournalRecordFixed + YalmRGOffsetEntry::SIZE + 2 * YALM_TABLE_COUNT_SIZE;
// Where the CRC-32 of the journal header lies (it covers the bytes before).
constexpr size_t kJournalHeaderCrcOffset = kJournalHeaderSize - 4;

void sha256(const uint8_t* data, size_t len, uint8_t* out) {
    unsigned int out_len = 0;
    if (EVP_Digest(data, len, out, &out_len, EVP_sha256(), nullptr) != 1 || out_len != kJournalSha256Len)
        throw std::runtime_error(msg::kSha256Unavailable);
}

std::vector<uint8_t> encode_header(const uint8_t* file_uuid, const std::vector<uint8_t>& head) {
    std::vector<uint8_t> out(kJournalHeaderSize, 0);
    uint8_t digest[kJournalSha256Len];
    sha256(head.data() + YalmFileHeader::SIZE, head.size() - YalmFileHeader::SIZE, digest);
    le::FieldWriter w(out.data());
    w.bytes(kJournalMagic, sizeof(kJournalMagic)).u16(kJournalVersion).u16(0);
    w.bytes(file_uuid, YALM_UUID_LEN).u64(head.size()).bytes(digest, sizeof(digest));
    w.u32(crc32(out.data(), kJournalHeaderCrcOffset));
    return out;
}

void sync_or_throw(int fd) {
    if (::fsync(fd) != 0) throw_write_failed(errno);
}

std::atomic<FlushHook> g_flush_hook{nullptr};

// What the test hook says of `point`: 0, or the errno the step fails with.
int injected_failure(FlushPoint point) {
    const FlushHook hook = g_flush_hook.load();
    return hook != nullptr ? hook(point) : 0;
}

// fdatasync(fd) as step `point`: 0, or the errno it failed with.
int datasync(int fd, FlushPoint point) {
    const int injected = injected_failure(point);
    if (injected != 0) return injected;
    return ::fdatasync(fd) == 0 ? 0 : errno;
}

// Flushes the entries of the directory holding `path`. A file system that
// cannot sync a directory (EINVAL) has nothing more to flush there.
void sync_directory_of(const std::string& path) {
    std::string directory = std::filesystem::path(path).parent_path().string();
    if (directory.empty()) directory = ".";
    const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) throw_write_failed(errno);
    const int rc = ::fsync(fd);
    const int error = errno;
    ::close(fd);
    if (rc != 0 && error != EINVAL) throw_write_failed(error);
}

// Closes `fd` on every path out of a scope.
struct FdCloser {
    int fd;
    ~FdCloser() {
        if (fd >= 0) ::close(fd);
    }
};

// What the journal's header says about its file.
struct JournalHeader {
    uint8_t file_uuid[YALM_UUID_LEN] = {};
    uint64_t head_len = 0;
    uint8_t head_sha256[kJournalSha256Len] = {};
};

JournalHeader read_journal_header(int jfd, uint64_t journal_size) {
    uint8_t bytes[kJournalHeaderSize];
    if (journal_size < kJournalHeaderSize || !pread_all(jfd, bytes, sizeof(bytes), 0) ||
        std::memcmp(bytes, kJournalMagic, sizeof(kJournalMagic)) != 0)
        throw std::runtime_error(msg::kJournalNotAJournal);
    JournalHeader out;
    le::FieldReader h(bytes + sizeof(kJournalMagic), kJournalHeaderSize - sizeof(kJournalMagic));
    const uint16_t version = h.u16();
    h.u16();  // reserved
    h.bytes(out.file_uuid, YALM_UUID_LEN);
    out.head_len = h.u64();
    h.bytes(out.head_sha256, kJournalSha256Len);
    if (h.u32() != crc32(bytes, kJournalHeaderCrcOffset)) throw std::runtime_error(msg::kJournalNotAJournal);
    if (version != kJournalVersion) throw std::runtime_error(msg::kJournalVersion);
    constexpr uint64_t kMinHead = YalmFileHeader::SIZE + YalmKeyRefBlock::SIZE;
    if (out.head_len < kMinHead) throw std::runtime_error(msg::kJournalNotAJournal);
    return out;
}

// Where the records so far leave off: the next record must follow it.
struct RecordsSoFar {
    uint32_t count = 0;
    uint64_t end = 0;  // of the last row group (the head's end before the first)
    uint64_t total_rows = 0;
};

// The row group a whole record (its CRC checked) describes. A record whose
// fields do not add up, or that does not follow the records before it, was
// not written by a writer: refused, not taken for a torn one.
JournalRowGroup decode_record(const std::vector<uint8_t>& body, const RecordsSoFar& before) {
    le::FieldReader r(body.data(), body.size());
    const auto need = [&r](uint64_t n) {
        if (r.remaining() < n) throw std::runtime_error(msg::kJournalRecordOutOfOrder);
    };
    JournalRowGroup rg;
    need(kJournalRecordFixed + YalmRGOffsetEntry::SIZE + YALM_TABLE_COUNT_SIZE);
    rg.row_count = r.u32();
    rg.end = r.u64();
    rg.total_rows = r.u64();
    rg.offset = YalmRGOffsetEntry::decode(r.skip(YalmRGOffsetEntry::SIZE));
    const uint32_t manifest_count = r.u32();
    need(uint64_t{manifest_count} * YalmManifestEntry::SIZE + YALM_TABLE_COUNT_SIZE);
    rg.manifest.reserve(manifest_count);
    for (uint32_t i = 0; i < manifest_count; ++i)
        rg.manifest.push_back(YalmManifestEntry::decode(r.skip(YalmManifestEntry::SIZE)));
    const uint32_t stats_count = r.u32();
    need(uint64_t{stats_count} * YalmRGStatEntry::SIZE);
    rg.stats.reserve(stats_count);
    for (uint32_t i = 0; i < stats_count; ++i)
        rg.stats.push_back(YalmRGStatEntry::decode(r.skip(YalmRGStatEntry::SIZE)));
    if (r.remaining() != 0) throw std::runtime_error(msg::kJournalRecordOutOfOrder);

    const uint32_t index = before.count;
    bool follows = rg.offset.row_group_index == index && rg.offset.file_byte_offset == before.end &&
                   rg.end > before.end && rg.total_rows == before.total_rows + rg.row_count &&
                   rg.row_count <= YALM_ROWS_PER_ROW_GROUP;
    for (const auto& e : rg.manifest) follows = follows && e.row_group_index == index;
    for (const auto& e : rg.stats) follows = follows && e.row_group_index == index;
    if (!follows) throw std::runtime_error(msg::kJournalRecordOutOfOrder);
    return rg;
}

// Whether the row group `rg` (number `index`) is whole in the file: its
// bytes are there and its header is the one the record describes.
bool row_group_present(int fd, uint64_t file_size, uint32_t index, const JournalRowGroup& rg) {
    if (rg.end > file_size) return false;
    uint8_t bytes[YalmRowGroupHeader::SIZE];
    if (rg.end - rg.offset.file_byte_offset < sizeof(bytes) ||
        !pread_all(fd, bytes, sizeof(bytes), rg.offset.file_byte_offset))
        return false;
    const YalmRowGroupHeader h = YalmRowGroupHeader::decode(bytes);
    return h.row_group_index == index && h.row_count == rg.row_count &&
           h.section1_offset == rg.offset.section1_offset && h.section2_offset == rg.offset.section2_offset;
}

}  // namespace

std::vector<uint8_t> encode_journal_record(uint32_t row_count, uint64_t end, uint64_t total_rows,
                                           const YalmRGOffsetEntry& offset, const YalmManifestEntry* manifest,
                                           size_t manifest_count, const YalmRGStatEntry* stats, size_t stats_count) {
    const size_t body_len = kJournalRecordFixed + YalmRGOffsetEntry::SIZE + YALM_TABLE_COUNT_SIZE +
                            manifest_count * YalmManifestEntry::SIZE + YALM_TABLE_COUNT_SIZE +
                            stats_count * YalmRGStatEntry::SIZE;
    std::vector<uint8_t> out(kJournalRecordPrefix + body_len);
    uint8_t* body = out.data() + kJournalRecordPrefix;
    le::FieldWriter w(body);
    w.u32(row_count).u64(end).u64(total_rows);
    uint8_t* at = body + kJournalRecordFixed;
    offset.encode(at);
    at += YalmRGOffsetEntry::SIZE;
    le::FieldWriter(at).u32(static_cast<uint32_t>(manifest_count));
    at += YALM_TABLE_COUNT_SIZE;
    for (size_t i = 0; i < manifest_count; ++i, at += YalmManifestEntry::SIZE) manifest[i].encode(at);
    le::FieldWriter(at).u32(static_cast<uint32_t>(stats_count));
    at += YALM_TABLE_COUNT_SIZE;
    for (size_t i = 0; i < stats_count; ++i, at += YalmRGStatEntry::SIZE) stats[i].encode(at);
    le::FieldWriter(out.data()).u32(static_cast<uint32_t>(body_len)).u32(crc32(body, body_len));
    return out;
}

// ---------------------------------------------------------------------------
// Writing
// ---------------------------------------------------------------------------
JournalWriter::JournalWriter(const std::string& journal_path, int data_fd, const uint8_t* file_uuid,
                             const std::vector<uint8_t>& head, bool durable, bool create_new)
    : path_(journal_path), data_fd_(data_fd), durable_(durable) {
    // Opened without truncating: a journal another writer holds is refused
    // before a byte of it changes.
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (create_new ? O_EXCL : 0);
    fd_ = ::open(journal_path.c_str(), flags, kJournalMode);
    if (fd_ < 0) {
        const int error = errno;
        close_fds();
        throw std::runtime_error(msg::cannot_create_journal(journal_path, error));
    }
    if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        close_fds();
        throw std::runtime_error(msg::kJournalInUse);
    }
    if (data_fd_ < 0 || ::ftruncate(fd_, 0) != 0) {
        const int error = data_fd_ < 0 ? EBADF : errno;
        close_fds();
        throw std::runtime_error(msg::cannot_create_journal(journal_path, error));
    }
    const std::vector<uint8_t> header = encode_header(file_uuid, head);
    if (!pwrite_all(fd_, header.data(), header.size(), 0)) {
        const int error = errno;
        close_fds();
        throw_write_failed(error);
    }
    length_ = header.size();
    if (durable_) {
        // The file's head, the journal and both names reach the disk before
        // any row group is vouched for.
        try {
            sync_or_throw(data_fd_);
            sync_or_throw(fd_);
            sync_directory_of(journal_path);
        } catch (...) {
            close_fds();
            throw;
        }
        start_flusher();
    }
}

void set_flush_hook(FlushHook hook) { g_flush_hook.store(hook); }

// The thread that appends a durable journal's records, one at a time: the
// writer hands a record over and goes on with the next row group while the
// row group's bytes and then the record are flushed.
class JournalWriter::Flusher {
public:
    explicit Flusher(JournalWriter& journal) : thread_([this, &journal] { run(journal); }) {}
    // Lets the record on its way reach the journal, then stops.
    ~Flusher() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    Flusher(const Flusher&) = delete;
    Flusher& operator=(const Flusher&) = delete;

    void hand_over(std::vector<uint8_t> record) {
        std::unique_lock<std::mutex> lock(mutex_);
        wait_locked(lock);
        record_ = std::move(record);
        busy_ = true;
        lock.unlock();
        changed_.notify_all();
    }

    void wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        wait_locked(lock);
    }

private:
    void wait_locked(std::unique_lock<std::mutex>& lock) {
        changed_.wait(lock, [&] { return !busy_; });
        if (failure_) std::rethrow_exception(failure_);
    }

    void run(JournalWriter& journal) {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            changed_.wait(lock, [&] { return stop_ || busy_; });
            if (!busy_) return;
            lock.unlock();
            std::exception_ptr failure;
            try {
                journal.append_now(record_);
            } catch (...) {
                failure = std::current_exception();
            }
            lock.lock();
            failure_ = failure;
            busy_ = false;
            changed_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<uint8_t> record_;  // the thread's while busy_
    bool busy_ = false;
    bool stop_ = false;
    std::exception_ptr failure_;  // kept: every later call throws it
    std::thread thread_;          // last: started once the rest is made
};

void JournalWriter::start_flusher() {
    owner_pid_ = ::getpid();
    try {
        flusher_ = std::make_unique<Flusher>(*this);
    } catch (const std::system_error&) {
        // No thread to spare: each append flushes on the writer's thread.
    }
}

JournalWriter::~JournalWriter() {
    // In a forked child the thread does not exist and its lock may be held
    // for good: the flusher is let go untouched.
    if (flusher_ && ::getpid() != owner_pid_) (void)flusher_.release();
    flusher_.reset();
    close_fds();
}

void JournalWriter::close_fds() {
    if (fd_ >= 0) ::close(fd_);
    if (data_fd_ >= 0) ::close(data_fd_);
    fd_ = data_fd_ = -1;
}

void JournalWriter::append(std::vector<uint8_t> record) {
    if (fd_ < 0) return;
    if (flusher_)
        flusher_->hand_over(std::move(record));
    else
        append_now(record);
}

void JournalWriter::wait() {
    if (flusher_) flusher_->wait();
}

void JournalWriter::append_now(const std::vector<uint8_t>& record) {
    // The row group's bytes first: the record must never reach the disk
    // before the data it vouches for.
    if (durable_) {
        const int error = datasync(data_fd_, FlushPoint::kDataFlush);
        if (error != 0) throw_write_failed(error);
    }
    int error = injected_failure(FlushPoint::kRecordWrite);
    if (error == 0 && !pwrite_all(fd_, record.data(), record.size(), length_)) error = errno;
    if (error == 0 && durable_) error = datasync(fd_, FlushPoint::kJournalFlush);
    if (error != 0) {
        // Whatever part of the record was written is cut off again, so that
        // the next record follows the last whole one.
        if (::ftruncate(fd_, static_cast<off_t>(length_)) != 0) { /* a torn tail is ignored by recovery */ }
        throw_write_failed(error);
    }
    length_ += record.size();
}

void JournalWriter::file_complete() {
    wait();
    if (durable_ && data_fd_ >= 0) {
        const int injected = injected_failure(FlushPoint::kFileFlush);
        if (injected != 0) throw_write_failed(injected);
        sync_or_throw(data_fd_);
    }
}

void JournalWriter::remove() {
    if (fd_ < 0) return;
    flusher_.reset();
    const bool removed = ::unlink(path_.c_str()) == 0 || errno == ENOENT;
    const int error = errno;
    close_fds();
    if (!removed) throw_write_failed(error);
    if (durable_) sync_directory_of(path_);
}

// ---------------------------------------------------------------------------
// Recovery
// ---------------------------------------------------------------------------
size_t max_journal_record_body(const YalmSchema& schema) {
    return kJournalMinBody + size_t{schema.pqc_count()} * YALM_PAGES_PER_RG * YalmManifestEntry::SIZE +
           schema.columns.size() * YalmRGStatEntry::SIZE;
}

RecoveryResult recover_file(const std::string& file_path, const std::string& journal_path,
                            const uint8_t* signing_key, size_t signing_key_len,
                            const std::function<void()>& interruption_check) {
    const int jfd = ::open(journal_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (jfd < 0) throw std::runtime_error(msg::cannot_open(journal_path));
    FdCloser journal_closer{jfd};
    const int fd = ::open(file_path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) throw std::runtime_error(msg::cannot_open(file_path));
    FdCloser file_closer{fd};
    return recover_file(fd, jfd, file_path, signing_key, signing_key_len, interruption_check);
}

RecoveryResult recover_file(int fd, int jfd, const std::string& file_path, const uint8_t* signing_key,
                            size_t signing_key_len, const std::function<void()>& interruption_check) {
    // The signer ID is taken before anything is read, so that a key of the
    // wrong length leaves both files as they are.
    std::optional<signature::SignerId> signer;
    if (signing_key != nullptr) signer = signature::signing_key_id(signing_key, signing_key_len);
    struct stat jst {};
    if (::fstat(jfd, &jst) != 0) throw std::runtime_error(msg::kShortRead);
    const uint64_t journal_size = static_cast<uint64_t>(jst.st_size);
    const JournalHeader journal = read_journal_header(jfd, journal_size);

    struct stat st {};
    if (::fstat(fd, &st) != 0) throw std::runtime_error(msg::cannot_open(file_path));
    const uint64_t file_size = static_cast<uint64_t>(st.st_size);

    // The journal belongs to the file: same UUID, same schema and key
    // reference block.
    if (file_size < journal.head_len) throw std::runtime_error(msg::kJournalOtherFile);
    std::vector<uint8_t> head(journal.head_len);
    if (!pread_all(fd, head.data(), head.size(), 0)) yalm::throw_corrupt(msg::kShortRead);
    YalmFileHeader header = YalmFileHeader::decode(head.data());
    if (header.magic_number != YALM_MAGIC) yalm::throw_corrupt(msg::kBadFileMagic);
    uint8_t digest[kJournalSha256Len];
    sha256(head.data() + YalmFileHeader::SIZE, head.size() - YalmFileHeader::SIZE, digest);
    if (std::memcmp(header.file_uuid, journal.file_uuid, YALM_UUID_LEN) != 0 ||
        std::memcmp(digest, journal.head_sha256, sizeof(digest)) != 0)
        throw std::runtime_error(msg::kJournalOtherFile);
    // The schema block is parsed from its start; the key reference and
    // metadata blocks after it are kept as they are.
    const size_t schema_len = head.size() - YalmFileHeader::SIZE - YalmKeyRefBlock::SIZE;
    const YalmSchema schema = deserialize_schema(head.data() + YalmFileHeader::SIZE, schema_len, header.version_major);

    RecoveryResult result;
    result.file_bytes_before = file_size;

    // The records, one at a time: those whose row groups are whole in the
    // file, up to the first that is not, are kept; the rest are checked and
    // counted only. A record longer than a writer of this schema writes, or
    // running past the end, or failing its CRC, is a torn append (a file
    // system may leave zeros where one was lost): it and anything after it
    // are ignored.
    const size_t max_body = max_journal_record_body(schema);
    std::vector<JournalRowGroup> kept;
    std::vector<uint8_t> body;
    RecordsSoFar so_far;
    so_far.end = journal.head_len;
    bool all_whole = true;
    uint64_t at = kJournalHeaderSize;
    while (journal_size - at >= kJournalRecordPrefix) {
        if (interruption_check) interruption_check();
        uint8_t prefix_bytes[kJournalRecordPrefix];
        if (!pread_all(jfd, prefix_bytes, sizeof(prefix_bytes), at)) throw std::runtime_error(msg::kShortRead);
        le::FieldReader prefix(prefix_bytes, kJournalRecordPrefix);
        const uint32_t body_len = prefix.u32();
        const uint32_t body_crc = prefix.u32();
        if (body_len < kJournalMinBody || body_len > max_body || journal_size - at - kJournalRecordPrefix < body_len)
            break;
        body.resize(body_len);
        if (!pread_all(jfd, body.data(), body.size(), at + kJournalRecordPrefix))
            throw std::runtime_error(msg::kShortRead);
        result.largest_journal_read = std::max<uint64_t>(result.largest_journal_read, kJournalRecordPrefix + body_len);
        if (crc32(body.data(), body.size()) != body_crc) break;
        JournalRowGroup rg = decode_record(body, so_far);
        const uint32_t index = so_far.count;
        so_far = RecordsSoFar{index + 1, rg.end, rg.total_rows};
        all_whole = all_whole && row_group_present(fd, file_size, index, rg);
        if (all_whole)
            kept.push_back(std::move(rg));
        else
            ++result.records_dropped;
        at += kJournalRecordPrefix + body_len;
    }
    result.journal_bytes_ignored = journal_size - at;
    const uint64_t tail_start = kept.empty() ? journal.head_len : kept.back().end;

    // The tail, laid out as the writer lays it out.
    std::vector<YalmRGOffsetEntry> offsets;
    std::vector<YalmManifestEntry> manifest;
    std::vector<YalmRGStatEntry> stats;
    for (const JournalRowGroup& rg : kept) {
        offsets.push_back(rg.offset);
        manifest.insert(manifest.end(), rg.manifest.begin(), rg.manifest.end());
        stats.insert(stats.end(), rg.stats.begin(), rg.stats.end());
    }
    struct VectorSink {
        std::vector<uint8_t> bytes;
        uint8_t* next(size_t n) {
            bytes.resize(bytes.size() + n);
            return bytes.data() + bytes.size() - n;
        }
    } sink;
    encode_tail(sink, tail_start, offsets, manifest, stats, schema.pqc_count(), signer ? &*signer : nullptr);
    const std::vector<uint8_t>& tail = sink.bytes;

    if (!pwrite_all(fd, tail.data(), tail.size(), tail_start)) throw_write_failed(errno);
    const uint64_t file_end = tail_start + tail.size();
    if (::ftruncate(fd, static_cast<off_t>(file_end)) != 0) throw_write_failed(errno);
    header.total_rows = kept.empty() ? 0 : kept.back().total_rows;
    header.row_group_count = static_cast<uint32_t>(kept.size());
    header.footer_offset = static_cast<uint32_t>(tail_start);
    uint8_t header_bytes[YalmFileHeader::SIZE];
    header.encode(header_bytes);
    if (!pwrite_all(fd, header_bytes, sizeof(header_bytes), 0)) throw_write_failed(errno);
    if (signer) {
        const signature::Signed s = signature::sign_descriptor(fd, file_end, signing_key, signing_key_len);
        if (!pwrite_all(fd, s.digests.data(), s.digests.size(), s.table_offset) ||
            !pwrite_all(fd, s.signature.data(), s.signature.size(),
                        signature::block_offset(file_end) + signature::FIXED_LEN))
            throw_write_failed(errno);
    }

    result.row_groups = static_cast<uint32_t>(kept.size());
    result.rows = header.total_rows;
    result.data_end = tail_start;
    result.file_bytes = file_end;
    return result;
}

}  // namespace yalm
