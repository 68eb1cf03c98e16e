// Crafted files whose counts, lengths and offsets are at or near their
// maximum: each must be refused (or read) without the reader allocating more
// than the file could justify. Every allocation made while a case opens and
// queries its file is measured.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <limits>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "reader_test_support.h"
#include "yalm_reader.h"
#include "yalm_writer.h"


#ifdef YALM_TEST_UNDER_ASAN
#include <sanitizer/allocator_interface.h>
#endif

namespace {

// ---------------------------------------------------------------------------
// Allocation meter: the largest single request and the sum of all requests
// made while armed, on any thread. Under AddressSanitizer it listens to the
// sanitizer's allocator (which also serves operator new); otherwise this
// file replaces the global operator new.
// ---------------------------------------------------------------------------
std::atomic<bool> g_meter_armed{false};
std::atomic<size_t> g_largest_request{0};
std::atomic<size_t> g_total_requested{0};

void record_request(size_t n) {
    if (!g_meter_armed.load(std::memory_order_relaxed)) return;
    g_total_requested.fetch_add(n, std::memory_order_relaxed);
    size_t seen = g_largest_request.load(std::memory_order_relaxed);
    while (n > seen &&
           !g_largest_request.compare_exchange_weak(seen, n, std::memory_order_relaxed)) {
    }
}

#ifdef YALM_TEST_UNDER_ASAN
void on_malloc(const volatile void*, size_t n) { record_request(n); }
void on_free(const volatile void*) {}
#endif

struct AllocationMeter {
    AllocationMeter() {
#ifdef YALM_TEST_UNDER_ASAN
        static const bool installed = __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free) != 0;
        if (!installed) throw std::runtime_error("cannot install the allocation hook");
#endif
        g_largest_request = 0;
        g_total_requested = 0;
        g_meter_armed = true;
    }
    ~AllocationMeter() { g_meter_armed = false; }
    size_t largest() const { return g_largest_request.load(); }
    size_t total() const { return g_total_requested.load(); }
};

}  // namespace

#ifndef YALM_TEST_UNDER_ASAN
// The other forms of operator new and delete of the standard library are
// built on these two.
void* operator new(std::size_t n) {
    record_request(n);
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#endif

namespace {

using namespace yalm_reader_test;

// Fixed buffers of any open and query, whatever the file: the stream's
// buffer, the schema block (read as 4096 bytes), cipher contexts.
constexpr size_t kFixedAllowance = 64 * 1024;

constexpr uint32_t kSecretWidth = 32;
const std::vector<int32_t> kIds = {1, 2, 3};
const std::vector<std::string> kNames = {"CA", "NY", "TX"};
const std::vector<std::string> kSecrets = {"123-45-6789", "987-65-4321", "555-01-2345"};

// id INT32, name STRING, ssn PQC: one row group of three rows, and where
// each part of it lies.
struct Sample {
    Bytes bytes;
    uint64_t schema = 0;
    uint64_t rg_header = 0;
    uint64_t offset_entry = 0;
    uint64_t id_chunk = 0;
    uint64_t name_chunk = 0;
    uint64_t section2 = 0;
    uint64_t page_header = 0;
    uint64_t manifest = 0;
    uint64_t stats = 0;
    uint32_t rows_held = 0;  // the most rows the row group's bytes can hold
};

Sample make_sample(const TempDir& dir) {
    const std::string path = dir.path("sample.yalm");
    RowGroupInput g;
    g.rows = 3;
    g.structural = {pack_int32_column(kIds), pack_string_column(kNames)};
    g.pqc = {kSecrets};
    write_table(path,
                make_schema({column("id", YalmColumnType::INT32),
                             column("name", YalmColumnType::STRING),
                             column("ssn", YalmColumnType::STRING, true, kSecretWidth)}),
                {g});
    Sample s;
    s.bytes = read_file(path);
    YalmReader reader(path);
    const YalmRGOffsetEntry& oe = reader.row_group_offsets().at(0);
    s.schema = reader.file_header().schema_offset;
    s.rg_header = oe.file_byte_offset;
    s.offset_entry = reader.footer().offset_table_offset;
    s.id_chunk = oe.section1_offset;
    s.name_chunk = s.id_chunk + YalmChunkPrefix::SIZE + 4 * kIds.size();
    s.section2 = oe.section2_offset;
    s.page_header = s.section2 + YalmRunPrefix::SIZE;
    s.manifest = reader.footer().manifest_offset;
    s.stats = reader.footer().stats_offset;
    // A row takes at least 4 bytes of id, a 4-byte string length and a slot.
    const uint64_t min_row_bytes = 4 + 4 + kSecretWidth + YALM_AES_GCM_TAG_LEN;
    s.rows_held = static_cast<uint32_t>((reader.footer().offset_table_offset - oe.section1_offset) /
                                        min_row_bytes);
    return s;
}

void put_u64_at(Bytes& file, uint64_t offset, uint64_t v) { yalm::le::put_u64(file.data() + offset, v); }
void put_u16_at(Bytes& file, uint64_t offset, uint16_t v) { yalm::le::put_u16(file.data() + offset, v); }

struct Outcome {
    std::string error;  // empty when the file was read
    size_t largest_allocation = 0;
    size_t total_allocated = 0;
    std::vector<YalmResultRow> rows;
};

// Opens the image, sets the key and queries every row, with the allocation
// meter armed. Errors other than std::runtime_error (std::bad_alloc, say)
// are test failures.
Outcome open_and_query(const TempDir& dir, const Bytes& image) {
    const std::string path = dir.path("case.yalm");
    write_file(path, image);
    Outcome out;
    AllocationMeter meter;
    try {
        YalmReader reader(path);
        reader.set_secret_key(file_keys().secret_key.data());
        uint64_t s2 = 0;
        out.rows = reader.query({}, s2);
    } catch (const std::runtime_error& e) {
        out.error = e.what();
    } catch (const std::exception& e) {
        ADD_FAILURE() << "unexpected exception: " << e.what();
    }
    out.largest_allocation = meter.largest();
    out.total_allocated = meter.total();
    return out;
}

TEST(HostileFiles, CountsAndLengthsAtTheirMaximum) {
    TempDir dir;
    const Sample sample = make_sample(dir);
    using Edit = std::function<void(Bytes&, const Sample&)>;
    struct Case {
        const char* name;
        Edit edit;
        std::string error;  // how the message starts; empty: the rows are read
    };
    const auto footer = [](std::function<void(YalmFooterHeader&)> f) -> Edit {
        return [f](Bytes& b, const Sample&) { edit_footer(b, f); };
    };
    const auto offset_entry = [](std::function<void(YalmRGOffsetEntry&)> f) -> Edit {
        return [f](Bytes& b, const Sample& s) { edit_record<YalmRGOffsetEntry>(b, s.offset_entry, f); };
    };
    const auto page_header = [](std::function<void(YalmPageHeader&)> f) -> Edit {
        return [f](Bytes& b, const Sample& s) { edit_record<YalmPageHeader>(b, s.page_header, f); };
    };
    // Row count `n`, or `n` more than the row group can hold when `beyond_held`.
    const auto row_count = [](uint32_t n, bool beyond_held = false) -> Edit {
        return [n, beyond_held](Bytes& b, const Sample& s) {
            const uint32_t rows = beyond_held ? s.rows_held + n : n;
            edit_record<YalmRowGroupHeader>(b, s.rg_header, [rows](YalmRowGroupHeader& h) { h.row_count = rows; });
        };
    };
    constexpr uint32_t kU32Max = std::numeric_limits<uint32_t>::max();
    constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();
    const std::vector<Case> cases = {
        {"manifest count 0xFFFFFFFF",
         [](Bytes& b, const Sample& s) { put_u32_at(b, s.manifest, kU32Max); },
         msg::kManifestPastEnd},
        {"statistics count 0xFFFFFFFF",
         [](Bytes& b, const Sample& s) { put_u32_at(b, s.stats, kU32Max); },
         msg::kStatisticsPastEnd},
        {"statistics offset 0xFFFFFFFF", footer([](YalmFooterHeader& f) { f.stats_offset = kU32Max; }),
         msg::kStatisticsPastEnd},
        {"offset table from byte 0: the whole file taken for entries",
         footer([](YalmFooterHeader& f) { f.offset_table_offset = 0; }),
         msg::kOffsetEntriesOutOfOrder},
        {"manifest offset 2^64 - 1", footer([](YalmFooterHeader& f) { f.manifest_offset = kU64Max; }),
         msg::kOffsetTableOutOfRange},
        {"offset table and manifest at 2^64 - 1",
         footer([](YalmFooterHeader& f) { f.offset_table_offset = f.manifest_offset = kU64Max; }),
         msg::kOffsetTableOutOfRange},
        {"Section 2 offset 2^64 - 1", offset_entry([](YalmRGOffsetEntry& e) { e.section2_offset = kU64Max; }),
         msg::kOffsetEntryOutOfRange},
        {"row group at offset 2^64 - 28",
         offset_entry([](YalmRGOffsetEntry& e) { e.file_byte_offset = kU64Max - 27; }),
         msg::kOffsetEntryOutOfRange},
        {"row count 0xFFFFFFFF", row_count(kU32Max), msg::kRowGroupRowCountTooLarge},
        {"row count 100001", row_count(YALM_ROWS_PER_ROW_GROUP + 1),
         msg::kRowGroupRowCountTooLarge},
        {"row count 100000 over three stored rows", row_count(YALM_ROWS_PER_ROW_GROUP),
         msg::kRowCountExceedsBytes},
        {"row count one more than the row group's bytes hold", row_count(1, true),
         msg::kRowCountExceedsBytes},
        {"row count as many as the row group's bytes hold", row_count(0, true),
         msg::kChunkLengthMismatch},
        {"page count 0xFFFFFFFF",
         [](Bytes& b, const Sample& s) {
             edit_record<YalmRunPrefix>(b, s.section2, [](YalmRunPrefix& p) { p.page_count = kU32Max; });
         },
         msg::kPageCountTooLarge},
        {"page row count 0xFFFFFFFF", page_header([](YalmPageHeader& p) { p.row_count = kU32Max; }),
         msg::kPageRowCountTooLarge},
        {"page value width 0xFFFFFFFF", page_header([](YalmPageHeader& p) { p.max_plaintext_len = kU32Max; }),
         msg::kPageHeaderMismatch},
        {"column value width 0xFFFFFFFF in the schema",
         // the last 5 bytes of the schema block: ssn's max_value_bytes and nullable
         [](Bytes& b, const Sample& s) {
             const uint64_t kr = s.schema + yalm::serialize_schema(make_schema(
                                                 {column("id", YalmColumnType::INT32),
                                                  column("name", YalmColumnType::STRING),
                                                  column("ssn", YalmColumnType::STRING, true, kSecretWidth)}))
                                                 .size();
             put_u32_at(b, kr - 5, kU32Max);
         },
         msg::kRowCountExceedsBytes},
        {"schema column count 0xFFFF",
         [](Bytes& b, const Sample& s) { put_u16_at(b, s.schema, 0xFFFF); },
         // parsed on into the bytes after the block, until a type byte there
         // is not a type
         msg::kUnknownTypeCode},
        {"schema name length 255", [](Bytes& b, const Sample& s) { b[s.schema + 2] = 255; },
         msg::kUnknownTypeCode},
        {"id chunk length 2^64 - 1",
         [](Bytes& b, const Sample& s) { put_u64_at(b, s.id_chunk + 2, kU64Max); },
         msg::kChunkPastEnd},
        {"name chunk length 2^64 - 1",
         [](Bytes& b, const Sample& s) { put_u64_at(b, s.name_chunk + 2, kU64Max); },
         msg::kChunkPastEnd},
        {"string length 0xFFFFFFFF",
         [](Bytes& b, const Sample& s) { put_u32_at(b, s.name_chunk + YalmChunkPrefix::SIZE, kU32Max); },
         msg::kStringCellsMismatch},
        {"string length 0x7FFFFFFF in the second row",
         [](Bytes& b, const Sample& s) {
             put_u32_at(b, s.name_chunk + YalmChunkPrefix::SIZE + 4 + 2, 0x7FFFFFFFu);
         },
         msg::kStringCellsMismatch},
    };

    // Also sets up the threading runtime before anything is measured.
    const Outcome untouched = open_and_query(dir, sample.bytes);
    ASSERT_EQ(untouched.error, "");
    ASSERT_EQ(untouched.rows.size(), 3u);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes image = sample.bytes;
        c.edit(image, sample);
        const Outcome out = open_and_query(dir, image);
        if (c.error.empty() || out.error.rfind(c.error, 0) != 0) EXPECT_EQ(out.error, c.error);
        EXPECT_LE(out.largest_allocation, image.size() + kFixedAllowance);
        EXPECT_LE(out.total_allocated, 4 * image.size() + kFixedAllowance);
        std::printf("%-60s largest %8zu, total %9zu bytes allocated\n", c.name, out.largest_allocation,
                    out.total_allocated);
        if (!c.error.empty()) continue;
        // A file that is read gives back exactly the encrypted values written.
        ASSERT_EQ(out.rows.size(), kSecrets.size());
        for (size_t r = 0; r < out.rows.size(); ++r) {
            EXPECT_EQ(out.rows[r].row_index, r);
            EXPECT_EQ(out.rows[r].pqc_values, std::vector<std::string>{kSecrets[r]});
        }
    }
}

// Row groups of a bare 28-byte header each, claiming 100000 rows of an
// INT32 column that is not there: without a check, 60 bytes of file (header
// and offset table entry) made a query build 100000 result rows.
TEST(HostileFiles, RowGroupsWithoutBytesForTheirRows) {
    TempDir dir;
    const std::string base = dir.path("base.yalm");
    write_table(base, make_schema({column("id", YalmColumnType::INT32)}), {});
    Bytes image = read_file(base);
    const uint64_t tail = YalmReader(base).footer().offset_table_offset;
    image.resize(tail);

    constexpr uint32_t kGroups = 40;
    std::vector<YalmRGOffsetEntry> entries;
    for (uint32_t g = 0; g < kGroups; ++g) {
        const uint64_t at = image.size();
        YalmRowGroupHeader h;
        h.row_group_index = g;
        h.row_count = YALM_ROWS_PER_ROW_GROUP;
        h.section1_offset = h.section2_offset = at + YalmRowGroupHeader::SIZE;
        image.resize(at + YalmRowGroupHeader::SIZE);
        h.encode(image.data() + at);
        YalmRGOffsetEntry e;
        e.row_group_index = g;
        e.file_byte_offset = at;
        e.section1_offset = e.section2_offset = h.section1_offset;
        entries.push_back(e);
    }
    const uint64_t tail_start = image.size();
    for (const YalmRGOffsetEntry& e : entries) {
        image.resize(image.size() + YalmRGOffsetEntry::SIZE);
        e.encode(image.data() + image.size() - YalmRGOffsetEntry::SIZE);
    }
    image.resize(image.size() + 8, 0);  // manifest and statistics counts, both 0
    const YalmFooterHeader footer = build_footer(tail_start, kGroups, 0, 0);
    image.resize(image.size() + YalmFooterHeader::SIZE);
    footer.encode(image.data() + image.size() - YalmFooterHeader::SIZE);

    // The first query of a process also sets up the threading runtime,
    // which is not the file's doing: it is not measured.
    ASSERT_EQ(open_and_query(dir, read_file(base)).error, "");
    const Outcome out = open_and_query(dir, image);
    EXPECT_EQ(out.error, msg::kRowCountExceedsBytes);
    EXPECT_LE(out.total_allocated, 4 * image.size() + kFixedAllowance);
}

}  // namespace
