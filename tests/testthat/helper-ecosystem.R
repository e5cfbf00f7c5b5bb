# Fixtures and reference computations for the tests of other packages'
# generics on gee fits.

# Per-cluster pieces of a fit written as plain loops: D_i = d mu_i / d beta,
# the working covariance V_i = A_i^{1/2} R_i A_i^{1/2} (without the scale),
# the residuals y_i - mu_i. With binomial trials t the engine works with the
# counts t y, so D, A and the residuals are those of the counts. 'groups'
# lists each cluster's rows in the order the working correlation reads them;
# by default the rows of each identifier in the data's order.
eco_cluster_pieces <- function(fit, groups = split(seq_along(fit$id),
                                                  factor(fit$id, unique(fit$id)))) {
    X <- model.matrix(fit)
    fam <- family(fit)
    t <- fit$prior.weights
    mu <- fit$fitted.values
    vfun <- switch(fit$variance, gaussian = function(m) rep(1, length(m)),
                   poisson = function(m) m, binomial = function(m) m * (1 - m),
                   Gamma = function(m) m^2)
    lapply(groups, function(rows) {
        n <- length(rows)
        D <- X[rows, , drop = FALSE] * (t[rows] * fam$mu.eta(fit$linear.predictors[rows]))
        a <- sqrt(t[rows] * vfun(mu[rows]))
        R <- fit$working.correlation[seq_len(n), seq_len(n), drop = FALSE]
        V <- diag(a, n) %*% R %*% diag(a, n)
        list(rows = rows, D = D, V = V, r = t[rows] * (fit$y[rows] - mu[rows]))
    })
}

# Observation j of cluster i contributes [D_i' V_i^{-1}][, j] r_ij; the
# information is H = sum_i D_i' V_i^{-1} D_i.
eco_estfun_loop <- function(fit, ...) {
    out <- matrix(0, length(fit$y), length(coef(fit)))
    H <- 0
    for (cl in eco_cluster_pieces(fit, ...)) {
        A <- t(cl$D) %*% solve(cl$V)
        for (j in seq_along(cl$rows))
            out[cl$rows[j], ] <- A[, j] * cl$r[j]
        H <- H + A %*% cl$D
    }
    list(estfun = out, H = H)
}

# Attach geepack for the duration of 'code' (detaching it afterwards only if
# it was not attached before: it masks this package's QIC).
eco_with_geepack <- function(code) {
    attached <- "package:geepack" %in% search()
    if (!attached) {
        suppressPackageStartupMessages(library(geepack))
        on.exit(detach("package:geepack", unload = FALSE))
    }
    force(code)
}

# A "gee" object this package did not make: our fit without its mark, with
# the variance fields other packages' "gee" methods read, set to multiples of
# the fit's covariances so that their use can be told apart.
eco_foreign_gee <- function(fit) {
    foreign <- fit
    attr(foreign, "gee.made") <- NULL
    foreign$robust.variance <- 4 * fit$robust.cov
    foreign$naive.variance <- 9 * fit$naive.cov
    foreign
}

eco_error <- function(expr) tryCatch({ expr; NULL }, error = conditionMessage)
