// String chunks as codes into their few distinct values: see codes.h.
#include "codes.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <iterator>
#include <string_view>

namespace yalm_python {

namespace {

// Open addressing over a power of two at least twice the most distinct
// values: a probe ends at an empty slot well before the table fills.
constexpr unsigned kSlotBits = 9;
constexpr size_t kSlots = size_t{1} << kSlotBits;
static_assert(kSlots >= 2 * kMaxCodedStrings, "the code table must stay at most half full");
constexpr uint64_t kFibonacci = 0x9E3779B97F4A7C15ull;  // 2^64 / golden ratio
constexpr uint16_t kEmpty = 0xFFFF;

uint64_t hash_of(std::string_view s) {
    if (s.size() <= sizeof(uint64_t)) {
        uint64_t word = 0;
        std::memcpy(&word, s.data(), s.size());
        return word ^ (uint64_t{s.size()} << 59);
    }
    return std::hash<std::string_view>{}(s);
}

}  // namespace

std::optional<StringCodes> string_codes(const YalmReader::RowGroupColumns::Chunk& chunk) {
    if (chunk.type != YalmColumnType::STRING || !chunk.states.empty()) return std::nullopt;
    const YalmReader::Strings& strings = chunk.strings;
    const size_t n = strings.size();
    StringCodes out;
    out.codes.resize(n);
    uint16_t slots[kSlots];
    std::fill(std::begin(slots), std::end(slots), kEmpty);
    for (size_t k = 0; k < n; ++k) {
        const std::string_view v = strings.at(k);
        size_t at = (hash_of(v) * kFibonacci) >> (64 - kSlotBits);
        for (;; at = (at + 1) & (kSlots - 1)) {
            const uint16_t code = slots[at];
            if (code == kEmpty) {
                if (out.first_rows.size() == kMaxCodedStrings) return std::nullopt;
                slots[at] = static_cast<uint16_t>(out.first_rows.size());
                out.codes[k] = static_cast<uint8_t>(out.first_rows.size());
                out.first_rows.push_back(static_cast<uint32_t>(k));
                break;
            }
            if (strings.at(out.first_rows[code]) == v) {
                out.codes[k] = static_cast<uint8_t>(code);
                break;
            }
        }
    }
    return out;
}

}  // namespace yalm_python
