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
# range once, at the end. The loop runs over sums that a source computes
# (irls_sums() on its rows); it returns the coefficients, or the reason it
# failed (a singular or non-finite system, a mean outside the family's
# range), on which an in-memory fit falls back to glm.fit() itself.
irls_loop <- function(sums_at, valid_at = function(coef) TRUE, maxit = 25L,
                      epsilon = 0.05) {
    coef <- NULL
    for (iter in seq_len(maxit)) {
        s <- sums_at(coef)
        if (s$bad > 0)
            return("a weight, a working response or a mean is not valid")
        previous <- coef
        coef <- tryCatch(drop(solve(s$xtwx, s$xtwz)), error = function(e) conditionMessage(e))
        if (is.character(coef))
            return(coef)
        if (any(!is.finite(coef)))
            return("its coefficients are not finite")
        if (!is.null(previous) && all(abs(coef - previous) <= epsilon * (abs(coef) + 0.1)))
            break
    }
    if (!isTRUE(valid_at(coef)))
        return("a fitted mean is outside the range of the family")
    coef
}

# The sums of one iteration of the independence fit over rows x, y, offset
# and prior weights at the linear predictor eta: X'WX and X'Wz with
# w = sqrt(prior) mu.eta / sqrt(v(mu)), z = eta - offset + (y - mu) / mu.eta.
# 'bad' is 1 when a weight or working response is not finite (their sums
# are finite exactly when every element is, barring an overflow of the sum
# itself), and, with 'check_means', when a mean leaves the family's range.
irls_sums <- function(x, y, offset, weights, eta, family, check_means = FALSE) {
    mu <- family$linkinv(eta)
    mu_eta <- family$mu.eta(eta)
    # a mean outside the family's range gives NaN here
    w <- suppressWarnings(mu_eta / sqrt(family$variance(mu)))
    if (any(weights != 1))
        w <- w * sqrt(weights)
    zw <- ((eta - offset) + (y - mu) / mu_eta) * w
    ok <- is.finite(sum(w)) && is.finite(sum(zw)) &&
        (!check_means || (isTRUE(family$validmu(mu)) && isTRUE(family$valideta(eta))))
    p <- ncol(x)
    if (!ok)
        return(list(xtwx = matrix(0, p, p), xtwz = matrix(0, p, 1L), bad = 1))
    xw <- x * w
    list(xtwx = crossprod(xw), xtwz = crossprod(xw, zw), bad = 0)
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
