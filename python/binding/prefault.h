// Memory that a conversion is about to fill, taken from the system ahead of
// the writes, in one call per range rather than one page fault per page.
//
// A full read makes millions of Python objects and lists of millions of
// items. Their memory comes fresh from the system: the interpreter returns an
// object arena to it as soon as the arena is empty, so every large query
// starts without any. Faulting that memory in page by page costs about a
// quarter more than mapping the same pages with one call.
#pragma once

#include <cstddef>

namespace yalm_python {

// Maps the pages of [p, p + bytes) that lie wholly inside it, without
// changing their contents (other threads may be using the range). False
// where the system cannot (before Linux 5.14, or out of memory).
bool populate_pages(void* p, size_t bytes);

// While one lives (on any thread, one or nested), the object arenas the
// interpreter takes from its arena allocator come with their pages mapped.
// The arenas are still the ones that allocator gives and takes back: only
// the mapping is done earlier. Construct and destroy with the interpreter
// lock held.
class PopulatedArenas {
public:
    PopulatedArenas();
    ~PopulatedArenas();
    PopulatedArenas(const PopulatedArenas&) = delete;
    PopulatedArenas& operator=(const PopulatedArenas&) = delete;
};

}  // namespace yalm_python
