// YalmReader: opens and validates a .yalm file, keeps its tables in memory,
// and answers queries with lazy, parallel decryption of the PQC values of
// matching rows.
//
// Every offset, length and count taken from the file is checked against the
// file size (and the row group it belongs to) before anything is allocated,
// seeked or read; a file that fails such a check is reported as
// "Corrupt file: ...". So is a layout the writer never makes: a type code
// it does not know (at open), offset table entries out of file order or not
// numbered 0, 1, 2, ... (at open), a row group header whose index is not its
// entry's, and Section 1 chunks that are not the structural columns in
// schema order, each holding exactly one value per row (when the row group
// is scanned; a string chunk's cells are counted when its values are read).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "yalm_buffer.h"
#include "yalm_compression.h"
#include "yalm_crypto.h"
#include "yalm_filter.h"
#include "yalm_signature.h"
#include "yalm_types.h"

// How a reader reads, fixed when it is opened (and checked then).
struct YalmReaderOptions {
    // Threads a scan runs on, the calling thread included; 0: the parallel
    // setting (yalm::parallel_threads()) at the time of each scan.
    unsigned threads = 0;
    // A cap on the bytes one query (one scan) may decompress from the
    // compressed chunks of a version-2 file, all its row groups together;
    // 0: none. A chunk or block that would take the query past it is refused
    // (decoded_bytes_over_limit) before anything is allocated for it. A small
    // compressed file can describe a large table, so this is what bounds a
    // query's memory by the caller's choice rather than by the file's size.
    uint64_t max_decoded_bytes = 0;
};

class YalmReader {
public:
    // Throws std::invalid_argument for options out of range, before the
    // file is opened.
    explicit YalmReader(const std::string& path, const YalmReaderOptions& options = {});
    ~YalmReader();

    YalmReader(const YalmReader&) = delete;
    YalmReader& operator=(const YalmReader&) = delete;

    // Takes ML_KEM_768_SK_LEN bytes, prepared once for decapsulation; the
    // previous key is wiped.
    void set_secret_key(const uint8_t* sk);

    // Called by a scan on the thread that runs it (never on its helper
    // threads) before each row group and before each page that thread
    // decrypts, so that a long query can be interrupted: whatever it throws
    // ends the scan once the helpers have stopped, and the reader stays
    // usable. Empty: not called.
    void set_interruption_check(std::function<void()> check) { interruption_check_ = std::move(check); }

    const YalmReaderOptions& options() const { return options_; }
    uint64_t max_decoded_bytes() const { return options_.max_decoded_bytes; }
    // The bytes the last scan decompressed (counted whether or not capped).
    uint64_t decoded_bytes() const { return decoded_bytes_.load(); }
    // Counts `bytes` about to be decompressed against the cap; throws, with
    // nothing counted, when they would take the scan past it.
    void charge_decoded(uint64_t bytes) const;

    const YalmSchema& schema() const { return schema_; }
    uint64_t total_rows() const { return file_hdr_.total_rows; }

    // What a scan skipped and decrypted.
    struct Counts {
        uint64_t row_groups_skipped = 0;  // by statistics
        uint64_t values_decrypted = 0;
        uint64_t blocks_decoded = 0;  // blocks of compressed chunks
    };

    // Which parts of the file a query reads; the default reads all of it.
    struct QueryScope {
        // Indexed by schema position: whether a PQC column is decrypted;
        // columns past its end are, so empty means every PQC column. A PQC
        // column left out is neither read nor decrypted and needs no key; its
        // entry in `pqc_values` is the empty string.
        std::vector<bool> decrypt_columns;
        // Positions in the offset table of the row groups to scan, or all
        // when unset. Rows of the other groups still count for `start_row`.
        std::optional<std::vector<uint32_t>> row_groups;
        // Rows must pass this filter as well as the predicates; row groups
        // whose statistics exclude it are not read. Its terms on PQC columns
        // (EQ and IN with text values: equal to the value's bytes; a missing
        // value is equal to none) are evaluated in the same scan: such a
        // column is decrypted for the rows the clear terms of the term's
        // group keep (and that its earlier PQC terms kept), and the columns
        // the scope decrypts then only for the rows that pass, each value
        // decrypted once.
        yalm::Filter filter;
        // When set, grows by what the scan did.
        Counts* counts = nullptr;
        // When set, true while a thread of the caller works beside the scan
        // (on what the scan handed over): the scan then keeps one thread
        // fewer at work, so that the threads at work stay as many as the
        // CPUs the parallel setting allows.
        const std::atomic<bool>* caller_busy = nullptr;
    };


    // Byte strings one after another: value k is bytes[offsets[k],
    // offsets[k + 1]).
    struct Strings {
        std::vector<uint64_t> offsets{0};
        std::string bytes;

        size_t size() const { return offsets.size() - 1; }
        std::string_view at(size_t k) const {
            return std::string_view(bytes).substr(offsets[k], offsets[k + 1] - offsets[k]);
        }
        void append(const void* data, size_t len) {
            if (len != 0) bytes.append(static_cast<const char*>(data), len);
            offsets.push_back(bytes.size());
        }
    };

    // The matching rows of one row group, column by column: the values that
    // query() returns for these rows, without an object per row.
    struct RowGroupColumns {
        uint32_t row_group_index = 0;
        std::vector<uint32_t> rows;  // row numbers within the group, ascending

        // What a structural chunk holds for a row: a chunk without a value
        // for every row is refused, so these are the only two.
        enum ValueState : uint8_t {
            VALUE = 0,   // the value of the chunk's type
            NULL_VALUE,  // null in the validity bitmap
        };
        // One per structural column, in schema order (the order of
        // YalmResultRow::structural_values): Section 1 must hold exactly
        // these chunks, in this order, or the scan refuses the row group.
        struct Chunk {
            uint16_t col_index = 0;
            YalmColumnType type{};
            // One per row; empty when every row has a value.
            std::vector<uint8_t> states;
            // INT32, DATE32, FLOAT32: 4 bytes per row; INT64, FLOAT64: 8;
            // little-endian as stored, zero where the row is null.
            yalm::ByteBuffer fixed;
            // STRING: one per row, empty where the row is null.
            Strings strings;

            ValueState state(size_t k) const {
                return states.empty() ? VALUE : static_cast<ValueState>(states[k]);
            }
        };
        std::vector<Chunk> chunks;
        // One per PQC column, in schema order: the decrypted values with
        // trailing zero bytes removed; empty strings for a column the scope
        // leaves out.
        std::vector<Strings> pqc;
        // One per PQC column, in schema order: one flag per row, set where
        // the value is missing (its empty string in `pqc` stands for none);
        // empty when every row has a value.
        std::vector<std::vector<uint8_t>> pqc_missing;

        bool pqc_null(size_t pqc_pos, size_t k) const {
            return pqc_pos < pqc_missing.size() && !pqc_missing[pqc_pos].empty() && pqc_missing[pqc_pos][k] != 0;
        }
    };

    // Runs the query that query() runs with the same arguments and hands the
    // matching rows of each row group to `consume`, row groups in file order,
    // on the calling thread; groups without a matching row are not handed
    // over. While `consume` runs, the next row groups are read and
    // decrypted on other threads. The errors are query()'s, in the same order; after an error
    // `consume` is not called again.
    using Consumer = std::function<void(RowGroupColumns&)>;
    void scan(const std::vector<YalmPredicate>& predicates, uint64_t& out_section2_bytes_read,
              uint64_t start_row, uint64_t max_rows, const QueryScope& scope,
              const Consumer& consume);

    // The number of rows a scan without predicates (start_row 0, no limit)
    // returns: the row counts of the row groups in `scope`, from their
    // headers; nothing when a header cannot be read or is refused (the scan
    // then reports why, in its own order).
    std::optional<uint64_t> rows_without_predicates(const QueryScope& scope);

    // Rows matching every predicate, row groups in file order, rows ascending.
    // `start_row` drops the first `start_row` rows of the file (counted over
    // all row groups, before filtering); `max_rows` caps the result, 0 gives
    // no rows. `out_section2_bytes_read` grows by (max_value_bytes + 16) per
    // decrypted value.
    std::vector<YalmResultRow> query(const std::vector<YalmPredicate>& predicates,
                                     uint64_t& out_section2_bytes_read, uint64_t start_row = 0,
                                     uint64_t max_rows = std::numeric_limits<uint64_t>::max());
    std::vector<YalmResultRow> query(const std::vector<YalmPredicate>& predicates,
                                     uint64_t& out_section2_bytes_read, uint64_t start_row,
                                     uint64_t max_rows, const QueryScope& scope);

    // The header of the row group at `position` in the offset table, read
    // from the file; an index other than the entry's, and a row count above
    // YALM_ROWS_PER_ROW_GROUP, are refused.
    YalmRowGroupHeader read_row_group_header(size_t position);

    // The structural chunks of the row group at `position` as stored,
    // prefixes included: Section 1 from its start to the end of the last
    // structural chunk, with the chunk heads checked as a scan checks them
    // (and the header as read_row_group_header does). What a copy of the
    // row group takes over without decoding its clear columns.
    std::vector<uint8_t> structural_chunk_bytes(size_t position);

    // Whether the statistics of the row group at `position` in the offset
    // table show that no row of it passes `filter` (a scan skips it).
    bool statistics_exclude(size_t position, const yalm::Filter& filter) const {
        return filter_excluded_by_stats(rg_offsets_.at(position).row_group_index, filter);
    }

    // The file's layout as read at open, plus each row group's header: what
    // inspection tools show. Nothing is decrypted and no key is needed.
    struct Layout {
        // A statistics entry of a row group that names a column of the
        // schema and holds a bound.
        struct ColumnStatistics {
            uint16_t col_index = 0;
            bool has_min = false;
            bool has_max = false;
            uint8_t min_bytes[8] = {};
            uint8_t max_bytes[8] = {};
        };
        struct RowGroup {
            uint32_t index = 0;  // its number in the offset table
            uint32_t rows = 0;   // from its header
            uint64_t offset = 0;  // file offset of its header
            uint64_t bytes = 0;   // up to the next row group or the tail
            uint64_t section1_bytes = 0;
            uint64_t section2_bytes = 0;
            // Its statistics entries, in file order (a column may appear
            // more than once in a crafted file).
            std::vector<ColumnStatistics> statistics;
            // Manifest entries (pages) per PQC column that has any in this
            // row group, in schema order: (column index, count). Columns
            // without pages are left out, so that the layout stays in
            // proportion to the file's tables, whatever the schema's width.
            std::vector<std::pair<uint16_t, uint64_t>> pqc_pages;
        };
        std::vector<RowGroup> row_groups;
        // Bytes of the file and of each of its parts.
        uint64_t file = 0, header = 0, schema = 0, key_reference = 0, metadata = 0, row_group_bytes = 0,
                 offset_table = 0, manifest = 0, statistics = 0, footer = 0;
    };
    // One pass over the offset table and the sorted indexes of the manifest
    // and the statistics; the errors are read_row_group_header's.
    Layout describe();

    // The loaded blocks, for inspection tools and tests.
    const std::string& path() const { return path_; }
    const YalmFileHeader& file_header() const { return file_hdr_; }
    // Whether the clear columns' chunks carry a coding header (major
    // version 2): each may be compressed.
    bool compressed_chunks() const { return file_hdr_.version_major == YALM_VERSION_MAJOR_COMPRESSED; }
    const YalmKeyRefBlock& key_reference() const { return key_ref_; }
    // The metadata block's payload as stored (opaque bytes); empty when the
    // file has no block.
    const std::vector<uint8_t>& metadata() const { return metadata_; }
    const YalmFooterHeader& footer() const { return footer_hdr_; }
    const std::vector<YalmRGOffsetEntry>& row_group_offsets() const { return rg_offsets_; }
    // Decoded on the first call (queries read the stored table).
    const std::vector<YalmManifestEntry>& manifest() const;
    const std::vector<YalmRGStatEntry>& stats() const { return stats_; }
    uint64_t file_size() const { return file_size_; }
    bool has_secret_key() const { return secret_key_ != nullptr; }

    // The signature block of a signed file, checked at open (its place, magic
    // and algorithm, not its signature); empty for an unsigned file.
    const std::optional<yalm::signature::Block>& signature() const { return signature_; }
    // Throws unless the file is signed and its signature verifies under
    // `verify_key` (ML_DSA_65_PK_LEN bytes). Reads only the signature region
    // (a few bytes per block of the file), then loads the file's tables
    // again through checked reads: from then on every read is checked
    // against the signed digests, so the reader returns only bytes that the
    // signer signed, whatever happens to the file later.
    // Checked blocks are kept for later reads up to `cache_bytes`.
    void verify_signature(const uint8_t* verify_key, size_t len,
                          uint64_t cache_bytes = yalm::signature::VerifiedFile::kCacheBytes);
    // Whether verify_signature succeeded on this reader.
    bool verified() const { return verified_ != nullptr; }
    // After verify_signature: checks every block of the file against its
    // digest (what a full check of a file on disk does), calling the
    // interruption check between windows.
    void check_every_block() const;

private:
    // Defined in yalm_reader.cpp: one row group on its way through a scan,
    // and where the pages of one PQC column start.
    struct PreparedGroup;
    struct EncryptedFilter;
    struct PageExtent;
    struct ChunkBytes;
    struct Scratch;

    // Position of the first manifest entry (or statistics entry) with a given
    // key; sorted by key, ties in file order, so lookups keep first-match
    // meaning.
    struct ManifestKey {
        uint32_t row_group_index;
        uint32_t page_index;
        uint16_t column_index;
        size_t position;
    };
    struct StatKey {
        uint32_t row_group_index;
        uint16_t col_index;
        size_t position;
    };

    void read_and_verify_footer();
    void check_row_group_offsets() const;
    void build_indexes();
    void read_file_header();
    void read_schema();
    void read_key_reference();
    // The metadata block the key reference block announces, checked whole:
    // it must end where the row groups (or, without any, the tail) start.
    void read_metadata();
    void read_signature_block();
    // Everything open reads, read again (after the signature was checked).
    void load();

    // Reads straight from the file, unchecked.
    void read_raw(uint64_t offset, void* out, uint64_t len) const;

    // Reads exactly `len` bytes at `offset`, or throws. Safe to call from
    // several threads at once.
    void read_at(uint64_t offset, void* out, uint64_t len) const;
    // The descriptor this thread reads the file through: fd_, or on a
    // team's helper a descriptor of its own for the same file.
    int thread_fd() const;
    template <typename Record>
    void read_records(uint64_t offset, uint64_t count, std::vector<Record>& out) const;
    template <typename Record>
    void read_counted_records(uint64_t offset, uint64_t limit, const char* corrupt,
                              std::vector<Record>& out) const;
    template <typename Record>
    uint64_t read_table_count(uint64_t offset, uint64_t limit, const char* corrupt) const;

    // The position of the page's manifest entry, or kNoManifestEntry.
    static constexpr size_t kNoManifestEntry = std::numeric_limits<size_t>::max();
    size_t find_manifest_entry(uint32_t row_group_index, uint32_t page_index, uint16_t column_index) const;
    // The KEM ciphertext of the manifest entry at `position`.
    const uint8_t* manifest_ciphertext(size_t position) const {
        return manifest_bytes_.get() + position * YalmManifestEntry::SIZE + YalmManifestEntry::KEM_CIPHERTEXT_OFFSET;
    }
    const YalmRGStatEntry* find_stat_entry(uint32_t row_group_index, uint16_t col_index) const;

    // The filter a scan evaluates: `scope_filter` with the equalities among
    // `predicates` folded in; the equalities that only skip row groups go to
    // `skip_terms`, the predicates that stay tests per row to `callbacks`.
    void fold_predicates(const std::vector<YalmPredicate>& predicates, const yalm::Filter& scope_filter,
                         yalm::Filter& filter, std::vector<yalm::FilterTerm>& skip_terms,
                         std::vector<YalmPredicate>& callbacks) const;
    bool filter_excluded_by_stats(uint32_t rg_idx, const yalm::Filter& filter) const;
    bool term_excluded_by_stats(uint32_t rg_idx, const yalm::FilterTerm& term) const;

    // The query driver (yalm_reader.cpp).
    struct GroupSpan {
        uint32_t rows = 0;       // the row group's row count
        uint32_t first_row = 0;  // the first row the scan reads
        uint16_t section1_padding = 0;  // from the row group's header
    };
    std::vector<bool> scope_mask(const QueryScope& scope) const;
    std::optional<GroupSpan> scan_span(size_t position, const std::vector<bool>& in_scope, uint64_t start_row,
                                       const yalm::Filter& filter, const std::vector<yalm::FilterTerm>& skip_terms,
                                       const QueryScope& scope, uint64_t& rows_seen);
    // Where the row group at `position` ends: at the next one, or the tail.
    uint64_t row_group_end(size_t position) const;
    // The one scan driver (yalm_reader.cpp): row groups on their way at once,
    // each through its stages as batches of the team's tasks.
    struct GroupAhead;
    struct Flight;
    void take_groups(Flight& f);
    void team_prepare(Flight& f, const std::vector<GroupAhead*>& batch);
    void start_stage(Flight& f, GroupAhead& a);
    void finish_stage(Flight& f);
    void hand_over(Flight& f, const Consumer& consume);
    void layout_statistics(Layout::RowGroup& g, size_t& st) const;

    // The scan of one row group, in two steps: prepare reads what Section 1
    // gives (the matching rows and their structural values) and plans the
    // decryption; the plan's tasks then decrypt one page each, on any
    // thread, and finish puts the results together in order. The blocks
    // prepare decodes are counted into `counts` (if given), not the scope's.
    void prepare_group(PreparedGroup& g, const YalmRGOffsetEntry& oe, uint64_t rg_end,
                       uint32_t rg_row_count, uint32_t first_row, uint64_t row_limit,
                       const std::vector<YalmPredicate>& callbacks, const yalm::Filter& filter,
                       const QueryScope& scope, uint16_t section1_padding, Counts* counts);
    // The structural values of the rows that pass, and the decryption of
    // the PQC columns the scope asks for.
    void take_values(PreparedGroup& g, std::vector<ChunkBytes>& chunks, const QueryScope& scope, Counts* counts);
    void walk_presence(PreparedGroup& g, const std::vector<ChunkBytes>& chunks);
    void plan_decryption(PreparedGroup& g, const std::vector<bool>& decrypt_columns);
    // A plan decrypting PQC column `col` (at `pqc_pos` among them) for
    // `rows` (ascending, kept alive by the caller), one task per page.
    void add_plan(PreparedGroup& g, size_t col, size_t pqc_pos, const std::vector<uint32_t>* rows);
    // Counts what the tasks decrypted and raises the first failed task's error.
    void count_decrypted(PreparedGroup& g, uint64_t& s2_bytes_read, Counts* counts);
    // The values of plan p, in the order of its rows.
    void collect_plan(PreparedGroup& g, size_t p, Strings& out, std::vector<uint8_t>& missing);

    // Terms on PQC columns (yalm_reader_encrypted_filter.cpp): after the
    // clear terms, rounds of decryption (the next PQC term of each group, for
    // the rows it still keeps) until every group is decided.
    void start_encrypted_filter(PreparedGroup& g, std::vector<ChunkBytes>& chunks, uint32_t first_row,
                                uint64_t row_limit, const std::vector<YalmPredicate>& callbacks,
                                const yalm::Filter& filter);
    // Plans the next round's tasks; false when every group is decided (the
    // rows that pass are then g.columns.rows).
    bool plan_filter_round(PreparedGroup& g);
    void finish_filter_round(PreparedGroup& g, uint64_t& s2_bytes_read, Counts* counts);
    void evaluate_filter_round(PreparedGroup& g);
    void decrypt_page(PreparedGroup& g, size_t task, Scratch& scratch);
    void read_slots(PreparedGroup& g, size_t task, uint64_t slots_offset, Scratch& scratch) const;
    bool open_slots(PreparedGroup& g, size_t task, const uint8_t* key, Scratch& scratch) const;
    void open_presence(PreparedGroup& g, size_t task, const uint8_t* key) const;
    void open_packed_page(PreparedGroup& g, size_t task, const uint8_t* key) const;
    void finish_group(PreparedGroup& g, uint64_t& s2_bytes_read, Counts* counts);

    // Clear columns (yalm_reader_clear_columns.cpp) and their filter
    // (yalm_reader_clear_filter.cpp).
    struct PredicateTarget;
    class StringCursor;
    std::vector<ChunkBytes> walk_section1(const YalmRGOffsetEntry& oe, uint32_t rg_row_count);
    std::vector<uint32_t> apply_predicates(std::vector<ChunkBytes>& chunks, uint32_t rg_row_count,
                                           uint32_t first_row, uint64_t row_limit,
                                           const std::vector<YalmPredicate>& predicates,
                                           const yalm::Filter& filter);
    std::vector<uint8_t> evaluate_filter(std::vector<ChunkBytes>& chunks, uint32_t rg_row_count,
                                         const yalm::Filter& filter);
    void evaluate_term(ChunkBytes& chunk, uint32_t rg_row_count, const yalm::FilterTerm& term,
                       std::vector<uint8_t>& out, const std::vector<uint8_t>* within = nullptr);
    void evaluate_fixed_term(ChunkBytes& chunk, uint32_t rg_row_count, const yalm::FilterTerm& term,
                             std::vector<uint8_t>& out, const std::vector<uint8_t>* within);
    void evaluate_string_term(ChunkBytes& chunk, uint32_t rg_row_count, const yalm::FilterTerm& term,
                              std::vector<uint8_t>& out, const std::vector<uint8_t>* within = nullptr);
    void evaluate_blocked_string_term(ChunkBytes& chunk, const yalm::FilterTerm& term, std::vector<uint8_t>& out,
                                      const std::vector<uint8_t>* within);
    // The presence chunks from `pos` (where the structural chunks end) to
    // the `section1_padding` bytes before Section 2: per PQC column (in
    // schema order) the file offset of its chunk's body, 0 for none.
    void walk_presence_chunks(const YalmRGOffsetEntry& oe, uint32_t rg_row_count, uint16_t section1_padding,
                              uint64_t pos, std::vector<uint64_t>& presence_at);
    std::vector<PredicateTarget> predicate_targets(const std::vector<YalmPredicate>& predicates,
                                                   std::vector<ChunkBytes>& chunks) const;
    void extract_values(ChunkBytes& chunk, const std::vector<uint32_t>& rows,
                        RowGroupColumns::Chunk& out);
    static void extract_fixed(ChunkBytes& chunk, const std::vector<uint32_t>& rows,
                              RowGroupColumns::Chunk& out);
    void extract_strings(const ChunkBytes& chunk, const std::vector<uint32_t>& rows,
                         RowGroupColumns::Chunk& out);
    void extract_blocked_strings(const ChunkBytes& chunk, const std::vector<uint32_t>& rows,
                                 RowGroupColumns::Chunk& out);
    void extract_blocked_fixed(ChunkBytes& chunk, const std::vector<uint32_t>& rows,
                               RowGroupColumns::Chunk& out);
    bool extract_sparse_fixed(ChunkBytes& chunk, const std::vector<uint32_t>& rows,
                              RowGroupColumns::Chunk& out);
    static void extract_read_strings(const ChunkBytes& chunk, const std::vector<uint32_t>& rows,
                                     RowGroupColumns::Chunk& out);
    std::vector<PageExtent> compute_page_offsets(const YalmRGOffsetEntry& oe, uint64_t rg_end,
                                                 uint16_t col_i, uint32_t rg_row_count);
    // The AES key of a page, from the cache or by decapsulating its entry.
    void page_key(size_t position, uint32_t row_group_index, uint32_t page_index, uint16_t column_index,
                  uint8_t* out_key);
    void wipe_page_keys();

    std::string path_;
    int fd_ = -1;
    // Tells this reader's file from others' for the helpers' descriptors.
    uint64_t id_ = 0;
    uint64_t file_size_ = 0;
    YalmFileHeader file_hdr_;
    YalmSchema schema_;
    YalmKeyRefBlock key_ref_;
    std::vector<uint8_t> metadata_;
    YalmFooterHeader footer_hdr_;
    std::vector<YalmRGOffsetEntry> rg_offsets_;
    // The manifest table as stored: manifest_count_ entries of
    // YalmManifestEntry::SIZE bytes. manifest() decodes it once, if asked.
    std::unique_ptr<uint8_t[]> manifest_bytes_;
    size_t manifest_count_ = 0;
    mutable std::vector<YalmManifestEntry> manifest_;
    mutable std::unique_ptr<std::once_flag> manifest_decoded_ = std::make_unique<std::once_flag>();
    // The secret key, prepared for decapsulation (wiped when replaced and
    // when the reader goes); decapsulating threads share it.
    std::unique_ptr<const yalm::crypto::KemSecretKey> secret_key_;
    std::vector<YalmRGStatEntry> stats_;
    std::vector<ManifestKey> manifest_index_;
    std::vector<StatKey> stats_index_;
    // Page keys already derived under the current secret key, by manifest
    // position, so that repeated queries do not decapsulate again; wiped when
    // the key changes and when the reader goes.
    std::mutex page_keys_mutex_;
    std::vector<uint8_t> page_keys_;      // YALM_AES_KEY_LEN bytes per manifest entry
    std::vector<uint8_t> page_key_known_;  // one flag per manifest entry
    std::function<void()> interruption_check_;
    std::optional<yalm::signature::Block> signature_;
    // Set once the signature is checked: reads go through it.
    std::unique_ptr<const yalm::signature::VerifiedFile> verified_;
    YalmReaderOptions options_;
    mutable std::atomic<uint64_t> decoded_bytes_{0};
};
