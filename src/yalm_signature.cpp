// Signed files: see yalm_signature.h.
#include "yalm_signature.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include "yalm_messages.h"
#include "yalm_utils.h"

namespace yalm {
namespace signature {

namespace {

// Bytes hashed per read.
constexpr uint64_t kHashWindowBytes = 1 << 20;

struct DigestContext {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx{EVP_MD_CTX_new(), EVP_MD_CTX_free};

    explicit DigestContext(const EVP_MD* md) {
        if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) throw std::runtime_error(msg::kSha256Unavailable);
    }
    void update(const void* data, size_t len) {
        if (len != 0 && EVP_DigestUpdate(ctx.get(), data, len) != 1)
            throw std::runtime_error(msg::kSha256Unavailable);
    }
};

std::string hex(const SignerId& id) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (uint8_t b : id) {
        out += digits[b >> 4];
        out += digits[b & 0xF];
    }
    return out;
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
    std::memcpy(id.data(), signing_key + SIGNER_ID_OFFSET_IN_SIGNING_KEY, id.size());
    return id;
}

std::optional<Block> read_block(const ReadAt& read_at, uint64_t file_size, const YalmFooterHeader& footer,
                                uint64_t tables_end, bool exact) {
    if (!(footer.reserved1 & FOOTER_FLAG_SIGNED)) return std::nullopt;
    if (file_size < YalmFooterHeader::SIZE + BLOCK_LEN || block_offset(file_size) < tables_end ||
        (exact && block_offset(file_size) != tables_end))
        throw std::runtime_error(msg::kSignatureBlockMisplaced);
    std::vector<uint8_t> raw(BLOCK_LEN);
    read_at(block_offset(file_size), raw.data(), raw.size());
    Block block = Block::decode(raw.data());
    if (block.magic != BLOCK_MAGIC) throw std::runtime_error(msg::kBadSignatureMagic);
    if (block.algorithm != ALGORITHM_ML_DSA_65 || block.signature_len != crypto::ML_DSA_65_SIG_LEN)
        throw std::runtime_error(msg::kUnsupportedSignature);
    return block;
}

std::vector<uint8_t> signed_message(const ReadAt& read_at, uint64_t file_size) {
    const uint64_t value_start = block_offset(file_size) + FIXED_LEN;
    const uint64_t value_end = value_start + crypto::ML_DSA_65_SIG_LEN;
    DigestContext d(EVP_sha512());
    std::vector<uint8_t> window(static_cast<size_t>(std::min<uint64_t>(kHashWindowBytes, file_size)));
    const auto hash_range = [&](uint64_t from, uint64_t to) {
        while (from < to) {
            const uint64_t n = std::min<uint64_t>(to - from, window.size());
            read_at(from, window.data(), n);
            d.update(window.data(), static_cast<size_t>(n));
            from += n;
        }
    };
    hash_range(0, value_start);
    hash_range(value_end, file_size);
    std::vector<uint8_t> message(MESSAGE_PREFIX, MESSAGE_PREFIX + MESSAGE_PREFIX_LEN);
    message.resize(MESSAGE_PREFIX_LEN + DIGEST_LEN);
    unsigned int got = 0;
    if (EVP_DigestFinal_ex(d.ctx.get(), message.data() + MESSAGE_PREFIX_LEN, &got) != 1 || got != DIGEST_LEN)
        throw std::runtime_error(msg::kSha256Unavailable);
    return message;
}

std::vector<uint8_t> sign(const ReadAt& read_at, uint64_t file_size, const uint8_t* signing_key, size_t len) {
    const std::vector<uint8_t> message = signed_message(read_at, file_size);
    return crypto::sig_sign_with_context(signing_key, len, message.data(), message.size(),
                                         reinterpret_cast<const uint8_t*>(CONTEXT), CONTEXT_LEN);
}

std::vector<uint8_t> sign_file(const std::string& path, uint64_t file_size, const uint8_t* signing_key, size_t len) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw_write_failed(errno);
    const auto read_at = [fd](uint64_t offset, void* out, uint64_t n) {
        auto* p = static_cast<uint8_t*>(out);
        while (n > 0) {
            const ssize_t got = ::pread(fd, p, static_cast<size_t>(n), static_cast<off_t>(offset));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) throw_write_failed(got < 0 ? errno : EIO);
            p += got;
            offset += static_cast<uint64_t>(got);
            n -= static_cast<uint64_t>(got);
        }
    };
    try {
        std::vector<uint8_t> signature = sign(read_at, file_size, signing_key, len);
        ::close(fd);
        return signature;
    } catch (...) {
        ::close(fd);
        throw;
    }
}

void verify(const ReadAt& read_at, uint64_t file_size, const std::optional<Block>& block,
            const uint8_t* verify_key, size_t len) {
    const SignerId given = verify_key_id(verify_key, len);
    if (!block) throw std::runtime_error(msg::kNotSigned);
    if (block->signer_id != given) throw std::runtime_error(msg::signed_by_other_key(hex(block->signer_id), hex(given)));
    const std::vector<uint8_t> message = signed_message(read_at, file_size);
    if (!crypto::sig_verify_with_context(verify_key, len, message.data(), message.size(), block->signature.data(),
                                         block->signature.size(), reinterpret_cast<const uint8_t*>(CONTEXT),
                                         CONTEXT_LEN))
        throw std::runtime_error(msg::kSignatureInvalid);
}

}  // namespace signature
}  // namespace yalm
