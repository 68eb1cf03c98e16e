// The sealing of a PQC column's pages (see yalm_writer_parts.h).
#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

#include "yalm_sealed_page.h"
#include "yalm_utils.h"
#include "yalm_writer_parts.h"

namespace yalm::writing {

namespace {

using yalm::crypto::AesGcmPageCipher;
using yalm::crypto::SecretBuffer;

// A slot in the clear: the value cut or zero-padded to the slot width, then
// a zero tag (which stays zero when the file is written without a public
// key).
void fill_slot(uint8_t* slot, const std::string& value, size_t slot_width) {
    // With slot_width 24, an 8-byte value is copied whole and the memset clears the other 16 value
    // bytes and the rest of the slot, so nothing the page buffer held before remains.
    const size_t n = std::min(value.size(), slot_width);
    std::memcpy(slot, value.data(), n);
    std::memset(slot + n, 0, yalm_slot_size(slot_width) - n);
}

}  // namespace

// The caller provides room in `page` for the header and `count` full slots. When `presence` is
// given, `presence_out` must hold the bitmap's bytes plus a tag.
void PageSealer::seal(uint8_t* page, uint32_t page_index, const std::string* values, uint32_t count,
                      uint8_t* kem_ciphertext, const uint8_t* presence, uint8_t* presence_out) const {
    const size_t presence_len = yalm_presence_bitmap_len(count);
    YalmPageHeader ph;
    ph.page_index = page_index;
    ph.row_count = count;
    ph.max_plaintext_len = slot_width;
    ph.encode(page);
    uint8_t* slots = page + YalmPageHeader::SIZE;
    const size_t slot_size = yalm_slot_size(slot_width);
    // This path returns before any encapsulation, so `kem_ciphertext` is not touched.
    if (public_key == nullptr) {
        for (uint32_t j = 0; j < count; ++j) fill_slot(slots + j * slot_size, values[j], slot_width);
        if (presence != nullptr) {
            std::memcpy(presence_out, presence, presence_len);
            std::memset(presence_out + presence_len, 0, YALM_AES_GCM_TAG_LEN);
        }
        return;
    }
    // The page key is wiped when the page is done.
    SecretBuffer<YALM_AES_KEY_LEN> aes_key;
    // Must run before the cipher is built, since it fills the key. One key serves the whole page,
    // which is why every message below needs an IV of its own.
    page_key(page_index, kem_ciphertext, aes_key.data());
    AesGcmPageCipher cipher(aes_key.data(), /*encrypt=*/true);
    // A group of slots at a time: the values padded in place, then
    // encrypted in place as one batch, so that plaintext stays in the page
    // only until its group is sealed (and is wiped if sealing fails).
    AesGcmPageCipher::Message group[kSealGroup];
    // A count of 600 gives groups of 256, 256 and 88 slots, starting at slots 0, 256 and 512.
    for (uint32_t first = 0; first < count; first += kSealGroup) {
        const uint32_t n = std::min<uint32_t>(count - first, kSealGroup);
        uint8_t* const group_slots = slots + first * slot_size;
        try {
            for (uint32_t i = 0; i < n; ++i) {
                const uint32_t j = first + i;
                uint8_t* slot = group_slots + i * slot_size;
                fill_slot(slot, values[j], slot_width);
                // The IV takes the row within the page (j), not the place in the group (i): with
                // i, slots 0 and 256 would share an IV under one key, which breaks AES-GCM. The
                // row must fit 16 bits and stay below YALM_PRESENCE_IV_ROW, which the bitmap uses.
                yalm::build_iv(group[i].iv, file_uuid, page_index, static_cast<uint16_t>(j), column_index);
                group[i].in = slot;
                group[i].out = slot;
                group[i].tag = slot + slot_width;
            }
            cipher.encrypt_batch(group, n, slot_width);
        } catch (...) {
            // Only this group can still hold plaintext: earlier groups are already ciphertext and
            // later ones are not yet filled.
            OPENSSL_cleanse(group_slots, n * slot_size);
            throw;
        }
    }
    // The bitmap is read from the caller's buffer and encrypted into another, so it never lies in
    // the clear in `presence_out`.
    if (presence != nullptr) {
        AesGcmPageCipher::Message bitmap;
        yalm::build_iv(bitmap.iv, file_uuid, page_index, YALM_PRESENCE_IV_ROW, column_index);
        bitmap.in = presence;
        bitmap.out = presence_out;
        bitmap.tag = presence_out + presence_len;
        cipher.encrypt_batch(&bitmap, 1, presence_len);
    }
}

// The key depends on the shared secret and on the file, row group, page and column, so a reader
// must derive it with the same values after decapsulating `kem_ciphertext`.
void PageSealer::page_key(uint32_t page_index, uint8_t* kem_ciphertext, uint8_t* key) const {
    SecretBuffer<yalm::crypto::ML_KEM_768_SS_LEN> shared_secret;
    public_key->encapsulate(kem_ciphertext, shared_secret.data());
    yalm::crypto::derive_page_key(shared_secret.data(), file_uuid, row_group_index, page_index, column_index, key);
}

void PageSealer::seal_packed(std::vector<uint8_t>& out, uint32_t page_index, const std::string* values,
                             uint32_t count, uint8_t* kem_ciphertext, const uint8_t* presence,
                             const YalmCompression& compression) const {
    // `plain` holds the whole page in the clear, so it is wiped on the normal path as well as on
    // failure.
    std::vector<uint8_t> plain = sealed_page::seal_plaintext(values, count, presence, slot_width, compression);
    // Sized before `body` and `tag` are taken, because a later resize could move the buffer and
    // leave both pointers dangling.
    out.resize(YalmPageHeader::SIZE + plain.size() + YALM_AES_GCM_TAG_LEN);
    YalmPageHeader ph;
    ph.page_index = page_index;
    ph.row_count = count;
    // Here the field is the length of the packed bytes, where seal() stores the slot width.
    ph.max_plaintext_len = static_cast<uint32_t>(plain.size());
    ph.encode(out.data());
    uint8_t* const body = out.data() + YalmPageHeader::SIZE;
    uint8_t* const tag = body + plain.size();
    try {
        if (public_key == nullptr) {
            std::memcpy(body, plain.data(), plain.size());
            std::memset(tag, 0, YALM_AES_GCM_TAG_LEN);
        } else {
            SecretBuffer<YALM_AES_KEY_LEN> aes_key;
            page_key(page_index, kem_ciphertext, aes_key.data());
            uint8_t iv[YALM_IV_LEN], aad[sealed_page::kAadLen];
            sealed_page::build_page_iv(iv, file_uuid, page_index, column_index);
            // The additional data is authenticated but not stored in `out`. It includes the row
            // count, so a page read with a different count fails its tag check.
            sealed_page::build_aad(aad, file_uuid, row_group_index, page_index, column_index, count);
            AesGcmPageCipher(aes_key.data(), /*encrypt=*/true)
                .encrypt_with_aad(iv, aad, sizeof(aad), plain.data(), plain.size(), body, tag);
        }
    } catch (...) {
        OPENSSL_cleanse(plain.data(), plain.size());
        throw;
    }
    OPENSSL_cleanse(plain.data(), plain.size());
}

// Pages before `pg` count as full, so the offset of any page follows without looking at the
// others.
size_t run_page_offset(size_t slot_size, size_t pg) {
    return YalmRunPrefix::SIZE + pg * (YalmPageHeader::SIZE + YALM_ROWS_PER_PAGE * slot_size);
}

size_t run_length(size_t slot_size, uint32_t row_count) {
    const uint32_t page_count = yalm_page_count(row_count);
    // Without this return, page_count - 1 would wrap around for a run with no rows.
    if (page_count == 0) return YalmRunPrefix::SIZE;
    return run_page_offset(slot_size, page_count - 1) + YalmPageHeader::SIZE +
           size_t{yalm_rows_in_page(row_count, page_count - 1)} * slot_size;
}

// Members are initialised in declaration order, so page_count_ must stay declared ahead of
// page_sealed_, which is sized from it.
RunSealing::RunSealing(const SealContext& context, const YalmColumnSchema& col, uint16_t column_index,
                       uint32_t row_group_index, uint32_t row_count, const std::string* values,
                       const std::vector<bool>& presence)
    : context_(context),
      column_index_(column_index),
      values_(values),
      page_count_(yalm_page_count(row_count)),
      page_sealed_(page_count_, 0) {
    sealed_.row_group_index = row_group_index;
    sealed_.row_count = row_count;
    sealed_.slot_width = col.max_value_bytes;
    // The full run is allocated here and never resized while sealing, so pages can be written at
    // their own offsets from several threads.
    sealed_.run.resize(run_length(yalm_slot_size(col.max_value_bytes), row_count));
    YalmRunPrefix prefix;
    prefix.column_index = column_index;
    prefix.page_count = page_count_;
    prefix.encode(sealed_.run.data());
    sealed_.entries.resize(page_count_);
    sealed_.presence = presence_bitmap(row_count, presence);
    // Left empty when every row has a value; seal_page tests the bitmap the same way and then
    // passes null for both presence pointers.
    if (!sealed_.presence.empty()) sealed_.sealed_presence.assign(yalm_presence_chunk_len(row_count), 0);
}

void RunSealing::seal_page(uint32_t pg) {
    const SealedRun& s = sealed_;
    const PageSealer sealer{s.slot_width, column_index_, s.row_group_index, context_.file_uuid,
                            context_.public_key.get()};
    const size_t slot_size = yalm_slot_size(s.slot_width);
    const bool with_presence = !s.presence.empty();
    // Each page gets its own range of values, slots, entry and presence bytes, so no two pages
    // write the same memory. The bitmap offset assumes that a full page's presence bits end on a
    // byte boundary.
    sealer.seal(sealed_.run.data() + run_page_offset(slot_size, pg), pg, values_ + size_t{pg} * YALM_ROWS_PER_PAGE,
                yalm_rows_in_page(s.row_count, pg), sealed_.entries[pg].kem_ciphertext,
                with_presence ? s.presence.data() + pg * yalm_presence_bitmap_len(YALM_ROWS_PER_PAGE) : nullptr,
                with_presence ? sealed_.sealed_presence.data() + pg * yalm_presence_message_len(YALM_ROWS_PER_PAGE)
                              : nullptr);
    // Set last, so a page whose sealing throws stays marked as not sealed.
    page_sealed_[pg] = 1;
}

SealedRun RunSealing::take() {
    // Counts up to the first gap: flags 1, 1, 0, 1 give 2, and page 3 is left for the write to
    // seal again.
    sealed_.pages_sealed = 0;
    while (sealed_.pages_sealed < page_count_ && page_sealed_[sealed_.pages_sealed]) ++sealed_.pages_sealed;
    // Moves the run out, so neither seal_page nor take may be called afterwards.
    return std::move(sealed_);
}

}  // namespace yalm::writing
