// The page cipher builds GCM from OpenSSL's GCM mode over an ECB key stream:
// every message length (partial last blocks, key stream batches and their
// edges) and in-place use must give exactly the one-shot functions' bytes.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "yalm_crypto.h"

namespace {

using Bytes = std::vector<uint8_t>;
using namespace yalm::crypto;

Bytes pattern(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed * 31 + i * 13 + (i >> 8));
    return b;
}

TEST(PageCipher, EveryLengthMatchesTheOneShotFunctions) {
    const Bytes key = pattern(32, 1);
    AesGcmPageCipher enc(key.data(), true);
    AesGcmPageCipher dec(key.data(), false);
    std::vector<size_t> lengths;
    for (size_t n = 0; n <= 70; ++n) lengths.push_back(n);
    for (size_t n : {255, 256, 257, 511, 512, 513, 527, 1024, 1040, 3071, 3072, 3073, 4099, 70000})
        lengths.push_back(n);
    for (size_t n : lengths) {
        SCOPED_TRACE("length " + std::to_string(n));
        const Bytes iv = pattern(12, static_cast<uint8_t>(n));
        const Bytes pt = pattern(n, static_cast<uint8_t>(n + 5));
        Bytes want(n + 1), want_tag(16);
        aes_gcm_encrypt(key.data(), iv.data(), pt.data(), n, want.data(), want_tag.data());
        want.resize(n);

        Bytes ct(n + 1), tag(16);
        enc.encrypt(iv.data(), pt.data(), n, ct.data(), tag.data());
        ct.resize(n);
        ASSERT_EQ(ct, want);
        ASSERT_EQ(tag, want_tag);

        Bytes in_place = pt;  // the writer seals slots in place
        in_place.push_back(0);
        enc.encrypt(iv.data(), in_place.data(), n, in_place.data(), tag.data());
        in_place.resize(n);
        ASSERT_EQ(in_place, want);
        ASSERT_EQ(tag, want_tag);

        Bytes back(n + 1);
        ASSERT_TRUE(dec.decrypt(iv.data(), want.data(), n, want_tag.data(), back.data()));
        back.resize(n);
        ASSERT_EQ(back, pt);
        in_place.push_back(0);
        ASSERT_TRUE(dec.decrypt(iv.data(), in_place.data(), n, want_tag.data(), in_place.data()));
        in_place.resize(n);
        ASSERT_EQ(in_place, pt);

        want_tag[n % 16] ^= 0x80;
        EXPECT_FALSE(dec.decrypt(iv.data(), want.data(), n, want_tag.data(), back.data()));
    }
}

}  // namespace
