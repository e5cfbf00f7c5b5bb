// The working correlation from the moment sums of the Pearson residuals e_i
// at the current coefficients (passes.cpp forms the sums):
//
//   unstructured:  R(j,k) = K / (n_multi * sum_i e_i'e_i / n_i)
//                           * sum_{i: n_i > max(j,k)} e_ij e_ik
//   non-stationary M-dependent: the same for |j - k| <= M, 0 beyond
//   exchangeable:  R = alpha J + (1 - alpha) I, alpha from the moment pass
//   stationary and AR(M): see lag_structures.cpp
// with n_multi the number of clusters of more than one observation.
#include "working_corr.h"
#include "lag_structures.h"

#include <R_ext/Error.h>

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
