// Where the kernel's storage comes from: R's transient allocator, zero-filled,
// reclaimed by R when the current .C call returns.
//
// Within a fit, storage is handed out from large blocks of that transient
// memory (an arena), so that the many small records of a fit cost a pointer
// bump each. The fit marks the arena before the work of one cluster or one
// iteration and returns to the mark after it; storage obtained after the
// mark is then handed out again. Outside a fit (no arena active), every
// request goes to R's allocator directly.
#ifndef GEE_ZK_ALLOC_H
#define GEE_ZK_ALLOC_H

#include <cstddef>

/* `bytes` zero-filled bytes, or NULL for a request of zero or fewer bytes
 * (R's allocator answers a zero-byte request with NULL). */
void *zk_transient_alloc(int bytes);

/* The same storage for a caller that writes every byte of it before reading
 * any: within a fit it is not cleared first. */
void *zk_transient_alloc_for_overwrite(int bytes);

typedef struct ZK_GEE_ARENA_BLOCK ZK_GEE_ARENA_BLOCK;

typedef struct {
    ZK_GEE_ARENA_BLOCK *first;
    ZK_GEE_ARENA_BLOCK *current;
} ZK_GEE_ARENA;

typedef struct {
    ZK_GEE_ARENA_BLOCK *block;
    size_t used;
} ZK_GEE_ARENA_MARK;

/* Makes `arena` (empty, caller-owned) the source of all kernel storage until
 * zk_arena_deactivate. */
void zk_arena_activate(ZK_GEE_ARENA *arena);
void zk_arena_deactivate(void);

/* The arena's position now; returning to it hands out again everything
 * obtained since. Both do nothing when no arena is active. */
ZK_GEE_ARENA_MARK zk_arena_mark(void);
void zk_arena_release_to(ZK_GEE_ARENA_MARK mark);

#endif
