// Partition of the observations into clusters by runs of equal identifiers.
//
// Run rule: row 0 starts the first run. A run's key is its first identifier
// truncated toward zero to a 32-bit integer (NaN, or a value outside the
// 32-bit range, gives INT32_MIN). Row i continues the current run when its
// identifier, as a double, equals the key as a double; otherwise (always for
// NaN) it starts a new run.
//
// Route: the fit finds the runs with cluster_starts. ZK_GEE_nchanges and
// ZK_GEE_split are the record route's split of the rows into cluster
// records, kept as the C++ tests' reference for the runs.
#ifndef GEE_CLUSTERS_H
#define GEE_CLUSTERS_H

#include "../matrix/zk_matrix.h"

extern "C" {
/* Number of runs of a one-column discriminator; not released. Raises
 * "ZK_GEE_nchanges:  must be column ZK_GEE_vector; ncols = %d". */
int ZK_GEE_nchanges(ZK_GEE_MATRIX *discriminator);

/* blocks[r] = new kept record of the rows of source in run r, for every run.
 * Neither source nor discriminator is released. Raises
 * "ZK_GEE_split: discriminator must be column vec.\nZK_GEE_split: ncols = %d". */
void ZK_GEE_split(ZK_GEE_MATRIX *source, ZK_GEE_MATRIX *discriminator, ZK_GEE_MATRIX **blocks);
}

/* Zero-filled array of K matrix references from R's transient allocator.
 * Raises "set_matrix_array (mac): out of memory, requesting %d elements". */
ZK_GEE_MATRIX **set_matrix_array(int K);

/* The runs of the n >= 1 identifiers id (the rule above) as K + 1 row
 * offsets from R's transient allocator: run r is rows start[r] to
 * start[r + 1] - 1, start[0] = 0 and start[K] = n. Sets *K. */
int *cluster_starts(const double *id, int n, int *K);

#endif
