// Column cryptography: ML-KEM-768 key pairs and encapsulation, the HKDF that
// turns a page's shared secret into its AES-256 key, and AES-256-GCM for one
// value. Header-only and stateless; every failure throws std::runtime_error
// with a fixed message, except a failed tag check, which decryption reports
// as `false`.
#pragma once

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/modes.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include "yalm_kem_backend.h"
#include "yalm_messages.h"
#include "yalm_types.h"
#include "yalm_utils.h"

namespace yalm {
namespace crypto {

constexpr size_t ML_KEM_768_PK_LEN = 1184;
constexpr size_t ML_KEM_768_SK_LEN = 2400;
constexpr size_t ML_KEM_768_CT_LEN = 1088;
constexpr size_t ML_KEM_768_SS_LEN = 32;
static_assert(ML_KEM_768_CT_LEN == YALM_ML_KEM_768_CT_LEN, "KEM ciphertext width");

constexpr size_t HKDF_OUT_LEN = 32;

// A fixed-size buffer for secret material that is wiped when it goes out of
// scope, on every path.
template <size_t N>
struct SecretBuffer {
    uint8_t bytes[N] = {};
    SecretBuffer() = default;
    SecretBuffer(const SecretBuffer&) = delete;
    SecretBuffer& operator=(const SecretBuffer&) = delete;
    ~SecretBuffer() { OPENSSL_cleanse(bytes, N); }
    uint8_t* data() { return bytes; }
    const uint8_t* data() const { return bytes; }
    static constexpr size_t size() { return N; }
};

// ---------------------------------------------------------------------------
// ML-KEM-768
// ---------------------------------------------------------------------------
inline void kem_keygen(uint8_t* public_key, uint8_t* secret_key) {
    if (OQS_KEM_ml_kem_768_keypair(public_key, secret_key) != OQS_SUCCESS)
        throw std::runtime_error(msg::kKemKeypairFailed);
}

inline void kem_encapsulate(const uint8_t* public_key, uint8_t* kem_ciphertext,
                            uint8_t* shared_secret) {
    if (OQS_KEM_ml_kem_768_encaps(kem_ciphertext, shared_secret, public_key) != OQS_SUCCESS)
        throw std::runtime_error(msg::kKemEncapsFailed);
}

inline void kem_decapsulate(const uint8_t* secret_key, const uint8_t* kem_ciphertext,
                            uint8_t* shared_secret) {
    if (OQS_KEM_ml_kem_768_decaps(shared_secret, kem_ciphertext, secret_key) != OQS_SUCCESS)
        throw std::runtime_error(msg::kKemDecapsFailed);
}

// A public key prepared once for many encapsulations (a writer seals every
// page under its own encapsulation to the same key), and a secret key
// prepared once for many decapsulations. The results are those of
// kem_encapsulate and kem_decapsulate with the key itself; with the portable
// backend the key is unpacked and its matrix expanded once instead of at
// every call, with liboqs the key is simply kept. Neither is copied; both are
// read-only once made, so one serves several threads at once. A prepared
// secret key is wiped when it goes.
class KemPublicKey {
public:
    explicit KemPublicKey(const uint8_t* public_key) {
#if defined(YALM_HAVE_LIBOQS)
        std::memcpy(key_, public_key, sizeof(key_));
#else
        key_.reset(yalm_ml_kem_768_public_new(public_key));
        if (!key_) throw std::runtime_error(msg::kKemPrepareFailed);
#endif
    }
    KemPublicKey(const KemPublicKey&) = delete;
    KemPublicKey& operator=(const KemPublicKey&) = delete;

    void encapsulate(uint8_t* kem_ciphertext, uint8_t* shared_secret) const {
#if defined(YALM_HAVE_LIBOQS)
        kem_encapsulate(key_, kem_ciphertext, shared_secret);
#else
        if (yalm_ml_kem_768_public_encaps(key_.get(), kem_ciphertext, shared_secret) != 0)
            throw std::runtime_error(msg::kKemEncapsFailed);
#endif
    }

#if !defined(YALM_HAVE_LIBOQS)
    const yalm_ml_kem_768_public* native() const { return key_.get(); }
#endif

private:
#if defined(YALM_HAVE_LIBOQS)
    uint8_t key_[ML_KEM_768_PK_LEN];
#else
    struct Release {
        void operator()(yalm_ml_kem_768_public* p) const { yalm_ml_kem_768_public_free(p); }
    };
    std::unique_ptr<yalm_ml_kem_768_public, Release> key_;
#endif
};

class KemSecretKey {
public:
    explicit KemSecretKey(const uint8_t* secret_key) {
#if defined(YALM_HAVE_LIBOQS)
        std::memcpy(key_.data(), secret_key, key_.size());
#else
        key_.reset(yalm_ml_kem_768_secret_new(secret_key));
        if (!key_) throw std::runtime_error(msg::kKemPrepareFailed);
#endif
    }
    KemSecretKey(const KemSecretKey&) = delete;
    KemSecretKey& operator=(const KemSecretKey&) = delete;

    void decapsulate(const uint8_t* kem_ciphertext, uint8_t* shared_secret) const {
#if defined(YALM_HAVE_LIBOQS)
        kem_decapsulate(key_.data(), kem_ciphertext, shared_secret);
#else
        if (yalm_ml_kem_768_secret_decaps(key_.get(), shared_secret, kem_ciphertext) != 0)
            throw std::runtime_error(msg::kKemDecapsFailed);
#endif
    }

private:
#if defined(YALM_HAVE_LIBOQS)
    SecretBuffer<ML_KEM_768_SK_LEN> key_;
#else
    struct Release {
        void operator()(yalm_ml_kem_768_secret* s) const { yalm_ml_kem_768_secret_free(s); }
    };
    std::unique_ptr<yalm_ml_kem_768_secret, Release> key_;
#endif
};

// ---------------------------------------------------------------------------
// Page keys
// ---------------------------------------------------------------------------

// RFC 5869 HKDF with HMAC-SHA-256 (the name is historical; files depend on
// SHA-256), salt = 32 zero bytes, output = T(1), 32 bytes.
inline void hkdf_sha3_256(const uint8_t* ikm, size_t ikm_len, const uint8_t* info,
                          size_t info_len, uint8_t* out_key) {
    const EVP_MD* md = EVP_sha256();
    if (md == nullptr) throw std::runtime_error(msg::kSha256Unavailable);

    const uint8_t salt[32] = {};
    SecretBuffer<32> prk;
    unsigned int prk_len = 0;
    if (HMAC(md, salt, sizeof(salt), ikm, ikm_len, prk.data(), &prk_len) == nullptr)
        throw std::runtime_error(msg::kHkdfExtractFailed);

    std::vector<uint8_t> expand_input(info, info + info_len);
    expand_input.push_back(0x01);
    unsigned int out_len = 0;
    if (HMAC(md, prk.data(), 32, expand_input.data(), expand_input.size(), out_key, &out_len) ==
        nullptr)
        throw std::runtime_error(msg::kHkdfExpandFailed);
}

inline void derive_page_key(const uint8_t* shared_secret, const uint8_t* file_uuid,
                            uint32_t row_group_index, uint32_t page_index,
                            uint16_t column_index, uint8_t* out_aes_key) {
    uint8_t page_ctx[YALM_PAGE_CONTEXT_LEN];
    build_page_context(page_ctx, file_uuid, row_group_index, page_index, column_index);
    hkdf_sha3_256(shared_secret, ML_KEM_768_SS_LEN, page_ctx, sizeof(page_ctx), out_aes_key);
}

// ---------------------------------------------------------------------------
// AES-256-GCM, one message per value, 12-byte IV, no AAD, 16-byte tag
// ---------------------------------------------------------------------------
namespace detail {
struct CipherCtx {
    EVP_CIPHER_CTX* ctx;
    CipherCtx() : ctx(EVP_CIPHER_CTX_new()) {
        if (ctx == nullptr) throw std::runtime_error(msg::kCipherContextFailed);
    }
    ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
    CipherCtx(const CipherCtx&) = delete;
    CipherCtx& operator=(const CipherCtx&) = delete;
};
}  // namespace detail

inline void aes_gcm_encrypt(const uint8_t* aes_key, const uint8_t* iv, const uint8_t* plaintext,
                            size_t plaintext_len, uint8_t* out_ciphertext, uint8_t* out_tag) {
    detail::CipherCtx c;
    if (EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1)
        throw std::runtime_error(msg::kGcmInitFailed);
    if (EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, YALM_IV_LEN, nullptr) != 1)
        throw std::runtime_error(msg::kGcmIvLengthFailed);
    if (EVP_EncryptInit_ex(c.ctx, nullptr, nullptr, aes_key, iv) != 1)
        throw std::runtime_error(msg::kGcmKeyIvFailed);
    int out_len = 0;
    if (EVP_EncryptUpdate(c.ctx, out_ciphertext, &out_len, plaintext,
                          static_cast<int>(plaintext_len)) != 1)
        throw std::runtime_error(msg::kGcmEncryptFailed);
    int final_len = 0;
    if (EVP_EncryptFinal_ex(c.ctx, out_ciphertext + out_len, &final_len) != 1)
        throw std::runtime_error(msg::kGcmFinalFailed);
    if (EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, YALM_AES_GCM_TAG_LEN, out_tag) != 1)
        throw std::runtime_error(msg::kGcmTagFailed);
}

inline bool aes_gcm_decrypt(const uint8_t* aes_key, const uint8_t* iv, const uint8_t* ciphertext,
                            size_t ciphertext_len, const uint8_t* tag, uint8_t* out_plaintext) {
    detail::CipherCtx c;
    if (EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1)
        throw std::runtime_error(msg::kGcmDecryptInitFailed);
    if (EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, YALM_IV_LEN, nullptr) != 1)
        throw std::runtime_error(msg::kGcmIvLengthFailed);
    if (EVP_DecryptInit_ex(c.ctx, nullptr, nullptr, aes_key, iv) != 1)
        throw std::runtime_error(msg::kGcmKeyIvFailed);
    int out_len = 0;
    if (EVP_DecryptUpdate(c.ctx, out_plaintext, &out_len, ciphertext,
                          static_cast<int>(ciphertext_len)) != 1)
        throw std::runtime_error(msg::kGcmDecryptFailed);
    if (EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, YALM_AES_GCM_TAG_LEN,
                            const_cast<uint8_t*>(tag)) != 1)
        throw std::runtime_error(msg::kGcmSetTagFailed);
    int final_len = 0;
    int rc = EVP_DecryptFinal_ex(c.ctx, out_plaintext + out_len, &final_len);
    return rc > 0;
}

// The same AES-256-GCM messages as aes_gcm_encrypt/aes_gcm_decrypt, for hot
// loops: one key schedule per page, and per value only what GCM itself needs.
// Built on OpenSSL's GCM mode (CRYPTO_gcm128_*, which does the counter
// arithmetic and GHASH) over an AES-256-ECB context that turns counter blocks
// into key stream, a value's blocks in one call. Through the EVP GCM
// interface every value would also pay for setting its IV and fetching its
// tag by named parameter, which costs about as much as the encryption of a
// 256-byte value itself. The output is byte-identical to the one-shot
// functions. Not shareable between threads; make one per worker.
//
// Many messages of one length are cheaper through encrypt_batch and
// decrypt_batch: the counter blocks of a group of messages, and the block
// E(K, J0) that masks each tag, are turned into key stream by one ECB call,
// so that per message only GHASH and the tag remain. Short messages gain the
// most (at 16 bytes the two ECB calls of a lone message cost more than the
// rest of it).
//
// CRYPTO_gcm128_* is OpenSSL's own GCM (constant-time GHASH, its tested
// counter handling), reached below the EVP layer; we keep it because that
// layer's per-message cost is what this class exists to avoid, and we never
// write AES or GHASH ourselves. Should an OpenSSL release deprecate these
// functions, the build stops here instead of the code breaking later at run
// time.
#pragma GCC diagnostic push
#pragma GCC diagnostic error "-Wdeprecated-declarations"
class AesGcmPageCipher {
public:
    AesGcmPageCipher(const uint8_t* aes_key, bool encrypt) {
        const char* init_failed = encrypt ? msg::kGcmInitFailed : msg::kGcmDecryptInitFailed;
        if (EVP_EncryptInit_ex(ecb_.ctx, EVP_aes_256_ecb(), nullptr, nullptr, nullptr) != 1 ||
            EVP_CIPHER_CTX_set_padding(ecb_.ctx, 0) != 1)
            throw std::runtime_error(init_failed);
        if (EVP_EncryptInit_ex(ecb_.ctx, nullptr, nullptr, aes_key, nullptr) != 1)
            throw std::runtime_error(msg::kGcmKeyIvFailed);
        gcm_ = CRYPTO_gcm128_new(&ecb_, &AesGcmPageCipher::encrypt_block);
        if (gcm_ == nullptr) throw std::runtime_error(init_failed);
    }
    ~AesGcmPageCipher() {
        CRYPTO_gcm128_release(gcm_);  // wipes the hash key too
        OPENSSL_cleanse(ecb_.stream, sizeof(ecb_.stream));
        OPENSSL_cleanse(check_, sizeof(check_));
    }
    AesGcmPageCipher(const AesGcmPageCipher&) = delete;
    AesGcmPageCipher& operator=(const AesGcmPageCipher&) = delete;

    void encrypt(const uint8_t* iv, const uint8_t* plaintext, size_t len, uint8_t* out_ciphertext,
                 uint8_t* out_tag) {
        CRYPTO_gcm128_setiv(gcm_, iv, YALM_IV_LEN);
        if (CRYPTO_gcm128_encrypt_ctr32(gcm_, plaintext, out_ciphertext, len,
                                        &AesGcmPageCipher::key_stream) != 0 ||
            ecb_.failed)
            fail(msg::kGcmEncryptFailed);
        CRYPTO_gcm128_tag(gcm_, out_tag, YALM_AES_GCM_TAG_LEN);
    }

    // True when the tag verifies; on false the output must be discarded.
    bool decrypt(const uint8_t* iv, const uint8_t* ciphertext, size_t len, const uint8_t* tag,
                 uint8_t* out_plaintext) {
        CRYPTO_gcm128_setiv(gcm_, iv, YALM_IV_LEN);
        if (CRYPTO_gcm128_decrypt_ctr32(gcm_, ciphertext, out_plaintext, len,
                                        &AesGcmPageCipher::key_stream) != 0 ||
            ecb_.failed)
            fail(msg::kGcmDecryptFailed);
        return CRYPTO_gcm128_finish(gcm_, tag, YALM_AES_GCM_TAG_LEN) == 0;
    }

    // encrypt() and decrypt() of one message that also authenticates `aad`
    // (`aad_len` bytes, not encrypted).
    void encrypt_with_aad(const uint8_t* iv, const uint8_t* aad, size_t aad_len, const uint8_t* plaintext, size_t len,
                          uint8_t* out_ciphertext, uint8_t* out_tag) {
        CRYPTO_gcm128_setiv(gcm_, iv, YALM_IV_LEN);
        if (CRYPTO_gcm128_aad(gcm_, aad, aad_len) != 0) fail(msg::kGcmEncryptFailed);
        if (CRYPTO_gcm128_encrypt_ctr32(gcm_, plaintext, out_ciphertext, len, &AesGcmPageCipher::key_stream) != 0 ||
            ecb_.failed)
            fail(msg::kGcmEncryptFailed);
        CRYPTO_gcm128_tag(gcm_, out_tag, YALM_AES_GCM_TAG_LEN);
    }
    bool decrypt_with_aad(const uint8_t* iv, const uint8_t* aad, size_t aad_len, const uint8_t* ciphertext, size_t len,
                          const uint8_t* tag, uint8_t* out_plaintext) {
        CRYPTO_gcm128_setiv(gcm_, iv, YALM_IV_LEN);
        if (CRYPTO_gcm128_aad(gcm_, aad, aad_len) != 0) fail(msg::kGcmDecryptFailed);
        if (CRYPTO_gcm128_decrypt_ctr32(gcm_, ciphertext, out_plaintext, len, &AesGcmPageCipher::key_stream) != 0 ||
            ecb_.failed)
            fail(msg::kGcmDecryptFailed);
        return CRYPTO_gcm128_finish(gcm_, tag, YALM_AES_GCM_TAG_LEN) == 0;
    }

    // One message of a batch: its IV, its input and output (the same buffer
    // or apart, never overlapping otherwise) and its tag.
    struct Message {
        uint8_t iv[YALM_IV_LEN];
        const uint8_t* in;
        uint8_t* out;
        uint8_t* tag;
    };

    // encrypt() for each of `count` messages of `len` bytes; the same
    // ciphertexts and tags.
    void encrypt_batch(const Message* messages, size_t count, size_t len) {
        for_each_group(messages, count, len, "AES-GCM encrypt failed", [&](const Message& m) {
            CRYPTO_gcm128_setiv(gcm_, m.iv, YALM_IV_LEN);
            if (CRYPTO_gcm128_encrypt_ctr32(gcm_, m.in, m.out, len, &AesGcmPageCipher::key_stream) != 0 ||
                ecb_.failed)
                fail("AES-GCM encrypt failed");
            CRYPTO_gcm128_tag(gcm_, m.tag, YALM_AES_GCM_TAG_LEN);
        });
    }

    // decrypt() for each of `count` messages of `len` bytes: verified[i] is
    // 1 when message i's tag verifies, else 0 (and its output must be
    // discarded). True when every tag verifies.
    //
    // A group's tags are checked together first (see group_verifies); only
    // a group that does not check out is gone through message by message,
    // to find the messages that fail.
    bool decrypt_batch(const Message* messages, size_t count, size_t len, uint8_t* verified) {
        const size_t blocks = (len + 15) / 16;
        const size_t per_message = 1 + blocks;
        if (blocks == 0 || per_message > kBatchBlocks) return decrypt_each(messages, count, len, verified);
        const size_t group = std::min(kBatchBlocks / per_message, kCheckBlocks / (blocks + 2));
        bool all = true;
        for (size_t first = 0; first < count; first += group) {
            const size_t n = std::min(count - first, group);
            prepare_key_stream(messages + first, n, per_message, "AES-GCM decrypt failed");
            if (n >= kGroupCheckMin && group_verifies(messages + first, n, len)) {
                std::memset(verified + first, 1, n);
            } else if (!decrypt_each(messages + first, n, len, verified + first)) {
                all = false;
            }
            ecb_.next = ecb_.end = 0;
        }
        return all;
    }

private:
    // Blocks of key stream prepared at once for a batch: counter blocks in,
    // key stream out (8 KiB each).
    static constexpr size_t kBatchBlocks = 512;
    // Blocks of the sequence that checks a group's tags together (12 KiB):
    // each message takes its blocks plus two.
    static constexpr size_t kCheckBlocks = 768;
    // Fewer messages than this go one by one: the joint check needs the tag
    // of as many zero blocks first, once per cipher and group length.
    static constexpr size_t kGroupCheckMin = 4;

    // decrypt() for each message, in order; the key stream of a group may
    // have been prepared (and is then served in that order).
    bool decrypt_each(const Message* messages, size_t count, size_t len, uint8_t* verified) {
        bool all = true;
        for (size_t i = 0; i < count; ++i) {
            const Message& m = messages[i];
            CRYPTO_gcm128_setiv(gcm_, m.iv, YALM_IV_LEN);
            if (CRYPTO_gcm128_decrypt_ctr32(gcm_, m.in, m.out, len, &AesGcmPageCipher::key_stream) != 0 ||
                ecb_.failed)
                fail("AES-GCM decrypt failed");
            const bool ok = CRYPTO_gcm128_finish(gcm_, m.tag, YALM_AES_GCM_TAG_LEN) == 0;
            verified[i] = ok ? 1 : 0;
            all = all && ok;
        }
        return all;
    }

    // Decrypts `n` messages of `len` bytes whose key stream is prepared (per
    // message E(K, J0), then its counter blocks), and checks all their tags
    // at once; true when every tag verifies, else nothing is known of any
    // single one.
    //
    // Message i verifies when D_i = GHASH(C_i || L) XOR T_i XOR E(K, J0_i)
    // is zero (C_i its ciphertext padded to whole blocks, L its length
    // block, T_i its tag). By the definition of GHASH,
    //   GHASH(C_i || L || (T_i XOR E(K, J0_i))) = D_i * H,
    // and over the messages one after another,
    //   GHASH(S) = sum_i D_i * H^(1 + (blocks + 2) * (messages after i)),
    // where S is the sequence of each message's blocks C_i || L || (T_i XOR
    // E(K, J0_i)). Every D_i is zero exactly when GHASH(S) is zero, but for a
    // set of D_i that are not all zero and do not depend on H (as for any
    // change made to ciphertexts and tags without the key), GHASH(S) is a
    // nonzero polynomial in H: each message's ciphertext and tag blocks
    // have powers of H of their own. It vanishes at the secret H with
    // probability at most (its degree) / 2^128, which is GCM's own bound for
    // a forged message of as many blocks as S has. GHASH(S) is computed by
    // OpenSSL, as the additional data of a GCM message under the same key
    // (the same H): its tag equals the tag of as many zero blocks exactly
    // when GHASH(S) is zero. That tag is kept for the length of S last
    // used: groups of a page but the last are of one length.
    bool group_verifies(const Message* messages, size_t n, size_t len) {
        const size_t blocks = (len + 15) / 16;
        const size_t per_message = 1 + blocks;
        const size_t check = blocks + 2;
        const size_t total = n * check;
        if (total != zero_tag_blocks_) {
            std::memset(check_, 0, 16 * total);
            check_tag(check_, total, zero_tag_);
            zero_tag_blocks_ = total;
        }
        unsigned char length_block[16] = {0};
        const uint64_t bits = static_cast<uint64_t>(len) * 8;
        for (int b = 0; b < 8; ++b) length_block[15 - b] = static_cast<unsigned char>(bits >> (8 * b));
        unsigned char* at = check_;
        for (size_t i = 0; i < n; ++i, at += 16 * check) {
            const Message& m = messages[i];
            const unsigned char* mask = ecb_.stream + 16 * per_message * i;  // E(K, J0)
            std::memcpy(at, m.in, len);  // before the output, which may be the input
            std::memset(at + len, 0, 16 * blocks - len);
            std::memcpy(at + 16 * blocks, length_block, 16);
            xor_blocks(m.tag, mask, at + 16 * (blocks + 1), 1);
            const size_t whole = len / 16;
            xor_blocks(at, mask + 16, m.out, whole);
            for (size_t k = 16 * whole; k < len; ++k) m.out[k] = at[k] ^ mask[16 + k];
        }
        unsigned char tag[16];
        check_tag(check_, total, tag);
        const bool ok = CRYPTO_memcmp(tag, zero_tag_, 16) == 0;
        OPENSSL_cleanse(tag, sizeof(tag));
        return ok;
    }

    // The tag of a GCM message under this key with a fixed IV, no
    // plaintext and `blocks` blocks of `data` as additional data. No
    // prepared key stream is served meanwhile.
    void check_tag(const unsigned char* data, size_t blocks, unsigned char* tag) {
        const size_t next = ecb_.next, end = ecb_.end;
        ecb_.end = ecb_.next;
        static const unsigned char kCheckIv[YALM_IV_LEN] = {0};
        CRYPTO_gcm128_setiv(gcm_, kCheckIv, YALM_IV_LEN);
        const bool ok = CRYPTO_gcm128_aad(gcm_, data, 16 * blocks) == 0 && !ecb_.failed;
        ecb_.next = next;
        ecb_.end = end;
        if (!ok) fail("AES-GCM decrypt failed");
        CRYPTO_gcm128_tag(gcm_, tag, YALM_AES_GCM_TAG_LEN);
    }

    // The block cipher GCM runs on. A failure cannot be reported through
    // OpenSSL's callbacks; it is noted and turned into an exception after
    // the message.
    //
    // During a batch it also serves key stream prepared in advance: the
    // blocks [next, end) of `stream` are the encryptions of the counter
    // blocks at the same places in `counters`, handed out in order. GCM asks
    // for the blocks of a message strictly in order (E(K, J0) in setiv, then
    // the counters after it), and a block is served only when the counter
    // asked for is the one prepared; any other is encrypted on the spot.
    struct Ecb {
        detail::CipherCtx cipher;
        EVP_CIPHER_CTX* ctx = cipher.ctx;
        bool failed = false;
        size_t next = 0;
        size_t end = 0;
        alignas(16) uint8_t counters[16 * kBatchBlocks];
        alignas(16) uint8_t stream[16 * kBatchBlocks];

        // `counter` is read in the pieces GCM writes it in (8 bytes of IV,
        // 4 of IV, the 4-byte count): a wider load of bytes written apart
        // just before stalls on their way from the stores.
        bool serves(const unsigned char counter[16], size_t blocks) const {
            if (end - next < blocks) return false;
            const unsigned char* want = counters + 16 * next;
            uint64_t a, b;
            uint32_t c, d, e, f;
            std::memcpy(&a, counter, 8);
            std::memcpy(&b, want, 8);
            std::memcpy(&c, counter + 8, 4);
            std::memcpy(&d, want + 8, 4);
            std::memcpy(&e, counter + 12, 4);
            std::memcpy(&f, want + 12, 4);
            return ((a ^ b) | (c ^ d) | (e ^ f)) == 0;
        }
    };
    // Counter blocks encrypted per call of the key stream.
    static constexpr size_t kStreamBlocks = 32;

    // Runs `one` on each message, a group of messages at a time with the
    // key stream of the whole group prepared by one ECB call: per message
    // J0 = IV || 1 (whose encryption masks the tag) and the counters that
    // follow it, one per 16 bytes of the message. Messages too long for a
    // group go one by one, with their key stream made as they need it.
    template <typename One>
    void for_each_group(const Message* messages, size_t count, size_t len, const char* failure, One&& one) {
        const size_t per_message = 1 + (len + 15) / 16;
        const size_t group = per_message <= kBatchBlocks ? kBatchBlocks / per_message : 1;
        for (size_t first = 0; first < count; first += group) {
            const size_t n = count - first < group ? count - first : group;
            if (per_message <= kBatchBlocks) prepare_key_stream(messages + first, n, per_message, failure);
            for (size_t i = 0; i < n; ++i) one(messages[first + i]);
            ecb_.next = ecb_.end = 0;
        }
    }

    void prepare_key_stream(const Message* messages, size_t n, size_t per_message, const char* failure) {
        uint8_t* block = ecb_.counters;
        for (size_t i = 0; i < n; ++i) {
            for (uint32_t c = 1; c <= per_message; ++c, block += 16) {
                std::memcpy(block, messages[i].iv, YALM_IV_LEN);
                block[12] = static_cast<uint8_t>(c >> 24);
                block[13] = static_cast<uint8_t>(c >> 16);
                block[14] = static_cast<uint8_t>(c >> 8);
                block[15] = static_cast<uint8_t>(c);
            }
        }
        const size_t blocks = n * per_message;
        int out_len = 0;
        if (EVP_EncryptUpdate(ecb_.ctx, ecb_.stream, &out_len, ecb_.counters, static_cast<int>(16 * blocks)) != 1)
            fail(failure);
        ecb_.next = 0;
        ecb_.end = blocks;
    }

    static void encrypt_block(const unsigned char in[16], unsigned char out[16], const void* key) {
        auto* ecb = static_cast<Ecb*>(const_cast<void*>(key));
        if (ecb->serves(in, 1)) {
            std::memcpy(out, ecb->stream + 16 * ecb->next++, 16);
            return;
        }
        int n = 0;
        if (EVP_EncryptUpdate(ecb->ctx, out, &n, in, 16) != 1) ecb->failed = true;
    }

    // `blocks` blocks of input XORed with the encrypted counters ivec,
    // ivec + 1, ...: the last 32 bits count, big-endian, wrapping (GCM's
    // inc32).
    static void key_stream(const unsigned char* in, unsigned char* out, size_t blocks,
                           const void* key, const unsigned char ivec[16]) {
        auto* ecb = static_cast<Ecb*>(const_cast<void*>(key));
        if (ecb->serves(ivec, blocks)) {
            xor_blocks(in, ecb->stream + 16 * ecb->next, out, blocks);
            ecb->next += blocks;
            return;
        }
        uint32_t counter = (uint32_t{ivec[12]} << 24) | (uint32_t{ivec[13]} << 16) |
                           (uint32_t{ivec[14]} << 8) | uint32_t{ivec[15]};
        unsigned char stream[16 * kStreamBlocks];
        while (blocks > 0) {
            const size_t n = blocks < kStreamBlocks ? blocks : kStreamBlocks;
            for (size_t i = 0; i < n; ++i) {
                unsigned char* block = stream + 16 * i;
                std::memcpy(block, ivec, 12);
                const uint32_t c = counter + static_cast<uint32_t>(i);
                block[12] = static_cast<unsigned char>(c >> 24);
                block[13] = static_cast<unsigned char>(c >> 16);
                block[14] = static_cast<unsigned char>(c >> 8);
                block[15] = static_cast<unsigned char>(c);
            }
            int len = 0;
            if (EVP_EncryptUpdate(ecb->ctx, stream, &len, stream, static_cast<int>(16 * n)) != 1)
                ecb->failed = true;
            xor_blocks(in, stream, out, n);
            counter += static_cast<uint32_t>(n);
            in += 16 * n;
            out += 16 * n;
            blocks -= n;
        }
    }

    // out = in XOR stream, `blocks` blocks (in and out may be the same).
    static void xor_blocks(const unsigned char* in, const unsigned char* stream, unsigned char* out,
                           size_t blocks) {
        for (size_t i = 0; i < 16 * blocks; i += 8) {
            uint64_t a, k;
            std::memcpy(&a, in + i, 8);
            std::memcpy(&k, stream + i, 8);
            a ^= k;
            std::memcpy(out + i, &a, 8);
        }
    }

    [[noreturn]] void fail(const char* message) {
        ecb_.next = ecb_.end = 0;
        ecb_.failed = false;
        throw std::runtime_error(message);
    }

    Ecb ecb_;
    GCM128_CONTEXT* gcm_ = nullptr;
    // The sequence of group_verifies (the masks of the tags among it), and
    // the tag of its length in zero blocks (for zero_tag_blocks_ blocks).
    alignas(16) unsigned char check_[16 * kCheckBlocks];
    unsigned char zero_tag_[16] = {0};
    size_t zero_tag_blocks_ = 0;
};
#pragma GCC diagnostic pop

}  // namespace crypto
}  // namespace yalm
