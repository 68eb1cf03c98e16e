// YalmReader, encrypted pages (Section 2): where a PQC column's pages lie,
// the page keys (decapsulated once per manifest entry and kept until the key
// changes), and the decryption of the values of one page's wanted rows as
// one task.
#include <algorithm>
#include <mutex>

#include "yalm_crypto.h"
#include "yalm_reader.h"
#include "yalm_messages.h"
#include "yalm_reader_internal.h"
#include "yalm_sealed_page.h"
#include "yalm_sign.h"
#include "yalm_utils.h"

using namespace yalm::reader_detail;

namespace {
// Matching values of a page decrypted together.
constexpr size_t kDecryptGroup = 256;
// Matching slots of a page are read in runs: two slots closer than this many
// bytes apart share one read (the bytes between them are read and dropped),
// farther ones are read apart. Copying a few kilobytes costs about what one
// more read call costs; reading a whole page for a few of its rows costs far
// more.
constexpr uint64_t kSlotReadGapBytes = 2 * 1024;
}  // namespace

void YalmReader::wipe_page_keys() {
    std::lock_guard<std::mutex> lock(page_keys_mutex_);
    if (!page_keys_.empty()) OPENSSL_cleanse(page_keys_.data(), page_keys_.size());
    std::vector<uint8_t>().swap(page_keys_);
    std::vector<uint8_t>().swap(page_key_known_);
}

// Walks Section 2 once for PQC column `col_i`: steps over the runs of the
// PQC columns before it (each page by the size its own header gives) and
// returns where each of its pages' slots begin. Every run prefix, page
// header and page must lie inside the row group, and the column's pages
// must match the row group's row count, before anything is read from them.
std::vector<YalmReader::PageExtent> YalmReader::compute_page_offsets(const YalmRGOffsetEntry& oe,
                                                                     uint64_t rg_end,
                                                                     uint16_t col_i,
                                                                     uint32_t rg_row_count) {
    uint64_t pos = oe.section2_offset;
    for (size_t c = 0; c < schema_.columns.size(); ++c) {
        const YalmColumnSchema& col = schema_.columns[c];
        if (!col.is_pqc_encrypted) continue;

        uint8_t raw_prefix[YalmRunPrefix::SIZE];
        if (!fits(pos, sizeof(raw_prefix), rg_end)) throw_corrupt(yalm::msg::kRunPastEnd);
        read_at(pos, raw_prefix, sizeof(raw_prefix));
        const uint32_t page_count = YalmRunPrefix::decode(raw_prefix).page_count;
        pos += sizeof(raw_prefix);
        if (page_count > YALM_PAGES_PER_RG) throw_corrupt(yalm::msg::kPageCountTooLarge);

        std::vector<PageExtent> pages;
        const bool is_target = c == col_i;
        if (is_target) {
            if (page_count != yalm_page_count(rg_row_count))
                throw_corrupt(yalm::msg::kPageCountMismatch);
            pages.reserve(page_count);
        }
        for (uint32_t p = 0; p < page_count; ++p) {
            uint8_t raw[YalmPageHeader::SIZE];
            if (!fits(pos, sizeof(raw), rg_end)) throw_corrupt(yalm::msg::kPagePastEnd);
            read_at(pos, raw, sizeof(raw));
            const YalmPageHeader ph = YalmPageHeader::decode(raw);
            if (ph.row_count > YALM_ROWS_PER_PAGE) throw_corrupt(yalm::msg::kPageRowCountTooLarge);
            // Page mode: the header's third field is the sealed length,
            // which holds at least the plaintext's coding.
            const bool packed = col.sealed_pages();
            if (is_target && (ph.page_index != p || ph.row_count != yalm_rows_in_page(rg_row_count, p) ||
                              (packed ? ph.max_plaintext_len < yalm::sealed_page::kCodingSize
                                      : ph.max_plaintext_len != col.max_value_bytes)))
                throw_corrupt(yalm::msg::kPageHeaderMismatch);
            const uint64_t slots = packed ? uint64_t{ph.max_plaintext_len} + YALM_AES_GCM_TAG_LEN
                                          : static_cast<uint64_t>(ph.row_count) * yalm_slot_size(ph.max_plaintext_len);
            if (!fits(pos + sizeof(raw), slots, rg_end)) throw_corrupt(yalm::msg::kPagePastEnd);
            if (is_target) pages.push_back({pos + sizeof(raw), ph.row_count, packed ? ph.max_plaintext_len : 0});
            pos += sizeof(raw) + slots;
        }
        if (is_target) return pages;
    }
    throw std::runtime_error(yalm::msg::kColumnNotInSection2);
}

void YalmReader::page_key(size_t position, uint32_t row_group_index, uint32_t page_index, uint16_t column_index,
                          uint8_t* out_key) {
    {
        std::lock_guard<std::mutex> lock(page_keys_mutex_);
        if (!page_key_known_.empty() && page_key_known_[position]) {
            std::memcpy(out_key, page_keys_.data() + position * YALM_AES_KEY_LEN, YALM_AES_KEY_LEN);
            return;
        }
    }
    yalm::crypto::SecretBuffer<yalm::crypto::ML_KEM_768_SS_LEN> shared_secret;
    secret_key_->decapsulate(manifest_ciphertext(position), shared_secret.data());
    yalm::crypto::derive_page_key(shared_secret.data(), file_hdr_.file_uuid, row_group_index,
                                  page_index, column_index, out_key);
    std::lock_guard<std::mutex> lock(page_keys_mutex_);
    if (page_key_known_.empty()) {
        page_keys_.assign(manifest_count_ * YALM_AES_KEY_LEN, 0);
        page_key_known_.assign(manifest_count_, 0);
    }
    std::memcpy(page_keys_.data() + position * YALM_AES_KEY_LEN, out_key, YALM_AES_KEY_LEN);
    page_key_known_[position] = 1;
}

// One page of one PQC column: the page key (decapsulated once, then from the
// cache), the matching rows' slots read in runs, and one AES-GCM message per
// matching row. A value is kept only after its tag verified; the page fails
// after its last value if any did not.
void YalmReader::decrypt_page(PreparedGroup& g, size_t t, Scratch& scratch) {
    if (t > g.first_failed.load(std::memory_order_relaxed)) return;
    PreparedGroup::PageTask& task = g.tasks[t];
    try {
        const PreparedGroup::ColumnPlan& plan = g.plans[task.plan];
        const uint32_t rg_index = g.columns.row_group_index;
        const size_t me = find_manifest_entry(rg_index, task.page, plan.col_index);
        if (me == kNoManifestEntry) throw std::runtime_error(yalm::msg::kManifestEntryNotFound);
        if (!secret_key_)
            throw yalm::Error(yalm::ErrorKind::KeyRequired, yalm::msg::kNeedsSecretKey)
                .with_column(schema_.columns[plan.col_index].name);
        yalm::crypto::SecretBuffer<YALM_AES_KEY_LEN> aes_key;
        page_key(me, rg_index, task.page, plan.col_index, aes_key.data());
        if (plan.locate_error) std::rethrow_exception(plan.locate_error);

        const uint32_t last_slot = (*plan.rows)[task.end - 1] % YALM_ROWS_PER_PAGE;
        if (task.page >= plan.pages.size() || last_slot >= plan.pages[task.page].row_count)
            throw_corrupt(yalm::msg::kPageNotFound);
        if (plan.sealed_pages) {
            open_packed_page(g, t, aes_key.data());
            return;
        }
        read_slots(g, t, plan.pages[task.page].slots_offset, scratch);
        task.counted = true;
        if (!open_slots(g, t, aes_key.data(), scratch))
            throw yalm::Error(yalm::ErrorKind::Authentication, yalm::msg::kTagFailed)
                .with_column(schema_.columns[plan.col_index].name);
        if (plan.presence_offset != 0) open_presence(g, t, aes_key.data());
    } catch (...) {
        task.error = std::current_exception();
        size_t seen = g.first_failed.load(std::memory_order_relaxed);
        while (t < seen && !g.first_failed.compare_exchange_weak(seen, t, std::memory_order_relaxed)) {
        }
    }
}

// Reads the slots of the task's rows from the page whose slots begin at
// `slots_offset` into `scratch.slots`, in runs (kSlotReadGapBytes), and notes
// where each row's slot landed in `scratch.slot_at`.
void YalmReader::read_slots(PreparedGroup& g, size_t t, uint64_t slots_offset, Scratch& scratch) const {
    const PreparedGroup::PageTask& task = g.tasks[t];
    const uint64_t slot_size = yalm_slot_size(g.plans[task.plan].slot_width);
    const uint64_t gap_slots = kSlotReadGapBytes / slot_size;
    const uint32_t* rows = g.plans[task.plan].rows->data();
    const size_t n = task.end - task.begin;
    scratch.slot_at.resize(n);
    scratch.runs.clear();
    uint64_t total = 0;
    for (size_t k = 0; k < n; ++k) {
        const uint32_t slot = rows[task.begin + k] % YALM_ROWS_PER_PAGE;
        if (scratch.runs.empty() || slot - scratch.runs.back().last > gap_slots + 1) {
            scratch.runs.push_back({slot, slot, total});
            total += slot_size;
        } else {
            total += (slot - scratch.runs.back().last) * slot_size;
            scratch.runs.back().last = slot;
        }
        scratch.slot_at[k] = total - slot_size;
    }
    scratch.slots.resize(total);
    for (const Scratch::Run& run : scratch.runs)
        read_at(slots_offset + run.first * slot_size, scratch.slots.data() + run.at,
                (run.last - run.first + 1) * slot_size);
}

// Decrypts the matching values of a page from their slots in `scratch` (see
// read_slots) into the task's plaintext, trailing zero bytes removed; false
// when any tag did not verify (that value is then left out).
bool YalmReader::open_slots(PreparedGroup& g, size_t t, const uint8_t* key, Scratch& scratch) const {
    PreparedGroup::PageTask& task = g.tasks[t];
    const PreparedGroup::ColumnPlan& plan = g.plans[task.plan];
    const uint32_t* rows = plan.rows->data();
    const uint64_t slot_width = plan.slot_width;
    // The matching slots a group at a time, each group decrypted as one batch
    // into `plain` and wiped from it once its values are taken.
    using Cipher = yalm::crypto::AesGcmPageCipher;
    Cipher cipher(key, /*encrypt=*/false);
    const size_t n = task.end - task.begin;
    scratch.plain.resize(std::min(n, kDecryptGroup) * slot_width);
    Cipher::Message group[kDecryptGroup];
    uint8_t verified[kDecryptGroup];
    task.lengths.resize(n);
    task.plaintext.clear();
    bool all_verified = true;
    for (size_t first = 0; first < n; first += kDecryptGroup) {
        const size_t m = std::min(n - first, kDecryptGroup);
        for (size_t i = 0; i < m; ++i) {
            const uint32_t slot_in_page = rows[task.begin + first + i] % YALM_ROWS_PER_PAGE;
            uint8_t* slot = scratch.slots.data() + scratch.slot_at[first + i];
            yalm::build_iv(group[i].iv, file_hdr_.file_uuid, task.page, static_cast<uint16_t>(slot_in_page),
                           plan.col_index);
            group[i].in = slot;
            group[i].out = scratch.plain.data() + i * slot_width;
            group[i].tag = slot + slot_width;
        }
        if (!cipher.decrypt_batch(group, m, slot_width, verified)) all_verified = false;
        // The group's values moved together at the front of `plain` (each
        // lies at or after where it goes), then taken in one piece.
        size_t used = 0;
        for (size_t i = 0; i < m; ++i) {
            if (!verified[i]) {
                task.lengths[first + i] = 0;
                continue;
            }
            const size_t len = trimmed_length(group[i].out, slot_width);
            std::memmove(scratch.plain.data() + used, group[i].out, len);
            used += len;
            task.lengths[first + i] = static_cast<uint32_t>(len);
        }
        task.plaintext.append(reinterpret_cast<const char*>(scratch.plain.data()), used);
        OPENSSL_cleanse(scratch.plain.data(), m * slot_width);
    }
    return all_verified;
}

// The page's presence bitmap, read from its column's presence chunk and
// opened under the page key: the task's rows whose bit is clear have no
// value. A bitmap that does not verify fails the page as a value does.
void YalmReader::open_presence(PreparedGroup& g, size_t t, const uint8_t* key) const {
    PreparedGroup::PageTask& task = g.tasks[t];
    const PreparedGroup::ColumnPlan& plan = g.plans[task.plan];
    const uint64_t len = yalm_presence_bitmap_len(yalm_rows_in_page(g.rg_row_count, task.page));
    std::vector<uint8_t> sealed(len + YALM_AES_GCM_TAG_LEN), bitmap(len);
    read_at(plan.presence_offset + task.page * yalm_presence_message_len(YALM_ROWS_PER_PAGE), sealed.data(),
            sealed.size());
    using Cipher = yalm::crypto::AesGcmPageCipher;
    Cipher cipher(key, /*encrypt=*/false);
    Cipher::Message message;
    yalm::build_iv(message.iv, file_hdr_.file_uuid, task.page, YALM_PRESENCE_IV_ROW, plan.col_index);
    message.in = sealed.data();
    message.out = bitmap.data();
    message.tag = sealed.data() + len;
    uint8_t verified = 0;
    if (!cipher.decrypt_batch(&message, 1, len, &verified))
        throw yalm::Error(yalm::ErrorKind::Authentication, yalm::msg::kTagFailed)
            .with_column(schema_.columns[plan.col_index].name);
    const uint32_t* rows = plan.rows->data();
    task.missing.assign(task.end - task.begin, 0);
    for (size_t k = 0; k < task.missing.size(); ++k) {
        const uint32_t slot = rows[task.begin + k] % YALM_ROWS_PER_PAGE;
        task.missing[k] = ((bitmap[slot >> 3] >> (slot & 7)) & 1) == 0;
    }
}

// Page mode: the task's page read whole and opened as one message, bound
// to its row group, page, column and row count; its rows' values taken from
// it. A message that does not verify fails the page.
void YalmReader::open_packed_page(PreparedGroup& g, size_t t, const uint8_t* key) const {
    PreparedGroup::PageTask& task = g.tasks[t];
    const PreparedGroup::ColumnPlan& plan = g.plans[task.plan];
    const PageExtent& page = plan.pages[task.page];
    std::vector<uint8_t> sealed(uint64_t{page.sealed_len} + YALM_AES_GCM_TAG_LEN);
    read_at(page.slots_offset, sealed.data(), sealed.size());
    task.counted = true;
    uint8_t iv[YALM_IV_LEN], aad[yalm::sealed_page::kAadLen];
    yalm::sealed_page::build_page_iv(iv, file_hdr_.file_uuid, task.page, plan.col_index);
    yalm::sealed_page::build_aad(aad, file_hdr_.file_uuid, g.columns.row_group_index, task.page, plan.col_index,
                                 page.row_count);
    yalm::crypto::SecretBytes plain(page.sealed_len);
    if (!yalm::crypto::AesGcmPageCipher(key, /*encrypt=*/false)
             .decrypt_with_aad(iv, aad, sizeof(aad), sealed.data(), page.sealed_len, sealed.data() + page.sealed_len,
                               plain.data()))
        throw yalm::Error(yalm::ErrorKind::Authentication, yalm::msg::kTagFailed)
            .with_column(schema_.columns[plan.col_index].name);
    const yalm::sealed_page::Opened opened =
        yalm::sealed_page::open_plaintext(plain.data(), page.sealed_len, page.row_count,
                                          static_cast<uint32_t>(plan.slot_width));
    const uint32_t* rows = plan.rows->data();
    const size_t n = task.end - task.begin;
    task.lengths.resize(n);
    task.plaintext.clear();
    task.missing.clear();
    for (size_t k = 0; k < n; ++k) {
        const uint32_t slot = rows[task.begin + k] % YALM_ROWS_PER_PAGE;
        const uint64_t start = opened.starts[slot], len = opened.starts[slot + 1] - start;
        task.plaintext.append(reinterpret_cast<const char*>(opened.packed.data() + start), len);
        task.lengths[k] = static_cast<uint32_t>(len);
        if (!opened.missing(slot)) continue;
        if (task.missing.empty()) task.missing.assign(n, 0);
        task.missing[k] = 1;
    }
}

// Counts the bytes of the pages read up to the first failed page (as a scan
// page by page would have counted them before failing there) and raises
// that page's error.
void YalmReader::count_decrypted(PreparedGroup& g, uint64_t& s2_bytes_read, Counts* counts) {
    const size_t failed = g.first_failed.load();
    for (size_t t = 0; t < g.tasks.size() && t <= failed; ++t) {
        const PreparedGroup::PageTask& task = g.tasks[t];
        if (!task.counted) continue;
        const PreparedGroup::ColumnPlan& plan = g.plans[task.plan];
        s2_bytes_read += plan.sealed_pages ? plan.pages[task.page].sealed_len + uint64_t{YALM_AES_GCM_TAG_LEN}
                                           : yalm_slot_size(plan.slot_width) * (task.end - task.begin);
        if (counts) counts->values_decrypted += task.end - task.begin;
    }
    if (failed < g.tasks.size()) std::rethrow_exception(g.tasks[failed].error);
}

// The values plan p's tasks decrypted, in the order of its rows, and their
// missing flags (left empty when none is missing); the tasks' copies are
// wiped.
void YalmReader::collect_plan(PreparedGroup& g, size_t p, Strings& out, std::vector<uint8_t>& missing) {
    const size_t rows = g.plans[p].rows->size();
    size_t total = 0;
    for (const PreparedGroup::PageTask& task : g.tasks) {
        if (task.plan != p) continue;
        total += task.plaintext.size();
        if (task.missing.empty()) continue;
        if (missing.empty()) missing.assign(rows, 0);
        std::copy(task.missing.begin(), task.missing.end(), missing.begin() + task.begin);
    }
    out.offsets.reserve(rows + 1);
    out.bytes.reserve(total);
    for (PreparedGroup::PageTask& task : g.tasks) {
        if (task.plan != p) continue;
        // The task's values lie one after another: their bytes go over at
        // once, and each value's end is noted.
        out.bytes.append(task.plaintext);
        uint64_t end = out.offsets.back();
        for (uint32_t len : task.lengths) {
            end += len;
            out.offsets.push_back(end);
        }
        if (!task.plaintext.empty()) OPENSSL_cleanse(task.plaintext.data(), task.plaintext.size());
    }
}
