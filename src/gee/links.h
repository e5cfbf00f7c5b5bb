// Link and variance functions, per cluster.
//
// mu = h(eta), D = d mu / d beta = diag(g) X with g_j = d mu_j / d eta_j,
// and the variance weights w_j = 1 / sqrt(v(mu_j)) that scale D, the working
// response and the raw residual into Pearson form.
//
// Route: these are the record route, the terms composed from kernel records.
// The fit runs the element-by-element route of cluster_terms.h; the record
// functions stay as the reference the C++ tests compare that route against,
// to the bit. Only the divergence guard's rule and messages
// (divergence_check, divergence_stop) are called by the fit.
#ifndef GEE_LINKS_H
#define GEE_LINKS_H

#include "../matrix/zk_matrix.h"

/* eta = X beta + offset. Nothing consumed. */
ZK_GEE_MATRIX *linear_predictor(ZK_GEE_MATRIX *X, ZK_GEE_MATRIX *beta, ZK_GEE_MATRIX *offset);

/* Fitted mean for the moment pass, with the divergence guard of the binomial
 * links: the fit stops when the largest fitted probability of the cluster is
 * >= 0.9999, <= 0.0001 or NaN, under the binomial variance only. Consumes
 * eta; the mean comes back kept. Raises "Cgee: unknown link. Dies." for an
 * unknown link code. */
ZK_GEE_MATRIX *guarded_mean(ZK_GEE_MATRIX *eta, ZK_GEE_MATRIX *trials, ZK_GEE_MATRIX *ones,
                            int link, int var_mean_rel);

/* The divergence guard, one rule for both routes: it applies under the
 * binomial variance with the logit, probit or cloglog link, and stops the fit
 * (divergence_stop) when the largest fitted probability of a cluster is
 * >= 0.9999, <= 0.0001 or NaN; 0.0001 < max < 0.9999 passes. */
bool divergence_guarded(int link, int var_mean_rel);
void divergence_check(double max_probability, int link, int var_mean_rel);

/* Ends the fit with the divergence message of a binomial link (logit,
 * probit, or otherwise cloglog): the guard's verdict once the largest fitted
 * probability has run into the boundary. Does not return. */
[[noreturn]] void divergence_stop(int link);

/* Mean and derivative matrix, without guard. Consumes eta; X and trials
 * survive. mu and D come back scratch. */
void mean_and_derivative(ZK_GEE_MATRIX *eta, ZK_GEE_MATRIX *X, ZK_GEE_MATRIX *trials,
                         ZK_GEE_MATRIX *ones, int link,
                         ZK_GEE_MATRIX **mu, ZK_GEE_MATRIX **D);

/* Column of 1 / sqrt(v(mu_j)), or NULL for the Gaussian variance (no
 * weights). Releases mu. Raises "Cgee: unknown var_mean_rel. Dies." for an
 * unknown variance code. */
ZK_GEE_MATRIX *variance_weights(ZK_GEE_MATRIX *mu, ZK_GEE_MATRIX *trials, ZK_GEE_MATRIX *ones,
                                int var_mean_rel);

/* Rows of Q times w_j; Q itself when there are no weights. Consumes a
 * scratch w and Q. */
ZK_GEE_MATRIX *pearson_scale(ZK_GEE_MATRIX *w, ZK_GEE_MATRIX *Q);

#endif
