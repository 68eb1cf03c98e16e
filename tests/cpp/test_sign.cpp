// ML-DSA-65 signatures: round trip, hedged signing, and that any change to
// the signature, the message or the public key makes verification fail.
// Interoperability with an independent implementation is tested from Python.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "yalm_sign.h"

namespace {

using Bytes = std::vector<uint8_t>;
using namespace yalm::crypto;

Bytes message_of(size_t n) {
    Bytes m(n);
    for (size_t i = 0; i < n; ++i) m[i] = static_cast<uint8_t>(i * 31 + 5);
    return m;
}

// One key pair and one signed message, shared by the tests (keygen and
// signing are the slow part).
class SignTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        pair_ = new SigKeyPair(sig_keygen());
        message_ = new Bytes(message_of(1000));
        signature_ = new Bytes(sig_sign(pair_->secret_key, *message_));
    }
    static void TearDownTestSuite() {
        delete pair_;
        delete message_;
        delete signature_;
    }
    static SigKeyPair* pair_;
    static Bytes* message_;
    static Bytes* signature_;
};
SigKeyPair* SignTest::pair_ = nullptr;
Bytes* SignTest::message_ = nullptr;
Bytes* SignTest::signature_ = nullptr;

TEST_F(SignTest, RoundTripWithSizes) {
    EXPECT_EQ(pair_->public_key.size(), ML_DSA_65_PK_LEN);
    EXPECT_EQ(pair_->secret_key.size(), ML_DSA_65_SK_LEN);
    EXPECT_EQ(signature_->size(), ML_DSA_65_SIG_LEN);
    EXPECT_TRUE(sig_verify(pair_->public_key, *message_, *signature_));

    for (size_t n : {size_t{0}, size_t{1}, size_t{100000}}) {
        const Bytes m = message_of(n);
        EXPECT_TRUE(sig_verify(pair_->public_key, m, sig_sign(pair_->secret_key, m))) << n;
    }
}

TEST_F(SignTest, SigningIsHedgedAndKeysAreFresh) {
    // Fresh randomness per signature: the same message signs differently,
    // and both verify.
    const Bytes again = sig_sign(pair_->secret_key, *message_);
    EXPECT_NE(again, *signature_);
    EXPECT_TRUE(sig_verify(pair_->public_key, *message_, again));

    const SigKeyPair other = sig_keygen();
    EXPECT_NE(other.public_key, pair_->public_key);
    EXPECT_FALSE(sig_verify(other.public_key, *message_, *signature_));
}

TEST_F(SignTest, EverySignatureBitFlipFails) {
    Bytes sig = *signature_;
    for (size_t bit = 0; bit < sig.size() * 8; ++bit) {
        sig[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
        ASSERT_FALSE(sig_verify(pair_->public_key, *message_, sig)) << "bit " << bit;
        sig[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    }
    EXPECT_TRUE(sig_verify(pair_->public_key, *message_, sig));
}

TEST_F(SignTest, MessageBitFlipsFail) {
    Bytes m = *message_;
    for (size_t byte : {size_t{0}, size_t{1}, size_t{499}, m.size() - 1})
        for (unsigned bit = 0; bit < 8; ++bit) {
            m[byte] ^= static_cast<uint8_t>(1u << bit);
            ASSERT_FALSE(sig_verify(pair_->public_key, m, *signature_)) << "byte " << byte << " bit " << bit;
            m[byte] ^= static_cast<uint8_t>(1u << bit);
        }
    // A message one byte shorter or longer.
    EXPECT_FALSE(sig_verify(pair_->public_key, Bytes(m.begin(), m.end() - 1), *signature_));
    m.push_back(0);
    EXPECT_FALSE(sig_verify(pair_->public_key, m, *signature_));
}

TEST_F(SignTest, EveryPublicKeyBitFlipFails) {
    Bytes pk = pair_->public_key;
    for (size_t bit = 0; bit < pk.size() * 8; ++bit) {
        pk[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
        ASSERT_FALSE(sig_verify(pk, *message_, *signature_)) << "bit " << bit;
        pk[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    }
}

TEST_F(SignTest, WrongLengths) {
    // Keys of the wrong length are refused; a signature of the wrong length
    // simply does not verify.
    for (size_t n : {size_t{0}, ML_DSA_65_SK_LEN - 1, ML_DSA_65_SK_LEN + 1}) {
        const Bytes sk(n, 1);
        try {
            sig_sign(sk.data(), sk.size(), message_->data(), message_->size());
            ADD_FAILURE() << n;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "ML-DSA-65 secret key has the wrong length");
        }
    }
    for (size_t n : {size_t{0}, ML_DSA_65_PK_LEN - 1, ML_DSA_65_PK_LEN + 1}) {
        Bytes pk = pair_->public_key;
        pk.resize(n);
        try {
            sig_verify(pk, *message_, *signature_);
            ADD_FAILURE() << n;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "ML-DSA-65 public key has the wrong length");
        }
    }
    Bytes sig = *signature_;
    sig.push_back(0);  // the valid signature with one byte appended
    EXPECT_FALSE(sig_verify(pair_->public_key, *message_, sig));
    for (size_t n : {size_t{0}, ML_DSA_65_SIG_LEN - 1})
        EXPECT_FALSE(sig_verify(pair_->public_key, *message_, Bytes(signature_->begin(), signature_->begin() + n)));
}

}  // namespace
