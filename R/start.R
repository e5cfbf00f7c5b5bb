# Start values: the independence GLM, fitted by iteratively reweighted least
# squares on the normal equations (X'WX) b = X'Wz. This is glm.fit()'s
# algorithm without its QR decomposition, which dominates the time of a
# large fit; the start values only need to be close, since the GEE iterations
# refine them. When the quick fit fails (a singular or non-finite system, a
# mean outside the family's range), glm.fit() itself is used.
glm_start_values <- function(X, y, weights, offset, family, maxit = 25L,
                             epsilon = 1e-8) {
    quick <- tryCatch(irls_normal_equations(X, y, weights, offset, family, maxit, epsilon),
                      error = function(e) NULL)
    if (!is.null(quick))
        return(quick)
    suppressWarnings(stats::glm.fit(X, y, weights = weights, offset = offset,
                                    family = family))$coefficients
}

irls_normal_equations <- function(X, y, weights, offset, family, maxit, epsilon) {
    nobs <- NROW(y)
    init <- local({
        etastart <- NULL
        mustart <- NULL
        n <- NULL
        eval(family$initialize)
        list(mustart = mustart, y = y, weights = weights)
    })
    y <- init$y
    weights <- init$weights
    eta <- family$linkfun(init$mustart)
    mu <- family$linkinv(eta)
    deviance <- sum(family$dev.resids(y, mu, weights))
    coef <- NULL
    for (iter in seq_len(maxit)) {
        mu_eta <- family$mu.eta(eta)
        z <- (eta - offset) + (y - mu) / mu_eta
        w <- sqrt(weights * mu_eta^2 / family$variance(mu))
        if (any(!is.finite(z)) || any(!is.finite(w)))
            return(NULL)
        # rep.int: R's recycling of a column over a matrix is many times
        # slower than the element-wise product of equal lengths
        Xw <- X * rep.int(w, ncol(X))
        coef <- drop(solve(crossprod(Xw), crossprod(Xw, z * w)))
        eta <- drop(X %*% coef) + offset
        mu <- family$linkinv(eta)
        if (!family$validmu(mu) || !family$valideta(eta))
            return(NULL)
        previous <- deviance
        deviance <- sum(family$dev.resids(y, mu, weights))
        if (!is.finite(deviance))
            return(NULL)
        if (abs(deviance - previous) / (abs(deviance) + 0.1) < epsilon)
            break
    }
    if (is.null(coef) || any(!is.finite(coef)))
        return(NULL)
    coef
}

# Columns of X that are (numerically) linear combinations of earlier columns,
# found in column order as a QR decomposition with limited pivoting finds
# them: column j is aliased when its residual after projection on the columns
# kept before it has a norm below `tol` times its own norm. Worked on the
# p x p cross-product with the columns scaled to unit norm (so the verdict
# does not depend on the units of a column), which costs one pass over X
# instead of a decomposition of it.
aliased_columns <- function(X, tol = 1e-7) {
    p <- ncol(X)
    xtx <- crossprod(X)
    norms <- sqrt(diag(xtx))
    kept <- logical(p)
    chol_factor <- matrix(0, p, p)
    for (j in seq_len(p)) {
        if (!is.finite(norms[j]) || norms[j] == 0)
            next
        k <- which(kept)
        cross <- xtx[k, j] / (norms[k] * norms[j])
        r_kj <- if (length(k))
            backsolve(chol_factor[k, k, drop = FALSE], cross, transpose = TRUE) else numeric()
        residual <- 1 - sum(r_kj^2)
        if (residual > tol^2) {
            kept[j] <- TRUE
            chol_factor[k, j] <- r_kj
            chol_factor[j, j] <- sqrt(residual)
        }
    }
    which(!kept)
}
