// Signed files: an ML-DSA-65 signature over the whole file, kept in a block
// just before the footer. Bit 0 of the footer's flags field (covered by the
// footer CRC) says the block is there; the block then has a fixed size, so
// it is found from the end of the file alone: it ends where the footer
// starts. A reader that does not know signatures never reads those bytes
// (it bounds the tables by the footer), so signed files stay readable by it.
//
// The signed message is a domain-separation prefix followed by the SHA-512
// digest of every byte of the file except the signature value itself, in
// file order; it is signed under a context string of our own. The file is
// hashed in windows, so signing and verifying take bounded memory whatever
// the file's size.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "yalm_sign.h"
#include "yalm_types.h"

namespace yalm {
namespace signature {

// Footer `reserved1` (the flags field): bit 0 set means a signature block
// precedes the footer. The other bits are written as zero.
constexpr uint16_t FOOTER_FLAG_SIGNED = 0x0001;

constexpr uint32_t BLOCK_MAGIC = 0x4E474953;  // bytes 53 49 47 4E ("SIGN")
constexpr uint32_t ALGORITHM_ML_DSA_65 = 1;   // pure ML-DSA-65 over the message below
constexpr size_t SIGNER_ID_LEN = 16;
// A signer ID is the first SIGNER_ID_LEN bytes of SHAKE-256 of the verify
// key: FIPS 204's `tr`, which the signing key holds at this offset.
constexpr size_t SIGNER_ID_OFFSET_IN_SIGNING_KEY = 64;
constexpr size_t FIXED_LEN = 32;  // the block's fields before the signature value
constexpr size_t BLOCK_LEN = FIXED_LEN + crypto::ML_DSA_65_SIG_LEN;

// What the signature covers: MESSAGE_PREFIX (its bytes without terminator)
// then the 64-byte SHA-512 digest; signed under CONTEXT.
constexpr char MESSAGE_PREFIX[] = "yalm signed file v1";
constexpr size_t MESSAGE_PREFIX_LEN = sizeof(MESSAGE_PREFIX) - 1;
constexpr char CONTEXT[] = "yalm-file-signature";
constexpr size_t CONTEXT_LEN = sizeof(CONTEXT) - 1;
constexpr size_t DIGEST_LEN = 64;

using SignerId = std::array<uint8_t, SIGNER_ID_LEN>;

struct Block {
    uint32_t magic = BLOCK_MAGIC;
    uint32_t algorithm = ALGORITHM_ML_DSA_65;
    SignerId signer_id{};
    uint32_t signature_len = static_cast<uint32_t>(crypto::ML_DSA_65_SIG_LEN);
    uint32_t reserved = 0;
    std::vector<uint8_t> signature = std::vector<uint8_t>(crypto::ML_DSA_65_SIG_LEN, 0);

    // BLOCK_LEN bytes.
    void encode(uint8_t* out) const;
    static Block decode(const uint8_t* in);
};

// Reads exactly `len` bytes at `offset` of the file, or throws.
using ReadAt = std::function<void(uint64_t offset, void* out, uint64_t len)>;

SignerId verify_key_id(const uint8_t* verify_key, size_t len);
SignerId signing_key_id(const uint8_t* signing_key, size_t len);

// Where the block of a signed file of `file_size` bytes starts.
inline uint64_t block_offset(uint64_t file_size) { return file_size - YalmFooterHeader::SIZE - BLOCK_LEN; }

// The block of the file if its footer says it is signed, checked; nothing
// for an unsigned file. `tables_end` is where the tables before it end: the
// block must start exactly there, or (`exact` false: a file whose footer
// names no statistics block, whose end is then unknown) not before.
std::optional<Block> read_block(const ReadAt& read_at, uint64_t file_size, const YalmFooterHeader& footer,
                                uint64_t tables_end, bool exact);

// The message the signature of a signed file of `file_size` bytes covers.
std::vector<uint8_t> signed_message(const ReadAt& read_at, uint64_t file_size);

// The signature value for a finished signed file, whose block is in place.
std::vector<uint8_t> sign(const ReadAt& read_at, uint64_t file_size, const uint8_t* signing_key, size_t len);

// sign() over the first `file_size` bytes of the file at `path`, read
// through a descriptor of its own; failing to read them is a write failure.
std::vector<uint8_t> sign_file(const std::string& path, uint64_t file_size, const uint8_t* signing_key, size_t len);

// Throws unless `block` is there and holds a signature of the file by the
// holder of the signing key that belongs to `verify_key`.
void verify(const ReadAt& read_at, uint64_t file_size, const std::optional<Block>& block,
            const uint8_t* verify_key, size_t len);

}  // namespace signature
}  // namespace yalm
