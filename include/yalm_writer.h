// YalmWriter: creates one .yalm file and writes it front to back (header,
// schema block, key reference block, row groups, then the tail on finalize),
// and the packing functions that turn typed column values into Section 1
// bytes.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <istream>
#include <memory>
#include <optional>
#include <streambuf>
#include <string>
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

// A structural chunk's coding header and stored bytes (what a compressed
// file holds after the chunk prefix), encoded ahead of write_row_group, and
// the compression it was encoded with; also the rows it holds and its
// statistics entry (row group and column index left to write_row_group),
// worked out on the same thread.
struct YalmEncodedChunk {
    YalmCompression compression;
    std::vector<uint8_t> stored;
    uint32_t row_count = 0;
    YalmRGStatEntry statistics;
};

// Encodes the chunk of structural column `col` as write_row_group does under
// `compression` (enabled), from the same `data` and validity mask (`mask`:
// what write_row_group would take from validity_masks, null for none). Uses
// nothing of a writer, so it may run on any thread, for instance while the
// caller converts the next column. Nothing for input that write_row_group
// refuses (not one value per row, or more than YALM_ROWS_PER_ROW_GROUP
// rows), which is then left to it to report.
std::optional<YalmEncodedChunk> yalm_encode_structural_chunk(const YalmColumnSchema& col,
                                                             const YalmCompression& compression,
                                                             uint32_t row_count, const std::vector<uint8_t>& data,
                                                             const std::vector<bool>* mask);

// What sealing a writer's PQC pages takes of it: the file's UUID and its
// public key (none: the pages hold their values in the clear). Both are fixed
// when the writer is made, so a copy serves on any thread.
struct YalmSealContext {
    uint8_t file_uuid[YALM_UUID_LEN] = {};
    // The writer's public key, prepared for encapsulation (shared).
    std::shared_ptr<const yalm::crypto::KemPublicKey> public_key;
};

// One PQC column's run in one row group, its first pages sealed ahead of
// write_row_group by YalmRunSealing: the run prefix and those pages (header
// and slots) as write_row_group would write them, with each one's
// encapsulation and its part of the column's presence chunk body.
// write_row_group seals the other pages itself.
struct YalmSealedRun {
    YalmSealContext context;
    uint32_t row_group_index = 0;
    uint16_t column_index = 0;
    uint32_t row_count = 0;
    uint32_t slot_width = 0;
    uint32_t pages_sealed = 0;                   // the leading pages sealed
    yalm::ByteBuffer run;                        // the run prefix, then every page (only those sealed are set)
    std::vector<YalmManifestEntry> entries;      // per page: its KEM ciphertext
    std::vector<uint8_t> presence;               // the column's presence bitmap; empty: every row has a value
    std::vector<uint8_t> sealed_presence;        // its presence chunk body, page by page
};

// Seals the pages of one PQC column's run of row group `row_group_index`
// through the very code write_row_group seals with, a page at a time, so
// that the pages can be sealed while the caller does other work (the Python
// writer converts its next columns meanwhile). Uses nothing of a writer but
// `context`; the values and mask must stay alive and unchanged until the
// last page is sealed. write_row_group writes such a run as it is when it
// matches the row group (index, column, rows, width, presence, context) and
// seals the column itself otherwise.
class YalmRunSealing {
public:
    // Nothing for input write_row_group refuses (no PQC column at
    // `column_index`, more than YALM_ROWS_PER_ROW_GROUP rows, fewer values
    // than rows), which is then left to it to report. `presence` marks the
    // rows that have a value (null or empty: every row has).
    static std::unique_ptr<YalmRunSealing> make(const YalmSealContext& context, const YalmSchema& schema,
                                                size_t column_index, uint32_t row_group_index,
                                                uint32_t row_count, const std::vector<std::string>& values,
                                                const std::vector<bool>* presence);

    uint32_t page_count() const { return page_count_; }
    // Seals page `page_index`. Distinct pages may be sealed on different
    // threads at once.
    void seal_page(uint32_t page_index);
    // The run, with the pages sealed before the first not sealed (none is
    // being sealed any more).
    YalmSealedRun take();

private:
    YalmRunSealing(const YalmSealContext& context, const YalmColumnSchema& col, uint16_t column_index,
                   uint32_t row_group_index, uint32_t row_count, const std::string* values,
                   const std::vector<bool>* presence);

    YalmSealedRun sealed_;
    const std::string* values_;
    uint32_t page_count_;
    std::vector<uint8_t> page_sealed_;  // per page, 1 once sealed (a byte each: set from any thread)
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
    // names, an unknown type code, or a schema block over 4096 bytes.
    // `public_key` may be null: the PQC pages are then stored unencrypted.
    // The file at `path` is created or truncated as open(path, "w") would
    // (a symbolic link is written through), with a descriptor no program
    // the caller starts inherits.
    YalmWriter(const std::string& path, const YalmSchema& schema, const uint8_t* key_id,
               const uint8_t* public_key);
    // Writes through `fd`, a read-write descriptor of a regular file that
    // the caller has opened itself (a temporary created exclusively, say),
    // so that the file written is the one opened whatever its name comes to
    // name meanwhile. The writer takes the descriptor over, also when this
    // throws, and closes it; the file is truncated first. `path` names the
    // file in messages.
    YalmWriter(int fd, const std::string& path, const YalmSchema& schema, const uint8_t* key_id,
               const uint8_t* public_key);
    ~YalmWriter();

    YalmWriter(const YalmWriter&) = delete;
    YalmWriter& operator=(const YalmWriter&) = delete;

    // Appends one row group of `row_count` rows (at most
    // YALM_ROWS_PER_ROW_GROUP). The input is checked before anything is
    // written: each structural column holds exactly one value per row, null
    // rows included (rows x width bytes, or `row_count` packed strings),
    // since readers refuse a chunk that does not. A call that fails after it
    // began writing is undone: its table entries are dropped and the next row
    // group, or the tail, overwrites its bytes, so the file stays usable. A
    // nullable column without an entry in `validity_masks` gets a bitmap
    // marking every row as present. `pqc_presence` marks, per PQC column in
    // schema order, the rows that have a value (no entry, or an empty one:
    // every row has); a PQC column with a missing value in this row group
    // gets a presence chunk after the last structural chunk (its missing
    // values are stored as empty strings).
    void write_row_group(uint32_t row_count, const std::vector<std::vector<uint8_t>>& structural_cols,
                         const std::vector<std::vector<std::string>>& pqc_cols,
                         const std::vector<std::vector<bool>>& validity_masks,
                         const std::vector<std::vector<bool>>& pqc_presence = {});
    // As above, with structural chunks encoded ahead (yalm_encode_structural_chunk,
    // from these very columns and masks), by structural position: a chunk
    // encoded under this writer's compression is written as it is; one that
    // is missing or was encoded otherwise is encoded here. Likewise the runs
    // of PQC columns sealed ahead (YalmRunSealing, from these very values
    // and presence masks), by position among the PQC columns: the pages of
    // a run sealed for this row group of this writer are written as they
    // are, and its pages not sealed ahead are sealed here; a run that is
    // missing or was sealed for another is sealed here whole.
    void write_row_group(uint32_t row_count, const std::vector<std::vector<uint8_t>>& structural_cols,
                         const std::vector<std::vector<std::string>>& pqc_cols,
                         const std::vector<std::vector<bool>>& validity_masks,
                         const std::vector<std::vector<bool>>& pqc_presence,
                         const std::vector<std::optional<YalmEncodedChunk>>& encoded,
                         const std::vector<std::optional<YalmSealedRun>>& sealed = {});
    // Appends one row group whose structural chunks are given as stored
    // (`section1`: every structural chunk, prefixes included, in schema
    // order) with their statistics entries, both copied unread, for example
    // from another file; the PQC columns are sealed and their presence
    // chunks written as by write_row_group. For re-encrypting a file
    // without decoding its clear columns: the caller answers for the
    // chunks matching the schema and `row_count`.
    void write_row_group_copy(uint32_t row_count, const std::vector<uint8_t>& section1,
                              const std::vector<YalmRGStatEntry>& stats,
                              const std::vector<std::vector<std::string>>& pqc_cols,
                              const std::vector<std::vector<bool>>& pqc_presence);
    // The version the file header gives once the file is finalized (by
    // default the one this writer writes), for a copy of a file whose
    // Section 1 chunks are those of another version.
    void set_format_version(uint16_t major, uint16_t minor) {
        version_major_ = major;
        version_minor_ = minor;
    }
    // Writes the tail and footer, rewrites the file header, cuts the file at
    // the footer's end and closes it. After a failure it may be called again
    // (the tail is then written over, never twice); after success every
    // further call throws "Writer already finalized".
    void finalize();

    // Called on the thread that calls write_row_group (never on its helper
    // threads) before each page of a PQC column is written, so that a long
    // write can be interrupted: whatever it throws fails the call, which is
    // undone as any failure is. Empty: not called.
    void set_interruption_check(std::function<void()> check) { interruption_check_ = std::move(check); }

    // Keeps a crash-recovery journal at `journal_path` from here on: a
    // record after each row group (see yalm_journal.h). Called before the
    // first row group. With `durable`, each row group's bytes and then its
    // record are flushed to stable storage, and finalize flushes the file.
    // `create_new`: the journal must not exist yet (see JournalWriter).
    void start_journal(const std::string& journal_path, bool durable, bool create_new = false);
    // Removes the journal (once the file is complete and in place).
    void remove_journal();
    // Makes finalize sign the file with this ML-DSA-65 signing key
    // (ML_DSA_65_SK_LEN bytes, copied): a signature block goes before the
    // footer (yalm_signature.h). Without it the file is written unsigned.
    void set_signing_key(const uint8_t* signing_key, size_t len);
    // Compresses each clear column's Section 1 chunk on its own (the file
    // then has major version 2); STORED, the default, writes version 1.
    // Refused once a row group has been written, and for a codec or level
    // yalm_check_compression refuses.
    void set_compression(const YalmCompression& compression);
    const YalmCompression& compression() const { return compression_; }

    const uint8_t* file_uuid() const { return file_uuid_; }
    // What YalmRunSealing needs to seal this writer's pages.
    YalmSealContext seal_context() const;
    uint32_t row_group_count() const { return rg_count_; }
    uint64_t total_rows() const { return total_rows_; }
    bool finalized() const { return finalized_; }

private:
    YalmFileHeader file_header(uint64_t total_rows, uint32_t row_group_count,
                               uint32_t footer_offset) const;
    void write_file_header();
    void write_schema_block();
    void write_key_reference_block();

    // `encoded`: chunks encoded ahead, whose data was already found to be
    // one value per row when they were made.
    void check_row_group_input(uint32_t row_count,
                               const std::vector<std::vector<uint8_t>>& structural_cols,
                               const std::vector<std::vector<std::string>>& pqc_cols,
                               const std::vector<std::optional<YalmEncodedChunk>>* encoded = nullptr) const;
    // The chunk encoded ahead for structural position `s_pos` when it was
    // made for this row count under the writer's compression; else null.
    const YalmEncodedChunk* usable_ahead(const std::vector<std::optional<YalmEncodedChunk>>* encoded, size_t s_pos,
                                         uint32_t row_count) const;
    void check_pqc_input(uint32_t row_count, const std::vector<std::vector<std::string>>& pqc_cols) const;
    // The row group around its structural chunks, which `section1` writes
    // at the stream's position (and whose statistics it records).
    void append_row_group(uint32_t row_count, const std::vector<std::vector<std::string>>& pqc_cols,
                          const std::vector<std::vector<bool>>& pqc_presence,
                          const std::function<void()>& section1,
                          const std::vector<std::optional<YalmSealedRun>>* ahead = nullptr);
    void write_section1(uint32_t row_count,
                        const std::vector<std::vector<uint8_t>>& structural_cols,
                        const std::vector<std::vector<bool>>& validity_masks,
                        const std::vector<std::optional<YalmEncodedChunk>>* encoded = nullptr);
    // `presence`: per PQC column its row group's presence bitmap, empty
    // when every row has a value; `sealed` receives, for each non-empty
    // one, the body of its presence chunk (each page's bitmap sealed under
    // that page's key).
    // `ahead`: runs sealed ahead, by PQC position, each written as it is
    // where it matches this row group.
    void write_section2(uint32_t row_count, const std::vector<std::vector<std::string>>& pqc_cols,
                        const std::vector<std::vector<uint8_t>>& presence,
                        std::vector<std::vector<uint8_t>>& sealed,
                        const std::vector<std::optional<YalmSealedRun>>* ahead = nullptr);
    void write_sealed_pages(const YalmSealedRun& run);
    // Records the manifest entries of a PQC column's pages, their KEM
    // ciphertexts in `entries`.
    void add_manifest_entries(uint16_t column_index, std::vector<YalmManifestEntry>& entries);
    // Whether `run` was sealed for column `column_index` of the row group
    // being written, of `row_count` rows and this `presence` bitmap.
    bool sealed_for_this_row_group(const YalmSealedRun& run, uint16_t column_index, uint32_t row_count,
                                   const std::vector<uint8_t>& presence) const;
    // Returns where the file ends.
    uint64_t write_tail(uint64_t tail_start);
    // Puts the signature of the finished file, `file_end` bytes, into its
    // signature block.
    void sign_file(uint64_t file_end);
    // What both constructors do once the file is open at fd_.
    void start_file();
    // Closes the file, reporting a failure the system reports only now.
    void close_file();
    // Closes the file without a word (a writer given up).
    void release_fd() noexcept;
    // Clears any error a failed call left and puts the stream at `offset`.
    void seek_for_write(uint64_t offset);
    void drop_bytes_beyond(uint64_t file_end);

    std::string path_;
    YalmSchema schema_;
    // The file's descriptor (-1 once closed) and the stream over it.
    int fd_ = -1;
    yalm::FdStreamBuf file_buf_;
    std::iostream file_{&file_buf_};
    uint8_t file_uuid_[YALM_UUID_LEN] = {};
    uint8_t key_id_[YALM_KEY_ID_LEN] = {};
    // The public key (none: pages in the clear), prepared once for the
    // encapsulation of every page.
    std::shared_ptr<const yalm::crypto::KemPublicKey> public_key_;
    uint32_t schema_offset_ = 0;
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
    uint16_t version_major_ = YALM_VERSION_MAJOR;
    uint16_t version_minor_ = YALM_VERSION_MINOR;
    std::unique_ptr<yalm::JournalWriter> journal_;  // empty: no journal
    std::optional<yalm::crypto::SecretBytes> signing_key_;
    YalmCompression compression_;
};
