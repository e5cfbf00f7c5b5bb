# The per-cluster pieces of the estimating equations, recomputed from what a
# fit holds: the quantities the corrected covariances, the deletion
# diagnostics, the score tests and the estimating functions share.
#
# In the Pearson-scaled form the engine works in, cluster i contributes
#   D~_i = W_i D_i,  e~_i = W_i (y_i - mu_i),  W_i = diag(v(mu_ij))^{-1/2},
# (for binomial data the engine's mean is t p, so D~ = sqrt(t) g x / sqrt(p(1-p))
# and e~ = sqrt(t) (y - p) / sqrt(p(1-p))), and with R_i the leading n_i x n_i
# block of the working correlation
#   H_i = D~_i' R_i^{-1} D~_i,  H = sum_i H_i,  U_i = D~_i' R_i^{-1} e~_i.
# Clusters of one size share the inverse of R's leading block, so R_i^{-1} D~_i
# is one matrix product per size.

# Rows handled together when the pieces are formed, and clusters handled
# together in the per-cluster p x p work of the corrections: large enough for
# long vector operations, small enough to keep the working memory a fraction
# of the fit's.
.gee_chunks <- c(rows = 131072L, clusters = 32768L)

# For each row in the engine's order (each cluster's rows together, clusters
# in the order of the fit's cluster scores, rows by wave when waves were
# given), its index in the fit's vectors. The fit records the order when it
# differs from its own.
cluster_rows <- function(fit) {
    order <- fit$engine.order
    if (is.null(order)) seq_along(fit$y) else as.integer(order)
}

# The per-cluster pieces of the estimating equations at linear predictor
# 'eta' with working correlation 'R', for design X (rows in the fit's order).
# Returns per cluster: U (K x p, rows U_i'), Hi (K x p x p array, Hi[i, , ] =
# H_i); H (p x p); rows (cluster_rows(fit)), sizes and labels; and with
# 'row_pieces', in engine row order: Dt (N x p, D~), M (N x p, R_i^{-1} D~_i
# stacked) and cluster (the cluster index of each row).
cluster_pieces <- function(fit, X = stats::model.matrix(fit),
                           eta = fit$linear.predictors,
                           R = fit$working.correlation,
                           independence = structure_fact(fit$corstr, "identity"),
                           row_pieces = FALSE, chunks = .gee_chunks) {
    rows <- cluster_rows(fit)
    in_order <- !is.unsorted(rows)
    pick <- function(v) if (in_order) as.vector(v) else as.vector(v)[rows]
    sizes <- as.integer(fit$cluster.sizes)
    n_clusters <- length(sizes)
    n_rows <- length(rows)
    p <- ncol(X)
    eta <- pick(eta)
    fam <- fit$family
    mu <- fam$linkinv(eta)
    # variance of one trial; the binomial count has t times it
    v <- fit_variance(fit, mu)
    trials <- if (fit$variance == "binomial") pick(fit$prior.weights) else 1
    w <- sqrt(trials / v)
    e <- w * (pick(fit$y) - mu)
    w <- w * fam$mu.eta(eta)
    rm(mu, v, eta)
    # inverses of R's leading blocks, one per cluster size
    rinv <- list()
    if (!independence) {
        for (n in setdiff(unique(sizes), 1L)) {
            block <- R[seq_len(n), seq_len(n), drop = FALSE]
            rinv[[as.character(n)]] <- tryCatch(solve(block), error = function(err)
                gee_stop(sprintf("the leading %d x %d block of the working correlation is singular",
                                 n, n)))
        }
    }
    U <- matrix(0, n_clusters, p)
    Hi <- array(0, c(n_clusters, p, p))
    if (row_pieces) {
        Dt_all <- matrix(0, n_rows, p)
        M_all <- matrix(0, n_rows, p)
    }
    # whole clusters in chunks of about chunks["rows"] rows, to bound the
    # working memory
    last <- cumsum(sizes)
    chunk <- (last - 1L) %/% chunks[["rows"]]
    for (ks in split(seq_len(n_clusters), chunk)) {
        r <- (last[ks[1L]] - sizes[ks[1L]] + 1L):last[ks[length(ks)]]
        csizes <- sizes[ks]
        Dt <- X[if (in_order) r else rows[r], , drop = FALSE] * w[r]
        M <- Dt
        if (length(rinv)) {
            first <- cumsum(csizes) - csizes
            lengths <- unique(csizes)
            for (n in setdiff(lengths, 1L)) {
                # one product for every cluster of size n: columns are
                # (cluster, coefficient)
                ri <- rinv[[as.character(n)]]
                if (length(lengths) == 1L) {
                    M <- ri %*% matrix(Dt, nrow = n)
                    dim(M) <- dim(Dt)
                } else {
                    idx <- as.vector(outer(seq_len(n), first[csizes == n], "+"))
                    M[idx, ] <- ri %*% matrix(Dt[idx, , drop = FALSE], nrow = n)
                }
            }
        }
        cl <- rep.int(seq_along(ks), csizes)
        U[ks, ] <- rowsum(M * e[r], cl, reorder = FALSE)
        for (a in seq_len(p))
            Hi[ks, a, ] <- rowsum(M[, a] * Dt, cl, reorder = FALSE)
        if (row_pieces) {
            Dt_all[r, ] <- Dt
            M_all[r, ] <- M
        }
    }
    H <- colSums(Hi)
    H <- (H + t(H)) / 2
    out <- list(U = U, Hi = Hi, H = H, rows = rows, sizes = sizes,
                labels = rownames(fit$cluster.scores),
                chunk_clusters = chunks[["clusters"]])
    if (row_pieces) {
        out$Dt <- Dt_all
        out$M <- M_all
        out$cluster <- rep.int(seq_len(n_clusters), sizes)
    }
    out
}
