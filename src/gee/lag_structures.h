// Stationary M-dependent and autoregressive AR(M) working correlations:
// lag correlations rho_1..rho_M by moments from the Pearson residuals,
// zero beyond M (stationary) or extended by the Yule-Walker recursion
// rho_j = a_1 rho_{j-1} + ... + a_M rho_{j-M} (autoregressive).
//
// Route: the fit forms the lag products itself (add_lag_products in
// passes.cpp) and builds R with stat_working_corr and ar_working_corr.
// ZK_GEE_covlag is the record route's lag products, kept as the C++ tests'
// reference for add_lag_products.
#ifndef GEE_LAG_STRUCTURES_H
#define GEE_LAG_STRUCTURES_H

#include "../matrix/zk_matrix.h"

/* Rows an input of ZK_GEE_covlag may have. */
#define MAX_COVLAG 30

extern "C" {
/* q x (M+1)q row of lag blocks C_k = (1/n) sum_{t=0}^{n-1-k} a_{t+k}' a_t for
 * the rows a_t of the n x q input A (n <= MAX_COVLAG); A is not released.
 * Raises "ZK_GEE_covlag: arg has > MAX_COVLAG rows". */
ZK_GEE_MATRIX *ZK_GEE_covlag(ZK_GEE_MATRIX *A, int M);

/* Symmetric block Toeplitz matrix from a block row (r <= c: blocks of r
 * columns) or a block column (r > c: blocks of c rows); releases a scratch A.
 * Raises "M+-:ZK_GEE_toeplitz: argument invalid" when the longer dimension is
 * not a multiple of the shorter (or a dimension is zero). */
ZK_GEE_MATRIX *ZK_GEE_toeplitz(ZK_GEE_MATRIX *A);
}

/* R from the scaled 1 x (M+1) accumulator; V x V. */
ZK_GEE_MATRIX *stat_working_corr(ZK_GEE_MATRIX *corr_accum, int M, int V);
ZK_GEE_MATRIX *ar_working_corr(ZK_GEE_MATRIX *corr_accum, int M, int V);

#endif
