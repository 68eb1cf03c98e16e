// The values of a string chunk with few distinct values, as indexes into
// them: worked out on the scan's thread, so that the converting thread makes
// (or finds) one object per distinct value and otherwise only hands out
// references to it.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "yalm_reader.h"

namespace yalm_python {

struct StringCodes {
    // The distinct values by the row of their first appearance, in row order.
    std::vector<uint32_t> first_rows;
    // Per row, the index of its value in first_rows.
    std::vector<uint8_t> codes;
};

// The most distinct values a chunk may have to be coded.
constexpr size_t kMaxCodedStrings = 255;

// The codes of a STRING chunk in which every row has a value and at most
// kMaxCodedStrings values are distinct; nothing for any other chunk (given up
// as soon as it shows more distinct values). Touches no Python object.
std::optional<StringCodes> string_codes(const YalmReader::RowGroupColumns::Chunk& chunk);

}  // namespace yalm_python
