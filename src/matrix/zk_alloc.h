// Where the kernel's storage comes from: R's transient allocator, zero-filled,
// reclaimed by R when the current .C call returns.
#ifndef GEE_ZK_ALLOC_H
#define GEE_ZK_ALLOC_H

/* `bytes` zero-filled bytes, or NULL when the allocator yields none (R's
 * allocator answers a request for zero bytes with NULL). */
void *zk_transient_alloc(int bytes);

#endif
