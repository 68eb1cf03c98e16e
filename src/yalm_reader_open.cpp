// YalmReader, opening: the footer, the tables and the header blocks are read
// and checked, and the manifest and statistics indexed, before any query.
// Every offset, length and count is checked against the file size before
// anything is allocated, seeked or read.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <stdexcept>
#include <string>
#include <tuple>

#include "yalm_reader.h"
#include "yalm_messages.h"
#include "yalm_parallel.h"
#include "yalm_reader_internal.h"
#include "yalm_utils.h"

using namespace yalm::reader_detail;

namespace {

// Readers made so far: each gets the next number as its id.
std::atomic<uint64_t> readers_made{0};

// A helper thread's own descriptor of the file of the reader it last read
// for. Threads that read one file at once through one descriptor all
// update that descriptor's reference count on every read, and on a machine
// with many cores that shared count costs more than the reads themselves.
struct HelperFile {
    uint64_t reader = 0;  // the id of the reader it serves; 0: none
    int fd = -1;          // -1: the reader's own is used
    ~HelperFile() { drop(); }
    void drop() {
        if (fd >= 0) ::close(fd);
        fd = -1;
        reader = 0;
    }
};

bool same_file(int a, int b) {
    struct stat sa, sb;
    return ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace

int YalmReader::thread_fd() const {
    if (!yalm::on_team_helper()) return fd_;
    thread_local HelperFile file;
    if (file.reader != id_) {
        file.drop();
        file.reader = id_;
        // The file open here, whatever its path now names; where that
        // cannot be had, the reader's own descriptor.
        const std::string self = "/proc/self/fd/" + std::to_string(fd_);
        const int fd = ::open(self.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0 && same_file(fd, fd_)) file.fd = fd;
        else if (fd >= 0) ::close(fd);
    }
    return file.fd >= 0 ? file.fd : fd_;
}

YalmReader::YalmReader(const std::string& path, const YalmReaderOptions& options)
    : path_(path), id_(++readers_made), options_(options) {
    if (options_.threads > yalm::kMaxThreads)
        throw std::invalid_argument(yalm::msg::threads_out_of_range(yalm::kMaxThreads));
    fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) throw std::runtime_error(yalm::msg::cannot_open(path_));
    try {
        const off_t end = ::lseek(fd_, 0, SEEK_END);
        if (end < 0) throw std::runtime_error(yalm::msg::cannot_open(path_));
        file_size_ = static_cast<uint64_t>(end);
        yalm::naming_file(path_, [this] { load(); });
    } catch (...) {
        ::close(fd_);
        throw;
    }
}

void YalmReader::load() {
    read_and_verify_footer();
    read_file_header();
    read_schema();
    read_key_reference();
    read_signature_block();
    read_metadata();
    build_indexes();
}

YalmReader::~YalmReader() {
    wipe_page_keys();
    ::close(fd_);
}

void YalmReader::set_secret_key(const uint8_t* sk) {
    auto prepared = std::make_unique<const yalm::crypto::KemSecretKey>(sk);
    wipe_page_keys();
    secret_key_ = std::move(prepared);
}

void YalmReader::read_at(uint64_t offset, void* out, uint64_t len) const {
    if (!fits(offset, len, file_size_)) throw_corrupt(yalm::msg::kShortRead);
    if (verified_)
        verified_->read(offset, out, len, [this](uint64_t o, void* p, uint64_t n) { read_raw(o, p, n); });
    else
        read_raw(offset, out, len);
}

// pread: no shared file position, so the decryption threads read their own
// pages.
void YalmReader::read_raw(uint64_t offset, void* out, uint64_t len) const {
    auto* p = static_cast<uint8_t*>(out);
    const int fd = thread_fd();
    while (len > 0) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(len, kMaxReadBytes));
        const ssize_t got = ::pread(fd, p, want, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) throw_corrupt(yalm::msg::kShortRead);
        p += got;
        offset += static_cast<uint64_t>(got);
        len -= static_cast<uint64_t>(got);
    }
}

// `count` records from `offset` on, read a window at a time.
template <typename Record>
void YalmReader::read_records(uint64_t offset, uint64_t count, std::vector<Record>& out) const {
    out.clear();
    out.reserve(count);
    const uint64_t per_window = std::max<uint64_t>(1, kReadWindowBytes / Record::SIZE);
    std::vector<uint8_t> window(std::min(count, per_window) * Record::SIZE);
    for (uint64_t done = 0; done < count;) {
        const uint64_t n = std::min(count - done, per_window);
        read_at(offset + done * Record::SIZE, window.data(), n * Record::SIZE);
        for (uint64_t i = 0; i < n; ++i) out.push_back(Record::decode(window.data() + i * Record::SIZE));
        done += n;
    }
}

void YalmReader::read_and_verify_footer() {
    if (file_size_ < YalmFooterHeader::SIZE)
        yalm::throw_corrupt(yalm::msg::kFileTooSmall);

    const uint64_t footer_start = file_size_ - YalmFooterHeader::SIZE;
    uint8_t raw[YalmFooterHeader::SIZE];
    read_at(footer_start, raw, sizeof(raw));
    footer_hdr_ = YalmFooterHeader::decode(raw);
    if (footer_hdr_.magic_end != YALM_MAGIC_END)
        yalm::throw_corrupt(yalm::msg::kBadFooterMagic);
    std::memset(raw + YalmFooterHeader::CHECKSUM_OFFSET, 0, 4);
    if (yalm::crc32(raw, sizeof(raw)) != footer_hdr_.footer_checksum)
        yalm::throw_corrupt(yalm::msg::kFooterChecksum);

    // The tables lie between the row groups and the footer; every count is
    // checked against that space before anything is allocated.
    const uint64_t ot_offset = footer_hdr_.offset_table_offset;
    const uint64_t manifest_offset = footer_hdr_.manifest_offset;
    if (ot_offset > manifest_offset || manifest_offset > footer_start)
        throw_corrupt(yalm::msg::kOffsetTableOutOfRange);
    const uint64_t ot_count = (manifest_offset - ot_offset) / YalmRGOffsetEntry::SIZE;
    if (ot_count > std::numeric_limits<uint32_t>::max())
        throw_corrupt(yalm::msg::kOffsetTableOutOfRange);
    read_records(ot_offset, ot_count, rg_offsets_);
    check_row_group_offsets();

    // The manifest is kept as stored: a query needs the KEM ciphertext of
    // the few pages it decrypts, not the whole table decoded and copied.
    manifest_count_ = static_cast<size_t>(read_table_count<YalmManifestEntry>(manifest_offset, footer_start, yalm::msg::kManifestPastEnd));
    manifest_bytes_.reset(new uint8_t[manifest_count_ * YalmManifestEntry::SIZE]);
    if (manifest_count_ != 0)
        read_at(manifest_offset + YALM_TABLE_COUNT_SIZE, manifest_bytes_.get(), manifest_count_ * YalmManifestEntry::SIZE);
    // A stats_offset of 0 means the file carries no statistics.
    if (footer_hdr_.stats_offset != 0)
        read_counted_records(footer_hdr_.stats_offset, footer_start,
                             yalm::msg::kStatisticsPastEnd, stats_);
}

// A table that starts with its uint32 entry count (the manifest, the
// statistics): the count is checked against the space before `limit`
// before anything is allocated.
template <typename Record>
void YalmReader::read_counted_records(uint64_t offset, uint64_t limit, const char* corrupt,
                                      std::vector<Record>& out) const {
    const uint64_t count = read_table_count<Record>(offset, limit, corrupt);
    read_records(offset + YALM_TABLE_COUNT_SIZE, count, out);
}

// The entry count of such a table, checked against the space before `limit`.
template <typename Record>
uint64_t YalmReader::read_table_count(uint64_t offset, uint64_t limit, const char* corrupt) const {
    if (!fits(offset, YALM_TABLE_COUNT_SIZE, limit)) throw_corrupt(corrupt);
    uint8_t count_bytes[YALM_TABLE_COUNT_SIZE];
    read_at(offset, count_bytes, sizeof(count_bytes));
    const uint64_t count = yalm::le::FieldReader(count_bytes, sizeof(count_bytes)).u32();
    if (count > (limit - offset - YALM_TABLE_COUNT_SIZE) / Record::SIZE) throw_corrupt(corrupt);
    return count;
}

// Row groups stand one after another before the tail: header, Section 1,
// Section 2, then the next row group's header. Each entry must describe
// such a range, so that a scan never reads outside its own row group, and
// entries are numbered 0, 1, 2, ... in file order: the number is what the
// page keys are bound to, so a row group moved to another place in the file
// (keeping its number, or taking the number of the place) is refused here
// or by the check of its header's index.
void YalmReader::check_row_group_offsets() const {
    uint64_t prev_end = 0;
    for (size_t i = 0; i < rg_offsets_.size(); ++i) {
        const YalmRGOffsetEntry& oe = rg_offsets_[i];
        if (oe.row_group_index != i) throw_corrupt(yalm::msg::kOffsetEntriesOutOfOrder);
        const uint64_t rg_end = i + 1 < rg_offsets_.size() ? rg_offsets_[i + 1].file_byte_offset
                                                           : footer_hdr_.offset_table_offset;
        const bool ok = oe.file_byte_offset >= prev_end &&
                        oe.section1_offset >= oe.file_byte_offset &&
                        oe.section1_offset - oe.file_byte_offset >= YalmRowGroupHeader::SIZE &&
                        oe.section2_offset >= oe.section1_offset && oe.section2_offset <= rg_end &&
                        rg_end <= footer_hdr_.offset_table_offset;
        if (!ok) throw_corrupt(yalm::msg::kOffsetEntryOutOfRange);
        prev_end = oe.section2_offset;
    }
}

void YalmReader::build_indexes() {
    manifest_index_.clear();
    stats_index_.clear();
    manifest_index_.reserve(manifest_count_);
    for (size_t i = 0; i < manifest_count_; ++i) {
        yalm::le::FieldReader r(manifest_bytes_.get() + i * YalmManifestEntry::SIZE, YalmManifestEntry::SIZE);
        const uint32_t row_group_index = r.u32();
        const uint32_t page_index = r.u32();
        manifest_index_.push_back({row_group_index, page_index, r.u16(), i});
    }
    std::sort(manifest_index_.begin(), manifest_index_.end(),
              [](const ManifestKey& a, const ManifestKey& b) {
                  return std::tie(a.row_group_index, a.page_index, a.column_index, a.position) <
                         std::tie(b.row_group_index, b.page_index, b.column_index, b.position);
              });

    stats_index_.reserve(stats_.size());
    for (size_t i = 0; i < stats_.size(); ++i)
        stats_index_.push_back({stats_[i].row_group_index, stats_[i].col_index, i});
    std::sort(stats_index_.begin(), stats_index_.end(), [](const StatKey& a, const StatKey& b) {
        return std::tie(a.row_group_index, a.col_index, a.position) <
               std::tie(b.row_group_index, b.col_index, b.position);
    });
}

void YalmReader::read_file_header() {
    uint8_t raw[YalmFileHeader::SIZE];
    read_at(0, raw, sizeof(raw));
    file_hdr_ = YalmFileHeader::decode(raw);
    if (file_hdr_.magic_number != YALM_MAGIC) yalm::throw_corrupt(yalm::msg::kBadFileMagic);
    if (file_hdr_.version_major != YALM_VERSION_MAJOR && file_hdr_.version_major != YALM_VERSION_MAJOR_COMPRESSED)
        throw std::runtime_error(yalm::msg::kUnsupportedVersion);
}

// The schema block has no length field: it is parsed from at most 4096 bytes
// (fewer where the file ends sooner).
void YalmReader::read_schema() {
    const uint64_t offset = file_hdr_.schema_offset;
    if (offset > file_size_) throw_corrupt(yalm::msg::kSchemaOffsetPastEnd);
    const uint64_t available = std::min<uint64_t>(YALM_MAX_SCHEMA_BLOCK, file_size_ - offset);
    std::vector<uint8_t> buf(YALM_MAX_SCHEMA_BLOCK, 0);
    read_at(offset, buf.data(), available);
    schema_ = yalm::deserialize_schema(buf.data(), available, file_hdr_.version_major);
}

// The key reference block follows the schema block directly; the block's
// length is found by encoding the parsed schema again (the encoding is
// canonical).
void YalmReader::read_key_reference() {
    const uint64_t kr_offset =
        static_cast<uint64_t>(file_hdr_.schema_offset) + yalm::serialize_schema(schema_).size();
    if (!fits(kr_offset, YalmKeyRefBlock::SIZE, file_size_))
        throw_corrupt(yalm::msg::kKeyReferencePastEnd);
    uint8_t raw[YalmKeyRefBlock::SIZE];
    read_at(kr_offset, raw, sizeof(raw));
    key_ref_ = YalmKeyRefBlock::decode(raw);
    if (key_ref_.kr_magic != YALM_KR_MAGIC)
        yalm::throw_corrupt(yalm::msg::kBadKeyReferenceMagic);
}

// Row groups are found through the offset table, so the block cannot be
// bounded by anything but where the first of them (or the tail) starts.
void YalmReader::read_metadata() {
    metadata_.clear();
    if (key_ref_.metadata_len == 0) return;
    const uint64_t offset = static_cast<uint64_t>(file_hdr_.schema_offset) +
                            yalm::serialize_schema(schema_).size() + YalmKeyRefBlock::SIZE;
    const uint64_t len = key_ref_.metadata_len;
    if (!fits(offset, len, file_size_)) throw_corrupt(yalm::msg::kMetadataPastEnd);
    const uint64_t data_start =
        rg_offsets_.empty() ? footer_hdr_.offset_table_offset : rg_offsets_.front().file_byte_offset;
    if (len < YalmMetadataHeader::SIZE) throw_corrupt(yalm::msg::kMetadataLength);
    uint8_t raw[YalmMetadataHeader::SIZE];
    read_at(offset, raw, sizeof(raw));
    const YalmMetadataHeader header = YalmMetadataHeader::decode(raw);
    if (header.magic != YALM_METADATA_MAGIC) throw_corrupt(yalm::msg::kBadMetadataMagic);
    if (header.version != YALM_METADATA_VERSION) throw std::runtime_error(yalm::msg::kUnsupportedMetadataVersion);
    if (header.payload_len != len - YalmMetadataHeader::SIZE || offset + len != data_start)
        throw_corrupt(yalm::msg::kMetadataLength);
    std::vector<uint8_t> payload(header.payload_len);
    if (!payload.empty()) read_at(offset + YalmMetadataHeader::SIZE, payload.data(), payload.size());
    if (yalm::crc32(payload.data(), payload.size()) != header.payload_crc)
        throw_corrupt(yalm::msg::kMetadataChecksum);
    metadata_ = std::move(payload);
}

// The signature block, where the footer says there is one, lies between the
// tables and the footer.
void YalmReader::read_signature_block() {
    const bool has_stats = footer_hdr_.stats_offset != 0;
    const uint64_t tables_end =
        has_stats ? footer_hdr_.stats_offset + YALM_TABLE_COUNT_SIZE + YalmRGStatEntry::SIZE * stats_.size()
                  : footer_hdr_.manifest_offset + YALM_TABLE_COUNT_SIZE + YalmManifestEntry::SIZE * manifest_count_;
    signature_ = yalm::signature::read_block(
        [this](uint64_t offset, void* out, uint64_t len) { read_at(offset, out, len); }, file_size_, footer_hdr_,
        tables_end, has_stats);
}

void YalmReader::verify_signature(const uint8_t* verify_key, size_t len, uint64_t cache_bytes) {
    if (verified_) throw std::runtime_error(yalm::msg::kAlreadyVerified);
    // The file as it is now: its size and its region read afresh.
    const off_t end = ::lseek(fd_, 0, SEEK_END);
    if (end < 0) throw std::runtime_error(yalm::msg::cannot_open(path_));
    auto verified = std::make_unique<const yalm::signature::VerifiedFile>(yalm::signature::verify(
        [this](uint64_t offset, void* out, uint64_t n) { read_raw(offset, out, n); }, static_cast<uint64_t>(end),
        verify_key, len, cache_bytes));
    // Nothing read before the check is used after it: the tables are loaded
    // again, through checked reads, and keys derived from the old manifest
    // go. A failure leaves the reader refusing every read.
    wipe_page_keys();
    manifest_.clear();
    manifest_decoded_ = std::make_unique<std::once_flag>();
    file_size_ = verified->file_size();
    verified_ = std::move(verified);
    try {
        load();
    } catch (...) {
        // Half of the file loaded anew and half not would break what the
        // scans rely on: the reader is left with nothing to read.
        file_hdr_ = YalmFileHeader{};
        schema_ = YalmSchema{};
        metadata_.clear();
        rg_offsets_.clear();
        manifest_bytes_.reset(new uint8_t[0]);
        manifest_count_ = 0;
        stats_.clear();
        manifest_index_.clear();
        stats_index_.clear();
        signature_.reset();
        throw;
    }
}

void YalmReader::check_every_block() const {
    if (!verified_) throw std::runtime_error(yalm::msg::kNotVerified);
    verified_->check_every_block([this](uint64_t o, void* p, uint64_t n) { read_raw(o, p, n); },
                                 interruption_check_);
}

const std::vector<YalmManifestEntry>& YalmReader::manifest() const {
    std::call_once(*manifest_decoded_, [this] {
        manifest_.reserve(manifest_count_);
        for (size_t i = 0; i < manifest_count_; ++i)
            manifest_.push_back(YalmManifestEntry::decode(manifest_bytes_.get() + i * YalmManifestEntry::SIZE));
    });
    return manifest_;
}

size_t YalmReader::find_manifest_entry(uint32_t row_group_index, uint32_t page_index,
                                       uint16_t column_index) const {
    const ManifestKey probe{row_group_index, page_index, column_index, 0};
    auto it = std::lower_bound(manifest_index_.begin(), manifest_index_.end(), probe,
                               [](const ManifestKey& a, const ManifestKey& b) {
                                   return std::tie(a.row_group_index, a.page_index,
                                                   a.column_index) <
                                          std::tie(b.row_group_index, b.page_index,
                                                   b.column_index);
                               });
    if (it == manifest_index_.end() || it->row_group_index != row_group_index ||
        it->page_index != page_index || it->column_index != column_index)
        return kNoManifestEntry;
    return it->position;
}

const YalmRGStatEntry* YalmReader::find_stat_entry(uint32_t row_group_index,
                                                   uint16_t col_index) const {
    const StatKey probe{row_group_index, col_index, 0};
    auto it = std::lower_bound(stats_index_.begin(), stats_index_.end(), probe,
                               [](const StatKey& a, const StatKey& b) {
                                   return std::tie(a.row_group_index, a.col_index) <
                                          std::tie(b.row_group_index, b.col_index);
                               });
    if (it == stats_index_.end() || it->row_group_index != row_group_index ||
        it->col_index != col_index)
        return nullptr;
    return &stats_[it->position];
}

YalmRowGroupHeader YalmReader::read_row_group_header(size_t position) {
    if (position >= rg_offsets_.size()) throw std::out_of_range(yalm::msg::kRowGroupPositionOutOfRange);
    uint8_t raw[YalmRowGroupHeader::SIZE];
    read_at(rg_offsets_[position].file_byte_offset, raw, sizeof(raw));
    const YalmRowGroupHeader header = YalmRowGroupHeader::decode(raw);
    if (header.row_group_index != rg_offsets_[position].row_group_index)
        throw_corrupt(yalm::msg::kRowGroupHeaderMismatch);
    if (header.row_count > YALM_ROWS_PER_ROW_GROUP)
        throw_corrupt(yalm::msg::kRowGroupRowCountTooLarge);
    return header;
}
