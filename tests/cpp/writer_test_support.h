// Helpers for the writer tests: temporary files, reading a file back as
// bytes, and walking its layout with the records' decode(). The walkers
// throw std::runtime_error on anything malformed, so they also serve in
// forked children where gtest assertions are not available.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "test_support.h"
#include "yalm_types.h"
#include "yalm_utils.h"

namespace yalm_writer_test {

using yalm_test::Bytes;
using yalm_test::read_file;
using yalm_test::TempDir;
using yalm_test::write_file;

using yalm_test::column;
using yalm_test::error_of;
using yalm_test::file_keys;
using yalm_test::make_schema;
using yalm_test::require;
using yalm_test::run_in_child;

template <typename Record>
Record record_at(const Bytes& file, uint64_t offset) {
    require(offset + Record::SIZE <= file.size(), "record past end of file");
    return Record::decode(file.data() + offset);
}

inline uint32_t u32_at(const Bytes& file, uint64_t offset) {
    require(offset + 4 <= file.size(), "field past end of file");
    return yalm::le::get_u32(file.data() + offset);
}

// The entry count at the start of the manifest or statistics block.
inline uint32_t table_count_at(const Bytes& file, uint64_t offset) {
    require(offset + YALM_TABLE_COUNT_SIZE <= file.size(), "count past end of file");
    return yalm::le::get_u32(file.data() + offset);
}

// Everything a reader finds from the footer back, checked for consistency.
struct Tail {
    YalmFileHeader header;
    YalmFooterHeader footer;
    uint64_t footer_pos = 0;
    std::vector<YalmRGOffsetEntry> offsets;
    std::vector<YalmManifestEntry> manifest;
    uint64_t stats_pos = 0;
    std::vector<YalmRGStatEntry> stats;
};

inline Tail parse_tail(const Bytes& file) {
    Tail t;
    require(file.size() >= YalmFileHeader::SIZE + YalmFooterHeader::SIZE, "file too short");
    t.footer_pos = file.size() - YalmFooterHeader::SIZE;
    t.footer = record_at<YalmFooterHeader>(file, t.footer_pos);
    require(t.footer.magic_end == YALM_MAGIC_END, "bad footer magic");
    uint8_t zeroed[YalmFooterHeader::SIZE];
    std::memcpy(zeroed, file.data() + t.footer_pos, sizeof(zeroed));
    std::memset(zeroed + YalmFooterHeader::CHECKSUM_OFFSET, 0, 4);
    require(yalm::crc32(zeroed, sizeof(zeroed)) == t.footer.footer_checksum, "bad footer CRC");
    t.header = record_at<YalmFileHeader>(file, 0);
    require(t.header.magic_number == YALM_MAGIC, "bad header magic");

    const uint64_t table = t.footer.offset_table_offset;
    const uint64_t manifest = t.footer.manifest_offset;
    require(table <= manifest && (manifest - table) % YalmRGOffsetEntry::SIZE == 0,
            "bad offset table extent");
    for (uint64_t at = table; at < manifest; at += YalmRGOffsetEntry::SIZE)
        t.offsets.push_back(record_at<YalmRGOffsetEntry>(file, at));

    const uint32_t m = table_count_at(file, manifest);
    require(m == t.footer.manifest_entry_count, "manifest counts disagree");
    for (uint32_t k = 0; k < m; ++k)
        t.manifest.push_back(record_at<YalmManifestEntry>(
            file, manifest + YALM_TABLE_COUNT_SIZE + uint64_t{k} * YalmManifestEntry::SIZE));

    t.stats_pos = manifest + YALM_TABLE_COUNT_SIZE + uint64_t{m} * YalmManifestEntry::SIZE;
    require(t.footer.stats_offset == t.stats_pos, "statistics block not where the footer says");
    const uint32_t n = table_count_at(file, t.stats_pos);
    for (uint32_t k = 0; k < n; ++k)
        t.stats.push_back(record_at<YalmRGStatEntry>(
            file, t.stats_pos + YALM_TABLE_COUNT_SIZE + uint64_t{k} * YalmRGStatEntry::SIZE));
    require(t.stats_pos + YALM_TABLE_COUNT_SIZE + uint64_t{n} * YalmRGStatEntry::SIZE == t.footer_pos,
            "footer does not follow the statistics block");
    return t;
}

struct Chunk {
    uint16_t column_index = 0;
    uint64_t byte_len = 0;
    uint64_t body = 0;  // offset of the bytes after the 10-byte prefix
};

// `count` chunks from `offset` on; also returns where the last one ends.
inline std::vector<Chunk> parse_section1(const Bytes& file, uint64_t offset, size_t count,
                                         uint64_t* end = nullptr) {
    std::vector<Chunk> chunks;
    for (size_t k = 0; k < count; ++k) {
        const auto head = record_at<YalmChunkPrefix>(file, offset);
        Chunk c;
        c.column_index = head.column_index;
        c.byte_len = head.byte_len;
        c.body = offset + YalmChunkPrefix::SIZE;
        offset = c.body + c.byte_len;
        require(offset <= file.size(), "chunk past end");
        chunks.push_back(c);
    }
    if (end != nullptr) *end = offset;
    return chunks;
}

struct Page {
    YalmPageHeader header;
    uint64_t slots = 0;  // offset of the first slot
};

struct PqcRun {
    uint16_t column_index = 0;
    std::vector<Page> pages;
};

// `count` runs from `offset` on; also returns where the last one ends.
inline std::vector<PqcRun> parse_section2(const Bytes& file, uint64_t offset, size_t count,
                                       uint64_t* end = nullptr) {
    std::vector<PqcRun> runs;
    for (size_t k = 0; k < count; ++k) {
        const auto prefix = record_at<YalmRunPrefix>(file, offset);
        PqcRun run;
        run.column_index = prefix.column_index;
        const uint32_t page_count = prefix.page_count;
        offset += YalmRunPrefix::SIZE;
        for (uint32_t p = 0; p < page_count; ++p) {
            Page page;
            page.header = record_at<YalmPageHeader>(file, offset);
            page.slots = offset + YalmPageHeader::SIZE;
            offset = page.slots + uint64_t{page.header.row_count} *
                                      (page.header.max_plaintext_len + YALM_AES_GCM_TAG_LEN);
            require(offset <= file.size(), "page past end");
            run.pages.push_back(page);
        }
        runs.push_back(std::move(run));
    }
    if (end != nullptr) *end = offset;
    return runs;
}

// The value as its slot holds it in the clear: cut or zero-padded to `width`.
inline Bytes padded(const std::string& value, size_t width) {
    Bytes out(width, 0);
    std::copy_n(value.begin(), std::min(value.size(), width), out.begin());
    return out;
}

}  // namespace yalm_writer_test
