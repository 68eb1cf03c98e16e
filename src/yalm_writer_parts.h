// The writer's parts shared between its source files: a structural chunk's
// bitmap, statistics and coding (yalm_writer_chunks.cpp), the sealing of a
// PQC column's pages (yalm_writer_pages.cpp), and the work a row group
// builder does ahead of its row group's write (yalm_row_group_builder.cpp).
// Not part of the library's interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "yalm_buffer.h"
#include "yalm_compression.h"
#include "yalm_crypto.h"
#include "yalm_types.h"
#include "yalm_utils.h"

namespace yalm::writing {

// One fixed-size record written at the stream's position.
template <typename Record>
void write_record(std::ostream& f, const Record& record) {
    uint8_t bytes[Record::SIZE];
    record.encode(bytes);
    yalm::write_bytes(f, bytes, Record::SIZE);
}

// ---------------------------------------------------------------------------
// Section 1 (yalm_writer_chunks.cpp)
// ---------------------------------------------------------------------------

// Bit r of the bitmap is set when row r has a value (null mask: every row;
// rows past the mask's end have none).
std::vector<uint8_t> validity_bitmap(uint32_t row_count, const std::vector<bool>* mask);

// A PQC column's presence bitmap for the row group (as validity_bitmap), or
// none when every row has a value (an empty mask included).
std::vector<uint8_t> presence_bitmap(uint32_t row_count, const std::vector<bool>& mask);

// Whether `data` is exactly `count` string cells, ending at its end.
bool holds_strings(const std::vector<uint8_t>& data, uint64_t count);

// The row group statistics entry of a structural chunk.
YalmRGStatEntry column_statistics(YalmColumnType type, uint32_t row_group_index, uint16_t col_index,
                                  const std::vector<uint8_t>& data, const std::vector<uint8_t>& bitmap);

// The coding header and stored bytes of a structural chunk (compression
// enabled).
std::vector<uint8_t> encode_structural(const YalmColumnSchema& col, const YalmCompression& compression,
                                       uint32_t row_count, const std::vector<uint8_t>& data,
                                       const std::vector<uint8_t>& bitmap);

// A structural chunk encoded ahead of its row group's write, with its
// statistics entry (row group and column index left to the write).
struct EncodedChunk {
    std::vector<uint8_t> stored;
    YalmRGStatEntry statistics;
};

// The chunk of `col` as the writer encodes it under `compression`, or
// nothing when it is not enabled or the data is not one value per row (the
// write then reports it). `mask`: the validity mask the write would use.
std::optional<EncodedChunk> encode_chunk_ahead(const YalmColumnSchema& col, const YalmCompression& compression,
                                               uint32_t row_count, const std::vector<uint8_t>& data,
                                               const std::vector<bool>* mask);

// ---------------------------------------------------------------------------
// Section 2 (yalm_writer_pages.cpp)
// ---------------------------------------------------------------------------

// What sealing a writer's PQC pages takes of it: the file's UUID and its
// public key (none: the pages hold their values in the clear). Both are
// fixed when the writer is made, so a copy serves on any thread.
struct SealContext {
    uint8_t file_uuid[YALM_UUID_LEN] = {};
    std::shared_ptr<const yalm::crypto::KemPublicKey> public_key;
};

// Builds one page of a PQC column in `page`: its header, then its value
// slots, each filled and encrypted in place under the page's own key (one
// fresh encapsulation, written to `kem_ciphertext`). Without a public key
// the slots hold the values in the clear and `kem_ciphertext` stays zero.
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
              uint8_t* kem_ciphertext, const uint8_t* presence = nullptr, uint8_t* presence_out = nullptr) const;

    // Page mode: the page's values packed (with `presence`, the page's
    // presence bitmap; null: every row has a value), compressed under
    // `compression` when that is smaller, and sealed as one message into
    // `out`: the page header (its third field the sealed length), the
    // ciphertext and the tag. Without a public key the plaintext is stored
    // with a zero tag.
    void seal_packed(std::vector<uint8_t>& out, uint32_t page_index, const std::string* values, uint32_t count,
                     uint8_t* kem_ciphertext, const uint8_t* presence, const YalmCompression& compression) const;

    // Slots filled and encrypted together.
    static constexpr uint32_t kSealGroup = 256;

private:
    // A fresh encapsulation for page `page_index` (its ciphertext to
    // `kem_ciphertext`) and the page key derived from its shared secret.
    void page_key(uint32_t page_index, uint8_t* kem_ciphertext, uint8_t* key) const;
};

// Where page `pg` of a run of `slot_size` slots starts, from the start of
// the run prefix: every page but the last holds YALM_ROWS_PER_PAGE rows.
size_t run_page_offset(size_t slot_size, size_t pg);

// The length of a run of `row_count` rows in slots of `slot_size`, prefix
// included.
size_t run_length(size_t slot_size, uint32_t row_count);

// One PQC column's run in one row group, its first pages sealed ahead of
// the write: the run prefix and those pages (header and slots) as the
// writer writes them, with each one's encapsulation and its part of the
// column's presence chunk body. The write seals the other pages itself.
struct SealedRun {
    uint32_t row_group_index = 0;
    uint32_t row_count = 0;
    uint32_t slot_width = 0;
    uint32_t pages_sealed = 0;               // the leading pages sealed
    yalm::ByteBuffer run;                    // the run prefix, then every page (only those sealed are set)
    std::vector<YalmManifestEntry> entries;  // per page: its KEM ciphertext
    std::vector<uint8_t> presence;           // the column's presence bitmap; empty: every row has a value
    std::vector<uint8_t> sealed_presence;    // its presence chunk body, page by page
};

// Seals the pages of one PQC column's run a page at a time, through the
// code the write seals with. The values and presence mask must stay alive
// and unchanged until the last page is sealed.
class RunSealing {
public:
    // `presence` marks the rows that have a value (empty: every row has);
    // `values` holds at least `row_count` values.
    RunSealing(const SealContext& context, const YalmColumnSchema& col, uint16_t column_index,
               uint32_t row_group_index, uint32_t row_count, const std::string* values,
               const std::vector<bool>& presence);

    uint32_t page_count() const { return page_count_; }
    // Seals page `page_index`. Distinct pages may be sealed on different
    // threads at once.
    void seal_page(uint32_t page_index);
    // The run, with the pages sealed before the first not sealed (none is
    // being sealed any more).
    SealedRun take();

private:
    SealContext context_;
    uint16_t column_index_;
    SealedRun sealed_;
    const std::string* values_;
    uint32_t page_count_;
    std::vector<uint8_t> page_sealed_;  // per page, 1 once sealed (a byte each: set from any thread)
};

// ---------------------------------------------------------------------------
// Work ahead of a row group's write (yalm_row_group_builder.cpp)
// ---------------------------------------------------------------------------

// What a builder made ahead, by position: structural chunks by structural
// position, runs by PQC position; nothing where nothing was made (the
// write then does that work itself).
struct MadeAhead {
    std::vector<std::optional<EncodedChunk>> chunks;
    std::vector<std::optional<SealedRun>> runs;
};

// A row group's columns as a builder gathered them: by structural position
// each clear column's Section 1 data and validity mask, by PQC position each
// encrypted column's values and presence mask. An empty mask: every row has
// a value; else rows past its end have none. A column never added is empty.
struct RowGroupInput {
    uint32_t row_count = 0;
    std::vector<std::vector<uint8_t>> structural;
    std::vector<std::vector<bool>> validity;
    std::vector<std::vector<std::string>> pqc;
    std::vector<std::vector<bool>> presence;
};

}  // namespace yalm::writing
