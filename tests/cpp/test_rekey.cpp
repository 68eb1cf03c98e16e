// yalm::rekey at the core: what does not depend on the keys passes through
// byte for byte, and the input is never opened for writing.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "test_support.h"
#include "yalm_crypto.h"
#include "yalm_reader.h"
#include "yalm_rekey.h"
#include "yalm_writer.h"

using namespace yalm_test;
using Type = YalmColumnType;

namespace {

const uint8_t kOldKeyId[YALM_KEY_ID_LEN] = {1};
const uint8_t kNewKeyId[YALM_KEY_ID_LEN] = {2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2};
constexpr size_t kUuidAt = 8;  // in the file header
constexpr size_t kUuidLen = YALM_UUID_LEN;

void rekey_to_other_keys(const std::string& in, const std::string& out) {
    yalm::rekey(in, out, file_keys().secret_key.data(), other_keys().public_key.data(), kNewKeyId);
}

}  // namespace

// Without encrypted columns nothing depends on the key pair: the output is
// the input but for the UUID and the key ID, row groups of no rows included,
// whether its clear chunks are stored or compressed (shorter than they
// decode to).
class YalmRekeyCopy : public ::testing::TestWithParam<uint8_t> {};

TEST_P(YalmRekeyCopy, FileWithoutEncryptedColumnsIsCopiedButForUuidAndKeyId) {
    TempDir dir;
    const std::string in = dir.path("in.yalm"), out = dir.path("out.yalm");
    const YalmSchema schema = make_schema({column("n", Type::INT64, false, 0, true), column("s", Type::STRING)});
    {
        YalmWriterOptions options;
        options.compression.codec = GetParam();
        YalmWriter w(in, schema, kOldKeyId, file_keys().public_key.data(), options);
        for (uint32_t rows : {3u, 0u, 5000u}) {
            std::vector<int64_t> n(rows);
            std::vector<std::string> s(rows);
            std::vector<bool> valid(rows);
            for (uint32_t r = 0; r < rows; ++r) {
                n[r] = int64_t{r} * 1000003 - 7;
                s[r] = std::string(r % 5, 'a' + r % 26);
                valid[r] = r % 3 != 0;
            }
            w.write_row_group(rows, {pack_int64_column(n), pack_string_column(s)}, {}, {valid});
        }
        w.finalize();
    }
    rekey_to_other_keys(in, out);

    const Bytes a = read_file(in), b = read_file(out);
    ASSERT_EQ(a.size(), b.size());
    const size_t key_id_at = YalmFileHeader::SIZE + yalm::serialize_schema(schema).size() + 4;
    EXPECT_NE(0, std::memcmp(a.data() + kUuidAt, b.data() + kUuidAt, kUuidLen));
    EXPECT_EQ(0, std::memcmp(b.data() + key_id_at, kNewKeyId, YALM_KEY_ID_LEN));
    Bytes expected = a;
    std::memcpy(expected.data() + kUuidAt, b.data() + kUuidAt, kUuidLen);
    std::memcpy(expected.data() + key_id_at, kNewKeyId, YALM_KEY_ID_LEN);
    EXPECT_EQ(expected, b);
}

INSTANTIATE_TEST_SUITE_P(Codecs, YalmRekeyCopy, ::testing::Values(YALM_CODEC_STORED, YALM_CODEC_ZSTD));

// The output may not be the input: the writer would truncate it before a
// byte is read. Refused for the same path and for a link to it, before the
// output is created.
TEST(YalmRekey, OutputOntoTheInputIsRefused) {
    TempDir dir;
    const std::string in = dir.path("in.yalm");
    const YalmSchema schema = make_schema({column("id", Type::INT32), column("ssn", Type::STRING, true, 16)});
    {
        YalmWriter w(in, schema, kOldKeyId, file_keys().public_key.data());
        w.write_row_group(2, {pack_int32_column({1, 2})}, {{"a", "b"}}, {});
        w.finalize();
    }
    const Bytes before = read_file(in);
    std::filesystem::create_hard_link(in, dir.path("hard.yalm"));
    std::filesystem::create_symlink(in, dir.path("soft.yalm"));
    for (const std::string& out : {in, dir.path("hard.yalm"), dir.path("soft.yalm"), dir.path("./in.yalm")}) {
        EXPECT_EQ("Rekey output is the input file", error_of([&] { rekey_to_other_keys(in, out); })) << out;
        EXPECT_EQ(before, read_file(in));
    }
    // A missing input is the reader's error, and creates nothing.
    EXPECT_EQ("Cannot open: " + dir.path("none.yalm"),
              error_of([&] { rekey_to_other_keys(dir.path("none.yalm"), dir.path("out.yalm")); }));
    EXPECT_FALSE(std::filesystem::exists(dir.path("out.yalm")));
}
