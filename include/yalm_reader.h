// YalmReader: opens and validates a .yalm file, keeps its tables in memory,
// and answers queries with lazy, parallel decryption of the PQC values of
// matching rows.
#pragma once

#include <cstdint>
#include <fstream>
#include <limits>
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

    std::vector<YalmResultRow> query(const std::vector<YalmPredicate>& predicates,
                                     uint64_t& out_section2_bytes_read, uint64_t start_row = 0,
                                     uint64_t max_rows = std::numeric_limits<uint64_t>::max());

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
    void read_and_verify_footer();
    void read_file_header();
    void read_schema();
    void read_key_reference();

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
};
