// Compressed clear columns (files of major version 2): every type read back
// as written uncompressed, with the same statistics; the writer's rules; and
// damaged compressed chunks, hostile frames included, refused before the
// reader allocates what they claim.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <zstd.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "reader_test_support.h"
#include "yalm_compression.h"
#include "yalm_messages.h"
#include "yalm_reader.h"
#include "yalm_writer.h"

namespace {

using namespace yalm_reader_test;
namespace msg = yalm::msg;

// The third field is left to its default here. With it, the fixed-width chunks of the 5000-row
// group come out as BLOCKS with BOUNDS, which the flag checks below rely on.
const YalmCompression kZstd{YALM_CODEC_ZSTD, YALM_ZSTD_DEFAULT_LEVEL};
// Without each block's bounds (chunks coded BLOCKS alone).
const YalmCompression kZstdWithoutBounds{YALM_CODEC_ZSTD, YALM_ZSTD_DEFAULT_LEVEL, false};

// Every clear type, each also nullable, and an encrypted column with missing
// values: row groups of 5000 rows (two pages), 0 and 2 rows.
YalmSchema every_type_schema() {
    // Column order matters to the tests, which address columns by number: 0 to 5 are the plain
    // columns i32, i64, f32, f64, str and day, 6 to 11 the same types made nullable, and 12 is the
    // encrypted one. So column 4 is "str" and column 11 is "day?".
    std::vector<YalmColumnSchema> cols;
    for (bool nullable : {false, true}) {
        const std::string suffix = nullable ? "?" : "";
        for (auto [name, type] : std::vector<std::pair<std::string, YalmColumnType>>{
                 {"i32", YalmColumnType::INT32}, {"i64", YalmColumnType::INT64},
                 {"f32", YalmColumnType::FLOAT32}, {"f64", YalmColumnType::FLOAT64},
                 {"str", YalmColumnType::STRING}, {"day", YalmColumnType::DATE32}}) {
            YalmColumnSchema c = column(name + suffix, type);
            c.nullable = nullable;
            cols.push_back(c);
        }
    }
    cols.push_back(column("secret", YalmColumnType::STRING, true, 16));
    return make_schema(cols);
}

// Values for every_type_schema(), in its column order. They are computed from the row number
// alone, so repeated calls give equal input and files written from separate calls can be compared.
std::vector<RowGroupInput> every_type_groups() {
    std::vector<RowGroupInput> groups;
    for (uint32_t rows : {5000u, 0u, 2u}) {
        RowGroupInput in;
        in.rows = rows;
        std::vector<int32_t> i32, day;
        std::vector<int64_t> i64;
        std::vector<float> f32;
        std::vector<double> f64;
        std::vector<std::string> str, secret;
        std::vector<bool> valid, present;
        for (uint32_t r = 0; r < rows; ++r) {
            // Runs from -6 to 6, so negative values are covered. The later equality with 3 matches
            // rows where r % 13 is 9, such as 9 and 22, and nothing in the 2-row group, whose
            // values are -6 and -5.
            i32.push_back(static_cast<int32_t>(r % 13) - 6);
            // Outgrows 32 bits at once: row 1 already holds 3000000007, above the largest int32,
            // so a column cut to 32 bits would not compare equal.
            i64.push_back(int64_t{r} * 3000000007LL);
            f32.push_back(static_cast<float>(r % 17) * 0.25f);
            // Every fifth row is infinite. Infinity equals itself, unlike NaN, so the plain
            // equality checks on the values read back still work.
            f64.push_back(r % 5 == 0 ? INFINITY : r / 7.0);
            str.push_back(r % 3 == 0 ? "" : "value " + std::to_string(r % 40));
            day.push_back(19000 + static_cast<int32_t>(r % 31));
            secret.push_back("s" + std::to_string(r));
            // Row 1 is null and row 0 is not, so even the 2-row group holds both kinds of cell.
            // The encrypted column's gaps follow a different pattern (rows 2, 11, 20 and so on),
            // so the two cannot be confused.
            valid.push_back(r % 4 != 1);
            present.push_back(r % 9 != 2);
        }
        // The first pass fills the six non-nullable columns and the second the six nullable ones,
        // with the same data. Only the validity differs between them.
        for (int copy = 0; copy < 2; ++copy) {
            in.structural.push_back(pack_int32_column(i32));
            in.structural.push_back(pack_int64_column(i64));
            in.structural.push_back(pack_float32_column(f32));
            in.structural.push_back(pack_float64_column(f64));
            in.structural.push_back(pack_string_column(str));
            in.structural.push_back(pack_date32_column(day));
        }
        // One entry for each clear column, in the order of `structural`: six empty ones for the
        // columns that cannot be null, then six copies of `valid`. In the group of 0 rows the
        // copies are empty too.
        in.validity = std::vector<std::vector<bool>>(6, std::vector<bool>());
        for (int c = 0; c < 6; ++c) in.validity.push_back(valid);
        in.pqc = {secret};
        in.pqc_presence = {present};
        groups.push_back(in);
    }
    return groups;
}

// No predicates, so the rows of all groups come back. The secret key is set because the schema has
// an encrypted column whose values are compared as well. The number that query() puts in `s2` is
// not looked at.
std::vector<YalmResultRow> read_all(const std::string& path) {
    YalmReader reader(path);
    reader.set_secret_key(file_keys().secret_key.data());
    uint64_t s2 = 0;
    return reader.query({}, s2);
}

// The coding flags of each clear chunk of every row group of a version-2 file.
std::vector<uint8_t> chunk_codecs(const std::string& path) {
    // The headers are decoded from the raw file, while the reader supplies just the section
    // offsets and the number of clear columns. Flags are listed group by group and, within a
    // group, column by column.
    const Bytes file = read_file(path);
    YalmReader reader(path);
    std::vector<uint8_t> codecs;
    for (const YalmRGOffsetEntry& oe : reader.row_group_offsets()) {
        uint64_t pos = oe.section1_offset;
        for (uint16_t k = 0; k < reader.schema().structural_count(); ++k) {
            const YalmChunkPrefix head = YalmChunkPrefix::decode(file.data() + pos);
            codecs.push_back(YalmChunkCoding::decode(file.data() + pos + YalmChunkPrefix::SIZE).flags);
            // `byte_len` counts the coding header as well as the stored bytes, so adding the
            // prefix alone lands on the next chunk's prefix. Adding the coding size too would
            // overshoot.
            pos += YalmChunkPrefix::SIZE + head.byte_len;
        }
    }
    return codecs;
}

TEST(CompressedFiles, EveryTypeReadsBackAsWrittenUncompressedWithTheSameStatistics) {
    TempDir dir;
    const std::string plain = dir.path("plain.yalm"), packed = dir.path("packed.yalm"),
                      unbounded = dir.path("unbounded.yalm");
    // The same rows go into three files that differ only in their compression. The uncompressed
    // one is the reference for values, statistics and query results.
    write_table(plain, every_type_schema(), every_type_groups());
    write_table(packed, every_type_schema(), every_type_groups(), kZstd);
    write_table(unbounded, every_type_schema(), every_type_groups(), kZstdWithoutBounds);

    const std::vector<YalmResultRow> want = read_all(plain);
    for (const std::string* file : {&packed, &unbounded}) {
    const std::vector<YalmResultRow> got = read_all(*file);
    // 5000 + 0 + 2 rows: the empty group adds none and must not upset the row numbers of the group
    // after it.
    ASSERT_EQ(got.size(), 5002u);
    for (size_t i = 0; i < want.size(); ++i) {
        ASSERT_EQ(got[i].row_index, want[i].row_index);
        ASSERT_EQ(got[i].pqc_values, want[i].pqc_values);
        ASSERT_EQ(got[i].pqc_missing, want[i].pqc_missing);
        ASSERT_EQ(got[i].structural_values.size(), 12u);
        for (size_t c = 0; c < 12; ++c) {
            ASSERT_EQ(got[i].structural_values[c].is_null, want[i].structural_values[c].is_null) << i << " " << c;
            ASSERT_EQ(got[i].structural_values[c].value, want[i].structural_values[c].value) << i << " " << c;
        }
    }
    }

    // Fresh readers without a secret key: the headers, statistics and offsets compared next are
    // available as soon as the file is open. The key is set further down, before the queries.
    YalmReader r1(plain), r2(packed), r3(unbounded);
    EXPECT_EQ(r1.file_header().version_major, 1);
    EXPECT_EQ(r1.file_header().version_minor, 1);
    EXPECT_EQ(r2.file_header().version_major, YALM_VERSION_MAJOR_COMPRESSED);
    EXPECT_EQ(r2.file_header().version_minor, YALM_VERSION_MINOR_COMPRESSED);
    ASSERT_EQ(r1.stats().size(), r2.stats().size());
    for (size_t k = 0; k < r1.stats().size(); ++k) {
        // Entries are compared in their encoded form, so a difference in any encoded byte shows,
        // whichever field it belongs to.
        uint8_t a[YalmRGStatEntry::SIZE], b[YalmRGStatEntry::SIZE];
        r1.stats()[k].encode(a);
        r2.stats()[k].encode(b);
        EXPECT_EQ(0, std::memcmp(a, b, sizeof(a))) << k;
    }
    // The big group's chunks are coded in blocks (fixed-width columns with
    // each block's bounds, strings without), the 2-row group's stored.
    const std::vector<uint8_t> codecs = chunk_codecs(packed);
    // 3 groups of 12 clear columns. The encrypted column has no chunk in this section, and the
    // empty group still has a chunk for each of its clear columns.
    ASSERT_EQ(codecs.size(), 36u);
    constexpr uint8_t B = YALM_CHUNK_BLOCKS | YALM_CHUNK_BOUNDS, T = YALM_CHUNK_BLOCKS;
    // The strings sit at positions 4 and 10, once plain and once nullable. Being nullable does not
    // change a chunk's flags.
    EXPECT_EQ(std::vector<uint8_t>(codecs.begin(), codecs.begin() + 12),
              (std::vector<uint8_t>{B, B, B, B, T, B, B, B, B, B, T, B}));
    // Two groups of 12 chunks come before index 24, so this is the 2-row group. A flag byte of 0
    // means the chunk's bytes are stored as they are, although the file is a compressed one.
    EXPECT_EQ(std::vector<uint8_t>(codecs.begin() + 24, codecs.end()), std::vector<uint8_t>(12, 0));
    const std::vector<uint8_t> unbounded_codecs = chunk_codecs(unbounded);
    // With bounds switched off, the fixed-width chunks carry the same flags as the strings, so all
    // twelve are equal.
    EXPECT_EQ(std::vector<uint8_t>(unbounded_codecs.begin(), unbounded_codecs.begin() + 12), std::vector<uint8_t>(12, T));
    // The distance between the two section offsets is the space the first group's clear chunks
    // take. The data repeats heavily, so compression has to bring it below a third of the plain
    // size.
    EXPECT_LT(r2.row_group_offsets()[0].section2_offset - r2.row_group_offsets()[0].section1_offset,
              (r1.row_group_offsets()[0].section2_offset - r1.row_group_offsets()[0].section1_offset) / 3);

    // An equality that statistics and the scan both answer.
    uint64_t s2 = 0;
    // Keys are needed from here on, since matching rows are returned with their encrypted column
    // too.
    r1.set_secret_key(file_keys().secret_key.data());
    r2.set_secret_key(file_keys().secret_key.data());
    r3.set_secret_key(file_keys().secret_key.data());
    // Column 11 is the nullable date, so its query also has to treat null cells alike in both
    // files. Date 19005 stands at rows where r % 31 is 5; of these, row 5 is null and row 36 is
    // not.
    EXPECT_EQ(row_indexes(r2.query({eq(0, 3)}, s2)), row_indexes(r1.query({eq(0, 3)}, s2)));
    EXPECT_EQ(row_indexes(r2.query({eq(11, 19005)}, s2)), row_indexes(r1.query({eq(11, 19005)}, s2)));
    EXPECT_EQ(row_indexes(r3.query({eq(0, 3)}, s2)), row_indexes(r1.query({eq(0, 3)}, s2)));
    EXPECT_EQ(row_indexes(r3.query({eq(11, 19005)}, s2)), row_indexes(r1.query({eq(11, 19005)}, s2)));
}

// The compression is an option of the writer's construction, checked before
// the file is touched.
TEST(CompressedFiles, WriterRefusesACompressionItCannotWrite) {
    TempDir dir;
    const YalmSchema schema = make_schema({column("id", YalmColumnType::INT32)});
    const uint8_t key_id[YALM_KEY_ID_LEN] = {};
    const std::string path = dir.path("t.yalm");
    // Builds a writer with the given compression and returns the error it raises. No public key is
    // passed, because the schema has no encrypted column.
    const auto writer_error = [&](const YalmCompression& compression) {
        YalmWriterOptions options;
        options.compression = compression;
        return error_of([&] { YalmWriter(path, schema, key_id, nullptr, options); });
    };
    // One above the highest level, with a codec that is known, so the level is the only thing
    // wrong.
    EXPECT_EQ(writer_error({YALM_CODEC_ZSTD, YALM_ZSTD_MAX_LEVEL + 1}),
              msg::compression_level_out_of_range(YALM_ZSTD_MAX_LEVEL + 1, YALM_ZSTD_MIN_LEVEL, YALM_ZSTD_MAX_LEVEL));
    // The level 3 is not at fault here. The message carries the codec's number as text, since an
    // unknown codec has no name to show.
    EXPECT_EQ(writer_error({7, 3}), msg::unknown_compression("7"));
    // Holds after both refused constructions above: neither left even an empty file at the path.
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_EQ(error_of([] { yalm::compression::named_compression("lz4", 1); }), msg::unknown_compression("lz4"));
    // The zstd library itself reads level 0 as "use the default", but here it lies below the
    // lowest level and is refused.
    EXPECT_EQ(error_of([] { yalm::compression::named_compression("zstd", 0); }),
              msg::compression_level_out_of_range(0, YALM_ZSTD_MIN_LEVEL, YALM_ZSTD_MAX_LEVEL));

    YalmWriterOptions options;
    // The highest level itself is accepted, so the range includes its upper end. The path is the
    // one the refused writers were given, which they left free.
    options.compression = yalm::compression::named_compression("zstd", YALM_ZSTD_MAX_LEVEL);
    YalmWriter writer(path, schema, key_id, nullptr, options);
    writer.write_row_group(1, {pack_int32_column({1})}, {}, {});
    writer.finalize();
    EXPECT_EQ(YalmReader(path).file_header().version_major, YALM_VERSION_MAJOR_COMPRESSED);
}

// Chunks compressed ahead by a row group builder (on its helper thread, as
// each column arrives) give the very bytes and statistics the writer makes
// itself; input the writer refuses gets no chunk ahead, and the writer's
// own error.
TEST(CompressedFiles, ChunksCompressedAheadGiveTheBytesTheWriterMakes) {
    TempDir dir;
    const YalmSchema schema = every_type_schema();
    const std::vector<RowGroupInput> groups = every_type_groups();
    const std::string own = dir.path("own.yalm"), ahead = dir.path("ahead.yalm");
    // The reference file: write_table() gets the same groups and the same compression that the
    // builder gets below.
    write_table(own, schema, groups, kZstd);

    // Passed to both writers made in this test. The comparison covers chunk bytes and statistics
    // entries and not whole files, so nothing below depends on this identifier matching the one in
    // the reference file.
    const uint8_t key_id[YALM_KEY_ID_LEN] = {0x6b, 0x65, 0x79, 0x2d, 0x69, 0x64};
    YalmWriterOptions options;
    options.compression = kZstd;
    // Row group `g` through a builder, its clear column `s` given `data`.
    const auto build = [&](YalmWriter& writer, const RowGroupInput& g, size_t changed = SIZE_MAX, Bytes data = {}) {
        YalmRowGroupBuilder builder = writer.begin(g.rows);
        // `c` counts schema columns, `s` clear ones and `p` encrypted ones, because the group
        // keeps clear and encrypted data in separate lists. With the default `changed` of SIZE_MAX
        // no column matches, and the group goes in as it is.
        for (size_t c = 0, s = 0, p = 0; c < schema.columns.size(); ++c) {
            if (schema.columns[c].is_pqc_encrypted) {
                builder.add_encrypted(c, g.pqc[p], g.pqc_presence[p]);
                ++p;
                continue;
            }
            builder.add_clear(c, s == changed ? data : g.structural[s], g.validity[s]);
            ++s;
        }
        builder.finish();
    };
    {
        // The inner scope ends the writer's life before the file is opened for reading. finalize()
        // has to come first, after the last group.
        YalmWriter writer(ahead, schema, key_id, file_keys().public_key.data(), options);
        for (const RowGroupInput& g : groups) build(writer, g);
        writer.finalize();
    }
    // No secret key is needed for these two: the clear chunks and the statistics are compared
    // without decrypting anything.
    YalmReader a(own), b(ahead);
    ASSERT_EQ(a.row_group_offsets().size(), groups.size());
    for (size_t i = 0; i < groups.size(); ++i)
        EXPECT_EQ(a.structural_chunk_bytes(i), b.structural_chunk_bytes(i)) << i;
    // The statistics entries worked out beside the chunks are the writer's own.
    ASSERT_EQ(a.stats().size(), b.stats().size());
    for (size_t k = 0; k < a.stats().size(); ++k) {
        uint8_t x[YalmRGStatEntry::SIZE], y[YalmRGStatEntry::SIZE];
        a.stats()[k].encode(x);
        b.stats()[k].encode(y);
        EXPECT_EQ(Bytes(x, x + sizeof x), Bytes(y, y + sizeof y)) << k;
    }
    // Checks that the file built ahead is readable as a whole, its encrypted column included, and
    // not just equal in the parts compared above.
    EXPECT_EQ(read_all(ahead).size(), 5002u);

    // Not one value per row, and not string cells, in a row group of enough
    // rows for work ahead.
    YalmWriter writer(dir.path("refused.yalm"), schema, key_id, file_keys().public_key.data(), options);
    // The 5000-row group. The others have 0 and 2 rows, too few for the work ahead that this part
    // is about.
    const RowGroupInput& big = groups[0];
    // Four values take 16 bytes, where 5000 rows of int32 need 20000. Both numbers appear in the
    // expected message.
    const Bytes four = pack_int32_column({1, 2, 3, 4});
    EXPECT_EQ(error_of([&] { build(writer, big, 0, four); }),
              msg::structural_bytes_mismatch("i32", four.size(), big.rows, big.rows * 4));
    // Clear column 4 is "str". Two well-formed cells still do not make one cell for each of the
    // 5000 rows.
    EXPECT_EQ(error_of([&] { build(writer, big, 4, pack_string_column({"a", "b"})); }),
              msg::structural_not_strings("str", big.rows));
    // The same writer goes on after two refused groups. The final count of 5000 rows shows that
    // neither of them left rows behind in the file.
    build(writer, big);
    writer.finalize();
    EXPECT_EQ(read_all(dir.path("refused.yalm")).size(), big.rows);
}

// ---------------------------------------------------------------------------
// Damaged compressed chunks. The file has one clear column, so its chunk is
// the last in Section 1 and may be rewritten at any length up to Section 2.
// ---------------------------------------------------------------------------

long peak_rss_kib_now() {
    // The peak of resident memory, in KiB on Linux. It never falls when memory is freed, so a
    // large buffer that was filled and released between two readings still shows in their
    // difference.
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// A zstd frame of one RLE block of 128 KiB of 'A', whose header declares
// `content_size` (8-byte field) and a checksum (the 4 bytes after the
// block, zero: never reached, the block alone is past any decoded length
// below 128 KiB).
Bytes rle_frame(uint64_t content_size) {
    // The last byte is the frame descriptor: its top two bits ask for the 8-byte size, the next
    // marks a single segment, and bit 2 announces a checksum. Together with what follows, the
    // whole frame is 21 bytes long.
    Bytes f = {0x28, 0xB5, 0x2F, 0xFD, 0xE4};  // magic; single segment, 8-byte content size, checksum
    for (int i = 0; i < 8; ++i) f.push_back(static_cast<uint8_t>(content_size >> (8 * i)));
    // Bit 0 marks the last block, bits 1 and 2 hold the type (1 is RLE) and the size starts at bit
    // 3. That gives 0x100003, written low byte first as 03 00 10.
    const uint32_t block = 1u | (1u << 1) | (uint32_t{128 * 1024} << 3);  // last, RLE, 128 KiB
    for (int i = 0; i < 3; ++i) f.push_back(static_cast<uint8_t>(block >> (8 * i)));
    // An RLE block stores its byte once and repeats it on decoding, so this single byte stands for
    // 131072.
    f.push_back('A');
    f.insert(f.end(), 4, 0);
    return f;
}

// `content` as one frame with its content size, and with its checksum
// unless `checksum` is false, as the writer makes frames.
Bytes frame_of(const Bytes& content, bool checksum = true) {
    ZSTD_CCtx* ctx = ZSTD_createCCtx();
    // The checksum is a parameter of the context, which is why ZSTD_compress2() is used instead of
    // the simpler one-call function. The content size is in the header by default, as the whole
    // input is known at once.
    ZSTD_CCtx_setParameter(ctx, ZSTD_c_checksumFlag, checksum ? 1 : 0);
    // ZSTD_compressBound() gives the largest size a frame of this content can take, so the output
    // fits whatever the data. The resize afterwards cuts the buffer to the length actually
    // written.
    Bytes frame(ZSTD_compressBound(content.size()));
    frame.resize(ZSTD_compress2(ctx, frame.data(), frame.size(), content.data(), content.size()));
    ZSTD_freeCCtx(ctx);
    return frame;
}

// Where a chunk lies in the file image and what it held when written. The damage cases start from
// these values and never from an image already damaged.
struct ChunkSite {
    uint64_t at;       // the chunk prefix
    uint64_t room;     // bytes from the prefix to Section 2
    YalmChunkCoding coding;
    Bytes stored;
};

ChunkSite chunk_site(const Bytes& file, const YalmRGOffsetEntry& oe) {
    ChunkSite s;
    s.at = oe.section1_offset;
    // Reaches up to Section 2 only because the files used here have a single clear column. With
    // more, the room would take in the chunks that follow.
    s.room = oe.section2_offset - s.at;
    const YalmChunkPrefix head = YalmChunkPrefix::decode(file.data() + s.at);
    s.coding = YalmChunkCoding::decode(file.data() + s.at + YalmChunkPrefix::SIZE);
    const uint64_t from = s.at + YalmChunkPrefix::SIZE + YalmChunkCoding::SIZE;
    // The coding header is part of `byte_len` but not of `stored`, so its size is taken off.
    // `stored` therefore starts at the block index, or at the values themselves in a chunk that is
    // not blocked.
    s.stored.assign(file.begin() + from, file.begin() + from + head.byte_len - YalmChunkCoding::SIZE);
    return s;
}

// The chunk rewritten with `coding` and `stored`, `byte_len` as given
// (default: what they take).
void put_chunk(Bytes& file, const ChunkSite& s, const YalmChunkCoding& coding, const Bytes& stored,
               std::optional<uint64_t> byte_len = {}) {
    // A chunk that is too long would run over Section 2, and the reader could then fail for a
    // reason the case does not mean to test. Throwing stops the test instead.
    if (YalmChunkPrefix::SIZE + YalmChunkCoding::SIZE + stored.size() > s.room)
        throw std::logic_error("chunk does not fit before Section 2");
    // Clears the old chunk to the end of its room, so a shorter replacement leaves no old bytes
    // behind. A `byte_len` that claims one byte too many then takes in a zero.
    std::fill(file.begin() + s.at, file.begin() + s.at + s.room, 0);
    YalmChunkPrefix head;
    // A given length goes into the prefix as it is, whatever `stored` really takes. This is how a
    // case makes the prefix disagree with the bytes after it.
    head.byte_len = byte_len.value_or(YalmChunkCoding::SIZE + stored.size());
    head.encode(file.data() + s.at);
    coding.encode(file.data() + s.at + YalmChunkPrefix::SIZE);
    std::copy(stored.begin(), stored.end(), file.begin() + s.at + YalmChunkPrefix::SIZE + YalmChunkCoding::SIZE);
}

TEST(CompressedChunks, DamagedOrHostileChunksAreRefusedBeforeWhatTheyClaimIsAllocated) {
    TempDir dir;
    constexpr uint32_t kRows = 500;  // a stored chunk of its ints fits before Section 2
    // A column type and its packed values. Cases point at one of these, which decides the file
    // they damage.
    struct Table {
        YalmColumnType type;
        Bytes chunk;
    };
    std::vector<int32_t> ints(kRows);
    std::vector<std::string> strings(kRows);
    for (uint32_t r = 0; r < kRows; ++r) {
        ints[r] = static_cast<int32_t>(r % 10);
        strings[r] = "s" + std::to_string(r % 10);
    }
    const Table int_table{YalmColumnType::INT32, pack_int32_column(ints)};
    const Table string_table{YalmColumnType::STRING, pack_string_column(strings)};
    std::vector<double> doubles(ints.begin(), ints.end());
    const Table float_table{YalmColumnType::FLOAT64, pack_float64_column(doubles)};

    using Edit = std::function<void(Bytes&, const ChunkSite&)>;
    // Makes an edit that changes the coding header alone and puts the stored bytes back as they
    // were. Both lambdas capture `f` by value, since the edit is called long after with_coding()
    // has returned.
    const auto with_coding = [](std::function<void(YalmChunkCoding&)> f) -> Edit {
        return [f](Bytes& b, const ChunkSite& s) {
            YalmChunkCoding c = s.coding;
            f(c);
            put_chunk(b, s, c, s.stored);
        };
    };
    const uint64_t huge = uint64_t{1} << 40;
    struct Case {
        const char* name;
        const Table* table;
        Edit edit;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"bit flip in the frame", &int_table,
         [](Bytes& b, const ChunkSite& s) {
             Bytes stored = s.stored;
             // The middle of the stored bytes has to fall inside the frame, beyond the block
             // index. A flip in the index would give a different message from the one expected.
             stored[stored.size() / 2] ^= 0x04;
             put_chunk(b, s, s.coding, stored);
         },
         msg::kCompressedChunkUndecodable},
        {"compressed length one short", &int_table,
         [](Bytes& b, const ChunkSite& s) {
             // All stored bytes stay in place and only the claimed length drops by one, so the
             // lengths in the block index no longer add up to it.
             put_chunk(b, s, s.coding, s.stored, YalmChunkCoding::SIZE + s.stored.size() - 1);
         },
         msg::kBlockIndexInvalid},
        {"compressed length one long", &string_table,
         [](Bytes& b, const ChunkSite& s) {
             // The additional byte is still within the section, so the chunk passes the check
             // against the section's end and fails on its index instead.
             put_chunk(b, s, s.coding, s.stored, YalmChunkCoding::SIZE + s.stored.size() + 1);
         },
         msg::kBlockIndexInvalid},
        {"compressed length past the section", &int_table,
         [](Bytes& b, const ChunkSite& s) { put_chunk(b, s, s.coding, s.stored, s.room); },
         msg::kChunkPastEnd},
        {"shorter than its coding header", &int_table,
         [](Bytes& b, const ChunkSite& s) { put_chunk(b, s, s.coding, {}, YalmChunkCoding::SIZE - 1); },
         msg::kChunkPastEnd},
        // Coding bytes other than none, BLOCKS and BLOCKS with BOUNDS
        // (those of earlier unpublished writers, 1 to 6, among them).
        {"coding 1", &int_table, with_coding([](YalmChunkCoding& c) { c.flags = 1; }), msg::kChunkCodecUnknown},
        {"coding 6", &float_table, with_coding([](YalmChunkCoding& c) { c.flags = 6; }), msg::kChunkCodecUnknown},
        {"bounds without blocks", &int_table, with_coding([](YalmChunkCoding& c) { c.flags = YALM_CHUNK_BOUNDS; }),
         msg::kChunkCodecUnknown},
        {"an unknown bit", &int_table, with_coding([](YalmChunkCoding& c) { c.flags |= 0x40; }),
         msg::kChunkCodecUnknown},
        {"bounds on strings", &string_table,
         with_coding([](YalmChunkCoding& c) { c.flags = YALM_CHUNK_BLOCKS | YALM_CHUNK_BOUNDS; }),
         msg::kChunkCodecUnknown},
        {"fixed-width decoded length not the row count's", &int_table,
         with_coding([&](YalmChunkCoding& c) { c.decoded_len = huge; }), msg::kChunkLengthMismatch},
        {"string decoded length over the limit", &string_table,
         with_coding([&](YalmChunkCoding& c) { c.decoded_len = YALM_MAX_COMPRESSED_STRING_CHUNK + 1; }),
         msg::kChunkDecodedTooLarge},
        {"string decoded length the blocks do not add up to", &string_table,
         with_coding([](YalmChunkCoding& c) { c.decoded_len += 1; }), msg::kBlockIndexInvalid},
        {"stored bytes not the decoded length", &int_table,
         [](Bytes& b, const ChunkSite& s) {
             // Flags of 0 with 2000 declared bytes, the right length for 500 int32 values, but
             // only 1999 stored. The declared length passes and the stored one does not.
             YalmChunkCoding c{0, s.coding.decoded_len};
             put_chunk(b, s, c, Bytes(s.coding.decoded_len - 1, 0));
         },
         msg::kStoredChunkLength},
        {"bomb declaring 1 TiB", &string_table,
         [&](Bytes& b, const ChunkSite& s) {
             // The coding header claims 1 TiB as well as the frame. The claim in the header is
             // refused first, as the expected message shows, so the frame is never decoded.
             put_chunk(b, s, YalmChunkCoding{YALM_CHUNK_BLOCKS, huge}, rle_frame(huge));
         },
         msg::kChunkDecodedTooLarge},
        {"frame where the block index belongs", &int_table,
         [](Bytes& b, const ChunkSite& s) { put_chunk(b, s, s.coding, rle_frame(s.coding.decoded_len)); },
         msg::kBlockIndexInvalid},
    };

    // Read once the tables exist, so their memory is not counted against the cases. Writing the
    // files and reading them is counted.
    const long peak_before = peak_rss_kib_now();
    for (const Table* table : {&int_table, &string_table, &float_table}) {
        const std::string path =
            dir.path(table == &int_table ? "ints.yalm" : table == &string_table ? "strings.yalm" : "floats.yalm");
        RowGroupInput in;
        in.rows = kRows;
        in.structural = {table->chunk};
        write_table(path, make_schema({column("c", table->type)}), {in}, kZstd);
        const Bytes original = read_file(path);
        const YalmRGOffsetEntry oe = YalmReader(path).row_group_offsets().at(0);
        const ChunkSite site = chunk_site(original, oe);
        // The files are written with bounds allowed, yet a chunk of 500 rows, which is one block,
        // has the BLOCKS flag alone. The cases that set BOUNDS depend on this starting point.
        ASSERT_EQ(site.coding.flags, YALM_CHUNK_BLOCKS);
        for (const Case& c : cases) {
            if (c.table != table) continue;
            SCOPED_TRACE(c.name);
            // Each case starts from an undamaged copy, so that no damage carries over to the next.
            Bytes image = original;
            c.edit(image, site);
            const std::string damaged = dir.path("damaged.yalm");
            write_file(damaged, image);
            YalmReader reader(damaged);  // opens: chunks are read by queries
            uint64_t s2 = 0;
            EXPECT_EQ(error_of([&] { reader.query({}, s2); }), c.message);
        }
    }
    // Nothing near what the bombs claim, nor even 64 MiB, was allocated.
    EXPECT_LT(peak_rss_kib_now() - peak_before, 64 * 1024);
}

// A blocked chunk (5000 int32 values: blocks of 4096 and 904 rows) with a
// damaged index or block: refused, and nothing it claims allocated.
TEST(CompressedChunks, DamagedBlockIndexOrBlockIsRefused) {
    TempDir dir;
    constexpr uint32_t kRows = 5000;
    std::vector<int32_t> ints(kRows);
    // Ten wide values in no order: a dictionary is their smallest coding.
    uint32_t seed = 12345;
    // A fixed seed and unsigned arithmetic, which wraps in a defined way, give the same values in
    // each run. The multiplier is odd, so the ten values stay distinct after wrapping: 9 times it
    // wraps to 422065985.
    for (uint32_t r = 0; r < kRows; ++r) {
        seed = seed * 1103515245u + 12345u;
        ints[r] = static_cast<int32_t>(((seed >> 16) % 10) * 0x1F3D5B79u);
    }
    RowGroupInput in;
    in.rows = kRows;
    in.structural = {pack_int32_column(ints)};
    const std::string path = dir.path("blocks.yalm");
    // Bounds are left out so that the frames begin right after the two index entries. The offsets
    // worked out below count on that.
    write_table(path, make_schema({column("c", YalmColumnType::INT32)}), {in}, kZstdWithoutBounds);
    const Bytes original = read_file(path);
    const ChunkSite site = chunk_site(original, YalmReader(path).row_group_offsets().at(0));
    ASSERT_EQ(site.coding.flags, YALM_CHUNK_BLOCKS);
    // The stored bytes open with the number of blocks: 5000 rows make one full block and one of
    // 904 rows.
    ASSERT_EQ(yalm::le::get_u32(site.stored.data()), 2u);
    std::vector<YalmBlockEntry> entries;
    std::vector<Bytes> frames;
    // Skips the count and both entries. From there the frames lie end to end in the order of their
    // entries, so each one's `stored_len` leads to the next.
    uint64_t at = YALM_BLOCK_COUNT_SIZE + 2 * YalmBlockEntry::SIZE;
    for (int i = 0; i < 2; ++i) {
        entries.push_back(YalmBlockEntry::decode(site.stored.data() + YALM_BLOCK_COUNT_SIZE + i * YalmBlockEntry::SIZE));
        frames.emplace_back(site.stored.begin() + at, site.stored.begin() + at + entries.back().stored_len);
        at += entries.back().stored_len;
    }
    ASSERT_EQ(entries[0].rows, YALM_ROWS_PER_BLOCK);
    // The two frames use up the stored bytes exactly. Without this, a case that shifts a length by
    // one might be testing leftover bytes.
    ASSERT_EQ(at, site.stored.size());
    // Ten values a block: a dictionary, compressed.
    ASSERT_EQ(entries[1].coding, YALM_BLOCK_DICTIONARY | YALM_BLOCK_COMPRESSED);
    // A frame's content, edited, in a frame again (with its checksum, or not).
    const auto reframed = [](const Bytes& frame, const std::function<void(Bytes&)>& edit, bool checksum = true) {
        // The frame's own header gives the buffer size. A decoded length that differs from it
        // would mean the layout assumed here is wrong, so it throws instead of testing nonsense.
        Bytes content(ZSTD_getFrameContentSize(frame.data(), frame.size()));
        if (ZSTD_decompress(content.data(), content.size(), frame.data(), frame.size()) != content.size())
            throw std::logic_error("the written frame does not decode");
        edit(content);
        return frame_of(content, checksum);
    };
    // Damages the second block from the inside. The new frame is sound and its entry gets the new
    // stored length, so the index still adds up and the content is what the reader must refuse.
    // `decoded_len` is not updated, which is why the edits keep the content's length.
    const auto edit_content = [&](std::function<void(Bytes&)> edit, bool checksum = true) {
        return [=](std::vector<YalmBlockEntry>& e, std::vector<Bytes>& f) {
            f[1] = reframed(f[1], edit, checksum);
            e[1].stored_len = static_cast<uint32_t>(f[1].size());
        };
    };

    // The stored bytes from a count, entries and frames.
    const auto blocked = [](uint32_t count, const std::vector<YalmBlockEntry>& es, const std::vector<Bytes>& fs) {
        // Room is made for the entries that exist, while `count` is written as passed. The two can
        // differ, as in the case that claims 0xFFFFFFFF blocks.
        Bytes out(YALM_BLOCK_COUNT_SIZE + es.size() * YalmBlockEntry::SIZE);
        yalm::le::put_u32(out.data(), count);
        for (size_t i = 0; i < es.size(); ++i)
            es[i].encode(out.data() + YALM_BLOCK_COUNT_SIZE + i * YalmBlockEntry::SIZE);
        for (const Bytes& f : fs) out.insert(out.end(), f.begin(), f.end());
        return out;
    };
    using EntryEdit = std::function<void(std::vector<YalmBlockEntry>&, std::vector<Bytes>&)>;
    // One way to damage the index or a block. An edit works on copies of the entries and frames,
    // and `count` replaces the block count without touching either.
    struct Case {
        const char* name;
        std::optional<uint32_t> count;  // default: the entries'
        EntryEdit edit;
        std::string message;
    };
    const uint64_t huge = uint64_t{1} << 40;
    const std::vector<Case> cases = {
        {"no blocks", 0, nullptr, msg::kBlockIndexInvalid},
        {"more blocks than the stored bytes hold", 0xFFFFFFFFu, nullptr, msg::kBlockIndexInvalid},
        {"rows one more", {}, [](auto& e, auto&) { e[0].rows += 1; }, msg::kBlockIndexInvalid},
        {"rows not the values' length", {}, [](auto& e, auto&) { e[0].decoded_len += 4; e[1].decoded_len -= 4; },
         msg::kBlockIndexInvalid},
        {"stored length past the chunk", {}, [](auto& e, auto&) { e[1].stored_len += 1; }, msg::kBlockIndexInvalid},
        {"stored lengths moved between blocks", {}, [](auto& e, auto&) { e[0].stored_len -= 1; e[1].stored_len += 1; },
         msg::kCompressedChunkUndecodable},
        {"an empty block", {}, [](auto& e, auto& f) {
             // An entry of no rows and no bytes with an equally empty frame. The sums of rows and
             // lengths are unchanged, so the emptiness of the block is the only thing to object
             // to.
             e.insert(e.begin(), YalmBlockEntry{0, 0, 0});
             f.insert(f.begin(), Bytes{});
         }, msg::kBlockIndexInvalid},
        {"bit flip in the second frame", {}, [](auto&, auto& f) { f[1][f[1].size() / 2] ^= 0x04; },
         msg::kCompressedChunkUndecodable},
        {"frame declaring more than its entry", {}, [&](auto& e, auto& f) {
             // The entry speaks of 904 values of 4 bytes, 3616 in all, while the frame declares 1
             // TiB. Its stored length is brought up to date so that the index check passes and the
             // sizes get compared.
             f[1] = rle_frame(huge);
             e[1].stored_len = static_cast<uint32_t>(f[1].size());
         }, msg::kCompressedChunkSize},
        {"an unknown block coding bit", {}, [](auto& e, auto&) { e[1].coding |= 0x20; }, msg::kBlockIndexInvalid},
        {"decimal on integers", {}, [](auto& e, auto&) { e[1].coding = YALM_BLOCK_COMPRESSED | YALM_BLOCK_DECIMAL; },
         msg::kBlockIndexInvalid},
        {"a dictionary with deltas", {}, [](auto& e, auto&) { e[1].coding |= YALM_BLOCK_DELTA; },
         msg::kBlockIndexInvalid},
        {"a bitmap-like coding on a value block stored raw", {}, [](auto& e, auto&) { e[1].coding = 0; },
         msg::kBlockUndecodable},
        {"content coded otherwise than its entry says", {}, edit_content([](Bytes& c) { c[0] = YALM_BLOCK_DELTA; }),
         msg::kBlockUndecodable},
        {"a dictionary code past its entries", {}, edit_content([](Bytes& c) { c.back() = 200; }),
         msg::kBlockUndecodable},
        {"no dictionary entries", {}, edit_content([](Bytes& c) { yalm::le::put_u32(c.data() + 1, 0); }),
         msg::kBlockUndecodable},
        {"a code width of 3", {}, edit_content([](Bytes& c) { c[5] = 3; }), msg::kBlockUndecodable},
        {"a frame without its checksum", {}, edit_content([](Bytes&) {}, false), msg::kCompressedChunkUndecodable},
        {"bomb declaring its entry's length", {}, [&](auto& e, auto& f) {
             // This time the header agrees with the entry and the lie is in the block, which
             // unpacks to 131072 bytes. Comparing sizes finds nothing, so decoding itself has to
             // stop at the declared length.
             f[1] = rle_frame(e[1].decoded_len);
             e[1].stored_len = static_cast<uint32_t>(f[1].size());
         }, msg::kCompressedChunkUndecodable},
    };
    const long peak_before = peak_rss_kib_now();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<YalmBlockEntry> es = entries;
        std::vector<Bytes> fs = frames;
        // The two cases that only falsify the count have no edit, and calling an empty
        // std::function would throw.
        if (c.edit) c.edit(es, fs);
        Bytes image = original;
        // Unless the case sets a count, it follows the edited entries, so the case that inserts an
        // empty block honestly says 3. The coding header stays as written throughout.
        put_chunk(image, site, site.coding, blocked(c.count.value_or(static_cast<uint32_t>(es.size())), es, fs));
        const std::string damaged = dir.path("damaged.yalm");
        write_file(damaged, image);
        YalmReader reader(damaged);
        uint64_t s2 = 0;
        EXPECT_EQ(error_of([&] { reader.query({}, s2); }), c.message);
    }
    // Stored bytes too short to hold the block count.
    Bytes image = original;
    // One byte less than the count field itself takes, so the reader must check the length before
    // it reads the count.
    put_chunk(image, site, site.coding, Bytes(YALM_BLOCK_COUNT_SIZE - 1, 0));
    write_file(dir.path("short.yalm"), image);
    YalmReader reader(dir.path("short.yalm"));
    uint64_t s2 = 0;
    EXPECT_EQ(error_of([&] { reader.query({}, s2); }), msg::kBlockIndexInvalid);
    // The growth allowed over all cases together is 64 MiB, far below the 1 TiB that one of the
    // frames declares.
    EXPECT_LT(peak_rss_kib_now() - peak_before, 64 * 1024);
}

// A string block whose frame is sound but whose split lengths do not add up
// to its decoded length: refused as a string chunk without one value a row.
TEST(CompressedChunks, StringBlockWhoseLengthsDoNotAddUpIsRefused) {
    TempDir dir;
    constexpr uint32_t kRows = 5000;
    std::vector<std::string> names(kRows);
    for (uint32_t r = 0; r < kRows; ++r) names[r] = "n" + std::to_string(r);  // distinct: no dictionary
    RowGroupInput in;
    in.rows = kRows;
    in.structural = {pack_string_column(names)};
    const std::string path = dir.path("strings.yalm");
    write_table(path, make_schema({column("name", YalmColumnType::STRING)}), {in}, kZstd);
    const Bytes original = read_file(path);
    const ChunkSite site = chunk_site(original, YalmReader(path).row_group_offsets().at(0));
    ASSERT_EQ(site.coding.flags, YALM_CHUNK_BLOCKS);
    // Strings carry no bounds even when bounds are allowed, so the first frame starts right after
    // the count and two entries.
    constexpr size_t kFrames = YALM_BLOCK_COUNT_SIZE + 2 * YalmBlockEntry::SIZE;
    YalmBlockEntry first = YalmBlockEntry::decode(site.stored.data() + YALM_BLOCK_COUNT_SIZE);
    // One byte more than the decoded length, because the content begins with a byte that repeats
    // the block's coding.
    Bytes content(first.decoded_len + 1);
    ASSERT_EQ(ZSTD_decompress(content.data(), content.size(), site.stored.data() + kFrames, first.stored_len),
              content.size());
    ASSERT_EQ(content[0], 0);  // the block's coding again: no transform
    // The first cell is "n0", so its length goes from 2 to 3 while the text stays the same. The
    // lengths now claim one byte more than there is.
    content[1] += 1;           // the first cell's length one more
    // A new frame has a checksum that fits the edited content, so it decodes without complaint and
    // only the check on cell lengths can catch the change.
    const Bytes frame = frame_of(content);
    // Puts the chunk together again from three parts: the index, the new frame, and all that
    // followed the old frame. The old frame's length is still needed for the third part, so
    // `first` is changed only afterwards.
    Bytes stored(site.stored.begin(), site.stored.begin() + kFrames);
    stored.insert(stored.end(), frame.begin(), frame.end());
    stored.insert(stored.end(), site.stored.begin() + kFrames + first.stored_len, site.stored.end());
    first.stored_len = static_cast<uint32_t>(frame.size());
    // Overwrites the first index entry in the rebuilt bytes. The new frame may differ in length
    // from the old one, and a stale entry would be refused as a bad index before the strings are
    // looked at.
    first.encode(stored.data() + YALM_BLOCK_COUNT_SIZE);
    Bytes image = original;
    put_chunk(image, site, site.coding, stored);
    write_file(dir.path("damaged.yalm"), image);
    YalmReader reader(dir.path("damaged.yalm"));
    uint64_t s2 = 0;
    EXPECT_EQ(error_of([&] { reader.query({}, s2); }), msg::kStringCellsMismatch);
}

// Every byte of a file's blocked chunks (an int32 column and a nullable
// string column, 5000 rows: index, bitmap block and value blocks) flipped
// in two ways: a full query and a point query (which decodes one block of
// the string chunk) each fail as corrupt or return the rows as written.
// With the int32 blocks' bounds (BOUNDS), a flip in them may also make
// the point query miss its row (bounds that lie hide rows), nothing else.
class EveryByteFlip : public ::testing::TestWithParam<bool> {};

TEST_P(EveryByteFlip, OfBlockedChunksFailsOrReadsAsWritten) {
    // The same test runs with and without block bounds, because a damaged bound has one outcome of
    // its own that must not be excused elsewhere.
    const bool bounds = GetParam();
    TempDir dir;
    constexpr uint32_t kRows = 5000;
    std::vector<int32_t> ids(kRows);
    std::vector<std::string> names(kRows);
    std::vector<bool> valid(kRows);
    for (uint32_t r = 0; r < kRows; ++r) {
        ids[r] = static_cast<int32_t>(r);
        names[r] = "n" + std::to_string(r % 7);
        // Row 4500, the one the point query finds, is not null here, so its text "n6" is part of
        // the comparison. Nulls fall on rows 2, 7, 12 and so on.
        valid[r] = r % 5 != 2;
    }
    YalmColumnSchema name = column("name", YalmColumnType::STRING);
    name.nullable = true;
    RowGroupInput in;
    in.rows = kRows;
    in.structural = {pack_int32_column(ids), pack_string_column(names)};
    in.validity = {{}, valid};
    const std::string path = dir.path("blocks.yalm");
    write_table(path, make_schema({column("id", YalmColumnType::INT32), name}), {in},
                bounds ? kZstd : kZstdWithoutBounds);
    const Bytes original = read_file(path);
    // The parameter changes the id chunk's flags alone. This also confirms that both chunks are
    // blocked, as the walk over their index below assumes.
    ASSERT_EQ(chunk_codecs(path), (std::vector<uint8_t>{bounds ? uint8_t{YALM_CHUNK_BLOCKS | YALM_CHUNK_BOUNDS}
                                                              : YALM_CHUNK_BLOCKS,
                                                       YALM_CHUNK_BLOCKS}));

    const std::string damaged = dir.path("damaged.yalm");
    // Opens the file anew and turns each row into one line of text, so that results can be
    // compared and printed as plain strings. Errors from opening and from querying both reach the
    // caller.
    const auto rows_of = [&](const std::string& at, const std::vector<YalmPredicate>& preds) {
        YalmReader reader(at);
        uint64_t s2 = 0;
        std::vector<std::string> out;
        for (const YalmResultRow& row : reader.query(preds, s2)) {
            std::string text = std::to_string(row.row_index);
            for (const YalmColValue& v : row.structural_values)
                std::visit([&](const auto& x) {
                    // The null test comes before the value's type is looked at, so whatever a null
                    // cell holds does not enter the comparison.
                    if (v.is_null) text += "|null";
                    else if constexpr (std::is_same_v<std::decay_t<decltype(x)>, std::string>) text += "|" + x;
                    else text += "|" + std::to_string(x);
                }, v.value);
            out.push_back(text);
        }
        return out;
    };
    // Id 4500 lies in the second block, which holds rows 4096 to 4999. Answering needs a block
    // other than the first, so an error in finding later blocks would show.
    const std::vector<YalmPredicate> point = {eq(0, 4500)};
    // Taken from the undamaged file, these are the only results a damaged one may return, apart
    // from the exception for bounds below.
    const std::vector<std::string> all = rows_of(path, {}), one = rows_of(path, point);
    ASSERT_EQ(all.size(), kRows);
    ASSERT_EQ(one.size(), 1u);

    const YalmRGOffsetEntry oe = YalmReader(path).row_group_offsets().at(0);
    size_t cases = 0, refused = 0;
    uint64_t pos = oe.section1_offset;
    for (int k = 0; k < 2; ++k) {
        const YalmChunkPrefix head = YalmChunkPrefix::decode(original.data() + pos);
        // Flips start after the prefix and the coding header, at the count of blocks. Those two
        // headers are left intact in this test.
        const uint64_t stored = pos + YalmChunkPrefix::SIZE + YalmChunkCoding::SIZE;
        // The id chunk's block bounds: after its two entries.
        const uint64_t bounds_from = k == 0 && bounds ? stored + YALM_BLOCK_COUNT_SIZE + 2 * YalmBlockEntry::SIZE : 0;
        // One bounds record for each of the two blocks. In the other cases both ends are 0, an
        // empty range, so no byte position falls inside it.
        const uint64_t bounds_to = bounds_from == 0 ? 0 : bounds_from + 2 * YalmBlockStat::SIZE;
        for (uint64_t at = stored; at < pos + YalmChunkPrefix::SIZE + head.byte_len; ++at) {
            // 0xFF inverts the whole byte, while 0x01 changes its value by just one, a smaller
            // error that is harder to notice.
            for (uint8_t flip : {uint8_t{0xFF}, uint8_t{0x01}}) {
                Bytes image = original;
                image[at] ^= flip;
                write_file(damaged, image);
                // The null pointer stands for the query without predicates. Both queries run on
                // the same damaged file, each with a reader of its own.
                for (const auto* preds : {&point, static_cast<const std::vector<YalmPredicate>*>(nullptr)}) {
                    ++cases;
                    try {
                        const std::vector<std::string> got = rows_of(damaged, preds ? *preds : std::vector<YalmPredicate>{});
                        // Excuses just one result: the point query finding nothing after a flip in
                        // the bounds. A wrong row, or an empty full query, still fails the
                        // comparison below.
                        if (preds && got.empty() && at >= bounds_from && at < bounds_to) continue;
                        EXPECT_EQ(got, preds ? one : all) << "byte " << at << " ^ " << int(flip);
                    } catch (const std::runtime_error& e) {
                        ++refused;
                        // rfind() from position 0 finds the text only at the very start, so this
                        // is a test for the prefix. An exception of a type other than
                        // runtime_error is not caught and fails the test.
                        EXPECT_EQ(std::string(e.what()).rfind("Corrupt file: ", 0), 0u) << e.what();
                    }
                }
            }
        }
        pos += YalmChunkPrefix::SIZE + head.byte_len;
    }
    // Each byte makes four cases, two flips with two queries. More than half must end in an error,
    // so the test cannot pass just because damage goes unread.
    EXPECT_GT(refused, cases / 2);
}

// Runs the test once for each value of the parameter and gives the two runs readable names in
// place of numbers.
INSTANTIATE_TEST_SUITE_P(CompressedChunks, EveryByteFlip, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "WithBounds" : "WithoutBounds"; });

}  // namespace
