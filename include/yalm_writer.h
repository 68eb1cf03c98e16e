// YalmWriter: creates one .yalm file and writes it front to back (header,
// schema block, key reference block, row groups, then the tail on finalize),
// its options and row group builder, and the packing functions that turn
// typed column values into Section 1 bytes.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <istream>
#include <memory>
#include <optional>
#include <streambuf>
#include <string>
#include <utility>
#include <vector>

#include "yalm_buffer.h"
#include "yalm_column_packer.h"
#include "yalm_compression.h"
#include "yalm_crypto.h"
#include "yalm_journal.h"
#include "yalm_sign.h"
#include "yalm_signature.h"
#include "yalm_types.h"

// Section 1 data of one column: fixed-width values little-endian one after
// the other; strings as a uint32 length and the bytes. A string of 4 GiB or
// more does not fit its length field and is refused. Each packs through
// yalm::ColumnPacker, which a caller converting values one by one (the
// Python binding) feeds directly.
std::vector<uint8_t> pack_int32_column(const std::vector<int32_t>& values);
std::vector<uint8_t> pack_date32_column(const std::vector<int32_t>& values);
std::vector<uint8_t> pack_int64_column(const std::vector<int64_t>& values);
std::vector<uint8_t> pack_float32_column(const std::vector<float>& values);
std::vector<uint8_t> pack_float64_column(const std::vector<double>& values);
std::vector<uint8_t> pack_string_column(const std::vector<std::string>& values);

// What a writer is made with besides its file, schema and key, checked
// once, by the constructor, before the file is touched.
struct YalmWriterOptions {
    // Threads that seal a row group's pages, the calling thread included;
    // 0: the parallel setting (yalm::parallel_threads()) at the time. At most
    // yalm::kMaxThreads.
    unsigned threads = 0;
    // Compresses each clear column's Section 1 chunk on its own (the file
    // then has major version 2); STORED, the default, writes version 1. A
    // codec or level yalm_check_compression refuses is refused.
    YalmCompression compression;
    // Signs the file at finalize with this ML-DSA-65 signing key
    // (ML_DSA_65_SK_LEN bytes, copied; any other length is refused): a
    // signature block goes before the footer (yalm_signature.h). Null: the
    // file is written unsigned.
    const uint8_t* signing_key = nullptr;
    size_t signing_key_len = 0;
    // Keeps a crash-recovery journal at this path (empty: none), with a
    // record after each row group (see yalm_journal.h). `journal_create_new`:
    // the journal must not exist yet (see JournalWriter).
    std::string journal_path;
    bool journal_create_new = false;
    // With a journal: each row group's bytes and then its record are
    // flushed to stable storage, and finalize flushes the file.
    bool durable = false;
    // The version the file header gives once the file is finalized (none:
    // the one this writer writes), for a copy of a file whose Section 1
    // chunks are those of another version.
    std::optional<std::pair<uint16_t, uint16_t>> format_version;
    // The payload of a metadata block written after the key reference block
    // (opaque bytes, copied); empty: no block, and the head is as without
    // this option.
    std::vector<uint8_t> metadata;
};

class YalmWriter;
namespace yalm::writing {
struct RowGroupInput;
struct MadeAhead;
struct SealedRun;
struct SealContext;
}  // namespace yalm::writing

// One row group of a writer, its columns given one at a time (YalmWriter::
// begin). With enough rows (kWorkAheadMinRows), each clear column's chunk is
// compressed and each encrypted column's pages sealed on a helper thread as
// soon as the column is given, while the caller prepares the next; finish()
// writes the row group, doing what was not done ahead. The work ahead uses
// nothing of the writer, which need only be alive at finish(). The bytes
// written do not depend on what was done ahead.
class YalmRowGroupBuilder {
public:
    YalmRowGroupBuilder(YalmRowGroupBuilder&&) noexcept;
    // Without finish(): nothing is written; the work ahead stops at once.
    ~YalmRowGroupBuilder();

    // Schema column `column` (a clear one, else std::runtime_error): its
    // Section 1 data (one value per row, as the pack_* functions make it)
    // and, for a nullable column, which rows have a value (empty: every row;
    // rows past the mask's end have none).
    void add_clear(size_t column, std::vector<uint8_t> data, std::vector<bool> validity = {});
    // Schema column `column` (an encrypted one, else std::runtime_error):
    // its values (at least one per row) and which rows have one (empty: every
    // row); a missing value is stored as an empty string.
    void add_encrypted(size_t column, std::vector<std::string> values, std::vector<bool> presence = {});
    // Appends the row group to the writer. The input is checked before
    // anything is written: at most YALM_ROWS_PER_ROW_GROUP rows, each clear
    // column exactly one value per row (rows x width bytes, or as many
    // packed strings), since readers refuse a chunk that does not, each
    // encrypted column at least one value per row; a column not given is
    // empty. A call that fails after it began writing is undone: its table
    // entries are dropped and the next row group, or the tail, overwrites
    // its bytes, so the file stays usable. Once called (whatever its
    // outcome) the builder is spent: a further call throws "Row group
    // builder already finished".
    void finish();

    // The fewest rows for which work is done ahead: for fewer, starting the
    // helper costs more than it saves.
    static constexpr uint32_t kWorkAheadMinRows = YALM_ROWS_PER_BLOCK;

private:
    friend class YalmWriter;
    struct State;
    YalmRowGroupBuilder(YalmWriter& writer, std::unique_ptr<State> state);
    size_t position_of(size_t column, bool encrypted) const;

    YalmWriter* writer_;
    std::unique_ptr<State> state_;  // null once finished
};

// The footer of a tail that starts at `tail_start` with `rg_count` offset
// table entries and `manifest_count` manifest entries, checksum included.
// A statistics block starting at or beyond 4 GiB cannot be named by the
// 32-bit `stats_offset`; it is then left unreferenced (0, so readers load no
// statistics) rather than named by a cut-off offset. `flags` goes into the
// footer's flags field (reserved1).
YalmFooterHeader build_footer(uint64_t tail_start, uint64_t rg_count, uint64_t manifest_count,
                              uint16_t pqc_column_count, uint16_t flags = 0);

// Lays out a file's tail, starting at file offset `tail_start`, into `out`
// (anything with `uint8_t* next(size_t n)`): offset table, manifest block,
// statistics block, for a signed file (`signer`) the signature block with its
// value left zero (filled in once the whole file is written), and the footer.
// The writer and crash recovery both write their tails through it.
template <typename Sink>
void encode_tail(Sink& out, uint64_t tail_start, const std::vector<YalmRGOffsetEntry>& offsets,
                 const std::vector<YalmManifestEntry>& manifest, const std::vector<YalmRGStatEntry>& stats,
                 uint16_t pqc_column_count, const yalm::signature::SignerId* signer) {
    for (const auto& e : offsets) e.encode(out.next(YalmRGOffsetEntry::SIZE));
    yalm::le::FieldWriter(out.next(YALM_TABLE_COUNT_SIZE)).u32(static_cast<uint32_t>(manifest.size()));
    for (const auto& e : manifest) e.encode(out.next(YalmManifestEntry::SIZE));
    yalm::le::FieldWriter(out.next(YALM_TABLE_COUNT_SIZE)).u32(static_cast<uint32_t>(stats.size()));
    for (const auto& e : stats) e.encode(out.next(YalmRGStatEntry::SIZE));
    uint16_t flags = 0;
    if (signer) {
        // The digest table (zero until the file is signed), its trailer and
        // the block, whose value is zero until then too.
        namespace sig = yalm::signature;
        sig::Block block;
        block.signer_id = *signer;
        block.covered_len = tail_start + offsets.size() * YalmRGOffsetEntry::SIZE + YALM_TABLE_COUNT_SIZE +
                            manifest.size() * YalmManifestEntry::SIZE + YALM_TABLE_COUNT_SIZE +
                            stats.size() * YalmRGStatEntry::SIZE;
        block.block_log2 = sig::block_log2_for(block.covered_len);
        block.digest_count = static_cast<uint32_t>(sig::digest_count_for(block.covered_len, block.block_log2));
        const size_t table_len = size_t{block.digest_count} * sig::BLOCK_DIGEST_LEN;
        if (table_len != 0) std::memset(out.next(table_len), 0, table_len);
        block.encode_trailer(out.next(sig::TRAILER_LEN));
        block.encode(out.next(sig::BLOCK_LEN));
        flags |= sig::FOOTER_FLAG_SIGNED;
    }
    build_footer(tail_start, offsets.size(), manifest.size(), pqc_column_count, flags)
        .encode(out.next(YalmFooterHeader::SIZE));
}

namespace yalm {

// The writer's file as an unbuffered stream: every write goes to the
// descriptor at once (so that a failed one leaves nothing pending that a
// later seek or close could write to the wrong place) and seeks move the
// descriptor's offset. The descriptor stays the owner's to close.
class FdStreamBuf : public std::streambuf {
public:
    explicit FdStreamBuf(int fd = -1) : fd_(fd) {}
    void set_fd(int fd) { fd_ = fd; }

protected:
    std::streamsize xsputn(const char* data, std::streamsize len) override;
    int_type overflow(int_type c) override;
    pos_type seekoff(off_type offset, std::ios_base::seekdir dir, std::ios_base::openmode which) override;
    pos_type seekpos(pos_type position, std::ios_base::openmode which) override;

private:
    int fd_;
};

}  // namespace yalm

class YalmWriter {
public:
    // Refuses (std::runtime_error, before the file is touched) a schema that
    // cannot be represented or read back: column_count not matching the
    // columns, more than 65535 columns, a name over 255 bytes, duplicate
    // names, an unknown type code, or a schema block over 4096 bytes; then
    // options it refuses (see YalmWriterOptions).
    // `public_key` may be null: the PQC pages are then stored unencrypted.
    // The file at `path` is created or truncated as open(path, "w") would
    // (a symbolic link is written through), with a descriptor no program
    // the caller starts inherits.
    YalmWriter(const std::string& path, const YalmSchema& schema, const uint8_t* key_id,
               const uint8_t* public_key, const YalmWriterOptions& options = {});
    // Writes through `fd`, a read-write descriptor of a regular file that
    // the caller has opened itself (a temporary created exclusively, say),
    // so that the file written is the one opened whatever its name comes to
    // name meanwhile. The writer takes the descriptor over, also when this
    // throws, and closes it; the file is truncated first. `path` names the
    // file in messages.
    YalmWriter(int fd, const std::string& path, const YalmSchema& schema, const uint8_t* key_id,
               const uint8_t* public_key, const YalmWriterOptions& options = {});
    ~YalmWriter();

    YalmWriter(const YalmWriter&) = delete;
    YalmWriter& operator=(const YalmWriter&) = delete;

    // The next row group, of `row_count` rows, to be given column by column
    // (see YalmRowGroupBuilder). Throws "Writer already finalized" once the
    // writer is.
    YalmRowGroupBuilder begin(uint32_t row_count);
    // One row group at once, through a builder: each structural column's
    // data by structural position, each PQC column's values by PQC position
    // (fewer columns than the schema has are refused). A nullable column
    // without an entry in `validity_masks` has every row present; an entry
    // marks the rows that have a value. `pqc_presence` likewise per PQC
    // column (no entry, or an empty one: every row has a value).
    void write_row_group(uint32_t row_count, const std::vector<std::vector<uint8_t>>& structural_cols,
                         const std::vector<std::vector<std::string>>& pqc_cols,
                         const std::vector<std::vector<bool>>& validity_masks,
                         const std::vector<std::vector<bool>>& pqc_presence = {});
    // Appends one row group whose structural chunks are given as stored
    // (`section1`: every structural chunk, prefixes included, in schema
    // order) with their statistics entries, both copied unread, for example
    // from another file; the PQC columns are sealed and their presence
    // chunks written as for any row group. For re-encrypting a file
    // without decoding its clear columns: the caller answers for the
    // chunks matching the schema and `row_count`.
    void write_row_group_copy(uint32_t row_count, const std::vector<uint8_t>& section1,
                              const std::vector<YalmRGStatEntry>& stats,
                              const std::vector<std::vector<std::string>>& pqc_cols,
                              const std::vector<std::vector<bool>>& pqc_presence);
    // Writes the tail and footer, rewrites the file header, cuts the file at
    // the footer's end and closes it. After a failure it may be called again
    // (the tail is then written over, never twice); after success every
    // further call throws "Writer already finalized".
    void finalize();

    // Called on the thread that finishes a row group (never on helper
    // threads) before each page of a PQC column is written, so that a long
    // write can be interrupted: whatever it throws fails the row group,
    // which is undone as any failure is. Empty: not called.
    void set_interruption_check(std::function<void()> check) { interruption_check_ = std::move(check); }

    // Removes the journal (once the file is complete and in place).
    void remove_journal();

    const YalmCompression& compression() const { return options_.compression; }
    const uint8_t* file_uuid() const { return file_uuid_; }
    uint32_t row_group_count() const { return rg_count_; }
    uint64_t total_rows() const { return total_rows_; }
    bool finalized() const { return finalized_; }

private:
    friend class YalmRowGroupBuilder;

    // `work_ahead`: whether the builder does work ahead at all.
    YalmRowGroupBuilder begin(uint32_t row_count, bool work_ahead);
    // What both constructors do once the file is open at fd_.
    void start_file(const YalmWriterOptions& options);
    YalmFileHeader file_header(uint64_t total_rows, uint32_t row_group_count,
                               uint32_t footer_offset) const;
    // The header, schema block, key reference block and metadata block (if
    // any) as written first.
    std::vector<uint8_t> file_head() const;
    void start_journal(const std::string& journal_path, bool durable, bool create_new);
    yalm::writing::SealContext seal_context() const;

    // A builder's row group, with what it made ahead.
    void write_built(const yalm::writing::RowGroupInput& in, const yalm::writing::MadeAhead& made);
    void check_row_group_input(const yalm::writing::RowGroupInput& in, const yalm::writing::MadeAhead& made) const;
    void check_pqc_input(uint32_t row_count, const std::vector<std::vector<std::string>>& pqc_cols) const;
    // The row group around its structural chunks, which `section1` writes
    // at the stream's position (and whose statistics it records). `ahead`:
    // runs sealed ahead for this row group, by PQC position (null: none).
    void append_row_group(uint32_t row_count, const std::vector<std::vector<std::string>>& pqc_cols,
                          const std::vector<std::vector<bool>>& pqc_presence,
                          const std::function<void()>& section1,
                          const std::vector<const yalm::writing::SealedRun*>* ahead = nullptr);
    void write_section1(uint32_t row_count, const std::vector<std::vector<uint8_t>>& structural_cols,
                        const std::vector<std::vector<bool>>& validity_masks, const yalm::writing::MadeAhead& made);
    // `presence`: per PQC column its row group's presence bitmap, empty
    // when every row has a value; `sealed` receives, for each non-empty
    // one, the body of its presence chunk (each page's bitmap sealed under
    // that page's key).
    void write_section2(uint32_t row_count, const std::vector<std::vector<std::string>>& pqc_cols,
                        const std::vector<std::vector<uint8_t>>& presence,
                        std::vector<std::vector<uint8_t>>& sealed,
                        const std::vector<const yalm::writing::SealedRun*>* ahead);
    void write_sealed_pages(const yalm::writing::SealedRun& run);
    // A page-mode column's run: each page's values packed and sealed as one
    // message (`presence`: the row group's presence bitmap, empty: none
    // missing).
    void write_packed_run(const YalmColumnSchema& col, uint16_t column_index, uint32_t row_count,
                          const std::string* values, const std::vector<uint8_t>& presence);
    // Records the manifest entries of a PQC column's pages, their KEM
    // ciphertexts in `entries`.
    void add_manifest_entries(uint16_t column_index, std::vector<YalmManifestEntry>& entries);
    // Returns where the file ends.
    uint64_t write_tail(uint64_t tail_start);
    // Puts the signature of the finished file, `file_end` bytes, into its
    // signature block.
    void sign_file(uint64_t file_end);
    // Closes the file, reporting a failure the system reports only now.
    void close_file();
    // Closes the file without a word (a writer given up).
    void release_fd() noexcept;
    // Clears any error a failed call left and puts the stream at `offset`.
    void seek_for_write(uint64_t offset);
    void drop_bytes_beyond(uint64_t file_end);

    std::string path_;
    // Shared with the builders, whose work ahead may outlive the writer.
    std::shared_ptr<const YalmSchema> schema_;
    // The options, the signing key taken out (into signing_key_).
    YalmWriterOptions options_;
    // The file's descriptor (-1 once closed) and the stream over it.
    int fd_ = -1;
    yalm::FdStreamBuf file_buf_;
    std::iostream file_{&file_buf_};
    uint8_t file_uuid_[YALM_UUID_LEN] = {};
    uint8_t key_id_[YALM_KEY_ID_LEN] = {};
    // The public key (none: pages in the clear), prepared once for the
    // encapsulation of every page.
    std::shared_ptr<const yalm::crypto::KemPublicKey> public_key_;
    uint32_t rg_count_ = 0;
    uint64_t total_rows_ = 0;
    std::vector<YalmRGOffsetEntry> rg_offsets_;
    std::vector<YalmManifestEntry> manifest_;
    std::vector<YalmRGStatEntry> stats_;
    // Where a PQC column's pages are sealed before their writes (the run
    // prefix and a window of pages); kept from one row group to the next and
    // freed by finalize.
    std::vector<uint8_t> run_buffer_;
    // End of the last complete row group (or of the key reference block).
    // The next row group, or the tail, starts here: a call that failed
    // part-way is overwritten by the next one, and a retried finalize
    // rewrites its tail in place instead of appending a second one.
    uint64_t data_end_ = 0;
    bool finalized_ = false;
    std::function<void()> interruption_check_;
    // Clear chunks carry version 2's coding header: the file is compressed,
    // or has a page-mode column (which version 1 cannot describe).
    bool coded_chunks_ = false;
    uint16_t version_major_ = YALM_VERSION_MAJOR;
    uint16_t version_minor_ = YALM_VERSION_MINOR;
    std::unique_ptr<yalm::JournalWriter> journal_;  // empty: no journal
    std::optional<yalm::crypto::SecretBytes> signing_key_;
};
