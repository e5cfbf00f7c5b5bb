# Start values: the independence GLM, fitted by iteratively reweighted least
# squares on the normal equations (X'WX) b = X'Wz. This is glm.fit()'s
# algorithm without its QR decomposition, which dominates the time of a
# large fit. The start values only need to be close, since the GEE iterations
# that follow solve the estimating equations themselves to their own
# tolerance: the iterations stop when no coefficient moves by more than
# `epsilon` relative to its size (Newton's method roughly squares the error
# at each step, so the coefficients are then far closer than that), and each
# iteration makes only the N-vectors it needs, one weighted copy of X and no
# deviance. The finiteness of the weights and of the working response is
# checked on their sums, which are finite exactly when no element is NA, NaN
# or infinite (barring an overflow of the sum itself, which sends the fit to
# glm.fit() as well); the fitted means are checked against the family's
# range once, at the end. When the quick fit fails (a singular or non-finite
# system, a mean outside the family's range), glm.fit() itself is used.
glm_start_values <- function(X, y, weights, offset, family, maxit = 25L,
                             epsilon = 0.05, mustart = NULL) {
    quick <- tryCatch(irls_normal_equations(X, y, weights, offset, family, maxit, epsilon,
                                            mustart),
                      error = function(e) NULL)
    if (!is.null(quick))
        return(quick)
    suppressWarnings(stats::glm.fit(X, y, weights = weights, offset = offset,
                                    family = family))$coefficients
}

# `mustart`: the starting means of the family's initialization for this y
# and these weights, when the caller has them; otherwise it is evaluated.
irls_normal_equations <- function(X, y, weights, offset, family, maxit, epsilon,
                                  mustart = NULL) {
    nobs <- NROW(y)
    init <- if (!is.null(mustart)) list(mustart = mustart, y = y, weights = weights) else
        local({
            etastart <- NULL
            mustart <- NULL
            n <- NULL
            eval(family$initialize)
            list(mustart = mustart, y = y, weights = weights)
        })
    y <- init$y
    weights <- init$weights
    with_offset <- !all(offset == 0)
    root_weights <- if (all(weights == 1)) NULL else sqrt(weights)
    eta <- family$linkfun(init$mustart)
    mu <- family$linkinv(eta)
    coef <- NULL
    for (iter in seq_len(maxit)) {
        mu_eta <- family$mu.eta(eta)
        # w = sqrt(prior * mu_eta^2 / v(mu)); z w, z = eta - offset + (y - mu) / mu_eta
        # a mean outside the family's range gives NaN here, and the fit
        # goes to glm.fit() below
        w <- suppressWarnings(mu_eta / sqrt(family$variance(mu)))
        if (!is.null(root_weights))
            w <- w * root_weights
        zw <- ((if (with_offset) eta - offset else eta) + (y - mu) / mu_eta) * w
        if (!is.finite(sum(w)) || !is.finite(sum(zw)))
            return(NULL)
        Xw <- X * w
        previous <- coef
        coef <- drop(solve(crossprod(Xw), crossprod(Xw, zw)))
        eta <- drop(X %*% coef)
        if (with_offset)
            eta <- eta + offset
        mu <- family$linkinv(eta)
        if (!is.null(previous) && all(abs(coef - previous) <= epsilon * (abs(coef) + 0.1)))
            break
    }
    if (is.null(coef) || any(!is.finite(coef)) || !family$validmu(mu) ||
        !family$valideta(eta))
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
aliased_columns <- function(X, tol = 1e-7)
    aliased_from_crossprod(crossprod(X), tol)

# The same from the cross-product X'X itself (a sum over blocks of rows).
aliased_from_crossprod <- function(xtx, tol = 1e-7) {
    p <- ncol(xtx)
    norms <- sqrt(diag(xtx))
    # A design of full rank, far from the tolerance: every squared pivot of
    # the Cholesky factor of the unit-scaled cross-product is the residual
    # the loop below computes, up to rounding, so none can be at or below
    # tol^2 when all exceed 1e-10.
    if (all(is.finite(norms) & norms > 0)) {
        pivots <- tryCatch(diag(chol(xtx / outer(norms, norms))), error = function(e) NULL)
        if (!is.null(pivots) && all(pivots^2 > 1e-10))
            return(integer())
    }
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
