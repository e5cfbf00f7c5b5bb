// Shared records of the GEE fitting engine.
//
// Notation: N observations, p coefficients, K clusters, cluster i with n_i
// rows and blocks X_i (n_i x p), y_i, offset_i, trials_i (n_i x 1), V the
// largest n_i, M the order of the stationary, non-stationary and
// autoregressive working correlations, R the V x V working correlation.
#ifndef GEE_ENGINE_H
#define GEE_ENGINE_H

#include "../matrix/zk_matrix.h"

/* 0-based model codes. */
enum { LINK_IDENTITY = 0, LINK_LOG, LINK_LOGIT, LINK_RECIP, LINK_PROBIT, LINK_CLOGLOG };
enum { VAR_GAUSSIAN = 0, VAR_POISSON, VAR_BINOMIAL, VAR_GAMMA };
enum { CORR_INDEP = 0, CORR_FIXED, CORR_STAT, CORR_NON_STAT_M, CORR_EXCH, CORR_AR_M, CORR_UNSTR };

/* Everything one call of Cgee prepares and the passes read. All storage is
 * R's transient memory of the call. */
typedef struct {
    int link;
    int var_mean_rel;
    int corstr;
    int m_dep;                 /* M */
    int n_clusters;            /* K */
    int max_cluster_size;      /* V */
    ZK_GEE_MATRIX **X;         /* K kept blocks, in cluster order */
    ZK_GEE_MATRIX **y;
    ZK_GEE_MATRIX **offset;
    ZK_GEE_MATRIX **trials;
    ZK_GEE_MATRIX *corner_frame; /* V x V zeros lifting n_i x n_i products */
    char *size_present;        /* V + 1 flags: some cluster has n rows */
    const int *n_obs;          /* caller's storage, read where N - p is formed */
    const int *n_coef;
    const int *moment_mode;
} GEE_DATA;

/* Result of one moment pass. */
typedef struct {
    double sum_sq;           /* sum_i e_i'e_i */
    double sum_sq_per_size;  /* sum_i e_i'e_i / n_i */
    double n_multi;          /* clusters with n_i > 1 */
    double pair_sum;         /* exchangeable: sum_i sum_{j != k} e_ij e_ik */
    double pair_count;       /* exchangeable: sum_i n_i (n_i - 1) */
    double pair_mean_sum;    /* exchangeable: sum_i (pair sum_i) / (n_i (n_i - 1)) */
    double alpha;            /* exchangeable correlation */
    ZK_GEE_MATRIX *corr_accum; /* scaled accumulator, or NULL */
} MOMENT_SUMS;

/* Interrupt check between clusters: often enough to answer within a second,
 * rarely enough to cost nothing measurable. */
#define GEE_INTERRUPT_STRIDE 1024

/* Start of cluster i in a pass: lets the user interrupt now and then, and
 * returns the column of n_i ones that the link and variance formulas read,
 * kept until the cluster is done. */
ZK_GEE_MATRIX *begin_cluster(int i, int n_i);

/* s_i = e_i'e_i of a kept Pearson residual column, added to *sum_sq, and
 * s_i / n_i added to *sum_sq_per_size; returns s_i. */
double add_square_sums(ZK_GEE_MATRIX *e, double *sum_sq, double *sum_sq_per_size);

#endif
