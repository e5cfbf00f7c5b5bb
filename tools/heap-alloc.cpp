// The kernel's allocation seam for the sanitizer and valgrind builds of the
// package (tools/sanitize-r.sh, tools/valgrind-r.sh copy it over
// src/matrix/zk_alloc.cpp in their private copy of the sources).
//
// The package's own allocator hands out storage from large blocks of R's
// transient memory, so a write past the end of one matrix lands in the next
// one and no tool can see it. Here every request within a fit is a heap
// block of its own, so AddressSanitizer and memcheck see the exact bounds of
// each; returning to an arena mark frees every block obtained since, so a
// record used after its storage went back is a use after free; requests for
// storage that the caller promises to overwrite are not cleared, so memcheck
// reports a read before the write. Outside a fit, requests go to S_alloc, as
// in the package.
#include "zk_alloc.h"

#include <R_ext/Error.h>
#include <R_ext/Memory.h>

#include <cstdlib>

namespace {

bool active = false;
void **live = nullptr; /* blocks of the fit in progress, in request order */
size_t live_count = 0, live_capacity = 0;

void *track(void *block)
{
    if (block == nullptr)
        Rf_error("heap allocator: out of memory");
    if (live_count == live_capacity) {
        const size_t capacity = live_capacity ? 2 * live_capacity : 1024;
        void **grown = (void **) std::realloc(live, capacity * sizeof(void *));
        if (grown == nullptr) {
            std::free(block);
            Rf_error("heap allocator: out of memory");
        }
        live = grown;
        live_capacity = capacity;
    }
    live[live_count++] = block;
    return block;
}

void free_down_to(size_t count)
{
    while (live_count > count)
        std::free(live[--live_count]);
}

} // namespace

void *zk_transient_alloc(int bytes)
{
    if (bytes <= 0)
        return nullptr;
    if (active)
        return track(std::calloc(1, (size_t) bytes));
    return S_alloc(1, bytes);
}

void *zk_transient_alloc_for_overwrite(int bytes)
{
    if (bytes <= 0)
        return nullptr;
    if (active)
        return track(std::malloc((size_t) bytes));
    return S_alloc(1, bytes);
}

void zk_arena_activate(ZK_GEE_ARENA *arena)
{
    arena->first = nullptr;
    arena->current = nullptr;
    free_down_to(0);
    active = true;
}

void zk_arena_deactivate(void)
{
    free_down_to(0);
    active = false;
}

ZK_GEE_ARENA_MARK zk_arena_mark(void)
{
    ZK_GEE_ARENA_MARK mark = {nullptr, active ? live_count : 0};
    return mark;
}

void zk_arena_release_to(ZK_GEE_ARENA_MARK mark)
{
    if (active)
        free_down_to(mark.used);
}
