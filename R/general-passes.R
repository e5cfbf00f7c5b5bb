# The passes of the general engine: pure functions of one block of whole
# clusters that return sums, combined by addition in block order.
#
# The estimating equations are
#   sum_i D_i' V_i^{-1} (y_i - mu_i) = 0,
#   V_i = phi W_i^{-1/2} A_i^{1/2} R[w_i, w_i] A_i^{1/2} W_i^{-1/2},
# with w_i the waves cluster i has, W_i its prior weights and A_i the family's
# variance function at mu_i. In the Pearson-scaled form
#   D~_i = diag(s_i) D_i,  e~_i = diag(s_i) (y_i - mu_i),  s_ij = sqrt(W_ij / v(mu_ij)),
# cluster i contributes H_i = D~_i' R_w^{-1} D~_i to the information and
# U_i = D~_i' R_w^{-1} e~_i to the score, R_w = R[w_i, w_i]. Binomial data with
# t trials and prior weight t give the same D~ and e~ as counts with mean t p.
#
# Clusters sharing a wave pattern w share R_w^{-1}. A block lists, for each
# pattern, the rows of its clusters cluster by cluster in wave order (idx):
# cluster c of the pattern holds rows idx[(c - 1) n + 1..c n]. The (n k) x q
# gather of those rows, read as an n x (k q) matrix, has the clusters' n x q
# blocks side by side: R_w^{-1} applies to all of them in one product. Rows
# of weight 0 are in no pattern, so they enter no sum, like missed visits.
#
# Every object here is a plain list of numbers and the family object, so a
# pass can run on another process from its arguments alone.

# Which moment sums the structure reads.
moment_needs <- function(model) {
    estimated <- structure_fact(model$corstr, "estimated")
    list(waves = estimated && structure_fact(model$corstr, "shape") == "block",
         lags = estimated && structure_fact(model$corstr, "time") == "lag")
}

# The moment sums of a block at beta (Pearson residuals e~):
#   sum_sq = sum e~'e~, sum_sq_per_size = sum e~_i'e~_i / n_i,
#   n_multi = clusters of more than one row, n_obs, n_clusters;
#   the exchangeable sums over ordered pairs j != k: pair_sum of e_ij e_ik,
#   pair_count, pair_mean_sum of each cluster's pair sum over its count;
#   wave_prod[j, k] = sum of e_ij e_ik over the clusters with waves j and k,
#   wave_count[j, k] the number of those clusters;
#   by lag d = 0..M (difference of waves): lag_mean_sum of each cluster's
#   mean product at lag d (clusters with a pair at lag d), lag_prod and
#   lag_pairs the products and pairs over all clusters.
pass_moments <- function(block, beta, model) {
    if (on_cluster_route(model))
        return(route_moments(block, beta, model))
    tm <- block_terms(block, beta, model, derivative = FALSE)
    check_divergence(block, tm$mu, model)
    e <- tm$e
    needs <- moment_needs(model)
    T_ <- model$n_waves
    M <- model$M
    out <- list(sum_sq = 0, sum_sq_per_size = 0, n_multi = 0,
                pair_sum = 0, pair_count = 0, pair_mean_sum = 0,
                n_obs = sum(block$sizes), n_clusters = sum(block$sizes > 0L))
    if (needs$waves) {
        out$wave_prod <- matrix(0, T_, T_)
        out$wave_count <- matrix(0, T_, T_)
    }
    if (needs$lags) {
        out$lag_mean_sum <- out$lag_prod <- out$lag_pairs <- numeric(M + 1L)
    }
    for (bt in block$batches)
        out <- batch_moments(out, e[bt$idx], bt, needs, T_, M)
    for (pt in block$patterns[own_patterns(block)]) {
        n <- pt$n
        E <- take(e, pt$idx)
        dim(E) <- c(n, pt$k)
        s <- colSums(E * E)
        out$sum_sq <- out$sum_sq + sum(s)
        out$sum_sq_per_size <- out$sum_sq_per_size + sum(s) / n
        if (n < 2L)
            next
        out$n_multi <- out$n_multi + pt$k
        cross <- sum(colSums(E)^2 - s)
        out$pair_sum <- out$pair_sum + cross
        out$pair_count <- out$pair_count + pt$k * n * (n - 1)
        out$pair_mean_sum <- out$pair_mean_sum + cross / (n * (n - 1))
        if (!needs$waves && !needs$lags)
            next
        P <- tcrossprod(E)
        w <- pt$waves
        if (needs$waves) {
            out$wave_prod[w, w] <- out$wave_prod[w, w] + P
            out$wave_count[w, w] <- out$wave_count[w, w] + pt$k
        }
        if (needs$lags) {
            lag <- outer(w, w, "-")
            for (d in seq_len(M)) {
                at <- lag == d
                pairs <- sum(at)
                if (!pairs)
                    next
                prod <- sum(P[at])
                out$lag_prod[d + 1L] <- out$lag_prod[d + 1L] + prod
                out$lag_pairs[d + 1L] <- out$lag_pairs[d + 1L] + pt$k * pairs
                out$lag_mean_sum[d + 1L] <- out$lag_mean_sum[d + 1L] + prod / pairs
            }
        }
    }
    if (needs$lags) {
        out$lag_mean_sum[1L] <- out$sum_sq_per_size
        out$lag_prod[1L] <- out$sum_sq
        out$lag_pairs[1L] <- out$n_obs
    }
    out
}

# The moment sums of a batch added to `out`, from its residuals e (K n,
# position by position), as pass_moments() forms them pattern by pattern.
batch_moments <- function(out, e, bt, needs, T_, M) {
    n <- bt$n
    K <- bt$k
    E <- matrix(e, K, n)
    s <- rowSums(E * E)
    out$sum_sq <- out$sum_sq + sum(s)
    out$sum_sq_per_size <- out$sum_sq_per_size + sum(s) / n
    if (n < 2L)
        return(out)
    out$n_multi <- out$n_multi + K
    cross <- rowSums(E)^2 - s
    out$pair_sum <- out$pair_sum + sum(cross)
    out$pair_count <- out$pair_count + K * n * (n - 1)
    out$pair_mean_sum <- out$pair_mean_sum + sum(cross) / (n * (n - 1))
    W <- bt$waves
    if (needs$waves) {
        # e_ia e_ib at cell (w_ia, w_ib) of T x T, one position a at a time
        prod <- numeric(T_ * T_)
        count <- numeric(T_ * T_)
        for (a in seq_len(n)) {
            cell <- (W - 1L) * T_ + W[, a]
            prod <- prod + vapply_cells(E[, a] * E, cell, T_ * T_)
            count <- count + tabulate(cell, T_ * T_)
        }
        out$wave_prod <- out$wave_prod + prod
        out$wave_count <- out$wave_count + count
    }
    if (needs$lags && M >= 1L) {
        # pairs s positions apart are at least s waves apart
        prod <- pairs <- matrix(0, K, M)
        for (gap in seq_len(min(M, n - 1L))) {
            later <- (gap + 1L):n
            lag <- W[, later, drop = FALSE] - W[, later - gap, drop = FALSE]
            pe <- E[, later, drop = FALSE] * E[, later - gap, drop = FALSE]
            for (d in gap:M) {
                at <- lag == d
                prod[, d] <- prod[, d] + rowSums(pe * at)
                pairs[, d] <- pairs[, d] + rowSums(at)
            }
        }
        for (d in seq_len(M)) {
            has <- pairs[, d] > 0
            out$lag_prod[d + 1L] <- out$lag_prod[d + 1L] + sum(prod[has, d])
            out$lag_pairs[d + 1L] <- out$lag_pairs[d + 1L] + sum(pairs[, d])
            out$lag_mean_sum[d + 1L] <- out$lag_mean_sum[d + 1L] +
                sum(prod[has, d] / pairs[has, d])
        }
    }
    out
}

# The sums of v by cell (1..size).
vapply_cells <- function(v, cell, size) {
    out <- numeric(size)
    r <- rowsum(as.vector(v), as.vector(cell), reorder = FALSE)
    out[as.integer(rownames(r))] <- r[, 1L]
    out
}

# R_w^{-1} for each pattern of the block taken one at a time (NULL under
# independence, where R is not read; NULL for a pattern in a batch).
pattern_inverses <- function(block, R, model, which = seq_along(block$patterns)) {
    if (structure_fact(model$corstr, "identity"))
        return(NULL)
    out <- vector("list", length(block$patterns))
    out[which] <- lapply(block$patterns[which], function(pt)
        tryCatch(solve(R[pt$waves, pt$waves, drop = FALSE]), error = function(e)
            stop(sprintf("gee: the working correlation is singular on the waves (%s) of a cluster",
                         paste(pt$waves, collapse = ", ")), call. = FALSE)))
    out
}

# The pattern's D~ rows as an n x (k p) matrix and R_w^{-1} times it, both
# returned as (n k) x p stacks.
whitened <- function(D, pt, inv, p) {
    Dg <- take(D, pt$idx)
    if (is.null(inv))
        return(list(D = Dg, Y = Dg))
    Y <- Dg
    dim(Y) <- c(pt$n, pt$k * p)
    Y <- inv %*% Y
    dim(Y) <- c(pt$n * pt$k, p)
    list(D = Dg, Y = Y)
}

# The information sum_i H_i and the score sum_i U_i of a block, at beta,
# with the working correlation R (T x T).
pass_estimating <- function(block, beta, R, model) {
    if (on_cluster_route(model))
        return(route_estimating(block, beta, R, model))
    p <- length(beta)
    tm <- block_terms(block, beta, model)
    routes <- batch_factors(block, R, model)
    invs <- pattern_inverses(block, R, model, routes$own)
    info <- matrix(0, p, p)
    score <- numeric(p)
    for (g in routes$own) {
        pt <- block$patterns[[g]]
        wd <- whitened(tm$D, pt, invs[[g]], p)
        info <- info + crossprod(wd$Y, wd$D)
        score <- score + drop(crossprod(wd$Y, take(tm$e, pt$idx)))
    }
    for (bt in routes$batches) {
        # D~ and e~ whitened together: the last column is e~
        w <- batch_whiten(cbind(tm$D[bt$idx, , drop = FALSE], tm$e[bt$idx], deparse.level = 0),
                          bt$k, bt$n, bt$f)
        for (j in seq_len(bt$n)) {
            h <- crossprod(w$S[[j]], w$Z[[j]])
            info <- info + h[seq_len(p), seq_len(p), drop = FALSE]
            score <- score + h[seq_len(p), p + 1L]
        }
    }
    list(info = (info + t(info)) / 2, score = score)
}

# The final pass at the final beta and the R of the last iteration:
# info = sum_i H_i, meat = sum_i U_i U_i', scores (k x p, row i = U_i' for
# the block's cluster i, zeros for a cluster without rows of positive
# weight), sizes (rows of positive weight per cluster), the scale sums and
# counts, and, when the model asks for them, cluster_info (k x p^2, row i =
# H_i by columns) for the small-sample corrections.
pass_final <- function(block, beta, R, model) {
    if (on_cluster_route(model))
        return(route_final(block, beta, R, model))
    p <- length(beta)
    k <- block$n_clusters
    tm <- block_terms(block, beta, model)
    routes <- batch_factors(block, R, model)
    invs <- pattern_inverses(block, R, model, routes$own)
    info <- matrix(0, p, p)
    scores <- matrix(0, k, p)
    hi <- if (isTRUE(model$cluster_info)) matrix(0, k, p * p)
    row_pieces <- isTRUE(model$row_pieces)
    if (row_pieces)
        M_rows <- matrix(0, nrow(tm$D), p)
    sum_sq <- 0
    sum_sq_per_size <- 0
    n_multi <- 0
    for (bt in routes$batches) {
        n <- bt$n
        eg <- tm$e[bt$idx]
        w <- batch_whiten(cbind(tm$D[bt$idx, , drop = FALSE], eg, deparse.level = 0), bt$k, n, bt$f)
        sum_sq <- sum_sq + sum(eg * eg)
        sum_sq_per_size <- sum_sq_per_size + sum(eg * eg) / n
        if (n > 1L)
            n_multi <- n_multi + bt$k
        U <- matrix(0, bt$k, p)
        Hb <- if (!is.null(hi)) matrix(0, bt$k, p * p)
        for (j in seq_len(n)) {
            Sj <- w$S[[j]][, seq_len(p), drop = FALSE]
            Zj <- w$Z[[j]]
            info <- info + crossprod(Sj, Zj[, seq_len(p), drop = FALSE])
            U <- U + Sj * Zj[, p + 1L]
            if (!is.null(hi))
                Hb <- Hb + Sj[, rep(seq_len(p), p), drop = FALSE] *
                    Zj[, rep(seq_len(p), each = p), drop = FALSE]
        }
        scores[bt$clusters, ] <- U
        if (!is.null(hi))
            hi[bt$clusters, ] <- Hb
        if (row_pieces)
            M_rows[bt$idx, ] <- batch_back(lapply(w$S, function(Sj) Sj[, seq_len(p), drop = FALSE]),
                                           n, bt$f)
    }
    for (g in routes$own) {
        pt <- block$patterns[[g]]
        n <- pt$n
        wd <- whitened(tm$D, pt, invs[[g]], p)
        info <- info + crossprod(wd$Y, wd$D)
        eg <- take(tm$e, pt$idx)
        sum_sq <- sum_sq + sum(eg * eg)
        sum_sq_per_size <- sum_sq_per_size + sum(eg * eg) / n
        if (n > 1L)
            n_multi <- n_multi + pt$k
        if (row_pieces)
            M_rows[if (is.null(pt$idx)) seq_len(nrow(M_rows)) else pt$idx, ] <- wd$Y
        U <- wd$Y * eg
        dim(U) <- c(n, pt$k * p)
        scores[pt$clusters, ] <- colSums(U)
        if (!is.null(hi)) {
            # H_i is symmetric: each pair of coefficients once
            for (a in seq_len(p)) for (b in a:p) {
                prod <- wd$Y[, a] * wd$D[, b]
                dim(prod) <- c(n, pt$k)
                h <- colSums(prod)
                hi[pt$clusters, (b - 1L) * p + a] <- h
                if (b != a)
                    hi[pt$clusters, (a - 1L) * p + b] <- h
            }
        }
    }
    out <- list(info = (info + t(info)) / 2, meat = crossprod(scores), scores = scores,
                sizes = block$sizes, cluster_info = hi,
                sum_sq = sum_sq, sum_sq_per_size = sum_sq_per_size, n_multi = n_multi,
                n_obs = sum(block$sizes), n_clusters = sum(block$sizes > 0L))
    if (row_pieces) {
        # rows of weight 0 have no pieces
        kept <- unlist(lapply(block$patterns, function(pt)
            if (is.null(pt$idx)) seq_len(nrow(tm$D)) else pt$idx), use.names = FALSE)
        out$Dt <- out$M <- matrix(0, nrow(tm$D), p)
        out$Dt[kept, ] <- tm$D[kept, , drop = FALSE]
        out$M <- M_rows
        out$e <- numeric(nrow(tm$D))
        out$e[kept] <- tm$e[kept]
    }
    out
}

# Pass results that are stacked by cluster rather than added.
.gee_stacked_sums <- c("scores", "sizes", "cluster_info")

# The sum of two pass results: numbers, vectors and matrices added; the
# per-cluster results stacked, a's clusters first; tallies (distinct values
# with counts) merged.
add_sums <- function(a, b) {
    for (nm in union(names(a), names(b))) {
        x <- a[[nm]]
        y <- b[[nm]]
        a[[nm]] <- if (is.null(x)) y
                   else if (is.null(y)) x
                   else if (inherits(x, "gee_tally")) merge_tally(x, y)
                   else if (nm %in% .gee_stacked_sums) {
                       if (is.matrix(x)) rbind(x, y) else c(x, y)
                   } else x + y
    }
    a
}
