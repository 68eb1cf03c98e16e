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
    template <typename Make>
    PyObject* get(const Key& key, uint64_t hash, Make make) {
        if (slots_.empty()) slots_.resize(kSlots);
        Slot& slot = slots_[(hash * kFibonacci) >> (64 - kSlotBits)];
        if (slot.obj != nullptr && slot.key == key) return Py_NewRef(slot.obj);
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

// Short strings (codes such as "CA"), decoded as strict UTF-8; longer ones
// are decoded anew each time.
class ShortStringMemo {
public:
    PyObject* get(std::string_view s) {
        if (s.size() > kMaxBytes) return decode_utf8(s);
        Key key;
        std::memcpy(&key.bytes, s.data(), s.size());
        key.len = s.size();
        return memo_.get(key, key.bytes ^ (uint64_t{s.size()} << 59), [s] { return decode_utf8(s); });
    }

private:
    static constexpr size_t kMaxBytes = 8;
    struct Key {
        uint64_t bytes = 0;
        size_t len = 0;
        bool operator==(const Key& other) const { return bytes == other.bytes && len == other.len; }
    };
    PyObjectMemo<Key> memo_;
};

// Integers: keys, categories, day numbers. Small ints are shared by Python
// anyway.
class IntMemo {
public:
    PyObject* get(int64_t v) {
        return memo_.get(v, static_cast<uint64_t>(v), [v] {
            PyObject* obj = PyLong_FromLongLong(v);
            if (!obj) throw py::error_already_set();
            return obj;
        });
    }

private:
    PyObjectMemo<int64_t> memo_;
};

}  // namespace yalm_python
