// YalmWriter's row groups: the input checked, then the row group header,
// Section 1 (structural chunks, then presence chunks), padding to the OS
// page, and Section 2 (each PQC column's run, its pages sealed in parallel),
// with its table entries recorded and journalled; a failed row group is
// undone.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "yalm_journal.h"
#include "yalm_messages.h"
#include "yalm_parallel.h"
#include "yalm_utils.h"
#include "yalm_writer.h"
#include "yalm_writer_parts.h"

using yalm::writing::EncodedChunk;
using yalm::writing::MadeAhead;
using yalm::writing::RowGroupInput;
using yalm::writing::SealedRun;

namespace {

// Pages of a PQC column sealed ahead of the one being written, per thread:
// enough to keep the threads busy, few enough that a run is never held whole.
constexpr unsigned kSealWindowPerThread = 2;

// Section 1 padding is written from here (it is always below one OS page).
const uint8_t kZeroPadding[YALM_OS_PAGE_SIZE] = {};

template <typename T>
const T* made_at(const std::vector<std::optional<T>>* made, size_t pos) {
    return made != nullptr && pos < made->size() && (*made)[pos] ? &*(*made)[pos] : nullptr;
}

}  // namespace

void YalmWriter::write_row_group(uint32_t row_count, const std::vector<std::vector<uint8_t>>& structural_cols,
                                 const std::vector<std::vector<std::string>>& pqc_cols,
                                 const std::vector<std::vector<bool>>& validity_masks,
                                 const std::vector<std::vector<bool>>& pqc_presence) {
    if (finalized_) throw std::runtime_error(yalm::msg::kWriterFinalized);
    if (row_count > YALM_ROWS_PER_ROW_GROUP) throw std::runtime_error(yalm::msg::kRowCountTooLarge);
    const size_t structural = schema_->structural_count();
    if (structural_cols.size() < structural)
        throw std::runtime_error(yalm::msg::structural_column_count(structural_cols.size(), structural));
    const size_t pqc = schema_->pqc_count();
    if (pqc_cols.size() < pqc) throw std::runtime_error(yalm::msg::pqc_column_count(pqc_cols.size(), pqc));
    // Every column is at hand: nothing to do ahead, and the pages are sealed
    // in parallel as they are written.
    YalmRowGroupBuilder builder = begin(row_count, false);
    size_t s_pos = 0, p_pos = 0;
    for (size_t i = 0; i < schema_->columns.size(); ++i) {
        const YalmColumnSchema& col = schema_->columns[i];
        if (col.is_pqc_encrypted) {
            builder.add_encrypted(i, pqc_cols[p_pos], p_pos < pqc_presence.size() ? pqc_presence[p_pos] : std::vector<bool>{});
            ++p_pos;
            continue;
        }
        // A mask given empty for a nullable column marks every row missing.
        std::vector<bool> mask = s_pos < validity_masks.size() ? validity_masks[s_pos] : std::vector<bool>{};
        if (col.nullable && s_pos < validity_masks.size() && mask.empty() && row_count != 0)
            mask.assign(row_count, false);
        builder.add_clear(i, structural_cols[s_pos], std::move(mask));
        ++s_pos;
    }
    builder.finish();
}

void YalmWriter::write_built(const RowGroupInput& in, const MadeAhead& made) {
    if (finalized_) throw std::runtime_error(yalm::msg::kWriterFinalized);
    check_row_group_input(in, made);
    // Pages sealed ahead for another row group (one written meanwhile) are
    // sealed again here.
    std::vector<const SealedRun*> runs(in.pqc.size(), nullptr);
    for (size_t p = 0; p < runs.size(); ++p) {
        const SealedRun* run = made_at(&made.runs, p);
        if (run != nullptr && run->row_group_index == rg_count_) runs[p] = run;
    }
    append_row_group(in.row_count, in.pqc, in.presence,
                     [&] { write_section1(in.row_count, in.structural, in.validity, made); }, &runs);
}

void YalmWriter::check_row_group_input(const RowGroupInput& in, const MadeAhead& made) const {
    const uint32_t row_count = in.row_count;
    if (row_count > YALM_ROWS_PER_ROW_GROUP) throw std::runtime_error(yalm::msg::kRowCountTooLarge);
    // Readers refuse a chunk without exactly one value per row.
    size_t s_pos = 0;
    for (const auto& col : schema_->columns) {
        if (col.is_pqc_encrypted) continue;
        const std::vector<uint8_t>& data = in.structural[s_pos++];
        const uint64_t width = fixed_value_width(col.type);
        if (width != 0 && data.size() != row_count * width)
            throw std::runtime_error(
                yalm::msg::structural_bytes_mismatch(col.name, data.size(), row_count, row_count * width));
        // A chunk encoded ahead was made only from one value per row.
        if (width == 0 && made_at(&made.chunks, s_pos - 1) == nullptr &&
            !yalm::writing::holds_strings(data, row_count))
            throw std::runtime_error(yalm::msg::structural_not_strings(col.name, row_count));
    }
    check_pqc_input(row_count, in.pqc);
}

void YalmWriter::check_pqc_input(uint32_t row_count,
                                 const std::vector<std::vector<std::string>>& pqc_cols) const {
    const size_t pqc = schema_->pqc_count();
    if (pqc_cols.size() < pqc)
        throw std::runtime_error(yalm::msg::pqc_column_count(pqc_cols.size(), pqc));
    size_t p_pos = 0;
    for (const auto& col : schema_->columns) {
        if (!col.is_pqc_encrypted) continue;
        const size_t have = pqc_cols[p_pos++].size();
        if (have < row_count)
            throw std::runtime_error(yalm::msg::pqc_values_short(col.name, have, row_count));
    }
}

void YalmWriter::write_row_group_copy(uint32_t row_count, const std::vector<uint8_t>& section1,
                                      const std::vector<YalmRGStatEntry>& stats,
                                      const std::vector<std::vector<std::string>>& pqc_cols,
                                      const std::vector<std::vector<bool>>& pqc_presence) {
    if (finalized_) throw std::runtime_error(yalm::msg::kWriterFinalized);
    if (row_count > YALM_ROWS_PER_ROW_GROUP) throw std::runtime_error(yalm::msg::kRowCountTooLarge);
    check_pqc_input(row_count, pqc_cols);
    append_row_group(row_count, pqc_cols, pqc_presence, [&] {
        if (!section1.empty()) yalm::write_bytes(file_, section1.data(), section1.size());
        for (YalmRGStatEntry stat : stats) {
            stat.row_group_index = rg_count_;
            stats_.push_back(stat);
        }
    });
}

void YalmWriter::append_row_group(uint32_t row_count, const std::vector<std::vector<std::string>>& pqc_cols,
                                  const std::vector<std::vector<bool>>& pqc_presence,
                                  const std::function<void()>& section1,
                                  const std::vector<const SealedRun*>* ahead) {
    const uint64_t rg_start = data_end_;
    const size_t manifest_before = manifest_.size();
    const size_t stats_before = stats_.size();
    uint64_t rg_end = 0;
    try {
        seek_for_write(rg_start);
        YalmRowGroupHeader rg_hdr;
        rg_hdr.row_group_index = rg_count_;
        rg_hdr.row_count = row_count;
        rg_hdr.section1_offset = rg_start + YalmRowGroupHeader::SIZE;
        yalm::writing::write_record(file_, rg_hdr);

        section1();
        // The presence chunks follow the structural ones. Their bodies are
        // sealed under the page keys made while Section 2 is written: the
        // room is taken now and filled in after.
        std::vector<std::vector<uint8_t>> presence(schema_->pqc_count());
        for (size_t p = 0; p < presence.size() && p < pqc_presence.size(); ++p)
            presence[p] = yalm::writing::presence_bitmap(row_count, pqc_presence[p]);
        const uint64_t presence_start = yalm::file_tell(file_);
        std::vector<uint8_t> presence_chunks;
        size_t p_pos = 0;
        for (size_t i = 0; i < schema_->columns.size(); ++i) {
            if (!schema_->columns[i].is_pqc_encrypted) continue;
            // A sealed page carries its own presence bitmap.
            if (!presence[p_pos++].empty() && !schema_->columns[i].sealed_pages()) {
                YalmChunkPrefix head;
                head.column_index = static_cast<uint16_t>(i);
                head.byte_len = yalm_presence_chunk_len(row_count);
                const size_t at = presence_chunks.size();
                presence_chunks.resize(at + YalmChunkPrefix::SIZE + head.byte_len, 0);
                head.encode(presence_chunks.data() + at);
            }
        }
        if (!presence_chunks.empty()) yalm::write_bytes(file_, presence_chunks.data(), presence_chunks.size());
        const uint64_t after_s1 = yalm::file_tell(file_);
        const uint16_t pad = yalm::padding_to_4kb(after_s1);
        if (pad != 0) yalm::write_bytes(file_, kZeroPadding, pad);
        const uint64_t section2_start = after_s1 + pad;

        std::vector<std::vector<uint8_t>> sealed;
        write_section2(row_count, pqc_cols, presence, sealed, ahead);
        rg_end = yalm::file_tell(file_);
        if (!presence_chunks.empty()) {
            size_t at = 0;
            for (const std::vector<uint8_t>& body : sealed) {
                if (body.empty()) continue;
                std::memcpy(presence_chunks.data() + at + YalmChunkPrefix::SIZE, body.data(), body.size());
                at += YalmChunkPrefix::SIZE + body.size();
            }
            seek_for_write(presence_start);
            yalm::write_bytes(file_, presence_chunks.data(), presence_chunks.size());
        }

        rg_hdr.section2_offset = section2_start;
        rg_hdr.section1_padding = pad;
        yalm::file_seek(file_, rg_start);
        yalm::writing::write_record(file_, rg_hdr);
        errno = 0;
        yalm::file_seek(file_, rg_end);
        if (!file_) yalm::throw_write_failed(errno);

        YalmRGOffsetEntry oe;
        oe.row_group_index = rg_count_;
        oe.file_byte_offset = rg_start;
        oe.section1_offset = rg_hdr.section1_offset;
        oe.section2_offset = section2_start;
        rg_offsets_.push_back(oe);
        if (journal_)
            journal_->append(yalm::encode_journal_record(
                row_count, rg_end, total_rows_ + row_count, oe, manifest_.data() + manifest_before,
                manifest_.size() - manifest_before, stats_.data() + stats_before, stats_.size() - stats_before));
    } catch (...) {
        // Undo: the entries of this row group must not reach the tail (they
        // would be taken for the next row group's), and the stream goes back
        // to where the next row group or the tail will overwrite the bytes.
        manifest_.resize(manifest_before);
        stats_.resize(stats_before);
        rg_offsets_.resize(rg_count_);
        file_.clear();
        yalm::file_seek(file_, rg_start);
        throw;
    }
    data_end_ = rg_end;
    total_rows_ += row_count;
    ++rg_count_;
}

void YalmWriter::write_section1(uint32_t row_count, const std::vector<std::vector<uint8_t>>& structural_cols,
                                const std::vector<std::vector<bool>>& validity_masks, const MadeAhead& made) {
    uint16_t s_pos = 0;
    std::vector<uint8_t> prefix;
    for (size_t i = 0; i < schema_->columns.size(); ++i) {
        const YalmColumnSchema& col = schema_->columns[i];
        if (col.is_pqc_encrypted) continue;
        const std::vector<uint8_t>& data = structural_cols[s_pos];
        const std::vector<bool>& mask = validity_masks[s_pos];
        std::vector<uint8_t> bitmap;
        if (col.nullable) bitmap = yalm::writing::validity_bitmap(row_count, mask.empty() ? nullptr : &mask);

        const EncodedChunk* ahead = made_at(&made.chunks, s_pos);
        std::vector<uint8_t> own;
        if (coded_chunks_ && ahead == nullptr)
            own = yalm::writing::encode_structural(col, options_.compression, row_count, data, bitmap);
        // Version 2: prefix, coding header and stored bytes in one write.
        // Version 1: prefix and bitmap in one write, the data in a second.
        const std::vector<uint8_t>& body = ahead != nullptr ? ahead->stored : coded_chunks_ ? own : bitmap;
        const bool data_follows = !coded_chunks_;
        YalmChunkPrefix head;
        head.column_index = static_cast<uint16_t>(i);
        head.byte_len = body.size() + (data_follows ? data.size() : 0);
        prefix.resize(YalmChunkPrefix::SIZE);
        head.encode(prefix.data());
        prefix.insert(prefix.end(), body.begin(), body.end());
        yalm::write_bytes(file_, prefix.data(), prefix.size());
        if (data_follows && !data.empty()) yalm::write_bytes(file_, data.data(), data.size());

        if (ahead != nullptr) {
            YalmRGStatEntry stat = ahead->statistics;
            stat.row_group_index = rg_count_;
            stat.col_index = static_cast<uint16_t>(i);
            stats_.push_back(stat);
        } else {
            stats_.push_back(
                yalm::writing::column_statistics(col.type, rg_count_, static_cast<uint16_t>(i), data, bitmap));
        }
        ++s_pos;
    }
}

// Each PQC column's run (prefix, then every page with its header and slots)
// is written one page at a time. Pages are sealed in parallel, one page per
// task: the encapsulation, the key derivation and the slots of a page stay on
// one thread, and the bytes do not depend on which thread sealed which page.
// The calling thread writes each page, in order, as soon as it is sealed,
// while the other threads seal the next ones. Pages are taken a window at a
// time, each into a buffer of its own, so that what is held of a run is a
// few pages, not the run. The pages sealed ahead go out first.
void YalmWriter::write_section2(uint32_t row_count, const std::vector<std::vector<std::string>>& pqc_cols,
                                const std::vector<std::vector<uint8_t>>& presence,
                                std::vector<std::vector<uint8_t>>& sealed,
                                const std::vector<const SealedRun*>* ahead) {
    const uint32_t page_count = yalm_page_count(row_count);
    std::vector<YalmManifestEntry> entries(page_count);
    sealed.assign(presence.size(), {});
    uint16_t p_pos = 0;
    for (size_t i = 0; i < schema_->columns.size(); ++i) {
        const YalmColumnSchema& col = schema_->columns[i];
        if (!col.is_pqc_encrypted) continue;
        const auto column_index = static_cast<uint16_t>(i);
        if (col.sealed_pages()) {
            write_packed_run(col, column_index, row_count, pqc_cols[p_pos].data(), presence[p_pos]);
            ++p_pos;
            continue;
        }
        const SealedRun* sealed_run = ahead != nullptr && p_pos < ahead->size() ? (*ahead)[p_pos] : nullptr;
        const uint32_t sealed_ahead = sealed_run != nullptr ? sealed_run->pages_sealed : 0;
        for (uint32_t pg = 0; pg < page_count; ++pg) entries[pg] = YalmManifestEntry{};
        if (sealed_run != nullptr) {
            write_sealed_pages(*sealed_run);
            for (uint32_t pg = 0; pg < sealed_ahead; ++pg) entries[pg] = sealed_run->entries[pg];
            sealed[p_pos] = sealed_run->sealed_presence;
        }
        const std::string* values = pqc_cols[p_pos].data();
        const size_t slot_size = yalm_slot_size(col.max_value_bytes);
        // Every page but the last holds YALM_ROWS_PER_PAGE rows.
        const size_t full_page_len = YalmPageHeader::SIZE + YALM_ROWS_PER_PAGE * slot_size;
        const unsigned threads = options_.threads != 0 ? options_.threads : yalm::parallel_threads();
        const size_t window = std::min<size_t>(page_count, size_t{kSealWindowPerThread} * threads);
        // The run prefix, then one page buffer per page of the window; the
        // prefix goes out with the first page.
        const size_t buffer_len = YalmRunPrefix::SIZE + window * full_page_len;
        if (run_buffer_.size() < buffer_len) run_buffer_.resize(buffer_len);
        uint8_t* run = run_buffer_.data();
        YalmRunPrefix prefix;
        prefix.column_index = column_index;
        prefix.page_count = page_count;
        prefix.encode(run);

        const yalm::writing::PageSealer sealer{col.max_value_bytes, column_index, rg_count_, file_uuid_,
                                               public_key_.get()};
        // A page's bitmap and its sealed message lie at fixed strides.
        const std::vector<uint8_t>& column_presence = presence[p_pos];
        if (!column_presence.empty() && sealed_run == nullptr) sealed[p_pos].assign(yalm_presence_chunk_len(row_count), 0);
        auto presence_of = [&](size_t pg) -> const uint8_t* {
            return column_presence.empty() ? nullptr
                                           : column_presence.data() + pg * yalm_presence_bitmap_len(YALM_ROWS_PER_PAGE);
        };
        auto sealed_of = [&](size_t pg) -> uint8_t* {
            return column_presence.empty() ? nullptr
                                           : sealed[p_pos].data() + pg * yalm_presence_message_len(YALM_ROWS_PER_PAGE);
        };
        auto page_start = [&](size_t pg) { return run + YalmRunPrefix::SIZE + (pg % window) * full_page_len; };
        auto page_rows = [&](size_t pg) { return yalm_rows_in_page(row_count, static_cast<uint32_t>(pg)); };
        if (page_count == 0) yalm::write_bytes(file_, run, YalmRunPrefix::SIZE);
        for (size_t first = sealed_ahead; first < page_count; first += window) {
            yalm::run_tasks_in_order(
                std::min<size_t>(window, page_count - first), threads,
                [&](size_t k) {
                    const size_t pg = first + k;
                    const uint32_t pg_row_start = static_cast<uint32_t>(pg) * YALM_ROWS_PER_PAGE;
                    sealer.seal(page_start(pg), static_cast<uint32_t>(pg), values + pg_row_start, page_rows(pg),
                                entries[pg].kem_ciphertext, presence_of(pg), sealed_of(pg));
                },
                [&](size_t k) {  // the run prefix goes out with the first page
                    const size_t pg = first + k;
                    if (interruption_check_) interruption_check_();
                    uint8_t* const begin = pg == 0 ? run : page_start(pg);
                    uint8_t* const end = page_start(pg) + YalmPageHeader::SIZE + page_rows(pg) * slot_size;
                    yalm::write_bytes(file_, begin, static_cast<size_t>(end - begin));
                });
        }

        add_manifest_entries(column_index, entries);
        ++p_pos;
    }
}

// Page mode: the run prefix, then each page packed and sealed as one
// message, sealed in parallel a window at a time and written in order.
void YalmWriter::write_packed_run(const YalmColumnSchema& col, uint16_t column_index, uint32_t row_count,
                                  const std::string* values, const std::vector<uint8_t>& presence) {
    const uint32_t page_count = yalm_page_count(row_count);
    std::vector<YalmManifestEntry> entries(page_count);
    uint8_t prefix_bytes[YalmRunPrefix::SIZE];
    YalmRunPrefix prefix;
    prefix.column_index = column_index;
    prefix.page_count = page_count;
    prefix.encode(prefix_bytes);
    yalm::write_bytes(file_, prefix_bytes, sizeof(prefix_bytes));
    const yalm::writing::PageSealer sealer{col.max_value_bytes, column_index, rg_count_, file_uuid_, public_key_.get()};
    const unsigned threads = options_.threads != 0 ? options_.threads : yalm::parallel_threads();
    const size_t window = std::max<size_t>(1, std::min<size_t>(page_count, size_t{kSealWindowPerThread} * threads));
    std::vector<std::vector<uint8_t>> pages(window);
    for (size_t first = 0; first < page_count; first += window) {
        yalm::run_tasks_in_order(
            std::min<size_t>(window, page_count - first), threads,
            [&](size_t k) {
                const auto pg = static_cast<uint32_t>(first + k);
                const uint8_t* bitmap =
                    presence.empty() ? nullptr : presence.data() + pg * yalm_presence_bitmap_len(YALM_ROWS_PER_PAGE);
                sealer.seal_packed(pages[k], pg, values + size_t{pg} * YALM_ROWS_PER_PAGE,
                                   yalm_rows_in_page(row_count, pg), entries[pg].kem_ciphertext, bitmap,
                                   options_.compression);
            },
            [&](size_t k) {
                if (interruption_check_) interruption_check_();
                yalm::write_bytes(file_, pages[k].data(), pages[k].size());
            });
    }
    add_manifest_entries(column_index, entries);
}

void YalmWriter::add_manifest_entries(uint16_t column_index, std::vector<YalmManifestEntry>& entries) {
    for (uint32_t pg = 0; pg < entries.size(); ++pg) {
        YalmManifestEntry& me = entries[pg];
        me.row_group_index = rg_count_;
        me.page_index = pg;
        me.column_index = column_index;
        yalm::build_iv(me.aes_iv_base, file_uuid_, pg, 0, column_index);
        manifest_.push_back(me);
    }
}

// The pages sealed ahead go out a page at a time, as the pages sealed here
// do, the run prefix with the first page.
void YalmWriter::write_sealed_pages(const SealedRun& run) {
    const size_t slot_size = yalm_slot_size(run.slot_width);
    for (size_t pg = 0; pg < run.pages_sealed; ++pg) {
        if (interruption_check_) interruption_check_();
        const size_t begin = pg == 0 ? 0 : yalm::writing::run_page_offset(slot_size, pg);
        const size_t end = yalm::writing::run_page_offset(slot_size, pg) + YalmPageHeader::SIZE +
                           size_t{yalm_rows_in_page(run.row_count, static_cast<uint32_t>(pg))} * slot_size;
        yalm::write_bytes(file_, run.run.data() + begin, end - begin);
    }
}
