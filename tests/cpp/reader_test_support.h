// Helpers for the reader tests: writing a table with YalmWriter (for the key
// pair of test_support.h), building predicates, and editing file images in
// place.
#pragma once

#include <stdlib.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "yalm_crypto.h"
#include "yalm_journal.h"
#include "yalm_reader.h"
#include "test_support.h"
#include "yalm_types.h"
#include "yalm_utils.h"
#include "yalm_writer.h"

namespace yalm_reader_test {

using yalm_test::Bytes;
using yalm_test::read_file;
using yalm_test::TempDir;
using yalm_test::write_file;

using yalm_test::error_of;
using yalm_test::file_keys;
using yalm_test::KeyPair;
using yalm_test::other_keys;
using yalm_test::require;
using yalm_test::run_in_child;

using yalm_test::column;
using yalm_test::make_schema;

// The input of one write_row_group call.
struct RowGroupInput {
    uint32_t rows = 0;
    std::vector<Bytes> structural;
    std::vector<std::vector<std::string>> pqc;
    std::vector<std::vector<bool>> validity;
    std::vector<std::vector<bool>> pqc_presence;
};

inline void write_table(const std::string& path, const YalmSchema& schema,
                        const std::vector<RowGroupInput>& groups, const YalmCompression& compression = {}) {
    const uint8_t key_id[YALM_KEY_ID_LEN] = {0x6b, 0x65, 0x79, 0x2d, 0x69, 0x64};
    YalmWriterOptions options;
    options.compression = compression;
    YalmWriter writer(path, schema, key_id, file_keys().public_key.data(), options);
    for (const RowGroupInput& g : groups)
        writer.write_row_group(g.rows, g.structural, g.pqc, g.validity, g.pqc_presence);
    writer.finalize();
}

// Options keeping a crash-recovery journal beside the file at `path`.
inline YalmWriterOptions journalled(const std::string& path, bool durable) {
    YalmWriterOptions options;
    options.journal_path = path + yalm::kJournalSuffix;
    options.durable = durable;
    return options;
}

// What a PQC slot of `width` bytes gives back for `value`: the value cut to
// the width, without trailing zero bytes.
inline std::string stored_pqc_value(std::string value, size_t width) {
    if (value.size() > width) value.resize(width);
    while (!value.empty() && value.back() == '\0') value.pop_back();
    return value;
}

// An equality as the Python binding builds it: the test plus the value
// that lets the reader skip row groups on their statistics.
inline YalmPredicate eq(uint16_t col, int32_t value) {
    YalmPredicate p;
    p.col_index = col;
    p.test = [value](int v) { return v == value; };
    p.equals = value;
    return p;
}

// An opaque test, never used to skip row groups.
inline YalmPredicate where(uint16_t col, std::function<bool(int)> test) {
    YalmPredicate p;
    p.col_index = col;
    p.test = std::move(test);
    return p;
}

inline std::vector<uint64_t> row_indexes(const std::vector<YalmResultRow>& rows) {
    std::vector<uint64_t> out;
    for (const YalmResultRow& r : rows) out.push_back(r.row_index);
    return out;
}

// Decodes the record at `offset` of a file image, lets `edit` change it and
// encodes it back in place.
template <typename Record>
void edit_record(Bytes& file, uint64_t offset, const std::function<void(Record&)>& edit) {
    if (offset + Record::SIZE > file.size()) throw std::runtime_error("record past end of image");
    Record rec = Record::decode(file.data() + offset);
    edit(rec);
    rec.encode(file.data() + offset);
}

// Edits the footer of a file image and stores a checksum that matches again.
inline void edit_footer(Bytes& file, const std::function<void(YalmFooterHeader&)>& edit) {
    const uint64_t at = file.size() - YalmFooterHeader::SIZE;
    edit_record<YalmFooterHeader>(file, at, [&](YalmFooterHeader& f) {
        edit(f);
        f.footer_checksum = 0;
        uint8_t raw[YalmFooterHeader::SIZE];
        f.encode(raw);
        f.footer_checksum = yalm::crc32(raw, sizeof(raw));
    });
}

inline void put_u32_at(Bytes& file, uint64_t offset, uint32_t v) {
    yalm::le::put_u32(file.data() + offset, v);
}

}  // namespace yalm_reader_test
