// The moment, estimating and final passes over the clusters (see passes.h).
// The work of each cluster runs between an arena mark and the return to it,
// so a pass holds only its sums and the kept cluster blocks, whatever K is.
//
// The moment pass also finishes the exchangeable correlation,
//
//   alpha = sum_i sum_{j != k} e_ij e_ik
//           / ((sum_i e_i'e_i / (N - p)) (sum_i n_i (n_i - 1) - 2p))
//
// or, with the alternative moments,
//
//   alpha = (sum_i (sum_{j != k} e_ij e_ik) / (n_i (n_i - 1)) / sum_i e_i'e_i / n_i)
//           (K / n_multi),
//
// n_multi being the number of clusters of more than one observation.
#include "passes.h"
#include "lag_structures.h"
#include "links.h"

#include "../matrix/zk_alloc.h"

#include <R_ext/Error.h>
#include <R_ext/Utils.h>

namespace {

bool uses_lag_accumulator(int corstr) { return corstr == CORR_STAT || corstr == CORR_AR_M; }
bool uses_square_accumulator(int corstr)
{
    return corstr == CORR_NON_STAT_M || corstr == CORR_UNSTR;
}

// e_ij e_ik added into entry (j, k) of the V x V accumulator, j, k < n_i, by
// lifting the n_i x n_i outer product into the zero frame.
void add_outer_product(GEE_DATA *data, ZK_GEE_MATRIX *e, MOMENT_SUMS *sums)
{
    ZK_GEE_MATRIX *outer = ZK_GEE_matmult(e, ZK_GEE_transpose(e));
    ZK_GEE_plug(outer, data->corner_frame, 0, 0);
    data->corner_frame->keep = 1;
    ZK_GEE_matadd_into(sums->corr_accum, data->corner_frame);
    // The frame becomes frame - frame, element by element (zeros for finite
    // values), in its own storage.
    ZK_GEE_MATRIX *frame = data->corner_frame;
    const int64_t count = (int64_t) frame->nrows * frame->ncols;
    for (int64_t k = 0; k < count; k++)
        frame->data[k] = frame->data[k] - frame->data[k];
    frame->keep = 0;
}

// Exchangeable moments of one cluster of n > 1 rows with e_i'e_i = s_i.
void add_pair_sums(ZK_GEE_MATRIX *e, double s_i, MOMENT_SUMS *sums)
{
    const int n = e->nrows;
    const double pairs = (double) n * (double) (n - 1); // ordered pairs j != k
    const double total = ZK_GEE_sum_elements(ZK_GEE_matmult(e, ZK_GEE_transpose(e)));
    sums->pair_mean_sum += (total - s_i) * (1.0 / pairs);
    sums->pair_count += pairs;
    sums->pair_sum += total - s_i;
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

} // namespace

ZK_GEE_MATRIX *begin_cluster(int i, int n_i)
{
    if (i % GEE_INTERRUPT_STRIDE == GEE_INTERRUPT_STRIDE - 1)
        R_CheckUserInterrupt();
    ZK_GEE_MATRIX *ones = ZK_GEE_ones(n_i);
    ones->keep = 1;
    return ones;
}

double add_square_sums(ZK_GEE_MATRIX *e, double *sum_sq, double *sum_sq_per_size)
{
    ZK_GEE_MATRIX *square = ZK_GEE_matmult(ZK_GEE_transpose(e), e);
    const double s_i = square->data[0];
    ZK_GEE_discard(square);
    *sum_sq += s_i;
    *sum_sq_per_size += s_i / (double) e->nrows;
    return s_i;
}

MOMENT_SUMS moment_pass(GEE_DATA *data, ZK_GEE_MATRIX *beta)
{
    MOMENT_SUMS sums = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, nullptr};
    const int V = data->max_cluster_size, M = data->m_dep;
    if (uses_square_accumulator(data->corstr))
        sums.corr_accum = ZK_GEE_create_matrix(V, V, 0);
    // With M >= V every cluster fails the M-dependence test before its lag
    // products are formed, so the accumulator is never read.
    if (uses_lag_accumulator(data->corstr) && M < V)
        sums.corr_accum = ZK_GEE_create_matrix(1, M + 1, 0);
    beta->keep = 1;

    for (int i = 0; i < data->n_clusters; i++) {
        const ZK_GEE_ARENA_MARK cluster_start = zk_arena_mark();
        const int n_i = data->y[i]->nrows;
        ZK_GEE_MATRIX *ones = begin_cluster(i, n_i);
        ZK_GEE_MATRIX *eta = linear_predictor(data->X[i], beta, data->offset[i]);
        ZK_GEE_MATRIX *mu = guarded_mean(eta, data->trials[i], ones, data->link,
                                         data->var_mean_rel);
        ZK_GEE_MATRIX *raw = ZK_GEE_matsub(data->y[i], mu);
        ZK_GEE_MATRIX *w = variance_weights(mu, data->trials[i], ones, data->var_mean_rel);
        ZK_GEE_MATRIX *e = pearson_scale(w, raw);
        e->keep = 1;

        const double s_i = add_square_sums(e, &sums.sum_sq, &sums.sum_sq_per_size);
        if (n_i > 1)
            sums.n_multi += 1.0;

        switch (data->corstr) {
        case CORR_INDEP:
        case CORR_FIXED:
            break;
        case CORR_STAT:
        case CORR_AR_M:
            accumulate_lag_products(e, M, &sums.corr_accum);
            break;
        case CORR_NON_STAT_M:
        case CORR_UNSTR:
            add_outer_product(data, e, &sums);
            break;
        case CORR_EXCH:
            if (n_i > 1)
                add_pair_sums(e, s_i, &sums);
            break;
        default:
            Rf_error("corstruct not implemented.");
        }
        ZK_GEE_discard(e);
        ZK_GEE_discard(ones);
        zk_arena_release_to(cluster_start);
    }

    const double K = (double) data->n_clusters;
    if (sums.corr_accum != nullptr) {
        // Divides by the scale estimate sum_sq_per_size / K and by n_multi.
        const double corr_scale = K / (sums.n_multi * sums.sum_sq_per_size);
        sums.corr_accum = ZK_GEE_scale_by(sums.corr_accum, corr_scale);
    }
    if (data->corstr == CORR_EXCH) {
        if (data->moment_mode == 0) {
            const int dof = data->n_obs - data->n_coef;
            sums.alpha = sums.pair_sum / ((sums.sum_sq / (double) dof) *
                                          (sums.pair_count - 2.0 * data->n_coef));
        } else {
            sums.alpha = (sums.pair_mean_sum / sums.sum_sq_per_size) * (K / sums.n_multi);
        }
    }
    return sums;
}

// Sums S_z = sum_i A_i z~_i and S_D = sum_i A_i D~_i at beta.
void estimating_pass(const GEE_DATA *data, ZK_GEE_MATRIX *beta, ZK_GEE_MATRIX *R,
                     ZK_GEE_MATRIX **S_z, ZK_GEE_MATRIX **S_D)
{
    const int p = data->n_coef;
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

FINAL_SUMS final_pass(const GEE_DATA *data, ZK_GEE_MATRIX *beta, ZK_GEE_MATRIX *R)
{
    const int p = data->n_coef;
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
