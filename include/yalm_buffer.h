// A byte buffer whose resize leaves the new bytes as they come from the
// allocator instead of zeroing them: for buffers that are written whole
// right after (a read, a decode) and may be large, where zeroing first
// would touch every page twice.
#pragma once

#include <cstdint>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace yalm {

template <typename T>
struct UninitAllocator : std::allocator<T> {
    template <typename U>
    struct rebind {
        using other = UninitAllocator<U>;
    };
    UninitAllocator() = default;
    template <typename U>
    UninitAllocator(const UninitAllocator<U>&) noexcept {}

    // Default construction (what resize does) leaves the value as it is.
    template <typename U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <typename U, typename... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

using ByteBuffer = std::vector<uint8_t, UninitAllocator<uint8_t>>;

}  // namespace yalm
