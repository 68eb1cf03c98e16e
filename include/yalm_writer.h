// YalmWriter: creates one .yalm file and writes it front to back (header,
// schema block, key reference block, row groups, then the tail on finalize),
// and the packing functions that turn typed column values into Section 1
// bytes.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "yalm_crypto.h"
#include "yalm_types.h"

std::vector<uint8_t> pack_int32_column(const std::vector<int32_t>& values);
std::vector<uint8_t> pack_date32_column(const std::vector<int32_t>& values);
std::vector<uint8_t> pack_int64_column(const std::vector<int64_t>& values);
std::vector<uint8_t> pack_float32_column(const std::vector<float>& values);
std::vector<uint8_t> pack_float64_column(const std::vector<double>& values);
std::vector<uint8_t> pack_string_column(const std::vector<std::string>& values);

class YalmWriter {
public:
    // Refuses (std::runtime_error, before the file is touched) a schema that
    // cannot be represented or read back: column_count not matching the
    // columns, more than 65535 columns, a name over 255 bytes, duplicate
    // names, or a schema block over 4096 bytes. `public_key` may be null:
    // the PQC pages are then stored unencrypted.
    YalmWriter(const std::string& path, const YalmSchema& schema, const uint8_t* key_id,
               const uint8_t* public_key);
    ~YalmWriter();

    YalmWriter(const YalmWriter&) = delete;
    YalmWriter& operator=(const YalmWriter&) = delete;

    void write_row_group(uint32_t row_count, const std::vector<std::vector<uint8_t>>& structural_cols,
                         const std::vector<std::vector<std::string>>& pqc_cols,
                         const std::vector<std::vector<bool>>& validity_masks);
    void finalize();

    const uint8_t* file_uuid() const { return file_uuid_; }
    uint32_t row_group_count() const { return rg_count_; }
    uint64_t total_rows() const { return total_rows_; }
    bool finalized() const { return finalized_; }

private:
    void write_file_header();
    void write_schema_block();
    void write_key_reference_block();

    std::string path_;
    YalmSchema schema_;
    std::fstream file_;
    uint8_t file_uuid_[16] = {};
    uint8_t key_id_[16] = {};
    uint8_t public_key_[yalm::crypto::ML_KEM_768_PK_LEN] = {};
    bool has_public_key_ = false;
    uint32_t schema_offset_ = 0;
    uint32_t rg_count_ = 0;
    uint64_t total_rows_ = 0;
    std::vector<YalmRGOffsetEntry> rg_offsets_;
    std::vector<YalmManifestEntry> manifest_;
    std::vector<YalmRGStatEntry> stats_;
    // Where the tail begins (set by the first finalize attempt), so that a
    // retried finalize rewrites the tail instead of appending a second one.
    uint64_t tail_start_ = 0;
    bool tail_started_ = false;
    bool finalized_ = false;
};
