// Dense matrix kernel of the GEE fitter.
//
// A ZK_GEE_MATRIX is a plain record: nrows x ncols doubles in row-major order
// (element (i, j) at data[i * ncols + j]) and a lifetime flag. Storage for the
// record and its elements comes from R's transient allocator (S_alloc) and is
// reclaimed by R when the current .C call returns.
//
// Lifetime rule: every operation that returns a matrix returns a new scratch
// record (keep == 0). An operand that an operation "consumes" is released
// (ZK_GEE_discard_scratch) only after the result is complete, and only when its
// keep flag is 0; so the same record may be passed as both operands. Callers
// mark a value kept (keep = 1) when they use it more than once.
//
// Every failure is fatal: the kernel calls Rf_error, which does not return.
// The messages quoted below are fixed interface texts that callers and tests
// match byte for byte: keep them as they are, odd spacing and all.
// Checks come before anything is created or released. Arithmetic exceptions
// are not guarded: IEEE infinities and NaN flow on.
#ifndef GEE_ZK_MATRIX_H
#define GEE_ZK_MATRIX_H

#include <cstdint>

extern "C" {

typedef struct {
    int32_t nrows;
    int32_t ncols;
    double *data;
    uint32_t keep; /* 0 scratch, non-zero kept */
} ZK_GEE_MATRIX;

/* Largest element count of one matrix: INT32_MAX bytes / 8. */
#define ZK_GEE_MAX_ELEMENTS 268435455

/* ---- record and lifetime (matrix_record.cpp) ---------------------------- */

/* New nrows x ncols record of zeros with the given keep flag.
 * Raises "ZK_GEE_create_matrix: malloc failed %lu" when the record cannot be
 * obtained, and "ZK_GEE_create_matrix: malloc failed, nrows=%d ncols=%d" when
 * the elements cannot: a request for no elements (R's allocator answers a
 * zero-byte request with nothing), negative dimensions, or more than
 * ZK_GEE_MAX_ELEMENTS elements. */
ZK_GEE_MATRIX *ZK_GEE_create_matrix(int nrows, int ncols, int keep);

/* Release: nrows = ncols = 0, data = NULL, keep unchanged. */
void ZK_GEE_discard(ZK_GEE_MATRIX *mat);
/* Release only when keep == 0. */
void ZK_GEE_discard_scratch(ZK_GEE_MATRIX *mat);

/* Bit-exact copy; the operand is not consumed. */
ZK_GEE_MATRIX *ZK_GEE_duplicate(const ZK_GEE_MATRIX *mat);
/* Rows first..last (both included) as a new (last-first+1) x ncols matrix;
 * the operand is not consumed. Raises
 * "ZK_GEE_row_slice: rows %d to %d outside a matrix of %d rows" for a slice
 * reaching outside the operand. */
ZK_GEE_MATRIX *ZK_GEE_row_slice(const ZK_GEE_MATRIX *mat, int first, int last);
/* ncols x nrows transpose; consumes the operand. */
ZK_GEE_MATRIX *ZK_GEE_transpose(ZK_GEE_MATRIX *mat);
/* Top-left r x c block; consumes the operand. Raises
 * "ZK_GEE_corner: request not a submatrix.\nfatal error" when r > nrows or
 * c > ncols (and for negative r or c). */
ZK_GEE_MATRIX *ZK_GEE_corner(ZK_GEE_MATRIX *mat, int r, int c);
/* socket(row + i, col + j) = source(i, j); consumes the source, never the
 * socket. Raises "M+-: ZK_GEE_plug: socket too small" when the source does not
 * fit (and for negative row or col). */
void ZK_GEE_plug(ZK_GEE_MATRIX *source, ZK_GEE_MATRIX *socket, int row, int col);

/* ---- arithmetic (matrix_arith.cpp) -------------------------------------- */

/* A + B and A - B, element by element; consume both. */
ZK_GEE_MATRIX *ZK_GEE_matadd(ZK_GEE_MATRIX *a, ZK_GEE_MATRIX *b);
ZK_GEE_MATRIX *ZK_GEE_matsub(ZK_GEE_MATRIX *a, ZK_GEE_MATRIX *b);
/* acc = acc + B in place, element by element with the arithmetic and the
 * check message of ZK_GEE_matadd; consumes B, never acc. For running sums
 * that must outlive the storage of the terms added to them. */
void ZK_GEE_matadd_into(ZK_GEE_MATRIX *acc, ZK_GEE_MATRIX *b);
/* A (p x k) times B (k x q), each element summed in ascending inner index
 * from 0.0; consumes both. */
ZK_GEE_MATRIX *ZK_GEE_matmult(ZK_GEE_MATRIX *a, ZK_GEE_MATRIX *b);
/* Row i of A multiplied by v(i), respectively divided by v(i); consume both. */
ZK_GEE_MATRIX *ZK_GEE_px1_times_pxq(ZK_GEE_MATRIX *v, ZK_GEE_MATRIX *a);
ZK_GEE_MATRIX *ZK_GEE_pxq_divby_px1(ZK_GEE_MATRIX *a, ZK_GEE_MATRIX *v);
/* Diagonal of a square A as a column; does not consume A. */
ZK_GEE_MATRIX *ZK_GEE_diag_as_vec(ZK_GEE_MATRIX *a);
/* p x p diagonal matrix from column 0 of v; consumes v. */
ZK_GEE_MATRIX *ZK_GEE_diag_from_col(ZK_GEE_MATRIX *v);
ZK_GEE_MATRIX *ZK_GEE_identity(int n);
ZK_GEE_MATRIX *ZK_GEE_ones(int n);

/* ---- element maps and reductions (matrix_maps.cpp); all consume A ------- */

ZK_GEE_MATRIX *ZK_GEE_recip_each(ZK_GEE_MATRIX *a);
ZK_GEE_MATRIX *ZK_GEE_sqrt_each(ZK_GEE_MATRIX *a);
ZK_GEE_MATRIX *ZK_GEE_exp_each(ZK_GEE_MATRIX *a);
ZK_GEE_MATRIX *ZK_GEE_pnorm_each(ZK_GEE_MATRIX *a);
ZK_GEE_MATRIX *ZK_GEE_dnorm_each(ZK_GEE_MATRIX *a);
ZK_GEE_MATRIX *ZK_GEE_cloglog_inv_each(ZK_GEE_MATRIX *a);
ZK_GEE_MATRIX *ZK_GEE_abs_each(ZK_GEE_MATRIX *a);
ZK_GEE_MATRIX *ZK_GEE_negate(ZK_GEE_MATRIX *a);
ZK_GEE_MATRIX *ZK_GEE_scale_by(ZK_GEE_MATRIX *a, double s);
/* Largest element by "x > m" from position 0 (NaN never replaces m). Raises
 * "ZK_GEE_max_element: matrix has no elements" for an empty operand. */
double ZK_GEE_max_element(ZK_GEE_MATRIX *a);
/* Sequential row-major sum from 0.0. */
double ZK_GEE_sum_elements(ZK_GEE_MATRIX *a);

/* ---- inverse (matrix_invert.cpp) ---------------------------------------- */

/* Inverse of a square A through LINPACK dgefa/dgedi; consumes A. A singular A
 * gives infinities or NaN without a message. Raises
 * "ZK_GEE_invert: arg (%dx%d) is not a square matrix" for a non-square A. */
ZK_GEE_MATRIX *ZK_GEE_invert(ZK_GEE_MATRIX *a);

} /* extern "C" */

#endif
