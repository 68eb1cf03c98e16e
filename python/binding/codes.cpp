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

// A value of at most 8 bytes is told by its length and its bytes as a word;
// a longer one by its bytes.
struct Key {
    std::string_view value;
    uint64_t word = 0;

    explicit Key(std::string_view v) : value(v) {
        if (v.size() <= sizeof(uint64_t))
            for (size_t i = 0; i < v.size(); ++i) word |= uint64_t{static_cast<unsigned char>(v[i])} << (8 * i);
    }
    bool short_value() const { return value.size() <= sizeof(uint64_t); }
    uint64_t hash() const {
        return short_value() ? word ^ (uint64_t{value.size()} << 59) : std::hash<std::string_view>{}(value);
    }
    bool operator==(const Key& other) const {
        return value.size() == other.value.size() && (short_value() ? word == other.word : value == other.value);
    }
};

}  // namespace

std::optional<StringCodes> string_codes(const YalmReader::RowGroupColumns::Chunk& chunk) {
    if (chunk.type != YalmColumnType::STRING || !chunk.states.empty()) return std::nullopt;
    const YalmReader::Strings& strings = chunk.strings;
    const size_t n = strings.size();
    const uint64_t* offsets = strings.offsets.data();
    const char* bytes = strings.bytes.data();
    StringCodes out;
    out.codes.resize(n);
    std::vector<Key> distinct;  // by code; the chunk is not changed meanwhile
    distinct.reserve(kMaxCodedStrings);
    uint16_t slots[kSlots];
    std::fill(std::begin(slots), std::end(slots), kEmpty);
    Key last{std::string_view()};
    uint8_t last_code = 0;
    for (size_t k = 0; k < n; ++k) {
        const Key v(std::string_view(bytes + offsets[k], offsets[k + 1] - offsets[k]));
        if (k != 0 && v == last) {  // runs of one value cost a compare
            out.codes[k] = last_code;
            continue;
        }
        size_t at = (v.hash() * kFibonacci) >> (64 - kSlotBits);
        for (;; at = (at + 1) & (kSlots - 1)) {
            const uint16_t code = slots[at];
            if (code == kEmpty) {
                if (distinct.size() == kMaxCodedStrings) return std::nullopt;
                slots[at] = static_cast<uint16_t>(distinct.size());
                last_code = static_cast<uint8_t>(distinct.size());
                distinct.push_back(v);
                out.first_rows.push_back(static_cast<uint32_t>(k));
                break;
            }
            if (distinct[code] == v) {
                last_code = static_cast<uint8_t>(code);
                break;
            }
        }
        out.codes[k] = last_code;
        last = v;
    }
    return out;
}

}  // namespace yalm_python
