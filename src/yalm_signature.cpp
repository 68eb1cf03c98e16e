// Signed files: see yalm_signature.h.
#include "yalm_signature.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <stdexcept>
#include <string>

#include "yalm_messages.h"
#include "yalm_utils.h"

namespace yalm {
namespace signature {

namespace {

// Bytes hashed per read when a file is signed or checked whole, and the most
// a checked read reads at once (whole blocks, so at least one block).
constexpr uint64_t kWindowBytes = 1 << 20;

using DigestCtx = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

// An incremental hash for data that comes in several pieces; the caller finalizes through `ctx`,
// since fixed-length and extendable digests end with different calls.
struct DigestContext {
    DigestCtx ctx{EVP_MD_CTX_new(), EVP_MD_CTX_free};

    explicit DigestContext(const EVP_MD* md) {
        if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) throw std::runtime_error(msg::kSha256Unavailable);
    }
    void update(const void* data, size_t len) {
        // An empty piece is skipped, as an empty vector may hand over a null pointer.
        if (len != 0 && EVP_DigestUpdate(ctx.get(), data, len) != 1)
            throw std::runtime_error(msg::kSha256Unavailable);
    }
};

// The block digest, fetched once: looking the algorithm up again for every
// block would cost about what hashing a small block costs.
const EVP_MD* block_digest() {
    // Initialized once even when threads race to it, and kept for the life of the process. A
    // failed fetch is remembered too, so later calls throw again without another lookup.
    static const EVP_MD* md = EVP_MD_fetch(nullptr, "SHA2-512/256", nullptr);
    if (md == nullptr) throw std::runtime_error(msg::kSha256Unavailable);
    return md;
}

void digest_block(const uint8_t* data, size_t len, uint8_t* out) {
    // One context per thread is reused, so no block pays for an allocation and threads need no
    // lock; EVP_DigestInit_ex discards whatever an earlier, possibly failed, use left in it.
    thread_local DigestCtx ctx{EVP_MD_CTX_new(), EVP_MD_CTX_free};
    unsigned int got = 0;
    if (!ctx || EVP_DigestInit_ex(ctx.get(), block_digest(), nullptr) != 1 ||
        EVP_DigestUpdate(ctx.get(), data, len) != 1 || EVP_DigestFinal_ex(ctx.get(), out, &got) != 1 ||
        got != BLOCK_DIGEST_LEN)
        throw std::runtime_error(msg::kSha256Unavailable);
}

std::string hex(const SignerId& id) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (uint8_t b : id) {
        // High half first, so the byte 0x3F becomes "3f".
        out += digits[b >> 4];
        out += digits[b & 0xF];
    }
    return out;
}

// Whole blocks per window.
uint64_t window_blocks(uint8_t log2) { return std::max<uint64_t>(1, kWindowBytes >> log2); }

// The block and trailer at the end of a signed file of `file_size` bytes,
// found from `tail` (the file's last bytes, at least BLOCK_LEN + TRAILER_LEN
// + footer), checked on their own: magic, algorithms, block size, and a
// digest table that fits before the trailer and covers exactly the bytes
// before itself.
Block parse_block(const uint8_t* block_bytes, const uint8_t* trailer_bytes, uint64_t file_size) {
    Block block = Block::decode(block_bytes);
    if (block.magic != BLOCK_MAGIC) yalm::throw_corrupt(msg::kBadSignatureMagic);
    // An unknown algorithm is reported as unsupported rather than corrupt: the magic matched, so
    // the block may be intact but of a kind this code can't handle.
    if (block.algorithm != ALGORITHM_ML_DSA_65 || block.signature_len != crypto::ML_DSA_65_SIG_LEN)
        throw std::runtime_error(msg::kUnsupportedSignature);
    block.decode_trailer(trailer_bytes);
    if (block.table_magic != TABLE_MAGIC) yalm::throw_corrupt(msg::kDigestTableDamaged);
    if (block.digest_algorithm != DIGEST_SHA512_256) throw std::runtime_error(msg::kUnsupportedSignature);
    const uint64_t table_end = block_offset(file_size) - TRAILER_LEN;
    // The tests build on one another: the block size is in range before digest_count_for uses it,
    // and the count is bounded before it is multiplied and subtracted, so the difference can't
    // wrap. For example, 150000 covered bytes in 64 KiB blocks need 3 digests of 32 bytes, so
    // table_end must be 150096.
    if (block.block_log2 < MIN_BLOCK_LOG2 || block.block_log2 > MAX_BLOCK_LOG2 ||
        block.digest_count > table_end / BLOCK_DIGEST_LEN ||
        block.covered_len != table_end - uint64_t{block.digest_count} * BLOCK_DIGEST_LEN ||
        block.digest_count != digest_count_for(block.covered_len, block.block_log2))
        yalm::throw_corrupt(msg::kDigestTableDamaged);
    return block;
}

// The message signed, from the region [covered_len, file_size) of the file:
// every byte of it but the signature value.
std::vector<uint8_t> message_of(const std::vector<uint8_t>& region, uint64_t covered_len, uint64_t file_size) {
    // Position of the signature value within `region`, which starts at covered_len rather than at
    // the start of the file. The value must be left out because it can't be part of what it signs;
    // the rest of the block, the table, the trailer and the footer are all hashed.
    const uint64_t value_at = block_offset(file_size) + FIXED_LEN - covered_len;
    DigestContext d(EVP_sha512());
    d.update(region.data(), static_cast<size_t>(value_at));
    d.update(region.data() + value_at + crypto::ML_DSA_65_SIG_LEN,
             static_cast<size_t>(region.size() - value_at - crypto::ML_DSA_65_SIG_LEN));
    // The message is a fixed prefix followed by the SHA-512 digest of the region. Signing and
    // verifying both build it here, so any change to it invalidates existing signatures.
    std::vector<uint8_t> message(MESSAGE_PREFIX, MESSAGE_PREFIX + MESSAGE_PREFIX_LEN);
    message.resize(MESSAGE_PREFIX_LEN + DIGEST_LEN);
    unsigned int got = 0;
    if (EVP_DigestFinal_ex(d.ctx.get(), message.data() + MESSAGE_PREFIX_LEN, &got) != 1 || got != DIGEST_LEN)
        throw std::runtime_error(msg::kSha256Unavailable);
    return message;
}

// The fixed block and the trailer of a file flagged as signed, read and
// parsed; the caller has checked that the file is long enough for them.
Block read_parsed_block(const ReadAt& read_at, uint64_t file_size) {
    // The trailer sits directly before the block, so one read fetches both.
    std::vector<uint8_t> raw(TRAILER_LEN + BLOCK_LEN);
    read_at(block_offset(file_size) - TRAILER_LEN, raw.data(), raw.size());
    return parse_block(raw.data() + TRAILER_LEN, raw.data(), file_size);
}

// Must hold before offsets are counted back from the end of the file, since the unsigned
// subtractions would wrap for a shorter one.
bool long_enough(uint64_t file_size) {
    return file_size >= YalmFooterHeader::SIZE + BLOCK_LEN + TRAILER_LEN;
}

}  // namespace

void Block::encode(uint8_t* out) const {
    le::FieldWriter(out)
        .u32(magic)
        .u32(algorithm)
        .bytes(signer_id.data(), SIGNER_ID_LEN)
        .u32(signature_len)
        .u32(reserved)
        .bytes(signature.data(), crypto::ML_DSA_65_SIG_LEN);
}

// Fills the fields of the fixed block alone; those of the trailer keep their defaults until
// decode_trailer is called on the same object.
Block Block::decode(const uint8_t* in) {
    Block b;
    le::FieldReader r(in, BLOCK_LEN);
    b.magic = r.u32();
    b.algorithm = r.u32();
    r.bytes(b.signer_id.data(), SIGNER_ID_LEN);
    b.signature_len = r.u32();
    b.reserved = r.u32();
    r.bytes(b.signature.data(), crypto::ML_DSA_65_SIG_LEN);
    return b;
}

// The field order and widths must match decode_trailer. The two zeros are reserved space, which
// the decoder does not check.
void Block::encode_trailer(uint8_t* out) const {
    le::FieldWriter(out)
        .u32(table_magic)
        .u8(digest_algorithm)
        .u8(block_log2)
        .u16(0)
        .u64(covered_len)
        .u32(digest_count)
        .u32(0);
}

void Block::decode_trailer(const uint8_t* in) {
    le::FieldReader r(in, TRAILER_LEN);
    table_magic = r.u32();
    digest_algorithm = r.u8();
    block_log2 = r.u8();
    r.u16();  // reserved
    covered_len = r.u64();
    digest_count = r.u32();
}

uint8_t block_log2_for(uint64_t covered_len) {
    // Each step doubles the block size and so roughly halves the digest table. At the largest
    // block size the search stops even if the count is still above the limit, so very long files
    // get longer tables.
    uint8_t log2 = DEFAULT_BLOCK_LOG2;
    while (log2 < MAX_BLOCK_LOG2 && digest_count_for(covered_len, log2) > MAX_DIGESTS_AT_DEFAULT) ++log2;
    return log2;
}

// The id is SHAKE256 of the public key, cut to the length of a SignerId.
SignerId verify_key_id(const uint8_t* verify_key, size_t len) {
    if (len != crypto::ML_DSA_65_PK_LEN) throw std::runtime_error("ML-DSA-65 public key has the wrong length");
    DigestContext d(EVP_shake256());
    d.update(verify_key, len);
    SignerId id{};
    if (EVP_DigestFinalXOF(d.ctx.get(), id.data(), id.size()) != 1) throw std::runtime_error(msg::kSha256Unavailable);
    return id;
}

SignerId signing_key_id(const uint8_t* signing_key, size_t len) {
    if (len != crypto::ML_DSA_65_SK_LEN) throw std::runtime_error("ML-DSA-65 secret key has the wrong length");
    SignerId id{};
    // An ML-DSA secret key carries a SHAKE256 hash of its public key. Copying the id out of it
    // gives the value verify_key_id computes, without deriving the public key.
    std::memcpy(id.data(), signing_key + SIGNER_ID_OFFSET_IN_SIGNING_KEY, id.size());
    return id;
}

// Returns nothing for a file not flagged as signed and throws when the flag is set but the block
// doesn't fit. This checks structure and placement; the signature and the digests are checked by
// verify and VerifiedFile::read. With `exact`, the covered bytes must end right at tables_end;
// otherwise they may reach past it.
std::optional<Block> read_block(const ReadAt& read_at, uint64_t file_size, const YalmFooterHeader& footer,
                                uint64_t tables_end, bool exact) {
    if (!(footer.reserved1 & FOOTER_FLAG_SIGNED)) return std::nullopt;
    // The length test comes first because the offset after it is meaningful only for a file that
    // long.
    if (!long_enough(file_size) || block_offset(file_size) - TRAILER_LEN < tables_end)
        yalm::throw_corrupt(msg::kSignatureBlockMisplaced);
    Block block = read_parsed_block(read_at, file_size);
    if (block.covered_len < tables_end || (exact && block.covered_len != tables_end))
        yalm::throw_corrupt(msg::kSignatureBlockMisplaced);
    return block;
}

// The file must already hold its block, trailer and footer in final form, as the layout is read
// from them and they are hashed. Nothing is written here: the digests, their offset and the
// signature go back to the caller. The signature field may hold anything meanwhile, because
// message_of skips it.
Signed sign(const ReadAt& read_at, uint64_t file_size, const uint8_t* signing_key, size_t len) {
    const Block block = read_parsed_block(read_at, file_size);
    const uint64_t block_len = uint64_t{1} << block.block_log2;
    Signed out;
    out.table_offset = block.covered_len;
    out.digests.resize(static_cast<size_t>(block.digest_count) * BLOCK_DIGEST_LEN);
    // A whole number of blocks, or the covered length if that is smaller; at least one byte, so
    // that the buffer is never empty.
    std::vector<uint8_t> window(static_cast<size_t>(
        std::min<uint64_t>(window_blocks(block.block_log2) * block_len, std::max<uint64_t>(block.covered_len, 1))));
    for (uint64_t at = 0, b = 0; at < block.covered_len;) {
        const uint64_t n = std::min<uint64_t>(window.size(), block.covered_len - at);
        read_at(at, window.data(), n);
        // `b` keeps counting across windows, so digests land in file order. Windows begin on block
        // boundaries, and just the last block of the file can be short.
        for (uint64_t k = 0; k < n; k += block_len, ++b)
            digest_block(window.data() + k, static_cast<size_t>(std::min(block_len, n - k)),
                         out.digests.data() + b * BLOCK_DIGEST_LEN);
        at += n;
    }
    std::vector<uint8_t> region(static_cast<size_t>(file_size - block.covered_len));
    read_at(block.covered_len, region.data(), region.size());
    // The fresh digests replace whatever the file holds in the table's place, so the signature
    // covers the table as it will be once the caller has written it.
    std::copy(out.digests.begin(), out.digests.end(), region.begin());
    const std::vector<uint8_t> message = message_of(region, block.covered_len, file_size);
    out.signature = crypto::sig_sign_with_context(signing_key, len, message.data(), message.size(),
                                                  reinterpret_cast<const uint8_t*>(CONTEXT), CONTEXT_LEN);
    return out;
}

Signed sign_descriptor(int fd, uint64_t file_size, const uint8_t* signing_key, size_t len) {
    const ReadAt read_at = [fd](uint64_t offset, void* out, uint64_t n) {
        // EIO stands in when the read fails without setting errno, so that the error never carries
        // code 0.
        if (!pread_all(fd, static_cast<uint8_t*>(out), static_cast<size_t>(n), offset))
            throw_write_failed(errno != 0 ? errno : EIO);
    };
    return sign(read_at, file_size, signing_key, len);
}

VerifiedFile verify(const ReadAt& read_at, uint64_t file_size, const uint8_t* verify_key, size_t len,
                    uint64_t cache_bytes) {
    // Done before any read, so a key of the wrong length is refused without touching the file.
    const SignerId given = verify_key_id(verify_key, len);
    if (file_size < YalmFooterHeader::SIZE) yalm::throw_corrupt(msg::kFileTooSmall);
    uint8_t footer_bytes[YalmFooterHeader::SIZE];
    read_at(file_size - YalmFooterHeader::SIZE, footer_bytes, sizeof(footer_bytes));
    if (!(YalmFooterHeader::decode(footer_bytes).reserved1 & FOOTER_FLAG_SIGNED))
        throw Error(ErrorKind::Authentication, msg::kNotSigned);
    if (!long_enough(file_size)) yalm::throw_corrupt(msg::kSignatureBlockMisplaced);

    // The region is read once, and everything after is taken from that copy:
    // what was checked is what is used.
    const Block first = read_parsed_block(read_at, file_size);
    VerifiedFile v;
    v.cache_ = std::make_shared<VerifiedFile::Cache>();
    v.cache_bytes_ = cache_bytes;
    v.file_size_ = file_size;
    // Holds everything from the digest table to the end of the file, so the table starts at index
    // 0 and later block checks need no further read of it.
    v.region_.resize(static_cast<size_t>(file_size - first.covered_len));
    read_at(first.covered_len, v.region_.data(), v.region_.size());
    const uint64_t block_at = block_offset(file_size) - first.covered_len;
    v.block_ = parse_block(v.region_.data() + block_at, v.region_.data() + block_at - TRAILER_LEN, file_size);
    // The region was cut at the first covered_len, and every index into it depends on that value.
    // A file that changed between the two reads must fail here.
    if (v.block_.covered_len != first.covered_len) yalm::throw_corrupt(msg::kDigestTableDamaged);
    const YalmFooterHeader footer =
        YalmFooterHeader::decode(v.region_.data() + v.region_.size() - YalmFooterHeader::SIZE);
    // Tested again on the copy, since the first test looked at bytes from a separate read.
    if (!(footer.reserved1 & FOOTER_FLAG_SIGNED)) throw Error(ErrorKind::Authentication, msg::kNotSigned);

    // Compared before the signature so that a wrong key is reported as such, with both ids, and
    // not as an invalid signature.
    if (v.block_.signer_id != given)
        throw Error(ErrorKind::KeyMismatch, msg::signed_by_other_key(hex(v.block_.signer_id), hex(given)));
    const std::vector<uint8_t> message = message_of(v.region_, v.block_.covered_len, file_size);
    if (!crypto::sig_verify_with_context(verify_key, len, message.data(), message.size(), v.block_.signature.data(),
                                         v.block_.signature.size(), reinterpret_cast<const uint8_t*>(CONTEXT),
                                         CONTEXT_LEN))
        throw Error(ErrorKind::Authentication, msg::kSignatureInvalid);
    return v;
}

// Least recently used blocks go first.
struct VerifiedFile::Cache {
    // Guards all the members below. Reading is const yet reorders and fills the cache, so lookups
    // take it as well.
    std::mutex mutex;
    std::list<std::pair<uint64_t, std::vector<uint8_t>>> blocks;  // most recent first
    // Block number to its list node. List iterators survive splicing and the removal of other
    // nodes, so entries stay valid while the order changes.
    std::unordered_map<uint64_t, decltype(blocks)::iterator> at;
    // Sum of the sizes of the stored blocks; back within the limit whenever to_cache releases the
    // lock.
    uint64_t bytes = 0;
};

// The range asked for must lie within block `b`, as read ensures with n_here. The bytes are copied
// out under the lock, because another thread could evict the block right after it is released.
bool VerifiedFile::from_cache(uint64_t b, uint64_t offset, uint64_t len, uint8_t* out) const {
    std::lock_guard<std::mutex> lock(cache_->mutex);
    const auto it = cache_->at.find(b);
    if (it == cache_->at.end()) return false;
    // Moves the node to the front without copying its bytes, marking the block as most recently
    // used.
    cache_->blocks.splice(cache_->blocks.begin(), cache_->blocks, it->second);
    std::memcpy(out, it->second->second.data() + (offset - (b << block_.block_log2)), static_cast<size_t>(len));
    return true;
}

// Call it after check_blocks has passed: cached blocks are handed out later without being hashed
// again. `first_block` must match the start of `bytes`.
void VerifiedFile::to_cache(uint64_t first_block, const uint8_t* bytes, uint64_t len) const {
    const uint64_t block_len = uint64_t{1} << block_.block_log2;
    // A block larger than the whole budget would evict everything and then itself, so a small or
    // zero budget turns the cache off.
    if (block_len > cache_bytes_) return;
    std::lock_guard<std::mutex> lock(cache_->mutex);
    for (uint64_t k = 0, b = first_block; k < len; k += block_len, ++b) {
        if (cache_->at.count(b) != 0) continue;
        const uint64_t n = std::min(block_len, len - k);
        cache_->blocks.emplace_front(b, std::vector<uint8_t>(bytes + k, bytes + k + n));
        cache_->at[b] = cache_->blocks.begin();
        cache_->bytes += n;
        // Eviction works from the back and the new block is at the front. As it fits the budget by
        // itself, the loop ends before reaching it.
        while (cache_->bytes > cache_bytes_) {
            cache_->bytes -= cache_->blocks.back().second.size();
            cache_->at.erase(cache_->blocks.back().first);
            cache_->blocks.pop_back();
        }
    }
}

// `bytes` must start on a block boundary and hold whole blocks, except for the last block of the
// covered range, which may be short. A cut block would hash differently and be reported as
// changed.
void VerifiedFile::check_blocks(uint64_t first_block, const uint8_t* bytes, uint64_t len) const {
    const uint64_t block_len = uint64_t{1} << block_.block_log2;
    uint8_t digest[BLOCK_DIGEST_LEN];
    for (uint64_t k = 0, b = first_block; k < len; k += block_len, ++b) {
        digest_block(bytes + k, static_cast<size_t>(std::min(block_len, len - k)), digest);
        if (std::memcmp(digest, region_.data() + b * BLOCK_DIGEST_LEN, BLOCK_DIGEST_LEN) != 0)
            throw Error(ErrorKind::Authentication, msg::kChangedAfterVerified);
    }
}

void VerifiedFile::read(uint64_t offset, void* out, uint64_t len, const ReadAt& raw) const {
    // Written as a subtraction so that a huge `len` can't overflow offset + len and slip past the
    // test.
    if (offset > file_size_ || len > file_size_ - offset) yalm::throw_corrupt(msg::kShortRead);
    auto* p = static_cast<uint8_t*>(out);
    const uint64_t covered = block_.covered_len;
    const uint8_t log2 = block_.block_log2;
    const uint64_t block_len = uint64_t{1} << log2;
    const uint64_t per_window = window_blocks(log2);
    // Kept per thread and never shrunk, which saves an allocation per read. `raw` must not call
    // read on the same thread, since that would overwrite or move the buffer in use.
    thread_local std::vector<uint8_t> window;
    // Bytes before the table: whole blocks, from the cache or read and
    // checked (and kept), and the part asked for copied out.
    while (len > 0 && offset < covered) {
        const uint64_t first = offset >> log2;
        // The part of the request inside this one block, since the cache is searched a block at a
        // time.
        const uint64_t n_here = std::min(len, std::min((first + 1) << log2, covered) - offset);
        if (from_cache(first, offset, n_here, p)) {
            p += n_here;
            offset += n_here;
            len -= n_here;
            continue;
        }
        // With 64 KiB blocks, a read of 50000 bytes at 100000 misses on block 1 and has its last
        // byte, 149999, in block 2. Bytes 65536 to 196608 are then read and checked, and 50000 are
        // copied from position 34464 of the window.
        const uint64_t last = (std::min(offset + len, covered) - 1) >> log2;
        const uint64_t blocks = std::min(last - first + 1, per_window);
        const uint64_t from = first << log2;
        const uint64_t to = std::min((first + blocks) << log2, covered);
        if (window.size() < to - from) window.resize(static_cast<size_t>(std::max(to - from, block_len)));
        raw(from, window.data(), to - from);
        // The check stands between the read and both uses of the window, so unchecked bytes reach
        // neither the cache nor the caller.
        check_blocks(first, window.data(), to - from);
        to_cache(first, window.data(), to - from);
        const uint64_t n = std::min(len, to - offset);
        std::memcpy(p, window.data() + (offset - from), static_cast<size_t>(n));
        p += n;
        offset += n;
        len -= n;
    }
    // What is left lies at or past the table and comes from the region that verify checked,
    // without going back to the file.
    if (len > 0) std::memcpy(p, region_.data() + (offset - covered), static_cast<size_t>(len));
}

// Hashes the whole covered range from the file, bypassing the cache, and throws at the first block
// that differs. `between` may be empty; otherwise it runs before each window, and an exception
// from it ends the check early.
void VerifiedFile::check_every_block(const ReadAt& raw, const std::function<void()>& between) const {
    const uint64_t covered = block_.covered_len;
    // A multiple of the block size, so every window starts on a block boundary as check_blocks
    // requires.
    const uint64_t window_len = window_blocks(block_.block_log2) << block_.block_log2;
    std::vector<uint8_t> window(static_cast<size_t>(std::min(window_len, std::max<uint64_t>(covered, 1))));
    for (uint64_t at = 0; at < covered; at += window_len) {
        if (between) between();
        const uint64_t n = std::min(window_len, covered - at);
        raw(at, window.data(), n);
        check_blocks(at >> block_.block_log2, window.data(), n);
    }
}

}  // namespace signature
}  // namespace yalm
