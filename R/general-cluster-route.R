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
# the clusters (batch_ldl_of()), so no pass loops over clusters in R.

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

# The LDL' factors of K symmetric n x n matrices at once (cov as above), in
# the form batch_ldl() gives: L (list over columns j of K x (n - j + 1)),
# delta (K x n) and bad (clusters with a pivot too small to trust; with
# `positive`, also a negative one: the matrix is not positive definite).
batch_ldl_of <- function(cov, K, n, positive = FALSE) {
    L <- vector("list", n)
    delta <- matrix(0, K, n)
    bad <- logical(K)
    for (j in seq_len(n)) {
        rows <- j:n
        v <- matrix(unlist(cov[(j - 1L) * n + rows], use.names = FALSE), K)
        for (m in seq_len(j - 1L))
            v <- v - L[[m]][, rows - m + 1L, drop = FALSE] * (L[[m]][, j - m + 1L] * delta[, m])
        dj <- v[, 1L]
        delta[, j] <- dj
        bad <- bad | !((if (positive) dj else abs(dj)) > 1e-10 * abs(cov[[(j - 1L) * n + j]]))
        L[[j]] <- v / dj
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

# The moment sums of a route, with the Pearson sums every fit reads.
route_moments <- function(block, beta, model) {
    route_entry(model$route)$moments(block, beta, model)
}

# The information and score of a block on the route.
route_estimating <- function(block, beta, assoc, model) {
    p <- length(beta)
    built <- route_entry(model$route)$covariances(block, beta, assoc, model)
    fs <- route_factors(block, built$cov, isTRUE(route_entry(model$route)$positive_definite))
    info <- matrix(0, p, p)
    score <- numeric(p)
    for (b in seq_along(block$batches)) {
        bt <- block$batches[[b]]
        w <- batch_whiten(cbind(built$terms$D[bt$idx, , drop = FALSE], built$terms$e[bt$idx],
                                deparse.level = 0), bt$k, bt$n, fs[[b]])
        for (j in seq_len(bt$n)) {
            h <- crossprod(w$S[[j]], w$Z[[j]])
            info <- info + h[seq_len(p), seq_len(p), drop = FALSE]
            score <- score + h[seq_len(p), p + 1L]
        }
    }
    list(info = (info + t(info)) / 2, score = score)
}

# The final pass of a block on the route: as pass_final(), with the
# per-cluster information H_i always (the corrections read it from the fit).
route_final <- function(block, beta, assoc, model) {
    p <- length(beta)
    k <- block$n_clusters
    built <- route_entry(model$route)$covariances(block, beta, assoc, model)
    fs <- route_factors(block, built$cov, isTRUE(route_entry(model$route)$positive_definite))
    info <- matrix(0, p, p)
    scores <- matrix(0, k, p)
    hi <- matrix(0, k, p * p)
    sum_sq <- 0
    sum_sq_per_size <- 0
    n_multi <- 0
    for (b in seq_along(block$batches)) {
        bt <- block$batches[[b]]
        n <- bt$n
        eg <- built$terms$e[bt$idx]
        w <- batch_whiten(cbind(built$terms$D[bt$idx, , drop = FALSE], eg, deparse.level = 0),
                          bt$k, n, fs[[b]])
        sum_sq <- sum_sq + sum(eg * eg)
        sum_sq_per_size <- sum_sq_per_size + sum(eg * eg) / n
        if (n > 1L)
            n_multi <- n_multi + bt$k
        U <- matrix(0, bt$k, p)
        Hb <- matrix(0, bt$k, p * p)
        for (j in seq_len(n)) {
            Sj <- w$S[[j]][, seq_len(p), drop = FALSE]
            Zj <- w$Z[[j]]
            info <- info + crossprod(Sj, Zj[, seq_len(p), drop = FALSE])
            U <- U + Sj * Zj[, p + 1L]
            Hb <- Hb + Sj[, rep(seq_len(p), p), drop = FALSE] *
                Zj[, rep(seq_len(p), each = p), drop = FALSE]
        }
        scores[bt$clusters, ] <- U
        hi[bt$clusters, ] <- Hb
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
