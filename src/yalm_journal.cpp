// The crash-recovery journal (see yalm_journal.h): appending records while a
// file is written, and completing a file from its journal.
#include "yalm_journal.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>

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

// Repeats `io` (pread or pwrite) until all `len` bytes are moved, at
// `offset`; false on an error or an unexpected end of file.
template <typename Io, typename Byte>
bool transfer_all(Io io, int fd, Byte* data, size_t len, uint64_t offset) {
    while (len > 0) {
        const ssize_t n = io(fd, data, len, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        len -= static_cast<size_t>(n);
        offset += static_cast<uint64_t>(n);
    }
    return true;
}

bool pwrite_all(int fd, const uint8_t* data, size_t len, uint64_t offset) {
    return transfer_all(::pwrite, fd, data, len, offset);
}

bool pread_all(int fd, uint8_t* data, size_t len, uint64_t offset) {
    return transfer_all(::pread, fd, data, len, offset);
}

void sync_or_throw(int fd) {
    if (::fsync(fd) != 0) throw_write_failed(errno);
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

// Reads the whole of a journal; its records parsed as far as they are whole.
struct ParsedJournal {
    uint8_t file_uuid[YALM_UUID_LEN] = {};
    uint64_t head_len = 0;
    uint8_t head_sha256[kJournalSha256Len] = {};
    std::vector<JournalRowGroup> row_groups;
    uint64_t bytes_ignored = 0;
};

ParsedJournal parse_journal(const std::vector<uint8_t>& bytes) {
    ParsedJournal out;
    if (bytes.size() < kJournalHeaderSize || std::memcmp(bytes.data(), kJournalMagic, sizeof(kJournalMagic)) != 0)
        throw std::runtime_error(msg::kJournalNotAJournal);
    le::FieldReader h(bytes.data() + sizeof(kJournalMagic), kJournalHeaderSize - sizeof(kJournalMagic));
    const uint16_t version = h.u16();
    h.u16();  // reserved
    h.bytes(out.file_uuid, YALM_UUID_LEN);
    out.head_len = h.u64();
    h.bytes(out.head_sha256, kJournalSha256Len);
    if (h.u32() != crc32(bytes.data(), kJournalHeaderCrcOffset)) throw std::runtime_error(msg::kJournalNotAJournal);
    if (version != kJournalVersion) throw std::runtime_error(msg::kJournalVersion);
    constexpr uint64_t kMinHead = YalmFileHeader::SIZE + YalmKeyRefBlock::SIZE;
    if (out.head_len < kMinHead) throw std::runtime_error(msg::kJournalNotAJournal);

    size_t at = kJournalHeaderSize;
    while (at < bytes.size()) {
        if (bytes.size() - at < kJournalRecordPrefix) break;
        le::FieldReader prefix(bytes.data() + at, kJournalRecordPrefix);
        const uint32_t body_len = prefix.u32();
        const uint32_t body_crc = prefix.u32();
        // Shorter than a body's fixed fields, or running past the end: a
        // torn append (a file system may leave zeros where one was lost).
        if (body_len < kJournalMinBody || bytes.size() - at - kJournalRecordPrefix < body_len) break;
        const uint8_t* body = bytes.data() + at + kJournalRecordPrefix;
        if (crc32(body, body_len) != body_crc) break;

        // A whole record whose fields do not add up was not written by a
        // writer: refused, not taken for a torn one.
        le::FieldReader r(body, body_len);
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

        const uint32_t index = static_cast<uint32_t>(out.row_groups.size());
        const uint64_t start = out.row_groups.empty() ? out.head_len : out.row_groups.back().end;
        const uint64_t rows_before = out.row_groups.empty() ? 0 : out.row_groups.back().total_rows;
        bool follows = rg.offset.row_group_index == index && rg.offset.file_byte_offset == start &&
                       rg.end > start && rg.total_rows == rows_before + rg.row_count &&
                       rg.row_count <= YALM_ROWS_PER_ROW_GROUP;
        for (const auto& e : rg.manifest) follows = follows && e.row_group_index == index;
        for (const auto& e : rg.stats) follows = follows && e.row_group_index == index;
        if (!follows) throw std::runtime_error(msg::kJournalRecordOutOfOrder);
        out.row_groups.push_back(std::move(rg));
        at += kJournalRecordPrefix + body_len;
    }
    out.bytes_ignored = bytes.size() - at;
    return out;
}

std::vector<uint8_t> read_whole(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw std::runtime_error(msg::kShortRead);
    std::vector<uint8_t> bytes(static_cast<size_t>(st.st_size));
    if (!bytes.empty() && !pread_all(fd, bytes.data(), bytes.size(), 0)) throw std::runtime_error(msg::kShortRead);
    return bytes;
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
JournalWriter::JournalWriter(const std::string& journal_path, const std::string& data_path,
                             const uint8_t* file_uuid, const std::vector<uint8_t>& head, bool durable)
    : path_(journal_path), durable_(durable) {
    // Opened without truncating: a journal another writer holds is refused
    // before a byte of it changes.
    fd_ = ::open(journal_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, kJournalMode);
    if (fd_ < 0) throw std::runtime_error(msg::cannot_create_journal(journal_path, errno));
    if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        close_fds();
        throw std::runtime_error(msg::kJournalInUse);
    }
    data_fd_ = ::open(data_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (data_fd_ < 0 || ::ftruncate(fd_, 0) != 0) {
        const int error = errno;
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
    }
}

JournalWriter::~JournalWriter() { close_fds(); }

void JournalWriter::close_fds() {
    if (fd_ >= 0) ::close(fd_);
    if (data_fd_ >= 0) ::close(data_fd_);
    fd_ = data_fd_ = -1;
}

void JournalWriter::append(const std::vector<uint8_t>& record) {
    if (fd_ < 0) return;
    // The row group's bytes first: the record must never reach the disk
    // before the data it vouches for.
    if (durable_ && ::fdatasync(data_fd_) != 0) throw_write_failed(errno);
    if (!pwrite_all(fd_, record.data(), record.size(), length_) || (durable_ && ::fdatasync(fd_) != 0)) {
        const int error = errno;
        // Whatever part of the record was written is cut off again, so that
        // the next record follows the last whole one.
        if (::ftruncate(fd_, static_cast<off_t>(length_)) != 0) { /* a torn tail is ignored by recovery */ }
        throw_write_failed(error);
    }
    length_ += record.size();
}

void JournalWriter::file_complete() {
    if (durable_ && data_fd_ >= 0) sync_or_throw(data_fd_);
}

void JournalWriter::remove() {
    if (fd_ < 0) return;
    const bool removed = ::unlink(path_.c_str()) == 0 || errno == ENOENT;
    const int error = errno;
    close_fds();
    if (!removed) throw_write_failed(error);
    if (durable_) sync_directory_of(path_);
}

// ---------------------------------------------------------------------------
// Recovery
// ---------------------------------------------------------------------------
RecoveryResult recover_file(const std::string& file_path, const std::string& journal_path,
                            const uint8_t* signing_key, size_t signing_key_len) {
    // The signer ID is taken before anything is read, so that a key of the
    // wrong length leaves both files as they are.
    std::optional<signature::SignerId> signer;
    if (signing_key != nullptr) signer = signature::signing_key_id(signing_key, signing_key_len);
    const int jfd = ::open(journal_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (jfd < 0) throw std::runtime_error(msg::cannot_open(journal_path));
    FdCloser journal_closer{jfd};
    const ParsedJournal journal = parse_journal(read_whole(jfd));

    const int fd = ::open(file_path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) throw std::runtime_error(msg::cannot_open(file_path));
    FdCloser file_closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw std::runtime_error(msg::cannot_open(file_path));
    const uint64_t file_size = static_cast<uint64_t>(st.st_size);

    // The journal belongs to the file: same UUID, same schema and key
    // reference block.
    if (file_size < journal.head_len) throw std::runtime_error(msg::kJournalOtherFile);
    std::vector<uint8_t> head(journal.head_len);
    if (!pread_all(fd, head.data(), head.size(), 0)) throw std::runtime_error(msg::kShortRead);
    YalmFileHeader header = YalmFileHeader::decode(head.data());
    if (header.magic_number != YALM_MAGIC) throw std::runtime_error(msg::kBadFileMagic);
    uint8_t digest[kJournalSha256Len];
    sha256(head.data() + YalmFileHeader::SIZE, head.size() - YalmFileHeader::SIZE, digest);
    if (std::memcmp(header.file_uuid, journal.file_uuid, YALM_UUID_LEN) != 0 ||
        std::memcmp(digest, journal.head_sha256, sizeof(digest)) != 0)
        throw std::runtime_error(msg::kJournalOtherFile);
    const size_t schema_len = head.size() - YalmFileHeader::SIZE - YalmKeyRefBlock::SIZE;
    const YalmSchema schema = deserialize_schema(head.data() + YalmFileHeader::SIZE, schema_len);

    RecoveryResult result;
    result.file_bytes_before = file_size;
    result.journal_bytes_ignored = journal.bytes_ignored;
    size_t kept = 0;
    while (kept < journal.row_groups.size() &&
           row_group_present(fd, file_size, static_cast<uint32_t>(kept), journal.row_groups[kept]))
        ++kept;
    result.records_dropped = static_cast<uint32_t>(journal.row_groups.size() - kept);
    const uint64_t tail_start = kept == 0 ? journal.head_len : journal.row_groups[kept - 1].end;

    // The tail, laid out as the writer lays it out.
    std::vector<YalmRGOffsetEntry> offsets;
    std::vector<YalmManifestEntry> manifest;
    std::vector<YalmRGStatEntry> stats;
    for (size_t i = 0; i < kept; ++i) {
        const auto& rg = journal.row_groups[i];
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
    header.total_rows = kept == 0 ? 0 : journal.row_groups[kept - 1].total_rows;
    header.row_group_count = static_cast<uint32_t>(kept);
    header.footer_offset = static_cast<uint32_t>(tail_start);
    uint8_t header_bytes[YalmFileHeader::SIZE];
    header.encode(header_bytes);
    if (!pwrite_all(fd, header_bytes, sizeof(header_bytes), 0)) throw_write_failed(errno);
    if (signer) {
        const signature::Signed s = signature::sign_file(file_path, file_end, signing_key, signing_key_len);
        if (!pwrite_all(fd, s.digests.data(), s.digests.size(), s.table_offset) ||
            !pwrite_all(fd, s.signature.data(), s.signature.size(),
                        signature::block_offset(file_end) + signature::FIXED_LEN))
            throw_write_failed(errno);
    }

    result.row_groups = static_cast<uint32_t>(kept);
    result.rows = header.total_rows;
    result.data_end = tail_start;
    result.file_bytes = file_end;
    return result;
}

}  // namespace yalm
