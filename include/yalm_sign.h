// The ML-DSA-65 primitives (FIPS 204): key pairs, and signing and
// verification of a message. How a file is signed with them (the signature
// region, its digest table, the signed message) is yalm_signature.h. They
// exist to authenticate whole files, so that the clear columns, statistics and
// layout are covered too and only the holder of the signing key can produce a
// file that verifies. Signing is pure ML-DSA with the empty context string
// (or, through the *_with_context functions, the one given), hedged with
// fresh randomness (FIPS 204's default), so two signatures of one message
// differ. Header-only and stateless; every failure throws
// std::runtime_error with a fixed message, except a signature that does not
// verify, which verification reports as `false`.
#pragma once

#include <openssl/crypto.h>

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <utility>
#include <vector>

#include "yalm_sig_backend.h"

namespace yalm {
namespace crypto {

constexpr size_t ML_DSA_65_PK_LEN = 1952;
constexpr size_t ML_DSA_65_SK_LEN = 4032;
constexpr size_t ML_DSA_65_SIG_LEN = 3309;
// FIPS 204 context strings are at most this long.
constexpr size_t ML_DSA_MAX_CONTEXT_LEN = 255;

// Bytes of secret material, wiped when they go out of scope; moved, never
// copied, so no unwiped copy is left behind.
class SecretBytes {
public:
    explicit SecretBytes(size_t n = 0) : bytes_(n, 0) {}
    SecretBytes(const uint8_t* data, size_t n) : bytes_(data, data + n) {}
    SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) { other.bytes_.clear(); }
    SecretBytes& operator=(SecretBytes&& other) noexcept {
        if (this != &other) {
            wipe();
            bytes_ = std::move(other.bytes_);
            other.bytes_.clear();
        }
        return *this;
    }
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;
    ~SecretBytes() { wipe(); }

    uint8_t* data() { return bytes_.data(); }
    const uint8_t* data() const { return bytes_.data(); }
    size_t size() const { return bytes_.size(); }

private:
    void wipe() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }
    std::vector<uint8_t> bytes_;
};

struct SigKeyPair {
    std::vector<uint8_t> public_key;  // ML_DSA_65_PK_LEN bytes
    SecretBytes secret_key;           // ML_DSA_65_SK_LEN bytes
};

inline SigKeyPair sig_keygen() {
    SigKeyPair pair{std::vector<uint8_t>(ML_DSA_65_PK_LEN), SecretBytes(ML_DSA_65_SK_LEN)};
    if (OQS_SIG_ml_dsa_65_keypair(pair.public_key.data(), pair.secret_key.data()) != OQS_SUCCESS)
        throw std::runtime_error("ML-DSA-65 keypair generation failed");
    return pair;
}

// The signature of `message` under `secret_key` (ML_DSA_65_SK_LEN bytes).
inline std::vector<uint8_t> sig_sign(const uint8_t* secret_key, size_t secret_key_len, const uint8_t* message,
                                     size_t message_len) {
    if (secret_key_len != ML_DSA_65_SK_LEN) throw std::runtime_error("ML-DSA-65 secret key has the wrong length");
    std::vector<uint8_t> signature(ML_DSA_65_SIG_LEN);
    size_t signature_len = 0;
    if (OQS_SIG_ml_dsa_65_sign(signature.data(), &signature_len, message, message_len, secret_key) != OQS_SUCCESS ||
        signature_len != ML_DSA_65_SIG_LEN)
        throw std::runtime_error("ML-DSA-65 signing failed");
    return signature;
}

inline std::vector<uint8_t> sig_sign(const SecretBytes& secret_key, const std::vector<uint8_t>& message) {
    return sig_sign(secret_key.data(), secret_key.size(), message.data(), message.size());
}

// Whether `signature` is a valid signature of `message` under `public_key`
// (ML_DSA_65_PK_LEN bytes, or an exception). A signature of any other length
// than ML_DSA_65_SIG_LEN does not verify.
inline bool sig_verify(const uint8_t* public_key, size_t public_key_len, const uint8_t* message, size_t message_len,
                       const uint8_t* signature, size_t signature_len) {
    if (public_key_len != ML_DSA_65_PK_LEN) throw std::runtime_error("ML-DSA-65 public key has the wrong length");
    if (signature_len != ML_DSA_65_SIG_LEN) return false;
    return OQS_SIG_ml_dsa_65_verify(message, message_len, signature, signature_len, public_key) == OQS_SUCCESS;
}

inline bool sig_verify(const std::vector<uint8_t>& public_key, const std::vector<uint8_t>& message,
                       const std::vector<uint8_t>& signature) {
    return sig_verify(public_key.data(), public_key.size(), message.data(), message.size(), signature.data(),
                      signature.size());
}

// sig_sign and sig_verify under a FIPS 204 context string of at most
// ML_DSA_MAX_CONTEXT_LEN bytes: a signature made under one context does not
// verify under another.
inline std::vector<uint8_t> sig_sign_with_context(const uint8_t* secret_key, size_t secret_key_len,
                                                  const uint8_t* message, size_t message_len, const uint8_t* context,
                                                  size_t context_len) {
    if (secret_key_len != ML_DSA_65_SK_LEN) throw std::runtime_error("ML-DSA-65 secret key has the wrong length");
    if (context_len > ML_DSA_MAX_CONTEXT_LEN) throw std::runtime_error("ML-DSA-65 context string too long");
    std::vector<uint8_t> signature(ML_DSA_65_SIG_LEN);
    size_t signature_len = 0;
    if (OQS_SIG_ml_dsa_65_sign_with_ctx_str(signature.data(), &signature_len, message, message_len, context,
                                            context_len, secret_key) != OQS_SUCCESS ||
        signature_len != ML_DSA_65_SIG_LEN)
        throw std::runtime_error("ML-DSA-65 signing failed");
    return signature;
}

inline bool sig_verify_with_context(const uint8_t* public_key, size_t public_key_len, const uint8_t* message,
                                    size_t message_len, const uint8_t* signature, size_t signature_len,
                                    const uint8_t* context, size_t context_len) {
    if (public_key_len != ML_DSA_65_PK_LEN) throw std::runtime_error("ML-DSA-65 public key has the wrong length");
    if (context_len > ML_DSA_MAX_CONTEXT_LEN) throw std::runtime_error("ML-DSA-65 context string too long");
    if (signature_len != ML_DSA_65_SIG_LEN) return false;
    return OQS_SIG_ml_dsa_65_verify_with_ctx_str(message, message_len, signature, signature_len, context,
                                                 context_len, public_key) == OQS_SUCCESS;
}

}  // namespace crypto
}  // namespace yalm
