# The estimating functions and the bread of a fit in the conventions of the
# sandwich package (Zeileis 2006), so that sandwich's cluster-robust
# covariances, and the tools built on them, are right for a GEE.
#
# Cluster i contributes U_i = D~_i' R_i^{-1} e_i to the estimating equations,
# where D~_i = A_i^{-1/2} D_i holds the rows of d mu / d beta divided by the
# standard deviations of the variance function, e_i = A_i^{-1/2} (y_i - mu_i)
# are the Pearson residuals and R_i is the leading n_i x n_i block of the
# working correlation. The fit's sandwich is H^{-1} (sum_i U_i U_i') H^{-1}
# with H = sum_i D~_i' R_i^{-1} D~_i.
#
# estfun() gives one row per observation: row j of cluster i is
# (D~_i' R_i^{-1})[, j] e_ij, so the rows of a cluster add up to U_i. bread()
# is n H^{-1}, n the number of observations. sandwich's
#   vcovCL(fit, cluster = <the fit's clusters>, type = "HC0", cadjust = FALSE)
# = (1/n) bread (sum_i U_i U_i' / n) bread is then the fit's own robust
# covariance. With a binomial response of t trials per row the engine works
# with counts t y; in proportions this multiplies D~ and e by sqrt(t).

# Variance function of the mean, as the engine evaluates it.
gee_variance_fun <- function(variance, mu) {
    switch(variance,
           gaussian = rep.int(1, length(mu)),
           poisson = mu,
           binomial = mu * (1 - mu),
           Gamma = mu^2)
}

# Per observation: the scaled derivative rows D~ (n x p), the Pearson residuals
# e and the cluster of each row (an integer, clusters numbered in the fit's
# cluster order).
gee_observation_pieces <- function(fit) {
    X <- stats::model.matrix(fit)
    eta <- fit$linear.predictors
    mu <- fit$fitted.values
    t <- fit$prior.weights
    s <- sqrt(t / gee_variance_fun(fit$variance, mu))
    Dt <- X * (s * fit$family$mu.eta(eta))
    e <- s * (fit$y - mu)
    cluster <- match(fit$id, unique(fit$id))
    list(Dt = Dt, e = e, cluster = cluster)
}

# Row j of cluster i: (D~_i' R_i^{-1})[, j] e_ij. Clusters of one size share
# R_i^{-1}, so they are done together: for size m, with the rows of those
# clusters stacked cluster by cluster, each row of D~ is replaced by
# sum_k [R^{-1}]_{jk} D~_k within its cluster.
gee_estfun <- function(fit) {
    pieces <- gee_observation_pieces(fit)
    Dt <- pieces$Dt
    out <- Dt * pieces$e
    if (fit$corstr == "independence")
        return(out)
    R <- fit$working.correlation
    rows <- split(seq_along(pieces$e), pieces$cluster)
    sizes <- lengths(rows)
    for (m in unique(sizes)) {
        if (m == 1L)
            next  # a one-by-one correlation block is 1
        idx <- do.call(cbind, rows[sizes == m])  # m x (clusters of size m)
        Rinv <- solve(R[seq_len(m), seq_len(m), drop = FALSE])
        for (j in seq_len(m)) {
            # row j of R^{-1} D~_i, for every cluster of this size at once
            comb <- Rinv[j, 1L] * Dt[idx[1L, ], , drop = FALSE]
            for (k in seq_len(m)[-1L])
                comb <- comb + Rinv[j, k] * Dt[idx[k, ], , drop = FALSE]
            out[idx[j, ], ] <- comb * pieces$e[idx[j, ]]
        }
    }
    out
}

estfun.gee <- function(x, ...) {
    if (!is_gee_fit(x))
        return(NextMethod())
    ef <- gee_estfun(x)
    matrix(ef, nrow(ef), ncol(ef),
           dimnames = list(names(x$fitted.values), names(x$coefficients)))
}

# n H^{-1}; the naive covariance is phi H^{-1}.
bread.gee <- function(x, ...) {
    if (!is_gee_fit(x))
        return(NextMethod())
    Hinv <- if (is.finite(x$scale) && x$scale > 0) x$naive.cov / x$scale
            else solve(x$information)
    length(x$fitted.values) * Hinv
}
