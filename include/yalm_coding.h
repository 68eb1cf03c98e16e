// Little-endian fixed-width encoding: the one place where integers and
// floats are turned into on-disk bytes and back. Every record encoder and
// decoder of the format goes through these helpers (a record through
// FieldWriter and FieldReader, field after field), so the file bytes do not
// depend on the host's byte order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

namespace yalm {
namespace le {

// On a little-endian host the bytes are the value's own: one unaligned load
// or store, which the compiler does not always make of the portable form.
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
#define YALM_HOST_IS_LITTLE_ENDIAN 1
#endif

template <typename T>
inline void put_le(uint8_t* p, T v) {
#ifdef YALM_HOST_IS_LITTLE_ENDIAN
    std::memcpy(p, &v, sizeof(T));
#else
    for (size_t i = 0; i < sizeof(T); ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
#endif
}

template <typename T>
inline T get_le(const uint8_t* p) {
    T v = 0;
#ifdef YALM_HOST_IS_LITTLE_ENDIAN
    std::memcpy(&v, p, sizeof(T));
#else
    for (size_t i = sizeof(T); i-- > 0;) v = static_cast<T>((v << 8) | p[i]);
#endif
    return v;
}

inline void put_u16(uint8_t* p, uint16_t v) { put_le(p, v); }
inline void put_u32(uint8_t* p, uint32_t v) { put_le(p, v); }
inline void put_u64(uint8_t* p, uint64_t v) { put_le(p, v); }
inline uint16_t get_u16(const uint8_t* p) { return get_le<uint16_t>(p); }
inline uint32_t get_u32(const uint8_t* p) { return get_le<uint32_t>(p); }
inline uint64_t get_u64(const uint8_t* p) { return get_le<uint64_t>(p); }

inline void put_i32(uint8_t* p, int32_t v) { put_u32(p, static_cast<uint32_t>(v)); }
inline void put_i64(uint8_t* p, int64_t v) { put_u64(p, static_cast<uint64_t>(v)); }
inline int32_t get_i32(const uint8_t* p) { return static_cast<int32_t>(get_u32(p)); }
inline int64_t get_i64(const uint8_t* p) { return static_cast<int64_t>(get_u64(p)); }

inline void put_f32(uint8_t* p, float v) {
    uint32_t bits;
    std::memcpy(&bits, &v, 4);
    put_u32(p, bits);
}

inline void put_f64(uint8_t* p, double v) {
    uint64_t bits;
    std::memcpy(&bits, &v, 8);
    put_u64(p, bits);
}

inline float get_f32(const uint8_t* p) {
    uint32_t bits = get_u32(p);
    float v;
    std::memcpy(&v, &bits, 4);
    return v;
}

inline double get_f64(const uint8_t* p) {
    uint64_t bits = get_u64(p);
    double v;
    std::memcpy(&v, &bits, 8);
    return v;
}

// Load and store of one fixed-width value of type T (int32_t, int64_t,
// float, double): its bits, as the unsigned integer of its size.
template <typename T>
struct Fixed {
    using Bits = std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t>;
    static_assert(sizeof(T) == sizeof(Bits), "4- or 8-byte values");
    static T load(const uint8_t* p) {
        const Bits bits = get_le<Bits>(p);
        T v;
        std::memcpy(&v, &bits, sizeof(T));
        return v;
    }
    static void store(uint8_t* p, T v) {
        Bits bits;
        std::memcpy(&bits, &v, sizeof(T));
        put_le(p, bits);
    }
};

// Fields written front to back from `out`, each after the one before: a
// record's encode() is the list of its fields in order. The caller provides
// room for all of them (a record's SIZE).
class FieldWriter {
public:
    explicit FieldWriter(uint8_t* out) : p_(out) {}
    FieldWriter& u8(uint8_t v) {
        *p_++ = v;
        return *this;
    }
    FieldWriter& u16(uint16_t v) { return put(v); }
    FieldWriter& u32(uint32_t v) { return put(v); }
    FieldWriter& u64(uint64_t v) { return put(v); }
    FieldWriter& bytes(const void* data, size_t n) {
        if (n != 0) std::memcpy(p_, data, n);
        p_ += n;
        return *this;
    }
    // Past the last field written.
    uint8_t* position() const { return p_; }

private:
    template <typename T>
    FieldWriter& put(T v) {
        put_le(p_, v);
        p_ += sizeof(T);
        return *this;
    }
    uint8_t* p_;
};

// Fields read front to back from the byte range [data, data + len), the
// mirror of FieldWriter: a record's decode() reads its fields in the order
// its encode() writes them. Every read is checked against the range's end; a
// read that does not fit gives 0 (copies zero bytes), moves to the end and
// leaves the reader failed, which ok() tells.
class FieldReader {
public:
    FieldReader(const uint8_t* data, size_t len) : p_(data), end_(data + len) {}
    uint8_t u8() { return fits(1) ? *p_++ : 0; }
    uint16_t u16() { return get<uint16_t>(); }
    uint32_t u32() { return get<uint32_t>(); }
    uint64_t u64() { return get<uint64_t>(); }
    void bytes(void* out, size_t n) {
        if (fits(n)) {
            if (n != 0) std::memcpy(out, p_, n);
            p_ += n;
        } else {
            std::memset(out, 0, n);
        }
    }
    // The next `n` bytes, stepped over; null when fewer remain.
    const uint8_t* skip(size_t n) {
        if (!fits(n)) return nullptr;
        const uint8_t* at = p_;
        p_ += n;
        return at;
    }
    size_t remaining() const { return static_cast<size_t>(end_ - p_); }
    bool ok() const { return ok_; }

private:
    bool fits(size_t n) {
        if (n <= remaining()) return true;
        ok_ = false;
        p_ = end_;
        return false;
    }
    template <typename T>
    T get() {
        if (!fits(sizeof(T))) return 0;
        const T v = get_le<T>(p_);
        p_ += sizeof(T);
        return v;
    }
    const uint8_t* p_;
    const uint8_t* end_;
    bool ok_ = true;
};

// Appending forms, for variable-length blocks built in a byte vector.
inline void append_u8(std::vector<uint8_t>& out, uint8_t v) { out.push_back(v); }

inline void append_u16(std::vector<uint8_t>& out, uint16_t v) {
    uint8_t b[2];
    put_u16(b, v);
    out.insert(out.end(), b, b + 2);
}

inline void append_u32(std::vector<uint8_t>& out, uint32_t v) {
    uint8_t b[4];
    put_u32(b, v);
    out.insert(out.end(), b, b + 4);
}

inline void append_u64(std::vector<uint8_t>& out, uint64_t v) {
    uint8_t b[8];
    put_u64(b, v);
    out.insert(out.end(), b, b + 8);
}

}  // namespace le
}  // namespace yalm
