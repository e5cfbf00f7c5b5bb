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

# Row j of cluster i: (D~_i' R_i^{-1})[, j] e_ij, that is row j of
# R_i^{-1} D~_i times e_ij. cluster_pieces() gives R_i^{-1} D~_i and the
# Pearson residuals e~ for every row in the engine's order (each cluster's
# rows together, by wave when waves were given); the rows are put back in the
# fit's order.
gee_estfun <- function(fit) {
    pieces <- cluster_pieces(fit, row_pieces = TRUE)
    out <- matrix(0, length(pieces$rows), ncol(pieces$M))
    out[pieces$rows, ] <- pieces$M * pieces$e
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
