// ColumnPacker: the Section 1 bytes of one structural column, appended value
// by value in one pass. Fixed-width values go in little-endian one after the
// other, strings as string cells (a uint32 length, then the bytes). The
// packing functions of yalm_writer.h and the Python binding both pack
// through it, so a column has one layout whoever converts its values.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "yalm_coding.h"
#include "yalm_messages.h"
#include "yalm_types.h"

namespace yalm {

class ColumnPacker {
public:
    // `expected_bytes`: room made at once; more is made in doubling steps.
    explicit ColumnPacker(size_t expected_bytes = 0) : bytes_(expected_bytes) {}

    // One value of a fixed-width column (T as the column type's value type).
    template <typename T>
    void put_fixed(T v) {
        le::Fixed<T>::store(room(sizeof(T)), v);
        ++count_;
    }

    // One value of a STRING column. A value too long for its length field
    // is not packed: it is remembered, and take() refuses the column, so a
    // caller converting values one by one reports its own conversion errors
    // for later values first.
    void put_string(const void* data, size_t len) {
        ++count_;
        if (len > StringCell::MAX_LENGTH) {
            if (too_long_ == 0) too_long_ = len;
            return;
        }
        StringCell::encode(room(StringCell::size(len)), data, static_cast<uint32_t>(len));
    }

    // Values put so far.
    size_t count() const { return count_; }

    // The packed bytes; throws "String value too long: N bytes" (N of the
    // first such value) when a string did not fit its cell.
    std::vector<uint8_t> take() {
        if (too_long_ != 0) throw std::runtime_error(msg::string_value_too_long(too_long_));
        bytes_.resize(size_);
        return std::move(bytes_);
    }

private:
    // `n` more bytes at the end, without a resize (and its zero fill) per
    // value.
    uint8_t* room(size_t n) {
        if (bytes_.size() - size_ < n) bytes_.resize(std::max(2 * bytes_.size(), size_ + n));
        uint8_t* p = bytes_.data() + size_;
        size_ += n;
        return p;
    }

    std::vector<uint8_t> bytes_;
    size_t size_ = 0;
    size_t count_ = 0;
    size_t too_long_ = 0;
};

}  // namespace yalm
