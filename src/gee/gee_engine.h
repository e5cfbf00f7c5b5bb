// The GEE fitting engine: the entry routine Cgee and the records its passes
// share.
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
    const double *x;           /* N x p design, the caller's column-major array */
    const double *y;           /* N responses, offsets and trial counts: the */
    const double *offset;      /* caller's arrays, read where they are */
    const double *trials;
    int *cluster_start;        /* K + 1 rows: cluster i is rows cluster_start[i] */
                               /* to cluster_start[i + 1] - 1 */
    ZK_GEE_MATRIX *corner_frame; /* V x V zeros lifting n_i x n_i products */
    char *size_present;        /* V + 1 flags: some cluster has n rows */
    int n_obs;                 /* N */
    int n_coef;                /* p */
    int moment_mode;           /* 0: scale and alpha on N - p; else per-cluster means */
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

/* ---- fixed interface texts --------------------------------------------------
 *
 * The routine's console text and its error and warning messages are a fixed
 * interface: callers and tests match them byte for byte. They are kept
 * exactly as they are, misspellings, odd capitals, doubled and trailing
 * spaces and embedded newlines included; "correcting" one breaks every caller
 * that matches it. They are:
 *
 * - the banner "@(#) ugee 98/01/26 Cgee: GEE C source version tarnix 4.12 \n"
 *   (trailing space before the newline);
 * - the configuration line "Cgee will use: " followed by one piece each for
 *   the link ("ZK_GEE_identity link, ", "log link, ", "logit link, ",
 *   "recip link, ", "probit link, ", "cloglog link, "), the variance
 *   ("Gaussian var, ", "Poisson var, ", "Binomial var, ", "Gamma var, ") and
 *   the structure ("indep corstr . ", "fixed corstr . ", "stat corstr . ",
 *   "non-statM corstr . ", "exch corstr . ", "AR-M corstr . ",
 *   "unstr corstr . "), then "\n";
 * - the progress lines "current parameter estimates:\n", the estimates in
 *   "%.4f" (or "%.4e" below 0.00001 in magnitude) and
 *   "completed iteration %d\n";
 * - the engine's errors: "unknown link", "unknown corstr" and
 *   "Cgee: unknown var_mean_rel. Dies." while printing the configuration;
 *   "Cgee: unknown link. Dies.", "corstruct not implemented.", the three
 *   divergence messages (the cloglog one says "fit ted"), "cgee:
 *   M-dependence, M=%d, but clustsize=%d\nfatal error for this model"
 *   (lower-case "cgee"), "ZK_GEE_covlag: arg has > MAX_COVLAG rows",
 *   "M+-:ZK_GEE_toeplitz: argument invalid" (no space after "M+-:"),
 *   "ZK_GEE_nchanges:  must be column ZK_GEE_vector; ncols = %d" (two
 *   spaces), "ZK_GEE_split: discriminator must be column vec.\nZK_GEE_split:
 *   ncols = %d" and "set_matrix_array (mac): out of memory, requesting %d
 *   elements";
 * - the warnings "Maximum number of iterations consumed", "Convergence not
 *   achieved; results suspect" and "Scale parameter fixed at %f with Gaussian
 *   variance function";
 * - the errors of the argument checks, "Cgee: n_obs = %d and n_coef = %d;
 *   both must be at least 1" and the two "Cgee: m_dep = %d is not a valid
 *   order ..." messages;
 * - every message of the matrix kernel, as its header quotes them ("M+-: "
 *   prefixes, "don't conform.\n" with and without "fatal error" after it,
 *   "malloc failed" for a refused size).
 * ---------------------------------------------------------------------------- */

/* The .C routine: 23 arguments, each a pointer to the caller's storage
 * (private copies under R's .C interface). Inputs x (N x p, column-major), y,
 * id, trials, offset (N each), n_obs, n_coef, model_codes (link, variance and
 * structure, 1-based), m_dep, tol, quiet, fix_scale, moment_mode; beta (p)
 * holds the start and receives the estimates, phi the fixed scale and the
 * estimate, work_corr (V x V) the fixed correlation and the estimate,
 * iterations the limit and the count; outputs naive_cov, robust_cov,
 * naive_info (p x p), cluster_scores (K x p), max_cluster_size and status (0
 * converged, 104 iteration limit, 1 left by a fatal error). */
extern "C" void Cgee(double *x, double *y, double *id, double *trials, double *offset,
                     int *n_obs, int *n_coef, int *model_codes, int *m_dep, double *beta,
                     double *naive_cov, double *robust_cov, double *cluster_scores,
                     double *naive_info, double *phi, double *work_corr, double *tol,
                     int *max_cluster_size, int *iterations, int *quiet, int *status,
                     int *fix_scale, int *moment_mode);

#endif
