// YalmWriter's end: the tail (offset table, manifest, statistics, the
// signature block of a signed file, footer) and the final file header,
// then the signature over the finished file.
#include <cerrno>
#include <limits>
#include <optional>
#include <stdexcept>

#include <unistd.h>

#include "yalm_journal.h"
#include "yalm_messages.h"
#include "yalm_signature.h"
#include "yalm_utils.h"
#include "yalm_writer.h"
#include "yalm_writer_parts.h"

namespace {

// The tail's small records are gathered into writes of about this size.
constexpr size_t kTailWriteBatch = size_t{1} << 20;

// Gathers the tail's records into large writes.
class BatchedOutput {
public:
    explicit BatchedOutput(std::ostream& f) : f_(f) { buf_.reserve(kTailWriteBatch); }

    // Room for `n` more bytes, to be filled by the caller.
    uint8_t* next(size_t n) {
        if (!buf_.empty() && buf_.size() + n > kTailWriteBatch) flush();
        const size_t at = buf_.size();
        buf_.resize(at + n);
        return buf_.data() + at;
    }
    void flush() {
        if (!buf_.empty()) yalm::write_bytes(f_, buf_.data(), buf_.size());
        buf_.clear();
    }

private:
    std::ostream& f_;
    std::vector<uint8_t> buf_;
};

}  // namespace

YalmFooterHeader build_footer(uint64_t tail_start, uint64_t rg_count, uint64_t manifest_count,
                              uint16_t pqc_column_count, uint16_t flags) {
    const uint64_t manifest_pos = tail_start + YalmRGOffsetEntry::SIZE * rg_count;
    const uint64_t stats_pos =
        manifest_pos + YALM_TABLE_COUNT_SIZE + YalmManifestEntry::SIZE * manifest_count;
    YalmFooterHeader footer;
    footer.magic_end = YALM_MAGIC_END;
    footer.stats_offset = stats_pos <= std::numeric_limits<uint32_t>::max()
                              ? static_cast<uint32_t>(stats_pos)
                              : 0;
    footer.offset_table_offset = tail_start;
    footer.manifest_offset = manifest_pos;
    footer.manifest_entry_count = static_cast<uint32_t>(manifest_count);
    footer.pqc_column_count = pqc_column_count;
    footer.pages_per_rg = YALM_PAGES_PER_RG;
    footer.footer_checksum = 0;
    footer.reserved1 = flags;
    uint8_t bytes[YalmFooterHeader::SIZE];
    footer.encode(bytes);
    footer.footer_checksum = yalm::crc32(bytes, sizeof(bytes));
    return footer;
}

void YalmWriter::finalize() {
    if (finalized_) throw std::runtime_error(yalm::msg::kWriterFinalized);
    // A row group whose flush failed is not vouched for: no tail is written.
    if (journal_) journal_->wait();
    const uint64_t tail_start = data_end_;
    seek_for_write(tail_start);
    const uint64_t file_end = write_tail(tail_start);
    if (signing_key_) sign_file(file_end);

    // Every byte reached the file at its write (the stream is unbuffered);
    // the close is still checked so that a failure the system reports late
    // is not taken for success.
    close_file();
    if (journal_) journal_->file_complete();
    finalized_ = true;
    std::vector<uint8_t>().swap(run_buffer_);
}

// Offset table, manifest block, statistics block, the signature block of a
// signed file, and footer from `tail_start` on, then the final file header.
uint64_t YalmWriter::write_tail(uint64_t tail_start) {
    BatchedOutput out(file_);
    std::optional<yalm::signature::SignerId> signer;
    if (signing_key_) signer = yalm::signature::signing_key_id(signing_key_->data(), signing_key_->size());
    encode_tail(out, tail_start, rg_offsets_, manifest_, stats_, schema_->pqc_count(), signer ? &*signer : nullptr);
    out.flush();
    const uint64_t file_end = yalm::file_tell(file_);

    yalm::file_seek(file_, 0);
    yalm::writing::write_record(file_, file_header(total_rows_, rg_count_, static_cast<uint32_t>(tail_start)));
    drop_bytes_beyond(file_end);
    return file_end;
}

// The header was rewritten in place after the footer, so the file is hashed
// as it now is, read back from the file (the stream is unbuffered: every
// byte is there).
void YalmWriter::sign_file(uint64_t file_end) {
    const yalm::signature::Signed s =
        yalm::signature::sign_descriptor(fd_, file_end, signing_key_->data(), signing_key_->size());
    seek_for_write(s.table_offset);
    yalm::write_bytes(file_, s.digests.data(), s.digests.size());
    seek_for_write(yalm::signature::block_offset(file_end) + yalm::signature::FIXED_LEN);
    yalm::write_bytes(file_, s.signature.data(), s.signature.size());
}

// A row group that failed after the last good one, or an earlier attempt
// at the tail, may have left bytes past the footer; the footer must be the
// file's last 40 bytes.
void YalmWriter::drop_bytes_beyond(uint64_t file_end) {
    errno = 0;
    file_.seekp(0, std::ios::end);
    if (!file_) yalm::throw_write_failed(errno);
    if (yalm::file_tell(file_) <= file_end) return;
    if (::ftruncate(fd_, static_cast<off_t>(file_end)) != 0) yalm::throw_write_failed(errno);
}
