// The three passes over the clusters and their per-cluster steps.
//
//   moment pass       at the iteration's beta: Pearson residuals e_i feed the
//                     moment sums and the structure's accumulator, from which
//                     the working correlation R is built (working_corr.h)
//   estimating pass   at the same beta: S_z = sum_i A_i z~_i and
//                     S_D = sum_i A_i D~_i, A_i = D~_i' R_i^-1, for the update
//                     beta_new = S_D^-1 S_z
//   final pass        at the final beta: H = sum_i A_i D~_i, the cluster
//                     contributions U_i = A_i e_i and B = sum_i U_i U_i'
//
// D~_i = W_i D_i and z~_i = W_i (D_i beta + y_i - mu_i) are the Pearson-scaled
// derivative matrix and working response, W_i = diag(1 / sqrt(v(mu_ij))), R_i
// the leading n_i x n_i block of R (the identity under independence). Every
// sum runs in cluster order.
#ifndef GEE_PASSES_H
#define GEE_PASSES_H

#include "gee_engine.h"

/* Interrupt check between clusters: often enough to answer within a second,
 * rarely enough to cost nothing measurable. */
#define GEE_INTERRUPT_STRIDE 1024

/* Moment pass at beta (marked kept): the moment sums, and the structure's
 * accumulator scaled by K / (n_multi sum_i e_i'e_i / n_i). Raises the link,
 * guard and variance errors of the mean functions, "corstruct not
 * implemented." for an unknown structure, and the M-dependence and 30-row
 * errors of the lag structures. */
MOMENT_SUMS moment_pass(GEE_DATA *data, ZK_GEE_MATRIX *beta);

/* Estimating pass at beta with the working correlation R: the p x 1 sum S_z
 * and the p x p sum S_D, both new scratch records. */
void estimating_pass(const GEE_DATA *data, ZK_GEE_MATRIX *beta, ZK_GEE_MATRIX *R,
                     ZK_GEE_MATRIX **S_z, ZK_GEE_MATRIX **S_D);

/* Results of the final pass, before they are written out. */
typedef struct {
    ZK_GEE_MATRIX *H;      /* sum_i A_i D~_i */
    ZK_GEE_MATRIX *B;      /* sum_i U_i U_i' */
    ZK_GEE_MATRIX *scores; /* K x p, row i = U_i' */
    double sum_sq;         /* sum_i e_i'e_i */
    double sum_sq_per_size; /* sum_i e_i'e_i / n_i */
} FINAL_SUMS;

/* Final pass at the final beta with the working correlation R. */
FINAL_SUMS final_pass(const GEE_DATA *data, ZK_GEE_MATRIX *beta, ZK_GEE_MATRIX *R);

#endif
