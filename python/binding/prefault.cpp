// Memory mapped ahead of its first writes: see prefault.h.
#include "prefault.h"

#include <Python.h>

#include <cerrno>
#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace yalm_python {

namespace {

#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
// Cleared once the system has refused (a kernel without the call).
bool populate_works = true;

bool populate(void* p, size_t bytes) {
    if (!populate_works) return false;
    static const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    const uintptr_t begin = (reinterpret_cast<uintptr_t>(p) + page - 1) & ~(page - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(p) + bytes) & ~(page - 1);
    if (end <= begin) return true;
    if (madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE) != 0) {
        // EINVAL: not known to this kernel. Other failures (no memory)
        // are left for the writes themselves to meet.
        if (errno == EINVAL) populate_works = false;
        return false;
    }
    return true;
}
#else
bool populate(void*, size_t) { return false; }
#endif

// The arena allocator found when the first PopulatedArenas was made, to
// which ours passes every arena on, and how many PopulatedArenas live. Ours
// stays in place from then on (only populating while one lives), so that
// nothing installed over it later can be cut off or looped back into it.
// Used only with the interpreter lock held.
struct ArenaHook {
    PyObjectArenaAllocator previous{};
    bool installed = false;
    int users = 0;
};
ArenaHook hook;

void* populated_arena(void*, size_t size) {
    void* arena = hook.previous.alloc(hook.previous.ctx, size);
    if (arena && hook.users > 0) populate(arena, size);
    return arena;
}

void free_arena(void*, void* arena, size_t size) { hook.previous.free(hook.previous.ctx, arena, size); }

}  // namespace

bool populate_pages(void* p, size_t bytes) { return populate(p, bytes); }

PopulatedArenas::PopulatedArenas() {
    ++hook.users;
    if (hook.installed) return;
    PyObject_GetArenaAllocator(&hook.previous);
    PyObjectArenaAllocator ours{&hook, populated_arena, free_arena};
    PyObject_SetArenaAllocator(&ours);
    hook.installed = true;
}

PopulatedArenas::~PopulatedArenas() { --hook.users; }

}  // namespace yalm_python
