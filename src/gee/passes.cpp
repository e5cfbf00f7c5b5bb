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
#include "cluster_terms.h"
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

// Exchangeable moments of one cluster of n > 1 rows with e_i'e_i = s_i. The
// total is the sum of the outer product e_i e_i' in row-major order, each
// element a one-term product sum 0.0 + e_ij e_ik.
void add_pair_sums(const double *e, int n, double s_i, MOMENT_SUMS *sums)
{
    const double pairs = (double) n * (double) (n - 1); // ordered pairs j != k
    double total = 0.0;
    for (int j = 0; j < n; j++)
        for (int k = 0; k < n; k++)
            total += 0.0 + e[j] * e[k];
    sums->pair_mean_sum += (total - s_i) * (1.0 / pairs);
    sums->pair_count += pairs;
    sums->pair_sum += total - s_i;
}

// Stationary and autoregressive moments of one cluster: checks n > M, then
// adds (n / (n - k)) C_k to element k of the 1 x (M+1) accumulator, C_k =
// (1/n) sum_{t=0}^{n-1-k} e_{t+k} e_t being the lag-k block that
// ZK_GEE_covlag forms from the record of e (the same operations in the same
// order: each product a one-term sum from 0.0, the block scaled by 1/n, then
// weighted). The weight turns the 1/n into the mean over the n - k pairs at
// lag k.
// (The accumulator is absent when M >= V; the first check then stops the
// fit before it is read.)
void add_lag_products(const double *e, int n, int M, ZK_GEE_MATRIX *corr_accum)
{
    if ((int64_t) M + 1 > n)
        Rf_error("cgee: M-dependence, M=%d, but clustsize=%d\nfatal error for this model", M, n);
    if (n > MAX_COVLAG)
        Rf_error("ZK_GEE_covlag: arg has > MAX_COVLAG rows");
    double *accum = corr_accum->data;
    for (int k = 0; k <= M; k++) {
        double lag = 0.0;
        for (int t = 0; t <= n - 1 - k; t++)
            lag = lag + (0.0 + e[t + k] * e[t]);
        const double block = lag * (1.0 / n);
        const double weight = k == 0 ? 1.0 : (double) n / (double) (n - k);
        accum[k] = accum[k] + block * weight;
    }
}

// The Pearson residual column of the current cluster as a kept record, for
// the accumulators that work on records.
ZK_GEE_MATRIX *residual_record(const CLUSTER_TERMS *t)
{
    ZK_GEE_MATRIX *e = ZK_GEE_create_matrix(t->n, 1, 1);
    for (int j = 0; j < t->n; j++)
        e->data[j] = t->col[j];
    return e;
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

// A_i of the current cluster in t->A: D~_i' R_i^-1, or D~_i' under
// independence. An inverse not cached is formed in the cluster's storage.
void left_factor(const GEE_DATA *data, ZK_GEE_MATRIX *R, const BLOCK_INVERSES *inverses,
                 CLUSTER_TERMS *t)
{
    const double *R_inv = nullptr;
    if (data->corstr != CORR_INDEP) {
        ZK_GEE_MATRIX *block = inverses->by_size[t->n];
        if (block == nullptr)
            block = ZK_GEE_invert(ZK_GEE_corner(R, t->n, t->n));
        R_inv = block->data;
    }
    cluster_left_factor(data, R_inv, t);
}

// acc += A_i M, M an n x q row-major array: each element of the product is
// a sum from 0.0 in ascending order of the inner index, then added to acc.
void add_left_product(const CLUSTER_TERMS *t, int p, const double *M, int q, double *acc)
{
    const int n = t->n;
    for (int k = 0; k < p; k++) {
        const double *arow = t->A + (int64_t) k * n;
        for (int c = 0; c < q; c++) {
            double s = 0.0;
            for (int l = 0; l < n; l++)
                s += arow[l] * M[(int64_t) l * q + c];
            acc[(int64_t) k * q + c] = acc[(int64_t) k * q + c] + s;
        }
    }
}

} // namespace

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
    CLUSTER_TERMS t;
    cluster_terms_init(data, &t);

    for (int i = 0; i < data->n_clusters; i++) {
        const ZK_GEE_ARENA_MARK cluster_start = zk_arena_mark();
        cluster_terms_load(data, i, &t);
        const int n_i = t.n;
        cluster_pearson_residuals(data, beta->data, &t);

        const double s_i = cluster_dot(t.col, t.col, n_i);
        sums.sum_sq += s_i;
        sums.sum_sq_per_size += s_i / (double) n_i;
        if (n_i > 1)
            sums.n_multi += 1.0;

        switch (data->corstr) {
        case CORR_INDEP:
        case CORR_FIXED:
            break;
        case CORR_STAT:
        case CORR_AR_M:
            add_lag_products(t.col, n_i, M, sums.corr_accum);
            break;
        case CORR_NON_STAT_M:
        case CORR_UNSTR:
            add_outer_product(data, residual_record(&t), &sums);
            break;
        case CORR_EXCH:
            if (n_i > 1)
                add_pair_sums(t.col, n_i, s_i, &sums);
            break;
        default:
            Rf_error("corstruct not implemented.");
        }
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
    CLUSTER_TERMS t;
    cluster_terms_init(data, &t);
    for (int i = 0; i < data->n_clusters; i++) {
        const ZK_GEE_ARENA_MARK cluster_start = zk_arena_mark();
        cluster_terms_load(data, i, &t);
        cluster_scaled_terms(data, beta->data, true, &t);
        left_factor(data, R, &inverses, &t);
        add_left_product(&t, p, t.col, 1, (*S_z)->data);
        add_left_product(&t, p, t.D, p, (*S_D)->data);
        zk_arena_release_to(cluster_start);
    }
}

FINAL_SUMS final_pass(const GEE_DATA *data, ZK_GEE_MATRIX *beta, ZK_GEE_MATRIX *R)
{
    const int p = data->n_coef;
    FINAL_SUMS sums = {ZK_GEE_create_matrix(p, p, 0), ZK_GEE_create_matrix(p, p, 0),
                       ZK_GEE_create_matrix(data->n_clusters, p, 0), 0.0, 0.0};
    const BLOCK_INVERSES inverses = block_inverses(data, R);
    CLUSTER_TERMS t;
    cluster_terms_init(data, &t);
    double *U = ZK_GEE_create_matrix(p, 1, 0)->data;
    double *U_row = ZK_GEE_create_matrix(1, p, 0)->data;
    for (int i = 0; i < data->n_clusters; i++) {
        const ZK_GEE_ARENA_MARK cluster_start = zk_arena_mark();
        cluster_terms_load(data, i, &t);
        const int n_i = t.n;
        cluster_scaled_terms(data, beta->data, false, &t);
        const double *e = t.col;

        const double s_i = cluster_dot(e, e, n_i);
        sums.sum_sq += s_i;
        sums.sum_sq_per_size += s_i / (double) n_i;

        left_factor(data, R, &inverses, &t);
        add_left_product(&t, p, t.D, p, sums.H->data);
        // U_i = A_i e_i, and U_i' formed as e_i' A_i' (the same products,
        // operands in the other order); B += U_i U_i', each term a one-term
        // product sum.
        for (int k = 0; k < p; k++) {
            U[k] = cluster_dot(t.A + (int64_t) k * n_i, e, n_i);
            U_row[k] = cluster_dot(e, t.A + (int64_t) k * n_i, n_i);
        }
        for (int c = 0; c < p; c++)
            sums.scores->data[(int64_t) i * p + c] = U[c];
        double *B = sums.B->data;
        for (int k = 0; k < p; k++)
            for (int c = 0; c < p; c++)
                B[(int64_t) k * p + c] = B[(int64_t) k * p + c] + (0.0 + U[k] * U_row[c]);
        zk_arena_release_to(cluster_start);
    }
    return sums;
}
