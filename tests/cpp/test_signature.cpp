// Signed files through the core API: the writer signs at finalize, the
// reader finds the block from the footer flag and verifies it; an unsigned
// file, another key and a changed byte are refused; context strings separate
// signatures. Byte-level checks
// and interoperability are tested from Python (test_signed_files.py).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "reader_test_support.h"
#include "test_support.h"
#include "yalm_messages.h"
#include "yalm_reader.h"
#include "yalm_sign.h"
#include "yalm_signature.h"
#include "yalm_writer.h"

namespace {

using yalm_test::Bytes;
using yalm_test::column;
using yalm_test::error_of;
using yalm_test::file_keys;
using yalm_test::make_schema;
using yalm_test::read_file;
using yalm_test::TempDir;
using yalm_test::write_file;
namespace sig = yalm::signature;
using namespace yalm::crypto;

const SigKeyPair& signer() {
    static const SigKeyPair pair = sig_keygen();
    return pair;
}

// One row group of three rows, signed when `signing` is given.
void write_small(const std::string& path, const SigKeyPair* signing) {
    const uint8_t key_id[YALM_KEY_ID_LEN] = {7};
    YalmWriter w(path, make_schema({column("id", YalmColumnType::INT32), column("ssn", YalmColumnType::STRING, true, 16)}),
                 key_id, file_keys().public_key.data());
    if (signing) w.set_signing_key(signing->secret_key.data(), signing->secret_key.size());
    w.write_row_group(3, {pack_int32_column({1, 2, 3})}, {{"a", "b", "c"}}, {});
    w.finalize();
}

TEST(Signature, SignedFileVerifiesAndUnsignedFileIsRefused) {
    TempDir dir;
    write_small(dir.path("s.yalm"), &signer());
    write_small(dir.path("u.yalm"), nullptr);
    const Bytes s = read_file(dir.path("s.yalm")), u = read_file(dir.path("u.yalm"));
    ASSERT_EQ(s.size(), u.size() + sig::BLOCK_LEN);

    YalmReader r(dir.path("s.yalm"));
    ASSERT_TRUE(r.signature().has_value());
    EXPECT_EQ(r.footer().reserved1, sig::FOOTER_FLAG_SIGNED);
    EXPECT_EQ(r.signature()->signer_id, sig::verify_key_id(signer().public_key.data(), signer().public_key.size()));
    EXPECT_EQ(error_of([&] { r.verify_signature(signer().public_key.data(), signer().public_key.size()); }), "");

    YalmReader unsigned_reader(dir.path("u.yalm"));
    EXPECT_FALSE(unsigned_reader.signature().has_value());
    EXPECT_EQ(error_of([&] {
                  unsigned_reader.verify_signature(signer().public_key.data(), signer().public_key.size());
              }),
              yalm::msg::kNotSigned);
}

TEST(Signature, ChangedFileOrOtherKeyIsRefused) {
    TempDir dir;
    write_small(dir.path("s.yalm"), &signer());
    Bytes s = read_file(dir.path("s.yalm"));
    const SigKeyPair other = sig_keygen();
    YalmReader r(dir.path("s.yalm"));
    EXPECT_EQ(error_of([&] { r.verify_signature(other.public_key.data(), other.public_key.size()); })
                  .rfind("File signed by key ID ", 0),
              0u);
    EXPECT_EQ(error_of([&] { r.verify_signature(signer().public_key.data(), 1); }),
              "ML-DSA-65 public key has the wrong length");

    s[100] ^= 1;  // a reserved byte of the key reference block, which readers skip
    write_file(dir.path("t.yalm"), s);
    YalmReader t(dir.path("t.yalm"));
    EXPECT_EQ(error_of([&] { t.verify_signature(signer().public_key.data(), signer().public_key.size()); }),
              yalm::msg::kSignatureInvalid);
}

// Without statistics the block must still lie at or after the end of the
// manifest, whose length is its own count of entries.
TEST(Signature, BlockInsideAManifestWithoutStatisticsIsRefused) {
    TempDir dir;
    write_small(dir.path("s.yalm"), &signer());
    const Bytes s = read_file(dir.path("s.yalm"));
    YalmReader r(dir.path("s.yalm"));
    ASSERT_EQ(r.manifest().size(), 1u);
    const uint64_t manifest_at = r.footer().manifest_offset;
    for (uint32_t count : {1u, 2u}) {
        SCOPED_TRACE(std::to_string(count) + " manifest entries");
        Bytes b = s;
        yalm_reader_test::edit_footer(b, [](YalmFooterHeader& f) { f.stats_offset = 0; });
        yalm_reader_test::put_u32_at(b, manifest_at, count);  // 2: its end lies inside the block
        write_file(dir.path("t.yalm"), b);
        EXPECT_EQ(error_of([&] { YalmReader t(dir.path("t.yalm")); }),
                  count == 1 ? "" : yalm::msg::kSignatureBlockMisplaced);
    }
}

TEST(Signature, WriterRefusesASigningKeyOfTheWrongLength) {
    TempDir dir;
    const uint8_t key_id[YALM_KEY_ID_LEN] = {};
    YalmWriter w(dir.path("w.yalm"), make_schema({column("id", YalmColumnType::INT32)}), key_id, nullptr);
    EXPECT_EQ(error_of([&] { w.set_signing_key(signer().public_key.data(), signer().public_key.size()); }),
              "ML-DSA-65 secret key has the wrong length");
}

TEST(Signature, ContextStringsSeparateSignatures) {
    const Bytes m = {1, 2, 3};
    const uint8_t ctx_a[] = {'a'}, ctx_b[] = {'b'};
    const Bytes s = sig_sign_with_context(signer().secret_key.data(), signer().secret_key.size(), m.data(), m.size(),
                                          ctx_a, sizeof(ctx_a));
    const auto verifies = [&](const uint8_t* ctx, size_t len) {
        return sig_verify_with_context(signer().public_key.data(), signer().public_key.size(), m.data(), m.size(),
                                       s.data(), s.size(), ctx, len);
    };
    EXPECT_TRUE(verifies(ctx_a, sizeof(ctx_a)));
    EXPECT_FALSE(verifies(ctx_b, sizeof(ctx_b)));
    EXPECT_FALSE(verifies(nullptr, 0));
    EXPECT_FALSE(sig_verify(signer().public_key, m, s));
}

}  // namespace
