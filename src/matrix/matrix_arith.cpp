// Sums, differences and products of matrices, row scaling by a column,
// diagonal conversions and the identity and ones constructors.
// Each result element is one rounded double operation, or for products the
// sequential sum c(i,j) = (...((0.0 + a(i,0) b(0,j)) + a(i,1) b(1,j)) + ...),
// so results are reproducible bit for bit.
#include "zk_matrix.h"
#include "matrix_internal.h"

#include <R_ext/Error.h>

extern "C" {

// Adds two matrices of equal shape into a new scratch record. The operands are consumed: one whose
// keep is 0 comes back emptied, with no data and zero dimensions, so a caller that needs it again
// must set keep first.
ZK_GEE_MATRIX *ZK_GEE_matadd(ZK_GEE_MATRIX *a, ZK_GEE_MATRIX *b)
{
    if (a->nrows != b->nrows || a->ncols != b->ncols)
        Rf_error("ZK_GEE_matadd: args (%dx%d) + (%dx%d) don't conform.\nfatal error",
                 a->nrows, a->ncols, b->nrows, b->ncols);
    ZK_GEE_MATRIX *sum = zk_create_for_overwrite(a->nrows, a->ncols, 0);
    const int64_t count = (int64_t) a->nrows * a->ncols;
    for (int64_t k = 0; k < count; k++)
        sum->data[k] = a->data[k] + b->data[k];
    // Discarding has to wait until the loop is done, because it nulls the operand's data pointer.
    // Passing the same scratch matrix twice works, since the second discard only clears the fields
    // again.
    ZK_GEE_discard_scratch(a);
    ZK_GEE_discard_scratch(b);
    return sum;
}

// Adds b into the storage of acc, so a running sum needs no new record per term. acc survives
// whatever its keep says; only b is consumed.
void ZK_GEE_matadd_into(ZK_GEE_MATRIX *acc, ZK_GEE_MATRIX *b)
{
    if (acc->nrows != b->nrows || acc->ncols != b->ncols)
        Rf_error("ZK_GEE_matadd: args (%dx%d) + (%dx%d) don't conform.\nfatal error",
                 acc->nrows, acc->ncols, b->nrows, b->ncols);
    const int64_t count = (int64_t) acc->nrows * acc->ncols;
    for (int64_t k = 0; k < count; k++)
        acc->data[k] = acc->data[k] + b->data[k];
    // When b is acc itself, discarding it would empty the accumulator that was just doubled.
    if (b != acc)
        ZK_GEE_discard_scratch(b);
}

ZK_GEE_MATRIX *ZK_GEE_matsub(ZK_GEE_MATRIX *a, ZK_GEE_MATRIX *b)
{
    if (a->nrows != b->nrows || a->ncols != b->ncols)
        Rf_error("ZK_GEE_matsub: args (%dx%d) + (%dx%d) don't conform.\n",
                 a->nrows, a->ncols, b->nrows, b->ncols);
    ZK_GEE_MATRIX *diff = zk_create_for_overwrite(a->nrows, a->ncols, 0);
    const int64_t count = (int64_t) a->nrows * a->ncols;
    for (int64_t k = 0; k < count; k++)
        diff->data[k] = a->data[k] - b->data[k];
    ZK_GEE_discard_scratch(a);
    ZK_GEE_discard_scratch(b);
    return diff;
}

// Elements are row-major, so row i of a is contiguous while column j of b is read with stride q.
// For a 2x3 times a 3x2, element (1,0) is a[3]b[0] + a[4]b[2] + a[5]b[4] and lands in prod[2].
ZK_GEE_MATRIX *ZK_GEE_matmult(ZK_GEE_MATRIX *a, ZK_GEE_MATRIX *b)
{
    if (a->ncols != b->nrows)
        Rf_error("ZK_GEE_matmult: args (%dx%d) * (%dx%d) don't conform.\n",
                 a->nrows, a->ncols, b->nrows, b->ncols);
    const int p = a->nrows, inner = a->ncols, q = b->ncols;
    ZK_GEE_MATRIX *prod = zk_create_for_overwrite(p, q, 0);
    for (int i = 0; i < p; i++) {
        const double *arow = a->data + (int64_t) i * inner;
        for (int j = 0; j < q; j++) {
            double s = 0.0;
            for (int k = 0; k < inner; k++)
                s += arow[k] * b->data[(int64_t) k * q + j];
            prod->data[(int64_t) i * q + j] = s;
        }
    }
    ZK_GEE_discard_scratch(a);
    ZK_GEE_discard_scratch(b);
    return prod;
}

// Multiplies row i of a by v(i), which equals diag(v) * a without forming the p x p matrix. With v
// = (2, 3), the rows (1, 4) and (5, 6) become (2, 8) and (15, 18).
ZK_GEE_MATRIX *ZK_GEE_px1_times_pxq(ZK_GEE_MATRIX *v, ZK_GEE_MATRIX *a)
{
    if (v->ncols != 1)
        Rf_error("M+-: ZK_GEE_px1_times_pxq: arg1 not a col-vec");
    if (v->nrows != a->nrows)
        Rf_error("M+-: ZK_GEE_px1_times_pxq: args not conforming");
    // Each element is the operand's element times v(i): one rounded product,
    // the same as scaling a copy in place.
    ZK_GEE_MATRIX *result = zk_create_for_overwrite(a->nrows, a->ncols, 0);
    const int ncols = a->ncols;
    for (int i = 0; i < a->nrows; i++) {
        const double scale = v->data[i];
        const double *from = a->data + (int64_t) i * ncols;
        double *to = result->data + (int64_t) i * ncols;
        for (int j = 0; j < ncols; j++)
            to[j] = from[j] * scale;
    }
    ZK_GEE_discard_scratch(v);
    ZK_GEE_discard_scratch(a);
    return result;
}

// Divides row i of a by v(i). A zero divisor is not refused: it gives infinities, or NaN for 0/0.
ZK_GEE_MATRIX *ZK_GEE_pxq_divby_px1(ZK_GEE_MATRIX *a, ZK_GEE_MATRIX *v)
{
    if (v->ncols != 1)
        Rf_error("M+-: ZK_GEE_pxq_divby_px1: arg2 not a col-vec");
    if (v->nrows != a->nrows)
        Rf_error("M+-: ZK_GEE_pxq_divby_px1: args not conforming");
    ZK_GEE_MATRIX *result = zk_create_for_overwrite(a->nrows, a->ncols, 0);
    const int ncols = a->ncols;
    for (int i = 0; i < a->nrows; i++) {
        const double divisor = v->data[i];
        const double *from = a->data + (int64_t) i * ncols;
        double *to = result->data + (int64_t) i * ncols;
        // Dividing directly rounds once per element; multiplying by a reciprocal would round twice
        // and could change the last bit.
        for (int j = 0; j < ncols; j++)
            to[j] = from[j] / divisor;
    }
    ZK_GEE_discard_scratch(a);
    ZK_GEE_discard_scratch(v);
    return result;
}

// Unlike the sums and products above, this leaves its operand intact even when keep is 0, so the
// caller can go on using it.
ZK_GEE_MATRIX *ZK_GEE_diag_as_vec(ZK_GEE_MATRIX *a)
{
    if (a->nrows != a->ncols)
        Rf_error("M+-: ZK_GEE_diag_as_vec: arg is not a square matrix");
    const int n = a->nrows;
    ZK_GEE_MATRIX *diag = zk_create_for_overwrite(n, 1, 0);
    for (int i = 0; i < n; i++)
        diag->data[i] = a->data[(int64_t) i * n + i];
    return diag;
}

ZK_GEE_MATRIX *ZK_GEE_diag_from_col(ZK_GEE_MATRIX *v)
{
    const int p = v->nrows;
    // Needs the cleared constructor, since only the diagonal is written below: positions 0, 4 and
    // 8 for p = 3.
    ZK_GEE_MATRIX *diag = ZK_GEE_create_matrix(p, p, 0);
    for (int i = 0; i < p; i++)
        diag->data[(int64_t) i * p + i] = v->data[(int64_t) i * v->ncols];
    ZK_GEE_discard_scratch(v);
    return diag;
}

// The result is scratch, so the first consuming operation empties it. An order of 0 ends in the
// creation error.
ZK_GEE_MATRIX *ZK_GEE_identity(int n)
{
    ZK_GEE_MATRIX *id = ZK_GEE_create_matrix(n, n, 0);
    for (int i = 0; i < n; i++)
        id->data[(int64_t) i * n + i] = 1.0;
    return id;
}

// Returns an n x 1 column, not a square matrix; build_working_corr multiplies it by its transpose
// to get the square one.
ZK_GEE_MATRIX *ZK_GEE_ones(int n)
{
    ZK_GEE_MATRIX *ones = zk_create_for_overwrite(n, 1, 0);
    for (int i = 0; i < n; i++)
        ones->data[i] = 1.0;
    return ones;
}

} /* extern "C" */
