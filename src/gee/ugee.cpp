// Cgee: marginal regression by generalized estimating equations
// (Liang and Zeger 1986), and the registration of the library with R.
//
// Each iteration re-estimates the working correlation R from the Pearson
// residuals (moment pass), then takes one scoring step
//
//   beta_new = (sum_i D_i' W_i R_i^-1 W_i D_i)^-1
//              sum_i D_i' W_i R_i^-1 W_i (D_i beta + y_i - mu_i)
//
// with W_i = diag(1 / sqrt(v(mu_ij))) and R_i the leading n_i x n_i block of
// R. After the loop, the final pass forms at the final beta
//
//   H = sum_i D_i' W_i R_i^-1 W_i D_i,  U_i = D_i' W_i R_i^-1 W_i (y_i - mu_i),
//   naive = phi H^-1,  robust = H^-1 (sum_i U_i U_i') H^-1.
//
// The passes themselves are in passes.cpp. Sums run in cluster order and
// every operation in a fixed order, so the same inputs give the same bits on
// every run. The texts printed and raised here are fixed interface texts,
// matched byte for byte (see gee_engine.h).
#include "gee_engine.h"
#include "clusters.h"
#include "passes.h"
#include "working_corr.h"

#include "../matrix/zk_alloc.h"

#include <R.h>
#define R_NO_REMAP
#include <Rinternals.h>
#include <R_ext/Rdynload.h>
#include <R_ext/Utils.h>

#include <climits>
#include <cmath>

namespace {

// Configuration pieces, fixed interface texts (see gee_engine.h).
const char *const LINK_NAMES[] = {"ZK_GEE_identity link, ", "log link, ", "logit link, ",
                                  "recip link, ", "probit link, ", "cloglog link, "};
const char *const VARIANCE_NAMES[] = {"Gaussian var, ", "Poisson var, ", "Binomial var, ",
                                      "Gamma var, "};
const char *const CORSTR_NAMES[] = {"indep corstr . ", "fixed corstr . ", "stat corstr . ",
                                    "non-statM corstr . ", "exch corstr . ", "AR-M corstr . ",
                                    "unstr corstr . "};

// Prints the configuration, each piece once its code is known to be valid.
void print_configuration(const GEE_DATA *data)
{
    Rprintf("Cgee will use: ");
    if (data->link < 0 || data->link > LINK_CLOGLOG)
        Rf_error("unknown link");
    Rprintf("%s", LINK_NAMES[data->link]);
    if (data->var_mean_rel < 0 || data->var_mean_rel > VAR_GAMMA)
        Rf_error("Cgee: unknown var_mean_rel. Dies.");
    Rprintf("%s", VARIANCE_NAMES[data->var_mean_rel]);
    if (data->corstr < 0 || data->corstr > CORR_UNSTR)
        Rf_error("unknown corstr");
    Rprintf("%s", CORSTR_NAMES[data->corstr]);
    Rprintf("\n");
}

// The stationary and non-stationary structures need M >= 0, the
// autoregressive one M >= 1; any other order has no meaning.
void check_order(const GEE_DATA *data)
{
    const int M = data->m_dep;
    if ((data->corstr == CORR_STAT || data->corstr == CORR_NON_STAT_M) && M < 0)
        Rf_error("Cgee: m_dep = %d is not a valid order for the %s working correlation; "
                 "it must be at least 0", M,
                 data->corstr == CORR_STAT ? "stationary" : "non-stationary");
    if (data->corstr == CORR_AR_M && M < 1)
        Rf_error("Cgee: m_dep = %d is not a valid order for the autoregressive working "
                 "correlation; it must be at least 1", M);
}

// A 1-based model code made 0-based. The smallest int has no predecessor; it
// stays as it is, an unknown code either way.
int zero_based(int code) { return code == INT_MIN ? INT_MIN : code - 1; }

// N x q column-major caller array into a row-major record.
ZK_GEE_MATRIX *from_column_major(const double *values, int nrows, int ncols)
{
    ZK_GEE_MATRIX *mat = ZK_GEE_create_matrix(nrows, ncols, 0);
    for (int i = 0; i < nrows; i++)
        for (int j = 0; j < ncols; j++)
            mat->data[(int64_t) i * ncols + j] = values[(int64_t) j * nrows + i];
    return mat;
}

void to_column_major(const ZK_GEE_MATRIX *mat, double *values)
{
    for (int i = 0; i < mat->nrows; i++)
        for (int j = 0; j < mat->ncols; j++)
            values[(int64_t) j * mat->nrows + i] = mat->data[(int64_t) i * mat->ncols + j];
}

void print_progress(const ZK_GEE_MATRIX *beta, int count)
{
    Rprintf("current parameter estimates:\n");
    for (int i = 0; i < beta->nrows; i++) {
        for (int j = 0; j < beta->ncols; j++) {
            const double v = beta->data[(int64_t) i * beta->ncols + j];
            const char end = j == beta->ncols - 1 ? '\n' : ' ';
            const double magnitude = std::fabs(v);
            if (magnitude > 0 && magnitude < 0.00001)
                Rprintf("%.4e%c", v, end);
            else
                Rprintf("%.4f%c", v, end);
        }
    }
    Rprintf("completed iteration %d\n", count);
}

// max_j |beta_old_j / beta_j - 1|; consumes beta_old.
double relative_change(ZK_GEE_MATRIX *beta_old, ZK_GEE_MATRIX *beta)
{
    ZK_GEE_MATRIX *ratio = ZK_GEE_pxq_divby_px1(beta_old, beta);
    ZK_GEE_MATRIX *change = ZK_GEE_abs_each(ZK_GEE_matsub(ratio, ZK_GEE_ones(beta->nrows)));
    return ZK_GEE_max_element(change);
}

// The 23 arguments of Cgee, for the fit run under cleanup.
typedef struct {
    double *x, *y, *id, *trials, *offset;
    int *n_obs, *n_coef, *model_codes, *m_dep;
    double *beta, *naive_cov, *robust_cov, *cluster_scores, *naive_info, *phi, *work_corr, *tol;
    int *max_cluster_size, *iterations, *quiet, *status, *fix_scale, *moment_mode;
} CGEE_ARGS;

// Copies values of `from` into `to` (same shape), element by element.
void copy_values(const ZK_GEE_MATRIX *from, ZK_GEE_MATRIX *to)
{
    const int64_t count = (int64_t) from->nrows * from->ncols;
    for (int64_t k = 0; k < count; k++)
        to->data[k] = from->data[k];
}

// What the caller asked of the iterations, read once at entry.
typedef struct {
    int limit;  /* iterations allowed; at least one is run */
    double tol; /* largest relative change of beta that ends the loop */
    int quiet;
} ITERATION_CONTROL;

// The rows split into clusters by runs of equal identifiers: the passes read
// the caller's arrays in place, cluster by cluster; here K, V, the sizes
// present and where each cluster starts.
void partition_clusters(const CGEE_ARGS *a, GEE_DATA *data)
{
    const int N = data->n_obs;
    data->x = a->x;
    data->y = a->y;
    data->offset = a->offset;
    data->trials = a->trials;
    int K;
    data->cluster_start = cluster_starts(a->id, N, &K);
    data->n_clusters = K;

    int V = 0;
    for (int i = 0; i < K; i++)
        if (data->cluster_start[i + 1] - data->cluster_start[i] > V)
            V = data->cluster_start[i + 1] - data->cluster_start[i];
    data->max_cluster_size = V;
    data->size_present = (char *) S_alloc(V + 1, 1);
    for (int i = 0; i < K; i++)
        data->size_present[data->cluster_start[i + 1] - data->cluster_start[i]] = 1;
}

// Reads the caller's arrays into the engine's records: sets status 1, checks
// N and p, prints the banner and the configuration (unless quiet), partitions
// the rows into clusters and writes V. Returns the start values in *beta and
// the record that carries R across iterations in *R (under the fixed
// structure, the matrix read from work_corr), both kept.
void read_input(const CGEE_ARGS *a, GEE_DATA *data, ITERATION_CONTROL *control,
                ZK_GEE_MATRIX **beta, ZK_GEE_MATRIX **R)
{
    *a->status = 1;
    const int N = *a->n_obs, p = *a->n_coef;
    if (N < 1 || p < 1)
        Rf_error("Cgee: n_obs = %d and n_coef = %d; both must be at least 1", N, p);
    if (*a->quiet == 0)
        Rprintf("@(#) ugee 98/01/26 Cgee: GEE C source version tarnix 4.12 \n");
    control->limit = *a->iterations;
    control->tol = *a->tol;
    control->quiet = *a->quiet;

    data->link = zero_based(a->model_codes[0]);
    data->var_mean_rel = zero_based(a->model_codes[1]);
    data->corstr = zero_based(a->model_codes[2]);
    data->m_dep = *a->m_dep;
    data->n_obs = N;
    data->n_coef = p;
    data->moment_mode = *a->moment_mode;

    partition_clusters(a, data);
    const int V = data->max_cluster_size;
    *a->max_cluster_size = V;
    *beta = from_column_major(a->beta, p, 1);

    *R = nullptr;
    if (data->corstr == CORR_FIXED)
        *R = from_column_major(a->work_corr, V, V);
    if (*a->quiet == 0)
        print_configuration(data);
    check_order(data);
    data->corner_frame = ZK_GEE_create_matrix(V, V, 0);

    (*beta)->keep = 1;
    if (data->corstr != CORR_FIXED)
        *R = ZK_GEE_create_matrix(V, V, 1);
}

// ---- The main loop ------------------------------------------------------
//
// Moment pass, working correlation, estimating pass and scoring update, at
// least once, until the relative change of beta is at most tol or the limit
// is used up; returns the number of iterations run. beta and R live across
// iterations in the kept records given and receive each iteration's values;
// everything else an iteration creates goes back to the arena when it ends.
int iterate(GEE_DATA *data, const ITERATION_CONTROL *control, ZK_GEE_MATRIX *beta,
            ZK_GEE_MATRIX *R_kept)
{
    int count = 0;
    double change;
    do {
        R_CheckUserInterrupt();
        const ZK_GEE_ARENA_MARK iteration_start = zk_arena_mark();
        ZK_GEE_MATRIX *b_old = ZK_GEE_duplicate(beta);
        MOMENT_SUMS sums = moment_pass(data, beta);
        // Under the fixed structure, R is the matrix read at entry.
        ZK_GEE_MATRIX *R = build_working_corr(data, &sums, R_kept);
        ZK_GEE_MATRIX *S_z, *S_D;
        estimating_pass(data, beta, R, &S_z, &S_D);
        ZK_GEE_MATRIX *b_new = ZK_GEE_matmult(ZK_GEE_invert(S_D), S_z);
        b_new->keep = 1;
        if (control->quiet == 0)
            print_progress(b_new, count);
        count++;
        change = relative_change(b_old, b_new);
        copy_values(b_new, beta);
        if (R != R_kept)
            copy_values(R, R_kept);
        zk_arena_release_to(iteration_start);
        // NaN in the change or in tol fails the comparison and ends the loop.
    } while (change > control->tol && count < control->limit);
    return count;
}

// The final pass at the final beta, the covariances and the scale, written
// to the caller's arrays with beta, R, the iteration count and the status.
void write_results(const CGEE_ARGS *a, const GEE_DATA *data, const ITERATION_CONTROL *control,
                   ZK_GEE_MATRIX *beta, ZK_GEE_MATRIX *R, int count)
{
    if (count >= control->limit) {
        Rf_warning("Maximum number of iterations consumed");
        Rf_warning("Convergence not achieved; results suspect");
        *a->status = 104;
    }

    FINAL_SUMS sums = final_pass(data, beta, R);
    double scale;
    if (data->moment_mode == 0)
        scale = sums.sum_sq / (double) (data->n_obs - data->n_coef);
    else
        scale = sums.sum_sq_per_size / (double) data->n_clusters;
    ZK_GEE_MATRIX *Hinv = ZK_GEE_invert(sums.H);
    Hinv->keep = 1;
    if (*a->fix_scale != 0) {
        scale = *a->phi;
        if (data->var_mean_rel == VAR_GAUSSIAN)
            Rf_warning("Scale parameter fixed at %f with Gaussian variance function", scale);
    }
    ZK_GEE_MATRIX *naive = ZK_GEE_scale_by(Hinv, scale);
    ZK_GEE_MATRIX *robust = ZK_GEE_matmult(ZK_GEE_matmult(Hinv, sums.B), Hinv);
    ZK_GEE_MATRIX *info = ZK_GEE_invert(Hinv);

    to_column_major(beta, a->beta);
    to_column_major(naive, a->naive_cov);
    to_column_major(robust, a->robust_cov);
    to_column_major(sums.scores, a->cluster_scores);
    to_column_major(info, a->naive_info);
    to_column_major(R, a->work_corr);
    *a->phi = scale;

    *a->iterations = count;
    if (count < control->limit)
        *a->status = 0;
}

SEXP fit(void *call_args)
{
    const CGEE_ARGS *a = (const CGEE_ARGS *) call_args;
    GEE_DATA data;
    ITERATION_CONTROL control;
    ZK_GEE_MATRIX *beta, *R;
    read_input(a, &data, &control, &beta, &R);
    const int count = iterate(&data, &control, beta, R);
    write_results(a, &data, &control, beta, R, count);
    return R_NilValue;
}

void end_of_fit(void *) { zk_arena_deactivate(); }

} // namespace

extern "C" void Cgee(double *x, double *y, double *id, double *trials, double *offset,
                     int *n_obs, int *n_coef, int *model_codes, int *m_dep, double *beta,
                     double *naive_cov, double *robust_cov, double *cluster_scores,
                     double *naive_info, double *phi, double *work_corr, double *tol,
                     int *max_cluster_size, int *iterations, int *quiet, int *status,
                     int *fix_scale, int *moment_mode)
{
    CGEE_ARGS args = {x, y, id, trials, offset, n_obs, n_coef, model_codes, m_dep,
                      beta, naive_cov, robust_cov, cluster_scores, naive_info, phi, work_corr, tol,
                      max_cluster_size, iterations, quiet, status, fix_scale, moment_mode};
    // All storage of the fit comes from this arena, itself R transient
    // memory; the arena is deactivated however the fit ends (normally, by an
    // error or by an interrupt).
    ZK_GEE_ARENA arena;
    zk_arena_activate(&arena);
    R_ExecWithCleanup(fit, &args, end_of_fit, nullptr);
}

static const R_CMethodDef c_methods[] = {
    {"Cgee", (DL_FUNC) &Cgee, 23, nullptr},
    {nullptr, nullptr, 0, nullptr}};

extern "C" void R_init_gee(DllInfo *dll)
{
    R_registerRoutines(dll, c_methods, nullptr, nullptr, nullptr);
    R_useDynamicSymbols(dll, FALSE);
    R_forceSymbols(dll, TRUE);
}
