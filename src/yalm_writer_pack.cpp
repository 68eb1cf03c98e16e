// The packing functions of yalm_writer.h: typed values into Section 1 chunk
// data, through yalm::ColumnPacker.
#include <stdexcept>

#include "yalm_column_packer.h"
#include "yalm_messages.h"
#include "yalm_writer.h"

namespace {

// Turns a vector of typed values into one contiguous byte vector in input order. The fixed-width
// functions share one template, so the element type alone sets the width: three int32_t values
// reserve 12 bytes, three doubles 24. Strings need a first pass to add up their cell sizes.
template <typename T>
std::vector<uint8_t> pack_fixed_width(const std::vector<T>& values) {
    yalm::ColumnPacker out(values.size() * sizeof(T));
    for (const T v : values) out.put_fixed(v);
    return out.take();
}

}  // namespace

std::vector<uint8_t> pack_int32_column(const std::vector<int32_t>& values) { return pack_fixed_width(values); }

// Dates arrive as int32_t and are packed like INT32, with no conversion or range check.
std::vector<uint8_t> pack_date32_column(const std::vector<int32_t>& values) { return pack_fixed_width(values); }

std::vector<uint8_t> pack_int64_column(const std::vector<int64_t>& values) { return pack_fixed_width(values); }

std::vector<uint8_t> pack_float32_column(const std::vector<float>& values) { return pack_fixed_width(values); }

std::vector<uint8_t> pack_float64_column(const std::vector<double>& values) { return pack_fixed_width(values); }

std::vector<uint8_t> pack_string_column(const std::vector<std::string>& values) {
    // Every length is checked before anything is copied.
    size_t total = 0;
    for (const auto& v : values) {
        // A value of exactly MAX_LENGTH bytes passes; one byte more throws before the packer
        // exists.
        if (v.size() > yalm::StringCell::MAX_LENGTH)
            throw std::runtime_error(yalm::msg::string_value_too_long(v.size()));
        total += yalm::StringCell::size(v.size());
    }
    yalm::ColumnPacker out(total);
    for (const auto& v : values) out.put_string(v.data(), v.size());
    return out.take();
}
