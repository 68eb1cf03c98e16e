// Signed files, the format: an ML-DSA-65 signature (made and checked with
// the primitives of yalm_sign.h) over a table of block digests and the
// file's tail, kept in a region just before the footer. Bit 0 of the
// footer's flags field (covered by the footer CRC) says the region is there.
// The region ends with a block of fixed size (fields and signature value),
// found from the end of the file alone; before it lies the digest table
// with a trailer that gives its length. A reader that does not know
// signatures never reads those bytes (it bounds the tables by the footer),
// so signed files stay readable by it.
//
// The digest table holds the SHA-512/256 digest of every block of the file
// before the table (header, schema, row groups, offset table, manifest,
// statistics), in fixed-size blocks. The signed message is a domain
// separation prefix followed by the SHA-512 digest of the region (the
// signature value excepted) and the footer, signed under a context string
// of our own. So a verifying reader checks the signature once, at open,
// over a few bytes per block of the file, and afterwards checks each block
// it reads against its digest: it only ever returns bytes the signer
// signed, however the file changes after the check.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "yalm_sign.h"
#include "yalm_types.h"

namespace yalm {
namespace signature {

// Footer `reserved1` (the flags field): bit 0 set means a signature region
// precedes the footer. The other bits are written as zero.
constexpr uint16_t FOOTER_FLAG_SIGNED = 0x0001;

constexpr uint32_t BLOCK_MAGIC = 0x4E474953;  // bytes 53 49 47 4E ("SIGN")
// Pure ML-DSA-65 over the message below, with the digest table. (1 named an
// earlier layout that signed a digest of the whole file; it is refused.)
constexpr uint32_t ALGORITHM_ML_DSA_65 = 2;
constexpr size_t SIGNER_ID_LEN = 16;
// A signer ID is the first SIGNER_ID_LEN bytes of SHAKE-256 of the verify
// key: FIPS 204's `tr`, which the signing key holds at this offset.
constexpr size_t SIGNER_ID_OFFSET_IN_SIGNING_KEY = 64;
constexpr size_t FIXED_LEN = 32;  // the block's fields before the signature value
constexpr size_t BLOCK_LEN = FIXED_LEN + crypto::ML_DSA_65_SIG_LEN;

// The digest table's trailer, directly before the block.
constexpr uint32_t TABLE_MAGIC = 0x54534744;  // bytes 44 47 53 54 ("DGST")
constexpr uint8_t DIGEST_SHA512_256 = 1;
constexpr size_t TRAILER_LEN = 24;
constexpr size_t BLOCK_DIGEST_LEN = 32;
// Blocks are 2^log2 bytes. The writer uses DEFAULT_BLOCK_LOG2 until the
// table would pass MAX_DIGESTS_AT_DEFAULT entries, then larger blocks; a
// reader accepts MIN_BLOCK_LOG2 to MAX_BLOCK_LOG2.
constexpr uint8_t DEFAULT_BLOCK_LOG2 = 13;  // 8 KiB
constexpr uint64_t MAX_DIGESTS_AT_DEFAULT = uint64_t{1} << 20;
constexpr uint8_t MIN_BLOCK_LOG2 = 9;
constexpr uint8_t MAX_BLOCK_LOG2 = 30;

// What the signature covers: MESSAGE_PREFIX (its bytes without terminator)
// then the 64-byte SHA-512 digest; signed under CONTEXT.
constexpr char MESSAGE_PREFIX[] = "yalm signed file v2";
constexpr size_t MESSAGE_PREFIX_LEN = sizeof(MESSAGE_PREFIX) - 1;
constexpr char CONTEXT[] = "yalm-file-signature";
constexpr size_t CONTEXT_LEN = sizeof(CONTEXT) - 1;
constexpr size_t DIGEST_LEN = 64;

using SignerId = std::array<uint8_t, SIGNER_ID_LEN>;

// The fixed block and the trailer of the digest table before it.
struct Block {
    uint32_t magic = BLOCK_MAGIC;
    uint32_t algorithm = ALGORITHM_ML_DSA_65;
    SignerId signer_id{};
    uint32_t signature_len = static_cast<uint32_t>(crypto::ML_DSA_65_SIG_LEN);
    uint32_t reserved = 0;
    std::vector<uint8_t> signature = std::vector<uint8_t>(crypto::ML_DSA_65_SIG_LEN, 0);

    uint32_t table_magic = TABLE_MAGIC;
    uint8_t digest_algorithm = DIGEST_SHA512_256;
    uint8_t block_log2 = DEFAULT_BLOCK_LOG2;
    uint64_t covered_len = 0;  // the table covers bytes [0, covered_len); it starts there
    uint32_t digest_count = 0;

    // BLOCK_LEN bytes.
    void encode(uint8_t* out) const;
    static Block decode(const uint8_t* in);
    // TRAILER_LEN bytes.
    void encode_trailer(uint8_t* out) const;
    void decode_trailer(const uint8_t* in);
};

// The block size the writer uses for a file whose table starts at `covered_len`.
uint8_t block_log2_for(uint64_t covered_len);
// ceil(covered_len / 2^log2).
inline uint64_t digest_count_for(uint64_t covered_len, uint8_t log2) {
    return (covered_len >> log2) + ((covered_len & ((uint64_t{1} << log2) - 1)) != 0);
}
// Bytes from the digest table's start to the footer's.
inline uint64_t region_len(uint64_t digest_count) {
    return digest_count * BLOCK_DIGEST_LEN + TRAILER_LEN + BLOCK_LEN;
}

// Reads exactly `len` bytes at `offset` of the file, or throws.
using ReadAt = std::function<void(uint64_t offset, void* out, uint64_t len)>;

SignerId verify_key_id(const uint8_t* verify_key, size_t len);
SignerId signing_key_id(const uint8_t* signing_key, size_t len);

// Where the fixed block of a signed file of `file_size` bytes starts.
inline uint64_t block_offset(uint64_t file_size) { return file_size - YalmFooterHeader::SIZE - BLOCK_LEN; }

// The block of the file if its footer says it is signed, checked (magic,
// algorithm, the digest table's trailer and place); nothing for an unsigned
// file. `tables_end` is where the tables before it end: the digest table
// must start exactly there, or (`exact` false: a file whose footer names no
// statistics block, whose end is then unknown) not before.
std::optional<Block> read_block(const ReadAt& read_at, uint64_t file_size, const YalmFooterHeader& footer,
                                uint64_t tables_end, bool exact);

// What signing a finished file yields: its digest table (to be written at
// `table_offset`) and the signature value (at block_offset + FIXED_LEN).
struct Signed {
    uint64_t table_offset = 0;
    std::vector<uint8_t> digests;
    std::vector<uint8_t> signature;
};

// Signs a finished signed file of `file_size` bytes, whose region is in
// place with its digests and value still zero.
Signed sign(const ReadAt& read_at, uint64_t file_size, const uint8_t* signing_key, size_t len);

// sign() over the file open at `fd` (readable), read through it; failing to
// read it is a write failure. The writer and recovery sign through this.
Signed sign_descriptor(int fd, uint64_t file_size, const uint8_t* signing_key, size_t len);

// A file whose signature was checked: the digest table and the region after
// it as they were verified. Reads through it return only signed bytes:
// those before the table are checked block by block against their digests
// ("changed after it was verified" otherwise), the rest come from the copy.
class VerifiedFile {
public:
    uint64_t file_size() const { return file_size_; }
    uint64_t covered_len() const { return block_.covered_len; }
    const Block& block() const { return block_; }

    // Reads [offset, offset + len) through `raw`, which reads the file.
    // Safe to call from several threads at once.
    void read(uint64_t offset, void* out, uint64_t len, const ReadAt& raw) const;

    // Checks every block of the file against its digest, a window of blocks
    // at a time, calling `between` (if set) before each window.
    void check_every_block(const ReadAt& raw, const std::function<void()>& between) const;

    // Checked blocks kept for later reads, at most this many bytes of them:
    // a query reads the same page headers and chunk heads again and again.
    static constexpr uint64_t kCacheBytes = uint64_t{16} << 20;

private:
    friend VerifiedFile verify(const ReadAt&, uint64_t, const uint8_t*, size_t, uint64_t);
    void check_blocks(uint64_t first_block, const uint8_t* bytes, uint64_t len) const;
    // Copies the part of block `b` that [offset, offset + len) holds from
    // the cache into `out`, if it is there.
    bool from_cache(uint64_t b, uint64_t offset, uint64_t len, uint8_t* out) const;
    void to_cache(uint64_t first_block, const uint8_t* bytes, uint64_t len) const;

    uint64_t file_size_ = 0;
    Block block_;
    std::vector<uint8_t> region_;  // bytes [covered_len, file_size)

    struct Cache;
    std::shared_ptr<Cache> cache_;
    uint64_t cache_bytes_ = kCacheBytes;
};

// Checks that the file of `file_size` bytes is signed by the holder of the
// signing key that belongs to `verify_key`: the signer ID, the region's
// layout and the signature over it. Reads only the region and the footer.
// Checked blocks are kept for later reads up to `cache_bytes`.
VerifiedFile verify(const ReadAt& read_at, uint64_t file_size, const uint8_t* verify_key, size_t len,
                    uint64_t cache_bytes = VerifiedFile::kCacheBytes);

}  // namespace signature
}  // namespace yalm
