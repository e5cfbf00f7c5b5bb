// Kernel-internal helpers shared by the kernel's source files.
#ifndef GEE_MATRIX_INTERNAL_H
#define GEE_MATRIX_INTERNAL_H

#include "zk_matrix.h"

/* ZK_GEE_create_matrix without clearing the elements, for a result whose
 * every element the caller writes before it is read: same storage requests,
 * same checks, same messages. */
ZK_GEE_MATRIX *zk_create_for_overwrite(int nrows, int ncols, int keep);

#endif
