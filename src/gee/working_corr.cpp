// Moment estimation of the working correlation from the Pearson residuals
// e_i at the current coefficients.
//
//   unstructured:  R(j,k) = K / (n_multi * sum_i e_i'e_i / n_i)
//                           * sum_{i: n_i > max(j,k)} e_ij e_ik
//   non-stationary M-dependent: the same for |j - k| <= M, 0 beyond
//   exchangeable:  alpha = sum_i sum_{j!=k} e_ij e_ik
//                          / ((sum_i e_i'e_i / (N - p)) (sum_i n_i (n_i - 1) - 2p))
//                  or, with the alternative moments,
//                  alpha = (sum_i pair mean_i / sum_i e_i'e_i / n_i) (K / n_multi)
//   stationary and AR(M): see lag_structures.cpp
// with n_multi the number of clusters of more than one observation.
#include "working_corr.h"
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

void add_pair_sums(ZK_GEE_MATRIX *e, double s_i, MOMENT_SUMS *sums)
{
    const int n = e->nrows;
    const double pairs = (double) n * (double) (n - 1); // ordered pairs j != k
    const double total = ZK_GEE_sum_elements(ZK_GEE_matmult(e, ZK_GEE_transpose(e)));
    sums->pair_mean_sum += (total - s_i) * (1.0 / pairs);
    sums->pair_count += pairs;
    sums->pair_sum += total - s_i;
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
        if (*data->moment_mode == 0) {
            const int dof = *data->n_obs - *data->n_coef;
            sums.alpha = sums.pair_sum / ((sums.sum_sq / (double) dof) *
                                          (sums.pair_count - 2.0 * *data->n_coef));
        } else {
            sums.alpha = (sums.pair_mean_sum / sums.sum_sq_per_size) * (K / sums.n_multi);
        }
    }
    return sums;
}

ZK_GEE_MATRIX *build_working_corr(GEE_DATA *data, MOMENT_SUMS *sums, ZK_GEE_MATRIX *current)
{
    const int V = data->max_cluster_size, M = data->m_dep;
    ZK_GEE_MATRIX *R = nullptr;
    switch (data->corstr) {
    case CORR_INDEP:
        R = ZK_GEE_identity(V);
        break;
    case CORR_FIXED:
        R = current;
        break;
    case CORR_STAT:
        R = stat_working_corr(sums->corr_accum, M, V);
        break;
    case CORR_AR_M:
        R = ar_working_corr(sums->corr_accum, M, V);
        break;
    case CORR_NON_STAT_M:
        R = ZK_GEE_duplicate(sums->corr_accum);
        for (int j = 0; j < V; j++) {
            for (int64_t k = (int64_t) j + M + 1; k < V; k++) {
                R->data[(int64_t) j * V + k] = 0.0;
                R->data[k * V + j] = 0.0;
            }
            R->data[(int64_t) j * V + j] = 1.0;
        }
        break;
    case CORR_EXCH: {
        // alpha J + (1 - alpha) I; the diagonal is alpha + (1 - alpha) as
        // computed.
        ZK_GEE_MATRIX *ones = ZK_GEE_ones(V);
        ones->keep = 1;
        ZK_GEE_MATRIX *J = ZK_GEE_matmult(ones, ZK_GEE_transpose(ones));
        ZK_GEE_discard(ones);
        R = ZK_GEE_matadd(ZK_GEE_scale_by(J, sums->alpha),
                          ZK_GEE_scale_by(ZK_GEE_identity(V), 1.0 - sums->alpha));
        break;
    }
    case CORR_UNSTR:
        R = ZK_GEE_duplicate(sums->corr_accum);
        for (int j = 0; j < V; j++)
            R->data[(int64_t) j * V + j] = 1.0;
        break;
    default:
        Rf_error("corstruct not implemented.");
    }
    R->keep = 1;
    return R;
}
