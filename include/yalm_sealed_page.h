// Page mode of an encrypted column: each page's values (presence bitmap,
// lengths, bytes) packed into one plaintext, compressed when the file's
// compression is on, and sealed as one AES-256-GCM message under the page
// key, its additional data binding the message to its file, row group,
// page, column, row count and mode. The page in Section 2 is the usual page
// header, whose third field gives the sealed length, then the ciphertext
// and its tag.
#pragma once

#include <openssl/crypto.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "yalm_compression.h"
#include "yalm_types.h"

namespace yalm::sealed_page {

// The plaintext starts with its coding: a u8 (PACKED: the packed bytes
// follow as they are; ZSTD: one zstd frame of them follows) and the u32
// length of the packed bytes.
constexpr uint8_t kPacked = 0;
constexpr uint8_t kZstd = 1;
constexpr size_t kCodingSize = 5;
// The most a page may unpack to (the limit of a compressed string chunk).
constexpr uint64_t kMaxPackedLen = YALM_MAX_COMPRESSED_STRING_CHUNK;
// Additional data: the whole file UUID, u32 row group, u32 page, u16 column,
// u32 row count, u8 mode.
constexpr size_t kAadLen = YALM_UUID_LEN + 4 + 4 + 2 + 4 + 1;

void build_aad(uint8_t* out, const uint8_t* file_uuid, uint32_t row_group_index, uint32_t page_index,
               uint16_t column_index, uint32_t row_count);
// The IV of page `page_index`'s message: a value's IV with row
// YALM_SEALED_PAGE_IV_ROW.
void build_page_iv(uint8_t* out, const uint8_t* file_uuid, uint32_t page_index, uint16_t column_index);

// The plaintext of a page of `count` values: its coding, then the packed
// bytes (bitmap, lengths byte-shuffled, bytes), as one zstd frame when
// `compression` is on and that is smaller. `presence`: the page's presence
// bitmap (null: every row has a value); a value is cut to `width` bytes and
// a missing one has none.
std::vector<uint8_t> seal_plaintext(const std::string* values, uint32_t count, const uint8_t* presence,
                                    uint32_t width, const YalmCompression& compression);

// A page's values, opened: every row's value and whether it is missing.
struct Opened {
    Opened() = default;
    Opened(Opened&&) = default;
    Opened& operator=(Opened&&) = default;
    ~Opened() {
        if (!packed.empty()) OPENSSL_cleanse(packed.data(), packed.size());
    }
    std::vector<uint8_t> packed;
    std::vector<uint64_t> starts;  // per row, then the end: where its bytes lie in `packed`
    uint64_t bitmap_len = 0;
    bool missing(uint32_t row) const { return ((packed[row >> 3] >> (row & 7)) & 1) == 0; }
};
// Unpacks the plaintext of a page of `count` rows of a column of slot width
// `width`, checking it (the Corrupt errors kSealedPage...).
Opened open_plaintext(const uint8_t* plaintext, uint64_t len, uint32_t count, uint32_t width);

}  // namespace yalm::sealed_page
