# The cluster route of the general engine: working covariances that are not
# one matrix indexed by wave but are built cluster by cluster, from the
# cluster's own times, inner groups, means or pair covariates (continuous-time
# correlation, nested clusters, odds-ratio association, categorical
# responses).
#
# A route is a list of three functions, found by name (route_entry()):
#   moments(block, beta, model)          sums over the block's clusters, added
#                                        across blocks by add_sums()
#   estimate(sums, model)                the association from the summed
#                                        moments: a list with `parameters`
#                                        (a named numeric vector) and whatever
#                                        the covariance needs
#   covariances(block, beta, assoc, model)
#                                        the block's terms and the working
#                                        covariance of each of its clusters:
#                                        list(terms = list(mu, D, e), cov =
#                                        one entry per batch of the block)
# and, optionally, display(assoc, model): the working correlation to show for
# the fit (a matrix), or NULL; and iterative = TRUE for a route whose
# estimate() takes one step toward the association's root from the
# association in force (model$association, which its moments may read):
# the iterations then go on until the association settles too (the
# alternating logistic regressions, the categorical odds ratios); and
# positive_definite = TRUE for a route whose covariances must be positive
# definite (an indefinite one stops the fit, as a singular one does). A
# route that fixes the scale (categorical responses) sets the model's
# `scale`.
#
# The terms are the block's rows: D (rows x p) and e (rows) in any scaling,
# with cov_i the working covariance of cluster i's rows in that scaling, so
# that cluster i adds H_i = D_i' cov_i^{-1} D_i to the information and
# U_i = D_i' cov_i^{-1} e_i to the score. The Pearson-scaled terms of
# block_terms() with cov_i the cluster's working correlation R_i give the
# usual V_i = phi A_i^{1/2} R_i A_i^{1/2}.
#
# The blocks of a route are built with every cluster in a batch (clusters
# grouped by their number of rows n, general_blocks(batch_below = Inf)), and
# cov[[b]] of batch b is a list of n * n vectors of length K (its clusters):
# element (a, c) of cov_i, in column-major order, is cov[[b]][[(c - 1) n + a]][i].
# Every cluster's matrix is factored at once with vector operations across
# the clusters (batch_ldl_of(), route_whiten()), so no pass loops over
# clusters in R.

# The routes by name. Each route's file registers its entry when the package
# is built (register_route()), so that this file, which the passes call,
# does not call the routes' files, which call the passes' helpers.
.gee_routes <- new.env(parent = emptyenv())

register_route <- function(name, route) assign(name, route, envir = .gee_routes)

# The route of a structure or response type, by name.
route_entry <- function(name) {
    route <- .gee_routes[[name]]
    if (is.null(route))
        gee_stop(sprintf("unknown association route '%s'", name))
    route
}

# Whether the model's covariance is built cluster by cluster.
on_cluster_route <- function(model) !is.null(model$route)

# The LDL' factors of K symmetric n x n matrices at once (cov as above),
# left-looking, column by column: for column j and the rows i >= j,
#   u_ij = cov_ij - sum_{m<j} l_im u_jm,  delta_j = u_jj,  l_ij = u_ij / delta_j,
# where u_jm = l_jm delta_m is column m before its division by the pivot.
# Every quantity is a vector of length K (one element per cluster), so a
# multiply-add is two vector operations and no column is copied out of a
# matrix. Returns L (list by (i, j), i > j, at (j - 1) n + i, of the l_ij),
# delta (list of the n pivots) and bad (clusters with a pivot too small to
# trust; with `positive`, also a negative one: the matrix is not positive
# definite).
batch_ldl_of <- function(cov, K, n, positive = FALSE) {
    L <- vector("list", n * n)
    U <- vector("list", n * n)
    delta <- vector("list", n)
    bad <- logical(K)
    # column m of the n x n matrices starts at base[m] + 1 in the lists
    base <- (seq_len(n) - 1L) * n
    for (j in seq_len(n)) {
        before <- seq_len(j - 1L)
        for (i in j:n) {
            v <- cov[[base[j] + i]]
            for (m in before)
                v <- v - L[[base[m] + i]] * U[[base[m] + j]]
            if (i == j) {
                dj <- v
                bad <- bad | !((if (positive) dj else abs(dj)) > 1e-10 * abs(cov[[base[j] + j]]))
            } else {
                U[[base[j] + i]] <- v
                L[[base[j] + i]] <- v / dj
            }
        }
        delta[[j]] <- dj
        # row j of U is not read again
        U[base[before] + j] <- list(NULL)
    }
    list(L = L, delta = delta, bad = bad)
}

# The factors of each batch's covariances; a cluster whose covariance is
# singular (or nearly) stops the fit, naming its position in the block.
route_factors <- function(block, cov, positive = FALSE) {
    .mapply(function(bt, cv) {
        f <- batch_ldl_of(cv, bt$k, bt$n, positive)
        if (any(f$bad))
            stop(sprintf("gee: the working covariance of a cluster of %d rows is singular or not positive definite at the current association estimates",
                         bt$n), call. = FALSE)
        f
    }, list(block$batches, cov), NULL)
}

# The whitened columns of a batch: the rows idx of D and e (position by
# position, as the batch lists them) become Z_i = L_i^{-1} [D_i e_i], a
# list over positions j of K x (p + 1) matrices, by forward substitution
#   Z_j = [D e]_j - sum_{m<j} l_jm Z_m,
# so that [D e]_i' cov_i^{-1} [D e]_i = sum_j Z_ij' Z_ij / delta_ij. Each
# position's rows are gathered on their own, with no copy of the batch.
route_whiten <- function(D, e, idx, K, n, f) {
    L <- f$L
    Z <- vector("list", n)
    for (j in seq_len(n)) {
        rows <- idx[(j - 1L) * K + seq_len(K)]
        z <- cbind(D[rows, , drop = FALSE], e[rows], deparse.level = 0)
        for (m in seq_len(j - 1L))
            z <- z - L[[(m - 1L) * n + j]] * Z[[m]]
        Z[[j]] <- z
    }
    Z
}

# The moment sums of a route, with the Pearson sums every fit reads.
route_moments <- function(block, beta, model) {
    route_entry(model$route)$moments(block, beta, model)
}

# The information and score of a block on the route.
route_estimating <- function(block, beta, assoc, model) {
    p <- length(beta)
    built <- route_entry(model$route)$covariances(block, beta, assoc, model)
    fs <- route_factors(block, built$cov, isTRUE(route_entry(model$route)$positive_definite))
    # the covariances are not read again: let them go before the whitening
    built$cov <- NULL
    h <- matrix(0, p + 1L, p + 1L)
    for (b in seq_along(block$batches)) {
        bt <- block$batches[[b]]
        Z <- route_whiten(built$terms$D, built$terms$e, bt$idx, bt$k, bt$n, fs[[b]])
        for (j in seq_len(bt$n))
            h <- h + crossprod(Z[[j]] / fs[[b]]$delta[[j]], Z[[j]])
    }
    info <- h[seq_len(p), seq_len(p), drop = FALSE]
    list(info = (info + t(info)) / 2, score = h[seq_len(p), p + 1L])
}

# The final pass of a block on the route: as pass_final(), with the
# per-cluster information H_i always (the corrections read it from the fit).
# H_i is symmetric: its upper triangle is summed, the lower copied from it.
route_final <- function(block, beta, assoc, model) {
    p <- length(beta)
    k <- block$n_clusters
    built <- route_entry(model$route)$covariances(block, beta, assoc, model)
    fs <- route_factors(block, built$cov, isTRUE(route_entry(model$route)$positive_definite))
    # the covariances are not read again: let them go before the whitening
    built$cov <- NULL
    info <- matrix(0, p, p)
    scores <- matrix(0, k, p)
    hi <- matrix(0, k, p * p)
    upper <- which(upper.tri(diag(p), diag = TRUE))
    ur <- row(diag(p))[upper]
    uc <- col(diag(p))[upper]
    mirror <- (ur - 1L) * p + uc
    sum_sq <- 0
    sum_sq_per_size <- 0
    n_multi <- 0
    for (b in seq_along(block$batches)) {
        bt <- block$batches[[b]]
        n <- bt$n
        eg <- built$terms$e[bt$idx]
        Z <- route_whiten(built$terms$D, built$terms$e, bt$idx, bt$k, n, fs[[b]])
        sum_sq <- sum_sq + sum(eg * eg)
        sum_sq_per_size <- sum_sq_per_size + sum(eg * eg) / n
        if (n > 1L)
            n_multi <- n_multi + bt$k
        U <- matrix(0, bt$k, p)
        Hb <- matrix(0, bt$k, length(upper))
        for (j in seq_len(n)) {
            Sj <- Z[[j]][, seq_len(p), drop = FALSE] / fs[[b]]$delta[[j]]
            Zj <- Z[[j]]
            info <- info + crossprod(Sj, Zj[, seq_len(p), drop = FALSE])
            U <- U + Sj * Zj[, p + 1L]
            Hb <- Hb + Sj[, ur, drop = FALSE] * Zj[, uc, drop = FALSE]
        }
        scores[bt$clusters, ] <- U
        hi[bt$clusters, upper] <- Hb
        hi[bt$clusters, mirror] <- Hb
    }
    list(info = (info + t(info)) / 2, meat = crossprod(scores), scores = scores,
         sizes = block$sizes, cluster_info = hi,
         sum_sq = sum_sq, sum_sq_per_size = sum_sq_per_size, n_multi = n_multi,
         n_obs = sum(block$sizes), n_clusters = sum(block$sizes > 0L))
}

# The association of a route from the summed moments, checked finite.
route_association <- function(sums, model) {
    assoc <- route_entry(model$route)$estimate(sums, model)
    if (any(!is.finite(assoc$parameters)))
        stop("gee: the association estimated from the residuals is not finite: the estimates are diverging; try other 'start' values, a simpler model or another working correlation",
             call. = FALSE)
    assoc
}

# The working correlation a route's fit shows, or NULL.
route_display <- function(assoc, model) {
    show <- route_entry(model$route)$display
    if (is.null(show)) NULL else show(assoc, model)
}
