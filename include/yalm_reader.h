// YalmReader: opens and validates a .yalm file, keeps its tables in memory,
// and answers queries with lazy, parallel decryption of the PQC values of
// matching rows.
//
// Every offset, length and count taken from the file is checked against the
// file size (and the row group it belongs to) before anything is allocated,
// seeked or read; a file that fails such a check is reported as
// "Corrupt file: ...".
#pragma once

#include <cstdint>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "yalm_crypto.h"
#include "yalm_types.h"

class YalmReader {
public:
    explicit YalmReader(const std::string& path);
    ~YalmReader();

    YalmReader(const YalmReader&) = delete;
    YalmReader& operator=(const YalmReader&) = delete;

    // Copies ML_KEM_768_SK_LEN bytes; the previous key is wiped.
    void set_secret_key(const uint8_t* sk);
    const YalmSchema& schema() const { return schema_; }
    uint64_t total_rows() const { return file_hdr_.total_rows; }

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
    };

    // Rows matching every predicate, row groups in file order, rows ascending.
    // `start_row` drops the first `start_row` rows of the file (counted over
    // all row groups, before filtering); `max_rows` caps the result, 0 gives
    // no rows. `out_section2_bytes_read` grows by (max_value_bytes + 16) per
    // decrypted value.
    std::vector<YalmResultRow> query(const std::vector<YalmPredicate>& predicates,
                                     uint64_t& out_section2_bytes_read, uint64_t start_row = 0,
                                     uint64_t max_rows = std::numeric_limits<uint64_t>::max(),
                                     const QueryScope& scope = {});

    // The header of the row group at `position` in the offset table, read
    // from the file; a row count above YALM_ROWS_PER_ROW_GROUP is refused.
    YalmRowGroupHeader read_row_group_header(size_t position);

    // The loaded blocks, for inspection tools and tests.
    const std::string& path() const { return path_; }
    const YalmFileHeader& file_header() const { return file_hdr_; }
    const YalmKeyRefBlock& key_reference() const { return key_ref_; }
    const YalmFooterHeader& footer() const { return footer_hdr_; }
    const std::vector<YalmRGOffsetEntry>& row_group_offsets() const { return rg_offsets_; }
    const std::vector<YalmManifestEntry>& manifest() const { return manifest_; }
    const std::vector<YalmRGStatEntry>& stats() const { return stats_; }
    uint64_t file_size() const { return file_size_; }
    bool has_secret_key() const { return has_secret_key_; }

private:
    // Defined in yalm_reader.cpp: the structural chunks of one row group's
    // Section 1, and where the pages of one PQC column start.
    struct Section1View;
    struct PageExtent;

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

    // Reads exactly `len` bytes at `offset`, or throws.
    void read_at(uint64_t offset, void* out, uint64_t len);

    const YalmManifestEntry* find_manifest_entry(uint32_t row_group_index, uint32_t page_index,
                                                 uint16_t column_index) const;
    const YalmRGStatEntry* find_stat_entry(uint32_t row_group_index, uint16_t col_index) const;

    bool rg_eliminated_by_stats(uint32_t rg_idx,
                                const std::vector<YalmPredicate>& predicates) const;

    // Scans one row group. Rows below `first_row` are not considered, and at
    // most `row_limit` surviving rows are returned (and decrypted).
    std::vector<YalmResultRow> query_row_group(const YalmRGOffsetEntry& oe, uint64_t rg_end,
                                               uint32_t rg_row_count, uint32_t first_row,
                                               uint64_t row_limit,
                                               const std::vector<YalmPredicate>& predicates,
                                               const std::vector<bool>& decrypt_columns,
                                               uint64_t& s2_bytes_read);
    std::vector<uint8_t> read_section1(const YalmRGOffsetEntry& oe);
    Section1View walk_section1(const YalmRGOffsetEntry& oe, uint32_t rg_row_count);
    std::vector<uint32_t> apply_predicates(const Section1View& s1, uint32_t rg_row_count,
                                           uint32_t first_row, uint64_t row_limit,
                                           const std::vector<YalmPredicate>& predicates) const;
    void extract_int32_values(const Section1View& s1, uint32_t row_in_rg,
                              YalmResultRow& out_row) const;
    std::vector<PageExtent> compute_page_offsets(const YalmRGOffsetEntry& oe, uint64_t rg_end,
                                                 uint16_t col_i, uint32_t rg_row_count);
    void decrypt_column_pages(const YalmRGOffsetEntry& oe, uint64_t rg_end, uint16_t col_i,
                              uint32_t rg_row_count, const std::vector<uint32_t>& survivors,
                              std::vector<YalmResultRow>& results, uint64_t& s2_bytes_read);

    std::string path_;
    std::ifstream file_;
    uint64_t file_size_ = 0;
    YalmFileHeader file_hdr_;
    YalmSchema schema_;
    YalmKeyRefBlock key_ref_;
    YalmFooterHeader footer_hdr_;
    std::vector<YalmRGOffsetEntry> rg_offsets_;
    std::vector<YalmManifestEntry> manifest_;
    uint8_t secret_key_[yalm::crypto::ML_KEM_768_SK_LEN] = {};
    bool has_secret_key_ = false;
    std::vector<YalmRGStatEntry> stats_;
    std::vector<ManifestKey> manifest_index_;
    std::vector<StatKey> stats_index_;
};
