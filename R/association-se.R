# Robust standard errors of the association parameters (the exchangeable
# alpha, the autoregressive rho, the log odds ratios of alternating logistic
# regressions), from the sandwich of the stacked estimating equations.
#
# The estimate theta = (beta, phi, alpha) solves sum_i psi_i(theta) = 0 with
#   psi_i = (U_i(beta, alpha), psi_phi,i(beta, phi), psi_alpha,i(beta, phi, alpha)):
# U_i = D~_i' R_i(alpha)^{-1} e~_i the mean model's estimating function and
# the others the moment equations of the scale and the association, written
# cluster by cluster exactly as the fit computes them (its divisors
# included), with phi only where the association's estimator reads it. Then
#   Cov(theta) = A^{-1} B A^{-T},  A = -d sum_i psi_i / d theta',  B = sum_i psi_i psi_i'
# (Liang and Zeger 1986; Prentice 1988; Yan and Fine 2004), and the
# association's block is its robust covariance. A is formed by central
# differences of sum_i psi_i, step 1e-5 (1 + |theta_j|), every psi_i formed
# at once for all clusters: U_i from the closed form of R_i^{-1} where it
# has one (exchangeable, AR-1 and exponential as a Markov chain, nested) and
# every row has a positive weight, else from each cluster's factors as the
# general engine forms them; the steps form only the sums over the clusters
# where that is cheaper.
#
# Constants of an estimating equation (a divisor N - p, a pair count) are
# shared among the clusters in proportion to their rows or pairs, so each
# psi_i has mean near zero:
#   phi (moments "pooled", "pairwise"):  e~_i'e~_i - phi n_i (N - p) / N
#   phi ("cluster"):                     e~_i'e~_i / n_i - phi
#   exchangeable, "pooled":   s_i - alpha phi P_i (P - 2p) / P
#   exchangeable, "pairwise": s_i - alpha phi P_i
#   exchangeable, "cluster":  s_i / P_i - alpha (K_2 / K) e~_i'e~_i / n_i
#   autoregressive (M = 1), "pooled" and "cluster":
#                             l_i - rho (K_2 / K) e~_i'e~_i / n_i
#   autoregressive, "pairwise": L_i - rho phi m_i
#   exponential:              sum_{j<k} (e~_j e~_k - phi rho^|t_j - t_k|)
#   nested:                   sum_{j<k, same inner group} (e~_j e~_k - phi alpha_within)
#                             and likewise over the pairs in different groups
# with n_i the rows of cluster i, s_i its sum of e~_j e~_k over ordered pairs
# j != k and P_i = n_i (n_i - 1) their number (P = sum P_i), K_2 the clusters
# of more than one row, L_i the sum of its products at lag 1, m_i their
# number and l_i = L_i / m_i (0 without such a pair). Alternating logistic
# regressions stack U_i and the pairwise logistic regression's score
#   sum_{j != k} z_jk y_k (y_j - zeta_jk(beta, gamma)),
# the offsets included in the derivative.

# The step of the central differences relative to 1 + |theta_j|.
.gee_assoc_step <- 1e-5

# The stacked estimating equations of a fit's association: theta, the
# positions of the association in it, their names, and psi(theta), the
# K x length(theta) matrix of the psi_i.
association_equations <- function(fit) {
    corstr <- fit$corstr
    if (corstr == "alr")
        return(alr_equations(fit))
    if (corstr == "exchangeable" || (corstr == "autoregressive" && identical(as.integer(fit$M), 1L)))
        return(moment_equations(fit))
    if (corstr %in% names(.gee_pair_moment_structures))
        return(pair_moment_equations(fit))
    gee_stop(sprintf("standard errors of the association are available for corstr = \"exchangeable\", \"autoregressive\" (M = 1), \"exponential\", \"nested\" and \"alr\", not for corstr = \"%s\"%s",
                     corstr, if (corstr == "autoregressive") sprintf(" with M = %d", fit$M) else ""))
}

# The fit's rows in the engine's order, with their clusters (1..K), the
# design and what the passes read.
engine_order_rows <- function(fit) {
    rows <- cluster_rows(fit)
    sizes <- as.integer(fit$cluster.sizes)
    X <- stats::model.matrix(fit)
    list(rows = rows, X_fit = X, X = X[rows, , drop = FALSE], y = as.vector(fit$y)[rows],
         offset = as.vector(fit$offset)[rows], weights = as.vector(fit$prior.weights)[rows],
         cluster = rep.int(seq_along(sizes), sizes), wave = wave_index_of(fit),
         n_clusters = length(sizes))
}

# The exchangeable and autoregressive moment estimators.
moment_equations <- function(fit) {
    d <- engine_order_rows(fit)
    beta <- unname(fit$coefficients)
    p <- length(beta)
    K <- d$n_clusters
    moments <- fit$moments
    exch <- fit$corstr == "exchangeable"
    v <- nrow(fit$working.correlation)
    alpha <- fit$working.correlation[1L, 2L]
    uses_phi <- moments != "cluster" && (exch || moments == "pairwise")
    used <- d$weights > 0
    n_i <- tabulate(d$cluster[used], K)
    N <- sum(n_i)
    P_i <- n_i * (n_i - 1)
    multi <- n_i > 1L
    K2 <- sum(multi)
    # lag-1 pairs: consecutive rows of positive weight of a cluster one wave apart
    kept <- which(used)
    later <- kept[-1L]
    earlier <- kept[-length(kept)]
    at_lag1 <- d$cluster[later] == d$cluster[earlier] & d$wave[later] - d$wave[earlier] == 1L
    lag1 <- later[at_lag1]
    before <- earlier[at_lag1]
    m_i <- tabulate(d$cluster[lag1], K)
    by_cluster <- cluster_summer(d$cluster, K)
    by_lag1 <- cluster_summer(d$cluster[lag1], K)
    R_of <- function(a) {
        R <- if (exch) matrix(a, v, v) else a^abs(outer(seq_len(v), seq_len(v), "-"))
        diag(R) <- 1
        R
    }
    model <- gee_model(fit$family, "independence", 1L, "pooled", 1L)
    closed <- closed_form_scores(d, fit$family, model, if (exch) "exchangeable" else "markov")
    # the Pearson residuals of the rows in engine order (0 at weight 0)
    pearson <- function(b) {
        if (!is.null(closed))
            return(closed$terms(b)$e)
        eta <- drop(d$X %*% b) + d$offset
        mu <- link_terms(eta, model)$mu
        sqrt(d$weights / fit$family$variance(mu)) * (d$y - mu)
    }
    # U_i depends on beta and alpha only: the steps in phi reuse it
    last <- list(key = NULL, U = NULL)
    scores <- function(b, a, total) {
        key <- c(b, a, total)
        if (!identical(key, last$key)) {
            U <- if (!is.null(closed)) closed$scores(b, a, total)
            if (is.null(U))
                U <- cluster_pieces(fit, X = d$X_fit,
                                    eta = drop(d$X_fit %*% b) + as.vector(fit$offset),
                                    R = R_of(a), independence = FALSE)$U
            last <<- list(key = key, U = U)
        }
        last$U
    }
    # psi_i (K x length(theta)), or with total their sum over the clusters
    # (1 x length(theta)), which is all the derivative reads
    psi <- function(theta, total = FALSE) {
        b <- theta[seq_len(p)]
        phi <- if (uses_phi) theta[p + 1L]
        a <- theta[length(theta)]
        e <- pearson(b)
        ss <- by_cluster(e * e)
        # e~_j e~_k over ordered pairs j != k
        s_i <- by_cluster(e)^2 - ss
        L_i <- if (!exch) by_lag1(e[lag1] * e[before])
        per_size <- ifelse(n_i > 0, ss / pmax(n_i, 1L), 0)
        psi_phi <- if (uses_phi) ss - phi * n_i * (N - p) / N
        psi_a <- if (exch) switch(moments,
                                  pooled = s_i - a * phi * P_i * (sum(P_i) - 2 * p) / sum(P_i),
                                  pairwise = s_i - a * phi * P_i,
                                  cluster = ifelse(multi, s_i / pmax(P_i, 1), 0) -
                                      a * (K2 / K) * per_size)
                 else switch(moments,
                             pairwise = L_i - a * phi * m_i,
                             ifelse(m_i > 0, L_i / pmax(m_i, 1L), 0) - a * (K2 / K) * per_size)
        if (total)
            return(matrix(c(colSums(scores(b, a, total)), if (uses_phi) sum(psi_phi), sum(psi_a)),
                          1L))
        cbind(scores(b, a, total), psi_phi, psi_a, deparse.level = 0)
    }
    # the moment estimate the association reads, whether or not the fit's
    # scale is fixed
    phi <- if (uses_phi) sum(pearson(beta)^2) / (N - p)
    list(theta = c(beta, phi, alpha), at = p + uses_phi + 1L,
         names = if (exch) "alpha" else "rho", psi = psi)
}

# U_i = D~_i' R_i^{-1} e~_i of every cluster at once where R_i^{-1} has a
# closed form, with no factorisation: NULL where it has none here (a row of
# weight 0, which keeps its place in R_i; a wave or time repeated within a
# cluster), else a list of
#   terms(b)     the Pearson residuals e~ and D~ of the rows in engine order
#                (the last b's kept: the steps in the association reuse them)
#   scores(b, a, total)
#                U (K x p) at association a, or with total its sum over the
#                clusters (1 x p); NULL where R_i is singular or nearly (a
#                pivot below 1e-10), for the general pass to refuse;
#   pair_products(e), pair_counts
#                the pair sums of the exponential and nested moments (below).
# kind and the row variable 'at' (engine order) give R_i:
#   "exchangeable"  R_i = (1 - a) I + a 11':
#                   R_i^{-1} e = (e - a S_i / (1 + (n_i - 1) a)) / (1 - a), S_i = sum_j e_j;
#   "markov"        R_jk = a^|t_j - t_k| (t = at, the waves or times), a Markov
#                   chain in the order of t whose whitening W (W R_i W' = I, so
#                   R_i^{-1} = W'W) is (W x)_j = (x_j - r_j x_{j-1}) / sqrt(1 - r_j^2),
#                   r_j = a^(t_j - t_{j-1}) and r_j = 0 at a cluster's first row,
#                   so U_i = sum_j (W D~)_j (W e~)_j;
#   "nested"        a = (within, between), R_i = c0 I + c1 GG' + c2 11' with G the
#                   indicators of the inner groups (sizes m_g), c0 = 1 - a_w,
#                   c1 = a_w - a_b, c2 = a_b: with E_g the group sums of e,
#                   s = sum_g E_g / (c0 + c1 m_g) / (1 + c2 sum_g m_g / (c0 + c1 m_g)),
#                   u_g = (E_g - c2 m_g s) / (c0 + c1 m_g) the group sums of
#                   x = R_i^{-1} e and x = (e - c1 u_g - c2 s) / c0.
closed_form_scores <- function(d, family, model, kind, at = d$wave) {
    if (any(d$weights <= 0))
        return(NULL)
    K <- d$n_clusters
    N <- length(d$cluster)
    o <- order(d$cluster, at)
    if (!is.unsorted(o))
        o <- NULL
    sorted <- function(v) if (is.null(o)) v else if (is.null(dim(v))) v[o] else v[o, , drop = FALSE]
    cl <- d$cluster
    cluster_total <- cluster_summer(cl, K)
    n_i <- tabulate(cl, K)
    at <- sorted(at)
    prev <- c(1L, seq_len(N - 1L))
    first <- c(TRUE, cl[-1L] != cl[-N])
    gap <- at - at[prev]
    if (kind == "markov" && any(!first & gap <= 0))
        return(NULL)
    if (kind == "nested") {
        # inner groups in order, each within one cluster (rows sorted by
        # cluster, then group)
        starts <- first | gap != 0
        group <- cumsum(starts)
        m_g <- tabulate(group)
        group_cluster <- cl[starts]
        by_group <- cluster_summer(group, length(m_g))
        over_groups <- cluster_summer(group_cluster, K)
    }
    tiny <- 1e-10
    last <- list(b = NULL)
    terms <- function(b) {
        if (!identical(b, last$b)) {
            lt <- link_terms(drop(d$X %*% b) + d$offset, model)
            s <- sqrt(d$weights / family$variance(lt$mu))
            last <<- list(b = b, e = s * (d$y - lt$mu), D = d$X * (s * lt$g))
        }
        last
    }
    scores <- function(b, a, total = FALSE) {
        tm <- terms(b)
        e <- sorted(tm$e)
        Dt <- sorted(tm$D)
        # U_i = sum_j D~_j x_j by cluster (x = R_i^{-1} e~, or for the chain
        # D~ whitened and x = W e~ / sqrt(1 - r^2)), or only their sum over
        # the clusters (1 x p)
        collect <- if (total) function(M) t(crossprod(M[[1L]], M[[2L]]))
                   else function(M) cluster_total(M[[1L]] * M[[2L]])
        switch(kind,
               exchangeable = {
                   den <- 1 + (n_i - 1) * a
                   if (!isTRUE(abs(1 - a) >= tiny && all(abs(den) >= tiny)))
                       return(NULL)
                   collect(list(Dt, (e - (a / den * cluster_total(e))[cl]) / (1 - a)))
               },
               markov = {
                   r <- a^gap
                   r[first] <- 0
                   piv <- 1 - r * r
                   if (!isTRUE(all(piv >= tiny)))
                       return(NULL)
                   collect(list(Dt - r * Dt[prev, , drop = FALSE], (e - r * e[prev]) / piv))
               },
               nested = {
                   c0 <- 1 - a[[1L]]
                   c1 <- a[[1L]] - a[[2L]]
                   c2 <- a[[2L]]
                   den <- c0 + c1 * m_g
                   top <- 1 + c2 * over_groups(m_g / den)
                   if (!isTRUE(abs(c0) >= tiny && all(abs(den) >= tiny) && all(abs(top) >= tiny)))
                       return(NULL)
                   E <- by_group(e)
                   s <- over_groups(E / den) / top
                   u <- (E - c2 * m_g * s[group_cluster]) / den
                   collect(list(Dt, (e - c1 * u[group] - c2 * s[cl]) / c0))
               })
    }
    # each cluster's sums of e~_j e~_k over its pairs j < k (K x 1), or over
    # the pairs in one inner group and in different groups (K x 2), from the
    # cluster and group sums: sum_{j<k} e_j e_k = (S^2 - sum_j e_j^2) / 2
    pair_products <- function(e) {
        e <- sorted(e)
        ee <- e * e
        S <- cluster_total(e)
        every <- (S * S - cluster_total(ee)) / 2
        if (kind != "nested")
            return(cbind(every, deparse.level = 0))
        E <- by_group(e)
        within <- over_groups((E * E - by_group(ee)) / 2)
        cbind(within, every - within, deparse.level = 0)
    }
    # the numbers of pairs in one inner group and in different groups
    pair_counts <- if (kind == "nested") {
        within <- over_groups(m_g * (m_g - 1) / 2)
        cbind(within, n_i * (n_i - 1) / 2 - within, deparse.level = 0)
    }
    list(terms = terms, scores = scores, pair_products = pair_products, pair_counts = pair_counts)
}

# U_i = D~_i' cov_i^{-1} e~_i of a block's clusters on the route at (beta,
# association), or from the route's covariances already built.
route_scores <- function(block, beta, assoc, model,
                         built = route_entry(model$route)$covariances(block, beta, assoc, model)) {
    fs <- route_factors(block, built$cov, isTRUE(route_entry(model$route)$positive_definite))
    solved_scores(block, built$terms, fs)
}

# U_i = D~_i' cov_i^{-1} e~_i = sum_j Z_ij[D]' Z_ij[e] / delta_ij from the
# whitened columns Z_i = L_i^{-1} [D~_i e~_i] (route_whiten()); the
# information is not formed: U (k x p).
solved_scores <- function(block, terms, fs) {
    p <- ncol(terms$D)
    U <- matrix(0, block$n_clusters, p)
    for (b in seq_along(block$batches)) {
        bt <- block$batches[[b]]
        Z <- route_whiten(terms$D, terms$e, bt$idx, bt$k, bt$n, fs[[b]])
        Ub <- matrix(0, bt$k, p)
        for (j in seq_len(bt$n))
            Ub <- Ub + Z[[j]][, seq_len(p), drop = FALSE] * (Z[[j]][, p + 1L] / fs[[b]]$delta[[j]])
        U[bt$clusters, ] <- Ub
    }
    U
}

# The structures on the cluster route whose association is a moment
# estimate over the pairs j < k of a cluster: the row variable they read and
# the names of their parameters.
.gee_pair_moment_structures <- list(
    exponential = list(reads = "time", names = "rho"),
    nested = list(reads = "nest", names = c("within", "between")))

# Exponential and nested structures: U_i on the route at (beta, alpha), the
# scale's equation and, per cluster, the pairs' products less their
# expectation phi c_jk(alpha) (c = rho^d, or alpha_within / alpha_between).
pair_moment_equations <- function(fit) {
    d <- engine_order_rows(fit)
    beta <- unname(fit$coefficients)
    p <- length(beta)
    K <- d$n_clusters
    kind <- .gee_pair_moment_structures[[fit$corstr]]
    v <- fit$model[[sprintf("(%s)", kind$reads)]]
    if (is.null(v))
        gee_stop(sprintf("the fit holds no '%s' of its rows: refit it with model = TRUE (the default)",
                         kind$reads))
    v <- if (kind$reads == "time") as.double(v) else as.double(match(v, unique(v)))
    extra <- stats::setNames(list(v[d$rows]), kind$reads)
    blocks <- general_blocks(d$X, d$y, d$offset, d$weights, d$cluster, d$wave,
                             batch_below = Inf, extra = extra)
    model <- gee_model(fit$family, fit$corstr, 1L, "pooled", 1L)
    model$route <- structure_route(fit$corstr)
    alpha <- unname(fit$association$parameters[kind$names])
    q <- length(alpha)
    N <- sum(d$weights > 0)
    n_i <- tabulate(d$cluster[d$weights > 0], K)
    closed <- closed_form_scores(d, fit$family, model,
                                 if (kind$reads == "time") "markov" else "nested", v[d$rows])
    # U_i depends on beta and the association only: the steps in phi reuse it
    last <- list(key = NULL, U = NULL)
    scores <- function(b, a, total) {
        key <- c(b, a, total)
        if (!identical(key, last$key)) {
            U <- if (!is.null(closed)) closed$scores(b, a, total)
            if (is.null(U))
                U <- do.call(rbind, lapply(blocks, route_scores, b, list(parameters = a), model))
            last <<- list(key = key, U = U)
        }
        last$U
    }
    by_cluster <- cluster_summer(d$cluster, K)
    # sum_{j<k} rho^|t_j - t_k| of each cluster, for the last rho
    decay <- list(rho = NULL)
    decay_sums <- function(rho) {
        if (!identical(rho, decay$rho))
            decay <<- list(rho = rho, sums = pair_decay_sums(blocks, rho, K))
        decay$sums
    }
    # psi_i (K x length(theta)), or with total their sum over the clusters
    # (1 x length(theta))
    psi <- function(theta, total = FALSE) {
        b <- theta[seq_len(p)]
        phi <- theta[p + 1L]
        a <- stats::setNames(theta[p + 1L + seq_len(q)], kind$names)
        U <- scores(b, a, total)
        if (!is.null(closed)) {
            # the same sums from the cluster and group sums of e~
            e <- closed$terms(b)$e
            expected <- if (kind$reads == "time") decay_sums(a[["rho"]])
                        else closed$pair_counts * rep(unname(a), each = K)
            rest <- cbind(by_cluster(e * e) - phi * n_i * (N - p) / N,
                          closed$pair_products(e) - phi * expected, deparse.level = 0)
            if (total)
                return(matrix(c(colSums(U), colSums(rest)), 1L))
            return(cbind(U, rest, deparse.level = 0))
        }
        out <- matrix(0, K, p + 1L + q)
        out[, seq_len(p)] <- U
        done <- 0L
        for (block in blocks) {
            ks <- done + seq_len(block$n_clusters)
            out[ks, p + 1L + seq_len(q)] <- pair_moment_scores(block, b, phi, a, model, kind$reads)
            done <- done + block$n_clusters
        }
        e <- cluster_pearson(blocks, b, model, K)
        out[, p + 1L] <- e - phi * n_i * (N - p) / N
        out
    }
    phi <- sum(cluster_pearson(blocks, beta, model, K)) / (N - p)
    list(theta = c(beta, phi, alpha), at = p + 1L + seq_len(q), names = kind$names, psi = psi)
}

# Each cluster's sum of e~^2 (K) over the blocks.
cluster_pearson <- function(blocks, beta, model, K) {
    out <- numeric(K)
    done <- 0L
    for (block in blocks) {
        e <- block_terms(block, beta, model, derivative = FALSE)$e
        for (bt in block$batches)
            out[done + bt$clusters] <- rowSums(matrix(e[bt$idx]^2, bt$k, bt$n))
        done <- done + block$n_clusters
    }
    out
}

# Each cluster's sum of rho^|t_j - t_k| over its pairs j < k (K).
pair_decay_sums <- function(blocks, rho, K) {
    out <- numeric(K)
    done <- 0L
    for (block in blocks) {
        v <- block_extra(block, "time")
        for (bt in block$batches) {
            n <- bt$n
            if (n < 2L)
                next
            V <- matrix(v[bt$idx], bt$k, n)
            acc <- numeric(bt$k)
            for (a in seq_len(n - 1L))
                acc <- acc + rowSums(rho^abs(V[, (a + 1L):n, drop = FALSE] - V[, a]))
            out[done + bt$clusters] <- acc
        }
        done <- done + block$n_clusters
    }
    out
}

# Each cluster's pair equations of the exponential or nested moments (k x q).
pair_moment_scores <- function(block, beta, phi, alpha, model, reads) {
    e <- block_terms(block, beta, model, derivative = FALSE)$e
    v <- block_extra(block, reads)
    out <- matrix(0, block$n_clusters, length(alpha))
    for (bt in block$batches) {
        n <- bt$n
        if (n < 2L)
            next
        E <- matrix(e[bt$idx], bt$k, n)
        V <- matrix(v[bt$idx], bt$k, n)
        acc <- matrix(0, bt$k, length(alpha))
        for (a in seq_len(n - 1L)) {
            later <- (a + 1L):n
            prod <- E[, a] * E[, later, drop = FALSE]
            if (reads == "time") {
                acc[, 1L] <- acc[, 1L] + rowSums(prod - phi * alpha[["rho"]]^abs(V[, later, drop = FALSE] - V[, a]))
            } else {
                same <- V[, later, drop = FALSE] == V[, a]
                acc[, 1L] <- acc[, 1L] + rowSums((prod - phi * alpha[["within"]]) * same)
                acc[, 2L] <- acc[, 2L] + rowSums((prod - phi * alpha[["between"]]) * !same)
            }
        }
        out[bt$clusters, ] <- acc
    }
    out
}

# A function summing a vector, or each column of a matrix, by cluster, for
# values in cluster order (cluster in 1..K, nondecreasing; a cluster may
# have none): the values of the clusters of each size m are gathered into a
# k x m matrix and summed across, so no pass loops over clusters and no
# group is hashed.
cluster_summer <- function(cluster, K) {
    n_i <- tabulate(cluster, K)
    start <- cumsum(n_i) - n_i
    sizes <- unique(n_i[n_i > 0L])
    by_size <- lapply(sizes, function(m) {
        ks <- which(n_i == m)
        list(ks = ks, m = m, idx = start[ks] + rep(seq_len(m), each = length(ks)))
    })
    # one size: the values are the columns of an m x K matrix as they stand
    if (length(sizes) == 1L && sizes * K == length(cluster))
        return(function(v) {
            if (is.null(dim(v)))
                return(colSums(`dim<-`(v, c(sizes, K))))
            out <- matrix(0, K, ncol(v))
            for (j in seq_len(ncol(v)))
                out[, j] <- colSums(`dim<-`(v[, j], c(sizes, K)))
            out
        })
    sum_by <- function(v, g) {
        v <- v[g$idx]
        dim(v) <- c(length(g$ks), g$m)
        rowSums(v)
    }
    function(v) {
        if (is.null(dim(v))) {
            out <- numeric(K)
            for (g in by_size)
                out[g$ks] <- sum_by(v, g)
            return(out)
        }
        out <- matrix(0, K, ncol(v))
        for (j in seq_len(ncol(v))) {
            vj <- v[, j]
            for (g in by_size)
                out[g$ks, j] <- sum_by(vj, g)
        }
        out
    }
}

# Alternating logistic regressions: the mean model's U_i and the score of the
# pairwise logistic regression of each cluster, from blocks rebuilt from the
# fit (every cluster in a batch, as on the cluster route).
alr_equations <- function(fit) {
    d <- engine_order_rows(fit)
    beta <- unname(fit$coefficients)
    p <- length(beta)
    K <- d$n_clusters
    assoc <- fit$association
    pairs_model <- assoc$pairs
    gamma <- assoc$parameters
    q <- length(gamma)
    extra <- lapply(assoc$rows, `[`, d$rows)
    blocks <- general_blocks(d$X, d$y, d$offset, d$weights, d$cluster, d$wave,
                             batch_below = Inf, extra = if (length(extra)) extra)
    model <- gee_model(fit$family, "alr", 1L, "pooled", 1L, scale = 1)
    model$route <- "alr"
    model$assoc_options <- list(pairs = pairs_model)
    # psi_i (K x length(theta)); the sum over the clusters is formed from
    # them (total is for the other structures' shortcuts)
    psi <- function(theta, total = FALSE) {
        b <- theta[seq_len(p)]
        g <- stats::setNames(theta[p + seq_len(q)], names(gamma))
        a <- assoc
        a$parameters <- g
        out <- matrix(0, K, p + q)
        done <- 0L
        for (block in blocks) {
            ks <- done + seq_len(block$n_clusters)
            # the pairs' pieces serve both equations
            built <- alr_covariances(block, b, a, model, keep_pairs = TRUE)
            out[ks, seq_len(p)] <- route_scores(block, b, a, model, built)
            out[ks, p + seq_len(q)] <- alr_cluster_scores(block, built$pairs, q)
            done <- done + block$n_clusters
        }
        out
    }
    list(theta = c(beta, gamma), at = p + seq_len(q), names = names(gamma), psi = psi)
}

# Each cluster's score of the pairwise logistic regression (k x q), from
# the pieces of each batch's pairs (NULL for a batch of single rows).
alr_cluster_scores <- function(block, pairs, q) {
    r <- block$range
    y <- if (is.null(r)) block$y else block$y[r[1L]:r[2L]]
    out <- matrix(0, block$n_clusters, q)
    for (b in seq_along(block$batches)) {
        bp <- pairs[[b]]
        if (is.null(bp))
            next
        bt <- block$batches[[b]]
        res <- alr_pair_residuals(bp, matrix(y[bt$idx], bt$k, bt$n))
        for (t in seq_len(q))
            out[bt$clusters, t] <- rowSums(if (is.null(bp$Z[[t]])) res$r else bp$Z[[t]] * res$r)
    }
    out
}

# The robust covariance of the association parameters of a fit: the
# sandwich of the stacked estimating equations. Returned with the estimates
# and what the sandwich was made of.
association_sandwich <- function(fit) {
    eq <- association_equations(fit)
    theta <- eq$theta
    m <- length(theta)
    Psi <- eq$psi(theta)
    A <- matrix(0, m, m)
    for (j in seq_len(m)) {
        h <- .gee_assoc_step * (1 + abs(theta[j]))
        up <- theta
        down <- theta
        up[j] <- up[j] + h
        down[j] <- down[j] - h
        sums <- function(at) colSums(eq$psi(at, total = TRUE))
        # a step that leaves the association's range (rho below 0, an odds
        # ratio table with an empty cell) is refused with its reason
        if (j %in% eq$at)
            sums <- function(at) {
                out <- tryCatch(colSums(eq$psi(at, total = TRUE)), error = function(e) NA_real_)
                if (any(!is.finite(out)))
                    gee_stop(sprintf("the association %s = %s is within a step (%s) of the bound of its range, where its estimating equation cannot be differentiated, so it has no sandwich standard error",
                                     eq$names[match(j, eq$at)], format(theta[j], digits = 4L),
                                     format(h, digits = 3L)))
                out
            }
        A[, j] <- -(sums(up) - sums(down)) / (2 * h)
    }
    Ainv <- tryCatch(solve(A), error = function(e)
        gee_stop("the derivative of the stacked estimating equations of the coefficients and the association is singular at the estimates, so the association has no sandwich standard error"))
    V <- Ainv %*% crossprod(Psi) %*% t(Ainv)
    at <- eq$at
    cov <- V[at, at, drop = FALSE]
    dimnames(cov) <- list(eq$names, eq$names)
    list(estimate = stats::setNames(theta[at], eq$names), cov = cov,
         stacked = list(theta = theta, psi = Psi, A = A, cov = V))
}

# The association parameters of a fit with their robust standard errors,
# z statistics and normal intervals (a data frame, the covariance as its
# attribute "cov").
association_table <- function(fit, level = 0.95) {
    if (!is_gee_fit(fit))
        gee_stop("argument 'fit' must be a fit made by gee()")
    check_level(level)
    s <- association_sandwich(fit)
    se <- sqrt(diag(s$cov))
    z <- s$estimate / se
    q <- stats::qnorm(1 - (1 - level) / 2)
    out <- data.frame(estimate = s$estimate, std.error = se, statistic = z,
                      p.value = 2 * stats::pnorm(-abs(z)),
                      conf.low = s$estimate - q * se, conf.high = s$estimate + q * se,
                      row.names = names(s$estimate))
    attr(out, "cov") <- s$cov
    out
}

# The structures whose association has standard errors here.
has_association_se <- function(fit)
    fit$corstr %in% c("exchangeable", "alr", names(.gee_pair_moment_structures)) ||
        (fit$corstr == "autoregressive" && identical(as.integer(fit$M), 1L))

# The association table of summary(): estimate, robust S.E., z and p, or
# NULL for a structure without one (and for a fit over shards, which holds
# no rows to form the clusters' estimating functions from), or the reason
# the errors could not be formed.
association_summary <- function(fit) {
    if (!has_association_se(fit) || inherits(fit, "gee_shard_fit"))
        return(NULL)
    # the coefficients' summary stands without the association's errors: a
    # reason they cannot be formed is shown in their place
    a <- tryCatch(association_table(fit), error = function(e) conditionMessage(e))
    if (is.character(a))
        return(a)
    out <- cbind(Estimate = a$estimate, "Robust S.E." = a$std.error, "Robust z" = a$statistic,
                 "Pr(>|z|)" = a$p.value)
    rownames(out) <- rownames(a)
    out
}

print_association <- function(table, digits, signif.stars) {
    if (is.null(table))
        return(invisible())
    if (is.character(table)) {
        cat("Association: no standard errors (", table, ")\n", sep = "")
        return(invisible())
    }
    cat("Association (robust standard errors from the stacked estimating equations):\n")
    stats::printCoefmat(table, digits = digits, signif.stars = signif.stars,
                        has.Pvalue = TRUE, P.values = TRUE)
    invisible()
}

# confint(fit, parm = "association"): normal intervals from the robust
# standard errors, the only ones the association has.
association_confint <- function(fit, level, type, reference) {
    if (type != "robust" || reference != "normal")
        gee_stop("confint(parm = \"association\") gives normal intervals from the robust (sandwich) standard errors of the association only: leave 'type' and 'reference' at their defaults")
    a <- association_table(fit, level)
    ci <- cbind(a$conf.low, a$conf.high)
    p <- (1 + c(-1, 1) * level) / 2
    dimnames(ci) <- list(rownames(a), paste(format(100 * p, trim = TRUE, scientific = FALSE,
                                                  digits = 3L), "%"))
    ci
}
