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

# Pattern keys as bit sets are exact in a double up to this many waves.
.gee_bitset_waves <- 52L

# Wave patterns of fewer clusters than this are handled together, by their
# number of waves n, instead of one pattern at a time. A pattern's own route
# costs a fixed number of R calls (a gather, an inverse with its checks, a
# few products), some 100 to 200 microseconds whatever its k; the batched
# route factors every cluster's R[w_i, w_i] at once with O(n^2) vector
# operations over the clusters, about n^3 / 6 multiply-adds per cluster
# (some 10 microseconds at n = 20). The break-even is near k = 10 to 20 for
# 10 to 20 waves; timed passes over 60,000 clusters of 8 and of 20 waves with
# random gaps were fastest between 8 and 32 (16 at 20 waves). With many
# waves and random gaps nearly every pattern is below it.
.gee_batch_clusters <- 16L

# A block of whole clusters.
#   x        n x p design (double), y, offset, weights: doubles of length n
#   cluster  the cluster of each row, 1..k, each cluster's rows adjacent
#   wave     the wave index (1..T) of each row, increasing within a cluster;
#            the position in the cluster when the fit has no waves
# The rows stay as given; the block adds their grouping by wave pattern.
gee_block <- function(x, y, offset, weights, cluster, wave) {
    x <- as.matrix(x)
    if (!is.double(x))
        storage.mode(x) <- "double"
    n <- nrow(x)
    for (arg in c("y", "offset", "weights", "cluster", "wave"))
        if (length(get(arg)) != n)
            engine_shape_error(sprintf("'%s' has length %d but 'x' has %d rows",
                                       arg, length(get(arg)), n))
    c(list(x = x, y = as.double(y), offset = as.double(offset),
           weights = as.double(weights)),
      block_layout(weights, cluster, wave))
}

# The grouping of a block's rows by wave pattern: the number of clusters k,
# their sizes (rows of positive weight) and the patterns, each with its
# waves, its size n, its clusters and its rows idx (NULL when one pattern
# holds all the rows in their order).
# `trusted` skips the checks of the order of clusters and waves, for the
# blocks the package cuts from a fit's own layout.
# Patterns of fewer than `batch_below` clusters are also listed by size in
# `batches` (see batch_groups()), and `batched` marks them.
block_layout <- function(weights, cluster, wave, trusted = FALSE,
                         batch_below = .gee_batch_clusters) {
    n <- length(cluster)
    cluster <- as.integer(cluster)
    wave <- as.integer(wave)
    if (!trusted && n && (anyNA(wave) || anyNA(cluster) || any(wave < 1L) || min(cluster) < 1L))
        engine_shape_error("clusters and waves of a block must be whole numbers from 1")
    k <- if (n) cluster[n] else 0L
    if (!trusted && n > 1L) {
        same <- cluster[-1L] == cluster[-n]
        if (any(cluster[-1L] < cluster[-n]) || any(same & wave[-1L] <= wave[-n]))
            stop("gee_block: the rows of a block must be grouped by cluster, in increasing wave order within each cluster",
                 call. = FALSE)
    }
    index <- which(weights > 0)
    if (length(index) == n && n) {
        # clusters of one size m at waves 1..m, rows of positive weight: one
        # pattern holding every row in order
        sizes <- tabulate(cluster, k)
        m <- sizes[1L]
        if (all(sizes == m) && identical(wave, rep.int(seq_len(m), k)))
            return(list(n_clusters = k, sizes = sizes,
                        patterns = list(list(clusters = seq_len(k), n = m, k = k,
                                             waves = seq_len(m), idx = NULL)),
                        batches = list(), batched = FALSE))
    }
    if (length(index) < n) {
        cluster <- cluster[index]
        wave <- wave[index]
    }
    sizes <- tabulate(cluster, k)
    present <- which(sizes > 0L)
    # one key per cluster, equal for equal wave sets
    key <- if (!length(wave) || max(wave) <= .gee_bitset_waves)
        rowsum(2^(wave - 1), cluster, reorder = TRUE)[, 1L]
    else
        vapply(split(wave, cluster), paste, "", collapse = " ")
    pattern_of <- match(key, unique(key))
    # clusters keep their order within a pattern, rows their order within a
    # cluster
    by_cluster <- integer(k)
    by_cluster[present] <- pattern_of
    rows <- order(by_cluster[cluster], method = "radix")
    index <- index[rows]
    wave <- wave[rows]
    n_patterns <- max(0L, pattern_of)
    groups <- factor(pattern_of, seq_len(n_patterns))
    members <- split(present, groups)
    k_of <- tabulate(pattern_of, n_patterns)
    first <- match(seq_len(n_patterns), pattern_of)
    n_of <- sizes[present[first]]
    # the clusters in the order of the sorted rows, and the position of each
    # one's first row among them
    in_rows <- present[order(pattern_of, method = "radix")]
    starts <- cumsum(c(0L, sizes[in_rows]))[seq_along(in_rows)]
    pattern_starts <- starts[cumsum(c(1L, k_of))[seq_len(n_patterns)]]
    row_groups <- rep.int(seq_len(n_patterns), k_of * n_of)
    idx_of <- split(index, row_groups)
    patterns <- .mapply(function(clusters, m, kk, at, idx)
        list(clusters = clusters, n = m, k = kk, waves = wave[at + seq_len(m)], idx = idx),
        list(members, n_of, k_of, pattern_starts, idx_of), NULL)
    # one pattern holding every row in order (clusters of one size, no gaps,
    # no weight 0): the passes take the rows as they are, without a gather
    if (n_patterns == 1L && length(index) == n && !is.unsorted(index))
        patterns[[1L]]["idx"] <- list(NULL)
    small <- k_of < batch_below
    list(n_clusters = k, sizes = sizes, patterns = patterns,
         batches = batch_groups(small[pattern_of[order(pattern_of, method = "radix")]],
                                in_rows, starts, sizes, index, wave,
                                rep.int(seq_len(n_patterns), k_of)),
         batched = small)
}

# The clusters of the small patterns grouped by their number of waves n.
# Each group lists its K clusters, the pattern of each, their waves (K x n)
# and their rows idx position by position: the rows at position j of the
# clusters are idx[(j - 1) K + 1..j K], so the gather of a group read as
# K x n has cluster c's rows in row c.
#   small    for each cluster in the order of the sorted rows, whether its
#            pattern is small; in_rows those clusters; starts the position
#            of each one's first row in the sorted rows index and wave
batch_groups <- function(small, in_rows, starts, sizes, index, wave, pattern) {
    chosen <- which(small)
    if (!length(chosen))
        return(list())
    m <- sizes[in_rows[chosen]]
    lapply(split(chosen, m), function(sel) {
        n <- sizes[in_rows[sel[1L]]]
        K <- length(sel)
        at <- rep(starts[sel], n) + rep(seq_len(n), each = K)
        list(n = n, k = K, clusters = in_rows[sel], pattern = pattern[sel],
             waves = matrix(wave[at], K, n), idx = index[at])
    })
}

# The description of a fit that every pass reads.
#   family       a family object (linkinv, mu.eta, variance)
#   corstr       a structure name of .gee_structures (descriptive)
#   M            its order (lag structures and the band of "nonstationary")
#   moments      "pooled", "cluster" or "pairwise"
#   n_waves      T, the number of rows and columns of R
#   corr.matrix  the fixed working correlation (at least T x T)
#   scale        a fixed scale, or NULL to estimate it
gee_model <- function(family, corstr, M, moments, n_waves, corr.matrix = NULL,
                      scale = NULL, n_obs = NA_real_, n_coef = NA_integer_) {
    link <- family$link
    exact <- if (is.character(link) && link %in% names(.gee_links)) link else NA_character_
    guard <- family$family %in% c("binomial", "quasibinomial") &&
        identical(exact %in% c("logit", "probit", "cloglog"), TRUE)
    if (!is.null(corr.matrix))
        corr.matrix <- corr.matrix[seq_len(n_waves), seq_len(n_waves), drop = FALSE]
    list(family = family, link = exact, guard = guard, corstr = corstr,
         M = if (is.null(M)) 1L else as.integer(M), moments = moments,
         n_waves = as.integer(n_waves), corr.matrix = corr.matrix, scale = scale,
         n_obs = n_obs, n_coef = n_coef, n_clusters = NA_integer_,
         cluster_info = FALSE)
}

# Mean and d mu / d eta. The six links of the compiled engine use its
# formulas, without the clamps at the boundaries that the stats families
# apply, so both engines agree there too; other links use the family's own.
link_terms <- function(eta, model) {
    switch(model$link %|na|% "",
           identity = list(mu = eta, g = rep.int(1, length(eta))),
           log = {
               e <- exp(eta)
               list(mu = e, g = e)
           },
           logit = {
               e <- exp(eta)
               mu <- e / (1 + e)
               list(mu = mu, g = mu * (1 - mu))
           },
           inverse = {
               r <- 1 / eta
               list(mu = r, g = -(r * r))
           },
           probit = list(mu = stats::pnorm(eta), g = stats::dnorm(eta)),
           cloglog = {
               f <- -expm1(-exp(eta))
               list(mu = f, g = exp(eta) * (1 - f))
           },
           list(mu = model$family$linkinv(eta), g = model$family$mu.eta(eta)))
}

`%|na|%` <- function(a, b) if (is.na(a)) b else a

# Pearson-scaled terms of a block at beta: mu, the scaled residual e~ and,
# when asked, the scaled derivative D~.
# A block made in memory may hold the whole arrays and the range of its rows
# (from, to), which the passes take at each pass instead of keeping a copy.
block_terms <- function(block, beta, model, derivative = TRUE) {
    r <- block$range
    x <- if (is.null(r)) block$x else block$x[r[1L]:r[2L], , drop = FALSE]
    part <- function(v) if (is.null(r)) v else v[r[1L]:r[2L]]
    # the pieces of a fit are formed at its linear predictor, given as the
    # offset with no coefficients
    eta <- if (any(beta != 0)) drop(x %*% beta) + part(block$offset) else part(block$offset)
    lt <- link_terms(eta, model)
    v <- model$family$variance(lt$mu)
    s <- sqrt(part(block$weights) / v)
    list(mu = lt$mu, e = s * (part(block$y) - lt$mu),
         D = if (derivative) x * (s * lt$g))
}

# The rows idx of a vector or matrix; all of them when idx is NULL.
take <- function(v, idx) {
    if (is.null(idx))
        v
    else if (is.matrix(v))
        v[idx, , drop = FALSE]
    else
        v[idx]
}

# The compiled engine's divergence stop of a binomial fit: some cluster's
# largest fitted probability at or above 0.9999 or at or below 0.0001.
check_divergence <- function(block, mu, model) {
    if (!model$guard || !length(mu))
        return(invisible())
    top <- rowsum_max(mu, block)
    if (any(top >= 0.9999 | top <= 0.0001 | is.nan(top)))
        divergence_stop(switch(model$link,
                    logit = "Cgee: error: logistic model for probability has fitted value very close to 1.\nestimates diverging; iteration terminated.",
                    probit = "Cgee: estimates diverging; iteration terminated",
                    cloglog = "Cgee: error: cloglog model for probability has fit ted value very close to 1.\nestimates diverging; iteration terminated."))
}

# Largest value of each cluster of the block, by pattern.
rowsum_max <- function(v, block) {
    by_pattern <- lapply(block$patterns[own_patterns(block)], function(pt) {
        m <- take(v, pt$idx)
        dim(m) <- c(pt$n, pt$k)
        if (pt$n == 1L) m[1L, ] else do.call(pmax, lapply(seq_len(pt$n), function(j) m[j, ]))
    })
    by_batch <- lapply(block$batches, function(bt) {
        m <- v[bt$idx]
        dim(m) <- c(bt$k, bt$n)
        if (bt$n == 1L) m[, 1L] else do.call(pmax, lapply(seq_len(bt$n), function(j) m[, j]))
    })
    unlist(c(by_pattern, by_batch), use.names = FALSE)
}

# The patterns a pass takes one at a time: those not in a batch.
own_patterns <- function(block) {
    if (is.null(block$batched))
        seq_along(block$patterns)
    else
        which(!block$batched)
}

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

# The factors R[w_i, w_i] = L_i Delta_i L_i' (L_i unit lower triangular,
# Delta_i diagonal) of the K clusters of a batch at once, column by column:
# for column j and the rows i >= j,
#   v_i = R_ij - sum_{m<j} l_im delta_m l_jm,  delta_j = v_j,  l_ij = v_i / delta_j,
# each step an operation on a K x (n - j + 1) matrix. No square roots, so an
# indefinite R[w, w] (an estimated correlation need not be definite on every
# set of waves) is factored too. Returns L (list over columns j of
# K x (n - j + 1) matrices, column c holding l_{j + c - 1, j}), delta (K x n)
# and bad, the clusters with a pivot too small for the factors to be
# trusted.
batch_ldl <- function(R, W) {
    K <- nrow(W)
    n <- ncol(W)
    L <- vector("list", n)
    delta <- matrix(0, K, n)
    bad <- logical(K)
    # R[w_ii, w_ij] by its linear index
    base <- (W - 1L) * nrow(R)
    for (j in seq_len(n)) {
        rows <- j:n
        v <- matrix(R[as.vector(base[, rows, drop = FALSE]) + W[, j]], K)
        for (m in seq_len(j - 1L))
            v <- v - L[[m]][, rows - m + 1L, drop = FALSE] * (L[[m]][, j - m + 1L] * delta[, m])
        dj <- v[, 1L]
        delta[, j] <- dj
        bad <- bad | !(abs(dj) > 1e-8 * abs(R[base[, j] + W[, j]]))
        L[[j]] <- v / dj
    }
    list(L = L, delta = delta, bad = bad)
}

# The whitened rows of a batch: X (K n x q, position by position, as its idx
# gathers them) becomes Z_i = L_i^{-1} X_i and S_i = Delta_i^{-1} Z_i, each a
# list over positions j of K x q matrices, so that
#   X_i' R[w_i, w_i]^{-1} X_i = sum_j S_ij' Z_ij.
# Under independence (no factors) Z = S = X.
batch_whiten <- function(X, K, n, f) {
    q <- ncol(X)
    Z <- lapply(seq_len(n), function(j) X[(j - 1L) * K + seq_len(K), , drop = FALSE])
    if (is.null(f))
        return(list(Z = Z, S = Z))
    for (j in seq_len(n)) {
        for (m in seq_len(j - 1L))
            Z[[j]] <- Z[[j]] - f$L[[m]][, j - m + 1L] * Z[[m]]
    }
    list(Z = Z, S = lapply(seq_len(n), function(j) Z[[j]] / f$delta[, j]))
}

# R[w_i, w_i]^{-1} X_i = L_i'^{-1} S_i by back substitution, stacked as X.
batch_back <- function(S, n, f) {
    if (is.null(f))
        return(do.call(rbind, S))
    Y <- S
    for (j in rev(seq_len(n))) {
        for (m in seq_len(n)[-seq_len(j)])
            Y[[j]] <- Y[[j]] - f$L[[j]][, m - j + 1L] * Y[[m]]
    }
    do.call(rbind, Y)
}

# The batches of a block with their factors at R (NULL factors under
# independence). A cluster whose factors have a tiny pivot leaves its
# batch: its pattern goes back to the route of one pattern at a time, where
# an inverse with pivoting decides whether R[w, w] is singular. Returns the
# batches and the patterns taken one at a time.
batch_factors <- function(block, R, model) {
    own <- own_patterns(block)
    batches <- block$batches
    if (!length(batches) || structure_fact(model$corstr, "identity"))
        return(list(batches = lapply(batches, function(bt) c(bt, list(f = NULL))), own = own))
    batches <- lapply(batches, function(bt) {
        f <- batch_ldl(R, bt$waves)
        if (any(f$bad)) {
            own <<- c(own, unique(bt$pattern[f$bad]))
            keep <- which(!f$bad)
            if (!length(keep))
                return(NULL)
            pos <- rep((seq_len(bt$n) - 1L) * bt$k, each = length(keep)) + keep
            bt <- list(n = bt$n, k = length(keep), clusters = bt$clusters[keep],
                       pattern = bt$pattern[keep], waves = bt$waves[keep, , drop = FALSE],
                       idx = bt$idx[pos])
            f <- batch_ldl(R, bt$waves)
        }
        c(bt, list(f = f))
    })
    list(batches = batches[!vapply(batches, is.null, NA)], own = sort(own))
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
# per-cluster results stacked, a's clusters first.
add_sums <- function(a, b) {
    for (nm in union(names(a), names(b))) {
        x <- a[[nm]]
        y <- b[[nm]]
        a[[nm]] <- if (is.null(x)) y
                   else if (is.null(y)) x
                   else if (nm %in% .gee_stacked_sums) {
                       if (is.matrix(x)) rbind(x, y) else c(x, y)
                   } else x + y
    }
    a
}

# The working correlation (T x T, by wave) from the moment sums of a pass
# over every cluster, and the moment estimate of the scale.
#
# "pooled" and "cluster" are the moment estimators of the compiled engine,
# indexed by wave: with K clusters, K_2 of them with more than one row, and
# c = K / (K_2 sum_i e_i'e_i / n_i), R[j, k] = c sum_i e_ij e_ik (unstructured,
# nonstationary within the band), rho_d = c sum_i (mean lag-d product of
# cluster i) (stationary, autoregressive), and the exchangeable alpha
#   pooled:  sum of pair products / (phi (ordered pairs - 2 p)),
#            phi = sum e'e / (N - p)
#   cluster: (sum_i pair mean_i / sum_i e_i'e_i / n_i) K / K_2.
# The common divisor K_2 counts every cluster with two rows, whether or not
# it has the waves j and k.
# "pairwise": every correlation is the mean product over the pairs observed
# for it, divided by phi = sum e'e / (N - p): a missed visit or a small
# cluster lowers only the count of the pairs it lacks.
working_corr_from_moments <- function(sums, model) {
    T_ <- model$n_waves
    p <- model$n_coef
    K <- sums$n_clusters
    N <- sums$n_obs
    phi <- if (model$moments == "cluster") sums$sum_sq_per_size / K
           else sums$sum_sq / (N - p)
    pairwise <- model$moments == "pairwise"
    pooled_scale <- K / (sums$n_multi * sums$sum_sq_per_size)
    R <- switch(model$corstr,
        independence = diag(T_),
        fixed = model$corr.matrix,
        exchangeable = {
            alpha <- if (pairwise) (sums$pair_sum / sums$pair_count) / phi
                     else if (model$moments == "cluster")
                         (sums$pair_mean_sum / sums$sum_sq_per_size) * (K / sums$n_multi)
                     else sums$pair_sum / ((sums$sum_sq / (N - p)) * (sums$pair_count - 2 * p))
            R <- matrix(alpha, T_, T_)
            diag(R) <- 1
            R
        },
        unstructured = , nonstationary = {
            R <- if (pairwise) ifelse(sums$wave_count > 0,
                                      sums$wave_prod / pmax(sums$wave_count, 1), 0) / phi
                 else sums$wave_prod * pooled_scale
            if (model$corstr == "nonstationary")
                R[abs(row(R) - col(R)) > model$M] <- 0
            diag(R) <- 1
            R
        },
        stationary = , autoregressive = {
            M <- model$M
            rho <- if (pairwise) ifelse(sums$lag_pairs > 0,
                                        sums$lag_prod / pmax(sums$lag_pairs, 1), 0) / phi
                   else sums$lag_mean_sum * pooled_scale
            rho[1L] <- 1
            lags <- numeric(T_)
            used <- min(M, T_ - 1L)
            lags[seq_len(used + 1L)] <- rho[seq_len(used + 1L)]
            if (model$corstr == "autoregressive" && T_ > M + 1L)
                lags <- yule_walker_extend(rho, M, T_)
            stats::toeplitz(lags)
        },
        stop(sprintf("unknown structure '%s'", model$corstr), call. = FALSE))
    list(R = R, scale = phi)
}

# Lags 0..T-1 of an autoregressive process of order M with lags 1..M equal
# to rho[2..M+1]: the coefficients a solve the Yule-Walker equations
# Toeplitz(rho_0..rho_{M-1}) a = (rho_1..rho_M), and rho_j = sum_t a_t rho_{j-t}
# beyond M.
yule_walker_extend <- function(rho, M, T_) {
    a <- solve(stats::toeplitz(rho[seq_len(M)]), rho[1L + seq_len(M)])
    out <- numeric(T_)
    out[seq_len(M + 1L)] <- rho[seq_len(M + 1L)]
    for (j in (M + 1L):(T_ - 1L))
        out[j + 1L] <- sum(a * out[j + 1L - seq_len(M)])
    out
}
