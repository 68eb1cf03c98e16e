// Column cryptography against published test vectors and vectors computed
// with an independent implementation, plus the failure behaviour the reader
// relies on (a bad tag is `false`, never an exception).
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <cstring>
#include <string>
#include <vector>

#include "yalm_crypto.h"

namespace {

using Bytes = std::vector<uint8_t>;
using namespace yalm::crypto;

Bytes hex(const std::string& s) {
    Bytes out;
    for (size_t i = 0; i + 1 < s.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoul(s.substr(i, 2), nullptr, 16)));
    return out;
}

Bytes counting(size_t n, uint8_t first) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(first + i * 7);
    return b;
}

// ---------------------------------------------------------------------------
// AES-256-GCM
// ---------------------------------------------------------------------------

// AES-256 cases of the original GCM test vectors (96-bit IV, no AAD,
// 128-bit tag).
struct GcmVector {
    const char* name;
    const char* key;
    const char* iv;
    const char* plaintext;
    const char* ciphertext;
    const char* tag;
};

const GcmVector kGcmVectors[] = {
    {"zero key, empty", "0000000000000000000000000000000000000000000000000000000000000000",
     "000000000000000000000000", "", "", "530f8afbc74536b9a963b4f1c4cb738b"},
    {"zero key, one block", "0000000000000000000000000000000000000000000000000000000000000000",
     "000000000000000000000000", "00000000000000000000000000000000",
     "cea7403d4d606b6e074ec5d3baf39d18", "d0d1c8a799996bf0265b98b5d48ab919"},
    {"four blocks", "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308",
     "cafebabefacedbaddecaf888",
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
     "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255",
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
     "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662898015ad",
     "b094dac5d93471bdec1a502270e3cc6c"},
};

TEST(AesGcm, KnownAnswerVectors) {
    for (const auto& v : kGcmVectors) {
        SCOPED_TRACE(v.name);
        Bytes key = hex(v.key), iv = hex(v.iv), pt = hex(v.plaintext);
        Bytes ct(pt.size()), tag(16);
        aes_gcm_encrypt(key.data(), iv.data(), pt.data(), pt.size(), ct.data(), tag.data());
        EXPECT_EQ(ct, hex(v.ciphertext));
        EXPECT_EQ(tag, hex(v.tag));

        Bytes back(pt.size());
        EXPECT_TRUE(aes_gcm_decrypt(key.data(), iv.data(), ct.data(), ct.size(), tag.data(),
                                    back.data()));
        EXPECT_EQ(back, pt);

        AesGcmPageCipher enc(key.data(), true);
        Bytes ct2(pt.size()), tag2(16);
        enc.encrypt(iv.data(), pt.data(), pt.size(), ct2.data(), tag2.data());
        EXPECT_EQ(ct2, ct);
        EXPECT_EQ(tag2, tag);

        // The batch path, in place: a message of one.
        AesGcmPageCipher::Message m{};
        std::memcpy(m.iv, iv.data(), 12);
        Bytes buf = pt, tag3(16);
        m.in = buf.data();
        m.out = buf.data();
        m.tag = tag3.data();
        enc.encrypt_batch(&m, 1, buf.size());
        EXPECT_EQ(buf, ct);
        EXPECT_EQ(tag3, tag);
        AesGcmPageCipher dec(key.data(), false);
        uint8_t verified = 0;
        EXPECT_TRUE(dec.decrypt_batch(&m, 1, buf.size(), &verified));
        EXPECT_EQ(verified, 1);
        EXPECT_EQ(buf, pt);
    }
}

TEST(AesGcm, SlotRoundTripKeepsLength) {
    const Bytes key = counting(32, 1), iv = counting(12, 100);
    Bytes slot(256, 0);
    std::memcpy(slot.data(), "123-45-6789", 11);
    Bytes ct(256), tag(16);
    aes_gcm_encrypt(key.data(), iv.data(), slot.data(), slot.size(), ct.data(), tag.data());
    EXPECT_NE(ct, slot);
    Bytes back(256, 0xEE);
    EXPECT_TRUE(
        aes_gcm_decrypt(key.data(), iv.data(), ct.data(), ct.size(), tag.data(), back.data()));
    EXPECT_EQ(back, slot);
}

TEST(AesGcm, AnyChangedBitFailsWithoutThrowing) {
    const Bytes key = counting(32, 1), iv = counting(12, 100), pt = counting(256, 9);
    Bytes ct(256), tag(16);
    aes_gcm_encrypt(key.data(), iv.data(), pt.data(), pt.size(), ct.data(), tag.data());

    struct Case {
        const char* what;
        Bytes* target;  // which input is altered
        size_t byte;
        uint8_t mask;
    };
    Bytes k = key, v = iv;
    const Case cases[] = {
        {"ciphertext first bit", &ct, 0, 0x01}, {"ciphertext last bit", &ct, 255, 0x80},
        {"tag first bit", &tag, 0, 0x01},       {"tag last bit", &tag, 15, 0x80},
        {"key", &k, 31, 0x10},                  {"iv", &v, 11, 0x01},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        (*c.target)[c.byte] ^= c.mask;
        Bytes out(256);
        bool ok = true;
        EXPECT_NO_THROW(ok = aes_gcm_decrypt(k.data(), v.data(), ct.data(), ct.size(), tag.data(),
                                             out.data()));
        EXPECT_FALSE(ok);
        AesGcmPageCipher dec(k.data(), false);
        EXPECT_NO_THROW(ok = dec.decrypt(v.data(), ct.data(), ct.size(), tag.data(), out.data()));
        EXPECT_FALSE(ok);
        (*c.target)[c.byte] ^= c.mask;
    }
    Bytes out(256);
    EXPECT_TRUE(aes_gcm_decrypt(k.data(), v.data(), ct.data(), ct.size(), tag.data(), out.data()));
}

TEST(AesGcm, EmptyPlaintextHasValidTag) {
    const Bytes key = counting(32, 3), iv = counting(12, 4);
    uint8_t tag[16] = {};
    uint8_t dummy = 0;
    aes_gcm_encrypt(key.data(), iv.data(), &dummy, 0, &dummy, tag);
    EXPECT_NE(Bytes(tag, tag + 16), Bytes(16, 0));
    EXPECT_TRUE(aes_gcm_decrypt(key.data(), iv.data(), &dummy, 0, tag, &dummy));
    tag[3] ^= 1;
    EXPECT_FALSE(aes_gcm_decrypt(key.data(), iv.data(), &dummy, 0, tag, &dummy));
}

// The per-page cipher reuses one context for a whole page; every message
// must still equal the one-shot function's, including after a value whose
// tag failed.
TEST(AesGcm, PageCipherMatchesOneShotOverManyIvs) {
    const Bytes key = counting(32, 11);
    uint8_t uuid[16];
    for (int i = 0; i < 16; ++i) uuid[i] = static_cast<uint8_t>(0x30 + i);
    AesGcmPageCipher enc(key.data(), true);
    AesGcmPageCipher dec(key.data(), false);
    for (uint16_t row = 0; row < 300; ++row) {
        SCOPED_TRACE(row);
        uint8_t iv[12];
        yalm::build_iv(iv, uuid, 2, row, 5);
        Bytes pt = counting(256, static_cast<uint8_t>(row));
        Bytes ct1(256), tag1(16), ct2(256), tag2(16);
        aes_gcm_encrypt(key.data(), iv, pt.data(), pt.size(), ct1.data(), tag1.data());
        enc.encrypt(iv, pt.data(), pt.size(), ct2.data(), tag2.data());
        ASSERT_EQ(ct1, ct2);
        ASSERT_EQ(tag1, tag2);

        Bytes out(256);
        if (row % 7 == 3) {
            tag1[0] ^= 0x40;
            EXPECT_FALSE(dec.decrypt(iv, ct1.data(), ct1.size(), tag1.data(), out.data()));
            tag1[0] ^= 0x40;
        }
        ASSERT_TRUE(dec.decrypt(iv, ct1.data(), ct1.size(), tag1.data(), out.data()));
        ASSERT_EQ(out, pt);
    }
}

// The batch path against the one-shot functions at every width from 0 to
// 300 bytes, over more messages than one group of prepared key stream holds
// (so groups follow each other), out of place and in place, with some tags
// damaged; and at widths around and beyond the largest message a group can
// hold, which go one by one.
TEST(AesGcm, BatchMatchesOneShotAtEveryWidthInAndOutOfPlace) {
    const Bytes key = counting(32, 21);
    uint8_t uuid[16];
    for (int i = 0; i < 16; ++i) uuid[i] = static_cast<uint8_t>(0x50 + i);
    AesGcmPageCipher enc(key.data(), true);
    AesGcmPageCipher dec(key.data(), false);
    std::vector<size_t> widths;
    for (size_t w = 0; w <= 300; ++w) widths.push_back(w);
    for (size_t w : {8176, 8177, 9000}) widths.push_back(w);
    for (size_t width : widths) {
        SCOPED_TRACE(width);
        const size_t count = width <= 300 ? 300 : 3;
        const size_t slot = width + 16;
        std::vector<AesGcmPageCipher::Message> messages(count);
        Bytes plain(count * slot), expected(count * slot);
        for (size_t j = 0; j < count; ++j) {
            yalm::build_iv(messages[j].iv, uuid, 7, static_cast<uint16_t>(j), 3);
            const Bytes pt = counting(width, static_cast<uint8_t>(j * 3 + width));
            std::copy(pt.begin(), pt.end(), plain.begin() + j * slot);
            aes_gcm_encrypt(key.data(), messages[j].iv, pt.data(), width, expected.data() + j * slot,
                            expected.data() + j * slot + width);
        }

        // Out of place, then in place: slots of ciphertext and tag.
        Bytes sealed(count * slot), in_place = plain;
        for (size_t j = 0; j < count; ++j) {
            messages[j].in = plain.data() + j * slot;
            messages[j].out = sealed.data() + j * slot;
            messages[j].tag = sealed.data() + j * slot + width;
        }
        enc.encrypt_batch(messages.data(), count, width);
        ASSERT_EQ(sealed, expected);
        for (size_t j = 0; j < count; ++j) {
            messages[j].in = messages[j].out = in_place.data() + j * slot;
            messages[j].tag = in_place.data() + j * slot + width;
        }
        enc.encrypt_batch(messages.data(), count, width);
        ASSERT_EQ(in_place, expected);

        // Decryption: every fifth tag damaged; the others verify and give the
        // plaintext back, out of place and then in place.
        for (size_t j = 0; j < count; j += 5) in_place[j * slot + width] ^= 0x01;
        Bytes opened(count * slot, 0xEE);
        for (size_t j = 0; j < count; ++j) messages[j].out = opened.data() + j * slot;
        std::vector<uint8_t> verified(count, 7);
        EXPECT_FALSE(dec.decrypt_batch(messages.data(), count, width, verified.data()));
        for (size_t j = 0; j < count; ++j) {
            ASSERT_EQ(verified[j], j % 5 == 0 ? 0 : 1) << j;
            if (j % 5 != 0)
                ASSERT_TRUE(std::equal(opened.begin() + j * slot, opened.begin() + j * slot + width,
                                       plain.begin() + j * slot))
                    << j;
        }
        for (size_t j = 0; j < count; j += 5) in_place[j * slot + width] ^= 0x01;
        for (size_t j = 0; j < count; ++j) messages[j].out = in_place.data() + j * slot;
        EXPECT_TRUE(dec.decrypt_batch(messages.data(), count, width, verified.data()));
        EXPECT_EQ(verified, std::vector<uint8_t>(count, 1));
        for (size_t j = 0; j < count; ++j)
            ASSERT_TRUE(std::equal(in_place.begin() + j * slot, in_place.begin() + j * slot + width,
                                   plain.begin() + j * slot))
                << j;

        // The one-message calls still agree after batches on the same cipher.
        Bytes ct(width), tag(16);
        enc.encrypt(messages[0].iv, plain.data(), width, ct.data(), tag.data());
        ASSERT_TRUE(std::equal(ct.begin(), ct.end(), expected.begin()));
        ASSERT_TRUE(std::equal(tag.begin(), tag.end(), expected.begin() + width));
    }
}

// A batch's tags are first checked together. Changes that would cancel out
// in a plain sum over the messages (the same difference in two tags, tags or
// whole slots swapped, a difference in one tag repeated in the first
// ciphertext block of the next message) must still fail exactly the
// messages changed, and leave the others' plaintexts intact.
TEST(AesGcm, BatchFindsChangesThatCancelInASum) {
    const Bytes key = counting(32, 41);
    uint8_t uuid[16];
    for (int i = 0; i < 16; ++i) uuid[i] = static_cast<uint8_t>(0x70 + i);
    AesGcmPageCipher enc(key.data(), true);
    for (size_t width : {1, 11, 16, 17, 256}) {
        const size_t count = 40, slot = width + 16;
        Bytes plain(count * slot), sealed(count * slot);
        std::vector<AesGcmPageCipher::Message> messages(count);
        for (size_t j = 0; j < count; ++j) {
            yalm::build_iv(messages[j].iv, uuid, 1, static_cast<uint16_t>(j), 2);
            const Bytes pt = counting(width, static_cast<uint8_t>(j + width));
            std::copy(pt.begin(), pt.end(), plain.begin() + j * slot);
            messages[j].in = plain.data() + j * slot;
            messages[j].out = sealed.data() + j * slot;
            messages[j].tag = sealed.data() + j * slot + width;
        }
        enc.encrypt_batch(messages.data(), count, width);

        struct Change {
            const char* what;
            std::vector<size_t> changed;
            void (*apply)(Bytes& sealed, size_t slot, size_t width);
        };
        const Change changes[] = {
            {"one difference in two tags", {3, 30},
             [](Bytes& b, size_t slot, size_t width) {
                 b[3 * slot + width + 5] ^= 0x21;
                 b[30 * slot + width + 5] ^= 0x21;
             }},
            {"two tags swapped", {7, 8},
             [](Bytes& b, size_t slot, size_t width) {
                 std::swap_ranges(b.begin() + 7 * slot + width, b.begin() + 8 * slot,
                                  b.begin() + 8 * slot + width);
             }},
            {"two slots swapped", {0, 39},
             [](Bytes& b, size_t slot, size_t) {
                 std::swap_ranges(b.begin(), b.begin() + slot, b.begin() + 39 * slot);
             }},
            {"a tag's difference repeated in the next ciphertext", {12, 13},
             [](Bytes& b, size_t slot, size_t width) {
                 for (size_t k = 0; k < std::min<size_t>(width, 16); ++k) {
                     b[12 * slot + width + k] ^= static_cast<uint8_t>(0x5A + k);
                     b[13 * slot + k] ^= static_cast<uint8_t>(0x5A + k);
                 }
             }},
        };
        for (const Change& c : changes) {
            SCOPED_TRACE(std::string(c.what) + ", width " + std::to_string(width));
            Bytes damaged = sealed, opened(count * slot, 0xEE);
            c.apply(damaged, slot, width);
            std::vector<AesGcmPageCipher::Message> open = messages;
            for (size_t j = 0; j < count; ++j) {
                open[j].in = damaged.data() + j * slot;
                open[j].out = opened.data() + j * slot;
                open[j].tag = damaged.data() + j * slot + width;
            }
            AesGcmPageCipher dec(key.data(), false);
            std::vector<uint8_t> verified(count, 7);
            EXPECT_FALSE(dec.decrypt_batch(open.data(), count, width, verified.data()));
            for (size_t j = 0; j < count; ++j) {
                const bool changed = std::count(c.changed.begin(), c.changed.end(), j) > 0;
                ASSERT_EQ(verified[j], changed ? 0 : 1) << j;
                if (!changed)
                    ASSERT_TRUE(std::equal(opened.begin() + j * slot, opened.begin() + j * slot + width,
                                           plain.begin() + j * slot))
                        << j;
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Page keys
// ---------------------------------------------------------------------------

TEST(Hkdf, MatchesRfc5869WithoutSalt) {
    // RFC 5869 test case 3 (SHA-256, no salt, no info); L = 32 is the first
    // 32 bytes of its 42-byte OKM.
    Bytes ikm(22, 0x0b), out(32);
    hkdf_sha3_256(ikm.data(), ikm.size(), nullptr, 0, out.data());
    EXPECT_EQ(out, hex("8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d"));
}

TEST(Hkdf, PageKeyMatchesIndependentHkdfSha256) {
    // Computed independently as HKDF-SHA-256(salt absent, L = 32) over
    // ikm 00 01 .. 1f and info = the page context below. HKDF-SHA3-256 of
    // the same input would be 6eb22587...
    const Bytes ss = [] {
        Bytes b(32);
        for (int i = 0; i < 32; ++i) b[i] = static_cast<uint8_t>(i);
        return b;
    }();
    const Bytes info = hex("a0b1c2d307000000030000000200");
    const Bytes expected = hex("454169ad76ad2e4134a6c07076fc1526eea4098aff6290efa31876ebb488bd9c");

    Bytes out(32);
    hkdf_sha3_256(ss.data(), ss.size(), info.data(), info.size(), out.data());
    EXPECT_EQ(out, expected);

    uint8_t uuid[16] = {0xA0, 0xB1, 0xC2, 0xD3, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
    Bytes key(32);
    derive_page_key(ss.data(), uuid, 7, 3, 2, key.data());
    EXPECT_EQ(key, expected);
}

TEST(Hkdf, PageKeyDependsOnCoordinatesAndFirstFourUuidBytes) {
    const Bytes ss = counting(32, 5);
    uint8_t uuid[16];
    for (int i = 0; i < 16; ++i) uuid[i] = static_cast<uint8_t>(0x50 + i);
    auto key_of = [&](const uint8_t* u, uint32_t rg, uint32_t page, uint16_t col) {
        Bytes k(32);
        derive_page_key(ss.data(), u, rg, page, col, k.data());
        return k;
    };
    const Bytes base = key_of(uuid, 1, 2, 3);
    EXPECT_EQ(key_of(uuid, 1, 2, 3), base);
    EXPECT_NE(key_of(uuid, 0, 2, 3), base);
    EXPECT_NE(key_of(uuid, 1, 1, 3), base);
    EXPECT_NE(key_of(uuid, 1, 2, 2), base);
    for (int i = 0; i < 16; ++i) {
        uint8_t changed[16];
        std::memcpy(changed, uuid, 16);
        changed[i] ^= 0x01;
        if (i < 4)
            EXPECT_NE(key_of(changed, 1, 2, 3), base) << "uuid byte " << i;
        else
            EXPECT_EQ(key_of(changed, 1, 2, 3), base) << "uuid byte " << i;
    }
    Bytes other_ss = ss;
    other_ss[31] ^= 1;
    Bytes k(32);
    derive_page_key(other_ss.data(), uuid, 1, 2, 3, k.data());
    EXPECT_NE(k, base);
}

// ---------------------------------------------------------------------------
// ML-KEM-768
// ---------------------------------------------------------------------------

TEST(Kem, Sizes) {
    EXPECT_EQ(ML_KEM_768_PK_LEN, 1184u);
    EXPECT_EQ(ML_KEM_768_SK_LEN, 2400u);
    EXPECT_EQ(ML_KEM_768_CT_LEN, 1088u);
    EXPECT_EQ(ML_KEM_768_SS_LEN, 32u);
}

TEST(Kem, EncapsulationAndDecapsulationAgree) {
    Bytes pk(ML_KEM_768_PK_LEN), sk(ML_KEM_768_SK_LEN);
    kem_keygen(pk.data(), sk.data());
    Bytes ct(ML_KEM_768_CT_LEN), ss(32), ss_back(32);
    kem_encapsulate(pk.data(), ct.data(), ss.data());
    kem_decapsulate(sk.data(), ct.data(), ss_back.data());
    EXPECT_EQ(ss, ss_back);
    EXPECT_NE(ss, Bytes(32, 0));

    // Every page gets a fresh encapsulation: ciphertext and secret differ.
    Bytes ct2(ML_KEM_768_CT_LEN), ss2(32);
    kem_encapsulate(pk.data(), ct2.data(), ss2.data());
    EXPECT_NE(ct, ct2);
    EXPECT_NE(ss, ss2);

    // A second key pair is fresh, too.
    Bytes pk2(ML_KEM_768_PK_LEN), sk2(ML_KEM_768_SK_LEN);
    kem_keygen(pk2.data(), sk2.data());
    EXPECT_NE(pk, pk2);
    EXPECT_NE(sk, sk2);
}

// Implicit rejection: a wrong key or a damaged ciphertext yields some other
// secret, and the error only shows when the GCM tag is checked.
TEST(Kem, WrongKeyOrDamagedCiphertextGivesAnotherSecret) {
    Bytes pk(ML_KEM_768_PK_LEN), sk(ML_KEM_768_SK_LEN);
    Bytes other_pk(ML_KEM_768_PK_LEN), other_sk(ML_KEM_768_SK_LEN);
    kem_keygen(pk.data(), sk.data());
    kem_keygen(other_pk.data(), other_sk.data());
    Bytes ct(ML_KEM_768_CT_LEN), ss(32);
    kem_encapsulate(pk.data(), ct.data(), ss.data());

    Bytes wrong(32);
    EXPECT_NO_THROW(kem_decapsulate(other_sk.data(), ct.data(), wrong.data()));
    EXPECT_NE(wrong, ss);

    ct[500] ^= 0x04;
    Bytes damaged(32);
    EXPECT_NO_THROW(kem_decapsulate(sk.data(), ct.data(), damaged.data()));
    EXPECT_NE(damaged, ss);
}

// ---------------------------------------------------------------------------
// ML-KEM-768 with prepared keys
// ---------------------------------------------------------------------------

Bytes random_bytes(std::mt19937& rng, size_t n) {
    Bytes b(n);
    for (auto& x : b) x = static_cast<uint8_t>(rng());
    return b;
}

Bytes decapsulate_plain(const Bytes& sk, const Bytes& ct) {
    Bytes ss(ML_KEM_768_SS_LEN);
    kem_decapsulate(sk.data(), ct.data(), ss.data());
    return ss;
}

Bytes decapsulate_prepared(const KemSecretKey& key, const Bytes& ct) {
    Bytes ss(ML_KEM_768_SS_LEN);
    key.decapsulate(ct.data(), ss.data());
    return ss;
}

// Decapsulation with a prepared key gives the plain function's secret for
// every ciphertext: the encapsulated one when the ciphertext is valid, and
// the same implicit-rejection value when it is damaged anywhere (in the
// compressed vector, in the last polynomial, at either end), random, or
// meant for another key.
TEST(KemPrepared, DecapsulationMatchesPlainForEveryCiphertext) {
    std::mt19937 rng(20261215);
    Bytes other_pk(ML_KEM_768_PK_LEN), other_sk(ML_KEM_768_SK_LEN);
    kem_keygen(other_pk.data(), other_sk.data());
    for (int pair = 0; pair < 4; ++pair) {
        SCOPED_TRACE("key pair " + std::to_string(pair));
        Bytes pk(ML_KEM_768_PK_LEN), sk(ML_KEM_768_SK_LEN);
        kem_keygen(pk.data(), sk.data());
        const KemSecretKey prepared(sk.data());
        for (int round = 0; round < 3; ++round) {
            Bytes ct(ML_KEM_768_CT_LEN), ss(ML_KEM_768_SS_LEN);
            kem_encapsulate(pk.data(), ct.data(), ss.data());
            EXPECT_EQ(decapsulate_prepared(prepared, ct), ss);
            EXPECT_EQ(decapsulate_plain(sk, ct), ss);

            Bytes from_other(ML_KEM_768_CT_LEN), other_ss(ML_KEM_768_SS_LEN);
            kem_encapsulate(other_pk.data(), from_other.data(), other_ss.data());
            std::vector<std::pair<std::string, Bytes>> rejected = {
                {"random", random_bytes(rng, ML_KEM_768_CT_LEN)},
                {"other key", from_other},
                {"all zero", Bytes(ML_KEM_768_CT_LEN, 0)},
            };
            for (size_t at : {size_t{0}, size_t{1}, size_t{500}, size_t{959}, size_t{960},
                              size_t{1087}}) {
                Bytes damaged = ct;
                damaged[at] ^= static_cast<uint8_t>(1u << (rng() % 8));
                rejected.emplace_back("byte " + std::to_string(at) + " flipped", damaged);
            }
            for (const auto& [name, bad] : rejected) {
                SCOPED_TRACE(name);
                const Bytes expected = decapsulate_plain(sk, bad);
                EXPECT_EQ(decapsulate_prepared(prepared, bad), expected);
                EXPECT_NE(expected, ss);
            }
        }
    }
}

// A secret key is taken as it is stored: the public key and its hash inside
// it and the rejection seed are used as given, as the plain function uses
// them, even when they do not belong together.
TEST(KemPrepared, DecapsulationUsesTheSecretKeyAsStored) {
    std::mt19937 rng(7);
    Bytes pk(ML_KEM_768_PK_LEN), sk(ML_KEM_768_SK_LEN);
    kem_keygen(pk.data(), sk.data());
    Bytes ct(ML_KEM_768_CT_LEN), ss(ML_KEM_768_SS_LEN);
    kem_encapsulate(pk.data(), ct.data(), ss.data());
    Bytes damaged = ct;
    damaged[3] ^= 0x10;

    constexpr size_t kPublicAt = 1152;                         // the public key inside it
    constexpr size_t kHashAt = ML_KEM_768_SK_LEN - 64;         // H(public key)
    constexpr size_t kSeedAt = ML_KEM_768_SK_LEN - 32;         // the rejection seed
    for (size_t at : {size_t{0}, kPublicAt + 7, kPublicAt + 1160, kHashAt, kSeedAt + 31}) {
        SCOPED_TRACE("byte " + std::to_string(at) + " changed");
        Bytes odd = sk;
        odd[at] ^= 0x5a;
        const KemSecretKey prepared(odd.data());
        for (const Bytes& c : {ct, damaged})
            EXPECT_EQ(decapsulate_prepared(prepared, c), decapsulate_plain(odd, c));
    }
    const Bytes noise = random_bytes(rng, ML_KEM_768_SK_LEN);
    EXPECT_EQ(decapsulate_prepared(KemSecretKey(noise.data()), ct), decapsulate_plain(noise, ct));
}

// Encapsulation with a prepared key is one the plain decapsulation opens,
// fresh at every call.
TEST(KemPrepared, EncapsulationOpensWithPlainDecapsulation) {
    for (int pair = 0; pair < 4; ++pair) {
        SCOPED_TRACE("key pair " + std::to_string(pair));
        Bytes pk(ML_KEM_768_PK_LEN), sk(ML_KEM_768_SK_LEN);
        kem_keygen(pk.data(), sk.data());
        const KemPublicKey prepared(pk.data());
        Bytes ct(ML_KEM_768_CT_LEN), ss(ML_KEM_768_SS_LEN);
        prepared.encapsulate(ct.data(), ss.data());
        EXPECT_EQ(decapsulate_plain(sk, ct), ss);
        Bytes ct2(ML_KEM_768_CT_LEN), ss2(ML_KEM_768_SS_LEN);
        prepared.encapsulate(ct2.data(), ss2.data());
        EXPECT_NE(ct2, ct);
        EXPECT_NE(ss2, ss);
    }
}

#if !defined(YALM_HAVE_LIBOQS)
// With the portable backend (with liboqs the prepared key calls the plain
// function), for the same randomness, prepared encapsulation is byte for
// byte the plain one: for real keys and for keys whose coefficients are out
// of range (a public key is taken as given, not checked).
TEST(KemPrepared, EncapsulationIsThePlainOneForTheSameRandomness) {
    std::mt19937 rng(11);
    std::vector<Bytes> keys;
    for (int pair = 0; pair < 3; ++pair) {
        Bytes pk(ML_KEM_768_PK_LEN), sk(ML_KEM_768_SK_LEN);
        kem_keygen(pk.data(), sk.data());
        keys.push_back(pk);
    }
    keys.push_back(Bytes(ML_KEM_768_PK_LEN, 0xff));  // every coefficient 4095
    keys.push_back(random_bytes(rng, ML_KEM_768_PK_LEN));
    for (size_t k = 0; k < keys.size(); ++k) {
        SCOPED_TRACE("key " + std::to_string(k));
        const KemPublicKey prepared(keys[k].data());
        for (int round = 0; round < 4; ++round) {
            const Bytes coins = random_bytes(rng, 32);
            Bytes ct(ML_KEM_768_CT_LEN), ss(ML_KEM_768_SS_LEN);
            Bytes want_ct(ML_KEM_768_CT_LEN), want_ss(ML_KEM_768_SS_LEN);
            ASSERT_EQ(yalm_ml_kem_768_encaps_derand(want_ct.data(), want_ss.data(), keys[k].data(),
                                                    coins.data()),
                      0);
            ASSERT_EQ(yalm_ml_kem_768_public_encaps_derand(prepared.native(), ct.data(), ss.data(),
                                                           coins.data()),
                      0);
            EXPECT_EQ(ct, want_ct);
            EXPECT_EQ(ss, want_ss);
        }
    }
}
#endif

}  // namespace
