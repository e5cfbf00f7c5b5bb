# The estimating equations and covariances of a fit rebuilt from their
# definition, cluster by cluster: for cluster i with rows r, mean mu_i,
# prior weights w_i and working correlation R_i = corr_of(r),
#   V_i = A_i^{1/2} R_i A_i^{1/2},  A_i = diag(v(mu_ij) / w_ij),
#   U_i = D_i' V_i^{-1} (y_i - mu_i),  H_i = D_i' V_i^{-1} D_i,
# (the scale cancels from the estimating equations and the sandwich), and
#   robust = H^{-1} (sum_i U_i U_i') H^{-1},  naive = phi H^{-1}.
structure_rebuild <- function(fit, data, corr_of, weights = rep(1, nrow(data)),
                              X = model.matrix(fit)) {
    fam <- fit$family
    mu <- fit$fitted.values
    eta <- fit$linear.predictors
    groups <- split(seq_len(nrow(data)), factor(data$id, unique(data$id)))
    p <- ncol(X)
    H <- matrix(0, p, p)
    meat <- matrix(0, p, p)
    score <- numeric(p)
    for (r in groups) {
        n <- length(r)
        D <- X[r, , drop = FALSE] * fam$mu.eta(eta[r])
        a <- sqrt(fam$variance(mu[r]) / weights[r])
        V <- diag(a, n) %*% corr_of(r) %*% diag(a, n)
        Vi <- solve(V)
        U <- drop(t(D) %*% Vi %*% (data$y[r] - mu[r]))
        H <- H + t(D) %*% Vi %*% D
        meat <- meat + tcrossprod(U)
        score <- score + U
    }
    Hinv <- solve(H)
    e <- unname((data$y - mu) / sqrt(fam$variance(mu) / weights))
    phi <- sum(e^2) / (nrow(data) - p)
    list(score = score, H = H, robust = Hinv %*% meat %*% Hinv, naive = phi * Hinv,
         e = e, phi = phi, groups = groups)
}

# The sums over the pairs j < k of each cluster of f(j, k) (rows of the data).
pairs_over <- function(groups, f) {
    out <- 0
    for (r in groups)
        if (length(r) > 1L)
            for (a in 1:(length(r) - 1L)) for (b in (a + 1L):length(r))
                out <- out + f(r[a], r[b])
    out
}

# The fit with its association fixed at `fixed` (a named vector), by the
# internal fitting function.
fit_at_association <- function(X, y, id, corstr, fixed, family = gaussian(), time = NULL,
                               nest = NULL, pattern = NULL, waves = NULL, weights = NULL) {
    ns <- asNamespace("gee")
    extra <- Filter(Negate(is.null), list(time = time, nest = nest))
    ns$fit_arrays(X, y, id, weights, NULL, NULL, family, corstr, 1, NULL, NULL, "pooled",
                  gee.control(tol = 1e-12, maxit = 100), FALSE, waves, "error", globalenv(),
                  extra = if (length(extra)) extra,
                  assoc = list(pattern = pattern, fixed = fixed))
}
