// Lag products, block Toeplitz matrices and the stationary and AR(M)
// working correlations.
// ZK_GEE_covlag is the C++ tests' reference for the fit's own lag products
// (see lag_structures.h).
#include "lag_structures.h"

#include <R_ext/Error.h>

namespace {

// Copy of the rows x cols block of A whose top-left element is (row, col).
ZK_GEE_MATRIX *block_of(const ZK_GEE_MATRIX *A, int row, int col, int rows, int cols)
{
    ZK_GEE_MATRIX *block = ZK_GEE_create_matrix(rows, cols, 0);
    for (int i = 0; i < rows; i++)
        for (int j = 0; j < cols; j++)
            block->data[(int64_t) i * cols + j] = A->data[(int64_t) (row + i) * A->ncols + col + j];
    return block;
}

} // namespace

extern "C" ZK_GEE_MATRIX *ZK_GEE_covlag(ZK_GEE_MATRIX *A, int M)
{
    if (A->nrows > MAX_COVLAG)
        Rf_error("ZK_GEE_covlag: arg has > MAX_COVLAG rows");
    const int n = A->nrows, q = A->ncols;
    ZK_GEE_MATRIX *result = ZK_GEE_create_matrix(q, (M + 1) * q, 0);
    ZK_GEE_MATRIX *rows[MAX_COVLAG];
    for (int t = 0; t < n; t++) {
        rows[t] = ZK_GEE_row_slice(A, t, t);
        rows[t]->keep = 1;
    }
    for (int k = 0; k <= M; k++) {
        ZK_GEE_MATRIX *L = ZK_GEE_create_matrix(q, q, 0);
        for (int t = 0; t <= n - 1 - k; t++)
            L = ZK_GEE_matadd(L, ZK_GEE_matmult(ZK_GEE_transpose(rows[t + k]), rows[t]));
        ZK_GEE_plug(ZK_GEE_scale_by(L, 1.0 / n), result, 0, k * q);
    }
    for (int t = 0; t < n; t++)
        ZK_GEE_discard(rows[t]);
    return result;
}

extern "C" ZK_GEE_MATRIX *ZK_GEE_toeplitz(ZK_GEE_MATRIX *A)
{
    const int r = A->nrows, c = A->ncols;
    if (r <= 0 || c <= 0)
        Rf_error("M+-:ZK_GEE_toeplitz: argument invalid");
    const bool block_column = r > c;
    const int b = block_column ? c : r;
    const int longer = block_column ? r : c;
    if (longer % b != 0)
        Rf_error("M+-:ZK_GEE_toeplitz: argument invalid");
    const int n = longer / b;

    // Block j of the input: rows j b.. of a block column, columns j b.. of a
    // block row.
    auto input_block = [A, b, block_column](int j) {
        return block_column ? block_of(A, j * b, 0, b, b) : block_of(A, 0, j * b, b, b);
    };

    ZK_GEE_MATRIX *T = ZK_GEE_create_matrix(n * b, n * b, 0);
    for (int p = 0; p < n; p++)
        ZK_GEE_plug(input_block(0), T, p * b, p * b);
    for (int j = 1; j < n; j++) {
        for (int l = 0; l < n - j; l++) {
            // A block row fills the first block row of T and its transposes
            // below the diagonal; a block column fills the first block column.
            ZK_GEE_MATRIX *upper = input_block(j);
            ZK_GEE_MATRIX *lower = ZK_GEE_transpose(input_block(j));
            if (block_column) {
                ZK_GEE_MATRIX *swap = upper;
                upper = lower;
                lower = swap;
            }
            ZK_GEE_plug(upper, T, l * b, (l + j) * b);
            ZK_GEE_plug(lower, T, (l + j) * b, l * b);
        }
    }
    ZK_GEE_discard_scratch(A);
    return T;
}

ZK_GEE_MATRIX *stat_working_corr(ZK_GEE_MATRIX *corr_accum, int M, int V)
{
    (void) M;
    ZK_GEE_MATRIX *corr_row = ZK_GEE_create_matrix(1, V, 0);
    ZK_GEE_plug(corr_accum, corr_row, 0, 0);
    corr_row->data[0] = 1.0; // rho_0; the scaled lag-0 moment is not a correlation
    return ZK_GEE_toeplitz(corr_row);
}

ZK_GEE_MATRIX *ar_working_corr(ZK_GEE_MATRIX *corr_accum, int M, int V)
{
    corr_accum->data[0] = 1.0;
    corr_accum->keep = 1;
    ZK_GEE_MATRIX *corr_row = ZK_GEE_create_matrix(1, V, 0);
    ZK_GEE_plug(corr_accum, corr_row, 0, 0);

    // Yule-Walker: a = g T_M^{-1}, T_M = toeplitz(rho_0..rho_{M-1}),
    // g = (rho_1..rho_M).
    ZK_GEE_MATRIX *T_M = ZK_GEE_toeplitz(block_of(corr_accum, 0, 0, 1, M));
    ZK_GEE_MATRIX *g = block_of(corr_accum, 0, 1, 1, M);
    ZK_GEE_MATRIX *ar_coefs = ZK_GEE_matmult(g, ZK_GEE_invert(T_M));

    for (int j = M + 1; j < V; j++) {
        double s = 0.0;
        for (int t = 1; t <= M; t++)
            s += ar_coefs->data[t - 1] * corr_row->data[j - t];
        corr_row->data[j] = s;
    }
    ZK_GEE_MATRIX *R = ZK_GEE_toeplitz(corr_row);
    ZK_GEE_discard(ar_coefs);
    return R;
}
