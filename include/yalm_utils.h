// Small shared helpers of the format: random identifiers, the footer
// CRC-32, the per-value IV and per-page key context, Section 2 alignment,
// stream helpers, and the schema block encoder/decoder.
#pragma once

#include <openssl/rand.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "yalm_coding.h"
#include "yalm_messages.h"
#include "yalm_types.h"

namespace yalm {

// 16 random bytes from the operating system's cryptographic generator (file
// UUIDs and key IDs must not collide across an organisation's files and keys).
inline void generate_uuid(uint8_t* out) {
    static_assert(YALM_UUID_LEN == YALM_KEY_ID_LEN, "one generator for both");
    if (RAND_bytes(out, YALM_UUID_LEN) != 1) throw std::runtime_error(msg::kRandomFailed);
}

namespace detail {
// The reflected polynomial of CRC-32.
constexpr uint32_t kCrc32Polynomial = 0xEDB88320u;

// The CRC of each byte value: a byte at a time instead of a bit at a time
// (journal records of a row group run to tens of kilobytes).
struct Crc32Table {
    uint32_t entry[256] = {};
    constexpr Crc32Table() {
        for (uint32_t b = 0; b < 256; ++b) {
            uint32_t crc = b;
            for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (kCrc32Polynomial & (0u - (crc & 1u)));
            entry[b] = crc;
        }
    }
};
inline constexpr Crc32Table kCrc32Table{};
}  // namespace detail

// Reflected CRC-32 (polynomial 0xEDB88320), as zlib computes it: of the
// footer, and of each journal record.
inline uint32_t crc32(const uint8_t* data, size_t len) {
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < len; ++i) crc = (crc >> 8) ^ detail::kCrc32Table.entry[(crc ^ data[i]) & 0xFFu];
    return ~crc;
}

// The leading bytes of the file UUID that bind IVs and page keys to a file.
constexpr size_t YALM_UUID_PREFIX_LEN = 4;

// IV of one encrypted value: UUID bytes 0..3, page index, row within page,
// column index.
inline void build_iv(uint8_t* out_iv, const uint8_t* file_uuid, uint32_t page_index,
                     uint16_t row_index_within_page, uint16_t column_index) {
    le::FieldWriter(out_iv).bytes(file_uuid, YALM_UUID_PREFIX_LEN).u32(page_index).u16(row_index_within_page).u16(
        column_index);
}

constexpr size_t YALM_PAGE_CONTEXT_LEN = 14;

// HKDF info of one page key: UUID bytes 0..3, row group, page, column.
inline void build_page_context(uint8_t* out_ctx, const uint8_t* file_uuid,
                               uint32_t row_group_index, uint32_t page_index,
                               uint16_t column_index) {
    le::FieldWriter(out_ctx).bytes(file_uuid, YALM_UUID_PREFIX_LEN).u32(row_group_index).u32(page_index).u16(
        column_index);
}

inline uint16_t padding_to_4kb(uint64_t current_offset) {
    uint64_t rem = current_offset % YALM_OS_PAGE_SIZE;
    return rem == 0 ? 0 : static_cast<uint16_t>(YALM_OS_PAGE_SIZE - rem);
}

// "Write failed", followed by the system's reason when the failing call left
// one in errno ("Write failed: No space left on device"), so that a full disk
// or a file size limit says so.
[[noreturn]] inline void throw_write_failed(int error) { throw std::runtime_error(msg::write_failed(error)); }

inline void write_bytes(std::ostream& f, const void* data, size_t len) {
    errno = 0;
    f.write(static_cast<const char*>(data), static_cast<std::streamsize>(len));
    if (f.fail() || f.bad()) throw_write_failed(errno);
}

// Repeats `io` (pread or pwrite) until all `len` bytes are moved, at
// `offset`; false on an error (errno says which) or an unexpected end of
// file (errno 0).
template <typename Io, typename Byte>
bool transfer_all(Io io, int fd, Byte* data, size_t len, uint64_t offset) {
    while (len > 0) {
        errno = 0;
        const ssize_t n = io(fd, data, len, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        len -= static_cast<size_t>(n);
        offset += static_cast<uint64_t>(n);
    }
    return true;
}

inline bool pwrite_all(int fd, const uint8_t* data, size_t len, uint64_t offset) {
    return transfer_all(::pwrite, fd, data, len, offset);
}

inline bool pread_all(int fd, uint8_t* data, size_t len, uint64_t offset) {
    return transfer_all(::pread, fd, data, len, offset);
}

inline uint64_t file_tell(std::ostream& f) { return static_cast<uint64_t>(f.tellp()); }

inline void file_seek(std::iostream& f, uint64_t offset) {
    f.seekp(static_cast<std::streamoff>(offset));
    f.seekg(static_cast<std::streamoff>(offset));
}

// ---------------------------------------------------------------------------
// Schema block: uint16 column count, then per column
// name_length(1) name type(1) is_pqc(1) max_value_bytes(4) nullable(1).
// ---------------------------------------------------------------------------

inline std::vector<uint8_t> serialize_schema(const YalmSchema& schema) {
    std::vector<uint8_t> out;
    le::append_u16(out, schema.column_count);
    for (const auto& col : schema.columns) {
        le::append_u8(out, static_cast<uint8_t>(col.name.size()));
        out.insert(out.end(), col.name.begin(), col.name.end());
        le::append_u8(out, static_cast<uint8_t>(col.type));
        le::append_u8(out, col.is_pqc_encrypted ? static_cast<uint8_t>(col.pqc_mode) : 0);
        le::append_u32(out, col.max_value_bytes);
        le::append_u8(out, col.nullable ? 1 : 0);
    }
    return out;
}

// The mirror of serialize_schema, field by field; a block that ends inside a
// field is refused naming that field (the nullable flag may be missing at
// the very end: it then reads false). In a file of major version 1 any
// non-zero is_pqc byte is VALUE; from version 2 on it must be a known mode.
inline YalmSchema deserialize_schema(const uint8_t* data, size_t len, uint16_t version_major = YALM_VERSION_MAJOR) {
    le::FieldReader in(data, len);
    const auto need = [&in](size_t n, const char* field) {
        if (in.remaining() < n) yalm::throw_corrupt(msg::schema_truncated_at(field));
    };
    YalmSchema schema;
    need(2, "column_count");
    schema.column_count = in.u16();
    // A column takes at least 7 bytes (an empty name): the count alone must
    // not decide how much is reserved.
    constexpr size_t kMinColumnBytes = 7;
    schema.columns.reserve(std::min<size_t>(schema.column_count, in.remaining() / kMinColumnBytes));
    for (uint32_t i = 0; i < schema.column_count; ++i) {
        YalmColumnSchema col;
        need(1, "name_length");
        const size_t name_length = in.u8();
        need(name_length, "name");
        col.name.assign(reinterpret_cast<const char*>(in.skip(name_length)), name_length);
        need(1, "type");
        // An encrypted column may carry any known type: its values are byte
        // strings whatever the type says (the Python Writer keeps the type it
        // was given).
        const uint8_t type = in.u8();
        if (!is_known_column_type(type)) yalm::throw_corrupt(msg::kUnknownTypeCode);
        col.type = static_cast<YalmColumnType>(type);
        need(1, "is_pqc");
        const uint8_t is_pqc = in.u8();
        col.is_pqc_encrypted = is_pqc != 0;
        if (version_major != YALM_VERSION_MAJOR && is_pqc != 0) {
            if (is_pqc != static_cast<uint8_t>(YalmPqcMode::VALUE) && is_pqc != static_cast<uint8_t>(YalmPqcMode::PAGE))
                yalm::throw_corrupt(msg::kUnknownPqcMode);
            col.pqc_mode = static_cast<YalmPqcMode>(is_pqc);
        }
        need(4, "max_value_bytes");
        col.max_value_bytes = in.u32();
        // A slot of 0 bytes holds no value: every row of such a column
        // would read as an empty string, which no writer means.
        if (col.is_pqc_encrypted && col.max_value_bytes == 0) yalm::throw_corrupt(msg::kZeroSlotWidth);
        col.nullable = in.remaining() > 0 && in.u8() != 0;
        schema.columns.push_back(std::move(col));
    }
    return schema;
}

}  // namespace yalm
