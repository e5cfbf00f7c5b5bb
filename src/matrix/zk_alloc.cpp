#include "zk_alloc.h"

#include <R_ext/Memory.h>

#include <cstdint>
#include <cstring>

struct ZK_GEE_ARENA_BLOCK {
    ZK_GEE_ARENA_BLOCK *next;
    size_t size; /* usable bytes after the header */
    size_t used;
};

namespace {

// Storage of one block; requests larger than this get a block of their own.
const size_t ARENA_BLOCK_BYTES = (size_t) 1 << 20;
const size_t ALIGNMENT = 16;
const size_t HEADER_BYTES =
    (sizeof(ZK_GEE_ARENA_BLOCK) + ALIGNMENT - 1) / ALIGNMENT * ALIGNMENT;

// The arena of the fit in progress, or none. Set and cleared by the fit
// itself, also when it ends in an error, so no state outlives a call.
ZK_GEE_ARENA *active_arena = nullptr;

char *block_storage(ZK_GEE_ARENA_BLOCK *block) { return (char *) block + HEADER_BYTES; }

ZK_GEE_ARENA_BLOCK *new_block(size_t bytes)
{
    const size_t size = bytes > ARENA_BLOCK_BYTES ? bytes : ARENA_BLOCK_BYTES;
    ZK_GEE_ARENA_BLOCK *block = (ZK_GEE_ARENA_BLOCK *) R_alloc(HEADER_BYTES + size, 1);
    block->next = nullptr;
    block->size = size;
    block->used = 0;
    return block;
}

// Slow path: the current block is full (or there is none yet).
void *arena_alloc_next_block(ZK_GEE_ARENA *arena, size_t bytes)
{
    ZK_GEE_ARENA_BLOCK *block = arena->current;
    // Blocks after the current one were given back by a release; reuse them.
    while (block != nullptr && block->size - block->used < bytes) {
        if (block->next == nullptr) {
            block->next = new_block(bytes);
        } else if (block->next->size < bytes) {
            // too small for this request: splice a fitting block in before it
            ZK_GEE_ARENA_BLOCK *fitting = new_block(bytes);
            fitting->next = block->next;
            block->next = fitting;
        }
        block = block->next;
        block->used = 0;
    }
    if (block == nullptr) {
        block = new_block(bytes);
        arena->first = block;
    }
    arena->current = block;
    char *p = block_storage(block) + block->used;
    block->used += bytes;
    return p;
}

// `bytes` from the arena, not cleared.
inline void *arena_alloc(ZK_GEE_ARENA *arena, size_t bytes)
{
    bytes = (bytes + ALIGNMENT - 1) / ALIGNMENT * ALIGNMENT;
    ZK_GEE_ARENA_BLOCK *block = arena->current;
    if (block != nullptr && block->size - block->used >= bytes) {
        char *p = block_storage(block) + block->used;
        block->used += bytes;
        return p;
    }
    return arena_alloc_next_block(arena, bytes);
}

} // namespace

void *zk_transient_alloc(int bytes)
{
    if (bytes <= 0)
        return nullptr;
    if (active_arena != nullptr)
        return std::memset(arena_alloc(active_arena, (size_t) bytes), 0, (size_t) bytes);
    return S_alloc(1, bytes);
}

void *zk_transient_alloc_for_overwrite(int bytes)
{
    if (bytes <= 0)
        return nullptr;
    if (active_arena != nullptr)
        return arena_alloc(active_arena, (size_t) bytes);
    return S_alloc(1, bytes);
}

void zk_arena_activate(ZK_GEE_ARENA *arena)
{
    arena->first = nullptr;
    arena->current = nullptr;
    active_arena = arena;
}

void zk_arena_deactivate(void) { active_arena = nullptr; }

ZK_GEE_ARENA_MARK zk_arena_mark(void)
{
    ZK_GEE_ARENA_MARK mark = {nullptr, 0};
    if (active_arena != nullptr && active_arena->current != nullptr) {
        mark.block = active_arena->current;
        mark.used = active_arena->current->used;
    }
    return mark;
}

void zk_arena_release_to(ZK_GEE_ARENA_MARK mark)
{
    if (active_arena == nullptr)
        return;
    if (mark.block == nullptr) {
        // marked before anything was allocated: everything goes back
        active_arena->current = active_arena->first;
        if (active_arena->current != nullptr)
            active_arena->current->used = 0;
        return;
    }
    active_arena->current = mark.block;
    mark.block->used = mark.used;
}
