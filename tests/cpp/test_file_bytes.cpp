// The writer's bytes, pinned: files of several shapes (every column type,
// nullable columns, two slot widths, empty and full pages, an empty row
// group, a file without row groups) are written without a public key, so
// that the only random bytes are those of the file UUID, and every other
// byte is hashed. The digests are those of the writer before the codecs were
// reshaped; a change to any byte a writer makes fails here. Update them only
// with a deliberate change to the file format.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "test_support.h"
#include "yalm_writer.h"

namespace {

using yalm_test::Bytes;
using yalm_test::column;
using yalm_test::make_schema;
using yalm_test::read_file;
using yalm_test::TempDir;
using Type = YalmColumnType;

YalmSchema every_kind_schema() {
    return make_schema({column("i32", Type::INT32), column("i64", Type::INT64, false, 0, true),
                        column("f32", Type::FLOAT32), column("f64", Type::FLOAT64, false, 0, true),
                        column("str", Type::STRING), column("d", Type::DATE32),
                        column("nstr", Type::STRING, false, 0, true), column("secret", Type::STRING, true, 24),
                        column("wide", Type::INT64, true, 100)});
}

// One row group of `rows` rows, its values a function of the row and `seed`.
void write_group(YalmWriter& w, uint32_t rows, uint32_t seed) {
    std::vector<int32_t> i32, d;
    std::vector<int64_t> i64;
    std::vector<float> f32;
    std::vector<double> f64;
    std::vector<std::string> str, nstr, secret, wide;
    std::vector<bool> m1, m2, m3;
    for (uint32_t r = 0; r < rows; ++r) {
        i32.push_back(static_cast<int32_t>(r * 7 + seed) - 500);
        d.push_back(static_cast<int32_t>(18000 + r % 900));
        i64.push_back(int64_t{r} * 1000003 - 9);
        f32.push_back(static_cast<float>(r) * 0.25f - 3);
        f64.push_back(r / 3.0);
        str.push_back(std::string(r % 13, static_cast<char>('a' + r % 26)));
        nstr.push_back(std::to_string(r * seed));
        secret.push_back("v" + std::to_string(r));
        wide.push_back(std::string(r % 90, 'x'));
        m1.push_back(r % 3 != 0);
        m2.push_back(r % 5 != 1);
        m3.push_back(r % 7 != 2);
    }
    w.write_row_group(rows,
                      {pack_int32_column(i32), pack_int64_column(i64), pack_float32_column(f32),
                       pack_float64_column(f64), pack_string_column(str), pack_date32_column(d),
                       pack_string_column(nstr)},
                      {secret, wide}, {{}, m1, {}, m2, {}, {}, m3});
}

// SHA-256 (hex) of a finished file with the bytes that come from its random
// UUID zeroed: the UUID in the header, and the UUID's leading bytes at the
// start of every manifest entry's IV base.
std::string stable_digest(Bytes b) {
    std::memset(b.data() + offsetof(YalmFileHeader, file_uuid), 0, YALM_UUID_LEN);
    const YalmFooterHeader f = YalmFooterHeader::decode(b.data() + b.size() - YalmFooterHeader::SIZE);
    for (uint64_t k = 0; k < f.manifest_entry_count; ++k)
        std::memset(b.data() + f.manifest_offset + YALM_TABLE_COUNT_SIZE + k * YalmManifestEntry::SIZE +
                        offsetof(YalmManifestEntry, aes_iv_base),
                    0, yalm::YALM_UUID_PREFIX_LEN);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(b.data(), b.size(), md, &len, EVP_sha256(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
        out += hex[md[i] >> 4];
        out += hex[md[i] & 15];
    }
    return out;
}

TEST(FileBytes, EveryShapeKeepsItsBytes) {
    struct Case {
        std::vector<uint32_t> row_groups;
        const char* digest;
    };
    const Case cases[] = {
        {{}, "9844b5c7141095fc15a4e9365888051b908a0d85f10aed3c6506fba1ebb3923c"},
        {{0}, "9287cd602056103e42d4594455e9a20ae279c6b12afd29c437371a3a56a9c6ff"},
        {{1}, "cd7dd6b1f2d3a00d535cfde18363c747a132deb836bd369ebc22a85571e0bfe6"},
        {{5, 4096, 4097}, "3b70db48acb995763655864a2decb6455725ce0cf8609ad0305b68dd5b3843f6"},
        {{100000, 12345}, "91cedfe92cc33a53f42493cf4d9cb67cdbc38a4c293f8296b81c579be7b6ba91"},
        {{3, 0, 8191}, "40fdf3b8a61cf9a71d5912d9e9bcc2e302079914da327b6a633b125b21d0a037"},
    };
    TempDir dir;
    const uint8_t key_id[YALM_KEY_ID_LEN] = {1, 2, 3};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.row_groups.size());
        const std::string path = dir.path("shape.yalm");
        {
            YalmWriter w(path, every_kind_schema(), key_id, nullptr);
            uint32_t seed = 1;
            for (uint32_t rows : c.row_groups) write_group(w, rows, seed++);
            w.finalize();
        }
        EXPECT_EQ(stable_digest(read_file(path)), c.digest);
    }
}

}  // namespace
