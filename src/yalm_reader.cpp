// YalmReader: opening and validating a .yalm file, the query driver, and the
// row group scan with lazy, parallel decryption of PQC values.
//
// A scan reads only what it uses: the chunk heads of Section 1, the chunks a
// predicate tests, the matching rows' values, and of each PQC page the slots
// from its first to its last matching row. Pages are decrypted as tasks on a
// few threads (yalm_parallel.h), one page per task.
#include "yalm_reader.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <exception>
#include <stdexcept>
#include <tuple>
#include <utility>

#include "yalm_coding.h"
#include "yalm_parallel.h"
#include "yalm_utils.h"

namespace {

using yalm::le::get_i32;

// The most one pread is asked for (Linux moves at most about 2 GiB per call).
constexpr uint64_t kMaxReadBytes = uint64_t{1} << 30;
// Strings stepped over at once when their lengths are all equal.
constexpr uint64_t kStringsPerStride = 8;
// Tables and long chunks are read through a window of this size rather than
// into a buffer of their own size: a buffer that large would come fresh from
// the system, page by page, on every open and query.
constexpr uint64_t kReadWindowBytes = 64 * 1024;
// Row number within its page: the low 12 bits (4096 rows per page).
static_assert(YALM_ROWS_PER_PAGE == 4096, "page arithmetic assumes 4096 rows per page");

// A string chunk whose cells are not one per row, ending at the chunk's end.
constexpr const char* kStringCellsMismatch = "string chunk does not hold one value per row";

[[noreturn]] void throw_corrupt(const char* what) {
    throw std::runtime_error(std::string("Corrupt file: ") + what);
}

// Whether [offset, offset + len) lies within [0, limit), without overflow.
bool fits(uint64_t offset, uint64_t len, uint64_t limit) {
    return offset <= limit && len <= limit - offset;
}

// The fewest bytes one row takes in a written row group: every structural
// column stores at least a 4- or 8-byte value (a string at least its 32-bit
// length) and every PQC column a whole slot. 0 for a schema without columns.
uint64_t min_row_bytes(const YalmSchema& schema) {
    uint64_t n = 0;
    for (const YalmColumnSchema& col : schema.columns) {
        if (col.is_pqc_encrypted)
            n += uint64_t{col.max_value_bytes} + YALM_AES_GCM_TAG_LEN;
        else
            n += yalm::find_column_type(static_cast<uint8_t>(col.type))->least_bytes;
    }
    return n;
}

// The length of a value without its trailing zero bytes (the padding of its
// slot), found a word and more at a time.
size_t trimmed_length(const uint8_t* p, size_t len) {
    while (len >= 32) {  // four words at a time: values are short, padding long
        uint64_t w[4];
        std::memcpy(w, p + len - 32, 32);
        if ((w[0] | w[1] | w[2] | w[3]) != 0) break;
        len -= 32;
    }
    while (len >= 8) {
        uint64_t word;
        std::memcpy(&word, p + len - 8, 8);
        if (word != 0) break;
        len -= 8;
    }
    while (len > 0 && p[len - 1] == 0) --len;
    return len;
}

uint32_t rows_in_page(uint32_t rg_row_count, uint32_t page) {
    return std::min(YALM_ROWS_PER_PAGE, rg_row_count - page * YALM_ROWS_PER_PAGE);
}

}  // namespace

// A structural chunk of one row group's Section 1, found by walking the chunk
// heads. Its bytes are read only when a predicate or the result needs them,
// and for a fixed-width column only the rows asked for.
struct YalmReader::ChunkBytes {
    uint16_t col_index = 0;
    YalmColumnType type{};
    uint64_t width = 0;        // bytes per value of a fixed-width type, else 0
    bool predicate_sees_value = false;  // the type's: predicates see the stored int32
    uint64_t offset = 0;       // file offset of the chunk's bytes: bitmap, then values
    uint64_t bitmap_len = 0;   // 0 when the chunk has no bitmap
    uint64_t data_len = 0;     // bytes after the bitmap
    uint64_t value_count = 0;  // the row group's row count: one value (or cell) per row

    // What has been read: the bitmap from byte bitmap_first, the values of a
    // fixed-width type from row value_first. (Strings are read as they are
    // walked.)
    std::vector<uint8_t> bitmap;
    uint64_t bitmap_first = 0;
    std::vector<uint8_t> values;
    uint64_t value_first = 0;
    bool loaded = false;
    uint32_t loaded_first = 0, loaded_last = 0;

    bool has_bitmap() const { return bitmap_len != 0; }
    bool is_null(uint32_t r) const {
        return has_bitmap() && !((bitmap[(r >> 3) - bitmap_first] >> (r & 7)) & 1);
    }
    const uint8_t* value(uint64_t r) const { return values.data() + (r - value_first) * width; }

    // Reads what rows [first, last] need, unless it was read before.
    void load(const YalmReader& reader, uint32_t first, uint32_t last) {
        if (loaded && loaded_first <= first && last <= loaded_last) return;
        if (has_bitmap()) {
            bitmap_first = first >> 3;
            bitmap.resize((last >> 3) + 1 - bitmap_first);
            reader.read_at(offset + bitmap_first, bitmap.data(), bitmap.size());
        }
        if (width != 0) {
            const uint64_t end = std::min<uint64_t>(uint64_t{last} + 1, value_count);
            value_first = std::min<uint64_t>(first, end);
            values.resize((end - value_first) * width);
            reader.read_at(offset + bitmap_len + value_first * width, values.data(), values.size());
        }
        loaded = true;
        loaded_first = first;
        loaded_last = last;
    }
};

struct YalmReader::PageExtent {
    uint64_t slots_offset;  // file offset of the page's first value slot
    uint32_t row_count;
};

// Per-thread buffers of the page decryption.
struct YalmReader::Scratch {
    std::vector<uint8_t> slots;  // ciphertext and tags of one page's span
    std::vector<uint8_t> plain;  // one value
    ~Scratch() {
        if (!plain.empty()) OPENSSL_cleanse(plain.data(), plain.size());
    }
};

// One row group on its way through a scan: the matching rows and their
// structural values from Section 1, then one decryption task per page of a
// PQC column that holds matching rows. Tasks run on any thread; each writes
// only its own entry. Errors are kept per task and reported in task order
// (columns in schema order, pages ascending), as a scan page by page would
// meet them.
struct YalmReader::PreparedGroup {
    const YalmRGOffsetEntry* oe = nullptr;
    uint64_t rg_end = 0;
    uint32_t rg_row_count = 0;
    RowGroupColumns columns;

    struct ColumnPlan {
        uint16_t col_index = 0;
        size_t pqc_pos = 0;  // position among the PQC columns
        uint64_t max_len = 0;
        std::vector<PageExtent> pages;
        std::exception_ptr locate_error;  // raised by the column's first task
    };
    struct PageTask {
        size_t plan = 0;
        uint32_t page = 0;
        size_t begin = 0, end = 0;  // positions in columns.rows
        std::exception_ptr error;
        bool counted = false;  // the page's bytes were read (for s2_bytes_read)
        std::string plaintext;  // the values one after another
        std::vector<uint32_t> lengths;
    };
    std::vector<ColumnPlan> plans;
    std::vector<PageTask> tasks;
    // Tasks after the first failed one need not run: their errors could not
    // be the first.
    std::atomic<size_t> first_failed{std::numeric_limits<size_t>::max()};

    void reset() {
        columns.rows.clear();
        columns.chunks.clear();
        columns.pqc.clear();
        plans.clear();
        tasks.clear();
        first_failed = std::numeric_limits<size_t>::max();
    }
};

// ---------------------------------------------------------------------------
// Opening
// ---------------------------------------------------------------------------

YalmReader::YalmReader(const std::string& path) : path_(path) {
    fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) throw std::runtime_error("Cannot open: " + path_);
    try {
        read_and_verify_footer();
        read_file_header();
        read_schema();
        read_key_reference();
        build_indexes();
    } catch (...) {
        ::close(fd_);
        throw;
    }
}

YalmReader::~YalmReader() {
    wipe_page_keys();
    OPENSSL_cleanse(secret_key_, sizeof(secret_key_));
    ::close(fd_);
}

void YalmReader::set_secret_key(const uint8_t* sk) {
    wipe_page_keys();
    OPENSSL_cleanse(secret_key_, sizeof(secret_key_));
    std::memcpy(secret_key_, sk, sizeof(secret_key_));
    has_secret_key_ = true;
}

void YalmReader::wipe_page_keys() {
    std::lock_guard<std::mutex> lock(page_keys_mutex_);
    if (!page_keys_.empty()) OPENSSL_cleanse(page_keys_.data(), page_keys_.size());
    std::vector<uint8_t>().swap(page_keys_);
    std::vector<uint8_t>().swap(page_key_known_);
}

// pread: no shared file position, so the decryption threads read their own
// pages.
void YalmReader::read_at(uint64_t offset, void* out, uint64_t len) const {
    if (!fits(offset, len, file_size_)) throw_corrupt("short read");
    auto* p = static_cast<uint8_t*>(out);
    while (len > 0) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(len, kMaxReadBytes));
        const ssize_t got = ::pread(fd_, p, want, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) throw_corrupt("short read");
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
    const off_t end = ::lseek(fd_, 0, SEEK_END);
    if (end < 0) throw std::runtime_error("Cannot open: " + path_);
    file_size_ = static_cast<uint64_t>(end);
    if (file_size_ < YalmFooterHeader::SIZE)
        throw std::runtime_error("File too small to contain footer");

    const uint64_t footer_start = file_size_ - YalmFooterHeader::SIZE;
    uint8_t raw[YalmFooterHeader::SIZE];
    read_at(footer_start, raw, sizeof(raw));
    footer_hdr_ = YalmFooterHeader::decode(raw);
    if (footer_hdr_.magic_end != YALM_MAGIC_END)
        throw std::runtime_error("Invalid footer magic \u2014 not a .yalm file");
    std::memset(raw + YalmFooterHeader::CHECKSUM_OFFSET, 0, 4);
    if (yalm::crc32(raw, sizeof(raw)) != footer_hdr_.footer_checksum)
        throw std::runtime_error("Footer CRC32 mismatch \u2014 file may be corrupted");

    // The tables lie between the row groups and the footer; every count is
    // checked against that space before anything is allocated.
    const uint64_t ot_offset = footer_hdr_.offset_table_offset;
    const uint64_t manifest_offset = footer_hdr_.manifest_offset;
    if (ot_offset > manifest_offset || manifest_offset > footer_start)
        throw_corrupt("row group offset table out of range");
    const uint64_t ot_count = (manifest_offset - ot_offset) / YalmRGOffsetEntry::SIZE;
    if (ot_count > std::numeric_limits<uint32_t>::max())
        throw_corrupt("row group offset table out of range");
    read_records(ot_offset, ot_count, rg_offsets_);
    check_row_group_offsets();

    read_counted_records(manifest_offset, footer_start, "manifest extends past end of file", manifest_);
    // A stats_offset of 0 means the file carries no statistics.
    if (footer_hdr_.stats_offset != 0)
        read_counted_records(footer_hdr_.stats_offset, footer_start,
                             "statistics extend past end of file", stats_);
}

// A table that starts with its uint32 entry count (the manifest, the
// statistics): the count is checked against the space before `limit`
// before anything is allocated.
template <typename Record>
void YalmReader::read_counted_records(uint64_t offset, uint64_t limit, const char* corrupt,
                                      std::vector<Record>& out) const {
    if (!fits(offset, YALM_TABLE_COUNT_SIZE, limit)) throw_corrupt(corrupt);
    uint8_t count_bytes[YALM_TABLE_COUNT_SIZE];
    read_at(offset, count_bytes, sizeof(count_bytes));
    const uint64_t count = yalm::le::FieldReader(count_bytes, sizeof(count_bytes)).u32();
    if (count > (limit - offset - YALM_TABLE_COUNT_SIZE) / Record::SIZE) throw_corrupt(corrupt);
    read_records(offset + YALM_TABLE_COUNT_SIZE, count, out);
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
        if (oe.row_group_index != i) throw_corrupt("row group offset entries out of order");
        const uint64_t rg_end = i + 1 < rg_offsets_.size() ? rg_offsets_[i + 1].file_byte_offset
                                                           : footer_hdr_.offset_table_offset;
        const bool ok = oe.file_byte_offset >= prev_end &&
                        oe.section1_offset >= oe.file_byte_offset &&
                        oe.section1_offset - oe.file_byte_offset >= YalmRowGroupHeader::SIZE &&
                        oe.section2_offset >= oe.section1_offset && oe.section2_offset <= rg_end &&
                        rg_end <= footer_hdr_.offset_table_offset;
        if (!ok) throw_corrupt("row group offset entry out of range");
        prev_end = oe.section2_offset;
    }
}

void YalmReader::build_indexes() {
    manifest_index_.reserve(manifest_.size());
    for (size_t i = 0; i < manifest_.size(); ++i) {
        const YalmManifestEntry& e = manifest_[i];
        manifest_index_.push_back({e.row_group_index, e.page_index, e.column_index, i});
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
    if (file_hdr_.magic_number != YALM_MAGIC) throw std::runtime_error("Invalid file magic");
    if (file_hdr_.version_major != YALM_VERSION_MAJOR)
        throw std::runtime_error("Unsupported version");
}

// The schema block has no length field: it is parsed from at most 4096 bytes
// (fewer where the file ends sooner).
void YalmReader::read_schema() {
    const uint64_t offset = file_hdr_.schema_offset;
    if (offset > file_size_) throw_corrupt("schema offset past end of file");
    const uint64_t available = std::min<uint64_t>(YALM_MAX_SCHEMA_BLOCK, file_size_ - offset);
    std::vector<uint8_t> buf(YALM_MAX_SCHEMA_BLOCK, 0);
    read_at(offset, buf.data(), available);
    schema_ = yalm::deserialize_schema(buf.data(), available);
}

// The key reference block follows the schema block directly; the block's
// length is found by encoding the parsed schema again (the encoding is
// canonical).
void YalmReader::read_key_reference() {
    const uint64_t kr_offset =
        static_cast<uint64_t>(file_hdr_.schema_offset) + yalm::serialize_schema(schema_).size();
    if (!fits(kr_offset, YalmKeyRefBlock::SIZE, file_size_))
        throw_corrupt("key reference block extends past end of file");
    uint8_t raw[YalmKeyRefBlock::SIZE];
    read_at(kr_offset, raw, sizeof(raw));
    key_ref_ = YalmKeyRefBlock::decode(raw);
    if (key_ref_.kr_magic != YALM_KR_MAGIC)
        throw std::runtime_error("Invalid key reference block magic");
}

const YalmManifestEntry* YalmReader::find_manifest_entry(uint32_t row_group_index,
                                                         uint32_t page_index,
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
        return nullptr;
    return &manifest_[it->position];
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

// ---------------------------------------------------------------------------
// Query driver
// ---------------------------------------------------------------------------

YalmRowGroupHeader YalmReader::read_row_group_header(size_t position) {
    if (position >= rg_offsets_.size()) throw std::out_of_range("row group position out of range");
    uint8_t raw[YalmRowGroupHeader::SIZE];
    read_at(rg_offsets_[position].file_byte_offset, raw, sizeof(raw));
    const YalmRowGroupHeader header = YalmRowGroupHeader::decode(raw);
    if (header.row_group_index != rg_offsets_[position].row_group_index)
        throw_corrupt("row group header does not match its offset entry");
    if (header.row_count > YALM_ROWS_PER_ROW_GROUP)
        throw_corrupt("row group row_count exceeds 100000");
    return header;
}

// Row groups one after another: while the pages of group k are decrypted on
// the team's helpers, the calling thread prepares group k + 1 (Section 1
// read, rows matched, decryption planned) and queues its pages behind them;
// then it helps finish group k and hands it to the consumer while the
// helpers go on with group k + 1. Two groups at most are held at a time.
void YalmReader::scan(const std::vector<YalmPredicate>& predicates,
                      uint64_t& out_section2_bytes_read, uint64_t start_row, uint64_t max_rows,
                      const QueryScope& scope, const Consumer& consume) {
    if (max_rows == 0) return;

    std::vector<bool> in_scope;
    if (scope.row_groups) {
        in_scope.assign(rg_offsets_.size(), false);
        for (uint32_t position : *scope.row_groups) {
            if (position >= rg_offsets_.size())
                throw std::out_of_range("row group position out of range");
            in_scope[position] = true;
        }
    }

    // Declared before the team: its helpers may still be working on a group
    // when an error unwinds the stack, and the team's end waits for them.
    PreparedGroup groups[2];
    const unsigned threads = yalm::parallel_threads();
    std::vector<Scratch> scratch(threads);
    yalm::TaskTeam team(threads);
    PreparedGroup* running = nullptr;  // decryption started, not yet handed over

    // Waits for the running group's pages (the calling thread helps), checks
    // them and hands the group over; the team goes on with the next group.
    auto complete_running = [&](bool hand_over) {
        PreparedGroup* g = running;
        running = nullptr;
        team.finish(interruption_check_);
        finish_group(*g, out_section2_bytes_read);
        if (hand_over) consume(g->columns);
    };

    uint64_t rows_seen = 0;
    uint64_t rows_emitted = 0;
    for (size_t i = 0; i < rg_offsets_.size() && rows_emitted < max_rows; ++i) {
        // An interruption leaves the running group to the team's end, which
        // stops the helpers before the groups go.
        if (interruption_check_) interruption_check_();
        PreparedGroup& g = running == &groups[0] ? groups[1] : groups[0];
        try {
            const YalmRGOffsetEntry& oe = rg_offsets_[i];
            // Row counts matter only up to start_row: a group out of scope
            // that begins at or past it is not read at all.
            if (!in_scope.empty() && !in_scope[i] && rows_seen >= start_row) continue;
            const uint32_t rg_row_count = read_row_group_header(i).row_count;

            const uint64_t group_first_row = rows_seen;
            rows_seen += rg_row_count;
            if (rows_seen <= start_row) continue;
            if (!in_scope.empty() && !in_scope[i]) continue;
            if (rg_eliminated_by_stats(oe.row_group_index, predicates)) continue;

            // Only the group that straddles start_row starts inside itself.
            const uint32_t first_row =
                start_row > group_first_row ? static_cast<uint32_t>(start_row - group_first_row) : 0;
            const uint64_t rg_end = i + 1 < rg_offsets_.size() ? rg_offsets_[i + 1].file_byte_offset
                                                               : footer_hdr_.offset_table_offset;
            prepare_group(g, oe, rg_end, rg_row_count, first_row, max_rows - rows_emitted,
                          predicates, scope.decrypt_columns);
        } catch (...) {
            // The group before this one comes first: its own error, if it
            // has one, is the query's.
            if (running) complete_running(false);
            throw;
        }
        if (g.columns.rows.empty()) continue;
        rows_emitted += g.columns.rows.size();

        PreparedGroup* next = &g;
        team.start(next->tasks.size(), [this, next, &scratch](size_t task, unsigned worker) {
            decrypt_page(*next, task, scratch[worker]);
        });
        if (running) complete_running(true);
        running = next;
    }
    if (running) complete_running(true);
}

std::optional<uint64_t> YalmReader::rows_without_predicates(const QueryScope& scope) {
    uint64_t rows = 0;
    for (size_t i = 0; i < rg_offsets_.size(); ++i) {
        if (scope.row_groups &&
            std::find(scope.row_groups->begin(), scope.row_groups->end(), i) == scope.row_groups->end())
            continue;
        uint32_t count = 0;
        try {
            count = read_row_group_header(i).row_count;
        } catch (const std::exception&) {
            return std::nullopt;
        }
        // A count its bytes cannot hold is refused by the scan.
        const uint64_t rg_end = i + 1 < rg_offsets_.size() ? rg_offsets_[i + 1].file_byte_offset
                                                           : footer_hdr_.offset_table_offset;
        if (count != 0 && min_row_bytes(schema_) > (rg_end - rg_offsets_[i].section1_offset) / count)
            return std::nullopt;
        rows += count;
    }
    return rows;
}

YalmReader::Layout YalmReader::describe() {
    Layout out;
    const uint64_t tail_start = footer_hdr_.offset_table_offset;
    constexpr size_t kNotPqc = std::numeric_limits<size_t>::max();
    std::vector<size_t> pqc_position(schema_.columns.size(), kNotPqc);
    size_t pqc_columns = 0;
    for (size_t c = 0; c < schema_.columns.size(); ++c)
        if (schema_.columns[c].is_pqc_encrypted) pqc_position[c] = pqc_columns++;

    // Row groups are numbered 0, 1, 2, ... in file order (checked at open)
    // and both indexes are sorted by row group first: one cursor each walks
    // them alongside the offset table.
    size_t m = 0, st = 0;
    std::vector<size_t> positions;  // of one row group's statistics entries
    out.row_groups.reserve(rg_offsets_.size());
    for (size_t i = 0; i < rg_offsets_.size(); ++i) {
        const YalmRGOffsetEntry& oe = rg_offsets_[i];
        const uint64_t end = i + 1 < rg_offsets_.size() ? rg_offsets_[i + 1].file_byte_offset : tail_start;
        Layout::RowGroup g;
        g.index = oe.row_group_index;
        g.rows = read_row_group_header(i).row_count;
        g.offset = oe.file_byte_offset;
        g.bytes = end - oe.file_byte_offset;
        g.section1_bytes = oe.section2_offset - oe.section1_offset;
        g.section2_bytes = end - oe.section2_offset;

        g.pqc_pages.assign(pqc_columns, 0);
        while (m < manifest_index_.size() && manifest_index_[m].row_group_index < g.index) ++m;
        for (; m < manifest_index_.size() && manifest_index_[m].row_group_index == g.index; ++m) {
            const uint16_t col = manifest_index_[m].column_index;
            if (col < pqc_position.size() && pqc_position[col] != kNotPqc) ++g.pqc_pages[pqc_position[col]];
        }

        positions.clear();
        while (st < stats_index_.size() && stats_index_[st].row_group_index < g.index) ++st;
        for (; st < stats_index_.size() && stats_index_[st].row_group_index == g.index; ++st)
            positions.push_back(stats_index_[st].position);
        std::sort(positions.begin(), positions.end());  // back to file order
        for (size_t at : positions) {
            const YalmRGStatEntry& se = stats_[at];
            if (se.col_index >= schema_.columns.size() || !(se.has_min || se.has_max)) continue;
            Layout::ColumnStatistics cs;
            cs.col_index = se.col_index;
            cs.has_min = se.has_min != 0;
            cs.has_max = se.has_max != 0;
            std::memcpy(cs.min_bytes, se.min_bytes, sizeof(cs.min_bytes));
            std::memcpy(cs.max_bytes, se.max_bytes, sizeof(cs.max_bytes));
            g.statistics.push_back(cs);
        }
        out.row_groups.push_back(std::move(g));
    }

    out.file = file_size_;
    out.header = YalmFileHeader::SIZE;
    out.schema = yalm::serialize_schema(schema_).size();
    out.key_reference = YalmKeyRefBlock::SIZE;
    out.row_group_bytes = rg_offsets_.empty() ? 0 : tail_start - rg_offsets_.front().file_byte_offset;
    out.offset_table = uint64_t{YalmRGOffsetEntry::SIZE} * rg_offsets_.size();
    out.manifest = YALM_TABLE_COUNT_SIZE + uint64_t{YalmManifestEntry::SIZE} * manifest_.size();
    out.statistics =
        footer_hdr_.stats_offset != 0 ? YALM_TABLE_COUNT_SIZE + uint64_t{YalmRGStatEntry::SIZE} * stats_.size() : 0;
    out.footer = YalmFooterHeader::SIZE;
    return out;
}

std::vector<YalmResultRow> YalmReader::query(const std::vector<YalmPredicate>& predicates,
                                             uint64_t& out_section2_bytes_read,
                                             uint64_t start_row, uint64_t max_rows,
                                             const QueryScope& scope) {
    std::vector<YalmResultRow> results;
    scan(predicates, out_section2_bytes_read, start_row, max_rows, scope,
         [&](RowGroupColumns& group) {
             const uint64_t base = uint64_t{group.row_group_index} * YALM_ROWS_PER_ROW_GROUP;
             for (size_t k = 0; k < group.rows.size(); ++k) {
                 YalmResultRow row;
                 row.row_index = base + group.rows[k];
                 row.structural_values.reserve(group.chunks.size());
                 for (const RowGroupColumns::Chunk& chunk : group.chunks) {
                     YalmColValue cv;
                     cv.type = chunk.type;
                     const RowGroupColumns::ValueState state = chunk.state(k);
                     cv.is_null = state == RowGroupColumns::NULL_VALUE;
                     if (state == RowGroupColumns::VALUE) {
                         yalm::visit_column_type(chunk.type, [&](auto type) {
                             using Row = decltype(type);
                             if constexpr (Row::width == 0) {
                                 cv.value = std::string(chunk.strings.at(k));
                             } else {
                                 const auto v = Row::load(chunk.fixed.data() + k * Row::width);
                                 cv.value = v;
                                 if constexpr (std::is_same_v<typename Row::value_type, int32_t>)
                                     row.int32_values.push_back(v);
                             }
                         });
                     }
                     row.structural_values.push_back(std::move(cv));
                 }
                 row.pqc_values.reserve(group.pqc.size());
                 for (const Strings& column : group.pqc) row.pqc_values.emplace_back(column.at(k));
                 results.push_back(std::move(row));
             }
         });
    return results;
}

// Skips a row group only on an equality whose value lies outside the group's
// recorded [min, max] of a column whose predicates see the stored values
// themselves (INT32, DATE32): only there are the statistics exactly the
// values the predicate sees. Any other case scans the group.
bool YalmReader::rg_eliminated_by_stats(uint32_t rg_idx,
                                        const std::vector<YalmPredicate>& predicates) const {
    if (stats_.empty() || predicates.empty()) return false;
    for (const YalmPredicate& pred : predicates) {
        if (!pred.equals) continue;
        if (pred.col_index >= schema_.columns.size()) continue;
        const YalmColumnSchema& col = schema_.columns[pred.col_index];
        if (col.is_pqc_encrypted) continue;
        const YalmRGStatEntry* se = find_stat_entry(rg_idx, pred.col_index);
        if (se == nullptr || !se->has_min || !se->has_max) continue;
        const bool excluded = yalm::visit_column_type(col.type, [&](auto type) {
            using Row = decltype(type);
            if constexpr (Row::predicate_sees_value) {
                const int32_t want = *pred.equals;
                return want < Row::predicate_value(se->min_bytes) || want > Row::predicate_value(se->max_bytes);
            } else {
                return false;
            }
        });
        if (excluded) return true;
    }
    return false;
}

// ---------------------------------------------------------------------------
// Row group scan
// ---------------------------------------------------------------------------

void YalmReader::prepare_group(PreparedGroup& g, const YalmRGOffsetEntry& oe, uint64_t rg_end,
                               uint32_t rg_row_count, uint32_t first_row, uint64_t row_limit,
                               const std::vector<YalmPredicate>& predicates,
                               const std::vector<bool>& decrypt_columns) {
    g.reset();
    g.oe = &oe;
    g.rg_end = rg_end;
    g.rg_row_count = rg_row_count;
    g.columns.row_group_index = oe.row_group_index;
    // A row count that the row group's bytes cannot hold is refused before
    // anything is allocated for its rows: a 28-byte header must not make a
    // query build 100000 result rows.
    if (rg_row_count != 0 &&
        min_row_bytes(schema_) > (rg_end - oe.section1_offset) / rg_row_count)
        throw_corrupt("row count exceeds what the row group holds");

    std::vector<ChunkBytes> chunks = walk_section1(oe, rg_row_count);
    g.columns.rows = apply_predicates(chunks, rg_row_count, first_row, row_limit, predicates);
    const std::vector<uint32_t>& rows = g.columns.rows;
    if (rows.empty()) return;

    g.columns.chunks.resize(chunks.size());
    for (size_t c = 0; c < chunks.size(); ++c) extract_values(chunks[c], rows, g.columns.chunks[c]);

    size_t pqc_pos = 0;
    for (size_t c = 0; c < schema_.columns.size(); ++c) {
        const YalmColumnSchema& col = schema_.columns[c];
        if (!col.is_pqc_encrypted) continue;
        g.columns.pqc.emplace_back();
        if (c < decrypt_columns.size() && !decrypt_columns[c]) {
            g.columns.pqc.back().offsets.assign(rows.size() + 1, 0);
        } else {
            PreparedGroup::ColumnPlan plan;
            plan.col_index = static_cast<uint16_t>(c);
            plan.pqc_pos = pqc_pos;
            plan.max_len = col.max_value_bytes;
            try {
                plan.pages = compute_page_offsets(oe, rg_end, plan.col_index, rg_row_count);
            } catch (const std::exception&) {
                plan.locate_error = std::current_exception();
            }
            // One task per page holding matching rows.
            for (size_t begin = 0; begin < rows.size();) {
                const uint32_t page = rows[begin] / YALM_ROWS_PER_PAGE;
                size_t end = begin;
                while (end < rows.size() && rows[end] / YALM_ROWS_PER_PAGE == page) ++end;
                PreparedGroup::PageTask task;
                task.plan = g.plans.size();
                task.page = page;
                task.begin = begin;
                task.end = end;
                g.tasks.push_back(std::move(task));
                begin = end;
            }
            g.plans.push_back(std::move(plan));
        }
        ++pqc_pos;
    }
}

// Section 1 holds one chunk per structural column, in schema order: the
// k-th chunk is the k-th structural column's, for the predicates and the
// result alike. Each head must name its column, and its length must be the
// one the row count gives (the bitmap of a nullable column, then rows x width
// for a fixed-width type, at least a 4-byte length per row for strings, whose
// cells are counted when they are read). The alignment after the last chunk
// is not looked at. Only the heads are read here.
std::vector<YalmReader::ChunkBytes> YalmReader::walk_section1(const YalmRGOffsetEntry& oe,
                                                              uint32_t rg_row_count) {
    std::vector<ChunkBytes> chunks;
    chunks.reserve(schema_.structural_count());
    // The offset table was checked at open: section1_offset <= section2_offset
    // and both lie within the file.
    const uint64_t size = oe.section2_offset - oe.section1_offset;
    const uint64_t rows = rg_row_count;
    const uint64_t bitmap_bytes = (rows + 7) / 8;
    uint64_t pos = 0;
    for (size_t c = 0; c < schema_.columns.size(); ++c) {
        const YalmColumnSchema& col = schema_.columns[c];
        if (col.is_pqc_encrypted) continue;
        if (size - pos < YalmChunkPrefix::SIZE) throw_corrupt("Section 1 chunk past end of section");
        uint8_t raw[YalmChunkPrefix::SIZE];
        read_at(oe.section1_offset + pos, raw, sizeof(raw));
        const YalmChunkPrefix head = YalmChunkPrefix::decode(raw);
        if (head.column_index != c) throw_corrupt("Section 1 chunk out of column order");
        const uint64_t byte_len = head.byte_len;
        if (byte_len > size - pos - YalmChunkPrefix::SIZE)
            throw_corrupt("Section 1 chunk past end of section");

        ChunkBytes chunk;
        chunk.col_index = static_cast<uint16_t>(c);
        chunk.type = col.type;
        const yalm::ColumnTypeInfo& type = *yalm::find_column_type(static_cast<uint8_t>(col.type));
        chunk.width = type.width;
        chunk.predicate_sees_value = type.predicate_sees_value;
        chunk.offset = oe.section1_offset + pos + YalmChunkPrefix::SIZE;
        chunk.bitmap_len = col.nullable ? bitmap_bytes : 0;
        chunk.value_count = rows;
        // Widths are at most 8 and rows at most 100000: no overflow.
        const uint64_t least = chunk.bitmap_len + rows * type.least_bytes;
        if (chunk.width != 0 ? byte_len != least : (byte_len < least || (rows == 0 && byte_len != 0)))
            throw_corrupt("Section 1 chunk length does not match row count");
        chunk.data_len = byte_len - chunk.bitmap_len;
        chunks.push_back(std::move(chunk));
        pos += YalmChunkPrefix::SIZE + byte_len;
    }
    return chunks;
}

namespace {

// A predicate's test: an equality given only as `equals` is compared
// directly, anything else goes through `test` (an empty one throws
// std::bad_function_call).
bool passes(const YalmPredicate& pred, int32_t v) {
    if (!pred.test && pred.equals) return v == *pred.equals;
    return pred.test(v);
}

}  // namespace

// A row survives when no predicate rejects it. A predicate on a column
// beyond the schema or on a PQC column is ignored; a null fails it; a STRING
// column has no int32 and passes every row that has a value.
std::vector<uint32_t> YalmReader::apply_predicates(std::vector<ChunkBytes>& chunks,
                                                   uint32_t rg_row_count, uint32_t first_row,
                                                   uint64_t row_limit,
                                                   const std::vector<YalmPredicate>& predicates) {
    std::vector<uint32_t> survivors;
    if (first_row >= rg_row_count) return survivors;
    if (predicates.empty()) {
        survivors.resize(std::min<uint64_t>(rg_row_count - first_row, row_limit));
        for (size_t k = 0; k < survivors.size(); ++k) survivors[k] = first_row + static_cast<uint32_t>(k);
        return survivors;
    }

    // The chunk each predicate reads: its column's, at the column's position
    // among the structural columns (walk_section1 made them correspond).
    struct Target {
        const YalmPredicate* pred;
        ChunkBytes* chunk;
    };
    std::vector<Target> targets;
    for (const YalmPredicate& pred : predicates) {
        ChunkBytes* chunk = nullptr;
        if (pred.col_index < schema_.columns.size() && !schema_.columns[pred.col_index].is_pqc_encrypted) {
            size_t position = 0;
            for (size_t c = 0; c < pred.col_index; ++c) position += !schema_.columns[c].is_pqc_encrypted;
            chunk = &chunks.at(position);
        }
        targets.push_back({&pred, chunk});
    }
    if (rg_row_count > 9) survivors.reserve(rg_row_count / 10);

    // One equality on an int32 column (INT32, DATE32) without nulls, the form
    // the Python binding builds: the values are compared as they are read, a
    // window at a time.
    if (targets.size() == 1 && targets[0].chunk != nullptr && !targets[0].pred->test &&
        targets[0].pred->equals && !targets[0].chunk->has_bitmap() &&
        targets[0].chunk->predicate_sees_value) {
        const ChunkBytes& c = *targets[0].chunk;
        const int32_t want = *targets[0].pred->equals;
        const uint64_t end = rg_row_count;
        const uint64_t window_rows = kReadWindowBytes / 4;
        std::vector<uint8_t> window(std::min(end > first_row ? end - first_row : 0, window_rows) * 4);
        for (uint64_t r = first_row; r < end && survivors.size() < row_limit;) {
            const uint64_t n = std::min(end - r, window_rows);
            read_at(c.offset + 4 * r, window.data(), 4 * n);
            const uint8_t* values = window.data();
            // Most windows hold no match: a branch-free pass finds out.
            bool any = false;
            for (uint64_t i = 0; i < n; ++i) any |= get_i32(values + 4 * i) == want;
            for (uint64_t i = 0; any && i < n; ++i) {
                if (get_i32(values + 4 * i) != want) continue;
                survivors.push_back(static_cast<uint32_t>(r + i));
                if (survivors.size() == row_limit) break;
            }
            r += n;
        }
        return survivors;
    }
    for (Target& t : targets)
        if (t.chunk != nullptr) t.chunk->load(*this, 0, rg_row_count - 1);

    for (uint32_t r = first_row; r < rg_row_count && survivors.size() < row_limit; ++r) {
        bool pass = true;
        for (const Target& t : targets) {
            if (t.chunk == nullptr) continue;
            const ChunkBytes& c = *t.chunk;
            if (c.is_null(r)) {
                pass = false;
                break;
            }
            if (c.width == 0) continue;  // a STRING carries no int32
            const int32_t seen = yalm::visit_column_type(c.type, [&](auto type) -> int32_t {
                using Row = decltype(type);
                if constexpr (Row::has_predicate_value) return Row::predicate_value(c.value(r));
                else return 0;
            });
            if (!passes(*t.pred, seen)) {
                pass = false;
                break;
            }
        }
        if (pass) survivors.push_back(r);
    }
    return survivors;
}

// The chunk's values for `rows`, nulls marked instead of given. A string
// chunk is walked to its end: its cells must be exactly one per row of the
// group and end exactly where the chunk does.
void YalmReader::extract_values(ChunkBytes& chunk, const std::vector<uint32_t>& rows,
                                RowGroupColumns::Chunk& out) {
    using Columns = RowGroupColumns;
    out.col_index = chunk.col_index;
    out.type = chunk.type;
    const size_t n = rows.size();
    chunk.load(*this, rows.front(), rows.back());
    auto mark_null = [&](size_t k) {
        if (out.states.empty()) out.states.assign(n, Columns::VALUE);
        out.states[k] = Columns::NULL_VALUE;
    };

    if (chunk.width != 0) {
        const uint64_t w = chunk.width;
        const bool contiguous = rows.back() - rows.front() + 1 == n;
        if (contiguous && !chunk.has_bitmap()) {
            if (chunk.value_first == rows.front() && chunk.values.size() == n * w) {
                out.fixed = std::move(chunk.values);  // read for exactly these rows
            } else {
                out.fixed.resize(n * w);
                std::memcpy(out.fixed.data(), chunk.value(rows.front()), n * w);
            }
            return;
        }
        out.fixed.resize(n * w);
        for (size_t k = 0; k < n; ++k) {
            const uint32_t r = rows[k];
            if (chunk.is_null(r))
                mark_null(k);
            else
                std::memcpy(out.fixed.data() + k * w, chunk.value(r), w);
        }
        return;
    }

    // Strings: a uint32 length and the bytes, row after row; each step is
    // checked against the chunk's end. The chunk is read a window at a time.
    const uint64_t len = chunk.data_len;
    const uint64_t base = chunk.offset + chunk.bitmap_len;
    std::vector<uint8_t> window(std::min(len, kReadWindowBytes));
    uint64_t window_at = 0, window_len = 0;
    out.strings.offsets.reserve(n + 1);
    uint64_t pos = 0;   // start of string `next` in the chunk
    uint64_t next = 0;  // index of the string at pos
    uint64_t str_pos = 0;
    uint32_t str_len = 0;
    // Steps over strings next .. r, reading lengths from the window (kept in
    // locals: this runs once per string); the window moves on when a length
    // field leaves it.
    const auto step_through = [&](uint64_t r) {
        const uint8_t* w = window.data();
        uint64_t p = pos, i = next, sp = str_pos;
        uint32_t sl = str_len;
        uint64_t at = p - window_at, have = window_len;
        if (p < window_at || at > have) at = have = 0;
        while (i <= r) {
            // Runs of strings of one length (codes, say) are stepped over
            // eight at a time: the eight length fields are read at once and
            // all must equal the last length seen.
            const uint64_t step = yalm::StringCell::size(sl);
            while (i + kStringsPerStride <= r && i > 0 && have - at >= kStringsPerStride * step) {
                bool same = true;
                for (uint64_t j = 0; j < kStringsPerStride; ++j)
                    same &= yalm::StringCell::length_at(w + at + j * step) == sl;
                if (!same) break;
                p += kStringsPerStride * step;
                at += kStringsPerStride * step;
                i += kStringsPerStride;
            }
            if (have - at < yalm::StringCell::LENGTH_SIZE) {
                if (len - p < yalm::StringCell::LENGTH_SIZE) throw_corrupt(kStringCellsMismatch);
                window_at = p;
                window_len = std::min<uint64_t>(window.size(), len - p);
                read_at(base + p, window.data(), window_len);
                at = 0;
                have = window_len;
            }
            const uint32_t l = yalm::StringCell::length_at(w + at);
            if (l > len - p - yalm::StringCell::LENGTH_SIZE) throw_corrupt(kStringCellsMismatch);
            sp = p + yalm::StringCell::LENGTH_SIZE;
            sl = l;
            p += yalm::StringCell::size(l);
            at = std::min(at + yalm::StringCell::size(l), have);
            ++i;
        }
        pos = p;
        next = i;
        str_pos = sp;
        str_len = sl;
    };
    for (size_t k = 0; k < n; ++k) {
        const uint32_t r = rows[k];
        if (next <= r) step_through(r);
        if (chunk.is_null(r)) {
            mark_null(k);
            out.strings.append(nullptr, 0);
        } else if (str_pos >= window_at && str_pos + str_len <= window_at + window_len) {
            out.strings.append(window.data() + (str_pos - window_at), str_len);
        } else {  // not in the window: read on its own, straight into the result
            std::string& bytes = out.strings.bytes;
            const size_t at = bytes.size();
            bytes.resize(at + str_len);
            read_at(base + str_pos, bytes.data() + at, str_len);
            out.strings.offsets.push_back(bytes.size());
        }
    }
    if (next < chunk.value_count) step_through(chunk.value_count - 1);
    if (pos != len) throw_corrupt(kStringCellsMismatch);
}

// Walks Section 2 once for PQC column `col_i`: steps over the runs of the
// PQC columns before it (each page by the size its own header gives) and
// returns where each of its pages' slots begin. Every run prefix, page
// header and page must lie inside the row group, and the column's pages
// must match the row group's row count, before anything is read from them.
std::vector<YalmReader::PageExtent> YalmReader::compute_page_offsets(const YalmRGOffsetEntry& oe,
                                                                     uint64_t rg_end,
                                                                     uint16_t col_i,
                                                                     uint32_t rg_row_count) {
    uint64_t pos = oe.section2_offset;
    for (size_t c = 0; c < schema_.columns.size(); ++c) {
        const YalmColumnSchema& col = schema_.columns[c];
        if (!col.is_pqc_encrypted) continue;

        uint8_t raw_prefix[YalmRunPrefix::SIZE];
        if (!fits(pos, sizeof(raw_prefix), rg_end)) throw_corrupt("Section 2 run past end of row group");
        read_at(pos, raw_prefix, sizeof(raw_prefix));
        const uint32_t page_count = YalmRunPrefix::decode(raw_prefix).page_count;
        pos += sizeof(raw_prefix);
        if (page_count > YALM_PAGES_PER_RG) throw_corrupt("page count exceeds 25");

        std::vector<PageExtent> pages;
        const bool is_target = c == col_i;
        if (is_target) {
            if (page_count != (static_cast<uint64_t>(rg_row_count) + YALM_ROWS_PER_PAGE - 1) /
                                  YALM_ROWS_PER_PAGE)
                throw_corrupt("page count does not match row count");
            pages.reserve(page_count);
        }
        for (uint32_t p = 0; p < page_count; ++p) {
            uint8_t raw[YalmPageHeader::SIZE];
            if (!fits(pos, sizeof(raw), rg_end)) throw_corrupt("page past end of row group");
            read_at(pos, raw, sizeof(raw));
            const YalmPageHeader ph = YalmPageHeader::decode(raw);
            if (ph.row_count > YALM_ROWS_PER_PAGE) throw_corrupt("page row_count exceeds 4096");
            if (is_target && (ph.page_index != p || ph.row_count != rows_in_page(rg_row_count, p) ||
                              ph.max_plaintext_len != col.max_value_bytes))
                throw_corrupt("page header does not match its column");
            const uint64_t slots =
                static_cast<uint64_t>(ph.row_count) *
                (static_cast<uint64_t>(ph.max_plaintext_len) + YALM_AES_GCM_TAG_LEN);
            if (!fits(pos + sizeof(raw), slots, rg_end)) throw_corrupt("page past end of row group");
            if (is_target) pages.push_back({pos + sizeof(raw), ph.row_count});
            pos += sizeof(raw) + slots;
        }
        if (is_target) return pages;
    }
    throw std::runtime_error("Column not found in Section 2");
}

void YalmReader::page_key(const YalmManifestEntry& entry, uint32_t row_group_index,
                          uint32_t page_index, uint16_t column_index, uint8_t* out_key) {
    const size_t position = static_cast<size_t>(&entry - manifest_.data());
    {
        std::lock_guard<std::mutex> lock(page_keys_mutex_);
        if (!page_key_known_.empty() && page_key_known_[position]) {
            std::memcpy(out_key, page_keys_.data() + position * YALM_AES_KEY_LEN, YALM_AES_KEY_LEN);
            return;
        }
    }
    yalm::crypto::SecretBuffer<yalm::crypto::ML_KEM_768_SS_LEN> shared_secret;
    yalm::crypto::kem_decapsulate(secret_key_, entry.kem_ciphertext, shared_secret.data());
    yalm::crypto::derive_page_key(shared_secret.data(), file_hdr_.file_uuid, row_group_index,
                                  page_index, column_index, out_key);
    std::lock_guard<std::mutex> lock(page_keys_mutex_);
    if (page_key_known_.empty()) {
        page_keys_.assign(manifest_.size() * YALM_AES_KEY_LEN, 0);
        page_key_known_.assign(manifest_.size(), 0);
    }
    std::memcpy(page_keys_.data() + position * YALM_AES_KEY_LEN, out_key, YALM_AES_KEY_LEN);
    page_key_known_[position] = 1;
}

// One page of one PQC column: the page key (decapsulated once, then from the
// cache), one read of the slots from the first to the last matching row, and
// one AES-GCM message per matching row. A value is kept only after its tag
// verified; the page fails after its last value if any did not.
void YalmReader::decrypt_page(PreparedGroup& g, size_t t, Scratch& scratch) {
    if (t > g.first_failed.load(std::memory_order_relaxed)) return;
    PreparedGroup::PageTask& task = g.tasks[t];
    try {
        const PreparedGroup::ColumnPlan& plan = g.plans[task.plan];
        const uint32_t rg_index = g.columns.row_group_index;
        const YalmManifestEntry* me = find_manifest_entry(rg_index, task.page, plan.col_index);
        if (me == nullptr) throw std::runtime_error("Manifest entry not found");
        if (!has_secret_key_)
            throw std::runtime_error(
                "PQC column requires secret key \u2014 call set_secret_key() first");
        yalm::crypto::SecretBuffer<YALM_AES_KEY_LEN> aes_key;
        page_key(*me, rg_index, task.page, plan.col_index, aes_key.data());
        if (plan.locate_error) std::rethrow_exception(plan.locate_error);

        const uint32_t* rows = g.columns.rows.data();
        const uint64_t row_size = plan.max_len + YALM_AES_GCM_TAG_LEN;
        const uint32_t first_slot = rows[task.begin] % YALM_ROWS_PER_PAGE;
        const uint32_t last_slot = rows[task.end - 1] % YALM_ROWS_PER_PAGE;
        if (task.page >= plan.pages.size() || last_slot >= plan.pages[task.page].row_count)
            throw_corrupt("page not found in Section 2");
        scratch.slots.resize((last_slot - first_slot + 1) * row_size);
        read_at(plan.pages[task.page].slots_offset + first_slot * row_size, scratch.slots.data(),
                scratch.slots.size());
        task.counted = true;

        yalm::crypto::AesGcmPageCipher cipher(aes_key.data(), /*encrypt=*/false);
        scratch.plain.resize(plan.max_len);
        uint8_t* plain = scratch.plain.data();
        const size_t n = task.end - task.begin;
        task.lengths.resize(n);
        task.plaintext.clear();
        bool all_verified = true;
        uint8_t iv[YALM_IV_LEN];
        for (size_t j = 0; j < n; ++j) {
            const uint32_t slot_in_page = rows[task.begin + j] % YALM_ROWS_PER_PAGE;
            const uint8_t* slot = scratch.slots.data() + (slot_in_page - first_slot) * row_size;
            yalm::build_iv(iv, file_hdr_.file_uuid, task.page, static_cast<uint16_t>(slot_in_page),
                           plan.col_index);
            if (!cipher.decrypt(iv, slot, plan.max_len, slot + plan.max_len, plain)) {
                all_verified = false;
                task.lengths[j] = 0;
                continue;
            }
            const size_t len = trimmed_length(plain, plan.max_len);
            task.plaintext.append(reinterpret_cast<const char*>(plain), len);
            task.lengths[j] = static_cast<uint32_t>(len);
        }
        OPENSSL_cleanse(plain, plan.max_len);
        if (!all_verified) throw std::runtime_error("GCM auth tag failed \u2014 data tampered");
    } catch (...) {
        task.error = std::current_exception();
        size_t seen = g.first_failed.load(std::memory_order_relaxed);
        while (t < seen && !g.first_failed.compare_exchange_weak(seen, t, std::memory_order_relaxed)) {
        }
    }
}

// Counts the bytes of the pages read up to the first failed page (as a scan
// page by page would have counted them before failing there), raises that
// page's error, or else puts each PQC column's values together in row order.
void YalmReader::finish_group(PreparedGroup& g, uint64_t& s2_bytes_read) {
    const size_t failed = g.first_failed.load();
    for (size_t t = 0; t < g.tasks.size() && t <= failed; ++t) {
        const PreparedGroup::PageTask& task = g.tasks[t];
        if (task.counted)
            s2_bytes_read += (g.plans[task.plan].max_len + YALM_AES_GCM_TAG_LEN) * (task.end - task.begin);
    }
    if (failed < g.tasks.size()) std::rethrow_exception(g.tasks[failed].error);

    for (size_t p = 0; p < g.plans.size(); ++p) {
        Strings& out = g.columns.pqc[g.plans[p].pqc_pos];
        size_t total = 0;
        for (const PreparedGroup::PageTask& task : g.tasks)
            if (task.plan == p) total += task.plaintext.size();
        out.offsets.reserve(g.columns.rows.size() + 1);
        out.bytes.reserve(total);
        for (PreparedGroup::PageTask& task : g.tasks) {
            if (task.plan != p) continue;
            const char* v = task.plaintext.data();
            for (uint32_t len : task.lengths) {
                out.append(v, len);
                v += len;
            }
            if (!task.plaintext.empty())
                OPENSSL_cleanse(task.plaintext.data(), task.plaintext.size());
        }
    }
}
