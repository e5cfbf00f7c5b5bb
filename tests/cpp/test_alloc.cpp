#include "test_alloc.h"
#include "matrix/zk_alloc.h"

#include <R_ext/Memory.h>

#include <cstdlib>
#include <vector>

namespace {

int request_count = 0;
int failing_request = 0; // 0: none scheduled
long long latest_bytes = -1;
#ifdef GEE_TEST_HEAP_ALLOC
std::vector<void *> heap_blocks;
#endif

} // namespace

void *zk_transient_alloc(int bytes)
{
    request_count++;
    latest_bytes = bytes;
    if (failing_request == request_count)
        return nullptr;
#ifdef GEE_TEST_HEAP_ALLOC
    if (bytes <= 0)
        return nullptr;
    void *block = std::calloc(1, (size_t) bytes);
    if (block != nullptr)
        heap_blocks.push_back(block);
    return block;
#else
    return S_alloc(1, bytes);
#endif
}

// The kernel's uncleared requests count and fail like the others; here they
// are cleared all the same.
void *zk_transient_alloc_for_overwrite(int bytes) { return zk_transient_alloc(bytes); }

// No arena in the tests: every request is a separate block of R's transient
// memory (or of the heap), as when nothing is handed out again.
void zk_arena_activate(ZK_GEE_ARENA *arena)
{
    arena->first = nullptr;
    arena->current = nullptr;
}
void zk_arena_deactivate(void) {}
ZK_GEE_ARENA_MARK zk_arena_mark(void) { return ZK_GEE_ARENA_MARK{nullptr, 0}; }
void zk_arena_release_to(ZK_GEE_ARENA_MARK) {}

namespace test_alloc {

void reset()
{
    request_count = 0;
    failing_request = 0;
    latest_bytes = -1;
#ifdef GEE_TEST_HEAP_ALLOC
    for (void *block : heap_blocks)
        std::free(block);
    heap_blocks.clear();
#endif
}

void fail_request(int nth) { failing_request = request_count + nth; }
int requests() { return request_count; }
long long last_bytes() { return latest_bytes; }

} // namespace test_alloc
