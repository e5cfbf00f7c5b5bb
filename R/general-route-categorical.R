# The cluster route of categorical responses (ordinal() and nominal()).
#
# Each observation of C categories is its vector of q = C - 1 indicators,
# rows of the block in category order (the front end expands the data:
# categorical-expand.R). A cluster's rows are its observations one after
# the other, each with its q rows, so the row at position j of a cluster is
# category (j - 1) %% q + 1 of its observation (j - 1) %/% q + 1; its wave
# index w gives the observation's visit (w - 1) %/% q + 1.
#
# The means of the indicators:
#   ordinal  F_k = P(Y <= k) = G(eta_k), eta_k = zeta_k - x'beta (the design
#            row of indicator k is (e_k, -x)), d F_k / d theta = g(eta_k) row;
#   nominal  pi_k = P(Y = k + 1) = exp(eta_k) / (1 + sum_l exp(eta_l)),
#            eta_k = x'beta_k, d pi_k / d theta = sum_l pi_k (delta_kl - pi_l) row_l.
# The working covariance V_i of a cluster's indicators:
#   within an observation, the multinomial one: F_min(a, b) - F_a F_b
#   (cumulative) or delta_ab pi_a - pi_a pi_b (nominal), so the independence
#   fit solves the likelihood equations;
#   between two observations, P11 - m_a m_b with P11 the joint probability
#   of the two indicators from Plackett's distribution at the global odds
#   ratio psi of the pair:
#     P11 = 2 psi a b / (B + S),  B = 1 + (a + b)(psi - 1),
#     S = sqrt(B^2 - 4 psi (psi - 1) a b),
#   (the root (B - S) / (2 (psi - 1)) written without the cancellation at
#   psi = 1, where P11 = a b). A prior weight w_j divides the observation's
#   rows and columns of V_i by sqrt(w_j). The terms are D = d mu / d theta
#   and e = y - mu, unscaled; the scale is fixed at 1.
#
# The global odds ratio (corstr "exchangeable": one psi; "unstructured": one
# per pair of visits) is estimated from pooled 2 x 2 tables. For every pair
# of observations of a cluster (the earlier and the later one in the
# cluster's order) and every pair of cut points (a, b) with b <= a, the
# later observation's indicator a and the earlier one's indicator b form a
# 2 x 2 table; the tables of a cut-point pair are added over the pairs of
# observations of all clusters. The pooled log odds ratio of a set of
# tables is their inverse-variance weighted mean
#   L = sum_t w_t l_t / sum_t w_t,  l_t = log(n11 n00 / (n10 n01)),
#   w_t = 1 / (1/n11 + 1/n10 + 1/n01 + 1/n00).
# psi solves L(expected tables at psi, beta) = L(observed tables): the
# model's pooled odds ratio matches the data's (tables with an empty cell in
# the data are left out of both). The expected tables are sums of P11,
# a - P11, b - P11 and 1 - a - b + P11; each iteration's moments pass gives
# them and their derivative in log psi at the association of the previous
# iteration (model$association), and estimate() takes one Newton step in
# log psi, so the association and the coefficients settle together.

# The joint probability P(A = 1, B = 1) of two indicators of means a and b
# at odds ratio psi (vectors). The discriminant
#   B^2 - 4 psi (psi - 1) a b = 1 + 2 (psi - 1)(a + b - 2 a b) + (psi - 1)^2 (a - b)^2
# is at least (1 - a - b)^2 >= 0 for means in [0, 1]; only rounding can
# make it negative, and then it is 0.
plackett_p11 <- function(a, b, psi) {
    ab <- a * b
    B <- 1 + (a + b) * (psi - 1)
    disc <- no_negative(B * B - 4 * psi * (psi - 1) * ab)
    2 * psi * ab / (B + sqrt(disc))
}

# x with its negative elements (rounding below 0) set to 0; the smallest
# element is looked at first, which costs no copy of x.
no_negative <- function(x) {
    low <- min(x)
    if (is.na(low) || low < 0) {
        neg <- which(x < 0)
        if (length(neg))
            x[neg] <- 0
    }
    x
}

# d P11 / d log psi from psi = P11 P00 / (P10 P01).
plackett_dp11 <- function(a, b, p11)
    1 / (1 / p11 + 1 / (1 - a - b + p11) + 1 / (a - p11) + 1 / (b - p11))

# The settings of the route the front end puts in model$assoc_options:
#   type ("ordinal", "nominal"), q (indicators per observation), structure
#   ("independence", "exchangeable", "unstructured", "fixed"), log_or (the
#   fixed log odds ratio), n_visits, pair_names (unstructured).

# The indicators' means, derivatives and residuals of a block at beta, as
# matrices over the block's rows; the means alone without `derivative`.
categorical_terms <- function(block, beta, model, derivative = TRUE) {
    opt <- model$assoc_options
    q <- opt$q
    r <- block$range
    part <- function(v) if (is.null(r)) v else v[r[1L]:r[2L]]
    x <- if (is.null(r)) block$x else block$x[r[1L]:r[2L], , drop = FALSE]
    eta <- drop(x %*% beta) + part(block$offset)
    if (opt$type == "ordinal") {
        check_thresholds(beta[seq_len(q)])
        mu <- model$family$linkinv(eta)
        check_cumulative(matrix(mu, q))
        D <- if (derivative) x * model$family$mu.eta(eta)
    } else {
        E <- matrix(eta, q)
        # the largest linear predictor of each observation (and 0), row by
        # row of E rather than column by column
        top <- 0
        for (k in seq_len(q))
            top <- pmax(top, E[k, ])
        ex <- exp(E - rep(top, each = q))
        base <- exp(-top)
        total <- base + colSums(ex)
        P <- ex / rep(total, each = q)
        check_cells(rbind(base / total, P))
        mu <- as.vector(P)
        D <- NULL
        if (derivative) {
            px <- x * mu
            # sum_l pi_l row_l over each observation's rows
            obs <- rep(seq_len(ncol(E)), each = q)
            s <- rowsum(px, obs, reorder = FALSE)
            D <- px - mu * s[obs, , drop = FALSE]
        }
    }
    list(mu = mu, D = D, e = if (derivative) part(block$y) - mu)
}

check_thresholds <- function(zeta) {
    if (length(zeta) > 1L && any(!(diff(zeta) > 0)))
        stop(sprintf("gee: the thresholds of the ordinal model are not increasing at the current estimates (%s), so some category would have a probability of 0 or less: the iterations have left the model's range; give 'start' values with increasing thresholds, or merge sparse categories",
                     paste(vapply(zeta, format, "", digits = 4L), collapse = ", ")), call. = FALSE)
}

# Every category probability of every observation inside (0, 1), farther
# than 1e-10 from either end: a linear predictor beyond about 23 on the
# logit scale means estimates that run away (the inverse links clamp near
# 0 and 1, so the iterations would otherwise creep on).
check_cells <- function(cells) {
    if (any(!(cells > 1e-10)))
        stop_cells()
}

# The same for cumulative probabilities F_1..F_q (q x observations): the
# category probabilities F_1, F_k - F_(k-1) and 1 - F_q, checked through
# their smallest values without forming them (1 - x falls as x rises, so
# 1 - max F_q is the smallest of the 1 - F_q).
check_cumulative <- function(F) {
    q <- nrow(F)
    ok <- isTRUE(min(F[1L, ]) > 1e-10) && isTRUE(1 - max(F[q, ]) > 1e-10) &&
        (q < 2L || isTRUE(min(F[-1L, , drop = FALSE] - F[-q, , drop = FALSE]) > 1e-10))
    if (!ok)
        stop_cells()
}

stop_cells <- function()
    stop("gee: fitted category probabilities came within 1e-10 of 0 or 1 at the current estimates: the estimates are diverging (a category may be predicted perfectly by the covariates); merge sparse categories or simplify the model",
         call. = FALSE)

# The odds ratio of each cluster of a batch for the pair of positions a, c
# (different observations): a vector of length K.
pair_psi <- function(assoc, opt, visits, a, c) {
    switch(opt$structure,
           independence = rep.int(1, nrow(visits)),
           exchangeable = , fixed = rep.int(exp(assoc$parameters[[1L]]), nrow(visits)),
           unstructured = {
               s <- pmin(visits[, a], visits[, c])
               t <- pmax(visits[, a], visits[, c])
               exp(assoc$parameters[pair_index(s, t, opt$n_visits)])
           })
}

# The index of the pair of visits s < t among all pairs of 1..T, in the
# order (1, 2), (1, 3), ..., (1, T), (2, 3), ...
pair_index <- function(s, t, T_) (s - 1) * T_ - s * (s - 1) / 2 + (t - s)

# The working covariances of a block's batches (see the top of the file),
# each entry a vector over the batch's clusters. With one odds ratio for all
# pairs (exchangeable, fixed) Plackett's P11 is formed from the columns
# u m_j (u = psi - 1) and 1 + u m_j, made once per batch:
#   B = (1 + u m_a) + u m_c,  P11 = 2 psi m_a m_c / (B + sqrt(B^2 - 4 psi u m_a m_c)).
# Prior weights other than 1 divide the entries by sqrt(w_a w_c).
categorical_covariances <- function(block, beta, assoc, model) {
    opt <- model$assoc_options
    q <- opt$q
    structure <- opt$structure
    cumulative <- opt$type == "ordinal"
    tm <- categorical_terms(block, beta, model)
    w_all <- block_extra_weights(block)
    cov <- lapply(block$batches, function(bt) {
        n <- bt$n
        K <- bt$k
        mu <- matrix(tm$mu[bt$idx], K, n)
        m <- lapply(seq_len(n), function(j) mu[, j])
        w <- w_all[bt$idx]
        sw <- NULL
        if (any(w != 1)) {
            sw <- matrix(sqrt(w), K, n)
            sw <- lapply(seq_len(n), function(j) sw[, j])
        }
        obs <- (seq_len(n) - 1L) %/% q + 1L
        one_psi <- structure %in% c("exchangeable", "fixed")
        if (one_psi) {
            psi <- exp(assoc$parameters[[1L]])
            u <- psi - 1
            um <- lapply(m, function(v) u * v)
            um1 <- lapply(um, function(v) 1 + v)
            k4 <- 4 * psi * u
            k2 <- 2 * psi
            # for 1 <= psi <= 1e4 the discriminant is at least 1 and its
            # rounding far below that: no clamping to look for
            clamp <- !(u >= 0 && u <= 1e4)
        }
        visits <- if (structure == "unstructured") (bt$waves - 1L) %/% q + 1L
        zero <- numeric(K)
        out <- vector("list", n * n)
        for (c in seq_len(n)) for (a in seq_len(c)) {
            ma <- m[[a]]
            ab <- ma * m[[c]]
            v <- if (obs[a] == obs[c]) {
                # the multinomial covariance; cumulative means increase with
                # the category, so min(F_a, F_c) = F_a for a <= c
                if (cumulative || a == c) ma - ab else -ab
            } else if (structure == "independence") {
                zero
            } else if (one_psi) {
                B <- um1[[a]] + um[[c]]
                disc <- B * B - k4 * ab
                if (clamp)
                    disc <- no_negative(disc)
                k2 * ab / (B + sqrt(disc)) - ab
            } else {
                plackett_p11(ma, m[[c]], pair_psi(assoc, opt, visits, a, c)) - ab
            }
            if (!is.null(sw))
                v <- v / (sw[[a]] * sw[[c]])
            out[[(c - 1L) * n + a]] <- v
            out[[(a - 1L) * n + c]] <- v
        }
        out
    })
    list(terms = list(mu = tm$mu, D = tm$D, e = tm$e), cov = cov)
}

# The prior weights of the block's rows.
block_extra_weights <- function(block) {
    r <- block$range
    if (is.null(r)) block$weights else block$weights[r[1L]:r[2L]]
}

# The cut-point pairs (a, b), b <= a, of the later and the earlier
# observation: a two-column matrix, one row per table.
cut_pairs <- function(q) {
    g <- expand.grid(b = seq_len(q), a = seq_len(q))
    g <- g[g$b <= g$a, c("a", "b")]
    as.matrix(g)
}

# The moments of the association: for each group of tables (one for
# "exchangeable", each pair of visits for "unstructured") and each
# cut-point pair, the observed cells n11, n10, n01, n00 and the expected
# sums of P11, a, b, the pair count and d P11 / d log psi at the previous
# association: an array [group, table, 9].
categorical_moments <- function(block, beta, model) {
    opt <- model$assoc_options
    if (!opt$structure %in% c("exchangeable", "unstructured"))
        return(list(tables = 0))
    q <- opt$q
    tm <- categorical_terms(block, beta, model, derivative = FALSE)
    r <- block$range
    y_all <- if (is.null(r)) block$y else block$y[r[1L]:r[2L]]
    cuts <- cut_pairs(q)
    n_cuts <- nrow(cuts)
    n_groups <- if (opt$structure == "exchangeable") 1L else length(opt$pair_names)
    tables <- array(0, c(n_groups, n_cuts, 9L))
    prev <- model$association$parameters
    for (bt in block$batches) {
        n <- bt$n
        K <- bt$k
        m <- n %/% q
        if (m < 2L)
            next
        mu <- matrix(tm$mu[bt$idx], K, n)
        y <- matrix(y_all[bt$idx], K, n)
        visits <- (bt$waves[, q * seq_len(m), drop = FALSE] - 1L) %/% q + 1L
        if (n_groups == 1L) {
            # the sums over the clusters of y_a y_b for every pair of
            # positions (exact: the indicators are 0 or 1), of y and of mu
            yy <- crossprod(y)
            ys <- colSums(y)
            ms <- colSums(mu)
        }
        for (late in 2:m) for (early in seq_len(late - 1L)) {
            # every cut-point pair of this pair of observations at once:
            # K x n_cuts matrices (the later observation's indicator a, the
            # earlier one's b)
            ja <- (late - 1L) * q + cuts[, 1L]
            jb <- (early - 1L) * q + cuts[, 2L]
            a <- mu[, ja, drop = FALSE]
            b <- mu[, jb, drop = FALSE]
            group <- if (n_groups > 1L) pair_index(visits[, early], visits[, late], opt$n_visits)
            # one odds ratio, or one per cluster (recycled along the columns)
            psi <- if (is.null(prev)) 1 else if (n_groups == 1L) exp(prev[[1L]]) else exp(prev[group])
            p11 <- plackett_p11(a, b, psi)
            d11 <- plackett_dp11(a, b, p11)
            if (n_groups == 1L) {
                s11 <- yy[cbind(ja, jb)]
                sa <- ys[ja]
                sb <- ys[jb]
                tables[1L, , ] <- tables[1L, , ] +
                    cbind(s11, sa - s11, sb - s11, K - sa - sb + s11, colSums(p11), ms[ja],
                          ms[jb], K, colSums(d11), deparse.level = 0)
            } else {
                ya <- y[, ja, drop = FALSE]
                yb <- y[, jb, drop = FALSE]
                n11 <- ya * yb
                s <- rowsum(cbind(n11, ya, yb, p11, a, b, d11, 1, deparse.level = 0), group,
                            reorder = FALSE)
                g <- as.integer(rownames(s))
                part <- function(i) s[, (i - 1L) * n_cuts + seq_len(n_cuts), drop = FALSE]
                s11 <- part(1L)
                sa <- part(2L)
                sb <- part(3L)
                count <- s[, 7L * n_cuts + 1L]
                add <- c(s11, sa - s11, sb - s11, count - sa - sb + s11, part(4L), part(5L),
                         part(6L), rep.int(count, n_cuts), part(7L))
                tables[g, , ] <- tables[g, , , drop = FALSE] + array(add, c(length(g), n_cuts, 9L))
            }
        }
    }
    list(tables = tables)
}

# The pooled log odds ratio of tables (rows: cells n11, n10, n01, n00) and
# its derivative when the cells move by d11 * (1, -1, -1, 1).
pooled_log_or <- function(cells, d11 = NULL) {
    inv <- 1 / cells
    w <- 1 / rowSums(inv)
    l <- log(cells[, 1L]) + log(cells[, 4L]) - log(cells[, 2L]) - log(cells[, 3L])
    L <- sum(w * l) / sum(w)
    if (is.null(d11))
        return(L)
    dl <- d11 * rowSums(inv)
    dw <- w * w * d11 * (inv[, 1L]^2 - inv[, 2L]^2 - inv[, 3L]^2 + inv[, 4L]^2)
    list(L = L, dL = (sum(dw * l) + sum(w * dl) - L * sum(dw)) / sum(w))
}

categorical_estimate <- function(sums, model) {
    opt <- model$assoc_options
    if (opt$structure == "independence")
        return(list(parameters = stats::setNames(numeric(0), character(0))))
    if (opt$structure == "fixed")
        return(list(parameters = c("log odds ratio" = opt$log_or)))
    tables <- sums$tables
    prev <- model$association$parameters
    n_groups <- dim(tables)[1L]
    out <- numeric(n_groups)
    used <- integer(n_groups)
    for (g in seq_len(n_groups)) {
        tb <- matrix(tables[g, , ], ncol = 9L)
        observed <- tb[, 1:4, drop = FALSE]
        keep <- rowSums(observed > 0) == 4L & tb[, 8L] > 0
        used[g] <- sum(keep)
        t0 <- if (is.null(prev)) 0 else prev[[g]]
        if (!any(keep)) {
            out[g] <- t0
            next
        }
        tb <- tb[keep, , drop = FALSE]
        crude <- pooled_log_or(tb[, 1:4, drop = FALSE])
        p11 <- tb[, 5L]
        expected <- cbind(p11, tb[, 6L] - p11, tb[, 7L] - p11, tb[, 8L] - tb[, 6L] - tb[, 7L] + p11)
        at <- pooled_log_or(expected, tb[, 9L])
        step <- (crude - at$L) / at$dL
        # a step of at most a factor e^3 in the odds ratio keeps the first
        # iterations, far from the answer, from overshooting
        out[g] <- t0 + max(-3, min(3, step))
    }
    names(out) <- if (opt$structure == "exchangeable") "log odds ratio" else opt$pair_names
    # tables is the number of 2 x 2 tables without an empty cell behind each
    # estimate: none, and the odds ratio stays where it started
    list(parameters = out, tables = stats::setNames(used, names(out)))
}

register_route("categorical", list(moments = categorical_moments,
                                    estimate = categorical_estimate,
                                    covariances = categorical_covariances,
                                    iterative = TRUE,
                                    # Plackett's probabilities at one odds
                                    # ratio need not make a covariance
                                    # matrix; an indefinite one gives
                                    # equations without a reliable root
                                    positive_definite = TRUE))
