// One cluster's terms element by element (see cluster_terms.h). Each formula
// below is written as the record functions compose it: where a record
// function computes a (i, j) * v (i), the code says a * v, so that every
// rounding, infinity and NaN comes out as it does there.
//
// Route: this is the route the fit runs. The record functions of links.h are
// the C++ tests' reference for it.
//
//   link      mean mu_j                 derivative factor g_j
//   identity  eta_j                     1
//   log       e_j = exp(eta_j)          e_j
//   logit     (e_j t_j) / (1 + e_j)     mu_j (1 - mu_j / t_j)
//   recip     1 / eta_j                 -((1 / eta_j)^2), by a sign flip
//   probit    Phi(eta_j) t_j            phi(eta_j) t_j
//   cloglog   F_j t_j, F_j = 1 - exp(-exp(eta_j))
//                                       (1 - F_j) (exp(eta_j) t_j)
//
//   variance  v(mu_j)
//   Gaussian  none (no weights)
//   Poisson   mu_j
//   Binomial  (1 - mu_j / t_j) mu_j
//   Gamma     mu_j mu_j
#include "cluster_terms.h"
#include "links.h"
#include "passes.h"

#include "../matrix/zk_alloc.h"
#include "../matrix/zk_elementwise.h"

#include <Rmath.h>
#include <R_ext/Error.h>
#include <R_ext/Utils.h>

#include <cmath>
#include <cstdint>
#include <cstring>

namespace {

// An n x p (or n) work array, refused with the kernel's creation message
// when the kernel could not hold it as a record either.
double *work_array(int nrows, int ncols)
{
    return ZK_GEE_create_matrix(nrows, ncols, 0)->data;
}

// eta_j = (sum_k X_jk beta_k) + offset_j, into t->mu.
void linear_predictor_into(const GEE_DATA *data, const double *beta, CLUSTER_TERMS *t)
{
    const int p = data->n_coef;
    const double *offset = data->offset + t->first;
    for (int j = 0; j < t->n; j++) {
        const double *row = t->X + (int64_t) j * p;
        double s = 0.0;
        for (int k = 0; k < p; k++)
            s += row[k] * beta[k];
        t->mu[j] = s + offset[j];
    }
}

// The logit mean (e t) / (1 + e), e = exp(eta).
inline double logit_mean(double eta, double trials)
{
    const double e = std::exp(eta);
    const double s = 1.0 + e;
    return (e * trials) / s;
}

// mu_j in place of eta_j; the link code is checked here.
void mean_in_place(const GEE_DATA *data, CLUSTER_TERMS *t)
{
    const double *trials = data->trials + t->first;
    double *mu = t->mu;
    const int n = t->n;
    switch (data->link) {
    case LINK_IDENTITY:
        break;
    case LINK_LOG:
        for (int j = 0; j < n; j++)
            mu[j] = std::exp(mu[j]);
        break;
    case LINK_LOGIT:
        for (int j = 0; j < n; j++)
            mu[j] = logit_mean(mu[j], trials[j]);
        break;
    case LINK_RECIP:
        for (int j = 0; j < n; j++)
            mu[j] = 1.0 / mu[j];
        break;
    case LINK_PROBIT:
        for (int j = 0; j < n; j++)
            mu[j] = Rf_pnorm5(mu[j], 0.0, 1.0, 1, 0) * trials[j];
        break;
    case LINK_CLOGLOG:
        for (int j = 0; j < n; j++)
            mu[j] = zk_cloglog_inv(mu[j]) * trials[j];
        break;
    default:
        Rf_error("Cgee: unknown link. Dies.");
    }
}

// The live route's divergence guard: the largest fitted probability
// mu_j / t_j of the cluster, judged by divergence_check (links.h). The
// maximum starts at the first probability, so a NaN there is the maximum and a later NaN is
// passed over.
void divergence_guard(const GEE_DATA *data, const CLUSTER_TERMS *t)
{
    const int link = data->link;
    if (!divergence_guarded(link, data->var_mean_rel))
        return;
    const double *trials = data->trials + t->first;
    double m = t->mu[0] / trials[0];
    for (int j = 0; j < t->n; j++) {
        const double P = t->mu[j] / trials[j];
        if (P > m)
            m = P;
    }
    divergence_check(m, link, data->var_mean_rel);
}

// mu_j in place of eta_j, and D_i = diag(g) X_i in t->D.
void mean_and_derivative_in_place(const GEE_DATA *data, CLUSTER_TERMS *t)
{
    const int n = t->n, p = data->n_coef;
    const double *trials = data->trials + t->first;
    double *mu = t->mu, *D = t->D;
    const double *X = t->X;
    switch (data->link) {
    case LINK_IDENTITY:
        std::memcpy(D, X, sizeof(double) * (size_t) n * (size_t) p);
        return;
    case LINK_LOG:
        for (int j = 0; j < n; j++) {
            const double e = std::exp(mu[j]);
            mu[j] = e;
            for (int k = 0; k < p; k++)
                D[(int64_t) j * p + k] = X[(int64_t) j * p + k] * e;
        }
        return;
    case LINK_LOGIT:
        for (int j = 0; j < n; j++) {
            const double m = logit_mean(mu[j], trials[j]);
            const double q = 1.0 - m / trials[j];
            const double g = m * q;
            mu[j] = m;
            for (int k = 0; k < p; k++)
                D[(int64_t) j * p + k] = X[(int64_t) j * p + k] * g;
        }
        return;
    case LINK_RECIP:
        for (int j = 0; j < n; j++) {
            const double r = 1.0 / mu[j];
            const double g = r * r;
            mu[j] = r;
            for (int k = 0; k < p; k++)
                D[(int64_t) j * p + k] = zk_flip_sign(X[(int64_t) j * p + k] * g);
        }
        return;
    case LINK_PROBIT:
        for (int j = 0; j < n; j++) {
            const double eta = mu[j];
            const double g = Rf_dnorm4(eta, 0.0, 1.0, 0) * trials[j];
            mu[j] = Rf_pnorm5(eta, 0.0, 1.0, 1, 0) * trials[j];
            for (int k = 0; k < p; k++)
                D[(int64_t) j * p + k] = X[(int64_t) j * p + k] * g;
        }
        return;
    case LINK_CLOGLOG:
        for (int j = 0; j < n; j++) {
            const double eta = mu[j];
            const double F = zk_cloglog_inv(eta);
            const double T = std::exp(eta) * trials[j];
            const double H = 1.0 - F; // exp(-exp(eta)) as 1 - F
            const double g = H * T;
            mu[j] = F * trials[j];
            for (int k = 0; k < p; k++)
                D[(int64_t) j * p + k] = X[(int64_t) j * p + k] * g;
        }
        return;
    default:
        Rf_error("Cgee: unknown link. Dies.");
    }
}

// w_j = 1 / sqrt(v(mu_j)) in t->w; false for the Gaussian variance (no
// weights). The variance code is checked here.
bool variance_weights_into(const GEE_DATA *data, CLUSTER_TERMS *t)
{
    const int n = t->n;
    const double *mu = t->mu, *trials = data->trials + t->first;
    double *w = t->w;
    switch (data->var_mean_rel) {
    case VAR_GAUSSIAN:
        return false;
    case VAR_POISSON:
        for (int j = 0; j < n; j++)
            w[j] = mu[j];
        break;
    case VAR_BINOMIAL:
        for (int j = 0; j < n; j++)
            w[j] = (1.0 - mu[j] / trials[j]) * mu[j];
        break;
    case VAR_GAMMA:
        for (int j = 0; j < n; j++)
            w[j] = mu[j] * mu[j];
        break;
    default:
        Rf_error("Cgee: unknown var_mean_rel. Dies.");
    }
    for (int j = 0; j < n; j++)
        w[j] = 1.0 / std::sqrt(w[j]);
    return true;
}

} // namespace

void cluster_terms_init(const GEE_DATA *data, CLUSTER_TERMS *t)
{
    const int V = data->max_cluster_size, p = data->n_coef;
    t->n = 0;
    t->first = 0;
    t->X = work_array(V, p);
    t->mu = work_array(V, 1);
    t->w = work_array(V, 1);
    t->D = work_array(V, p);
    t->col = work_array(V, 1);
    t->A = work_array(p, V);
}

void cluster_terms_load(const GEE_DATA *data, int i, CLUSTER_TERMS *t)
{
    if (i % GEE_INTERRUPT_STRIDE == GEE_INTERRUPT_STRIDE - 1)
        R_CheckUserInterrupt();
    const int first = data->cluster_start[i], n = data->cluster_start[i + 1] - first;
    const int p = data->n_coef;
    const int64_t N = data->n_obs;
    t->first = first;
    t->n = n;
    for (int k = 0; k < p; k++) {
        const double *column = data->x + (int64_t) k * N + first;
        for (int j = 0; j < n; j++)
            t->X[(int64_t) j * p + k] = column[j];
    }
}

void cluster_pearson_residuals(const GEE_DATA *data, const double *beta, CLUSTER_TERMS *t)
{
    linear_predictor_into(data, beta, t);
    mean_in_place(data, t);
    divergence_guard(data, t);
    const double *y = data->y + t->first;
    for (int j = 0; j < t->n; j++)
        t->col[j] = y[j] - t->mu[j];
    if (variance_weights_into(data, t))
        for (int j = 0; j < t->n; j++)
            t->col[j] = t->col[j] * t->w[j];
}

void cluster_scaled_terms(const GEE_DATA *data, const double *beta, bool working_response,
                          CLUSTER_TERMS *t)
{
    const int n = t->n, p = data->n_coef;
    linear_predictor_into(data, beta, t);
    mean_and_derivative_in_place(data, t);
    const double *y = data->y + t->first;
    for (int j = 0; j < n; j++)
        t->col[j] = y[j] - t->mu[j];
    if (working_response) {
        for (int j = 0; j < n; j++) {
            const double *row = t->D + (int64_t) j * p;
            double s = 0.0;
            for (int k = 0; k < p; k++)
                s += row[k] * beta[k];
            t->col[j] = s + t->col[j];
        }
    }
    if (!variance_weights_into(data, t))
        return;
    for (int j = 0; j < n; j++) {
        const double w = t->w[j];
        double *row = t->D + (int64_t) j * p;
        for (int k = 0; k < p; k++)
            row[k] = row[k] * w;
        t->col[j] = t->col[j] * w;
    }
}

void cluster_left_factor(const GEE_DATA *data, const double *R_inv, CLUSTER_TERMS *t)
{
    const int n = t->n, p = data->n_coef;
    const double *D = t->D;
    double *A = t->A;
    if (R_inv == nullptr) {
        for (int k = 0; k < p; k++)
            for (int j = 0; j < n; j++)
                A[(int64_t) k * n + j] = D[(int64_t) j * p + k];
        return;
    }
    // Row k of A accumulates over m in ascending order for all its elements
    // at once: each element is still 0.0 + D(0,k) R_inv(0,l) + D(1,k)
    // R_inv(1,l) + ..., the inner loop runs along rows of R_inv.
    for (int k = 0; k < p; k++) {
        double *arow = A + (int64_t) k * n;
        for (int l = 0; l < n; l++)
            arow[l] = 0.0;
        for (int m = 0; m < n; m++) {
            const double d = D[(int64_t) m * p + k];
            const double *rrow = R_inv + (int64_t) m * n;
            for (int l = 0; l < n; l++)
                arow[l] += d * rrow[l];
        }
    }
}

double cluster_dot(const double *v, const double *u, int n)
{
    double s = 0.0;
    for (int j = 0; j < n; j++)
        s += v[j] * u[j];
    return s;
}
