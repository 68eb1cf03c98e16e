// Repeated values of a column become one Python object each instead of one
// per row. Python's strings and ints are immutable, so sharing one changes no
// value; a miss costs a hash and a compare.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "convert.h"

namespace yalm_python {

// A small direct-mapped memo: per slot, the last key seen and its object.
// Holds references: use and destroy it with the interpreter lock held.
template <typename Key>
class PyObjectMemo {
public:
    PyObjectMemo() = default;
    PyObjectMemo(const PyObjectMemo&) = delete;
    PyObjectMemo& operator=(const PyObjectMemo&) = delete;
    ~PyObjectMemo() {
        for (const Slot& slot : slots_) Py_XDECREF(slot.obj);
    }

    // A new reference to the object of `key`: the one kept in its slot, or a
    // new one from make() (which returns a new reference or throws).
    // `hit`, when given, is set when the object was found.
    template <typename Make>
    PyObject* get(const Key& key, uint64_t hash, Make make, bool* hit = nullptr) {
        if (slots_.empty()) slots_.resize(kSlots);
        Slot& slot = slots_[(hash * kFibonacci) >> (64 - kSlotBits)];
        if (slot.obj != nullptr && slot.key == key) {
            if (hit) *hit = true;
            return Py_NewRef(slot.obj);
        }
        if (hit) *hit = false;
        PyObject* obj = make();
        Py_XDECREF(slot.obj);
        slot = {key, Py_NewRef(obj)};
        return obj;
    }

private:
    static constexpr uint64_t kFibonacci = 0x9E3779B97F4A7C15ull;  // 2^64 / golden ratio
    static constexpr unsigned kSlotBits = 10;
    static constexpr size_t kSlots = size_t{1} << kSlotBits;
    struct Slot {
        Key key{};
        PyObject* obj = nullptr;
    };
    std::vector<Slot> slots_;
};

// Whether every byte of `s` is below 0x80, looked at a word at a time.
inline bool is_ascii(std::string_view s) {
    constexpr uint64_t kHighBits = 0x8080808080808080ull;
    const char* p = s.data();
    size_t n = s.size();
    uint64_t any = 0;
    for (; n >= sizeof(uint64_t); n -= sizeof(uint64_t), p += sizeof(uint64_t)) {
        uint64_t word;
        std::memcpy(&word, p, sizeof(word));
        any |= word;
    }
    for (; n > 0; --n, ++p) any |= static_cast<unsigned char>(*p);
    return (any & kHighBits) == 0;
}

// A new str of `s` decoded as strict UTF-8 (decode_utf8). ASCII text, by far
// the most common, is copied into a new compact ASCII string without going
// through the decoder: the same value and type. Strings of at most one byte
// go through the decoder, which hands out its shared single characters.
// A new str of `s`, which is ASCII and longer than one byte.
inline PyObject* new_ascii_str(std::string_view s) {
    PyObject* str = PyUnicode_New(static_cast<Py_ssize_t>(s.size()), 0x7F);
    if (!str) throw py::error_already_set();
    std::memcpy(PyUnicode_DATA(str), s.data(), s.size());
    return str;
}

inline PyObject* new_str(std::string_view s) {
    if (s.size() <= 1 || !is_ascii(s)) return decode_utf8(s);
    return new_ascii_str(s);
}

// Short strings (codes such as "CA"), decoded as strict UTF-8; longer ones
// are decoded anew each time.
class ShortStringMemo {
public:
    static constexpr size_t kMaxBytes = 8;

    PyObject* get(std::string_view s) {
        if (s.size() > kMaxBytes) return new_str(s);
        Key key;
        std::memcpy(&key.bytes, s.data(), s.size());
        key.len = s.size();
        return memo_.get(key, key.bytes ^ (uint64_t{s.size()} << 59), [s] { return new_str(s); });
    }

private:
    struct Key {
        uint64_t bytes = 0;
        size_t len = 0;
        bool operator==(const Key& other) const { return bytes == other.bytes && len == other.len; }
    };
    PyObjectMemo<Key> memo_;
};

inline PyObject* new_int(int64_t v) {
    PyObject* obj = PyLong_FromLongLong(v);
    if (!obj) throw py::error_already_set();
    return obj;
}

// Integers: keys, categories, day numbers. Small ints are shared by Python
// anyway.
class IntMemo {
public:
    PyObject* get(int64_t v, bool* hit = nullptr) {
        return memo_.get(v, static_cast<uint64_t>(v), [v] { return new_int(v); }, hit);
    }

private:
    PyObjectMemo<int64_t> memo_;
};

// The integers of one chunk, in order. A value equal to the one before it
// shares its object (a group number repeated row after row); the memo is
// asked only while it pays: when it finds few of the first values that
// differ from their predecessor (keys, which never repeat), the rest of the
// chunk makes its objects directly.
class IntRun {
public:
    explicit IntRun(IntMemo& memo) : memo_(memo) {}
    IntRun(const IntRun&) = delete;
    IntRun& operator=(const IntRun&) = delete;
    ~IntRun() { Py_XDECREF(last_); }

    PyObject* get(int64_t v) {
        if (last_ != nullptr && v == last_value_) return Py_NewRef(last_);
        PyObject* obj;
        if (probes_ < kProbes || hits_ * kMinHitShare >= probes_) {
            bool hit = false;
            obj = memo_.get(v, &hit);
            ++probes_;
            hits_ += hit;
        } else {
            obj = new_int(v);
        }
        Py_XDECREF(last_);
        last_ = Py_NewRef(obj);
        last_value_ = v;
        return obj;
    }

private:
    // Values asked of the memo before it is judged, and the share of them
    // (1 in kMinHitShare) it must find to be asked further.
    static constexpr size_t kProbes = 256;
    static constexpr size_t kMinHitShare = 4;
    IntMemo& memo_;
    PyObject* last_ = nullptr;
    int64_t last_value_ = 0;
    size_t probes_ = 0, hits_ = 0;
};

}  // namespace yalm_python
