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
// Sums run in cluster order and every operation in a fixed order, so the
// same inputs give the same bits on every run.
#include "gee_engine.h"
#include "clusters.h"
#include "links.h"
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

// Inverses of the leading blocks of R, by block size, for one pass. R is
// fixed within a pass, so the inverse for size n is the same computation on
// the same input for every cluster of that size, and the same bits. Sizes
// beyond the budget are inverted per cluster.
typedef struct {
    ZK_GEE_MATRIX **by_size; /* V + 1 entries, NULL where not cached */
} BLOCK_INVERSES;

const int64_t INVERSE_CACHE_ELEMENTS = (int64_t) 1 << 22;

BLOCK_INVERSES block_inverses(const GEE_DATA *data, ZK_GEE_MATRIX *R)
{
    BLOCK_INVERSES inverses = {nullptr};
    if (data->corstr == CORR_INDEP)
        return inverses;
    const int V = data->max_cluster_size;
    inverses.by_size = (ZK_GEE_MATRIX **) zk_transient_alloc((V + 1) * (int) sizeof(ZK_GEE_MATRIX *));
    int64_t budget = INVERSE_CACHE_ELEMENTS;
    for (int n = 1; n <= V; n++) {
        if (!data->size_present[n] || (int64_t) n * n > budget)
            continue;
        budget -= (int64_t) n * n;
        inverses.by_size[n] = ZK_GEE_invert(ZK_GEE_corner(R, n, n));
        inverses.by_size[n]->keep = 1;
    }
    return inverses;
}

// A_i = D~_i' R_i^-1, or D~_i' under independence; kept.
ZK_GEE_MATRIX *left_factor(const GEE_DATA *data, ZK_GEE_MATRIX *D_scaled, ZK_GEE_MATRIX *R,
                           const BLOCK_INVERSES *inverses)
{
    ZK_GEE_MATRIX *A;
    if (data->corstr == CORR_INDEP) {
        A = ZK_GEE_transpose(D_scaled);
    } else {
        const int n_i = D_scaled->nrows;
        ZK_GEE_MATRIX *R_inv = inverses->by_size[n_i];
        if (R_inv == nullptr)
            R_inv = ZK_GEE_invert(ZK_GEE_corner(R, n_i, n_i));
        A = ZK_GEE_matmult(ZK_GEE_transpose(D_scaled), R_inv);
    }
    A->keep = 1;
    return A;
}

// One cluster's scaled derivative matrix D~_i (kept) and the scaled column
// W_i q_i, q_i being y_i - mu_i plus, when `add_step` is set, D_i beta (the
// working response).
void scaled_cluster_terms(const GEE_DATA *data, int i, ZK_GEE_MATRIX *beta, ZK_GEE_MATRIX *ones,
                          bool add_step, ZK_GEE_MATRIX **D_scaled, ZK_GEE_MATRIX **column)
{
    ZK_GEE_MATRIX *eta = linear_predictor(data->X[i], beta, data->offset[i]);
    ZK_GEE_MATRIX *mu, *D;
    mean_and_derivative(eta, data->X[i], data->trials[i], ones, data->link, &mu, &D);
    mu->keep = 1;
    D->keep = 1;
    ZK_GEE_MATRIX *q = ZK_GEE_matsub(data->y[i], mu);
    if (add_step)
        q = ZK_GEE_matadd(ZK_GEE_matmult(D, beta), q);
    ZK_GEE_MATRIX *w = variance_weights(mu, data->trials[i], ones, data->var_mean_rel);
    if (w == nullptr) {
        *D_scaled = D;
        *column = q;
        return;
    }
    w->keep = 1;
    D->keep = 0;
    *D_scaled = pearson_scale(w, D);
    (*D_scaled)->keep = 1;
    *column = pearson_scale(w, q);
    ZK_GEE_discard(w);
}

// Sums S_z = sum_i A_i z~_i and S_D = sum_i A_i D~_i at beta.
void estimating_pass(const GEE_DATA *data, ZK_GEE_MATRIX *beta, ZK_GEE_MATRIX *R,
                     ZK_GEE_MATRIX **S_z, ZK_GEE_MATRIX **S_D)
{
    const int p = *data->n_coef;
    *S_z = ZK_GEE_create_matrix(p, 1, 0);
    *S_D = ZK_GEE_create_matrix(p, p, 0);
    const BLOCK_INVERSES inverses = block_inverses(data, R);
    for (int i = 0; i < data->n_clusters; i++) {
        const ZK_GEE_ARENA_MARK cluster_start = zk_arena_mark();
        ZK_GEE_MATRIX *ones = begin_cluster(i, data->y[i]->nrows);
        ZK_GEE_MATRIX *D_scaled, *z_scaled;
        scaled_cluster_terms(data, i, beta, ones, true, &D_scaled, &z_scaled);
        ZK_GEE_MATRIX *A = left_factor(data, D_scaled, R, &inverses);
        ZK_GEE_matadd_into(*S_z, ZK_GEE_matmult(A, z_scaled));
        ZK_GEE_matadd_into(*S_D, ZK_GEE_matmult(A, D_scaled));
        ZK_GEE_discard(A);
        ZK_GEE_discard(D_scaled);
        ZK_GEE_discard(ones);
        zk_arena_release_to(cluster_start);
    }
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

// Results of the final pass, before they are written out.
typedef struct {
    ZK_GEE_MATRIX *H;      /* sum_i A_i D~_i */
    ZK_GEE_MATRIX *B;      /* sum_i U_i U_i' */
    ZK_GEE_MATRIX *scores; /* K x p, row i = U_i' */
    double sum_sq;
    double sum_sq_per_size;
} FINAL_SUMS;

FINAL_SUMS final_pass(const GEE_DATA *data, ZK_GEE_MATRIX *beta, ZK_GEE_MATRIX *R)
{
    const int p = *data->n_coef;
    FINAL_SUMS sums = {ZK_GEE_create_matrix(p, p, 0), ZK_GEE_create_matrix(p, p, 0),
                       ZK_GEE_create_matrix(data->n_clusters, p, 0), 0.0, 0.0};
    const BLOCK_INVERSES inverses = block_inverses(data, R);
    for (int i = 0; i < data->n_clusters; i++) {
        const ZK_GEE_ARENA_MARK cluster_start = zk_arena_mark();
        const int n_i = data->y[i]->nrows;
        ZK_GEE_MATRIX *ones = begin_cluster(i, n_i);
        ZK_GEE_MATRIX *D_scaled, *e;
        scaled_cluster_terms(data, i, beta, ones, false, &D_scaled, &e);
        ZK_GEE_discard(ones);
        e->keep = 1;

        add_square_sums(e, &sums.sum_sq, &sums.sum_sq_per_size);

        ZK_GEE_MATRIX *A = left_factor(data, D_scaled, R, &inverses);
        ZK_GEE_matadd_into(sums.H, ZK_GEE_matmult(A, D_scaled));
        ZK_GEE_MATRIX *U = ZK_GEE_matmult(A, e);
        for (int c = 0; c < p; c++)
            sums.scores->data[(int64_t) i * p + c] = U->data[c];
        // U_i' as e_i' A_i', equal to U_i' element for element.
        ZK_GEE_MATRIX *U_row = ZK_GEE_matmult(ZK_GEE_transpose(e), ZK_GEE_transpose(A));
        ZK_GEE_matadd_into(sums.B, ZK_GEE_matmult(U, U_row));
        ZK_GEE_discard(D_scaled);
        ZK_GEE_discard(e);
        ZK_GEE_discard(A);
        zk_arena_release_to(cluster_start);
    }
    return sums;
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

SEXP fit(void *call_args)
{
    const CGEE_ARGS *a = (const CGEE_ARGS *) call_args;
    int *limit = (int *) S_alloc(1, (int) sizeof(int));
    *a->status = 1;
    const int N = *a->n_obs, p = *a->n_coef;
    if (N < 1 || p < 1)
        Rf_error("Cgee: n_obs = %d and n_coef = %d; both must be at least 1", N, p);
    if (*a->quiet == 0)
        Rprintf("@(#) ugee 98/01/26 Cgee: GEE C source version tarnix 4.12 \n");
    *limit = *a->iterations;

    GEE_DATA data;
    data.link = zero_based(a->model_codes[0]);
    data.var_mean_rel = zero_based(a->model_codes[1]);
    data.corstr = zero_based(a->model_codes[2]);
    data.m_dep = *a->m_dep;
    data.n_obs = a->n_obs;
    data.n_coef = a->n_coef;
    data.moment_mode = a->moment_mode;

    ZK_GEE_MATRIX *y_all = from_column_major(a->y, N, 1);
    ZK_GEE_MATRIX *x_all = from_column_major(a->x, N, p);
    ZK_GEE_MATRIX *id_all = from_column_major(a->id, N, 1);
    ZK_GEE_MATRIX *offset_all = from_column_major(a->offset, N, 1);
    ZK_GEE_MATRIX *trials_all = from_column_major(a->trials, N, 1);
    ZK_GEE_MATRIX *b = from_column_major(a->beta, p, 1);

    const int K = ZK_GEE_nchanges(id_all);
    data.n_clusters = K;
    data.X = set_matrix_array(K);
    data.y = set_matrix_array(K);
    data.offset = set_matrix_array(K);
    data.trials = set_matrix_array(K);
    ZK_GEE_split(x_all, id_all, data.X);
    ZK_GEE_split(y_all, id_all, data.y);
    ZK_GEE_split(offset_all, id_all, data.offset);
    ZK_GEE_split(trials_all, id_all, data.trials);
    ZK_GEE_discard(x_all);
    ZK_GEE_discard(y_all);
    ZK_GEE_discard(id_all);
    ZK_GEE_discard(offset_all);
    ZK_GEE_discard(trials_all);

    int V = data.y[0]->nrows;
    for (int i = 1; i < K; i++)
        if (data.y[i]->nrows > V)
            V = data.y[i]->nrows;
    data.max_cluster_size = V;
    *a->max_cluster_size = V;
    data.size_present = (char *) S_alloc(V + 1, 1);
    for (int i = 0; i < K; i++)
        data.size_present[data.y[i]->nrows] = 1;

    ZK_GEE_MATRIX *R = nullptr;
    if (data.corstr == CORR_FIXED)
        R = from_column_major(a->work_corr, V, V);
    if (*a->quiet == 0)
        print_configuration(&data);
    check_order(&data);
    data.corner_frame = ZK_GEE_create_matrix(V, V, 0);

    // beta and R live across iterations in these records; everything else
    // an iteration creates goes back to the arena when it ends.
    ZK_GEE_MATRIX *beta_kept = b;
    beta_kept->keep = 1;
    ZK_GEE_MATRIX *R_kept = data.corstr == CORR_FIXED ? R : ZK_GEE_create_matrix(V, V, 1);

    // Iterations: at least one, whatever the limit.
    int count = 0;
    for (;;) {
        R_CheckUserInterrupt();
        const ZK_GEE_ARENA_MARK iteration_start = zk_arena_mark();
        ZK_GEE_MATRIX *b_old = ZK_GEE_duplicate(b);
        MOMENT_SUMS sums = moment_pass(&data, b);
        R = build_working_corr(&data, &sums, R);
        ZK_GEE_MATRIX *S_z, *S_D;
        estimating_pass(&data, b, R, &S_z, &S_D);
        // The update replaces beta; its values go to the record that carries
        // beta into the next iteration.
        ZK_GEE_MATRIX *b_new = ZK_GEE_matmult(ZK_GEE_invert(S_D), S_z);
        b_new->keep = 1;
        if (*a->quiet == 0)
            print_progress(b_new, count);
        count++;
        const double change = relative_change(b_old, b_new);
        copy_values(b_new, beta_kept);
        if (R != R_kept)
            copy_values(R, R_kept);
        zk_arena_release_to(iteration_start);
        b = beta_kept;
        R = R_kept;
        // NaN in the change or in tol fails the comparison and ends the loop.
        if (change > *a->tol && count < *limit)
            continue;
        break;
    }
    if (count >= *limit) {
        Rf_warning("Maximum number of iterations consumed");
        Rf_warning("Convergence not achieved; results suspect");
        *a->status = 104;
    }

    FINAL_SUMS sums = final_pass(&data, b, R);
    double scale;
    if (*a->moment_mode == 0)
        scale = sums.sum_sq / (double) (*a->n_obs - *a->n_coef);
    else
        scale = sums.sum_sq_per_size / (double) K;
    ZK_GEE_MATRIX *Hinv = ZK_GEE_invert(sums.H);
    Hinv->keep = 1;
    if (*a->fix_scale != 0) {
        scale = *a->phi;
        if (data.var_mean_rel == VAR_GAUSSIAN)
            Rf_warning("Scale parameter fixed at %f with Gaussian variance function", scale);
    }
    ZK_GEE_MATRIX *naive = ZK_GEE_scale_by(Hinv, scale);
    ZK_GEE_MATRIX *robust = ZK_GEE_matmult(ZK_GEE_matmult(Hinv, sums.B), Hinv);
    ZK_GEE_MATRIX *info = ZK_GEE_invert(Hinv);

    to_column_major(b, a->beta);
    to_column_major(naive, a->naive_cov);
    to_column_major(robust, a->robust_cov);
    to_column_major(sums.scores, a->cluster_scores);
    to_column_major(info, a->naive_info);
    to_column_major(R, a->work_corr);
    *a->phi = scale;

    *a->iterations = count;
    if (count < *limit)
        *a->status = 0;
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
