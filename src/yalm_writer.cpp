// YalmWriter: header, schema and key reference on creation; one row group
// per write_row_group (Section 1 in the clear, Section 2 encrypted page by
// page under a fresh ML-KEM-768 encapsulation); the tail on finalize. Also
// the packing functions that turn typed values into Section 1 chunk data.
#include "yalm_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <limits>
#include <stdexcept>
#include <string>
#include <system_error>
#include <unordered_set>

#include "yalm_coding.h"
#include "yalm_column_packer.h"
#include "yalm_messages.h"
#include "yalm_parallel.h"
#include "yalm_signature.h"
#include "yalm_utils.h"

namespace {

using yalm::crypto::AesGcmPageCipher;
using yalm::crypto::SecretBuffer;

// The tail's small records are gathered into writes of about this size.
constexpr size_t kTailWriteBatch = size_t{1} << 20;
// Pages of a PQC column sealed ahead of the one being written, per thread:
// enough to keep the threads busy, few enough that a run is never held whole.
constexpr unsigned kSealWindowPerThread = 2;

// Section 1 padding is written from here (it is always below one OS page).
const uint8_t kZeroPadding[YALM_OS_PAGE_SIZE] = {};

// What open(path, "w") asks for; the umask takes its part away.
constexpr mode_t kNewFileMode = 0666;

template <typename Record>
void write_record(std::ostream& f, const Record& record) {
    uint8_t bytes[Record::SIZE];
    record.encode(bytes);
    yalm::write_bytes(f, bytes, Record::SIZE);
}

// ---------------------------------------------------------------------------
// Schema checks: refuse what cannot be written or read back, before the file
// is touched.
// ---------------------------------------------------------------------------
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

// ---------------------------------------------------------------------------
// Section 1: validity bitmap and statistics
// ---------------------------------------------------------------------------

// Bit r of the bitmap is set when row r has a value. Without a mask every
// row has one: a nullable column's chunk always starts with a bitmap, since
// readers take its first bytes as one.
std::vector<uint8_t> validity_bitmap(uint32_t row_count, const std::vector<bool>* mask) {
    std::vector<uint8_t> bitmap((static_cast<size_t>(row_count) + 7) / 8, 0);
    for (uint32_t r = 0; r < row_count; ++r) {
        const bool valid = mask == nullptr || (r < mask->size() && (*mask)[r]);
        if (valid) bitmap[r / 8] |= static_cast<uint8_t>(1u << (r % 8));
    }
    return bitmap;
}

// A PQC column's presence bitmap for the row group (as validity_bitmap), or
// none when every row has a value.
std::vector<uint8_t> presence_bitmap(uint32_t row_count, const std::vector<bool>& mask) {
    if (mask.empty()) return {};
    bool any_missing = false;
    for (uint32_t r = 0; r < row_count && !any_missing; ++r) any_missing = r >= mask.size() || !mask[r];
    return any_missing ? validity_bitmap(row_count, &mask) : std::vector<uint8_t>{};
}

// The same, per PQC column.
std::vector<std::vector<uint8_t>> presence_bitmaps(uint32_t row_count, size_t pqc_count,
                                                   const std::vector<std::vector<bool>>& pqc_presence) {
    std::vector<std::vector<uint8_t>> out(pqc_count);
    for (size_t p = 0; p < pqc_count && p < pqc_presence.size(); ++p) out[p] = presence_bitmap(row_count, pqc_presence[p]);
    return out;
}

bool row_has_value(const std::vector<uint8_t>& bitmap, size_t r) {
    if (bitmap.empty()) return true;
    return r / 8 < bitmap.size() && ((bitmap[r / 8] >> (r % 8)) & 1u) != 0;
}

// Whether `data` is exactly `count` string cells, ending at its end.
bool holds_strings(const std::vector<uint8_t>& data, uint64_t count) {
    yalm::le::FieldReader cells(data.data(), data.size());
    const uint8_t* bytes = nullptr;
    uint32_t len = 0;
    for (uint64_t i = 0; i < count; ++i)
        if (!yalm::StringCell::decode(cells, bytes, len)) return false;
    return cells.remaining() == 0;
}

// Minimum and maximum over the rows [first, end) that have a value, for the
// column type `Row`, into a row group's statistics entry or a block's.
// Comparisons use `<` only, so a NaN never replaces a bound and a NaN first
// value stays.
template <typename Row, typename Stat>
void fill_min_max(const std::vector<uint8_t>& data, const std::vector<uint8_t>& bitmap, Stat& stat,
                  size_t first = 0, size_t end = std::numeric_limits<size_t>::max()) {
    using T = typename Row::value_type;
    const size_t count = std::min(end, data.size() / Row::width);
    bool found = false;
    T lo{}, hi{};
    for (size_t r = first; r < count; ++r) {
        if (!row_has_value(bitmap, r)) continue;
        const T v = Row::load(data.data() + r * Row::width);
        if (!found) {
            lo = hi = v;
            found = true;
            continue;
        }
        if (v < lo) lo = v;
        if (hi < v) hi = v;
    }
    if (!found) return;
    Row::store(stat.min_bytes, lo);
    Row::store(stat.max_bytes, hi);
    stat.has_min = stat.has_max = 1;
}

YalmRGStatEntry column_statistics(YalmColumnType type, uint32_t row_group_index,
                                  uint16_t col_index, const std::vector<uint8_t>& data,
                                  const std::vector<uint8_t>& bitmap) {
    YalmRGStatEntry stat;
    stat.row_group_index = row_group_index;
    stat.col_index = col_index;
    yalm::visit_column_type(type, [&](auto row) {
        using Row = decltype(row);
        if constexpr (Row::has_bounds) fill_min_max<Row>(data, bitmap, stat);
    });
    return stat;
}

// The bounds of each value block of a compressed chunk (YALM_ROWS_PER_BLOCK
// rows a block), by the row group statistics' rule; none for a type without
// bounds.
std::vector<YalmBlockStat> block_statistics(YalmColumnType type, uint32_t row_count,
                                            const std::vector<uint8_t>& data, const std::vector<uint8_t>& bitmap) {
    std::vector<YalmBlockStat> stats;
    yalm::visit_column_type(type, [&](auto row) {
        using Row = decltype(row);
        if constexpr (Row::has_bounds) {
            for (uint32_t first = 0; first < row_count; first += YALM_ROWS_PER_BLOCK) {
                stats.emplace_back();
                fill_min_max<Row>(data, bitmap, stats.back(), first, size_t{first} + YALM_ROWS_PER_BLOCK);
            }
        }
    });
    return stats;
}

// ---------------------------------------------------------------------------
// Section 2: value slots
// ---------------------------------------------------------------------------

// A slot in the clear: the value cut or zero-padded to the slot width, then
// a zero tag (which stays zero when the file is written without a public
// key).
void fill_slot(uint8_t* slot, const std::string& value, size_t slot_width) {
    const size_t n = std::min(value.size(), slot_width);
    std::memcpy(slot, value.data(), n);
    std::memset(slot + n, 0, yalm_slot_size(slot_width) - n);
}

// Builds one page of a PQC column in `page`: its header, then its value
// slots, each filled and encrypted in place under the page's own key (one
// fresh encapsulation, written to `kem_ciphertext`). Without a public key the
// slots hold the values in the clear and `kem_ciphertext` stays zero.
struct PageSealer {
    uint32_t slot_width;
    uint16_t column_index;
    uint32_t row_group_index;
    const uint8_t* file_uuid;
    const yalm::crypto::KemPublicKey* public_key;  // null: no encryption

    // With `presence` (the page's presence bitmap), `presence_out` receives
    // it sealed as one more message under the page key, its IV carrying
    // row YALM_PRESENCE_IV_ROW, then its tag; without a public key, in the
    // clear with a zero tag, as the slots are.
    void seal(uint8_t* page, uint32_t page_index, const std::string* values, uint32_t count,
              uint8_t* kem_ciphertext, const uint8_t* presence = nullptr,
              uint8_t* presence_out = nullptr) const {
        const size_t presence_len = yalm_presence_bitmap_len(count);
        YalmPageHeader ph;
        ph.page_index = page_index;
        ph.row_count = count;
        ph.max_plaintext_len = slot_width;
        ph.encode(page);
        uint8_t* slots = page + YalmPageHeader::SIZE;
        const size_t slot_size = yalm_slot_size(slot_width);
        if (public_key == nullptr) {
            for (uint32_t j = 0; j < count; ++j) fill_slot(slots + j * slot_size, values[j], slot_width);
            if (presence != nullptr) {
                std::memcpy(presence_out, presence, presence_len);
                std::memset(presence_out + presence_len, 0, YALM_AES_GCM_TAG_LEN);
            }
            return;
        }
        // The shared secret and the page key are wiped when the page is done.
        SecretBuffer<yalm::crypto::ML_KEM_768_SS_LEN> shared_secret;
        SecretBuffer<YALM_AES_KEY_LEN> aes_key;
        public_key->encapsulate(kem_ciphertext, shared_secret.data());
        yalm::crypto::derive_page_key(shared_secret.data(), file_uuid, row_group_index, page_index,
                                      column_index, aes_key.data());
        AesGcmPageCipher cipher(aes_key.data(), /*encrypt=*/true);
        // A group of slots at a time: the values padded in place, then
        // encrypted in place as one batch, so that plaintext stays in the
        // page only until its group is sealed (and is wiped if sealing fails).
        AesGcmPageCipher::Message group[kSealGroup];
        for (uint32_t first = 0; first < count; first += kSealGroup) {
            const uint32_t n = std::min<uint32_t>(count - first, kSealGroup);
            uint8_t* const group_slots = slots + first * slot_size;
            try {
                for (uint32_t i = 0; i < n; ++i) {
                    const uint32_t j = first + i;
                    uint8_t* slot = group_slots + i * slot_size;
                    fill_slot(slot, values[j], slot_width);
                    yalm::build_iv(group[i].iv, file_uuid, page_index, static_cast<uint16_t>(j), column_index);
                    group[i].in = slot;
                    group[i].out = slot;
                    group[i].tag = slot + slot_width;
                }
                cipher.encrypt_batch(group, n, slot_width);
            } catch (...) {
                OPENSSL_cleanse(group_slots, n * slot_size);
                throw;
            }
        }
        if (presence != nullptr) {
            AesGcmPageCipher::Message bitmap;
            yalm::build_iv(bitmap.iv, file_uuid, page_index, YALM_PRESENCE_IV_ROW, column_index);
            bitmap.in = presence;
            bitmap.out = presence_out;
            bitmap.tag = presence_out + presence_len;
            cipher.encrypt_batch(&bitmap, 1, presence_len);
        }
    }

    // Slots filled and encrypted together.
    static constexpr uint32_t kSealGroup = 256;
};

// Where page `pg` of a run of `slot_size` slots starts, from the start of
// the run prefix: every page but the last holds YALM_ROWS_PER_PAGE rows.
size_t run_page_offset(size_t slot_size, size_t pg) {
    return YalmRunPrefix::SIZE + pg * (YalmPageHeader::SIZE + YALM_ROWS_PER_PAGE * slot_size);
}

// The length of a run of `row_count` rows in slots of `slot_size`, prefix
// included.
size_t run_length(size_t slot_size, uint32_t row_count) {
    const uint32_t page_count = yalm_page_count(row_count);
    if (page_count == 0) return YalmRunPrefix::SIZE;
    return run_page_offset(slot_size, page_count - 1) + YalmPageHeader::SIZE +
           size_t{yalm_rows_in_page(row_count, page_count - 1)} * slot_size;
}

// Gathers the tail's records into large writes.
class BatchedOutput {
public:
    explicit BatchedOutput(std::ostream& f) : f_(f) { buf_.reserve(kTailWriteBatch); }

    // Room for `n` more bytes, to be filled by the caller.
    uint8_t* next(size_t n) {
        if (!buf_.empty() && buf_.size() + n > kTailWriteBatch) flush();
        const size_t at = buf_.size();
        buf_.resize(at + n);
        return buf_.data() + at;
    }
    void flush() {
        if (!buf_.empty()) yalm::write_bytes(f_, buf_.data(), buf_.size());
        buf_.clear();
    }

private:
    std::ostream& f_;
    std::vector<uint8_t> buf_;
};

}  // namespace

// ---------------------------------------------------------------------------
// Column packing
// ---------------------------------------------------------------------------
namespace {
template <typename T>
std::vector<uint8_t> pack_fixed_width(const std::vector<T>& values) {
    yalm::ColumnPacker out(values.size() * sizeof(T));
    for (const T v : values) out.put_fixed(v);
    return out.take();
}
}  // namespace

std::vector<uint8_t> pack_int32_column(const std::vector<int32_t>& values) {
    return pack_fixed_width(values);
}

std::vector<uint8_t> pack_date32_column(const std::vector<int32_t>& values) {
    return pack_fixed_width(values);
}

std::vector<uint8_t> pack_int64_column(const std::vector<int64_t>& values) {
    return pack_fixed_width(values);
}

std::vector<uint8_t> pack_float32_column(const std::vector<float>& values) {
    return pack_fixed_width(values);
}

std::vector<uint8_t> pack_float64_column(const std::vector<double>& values) {
    return pack_fixed_width(values);
}

std::vector<uint8_t> pack_string_column(const std::vector<std::string>& values) {
    // Every length is checked before anything is copied.
    size_t total = 0;
    for (const auto& v : values) {
        if (v.size() > yalm::StringCell::MAX_LENGTH)
            throw std::runtime_error(yalm::msg::string_value_too_long(v.size()));
        total += yalm::StringCell::size(v.size());
    }
    yalm::ColumnPacker out(total);
    for (const auto& v : values) out.put_string(v.data(), v.size());
    return out.take();
}

// ---------------------------------------------------------------------------
// Footer
// ---------------------------------------------------------------------------
YalmFooterHeader build_footer(uint64_t tail_start, uint64_t rg_count, uint64_t manifest_count,
                              uint16_t pqc_column_count, uint16_t flags) {
    const uint64_t manifest_pos = tail_start + YalmRGOffsetEntry::SIZE * rg_count;
    const uint64_t stats_pos =
        manifest_pos + YALM_TABLE_COUNT_SIZE + YalmManifestEntry::SIZE * manifest_count;
    YalmFooterHeader footer;
    footer.magic_end = YALM_MAGIC_END;
    footer.stats_offset = stats_pos <= std::numeric_limits<uint32_t>::max()
                              ? static_cast<uint32_t>(stats_pos)
                              : 0;
    footer.offset_table_offset = tail_start;
    footer.manifest_offset = manifest_pos;
    footer.manifest_entry_count = static_cast<uint32_t>(manifest_count);
    footer.pqc_column_count = pqc_column_count;
    footer.pages_per_rg = YALM_PAGES_PER_RG;
    footer.footer_checksum = 0;
    footer.reserved1 = flags;
    uint8_t bytes[YalmFooterHeader::SIZE];
    footer.encode(bytes);
    footer.footer_checksum = yalm::crc32(bytes, sizeof(bytes));
    return footer;
}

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
                       const uint8_t* public_key)
    : path_(path), schema_(schema) {
    check_schema(schema_);
    std::memcpy(key_id_, key_id, sizeof(key_id_));
    if (public_key != nullptr) public_key_ = std::make_shared<const yalm::crypto::KemPublicKey>(public_key);

    // Read-write, so that a signed file can be read back for its signature
    // through the same descriptor; write-only where only writing is allowed.
    constexpr int kFlags = O_CREAT | O_TRUNC | O_CLOEXEC;
    fd_ = ::open(path_.c_str(), O_RDWR | kFlags, kNewFileMode);
    if (fd_ < 0 && errno == EACCES) fd_ = ::open(path_.c_str(), O_WRONLY | kFlags, kNewFileMode);
    if (fd_ < 0) throw std::runtime_error(yalm::msg::cannot_open_file(path_));
    try {
        start_file();
    } catch (...) {
        release_fd();
        throw;
    }
}

YalmWriter::YalmWriter(int fd, const std::string& path, const YalmSchema& schema, const uint8_t* key_id,
                       const uint8_t* public_key)
    : path_(path), fd_(fd) {
    // The descriptor is the writer's from here on, also when a check below
    // throws (no destructor runs then).
    try {
        schema_ = schema;
        check_schema(schema_);
        std::memcpy(key_id_, key_id, sizeof(key_id_));
        if (public_key != nullptr) public_key_ = std::make_shared<const yalm::crypto::KemPublicKey>(public_key);
        if (fd_ < 0 || ::ftruncate(fd_, 0) != 0 || ::lseek(fd_, 0, SEEK_SET) != 0)
            throw std::runtime_error(yalm::msg::cannot_open_file(path_));
        start_file();
    } catch (...) {
        release_fd();
        throw;
    }
}

void YalmWriter::start_file() {
    file_buf_.set_fd(fd_);
    file_.clear();
    yalm::generate_uuid(file_uuid_);
    write_file_header();
    write_schema_block();
    write_key_reference_block();
    data_end_ = yalm::file_tell(file_);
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

void YalmWriter::write_file_header() {
    write_record(file_, file_header(0, 0, 0));
    schema_offset_ = YalmFileHeader::SIZE;
}

void YalmWriter::write_schema_block() {
    const std::vector<uint8_t> block = yalm::serialize_schema(schema_);
    yalm::write_bytes(file_, block.data(), block.size());
}

void YalmWriter::write_key_reference_block() {
    YalmKeyRefBlock kr;
    kr.kr_magic = YALM_KR_MAGIC;
    std::memcpy(kr.key_id, key_id_, sizeof(kr.key_id));
    kr.kem_algorithm = YALM_KEM_ML_KEM_768;
    write_record(file_, kr);
}

void YalmWriter::start_journal(const std::string& journal_path, bool durable, bool create_new) {
    // The head as written: header, schema block, key reference block.
    std::vector<uint8_t> head(YalmFileHeader::SIZE);
    file_header(0, 0, 0).encode(head.data());
    const std::vector<uint8_t> schema = yalm::serialize_schema(schema_);
    head.insert(head.end(), schema.begin(), schema.end());
    YalmKeyRefBlock kr;
    kr.kr_magic = YALM_KR_MAGIC;
    std::memcpy(kr.key_id, key_id_, sizeof(kr.key_id));
    kr.kem_algorithm = YALM_KEM_ML_KEM_768;
    head.resize(head.size() + YalmKeyRefBlock::SIZE);
    kr.encode(head.data() + head.size() - YalmKeyRefBlock::SIZE);
    // The journal flushes the file through a descriptor of its own, of this
    // very file.
    const int data_fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    if (data_fd < 0) throw std::runtime_error(yalm::msg::cannot_create_journal(journal_path, errno));
    journal_ = std::make_unique<yalm::JournalWriter>(journal_path, data_fd, file_uuid_, head, durable, create_new);
}

void YalmWriter::remove_journal() {
    if (journal_) journal_->remove();
    journal_.reset();
}

void YalmWriter::set_compression(const YalmCompression& compression) {
    if (finalized_) throw std::runtime_error(yalm::msg::kWriterFinalized);
    if (rg_count_ != 0) throw std::runtime_error(yalm::msg::kCompressionAfterRows);
    yalm_check_compression(compression);
    compression_ = compression;
    if (compression_.enabled()) {
        version_major_ = YALM_VERSION_MAJOR_COMPRESSED;
        version_minor_ = YALM_VERSION_MINOR_COMPRESSED;
    } else {
        version_major_ = YALM_VERSION_MAJOR;
        version_minor_ = YALM_VERSION_MINOR;
    }
    // The header's version says how the chunks are stored: rewritten now,
    // and again with the totals by finalize.
    seek_for_write(0);
    write_file_header();
    seek_for_write(data_end_);
}

void YalmWriter::seek_for_write(uint64_t offset) {
    file_.clear();
    errno = 0;
    yalm::file_seek(file_, offset);
    if (!file_ || yalm::file_tell(file_) != offset) yalm::throw_write_failed(errno);
}

void YalmWriter::finalize() {
    if (finalized_) throw std::runtime_error(yalm::msg::kWriterFinalized);
    const uint64_t tail_start = data_end_;
    seek_for_write(tail_start);
    const uint64_t file_end = write_tail(tail_start);
    if (signing_key_) sign_file(file_end);

    // Every byte reached the file at its write (the stream is unbuffered);
    // the close is still checked so that a failure the system reports late
    // is not taken for success.
    close_file();
    if (journal_) journal_->file_complete();
    finalized_ = true;
    std::vector<uint8_t>().swap(run_buffer_);
}

// Offset table, manifest block, statistics block, the signature block of a
// signed file, and footer from `tail_start` on, then the final file header.
uint64_t YalmWriter::write_tail(uint64_t tail_start) {
    BatchedOutput out(file_);
    std::optional<yalm::signature::SignerId> signer;
    if (signing_key_) signer = yalm::signature::signing_key_id(signing_key_->data(), signing_key_->size());
    encode_tail(out, tail_start, rg_offsets_, manifest_, stats_, schema_.pqc_count(), signer ? &*signer : nullptr);
    out.flush();
    const uint64_t file_end = yalm::file_tell(file_);

    yalm::file_seek(file_, 0);
    write_record(file_, file_header(total_rows_, rg_count_, static_cast<uint32_t>(tail_start)));
    drop_bytes_beyond(file_end);
    return file_end;
}

void YalmWriter::set_signing_key(const uint8_t* signing_key, size_t len) {
    if (len != yalm::crypto::ML_DSA_65_SK_LEN) throw std::runtime_error("ML-DSA-65 secret key has the wrong length");
    signing_key_.emplace(signing_key, len);
}

// The header was rewritten in place after the footer, so the file is hashed
// as it now is, read back from the file (the stream is unbuffered: every
// byte is there).
void YalmWriter::sign_file(uint64_t file_end) {
    const yalm::signature::Signed s =
        yalm::signature::sign_descriptor(fd_, file_end, signing_key_->data(), signing_key_->size());
    seek_for_write(s.table_offset);
    yalm::write_bytes(file_, s.digests.data(), s.digests.size());
    seek_for_write(yalm::signature::block_offset(file_end) + yalm::signature::FIXED_LEN);
    yalm::write_bytes(file_, s.signature.data(), s.signature.size());
}

// A row group that failed after the last good one, or an earlier attempt
// at the tail, may have left bytes past the footer; the footer must be the
// file's last 40 bytes.
void YalmWriter::drop_bytes_beyond(uint64_t file_end) {
    errno = 0;
    file_.seekp(0, std::ios::end);
    if (!file_) yalm::throw_write_failed(errno);
    if (yalm::file_tell(file_) <= file_end) return;
    if (::ftruncate(fd_, static_cast<off_t>(file_end)) != 0) yalm::throw_write_failed(errno);
}

// ---------------------------------------------------------------------------
// Row groups
// ---------------------------------------------------------------------------
void YalmWriter::check_row_group_input(
    uint32_t row_count, const std::vector<std::vector<uint8_t>>& structural_cols,
    const std::vector<std::vector<std::string>>& pqc_cols,
    const std::vector<std::optional<YalmEncodedChunk>>* encoded) const {
    if (row_count > YALM_ROWS_PER_ROW_GROUP)
        throw std::runtime_error(yalm::msg::kRowCountTooLarge);
    const size_t structural = schema_.structural_count();
    if (structural_cols.size() < structural)
        throw std::runtime_error(yalm::msg::structural_column_count(structural_cols.size(), structural));
    // Readers refuse a chunk without exactly one value per row.
    size_t s_pos = 0;
    for (const auto& col : schema_.columns) {
        if (col.is_pqc_encrypted) continue;
        const std::vector<uint8_t>& data = structural_cols[s_pos++];
        const uint64_t width = fixed_value_width(col.type);
        if (width != 0 && data.size() != row_count * width)
            throw std::runtime_error(
                yalm::msg::structural_bytes_mismatch(col.name, data.size(), row_count, row_count * width));
        if (width == 0 && usable_ahead(encoded, s_pos - 1, row_count) == nullptr && !holds_strings(data, row_count))
            throw std::runtime_error(yalm::msg::structural_not_strings(col.name, row_count));
    }
    check_pqc_input(row_count, pqc_cols);
}

void YalmWriter::check_pqc_input(uint32_t row_count,
                                 const std::vector<std::vector<std::string>>& pqc_cols) const {
    const size_t pqc = schema_.pqc_count();
    if (pqc_cols.size() < pqc)
        throw std::runtime_error(yalm::msg::pqc_column_count(pqc_cols.size(), pqc));
    size_t p_pos = 0;
    for (const auto& col : schema_.columns) {
        if (!col.is_pqc_encrypted) continue;
        const size_t have = pqc_cols[p_pos++].size();
        if (have < row_count)
            throw std::runtime_error(yalm::msg::pqc_values_short(col.name, have, row_count));
    }
}

void YalmWriter::write_row_group(uint32_t row_count,
                                 const std::vector<std::vector<uint8_t>>& structural_cols,
                                 const std::vector<std::vector<std::string>>& pqc_cols,
                                 const std::vector<std::vector<bool>>& validity_masks,
                                 const std::vector<std::vector<bool>>& pqc_presence) {
    if (finalized_) throw std::runtime_error(yalm::msg::kWriterFinalized);
    check_row_group_input(row_count, structural_cols, pqc_cols);
    append_row_group(row_count, pqc_cols, pqc_presence,
                     [&] { write_section1(row_count, structural_cols, validity_masks); });
}

void YalmWriter::write_row_group(uint32_t row_count,
                                 const std::vector<std::vector<uint8_t>>& structural_cols,
                                 const std::vector<std::vector<std::string>>& pqc_cols,
                                 const std::vector<std::vector<bool>>& validity_masks,
                                 const std::vector<std::vector<bool>>& pqc_presence,
                                 const std::vector<std::optional<YalmEncodedChunk>>& encoded,
                                 const std::vector<std::optional<YalmSealedRun>>& sealed) {
    if (finalized_) throw std::runtime_error(yalm::msg::kWriterFinalized);
    check_row_group_input(row_count, structural_cols, pqc_cols, &encoded);
    append_row_group(
        row_count, pqc_cols, pqc_presence,
        [&] { write_section1(row_count, structural_cols, validity_masks, &encoded); }, &sealed);
}

void YalmWriter::write_row_group_copy(uint32_t row_count, const std::vector<uint8_t>& section1,
                                      const std::vector<YalmRGStatEntry>& stats,
                                      const std::vector<std::vector<std::string>>& pqc_cols,
                                      const std::vector<std::vector<bool>>& pqc_presence) {
    if (finalized_) throw std::runtime_error(yalm::msg::kWriterFinalized);
    if (row_count > YALM_ROWS_PER_ROW_GROUP) throw std::runtime_error(yalm::msg::kRowCountTooLarge);
    check_pqc_input(row_count, pqc_cols);
    append_row_group(row_count, pqc_cols, pqc_presence, [&] {
        if (!section1.empty()) yalm::write_bytes(file_, section1.data(), section1.size());
        for (YalmRGStatEntry stat : stats) {
            stat.row_group_index = rg_count_;
            stats_.push_back(stat);
        }
    });
}

void YalmWriter::append_row_group(uint32_t row_count, const std::vector<std::vector<std::string>>& pqc_cols,
                                  const std::vector<std::vector<bool>>& pqc_presence,
                                  const std::function<void()>& section1,
                                  const std::vector<std::optional<YalmSealedRun>>* ahead) {
    const uint64_t rg_start = data_end_;
    const size_t manifest_before = manifest_.size();
    const size_t stats_before = stats_.size();
    uint64_t rg_end = 0;
    try {
        seek_for_write(rg_start);
        YalmRowGroupHeader rg_hdr;
        rg_hdr.row_group_index = rg_count_;
        rg_hdr.row_count = row_count;
        rg_hdr.section1_offset = rg_start + YalmRowGroupHeader::SIZE;
        write_record(file_, rg_hdr);

        section1();
        // The presence chunks follow the structural ones. Their bodies are
        // sealed under the page keys made while Section 2 is written: the
        // room is taken now and filled in after.
        const std::vector<std::vector<uint8_t>> presence =
            presence_bitmaps(row_count, schema_.pqc_count(), pqc_presence);
        const uint64_t presence_start = yalm::file_tell(file_);
        std::vector<uint8_t> presence_chunks;
        size_t p_pos = 0;
        for (size_t i = 0; i < schema_.columns.size(); ++i) {
            if (!schema_.columns[i].is_pqc_encrypted) continue;
            if (!presence[p_pos++].empty()) {
                YalmChunkPrefix head;
                head.column_index = static_cast<uint16_t>(i);
                head.byte_len = yalm_presence_chunk_len(row_count);
                const size_t at = presence_chunks.size();
                presence_chunks.resize(at + YalmChunkPrefix::SIZE + head.byte_len, 0);
                head.encode(presence_chunks.data() + at);
            }
        }
        if (!presence_chunks.empty()) yalm::write_bytes(file_, presence_chunks.data(), presence_chunks.size());
        const uint64_t after_s1 = yalm::file_tell(file_);
        const uint16_t pad = yalm::padding_to_4kb(after_s1);
        if (pad != 0) yalm::write_bytes(file_, kZeroPadding, pad);
        const uint64_t section2_start = after_s1 + pad;

        std::vector<std::vector<uint8_t>> sealed;
        write_section2(row_count, pqc_cols, presence, sealed, ahead);
        rg_end = yalm::file_tell(file_);
        if (!presence_chunks.empty()) {
            size_t at = 0;
            for (const std::vector<uint8_t>& body : sealed) {
                if (body.empty()) continue;
                std::memcpy(presence_chunks.data() + at + YalmChunkPrefix::SIZE, body.data(), body.size());
                at += YalmChunkPrefix::SIZE + body.size();
            }
            seek_for_write(presence_start);
            yalm::write_bytes(file_, presence_chunks.data(), presence_chunks.size());
        }

        rg_hdr.section2_offset = section2_start;
        rg_hdr.section1_padding = pad;
        yalm::file_seek(file_, rg_start);
        write_record(file_, rg_hdr);
        errno = 0;
        yalm::file_seek(file_, rg_end);
        if (!file_) yalm::throw_write_failed(errno);

        YalmRGOffsetEntry oe;
        oe.row_group_index = rg_count_;
        oe.file_byte_offset = rg_start;
        oe.section1_offset = rg_hdr.section1_offset;
        oe.section2_offset = section2_start;
        rg_offsets_.push_back(oe);
        if (journal_)
            journal_->append(yalm::encode_journal_record(
                row_count, rg_end, total_rows_ + row_count, oe, manifest_.data() + manifest_before,
                manifest_.size() - manifest_before, stats_.data() + stats_before, stats_.size() - stats_before));
    } catch (...) {
        // Undo: the entries of this row group must not reach the tail (they
        // would be taken for the next row group's), and the stream goes back
        // to where the next row group or the tail will overwrite the bytes.
        manifest_.resize(manifest_before);
        stats_.resize(stats_before);
        rg_offsets_.resize(rg_count_);
        file_.clear();
        yalm::file_seek(file_, rg_start);
        throw;
    }
    data_end_ = rg_end;
    total_rows_ += row_count;
    ++rg_count_;
}

namespace {

bool same_compression(const YalmCompression& a, const YalmCompression& b) {
    return a.codec == b.codec && a.level == b.level && a.block_statistics == b.block_statistics;
}

// The coding header and stored bytes of a structural chunk (compression
// enabled). Integer values are byte-shuffled: nearby integers share their
// high bytes. Floats and strings are compressed as they are.
std::vector<uint8_t> encode_structural(const YalmColumnSchema& col, const YalmCompression& compression,
                                       uint32_t row_count, const std::vector<uint8_t>& data,
                                       const std::vector<uint8_t>& bitmap) {
    // Blocked chunks of fixed-width columns carry each block's bounds.
    const std::vector<YalmBlockStat> bounds = row_count > YALM_ROWS_PER_BLOCK && compression.block_statistics
                                                  ? block_statistics(col.type, row_count, data, bitmap)
                                                  : std::vector<YalmBlockStat>{};
    return yalm::compression::encode_chunk(compression, bitmap, data, row_count, fixed_value_width(col.type),
                                           yalm::compression::shuffles_values(col.type) ? fixed_value_width(col.type) : 0,
                                           bounds.empty() ? nullptr : &bounds);
}

}  // namespace

std::optional<YalmEncodedChunk> yalm_encode_structural_chunk(const YalmColumnSchema& col,
                                                             const YalmCompression& compression,
                                                             uint32_t row_count, const std::vector<uint8_t>& data,
                                                             const std::vector<bool>* mask) {
    if (!compression.enabled() || col.is_pqc_encrypted || row_count > YALM_ROWS_PER_ROW_GROUP) return std::nullopt;
    const uint64_t width = fixed_value_width(col.type);
    if (width != 0 ? data.size() != row_count * width : !holds_strings(data, row_count)) return std::nullopt;
    std::vector<uint8_t> bitmap;
    if (col.nullable) bitmap = validity_bitmap(row_count, mask);
    return YalmEncodedChunk{compression, encode_structural(col, compression, row_count, data, bitmap), row_count,
                            column_statistics(col.type, 0, 0, data, bitmap)};
}

const YalmEncodedChunk* YalmWriter::usable_ahead(const std::vector<std::optional<YalmEncodedChunk>>* encoded,
                                                 size_t s_pos, uint32_t row_count) const {
    if (!compression_.enabled() || encoded == nullptr || s_pos >= encoded->size() || !(*encoded)[s_pos]) return nullptr;
    const YalmEncodedChunk& chunk = *(*encoded)[s_pos];
    return same_compression(chunk.compression, compression_) && chunk.row_count == row_count ? &chunk : nullptr;
}

void YalmWriter::write_section1(uint32_t row_count,
                                const std::vector<std::vector<uint8_t>>& structural_cols,
                                const std::vector<std::vector<bool>>& validity_masks,
                                const std::vector<std::optional<YalmEncodedChunk>>* encoded) {
    uint16_t s_pos = 0;
    std::vector<uint8_t> prefix;
    for (size_t i = 0; i < schema_.columns.size(); ++i) {
        const YalmColumnSchema& col = schema_.columns[i];
        if (col.is_pqc_encrypted) continue;
        const std::vector<uint8_t>& data = structural_cols[s_pos];

        std::vector<uint8_t> bitmap;
        if (col.nullable)
            bitmap = validity_bitmap(row_count,
                                     s_pos < validity_masks.size() ? &validity_masks[s_pos]
                                                                   : nullptr);

        if (compression_.enabled()) {
            // Prefix, coding header and stored bytes in one write.
            const YalmEncodedChunk* ahead = usable_ahead(encoded, s_pos, row_count);
            std::vector<uint8_t> own;
            if (ahead == nullptr) own = encode_structural(col, compression_, row_count, data, bitmap);
            const std::vector<uint8_t>& stored = ahead != nullptr ? ahead->stored : own;
            YalmChunkPrefix head;
            head.column_index = static_cast<uint16_t>(i);
            head.byte_len = stored.size();
            prefix.resize(YalmChunkPrefix::SIZE);
            head.encode(prefix.data());
            prefix.insert(prefix.end(), stored.begin(), stored.end());
            yalm::write_bytes(file_, prefix.data(), prefix.size());
            if (ahead != nullptr) {
                YalmRGStatEntry stat = ahead->statistics;
                stat.row_group_index = rg_count_;
                stat.col_index = static_cast<uint16_t>(i);
                stats_.push_back(stat);
            } else {
                stats_.push_back(column_statistics(col.type, rg_count_, static_cast<uint16_t>(i), data, bitmap));
            }
            ++s_pos;
            continue;
        }
        // Chunk prefix and bitmap in one write, the data in a second.
        YalmChunkPrefix head;
        head.column_index = static_cast<uint16_t>(i);
        head.byte_len = data.size() + bitmap.size();
        prefix.resize(YalmChunkPrefix::SIZE);
        head.encode(prefix.data());
        prefix.insert(prefix.end(), bitmap.begin(), bitmap.end());
        yalm::write_bytes(file_, prefix.data(), prefix.size());
        if (!data.empty()) yalm::write_bytes(file_, data.data(), data.size());

        stats_.push_back(
            column_statistics(col.type, rg_count_, static_cast<uint16_t>(i), data, bitmap));
        ++s_pos;
    }
}

// Each PQC column's run (prefix, then every page with its header and slots)
// is written one page at a time. Pages are sealed in parallel, one page per
// task: the encapsulation, the key derivation and the slots of a page stay on
// one thread, and the bytes do not depend on which thread sealed which page.
// The calling thread writes each page, in order, as soon as it is sealed,
// while the other threads seal the next ones. Pages are taken a window at a
// time, each into a buffer of its own, so that what is held of a run is a
// few pages, not the run.
void YalmWriter::write_section2(uint32_t row_count,
                                const std::vector<std::vector<std::string>>& pqc_cols,
                                const std::vector<std::vector<uint8_t>>& presence,
                                std::vector<std::vector<uint8_t>>& sealed,
                                const std::vector<std::optional<YalmSealedRun>>* ahead) {
    const uint32_t page_count = yalm_page_count(row_count);
    std::vector<YalmManifestEntry> entries(page_count);
    sealed.assign(presence.size(), {});
    uint16_t p_pos = 0;
    for (size_t i = 0; i < schema_.columns.size(); ++i) {
        const YalmColumnSchema& col = schema_.columns[i];
        if (!col.is_pqc_encrypted) continue;
        const auto column_index = static_cast<uint16_t>(i);
        // The pages sealed ahead go out first; the others are sealed here.
        const std::optional<YalmSealedRun>* made = ahead != nullptr && p_pos < ahead->size() ? &(*ahead)[p_pos] : nullptr;
        const YalmSealedRun* sealed_run =
            made != nullptr && *made && sealed_for_this_row_group(**made, column_index, row_count, presence[p_pos])
                ? &**made
                : nullptr;
        const uint32_t sealed_ahead = sealed_run != nullptr ? sealed_run->pages_sealed : 0;
        for (uint32_t pg = 0; pg < page_count; ++pg) entries[pg] = YalmManifestEntry{};
        if (sealed_run != nullptr) {
            write_sealed_pages(*sealed_run);
            for (uint32_t pg = 0; pg < sealed_ahead; ++pg) entries[pg] = sealed_run->entries[pg];
            sealed[p_pos] = sealed_run->sealed_presence;
        }
        const std::string* values = pqc_cols[p_pos].data();
        const size_t slot_size = yalm_slot_size(col.max_value_bytes);
        // Every page but the last holds YALM_ROWS_PER_PAGE rows.
        const size_t full_page_len = YalmPageHeader::SIZE + YALM_ROWS_PER_PAGE * slot_size;
        const unsigned threads = yalm::parallel_threads();
        const size_t window = std::min<size_t>(page_count, size_t{kSealWindowPerThread} * threads);
        // The run prefix, then one page buffer per page of the window; the
        // prefix goes out with the first page.
        const size_t buffer_len = YalmRunPrefix::SIZE + window * full_page_len;
        if (run_buffer_.size() < buffer_len) run_buffer_.resize(buffer_len);
        uint8_t* run = run_buffer_.data();
        YalmRunPrefix prefix;
        prefix.column_index = column_index;
        prefix.page_count = page_count;
        prefix.encode(run);

        const PageSealer sealer{col.max_value_bytes, column_index, rg_count_, file_uuid_, public_key_.get()};
        // Every page but the last holds YALM_ROWS_PER_PAGE rows: a page's
        // bitmap and its sealed message lie at fixed strides.
        const std::vector<uint8_t>& column_presence = presence[p_pos];
        if (!column_presence.empty() && sealed_run == nullptr) sealed[p_pos].assign(yalm_presence_chunk_len(row_count), 0);
        auto presence_of = [&](size_t pg) -> const uint8_t* {
            return column_presence.empty() ? nullptr
                                           : column_presence.data() + pg * yalm_presence_bitmap_len(YALM_ROWS_PER_PAGE);
        };
        auto sealed_of = [&](size_t pg) -> uint8_t* {
            return column_presence.empty() ? nullptr
                                           : sealed[p_pos].data() + pg * yalm_presence_message_len(YALM_ROWS_PER_PAGE);
        };
        auto page_start = [&](size_t pg) { return run + YalmRunPrefix::SIZE + (pg % window) * full_page_len; };
        auto page_rows = [&](size_t pg) { return yalm_rows_in_page(row_count, static_cast<uint32_t>(pg)); };
        if (page_count == 0) yalm::write_bytes(file_, run, YalmRunPrefix::SIZE);
        for (size_t first = sealed_ahead; first < page_count; first += window) {
            yalm::run_tasks_in_order(
                std::min<size_t>(window, page_count - first), threads,
                [&](size_t k) {
                    const size_t pg = first + k;
                    const uint32_t pg_row_start = static_cast<uint32_t>(pg) * YALM_ROWS_PER_PAGE;
                    sealer.seal(page_start(pg), static_cast<uint32_t>(pg), values + pg_row_start, page_rows(pg),
                                entries[pg].kem_ciphertext, presence_of(pg), sealed_of(pg));
                },
                [&](size_t k) {  // the run prefix goes out with the first page
                    const size_t pg = first + k;
                    if (interruption_check_) interruption_check_();
                    uint8_t* const begin = pg == 0 ? run : page_start(pg);
                    uint8_t* const end = page_start(pg) + YalmPageHeader::SIZE + page_rows(pg) * slot_size;
                    yalm::write_bytes(file_, begin, static_cast<size_t>(end - begin));
                });
        }

        add_manifest_entries(column_index, entries);
        ++p_pos;
    }
}

void YalmWriter::add_manifest_entries(uint16_t column_index, std::vector<YalmManifestEntry>& entries) {
    for (uint32_t pg = 0; pg < entries.size(); ++pg) {
        YalmManifestEntry& me = entries[pg];
        me.row_group_index = rg_count_;
        me.page_index = pg;
        me.column_index = column_index;
        yalm::build_iv(me.aes_iv_base, file_uuid_, pg, 0, column_index);
        manifest_.push_back(me);
    }
}

// The pages sealed ahead go out a page at a time, as the pages sealed here
// do, the run prefix with the first page.
void YalmWriter::write_sealed_pages(const YalmSealedRun& run) {
    const size_t slot_size = yalm_slot_size(run.slot_width);
    for (size_t pg = 0; pg < run.pages_sealed; ++pg) {
        if (interruption_check_) interruption_check_();
        const size_t begin = pg == 0 ? 0 : run_page_offset(slot_size, pg);
        const size_t end =
            run_page_offset(slot_size, pg) + YalmPageHeader::SIZE + size_t{yalm_rows_in_page(run.row_count, static_cast<uint32_t>(pg))} * slot_size;
        yalm::write_bytes(file_, run.run.data() + begin, end - begin);
    }
}

bool YalmWriter::sealed_for_this_row_group(const YalmSealedRun& run, uint16_t column_index, uint32_t row_count,
                                           const std::vector<uint8_t>& presence) const {
    const YalmColumnSchema& col = schema_.columns[column_index];
    const size_t slot_size = yalm_slot_size(col.max_value_bytes);
    const uint32_t page_count = yalm_page_count(row_count);
    return run.row_group_index == rg_count_ && run.column_index == column_index && run.row_count == row_count &&
           run.slot_width == col.max_value_bytes && run.entries.size() == page_count &&
           run.pages_sealed <= page_count &&
           run.run.size() == run_length(slot_size, row_count) &&
           run.presence == presence &&
           run.sealed_presence.size() == (presence.empty() ? 0 : yalm_presence_chunk_len(row_count)) &&
           std::memcmp(run.context.file_uuid, file_uuid_, YALM_UUID_LEN) == 0 &&
           run.context.public_key == public_key_;  // this writer's own key object: never pages in the clear
}

YalmSealContext YalmWriter::seal_context() const {
    YalmSealContext context;
    std::memcpy(context.file_uuid, file_uuid_, YALM_UUID_LEN);
    context.public_key = public_key_;
    return context;
}

std::unique_ptr<YalmRunSealing> YalmRunSealing::make(const YalmSealContext& context, const YalmSchema& schema,
                                                     size_t column_index, uint32_t row_group_index,
                                                     uint32_t row_count, const std::vector<std::string>& values,
                                                     const std::vector<bool>* presence) {
    if (column_index >= schema.columns.size() || !schema.columns[column_index].is_pqc_encrypted ||
        row_count > YALM_ROWS_PER_ROW_GROUP || values.size() < row_count)
        return nullptr;
    return std::unique_ptr<YalmRunSealing>(new YalmRunSealing(context, schema.columns[column_index],
                                                              static_cast<uint16_t>(column_index), row_group_index,
                                                              row_count, values.data(), presence));
}

YalmRunSealing::YalmRunSealing(const YalmSealContext& context, const YalmColumnSchema& col, uint16_t column_index,
                               uint32_t row_group_index, uint32_t row_count, const std::string* values,
                               const std::vector<bool>* presence)
    : values_(values),
      page_count_(yalm_page_count(row_count)),
      page_sealed_(page_count_, 0) {
    sealed_.context = context;
    sealed_.row_group_index = row_group_index;
    sealed_.column_index = column_index;
    sealed_.row_count = row_count;
    sealed_.slot_width = col.max_value_bytes;
    sealed_.run.resize(run_length(yalm_slot_size(col.max_value_bytes), row_count));
    YalmRunPrefix prefix;
    prefix.column_index = column_index;
    prefix.page_count = page_count_;
    prefix.encode(sealed_.run.data());
    sealed_.entries.resize(page_count_);
    if (presence != nullptr) sealed_.presence = presence_bitmap(row_count, *presence);
    if (!sealed_.presence.empty()) sealed_.sealed_presence.assign(yalm_presence_chunk_len(row_count), 0);
}

void YalmRunSealing::seal_page(uint32_t pg) {
    const YalmSealedRun& s = sealed_;
    const PageSealer sealer{s.slot_width, s.column_index, s.row_group_index, s.context.file_uuid,
                            s.context.public_key.get()};
    const size_t slot_size = yalm_slot_size(s.slot_width);
    const bool with_presence = !s.presence.empty();
    sealer.seal(sealed_.run.data() + run_page_offset(slot_size, pg), pg, values_ + size_t{pg} * YALM_ROWS_PER_PAGE,
                yalm_rows_in_page(s.row_count, pg), sealed_.entries[pg].kem_ciphertext,
                with_presence ? s.presence.data() + pg * yalm_presence_bitmap_len(YALM_ROWS_PER_PAGE) : nullptr,
                with_presence ? sealed_.sealed_presence.data() + pg * yalm_presence_message_len(YALM_ROWS_PER_PAGE)
                              : nullptr);
    page_sealed_[pg] = 1;
}

YalmSealedRun YalmRunSealing::take() {
    sealed_.pages_sealed = 0;
    while (sealed_.pages_sealed < page_count_ && page_sealed_[sealed_.pages_sealed]) ++sealed_.pages_sealed;
    return std::move(sealed_);
}
