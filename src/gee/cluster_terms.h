// One cluster's terms, computed element by element on work arrays.
//
// The passes need, per cluster i and at the current beta,
//
//   eta_i = X_i beta + offset_i,  mu_i = h(eta_i),  D_i = diag(g_i) X_i,
//   w_ij = 1 / sqrt(v(mu_ij)),     e_i = W_i (y_i - mu_i),
//   D~_i = W_i D_i,                z~_i = W_i (D_i beta + y_i - mu_i),
//   A_i = D~_i' R_i^-1  (D~_i' under independence).
//
// The functions below form them with exactly the floating-point operations,
// operand for operand and in the same order, that the record functions of
// links.h and the kernel products form (each product sum starting at 0.0 and
// adding the terms in ascending order of the inner index), so every value is
// the same to the bit; but they read the rows straight from the caller's
// column-major arrays and write into work arrays that live for a whole pass,
// instead of creating a record per intermediate. No work array owns memory:
// all of it is R transient storage from the arena.
#ifndef GEE_CLUSTER_TERMS_H
#define GEE_CLUSTER_TERMS_H

#include "gee_engine.h"

/* Work arrays for the clusters of one pass, sized for the largest cluster. */
typedef struct {
    int n;      /* rows of the current cluster */
    int first;  /* its first row in the caller's arrays */
    double *X;  /* n x p, row-major: the cluster's design rows */
    double *mu; /* n: the fitted mean */
    double *w;  /* n: the variance weights (not formed under the Gaussian variance) */
    double *D;  /* n x p, row-major: D_i, then D~_i */
    double *col; /* n: e_i (moment and final pass) or z~_i (estimating pass) */
    double *A;  /* p x n, row-major: A_i */
} CLUSTER_TERMS;

/* Work arrays for clusters of up to V rows, from the transient storage. */
void cluster_terms_init(const GEE_DATA *data, CLUSTER_TERMS *t);

/* Makes cluster i current: its rows and its design rows, copied row-major.
 * Lets the user interrupt every GEE_INTERRUPT_STRIDE clusters. */
void cluster_terms_load(const GEE_DATA *data, int i, CLUSTER_TERMS *t);

/* Moment pass: e_i in t->col, with the divergence guard of the binomial
 * links. Raises "Cgee: unknown link. Dies.", the guard's messages and
 * "Cgee: unknown var_mean_rel. Dies.", in that order of checking. */
void cluster_pearson_residuals(const GEE_DATA *data, const double *beta, CLUSTER_TERMS *t);

/* Estimating pass (working_response true): D~_i in t->D and z~_i in t->col.
 * Final pass (false): D~_i in t->D and e_i in t->col. No guard. */
void cluster_scaled_terms(const GEE_DATA *data, const double *beta, bool working_response,
                          CLUSTER_TERMS *t);

/* A_i in t->A: D~_i' R_inv with R_inv the n x n inverse of R's leading
 * block (row-major), or D~_i' when R_inv is NULL (independence). */
void cluster_left_factor(const GEE_DATA *data, const double *R_inv, CLUSTER_TERMS *t);

/* v' u of two n-vectors, the products v_j u_j summed from 0.0 in order. */
double cluster_dot(const double *v, const double *u, int n);

#endif
