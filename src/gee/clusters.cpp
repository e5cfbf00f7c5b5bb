// Cluster runs (see clusters.h): cluster_starts for the fit, and the record
// route's ZK_GEE_nchanges and ZK_GEE_split, the C++ tests' reference.
#include "clusters.h"

#include <R_ext/Error.h>
#include <R_ext/Memory.h>

#include <cmath>
#include <cstdint>

namespace {

// The range test must come before the cast, because converting an out-of-range double to int32_t
// is undefined in C++.
int32_t run_key(double id)
{
    if (std::isnan(id))
        return INT32_MIN;
    const double t = std::trunc(id);
    if (t < (double) INT32_MIN || t > (double) INT32_MAX)
        return INT32_MIN;
    return (int32_t) t;
}

// The identifier is compared untruncated: after 2.5 sets key 2, another 2.5 starts a new run,
// while 2.0 continues it.
bool continues_run(double id, int32_t key) { return id == (double) key; }

} // namespace

extern "C" int ZK_GEE_nchanges(ZK_GEE_MATRIX *discriminator)
{
    if (discriminator->ncols > 1)
        Rf_error("ZK_GEE_nchanges:  must be column ZK_GEE_vector; ncols = %d",
                 discriminator->ncols);
    const double *id = discriminator->data;
    int runs = 1;
    // With no rows the key is a placeholder and the result is still 1.
    int32_t key = discriminator->nrows > 0 ? run_key(id[0]) : 0;
    for (int i = 1; i < discriminator->nrows; i++) {
        if (!continues_run(id[i], key)) {
            runs++;
            key = run_key(id[i]);
        }
    }
    return runs;
}

// The caller provides blocks with room for every run, as ZK_GEE_nchanges counts them by the same
// rule.
extern "C" void ZK_GEE_split(ZK_GEE_MATRIX *source, ZK_GEE_MATRIX *discriminator,
                             ZK_GEE_MATRIX **blocks)
{
    if (discriminator->ncols > 1)
        Rf_error("ZK_GEE_split: discriminator must be column vec.\nZK_GEE_split: ncols = %d",
                 discriminator->ncols);
    const int n = discriminator->nrows;
    if (n <= 0)
        return;
    const double *id = discriminator->data;
    int run = 0, first = 0;
    int32_t key = run_key(id[0]);
    // The extra step i == n closes the last run, which no later row would end; the i < n tests
    // keep id[n] unread.
    for (int i = 1; i <= n; i++) {
        if (i < n && continues_run(id[i], key))
            continue;
        blocks[run] = ZK_GEE_row_slice(source, first, i - 1);
        blocks[run]->keep = 1;
        run++;
        first = i;
        if (i < n)
            key = run_key(id[i]);
    }
}

ZK_GEE_MATRIX **set_matrix_array(int K)
{
    // K <= 0 leaves the pointer null and so ends in the error below.
    ZK_GEE_MATRIX **array =
        K > 0 ? (ZK_GEE_MATRIX **) S_alloc(K, (int) sizeof(ZK_GEE_MATRIX *)) : nullptr;
    if (array == nullptr)
        Rf_error("set_matrix_array (mac): out of memory, requesting %d elements", K);
    return array;
}

// One pass counts the runs to size the array, a second records the offsets; both must apply the
// same rule.
int *cluster_starts(const double *id, int n, int *K)
{
    int runs = 1;
    int32_t key = run_key(id[0]);
    for (int i = 1; i < n; i++) {
        if (!continues_run(id[i], key)) {
            runs++;
            key = run_key(id[i]);
        }
    }
    // S_alloc zero-fills, which supplies start[0] = 0.
    int *start = (int *) S_alloc((long) runs + 1, (int) sizeof(int));
    int run = 0;
    key = run_key(id[0]);
    for (int i = 1; i < n; i++) {
        if (!continues_run(id[i], key)) {
            // Identifiers 5, 5, 8 give start = {0, 2, 3}.
            start[++run] = i;
            key = run_key(id[i]);
        }
    }
    start[runs] = n;
    *K = runs;
    return start;
}
