// Page mode: packing a page's values into one plaintext and back (see
// yalm_sealed_page.h).
#include "yalm_sealed_page.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

#include "yalm_error.h"
#include "yalm_messages.h"
#include "yalm_utils.h"

namespace yalm::sealed_page {

namespace {

// Lays a page's values out as one buffer and parses it back with strict checks. The buffer is a
// presence bitmap, then the byte-shuffled 32-bit lengths, then the value bytes end to end.
// seal_plaintext puts a coding byte and the packed length in front and compresses the rest when
// that makes it smaller; open_plaintext undoes this and turns lengths into offsets. Both go
// through length_byte, so the shuffle must change for both at once.
constexpr size_t kLengthSize = sizeof(uint32_t);

// Where byte j of row i's length lies among a page's shuffled lengths: the
// bytes of like weight together, which compresses far better.
inline size_t length_byte(size_t count, size_t i, size_t j) { return j * count + i; }

// A null bitmap means that no row is missing. Bits run from the lowest up: row 10 is bit 2 of byte
// 1.
bool present(const uint8_t* presence, uint32_t row) {
    return presence == nullptr || ((presence[row >> 3] >> (row & 7)) & 1) != 0;
}

}  // namespace

void build_aad(uint8_t* out, const uint8_t* file_uuid, uint32_t row_group_index, uint32_t page_index,
               uint16_t column_index, uint32_t row_count) {
    yalm::le::FieldWriter(out)
        .bytes(file_uuid, YALM_UUID_LEN)
        .u32(row_group_index)
        .u32(page_index)
        .u16(column_index)
        .u32(row_count)
        .u8(static_cast<uint8_t>(YalmPqcMode::PAGE));
}

// One IV serves the whole page, so a fixed constant takes the place of a row index.
void build_page_iv(uint8_t* out, const uint8_t* file_uuid, uint32_t page_index, uint16_t column_index) {
    yalm::build_iv(out, file_uuid, page_index, YALM_SEALED_PAGE_IV_ROW, column_index);
}

std::vector<uint8_t> seal_plaintext(const std::string* values, uint32_t count, const uint8_t* presence,
                                    uint32_t width, const YalmCompression& compression) {
    const size_t bitmap_len = yalm_presence_bitmap_len(count);
    std::vector<uint32_t> lengths(count);
    uint64_t total = 0;
    for (uint32_t i = 0; i < count; ++i) {
        // Values longer than the slot width are cut to it, and a missing row gets length 0
        // whatever its string holds, so none of its bytes reach the page.
        lengths[i] = present(presence, i) ? static_cast<uint32_t>(std::min<size_t>(values[i].size(), width)) : 0;
        total += lengths[i];
    }
    std::vector<uint8_t> packed(bitmap_len + kLengthSize * count + total, 0);
    for (uint32_t i = 0; i < count; ++i)
        if (present(presence, i)) packed[i >> 3] |= static_cast<uint8_t>(1u << (i & 7));
    uint8_t* at = packed.data() + bitmap_len + kLengthSize * count;
    for (uint32_t i = 0; i < count; ++i) {
        // With lengths 5, 300, 2 the low bytes 05 2C 02 come first, then 00 01 00: byte 1 of row 1
        // lands at 1 * 3 + 1 = 4.
        for (size_t j = 0; j < kLengthSize; ++j)
            packed[bitmap_len + length_byte(count, i, j)] = static_cast<uint8_t>(lengths[i] >> (8 * j));
        std::memcpy(at, values[i].data(), lengths[i]);
        at += lengths[i];
    }
    std::vector<uint8_t> out(kCodingSize);
    uint8_t coding = kPacked;
    if (compression.enabled() && packed.size() <= kMaxPackedLen) {
        yalm::compression::append_zstd_frame(compression.level, packed.data(), packed.size(), out);
        // A frame that saves nothing is dropped, leaving just the room for the header, which is
        // filled in last because the coding is not known before this.
        if (out.size() - kCodingSize < packed.size()) coding = kZstd;
        else out.resize(kCodingSize);
    }
    if (coding == kPacked) out.insert(out.end(), packed.begin(), packed.end());
    yalm::le::FieldWriter(out.data()).u8(coding).u32(static_cast<uint32_t>(packed.size()));
    OPENSSL_cleanse(packed.data(), packed.size());
    return out;
}

Opened open_plaintext(const uint8_t* plaintext, uint64_t len, uint32_t count, uint32_t width) {
    if (len < kCodingSize) yalm::throw_corrupt(msg::kSealedPageCoding);
    yalm::le::FieldReader head(plaintext, kCodingSize);
    const uint8_t coding = head.u8();
    const uint64_t packed_len = head.u32();
    Opened page;
    page.bitmap_len = yalm_presence_bitmap_len(count);
    const uint64_t fixed = page.bitmap_len + uint64_t{kLengthSize} * count;
    const uint64_t body = len - kCodingSize;
    // The order matters: packed_len is known to be at least `fixed` before the subtraction, which
    // would otherwise wrap. The size is also bounded before anything is decompressed to it.
    if ((coding != kPacked && coding != kZstd) || packed_len < fixed ||
        packed_len - fixed > uint64_t{count} * width || packed_len > kMaxPackedLen ||
        (coding == kPacked && body != packed_len))
        yalm::throw_corrupt(msg::kSealedPageCoding);
    if (coding == kPacked) {
        page.packed.assign(plaintext + kCodingSize, plaintext + len);
    } else {
        try {
            yalm::compression::decode_zstd_frame(plaintext + kCodingSize, body, packed_len, page.packed);
        } catch (const yalm::Error&) {
            yalm::throw_corrupt(msg::kSealedPageUndecodable);
        }
    }
    // Every value within the slot width, missing ones empty, and the bytes
    // ending exactly where the plaintext does.
    page.starts.resize(size_t{count} + 1);
    // Offsets count from the start of `packed`, not of the value bytes; the extra last entry lets
    // value i end at starts[i + 1].
    uint64_t at = fixed;
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t length = 0;
        for (size_t j = 0; j < kLengthSize; ++j)
            length |= uint32_t{page.packed[page.bitmap_len + length_byte(count, i, j)]} << (8 * j);
        if (length > width || (length != 0 && page.missing(i))) yalm::throw_corrupt(msg::kSealedPageValues);
        page.starts[i] = at;
        at += length;
    }
    if (at != packed_len) yalm::throw_corrupt(msg::kSealedPageValues);
    page.starts[count] = at;
    return page;
}

}  // namespace yalm::sealed_page
