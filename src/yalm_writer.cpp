// YalmWriter's life: the file opened, its header, schema and key reference
// written on creation with the options checked first, the journal kept
// beside it, and the stream over its descriptor. Row groups are in
// yalm_row_group.cpp (their builder in yalm_row_group_builder.cpp), the
// tail in yalm_writer_tail.cpp, the packing functions in
// yalm_writer_pack.cpp.
#include "yalm_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <unordered_set>

#include "yalm_messages.h"
#include "yalm_parallel.h"
#include "yalm_utils.h"
#include "yalm_writer_parts.h"

namespace {

// What open(path, "w") asks for; the umask takes its part away.
constexpr mode_t kNewFileMode = 0666;

// Refuses what cannot be written or read back, before the file is touched.
void check_schema(const YalmSchema& schema) {
    const size_t n = schema.columns.size();
    if (n > YALM_MAX_COLUMNS)
        throw std::runtime_error(yalm::msg::too_many_columns(n, YALM_MAX_COLUMNS));
    if (schema.column_count != n)
        throw std::runtime_error(yalm::msg::kColumnCountMismatch);
    std::unordered_set<std::string> names;
    for (const auto& col : schema.columns) {
        if (col.name.size() > YALM_MAX_NAME_BYTES)
            throw std::runtime_error(yalm::msg::column_name_too_long(col.name.size(), YALM_MAX_NAME_BYTES));
        if (!names.insert(col.name).second)
            throw std::runtime_error(yalm::msg::duplicate_column(col.name));
        if (!is_known_column_type(static_cast<uint8_t>(col.type)))
            throw std::runtime_error(yalm::msg::unknown_type_code(static_cast<int>(col.type), col.name));
        if (col.is_pqc_encrypted && col.max_value_bytes == 0)
            throw std::runtime_error(yalm::msg::zero_slot_width(col.name));
    }
    const size_t block_len = yalm::serialize_schema(schema).size();
    if (block_len > YALM_MAX_SCHEMA_BLOCK)
        throw std::runtime_error(yalm::msg::schema_too_large(block_len, YALM_MAX_SCHEMA_BLOCK));
}

// The one check of a writer's options, before the file is touched.
void check_options(const YalmWriterOptions& options) {
    yalm_check_compression(options.compression);
    if (options.signing_key != nullptr && options.signing_key_len != yalm::crypto::ML_DSA_65_SK_LEN)
        throw std::runtime_error("ML-DSA-65 secret key has the wrong length");
    if (options.threads > yalm::kMaxThreads)
        throw std::invalid_argument(yalm::msg::threads_out_of_range(yalm::kMaxThreads));
}

// Bytes of the metadata block holding `payload` (0: none is written).
size_t metadata_block_len(const std::vector<uint8_t>& payload) {
    return payload.empty() ? 0 : YalmMetadataHeader::SIZE + payload.size();
}

// The metadata block holding `payload`, if not empty, appended to `out`.
void append_metadata_block(const std::vector<uint8_t>& payload, std::vector<uint8_t>& out) {
    if (payload.empty()) return;
    YalmMetadataHeader h;
    h.magic = YALM_METADATA_MAGIC;
    h.version = YALM_METADATA_VERSION;
    h.payload_len = payload.size();
    h.payload_crc = yalm::crc32(payload.data(), payload.size());
    out.resize(out.size() + YalmMetadataHeader::SIZE);
    h.encode(out.data() + out.size() - YalmMetadataHeader::SIZE);
    out.insert(out.end(), payload.begin(), payload.end());
}

}  // namespace

// ---------------------------------------------------------------------------
// The file's stream
// ---------------------------------------------------------------------------
namespace yalm {

std::streamsize FdStreamBuf::xsputn(const char* data, std::streamsize len) {
    std::streamsize done = 0;
    while (done < len) {
        const ssize_t n = ::write(fd_, data + done, static_cast<size_t>(len - done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // errno says why, for the caller's message
        done += n;
    }
    return done;
}

FdStreamBuf::int_type FdStreamBuf::overflow(int_type c) {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    const char byte = traits_type::to_char_type(c);
    return xsputn(&byte, 1) == 1 ? c : traits_type::eof();
}

FdStreamBuf::pos_type FdStreamBuf::seekoff(off_type offset, std::ios_base::seekdir dir, std::ios_base::openmode) {
    const int whence = dir == std::ios_base::beg ? SEEK_SET : dir == std::ios_base::cur ? SEEK_CUR : SEEK_END;
    const off_t at = ::lseek(fd_, static_cast<off_t>(offset), whence);
    return at < 0 ? pos_type(off_type(-1)) : pos_type(static_cast<off_type>(at));
}

FdStreamBuf::pos_type FdStreamBuf::seekpos(pos_type position, std::ios_base::openmode which) {
    return seekoff(off_type(position), std::ios_base::beg, which);
}

}  // namespace yalm

// ---------------------------------------------------------------------------
// Lifecycle
// ---------------------------------------------------------------------------
YalmWriter::YalmWriter(const std::string& path, const YalmSchema& schema, const uint8_t* key_id,
                       const uint8_t* public_key, const YalmWriterOptions& options)
    : path_(path), schema_(std::make_shared<const YalmSchema>(schema)) {
    check_schema(*schema_);
    check_options(options);
    std::memcpy(key_id_, key_id, sizeof(key_id_));
    if (public_key != nullptr) public_key_ = std::make_shared<const yalm::crypto::KemPublicKey>(public_key);

    // Read-write, so that a signed file can be read back for its signature
    // through the same descriptor; write-only where only writing is allowed.
    constexpr int kFlags = O_CREAT | O_TRUNC | O_CLOEXEC;
    fd_ = ::open(path_.c_str(), O_RDWR | kFlags, kNewFileMode);
    if (fd_ < 0 && errno == EACCES) fd_ = ::open(path_.c_str(), O_WRONLY | kFlags, kNewFileMode);
    if (fd_ < 0) throw std::runtime_error(yalm::msg::cannot_open_file(path_));
    try {
        start_file(options);
    } catch (...) {
        release_fd();
        throw;
    }
}

YalmWriter::YalmWriter(int fd, const std::string& path, const YalmSchema& schema, const uint8_t* key_id,
                       const uint8_t* public_key, const YalmWriterOptions& options)
    : path_(path), fd_(fd) {
    // The descriptor is the writer's from here on, also when a check below
    // throws (no destructor runs then).
    try {
        schema_ = std::make_shared<const YalmSchema>(schema);
        check_schema(*schema_);
        check_options(options);
        std::memcpy(key_id_, key_id, sizeof(key_id_));
        if (public_key != nullptr) public_key_ = std::make_shared<const yalm::crypto::KemPublicKey>(public_key);
        if (fd_ < 0 || ::ftruncate(fd_, 0) != 0 || ::lseek(fd_, 0, SEEK_SET) != 0)
            throw std::runtime_error(yalm::msg::cannot_open_file(path_));
        start_file(options);
    } catch (...) {
        release_fd();
        throw;
    }
}

void YalmWriter::start_file(const YalmWriterOptions& options) {
    options_ = options;
    options_.signing_key = nullptr;  // the caller's: copied, wiped when the writer goes
    options_.signing_key_len = 0;
    if (options.signing_key != nullptr) signing_key_.emplace(options.signing_key, options.signing_key_len);
    // The header's version says how the chunks are stored.
    coded_chunks_ = options_.compression.enabled() || schema_->has_sealed_pages();
    if (coded_chunks_) {
        version_major_ = YALM_VERSION_MAJOR_COMPRESSED;
        version_minor_ = YALM_VERSION_MINOR_COMPRESSED;
    }
    file_buf_.set_fd(fd_);
    file_.clear();
    yalm::generate_uuid(file_uuid_);
    // The header, the schema block, the key reference block and the
    // metadata block, if any, a write each.
    const std::vector<uint8_t> head = file_head();
    const size_t metadata_len = metadata_block_len(options_.metadata);
    const size_t kr_end = head.size() - metadata_len;
    const size_t schema_end = kr_end - YalmKeyRefBlock::SIZE;
    yalm::write_bytes(file_, head.data(), YalmFileHeader::SIZE);
    yalm::write_bytes(file_, head.data() + YalmFileHeader::SIZE, schema_end - YalmFileHeader::SIZE);
    yalm::write_bytes(file_, head.data() + schema_end, YalmKeyRefBlock::SIZE);
    if (metadata_len != 0) yalm::write_bytes(file_, head.data() + kr_end, metadata_len);
    data_end_ = yalm::file_tell(file_);
    // The final header gives the version asked for (finalize rewrites it).
    if (options_.format_version) std::tie(version_major_, version_minor_) = *options_.format_version;
    if (!options_.journal_path.empty())
        start_journal(options_.journal_path, options_.durable, options_.journal_create_new);
}

void YalmWriter::close_file() {
    if (fd_ < 0) return;
    const int fd = fd_;
    fd_ = -1;
    file_buf_.set_fd(-1);
    // Closed even when close reports an error (EINTR included): the
    // descriptor is gone either way on this system.
    if (::close(fd) != 0 && errno != EINTR) yalm::throw_write_failed(errno);
}

void YalmWriter::release_fd() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    file_buf_.set_fd(-1);
}

// Only closes the file: the stream is unbuffered, so nothing is pending that
// closing could write. The Python binding relies on this when a forked child
// drops a writer it shares with its parent.
YalmWriter::~YalmWriter() { release_fd(); }

YalmFileHeader YalmWriter::file_header(uint64_t total_rows, uint32_t row_group_count,
                                       uint32_t footer_offset) const {
    YalmFileHeader h;
    h.magic_number = YALM_MAGIC;
    h.version_major = version_major_;
    h.version_minor = version_minor_;
    std::memcpy(h.file_uuid, file_uuid_, sizeof(h.file_uuid));
    h.total_rows = total_rows;
    h.row_group_count = row_group_count;
    h.schema_offset = YalmFileHeader::SIZE;  // the schema block follows the header
    h.footer_offset = footer_offset;
    return h;
}

std::vector<uint8_t> YalmWriter::file_head() const {
    std::vector<uint8_t> head(YalmFileHeader::SIZE);
    file_header(0, 0, 0).encode(head.data());
    const std::vector<uint8_t> schema = yalm::serialize_schema(*schema_);
    head.insert(head.end(), schema.begin(), schema.end());
    YalmKeyRefBlock kr;
    kr.kr_magic = YALM_KR_MAGIC;
    std::memcpy(kr.key_id, key_id_, sizeof(kr.key_id));
    kr.kem_algorithm = YALM_KEM_ML_KEM_768;
    kr.metadata_len = metadata_block_len(options_.metadata);
    head.resize(head.size() + YalmKeyRefBlock::SIZE);
    kr.encode(head.data() + head.size() - YalmKeyRefBlock::SIZE);
    append_metadata_block(options_.metadata, head);
    return head;
}

void YalmWriter::start_journal(const std::string& journal_path, bool durable, bool create_new) {
    // The journal flushes the file through a descriptor of its own, of this
    // very file.
    const int data_fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    if (data_fd < 0) throw std::runtime_error(yalm::msg::cannot_create_journal(journal_path, errno));
    journal_ = std::make_unique<yalm::JournalWriter>(journal_path, data_fd, file_uuid_, file_head(), durable, create_new);
}

void YalmWriter::remove_journal() {
    if (journal_) journal_->remove();
    journal_.reset();
}

yalm::writing::SealContext YalmWriter::seal_context() const {
    yalm::writing::SealContext context;
    std::memcpy(context.file_uuid, file_uuid_, YALM_UUID_LEN);
    context.public_key = public_key_;
    return context;
}

void YalmWriter::seek_for_write(uint64_t offset) {
    file_.clear();
    errno = 0;
    yalm::file_seek(file_, offset);
    if (!file_ || yalm::file_tell(file_) != offset) yalm::throw_write_failed(errno);
}
