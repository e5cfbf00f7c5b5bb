// Link and variance functions. Each mean and derivative is composed from the
// kernel's element maps and row scalings in a fixed order, which fixes the
// rounding and how infinities and NaN propagate:
//
//   link      mean mu_j                 derivative factor g_j
//   identity  eta_j                     1
//   log       e_j = exp(eta_j)          e_j
//   logit     t_j e_j / (1 + e_j)       mu_j (1 - mu_j / t_j)
//   recip     1 / eta_j                 -(1 / eta_j)^2
//   probit    t_j Phi(eta_j)            t_j phi(eta_j)
//   cloglog   t_j (1 - exp(-e_j))       t_j e_j exp(-e_j)
//
// Route: the record route, the C++ tests' reference for the element-by-element
// terms the fit computes (cluster_terms.cpp); see links.h.
//
// t_j is the trial count; it multiplies the mean of the binomial links only.
#include "links.h"
#include "gee_engine.h"

#include <R_ext/Error.h>

#include <cmath>

ZK_GEE_MATRIX *linear_predictor(ZK_GEE_MATRIX *X, ZK_GEE_MATRIX *beta, ZK_GEE_MATRIX *offset)
{
    return ZK_GEE_matadd(ZK_GEE_matmult(X, beta), offset);
}

namespace {

// logit mean: (t * E) / (1 + E), E = exp(eta); consumes eta.
ZK_GEE_MATRIX *logit_mean(ZK_GEE_MATRIX *eta, ZK_GEE_MATRIX *trials, ZK_GEE_MATRIX *ones)
{
    ZK_GEE_MATRIX *E = ZK_GEE_exp_each(eta);
    E->keep = 1;
    ZK_GEE_MATRIX *S = ZK_GEE_matadd(ones, E);
    ZK_GEE_MATRIX *mu = ZK_GEE_pxq_divby_px1(ZK_GEE_px1_times_pxq(trials, E), S);
    ZK_GEE_discard(E);
    return mu;
}

// The record route's guard: the largest fitted probability mu_j / t_j by the
// kernel's maximum, judged by divergence_check.
void divergence_guard(ZK_GEE_MATRIX *mu, ZK_GEE_MATRIX *trials, int link, int var_mean_rel)
{
    const double m = ZK_GEE_max_element(ZK_GEE_pxq_divby_px1(mu, trials));
    divergence_check(m, link, var_mean_rel);
}

} // namespace

bool divergence_guarded(int link, int var_mean_rel)
{
    return var_mean_rel == VAR_BINOMIAL &&
        (link == LINK_LOGIT || link == LINK_PROBIT || link == LINK_CLOGLOG);
}

void divergence_check(double max_probability, int link, int var_mean_rel)
{
    const double m = max_probability;
    if (!divergence_guarded(link, var_mean_rel) ||
        !(m >= 0.9999 || m <= 0.0001 || std::isnan(m)))
        return;
    divergence_stop(link);
}

// The messages are fixed interface texts, "fit ted" included (see
// gee_engine.h).
void divergence_stop(int link)
{
    if (link == LINK_LOGIT)
        Rf_error("Cgee: error: logistic model for probability has fitted value very close to 1.\n"
                 "estimates diverging; iteration terminated.");
    if (link == LINK_PROBIT)
        Rf_error("Cgee: estimates diverging; iteration terminated");
    Rf_error("Cgee: error: cloglog model for probability has fit ted value very close to 1.\n"
             "estimates diverging; iteration terminated.");
}

ZK_GEE_MATRIX *guarded_mean(ZK_GEE_MATRIX *eta, ZK_GEE_MATRIX *trials, ZK_GEE_MATRIX *ones,
                            int link, int var_mean_rel)
{
    ZK_GEE_MATRIX *mu = nullptr;
    switch (link) {
    case LINK_IDENTITY:
        mu = ZK_GEE_duplicate(eta);
        ZK_GEE_discard_scratch(eta);
        break;
    case LINK_LOG:
        mu = ZK_GEE_exp_each(eta);
        break;
    case LINK_LOGIT:
        mu = logit_mean(eta, trials, ones);
        break;
    case LINK_RECIP:
        mu = ZK_GEE_pxq_divby_px1(ones, eta);
        break;
    case LINK_PROBIT:
        mu = ZK_GEE_px1_times_pxq(trials, ZK_GEE_pnorm_each(eta));
        break;
    case LINK_CLOGLOG:
        mu = ZK_GEE_px1_times_pxq(trials, ZK_GEE_cloglog_inv_each(eta));
        break;
    default:
        Rf_error("Cgee: unknown link. Dies.");
    }
    mu->keep = 1;
    if (link == LINK_LOGIT || link == LINK_PROBIT || link == LINK_CLOGLOG)
        divergence_guard(mu, trials, link, var_mean_rel);
    return mu;
}

void mean_and_derivative(ZK_GEE_MATRIX *eta, ZK_GEE_MATRIX *X, ZK_GEE_MATRIX *trials,
                         ZK_GEE_MATRIX *ones, int link,
                         ZK_GEE_MATRIX **mu_out, ZK_GEE_MATRIX **D_out)
{
    ZK_GEE_MATRIX *mu = nullptr, *D = nullptr;
    switch (link) {
    case LINK_IDENTITY:
        mu = ZK_GEE_duplicate(eta);
        D = ZK_GEE_duplicate(X);
        ZK_GEE_discard_scratch(eta);
        break;
    case LINK_LOG: {
        ZK_GEE_MATRIX *E = ZK_GEE_exp_each(eta);
        mu = ZK_GEE_duplicate(E);
        D = ZK_GEE_px1_times_pxq(E, X);
        break;
    }
    case LINK_LOGIT: {
        mu = logit_mean(eta, trials, ones);
        mu->keep = 1;
        ZK_GEE_MATRIX *P = ZK_GEE_pxq_divby_px1(mu, trials);
        ZK_GEE_MATRIX *Q = ZK_GEE_matsub(ones, P);
        ZK_GEE_MATRIX *G = ZK_GEE_px1_times_pxq(Q, mu);
        D = ZK_GEE_px1_times_pxq(G, X);
        mu->keep = 0;
        break;
    }
    case LINK_RECIP: {
        ZK_GEE_MATRIX *R = ZK_GEE_pxq_divby_px1(ones, eta);
        mu = ZK_GEE_duplicate(R);
        ZK_GEE_MATRIX *G = ZK_GEE_px1_times_pxq(R, ZK_GEE_duplicate(R));
        D = ZK_GEE_negate(ZK_GEE_px1_times_pxq(G, X));
        break;
    }
    case LINK_PROBIT:
        mu = ZK_GEE_px1_times_pxq(trials, ZK_GEE_pnorm_each(ZK_GEE_duplicate(eta)));
        D = ZK_GEE_px1_times_pxq(ZK_GEE_px1_times_pxq(trials, ZK_GEE_dnorm_each(eta)), X);
        break;
    case LINK_CLOGLOG: {
        ZK_GEE_MATRIX *eta_copy = ZK_GEE_duplicate(eta);
        ZK_GEE_MATRIX *F = ZK_GEE_cloglog_inv_each(eta);
        F->keep = 1;
        mu = ZK_GEE_px1_times_pxq(trials, F);
        ZK_GEE_MATRIX *T = ZK_GEE_px1_times_pxq(trials, ZK_GEE_exp_each(eta_copy));
        ZK_GEE_MATRIX *H = ZK_GEE_matsub(ones, F); // exp(-exp(eta)) as 1 - F
        ZK_GEE_discard(F);
        D = ZK_GEE_px1_times_pxq(ZK_GEE_px1_times_pxq(T, H), X);
        break;
    }
    default:
        Rf_error("Cgee: unknown link. Dies.");
    }
    *mu_out = mu;
    *D_out = D;
}

ZK_GEE_MATRIX *variance_weights(ZK_GEE_MATRIX *mu, ZK_GEE_MATRIX *trials, ZK_GEE_MATRIX *ones,
                                int var_mean_rel)
{
    ZK_GEE_MATRIX *v = nullptr;
    switch (var_mean_rel) {
    case VAR_GAUSSIAN:
        ZK_GEE_discard(mu);
        return nullptr;
    case VAR_POISSON:
        v = mu;
        break;
    case VAR_BINOMIAL: // mu (1 - mu / t)
        v = ZK_GEE_px1_times_pxq(mu, ZK_GEE_matsub(ones, ZK_GEE_pxq_divby_px1(mu, trials)));
        break;
    case VAR_GAMMA: // mu^2
        v = ZK_GEE_px1_times_pxq(mu, mu);
        break;
    default:
        Rf_error("Cgee: unknown var_mean_rel. Dies.");
    }
    // w = 1 / sqrt(v), element by element: the diagonal of diag(v)^(-1/2)
    // without building the n_i x n_i matrix.
    ZK_GEE_MATRIX *w = ZK_GEE_recip_each(ZK_GEE_sqrt_each(v));
    ZK_GEE_discard(mu);
    return w;
}

ZK_GEE_MATRIX *pearson_scale(ZK_GEE_MATRIX *w, ZK_GEE_MATRIX *Q)
{
    if (w == nullptr)
        return Q;
    return ZK_GEE_px1_times_pxq(w, Q);
}
