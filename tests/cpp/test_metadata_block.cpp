// The metadata block: written after the key reference block only when the
// writer is given a payload, read back as stored, each kind of damage
// refused with its own message, and kept by recovery, key rotation and
// signatures.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "id_secret_table.h"
#include "reader_test_support.h"
#include "yalm_journal.h"
#include "yalm_rekey.h"
#include "yalm_sign.h"
#include "yalm_utils.h"

namespace {

using namespace yalm_reader_test;
using id_secret_table::group;
using id_secret_table::schema;

const uint8_t kKeyId[YALM_KEY_ID_LEN] = {0x6d, 0x65, 0x74, 0x61};
const std::string kPayload = R"({"user":{"owner":"ops"}})";

// Fields of the packed records may sit at unaligned addresses: gtest's
// comparisons take references, so they get a copy.
template <typename T>
T val(T field) {
    return field;
}

Bytes payload_bytes() { return Bytes(kPayload.begin(), kPayload.end()); }

YalmWriterOptions with_metadata(YalmWriterOptions options = {}) {
    options.metadata = payload_bytes();
    return options;
}

// Where the key reference block and the metadata block of schema() start.
uint64_t key_ref_at() { return YalmFileHeader::SIZE + yalm::serialize_schema(schema()).size(); }
uint64_t metadata_at() { return key_ref_at() + YalmKeyRefBlock::SIZE; }

void write_two_groups(const std::string& path, const YalmWriterOptions& options) {
    YalmWriter w(path, schema(), kKeyId, file_keys().public_key.data(), options);
    for (const RowGroupInput& g : {group(0, 10), group(10, 5)}) w.write_row_group(g.rows, g.structural, g.pqc, g.validity);
    w.finalize();
}

Bytes metadata_of(const std::string& path, const uint8_t* verify_key = nullptr) {
    YalmReader reader(path);
    if (verify_key) reader.verify_signature(verify_key, yalm::crypto::ML_DSA_65_PK_LEN);
    return reader.metadata();
}

}  // namespace

// The block sits between the key reference block and row group 0, which
// starts where it ends; the rows read are those of the file without it.
TEST(MetadataBlock, WrittenAfterTheKeyReferenceAndReadBack) {
    TempDir dir;
    const std::string with = dir.path("with.yalm"), without = dir.path("without.yalm");
    write_two_groups(with, with_metadata());
    write_two_groups(without, {});
    const Bytes f = read_file(with);

    const uint64_t block_len = YalmMetadataHeader::SIZE + kPayload.size();
    EXPECT_EQ(val(YalmKeyRefBlock::decode(f.data() + key_ref_at()).metadata_len), block_len);
    const YalmMetadataHeader h = YalmMetadataHeader::decode(f.data() + metadata_at());
    EXPECT_EQ(val(h.magic), YALM_METADATA_MAGIC);
    EXPECT_EQ(Bytes(f.begin() + metadata_at(), f.begin() + metadata_at() + 4), (Bytes{'M', 'E', 'T', 'A'}));
    EXPECT_EQ(val(h.version), YALM_METADATA_VERSION);
    EXPECT_EQ(val(h.payload_len), kPayload.size());
    EXPECT_EQ(val(h.payload_crc), yalm::crc32(reinterpret_cast<const uint8_t*>(kPayload.data()), kPayload.size()));

    YalmReader reader(with);
    EXPECT_EQ(reader.metadata(), payload_bytes());
    EXPECT_EQ(reader.row_group_offsets().front().file_byte_offset, metadata_at() + block_len);
    EXPECT_EQ(reader.describe().metadata, block_len);
    EXPECT_EQ(YalmReader(without).row_group_offsets().front().file_byte_offset, metadata_at());
    const auto rows_of = [](const std::string& p) {
        YalmReader r(p);
        r.set_secret_key(file_keys().secret_key.data());
        uint64_t section2_bytes = 0;
        std::vector<std::pair<int32_t, std::string>> rows;
        for (const YalmResultRow& row : r.query({}, section2_bytes))
            rows.emplace_back(row.int32_values.at(0), row.pqc_values.at(0));
        return rows;
    };
    EXPECT_EQ(rows_of(with), rows_of(without));
    EXPECT_EQ(rows_of(with).size(), 15u);
    EXPECT_TRUE(YalmReader(without).metadata().empty());
    EXPECT_EQ(YalmReader(without).describe().metadata, 0u);
}

// Each damage is refused when the file is opened, with its own message.
TEST(MetadataBlock, DamageIsRefusedByName) {
    TempDir dir;
    const std::string path = dir.path("t.yalm");
    write_two_groups(path, with_metadata());
    const Bytes good = read_file(path);
    const uint64_t kr_len_at = key_ref_at() + 24;  // metadata_len in the key reference block
    const uint64_t at = metadata_at();
    const uint64_t len = YalmMetadataHeader::SIZE + kPayload.size();
    const struct {
        const char* what;
        std::function<void(Bytes&)> damage;
        const char* error;
    } cases[] = {
        {"announced past the end", [&](Bytes& b) { yalm::le::put_u64(b.data() + kr_len_at, b.size()); },
         msg::kMetadataPastEnd},
        {"shorter than its header", [&](Bytes& b) { yalm::le::put_u64(b.data() + kr_len_at, 8); },
         msg::kMetadataLength},
        {"magic", [&](Bytes& b) { b[at] ^= 1; }, msg::kBadMetadataMagic},
        {"version", [&](Bytes& b) { yalm::le::put_u16(b.data() + at + 4, 2); }, msg::kUnsupportedMetadataVersion},
        {"payload length", [&](Bytes& b) { yalm::le::put_u64(b.data() + at + 8, kPayload.size() - 1); },
         msg::kMetadataLength},
        {"ends before row group 0",
         [&](Bytes& b) {
             yalm::le::put_u64(b.data() + kr_len_at, len - 1);
             yalm::le::put_u64(b.data() + at + 8, kPayload.size() - 1);
         },
         msg::kMetadataLength},
        {"payload byte", [&](Bytes& b) { b[at + YalmMetadataHeader::SIZE + 3] ^= 0x20; }, msg::kMetadataChecksum},
        {"CRC", [&](Bytes& b) { b[at + 16] ^= 1; }, msg::kMetadataChecksum},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes b = good;
        c.damage(b);
        write_file(path, b);
        EXPECT_EQ(error_of([&] { YalmReader r(path); }), c.error);
    }
}

// Recovery keeps the head as written, the block with it: the recovered file
// is the finished one, with or without row groups.
TEST(MetadataBlock, RecoveryKeepsTheBlock) {
    TempDir dir;
    const std::string path = dir.path("t.yalm");
    YalmWriter writer(path, schema(), kKeyId, file_keys().public_key.data(), with_metadata(journalled(path, false)));
    const auto crash_copy = [&](const std::string& name) {
        const std::string copy = dir.path(name);
        std::filesystem::copy_file(path, copy);
        std::filesystem::copy_file(path + yalm::kJournalSuffix, copy + yalm::kJournalSuffix);
        return copy;
    };
    const std::string empty = crash_copy("empty.yalm");
    const RowGroupInput g = group(0, 10);
    writer.write_row_group(g.rows, g.structural, g.pqc, g.validity);
    const std::string one = crash_copy("one.yalm");
    writer.finalize();

    yalm::recover_file(one, one + yalm::kJournalSuffix);
    EXPECT_EQ(read_file(one), read_file(path));
    yalm::recover_file(empty, empty + yalm::kJournalSuffix);
    EXPECT_EQ(metadata_of(empty), payload_bytes());
    EXPECT_EQ(YalmReader(empty).total_rows(), 0u);
}

// A rotated copy carries the same block, at the same place.
TEST(MetadataBlock, RekeyKeepsTheBlock) {
    TempDir dir;
    const std::string in = dir.path("in.yalm"), out = dir.path("out.yalm");
    write_two_groups(in, with_metadata());
    const uint8_t new_key_id[YALM_KEY_ID_LEN] = {9};
    yalm::rekey(in, out, file_keys().secret_key.data(), other_keys().public_key.data(), new_key_id);
    const Bytes a = read_file(in), b = read_file(out);
    ASSERT_EQ(a.size(), b.size());
    const uint64_t block_end = metadata_at() + YalmMetadataHeader::SIZE + kPayload.size();
    EXPECT_EQ(Bytes(a.begin() + key_ref_at() + 20, a.begin() + block_end),
              Bytes(b.begin() + key_ref_at() + 20, b.begin() + block_end));
    EXPECT_EQ(metadata_of(out), payload_bytes());
}

// The signature covers the block: a payload changed with its CRC made good
// still opens unverified, and is refused once the file is verified.
TEST(MetadataBlock, SignatureCoversTheBlock) {
    TempDir dir;
    const std::string path = dir.path("s.yalm");
    const yalm::crypto::SigKeyPair signer = yalm::crypto::sig_keygen();
    YalmWriterOptions options = with_metadata();
    options.signing_key = signer.secret_key.data();
    options.signing_key_len = signer.secret_key.size();
    write_two_groups(path, options);
    EXPECT_EQ(metadata_of(path, signer.public_key.data()), payload_bytes());

    Bytes b = read_file(path);
    const uint64_t payload_at = metadata_at() + YalmMetadataHeader::SIZE;
    b[payload_at + 10] ^= 0x01;
    yalm::le::put_u32(b.data() + metadata_at() + 16, yalm::crc32(b.data() + payload_at, kPayload.size()));
    write_file(path, b);
    EXPECT_NE(metadata_of(path), payload_bytes());
    EXPECT_EQ(error_of([&] { metadata_of(path, signer.public_key.data()); }), msg::kChangedAfterVerified);
}
