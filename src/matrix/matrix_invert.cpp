// Matrix inverse through LINPACK. The row-major elements of B = copy(A) are
// read by dgefa_/dgedi_ as column-major, so they factor and invert A'; since
// inverse(A') = inverse(A)', the block read back row-major holds inverse(A)
// with no transposition step.
#include "zk_matrix.h"
#include "zk_alloc.h"
#include "../linpack/linpack.h"

#include <R_ext/Error.h>

extern "C" ZK_GEE_MATRIX *ZK_GEE_invert(ZK_GEE_MATRIX *a)
{
    if (a->nrows != a->ncols)
        Rf_error("ZK_GEE_invert: arg (%dx%d) is not a square matrix", a->nrows, a->ncols);
    ZK_GEE_MATRIX *inv = ZK_GEE_duplicate(a);
    const int n = a->nrows;
    int *pivots = (int *) zk_transient_alloc(n * (int) sizeof(int));
    double *work = (double *) zk_transient_alloc(n * (int) sizeof(double));
    if (pivots == nullptr || work == nullptr)
        Rf_error("ZK_GEE_invert: no work space for a matrix of order %d", n);
    int info = 0;
    double det[2];
    const int job = 11;
    dgefa_(inv->data, &n, &n, pivots, &info);
    dgedi_(inv->data, &n, &n, pivots, det, work, &job);
    ZK_GEE_discard_scratch(a);
    return inv;
}
