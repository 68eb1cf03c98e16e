// Signed files through the core API: the writer signs at finalize, the
// reader finds the block from the footer flag and verifies it; an unsigned
// file, another key and a changed byte are refused; context strings separate
// signatures. Byte-level checks
// and interoperability are tested from Python (test_signed_files.py).
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <variant>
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

// Options signing with `signing` (none: unsigned).
YalmWriterOptions signed_with(const SigKeyPair* signing) {
    YalmWriterOptions options;
    if (signing) {
        options.signing_key = signing->secret_key.data();
        options.signing_key_len = signing->secret_key.size();
    }
    return options;
}

// One row group of three rows, signed when `signing` is given.
void write_small(const std::string& path, const SigKeyPair* signing) {
    const uint8_t key_id[YALM_KEY_ID_LEN] = {7};
    YalmWriter w(path, make_schema({column("id", YalmColumnType::INT32), column("ssn", YalmColumnType::STRING, true, 16)}),
                 key_id, file_keys().public_key.data(), signed_with(signing));
    w.write_row_group(3, {pack_int32_column({1, 2, 3})}, {{"a", "b", "c"}}, {});
    w.finalize();
}

// Offsets of the parts of a signed file's region, from its trailer.
struct Region {
    uint64_t table, trailer, block;
};
Region region_of(const Bytes& b) {
    Region r;
    r.block = sig::block_offset(b.size());
    r.trailer = r.block - sig::TRAILER_LEN;
    sig::Block parsed;
    parsed.decode_trailer(b.data() + r.trailer);
    r.table = parsed.covered_len;
    return r;
}

TEST(Signature, SignedFileVerifiesAndUnsignedFileIsRefused) {
    TempDir dir;
    write_small(dir.path("s.yalm"), &signer());
    write_small(dir.path("u.yalm"), nullptr);
    const Bytes s = read_file(dir.path("s.yalm")), u = read_file(dir.path("u.yalm"));
    // One block covers everything before the table: the unsigned file's
    // bytes up to its footer.
    ASSERT_EQ(s.size(), u.size() + sig::region_len(1));
    EXPECT_EQ(region_of(s).table, u.size() - YalmFooterHeader::SIZE);

    YalmReader r(dir.path("s.yalm"));
    ASSERT_TRUE(r.signature().has_value());
    EXPECT_EQ(r.footer().reserved1, sig::FOOTER_FLAG_SIGNED);
    EXPECT_EQ(r.signature()->signer_id, sig::verify_key_id(signer().public_key.data(), signer().public_key.size()));
    EXPECT_EQ(r.signature()->digest_count, 1u);
    EXPECT_EQ(error_of([&] { r.verify_signature(signer().public_key.data(), signer().public_key.size()); }), "");
    EXPECT_TRUE(r.verified());
    EXPECT_EQ(error_of([&] { r.check_every_block(); }), "");
    r.set_secret_key(file_keys().secret_key.data());
    uint64_t s2 = 0;
    EXPECT_EQ(r.query({}, s2).size(), 3u);

    YalmReader unsigned_reader(dir.path("u.yalm"));
    EXPECT_FALSE(unsigned_reader.signature().has_value());
    EXPECT_EQ(error_of([&] {
                  unsigned_reader.verify_signature(signer().public_key.data(), signer().public_key.size());
              }),
              yalm::msg::kNotSigned);
    EXPECT_EQ(error_of([&] { unsigned_reader.check_every_block(); }), yalm::msg::kNotVerified);
}

TEST(Signature, ChangedFileOrOtherKeyIsRefused) {
    TempDir dir;
    write_small(dir.path("s.yalm"), &signer());
    const Bytes s = read_file(dir.path("s.yalm"));
    const SigKeyPair other = sig_keygen();
    YalmReader r(dir.path("s.yalm"));
    EXPECT_EQ(error_of([&] { r.verify_signature(other.public_key.data(), other.public_key.size()); })
                  .rfind("File signed by key ID ", 0),
              0u);
    EXPECT_EQ(error_of([&] { r.verify_signature(signer().public_key.data(), 1); }),
              "ML-DSA-65 public key has the wrong length");

    const Region at = region_of(s);
    const struct {
        const char* what;
        uint64_t offset;
        const char* error;
    } cases[] = {
        // The key reference block's kem_algorithm, which readers do not
        // check: its block no longer matches when the tables are loaded
        // again.
        {"key reference", 92, yalm::msg::kChangedAfterVerified},
        {"digest", at.table + 3, yalm::msg::kSignatureInvalid},
        {"trailer reserved", at.trailer + 6, yalm::msg::kSignatureInvalid},
        {"signature value", at.block + sig::FIXED_LEN + 17, yalm::msg::kSignatureInvalid},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes t = s;
        t[c.offset] ^= 1;
        write_file(dir.path("t.yalm"), t);
        YalmReader reader(dir.path("t.yalm"));
        EXPECT_EQ(error_of([&] { reader.verify_signature(signer().public_key.data(), signer().public_key.size()); }),
                  c.error);
    }
}

// A reader that verified the file reads only what was signed: bytes
// changed in place afterwards are refused when read (not returned), and the
// tail comes from the copy that was checked.
TEST(Signature, BytesChangedAfterTheCheckAreRefused) {
    TempDir dir;
    write_small(dir.path("s.yalm"), &signer());
    const Bytes s = read_file(dir.path("s.yalm"));
    const Region at = region_of(s);
    // No block kept: every read goes to the file (a reader that keeps them
    // would answer from the blocks it checked when it loaded the tables).
    YalmReader r(dir.path("s.yalm"));
    r.verify_signature(signer().public_key.data(), signer().public_key.size(), 0);
    r.set_secret_key(file_keys().secret_key.data());
    uint64_t s2 = 0;
    const auto before = r.query({}, s2);

    // The first row's id, in the first Section 1 chunk.
    Bytes t = s;
    const uint64_t id_at = r.row_group_offsets()[0].section1_offset + 8;
    t[id_at] ^= 0x40;
    write_file(dir.path("s.yalm"), t);
    EXPECT_EQ(error_of([&] { r.query({}, s2); }), yalm::msg::kChangedAfterVerified);
    EXPECT_EQ(error_of([&] { r.check_every_block(); }), yalm::msg::kChangedAfterVerified);

    // The region and the footer changed: the reader keeps the verified copy.
    t = s;
    for (uint64_t i = at.table; i < t.size(); ++i) t[i] ^= 0x5A;
    write_file(dir.path("s.yalm"), t);
    const auto after = r.query({}, s2);
    ASSERT_EQ(after.size(), before.size());
    for (size_t i = 0; i < after.size(); ++i) EXPECT_EQ(after[i].pqc_values, before[i].pqc_values);
    EXPECT_EQ(error_of([&] { r.check_every_block(); }), "");
}

// What a query returned, as text: rows, clear values and decrypted values.
std::string rows_text(const std::vector<YalmResultRow>& rows) {
    std::string out;
    for (const YalmResultRow& row : rows) {
        out += std::to_string(row.row_index) + ":";
        for (const YalmColValue& v : row.structural_values) {
            if (v.is_null) out += "null";
            else if (const auto* i = std::get_if<int32_t>(&v.value)) out += std::to_string(*i);
            else if (const auto* t = std::get_if<std::string>(&v.value)) out += "'" + *t + "'";
            else out += "?";
            out += ",";
        }
        for (size_t k = 0; k < row.pqc_values.size(); ++k)
            out += (row.pqc_missing.size() > k && row.pqc_missing[k] ? std::string("missing") : row.pqc_values[k]) +
                   ",";
        out += ";";
    }
    return out;
}

// Every byte of a signed file changed in place after a reader verified it:
// the reader's next query fails, or returns exactly what the signer wrote,
// clear values included (they are as authenticated as the rest). Bytes from
// the digest table on are served from the checked copy, so a sample of
// them is enough.
TEST(Signature, EveryByteChangedAfterTheCheckIsRefusedOrNeverSeen) {
    TempDir dir;
    const std::string path = dir.path("s.yalm");
    {
        const uint8_t key_id[YALM_KEY_ID_LEN] = {7};
        YalmWriter w(path,
                     make_schema({column("id", YalmColumnType::INT32), column("ssn", YalmColumnType::STRING, true, 16),
                                  column("name", YalmColumnType::STRING)}),
                     key_id, file_keys().public_key.data(), signed_with(&signer()));
        w.write_row_group(3, {pack_int32_column({1, 2, 3}), pack_string_column({"x", "yy", ""})},
                          {{"a", "b", "c"}}, {});
        w.write_row_group(2, {pack_int32_column({4, 5}), pack_string_column({"z", "w"})}, {{"d", "e"}}, {});
        w.finalize();
    }
    const Bytes original = read_file(path);
    const uint64_t table = region_of(original).table;
    std::string expected;
    {
        YalmReader r(path);
        r.verify_signature(signer().public_key.data(), signer().public_key.size());
        r.set_secret_key(file_keys().secret_key.data());
        uint64_t s2 = 0;
        expected = rows_text(r.query({}, s2));
    }
    ASSERT_NE(expected.find("'yy'"), std::string::npos);

    // Each case verifies anew: every 3rd byte before the table, every 37th
    // after. Readers keep no checked block, so that every query reads the
    // file (with blocks kept, a query of this small file never would).
    constexpr uint64_t kCoveredStride = 3, kRegionStride = 37;
    size_t cases = 0, refused = 0;
    for (uint64_t at = 0; at < original.size(); at += at < table ? kCoveredStride : kRegionStride) {
        write_file(path, original);
        YalmReader r(path);
        r.verify_signature(signer().public_key.data(), signer().public_key.size(), 0);
        r.set_secret_key(file_keys().secret_key.data());
        {
            std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
            f.seekp(static_cast<std::streamoff>(at));
            f.put(static_cast<char>(original[at] ^ 0xFF));
            ASSERT_TRUE(f.good());
        }
        ++cases;
        uint64_t s2 = 0;
        try {
            EXPECT_EQ(rows_text(r.query({}, s2)), expected) << "byte " << at;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), yalm::msg::kChangedAfterVerified) << "byte " << at;
            ++refused;
        }
    }
    // A full query reads every block before the table.
    EXPECT_GT(refused, cases / 2);

    // A reader that keeps the blocks it checked answers from them.
    write_file(path, original);
    YalmReader kept(path);
    kept.verify_signature(signer().public_key.data(), signer().public_key.size());
    kept.set_secret_key(file_keys().secret_key.data());
    Bytes changed = original;
    for (uint64_t i = 0; i < table; ++i) changed[i] ^= 0x33;
    write_file(path, changed);
    uint64_t s2 = 0;
    EXPECT_EQ(rows_text(kept.query({}, s2)), expected);
}

// The trailer of the digest table is checked on its own before anything is
// verified, with or without a verify key.
TEST(Signature, DamagedDigestTableIsRefused) {
    TempDir dir;
    write_small(dir.path("s.yalm"), &signer());
    const Bytes s = read_file(dir.path("s.yalm"));
    const Region at = region_of(s);
    const struct {
        const char* what;
        uint64_t offset;
        uint8_t value;
        const char* error;
    } cases[] = {
        {"table magic", at.trailer, 'X', yalm::msg::kDigestTableDamaged},
        {"digest algorithm", at.trailer + 4, 2, yalm::msg::kUnsupportedSignature},
        {"block size too small", at.trailer + 5, sig::MIN_BLOCK_LOG2 - 1, yalm::msg::kDigestTableDamaged},
        {"block size too large", at.trailer + 5, sig::MAX_BLOCK_LOG2 + 1, yalm::msg::kDigestTableDamaged},
        {"more blocks than the table", at.trailer + 5, sig::MIN_BLOCK_LOG2, yalm::msg::kDigestTableDamaged},
        {"covered length", at.trailer + 8, 0, yalm::msg::kDigestTableDamaged},
        {"digest count", at.trailer + 16, 2, yalm::msg::kDigestTableDamaged},
        {"algorithm of the earlier layout", at.block + 4, 1, yalm::msg::kUnsupportedSignature},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes t = s;
        t[c.offset] = c.value;
        write_file(dir.path("t.yalm"), t);
        EXPECT_EQ(error_of([&] { YalmReader reader(dir.path("t.yalm")); }), c.error);
    }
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
    YalmWriterOptions options;
    options.signing_key = signer().public_key.data();
    options.signing_key_len = signer().public_key.size();
    EXPECT_EQ(error_of([&] {
                  YalmWriter w(dir.path("w.yalm"), make_schema({column("id", YalmColumnType::INT32)}), key_id, nullptr,
                               options);
              }),
              "ML-DSA-65 secret key has the wrong length");
    EXPECT_FALSE(std::filesystem::exists(dir.path("w.yalm"))) << "refused before the file is touched";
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
