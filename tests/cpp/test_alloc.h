// The kernel's allocation seam (zk_transient_alloc) as linked into the unit
// tests. By default each request goes to R's S_alloc, exactly as in the
// package; a test can make a chosen request fail, and can see how many
// requests were made and the byte count of the latest one.
//
// Built with GEE_TEST_HEAP_ALLOC (the sanitizer build), each request gets its
// own zero-filled heap block instead, released when the test ends, so that the
// address sanitizer sees the exact bounds of every element block (R's small
// vector pools would hide an overrun). A request for no bytes, or fewer, yields
// no storage in both modes, as S_alloc does.
#ifndef GEE_TESTS_TEST_ALLOC_H
#define GEE_TESTS_TEST_ALLOC_H

namespace test_alloc {

void reset();                // forget counts and scheduled failures; free heap blocks
void fail_request(int nth);  // the nth request from now (1 = the next one) yields null
int requests();              // requests since the last reset
long long last_bytes();      // byte count of the latest request

} // namespace test_alloc

#endif
