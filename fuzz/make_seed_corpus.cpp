// Writes the fuzzer's seed corpus: small valid files covering every column
// type, nullable columns, two PQC columns, several row groups and a page
// boundary, plus the secret key they were written for
// (OUT_DIR/../fuzz-secret-key.bin), a signed one and its verify key
// (OUT_DIR/../fuzz-verify-key.bin); and copies of one of them damaged in
// ways only the layout shows (chunk lengths and columns, the schema's flags
// and type codes, row groups moved or renumbered), which the reader refuses.
//
// usage: yalm_fuzz_seed OUT_DIR
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "yalm_reader.h"
#include "yalm_writer.h"

namespace {

YalmColumnSchema column(const std::string& name, YalmColumnType type, bool pqc = false,
                        uint32_t width = 256, bool nullable = false) {
    YalmColumnSchema c;
    c.name = name;
    c.type = type;
    c.is_pqc_encrypted = pqc;
    c.max_value_bytes = pqc ? width : 0;
    c.nullable = nullable;
    return c;
}

YalmSchema make_schema(std::vector<YalmColumnSchema> cols) {
    YalmSchema s;
    s.columns = std::move(cols);
    s.column_count = static_cast<uint16_t>(s.columns.size());
    return s;
}

std::vector<std::string> strings(uint32_t n, const std::string& prefix) {
    std::vector<std::string> v;
    for (uint32_t i = 0; i < n; ++i) v.push_back(prefix + std::to_string(i));
    return v;
}

void write_all_types(const std::string& path, const uint8_t* pk, const std::vector<uint32_t>& groups,
                     const yalm::crypto::SigKeyPair* signer = nullptr,
                     const YalmCompression& compression = {}, const std::string& metadata = {}) {
    YalmSchema schema = make_schema({column("id", YalmColumnType::INT32),
                                     column("big", YalmColumnType::INT64),
                                     column("f32", YalmColumnType::FLOAT32),
                                     column("f64", YalmColumnType::FLOAT64),
                                     column("state", YalmColumnType::STRING),
                                     column("day", YalmColumnType::DATE32),
                                     column("ssn", YalmColumnType::STRING, true),
                                     column("note", YalmColumnType::STRING, true)});
    uint8_t key_id[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    YalmWriterOptions options;
    options.compression = compression;
    options.metadata.assign(metadata.begin(), metadata.end());
    if (signer) {
        options.signing_key = signer->secret_key.data();
        options.signing_key_len = signer->secret_key.size();
    }
    YalmWriter w(path, schema, key_id, pk, options);
    int32_t next_id = 0;
    for (uint32_t n : groups) {
        std::vector<int32_t> ids, days;
        std::vector<int64_t> bigs;
        std::vector<float> f32;
        std::vector<double> f64;
        for (uint32_t i = 0; i < n; ++i, ++next_id) {
            ids.push_back(next_id);
            days.push_back(19000 + next_id);
            bigs.push_back((int64_t{1} << 33) + next_id);
            f32.push_back(next_id * 0.5f);
            f64.push_back(next_id * 1.25);
        }
        std::vector<std::string> states(n, "CA");
        w.write_row_group(n,
                          {pack_int32_column(ids), pack_int64_column(bigs), pack_float32_column(f32),
                           pack_float64_column(f64), pack_string_column(states),
                           pack_date32_column(days)},
                          {strings(n, "ssn-"), strings(n, "n")}, {});
    }
    w.finalize();
}

// A page boundary (4097 rows) with narrow slots keeps the seed small enough
// for the fuzzer to mutate quickly. In page mode every fifth value is
// missing, and the pages are packed (compressed with `compression`) and
// sealed whole.
void write_page_boundary(const std::string& path, const uint8_t* pk, YalmPqcMode mode = YalmPqcMode::VALUE,
                         const YalmCompression& compression = {}) {
    YalmColumnSchema tag = column("tag", YalmColumnType::STRING, true, 8);
    tag.pqc_mode = mode;
    YalmSchema schema = make_schema({column("id", YalmColumnType::INT32), tag});
    uint8_t key_id[16] = {};
    YalmWriterOptions options;
    options.compression = compression;
    YalmWriter w(path, schema, key_id, pk, options);
    const uint32_t n = YALM_ROWS_PER_PAGE + 1;
    std::vector<int32_t> ids(n);
    std::vector<bool> presence;
    for (uint32_t i = 0; i < n; ++i) ids[i] = static_cast<int32_t>(i);
    if (mode == YalmPqcMode::PAGE)
        for (uint32_t i = 0; i < n; ++i) presence.push_back(i % 5 != 0);
    w.write_row_group(n, {pack_int32_column(ids)}, {strings(n, "t")}, {}, {presence});
    w.finalize();
}

// Every type nullable, with a null every third row, in row groups of 9 and
// 0 rows.
void write_nullable(const std::string& path, const uint8_t* pk, const YalmCompression& compression = {}) {
    YalmSchema schema = make_schema({column("id", YalmColumnType::INT32, false, 0, true),
                                     column("big", YalmColumnType::INT64, false, 0, true),
                                     column("f32", YalmColumnType::FLOAT32, false, 0, true),
                                     column("f64", YalmColumnType::FLOAT64, false, 0, true),
                                     column("state", YalmColumnType::STRING, false, 0, true),
                                     column("day", YalmColumnType::DATE32, false, 0, true),
                                     column("ssn", YalmColumnType::STRING, true, 16)});
    uint8_t key_id[16] = {};
    YalmWriterOptions options;
    options.compression = compression;
    YalmWriter w(path, schema, key_id, pk, options);
    for (uint32_t n : {9u, 0u}) {
        std::vector<int32_t> ids(n);
        std::vector<bool> valid(n);
        for (uint32_t i = 0; i < n; ++i) {
            ids[i] = static_cast<int32_t>(i);
            valid[i] = i % 3 != 1;
        }
        w.write_row_group(n,
                          {pack_int32_column(ids), pack_int64_column(std::vector<int64_t>(n, 1)),
                           pack_float32_column(std::vector<float>(n, 2.5f)),
                           pack_float64_column(std::vector<double>(n, 0.5)),
                           pack_string_column(std::vector<std::string>(n, "NY")), pack_date32_column(ids)},
                          {strings(n, "s")}, std::vector<std::vector<bool>>(6, valid));
    }
    w.finalize();
}

// Compressed chunks in blocks: one row group of a page and a few rows more,
// clear columns only (so the file stays small), an int and a string column
// nullable. With block bounds, the int and float columns carry them. Each
// block coding has a column: sorted ids (deltas), floats of few values and
// states (dictionaries), prices of two decimals (scaled integers).
void write_blocked(const std::string& path, const uint8_t* pk, const YalmCompression& compression) {
    YalmSchema schema = make_schema({column("id", YalmColumnType::INT32, false, 0, true),
                                     column("f64", YalmColumnType::FLOAT64),
                                     column("state", YalmColumnType::STRING, false, 0, true),
                                     column("price", YalmColumnType::FLOAT64)});
    uint8_t key_id[16] = {};
    YalmWriterOptions options;
    options.compression = compression;
    YalmWriter w(path, schema, key_id, pk, options);
    const uint32_t n = YALM_ROWS_PER_BLOCK + 5;
    std::vector<int32_t> ids(n);
    std::vector<double> f64(n), price(n);
    std::vector<std::string> states(n);
    std::vector<bool> valid(n);
    for (uint32_t i = 0; i < n; ++i) {
        ids[i] = static_cast<int32_t>(i);
        f64[i] = (i % 10) * 0.5;
        price[i] = static_cast<double>(i * 7919 % 100000) / 100.0;
        states[i] = i % 2 ? "NY" : "CA";
        valid[i] = i % 3 != 1;
    }
    w.write_row_group(n,
                      {pack_int32_column(ids), pack_float64_column(f64), pack_string_column(states),
                       pack_float64_column(price)},
                      {}, {valid, {}, valid, {}});
    w.finalize();
}

using Bytes = std::vector<uint8_t>;

Bytes read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_all(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Copies of the file at `path` (at least two row groups, the first with
// rows) with one layout damage each, written beside it as damaged-*.yalm.
void write_damaged(const std::string& path, const std::filesystem::path& out) {
    const Bytes original = read_all(path);
    YalmReader reader(path);
    const std::vector<YalmRGOffsetEntry> groups = reader.row_group_offsets();
    const uint64_t tail = reader.footer().offset_table_offset;
    const uint64_t chunk0 = groups[0].section1_offset;
    const uint64_t chunk0_len = YalmChunkPrefix::decode(original.data() + chunk0).byte_len;
    const uint64_t chunk1 = chunk0 + YalmChunkPrefix::SIZE + chunk0_len;
    const uint64_t chunk1_len = YalmChunkPrefix::decode(original.data() + chunk1).byte_len;
    // The first column's schema entry: name length, name, type, is_pqc,
    // max_value_bytes (4), nullable.
    const uint64_t col0 = reader.file_header().schema_offset + 2;
    const uint64_t col0_type = col0 + 1 + original[col0];

    using Edit = std::function<void(Bytes&)>;
    const auto chunk0_head = [chunk0](Bytes& b, uint16_t column_index, uint64_t byte_len) {
        YalmChunkPrefix head;
        head.column_index = column_index;
        head.byte_len = byte_len;
        head.encode(b.data() + chunk0);
    };
    const std::vector<std::pair<const char*, Edit>> damages = {
        {"chunk-length-short", [&](Bytes& b) { chunk0_head(b, 0, chunk0_len - 1); }},
        {"chunk-length-long", [&](Bytes& b) { chunk0_head(b, 0, chunk0_len + 1); }},
        {"chunk-column-changed", [&](Bytes& b) { chunk0_head(b, 1, chunk0_len); }},
        {"chunks-swapped",
         [&](Bytes& b) {
             const uint64_t end = chunk1 + YalmChunkPrefix::SIZE + chunk1_len;
             Bytes both(b.begin() + chunk1, b.begin() + end);
             both.insert(both.end(), b.begin() + chunk0, b.begin() + chunk1);
             std::copy(both.begin(), both.end(), b.begin() + chunk0);
         }},
        {"nullable-flag-flipped", [&](Bytes& b) { b[col0_type + 6] ^= 1; }},
        {"unknown-type-code", [&](Bytes& b) { b[col0_type] = 7; }},
        {"labels-swapped",
         [&](Bytes& b) {
             yalm::le::put_u32(b.data() + tail, 1);
             yalm::le::put_u32(b.data() + tail + YalmRGOffsetEntry::SIZE, 0);
         }},
        {"row-groups-swapped-labels-kept",
         [&](Bytes& b) {  // the first two row groups; the table stays in file order
             const uint64_t a = groups[0].file_byte_offset, m = groups[1].file_byte_offset;
             const uint64_t end = groups.size() > 2 ? groups[2].file_byte_offset : tail;
             Bytes moved(b.begin() + m, b.begin() + end);
             moved.insert(moved.end(), b.begin() + a, b.begin() + m);
             std::copy(moved.begin(), moved.end(), b.begin() + a);
             for (int k = 0; k < 2; ++k) {
                 YalmRGOffsetEntry e = groups[1 - k];
                 const uint64_t to = k == 0 ? a : a + (end - m);
                 const uint64_t from = e.file_byte_offset;
                 e.file_byte_offset = to;
                 e.section1_offset = to + (e.section1_offset - from);
                 e.section2_offset = to + (e.section2_offset - from);
                 e.encode(b.data() + tail + k * YalmRGOffsetEntry::SIZE);
             }
         }},
    };
    for (const auto& [name, edit] : damages) {
        Bytes image = original;
        edit(image);
        write_all((out / (std::string("damaged-") + name + ".yalm")).string(), image);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUT_DIR\n", argv[0]);
        return 2;
    }
    std::filesystem::path out(argv[1]);
    std::filesystem::create_directories(out);

    std::vector<uint8_t> pk(yalm::crypto::ML_KEM_768_PK_LEN), sk(yalm::crypto::ML_KEM_768_SK_LEN);
    yalm::crypto::kem_keygen(pk.data(), sk.data());
    {
        std::ofstream key(out.parent_path() / "fuzz-secret-key.bin", std::ios::binary | std::ios::trunc);
        key.write(reinterpret_cast<const char*>(sk.data()), static_cast<std::streamsize>(sk.size()));
    }
    const yalm::crypto::SigKeyPair signer = yalm::crypto::sig_keygen();
    {
        std::ofstream key(out.parent_path() / "fuzz-verify-key.bin", std::ios::binary | std::ios::trunc);
        key.write(reinterpret_cast<const char*>(signer.public_key.data()),
                  static_cast<std::streamsize>(signer.public_key.size()));
    }

    write_all_types((out / "seed-empty.yalm").string(), pk.data(), {});
    write_all_types((out / "seed-one-group.yalm").string(), pk.data(), {3});
    write_all_types((out / "seed-three-groups.yalm").string(), pk.data(), {5, 0, 7});
    write_page_boundary((out / "seed-page-boundary.yalm").string(), pk.data());
    write_all_types((out / "seed-plain.yalm").string(), nullptr, {4, 2});
    write_all_types((out / "seed-signed.yalm").string(), pk.data(), {3, 2}, &signer);
    write_nullable((out / "seed-nullable.yalm").string(), pk.data());
    // A metadata block between the key reference block and the row groups.
    write_all_types((out / "seed-metadata.yalm").string(), pk.data(), {3, 0}, nullptr, {},
                    R"({"user":{"k":"v"},"writer":{"library":"yalm-pqc","version":"0"}})");
    // Compressed clear chunks (version 2): zstd frames in the 40-row group,
    // chunks stored as they are where compressing does not pay.
    const YalmCompression zstd{YALM_CODEC_ZSTD, YALM_ZSTD_DEFAULT_LEVEL};
    write_all_types((out / "seed-compressed.yalm").string(), pk.data(), {40, 0, 3}, nullptr, zstd);
    write_nullable((out / "seed-nullable-compressed.yalm").string(), pk.data(), zstd);
    write_blocked((out / "seed-blocked-compressed.yalm").string(), pk.data(), zstd);
    // Blocks without their bounds (codecs 3 and 4), as written before
    // blocks carried them.
    YalmCompression unbounded = zstd;
    unbounded.block_statistics = false;
    write_blocked((out / "seed-blocked-unbounded.yalm").string(), pk.data(), unbounded);
    // Page mode, its pages stored and compressed.
    write_page_boundary((out / "seed-sealed-pages.yalm").string(), pk.data(), YalmPqcMode::PAGE);
    write_page_boundary((out / "seed-sealed-pages-compressed.yalm").string(), pk.data(), YalmPqcMode::PAGE, zstd);
    write_damaged((out / "seed-three-groups.yalm").string(), out);
    return 0;
}
