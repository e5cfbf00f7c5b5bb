# Alternating logistic regressions (Carey, Zeger and Diggle, Biometrika 1993)
# on the cluster route: binary responses whose pairwise association is a log
# odds ratio linear in pair covariates,
#   log psi_jk = z_jk' gamma,
# with z_jk built from row variables (pair_covariates(), general-alr-pairs.R).
#
# Mean model. The working covariance of cluster i is the covariance of its
# binary responses: Var(Y_j) = mu_j (1 - mu_j), Cov(Y_j, Y_k) = nu_jk - mu_j mu_k
# with nu_jk = P(Y_j = 1, Y_k = 1) from the odds ratio by Plackett's formula
#   nu = (1 + (a + b)(psi - 1) - S) / (2 (psi - 1)),
#   S = sqrt((1 + (a + b)(psi - 1))^2 + 4 psi (1 - psi) a b),   a = mu_j, b = mu_k.
# In the Pearson-scaled terms of block_terms() the route gives the working
# correlation R_jk = (nu_jk - mu_j mu_k) / sqrt(v_j v_k), v = mu (1 - mu), so
# the scale stays 1 (fixed by model_options()).
#
# Association model. For every ordered pair (j, k) of a cluster
#   logit P(Y_j = 1 | Y_k = y_k) = z_jk' gamma y_k + o_jk,
#   o_jk = log((mu_j - nu_jk) / (1 - mu_j - mu_k + nu_jk)),
# a logistic regression of Y_j on z_jk y_k with offset o_jk. Each iteration of
# the engine takes one scoring step of it at the association in force
# (model$association) and the current means:
#   gamma <- gamma + J^{-1} s,  s = sum z_jk y_k (y_j - zeta_jk),
#   J = sum z_jk z_jk' y_k zeta_jk (1 - zeta_jk) (1 + c_jk),
# both additive over clusters (the moments pass), then one GEE step of the
# mean model at the new gamma: the two estimating equations alternate.
# J is -ds/dgamma with the offsets' dependence on gamma included:
#   d o_jk / d gamma = c_jk z_jk,
#   c_jk = -q_jk (1 / (mu_j - nu_jk) + 1 / (1 - mu_j - mu_k + nu_jk)),
#   q = d nu / d log psi = psi (a - nu)(b - nu) / (1 - a - b + 2 nu + psi (a + b - 2 nu)),
# (implicit differentiation of nu (1 - a - b + nu) = psi (a - nu)(b - nu)).
# The Fisher information of the logistic regression with the offsets held
# fixed (c = 0) has the same root but, being larger by about 1 / (1 - mu_k)
# (c = -mu_k at psi = 1), steps short of it and converges only linearly at a
# rate near the means; it is the step taken when J is not positive definite.

# P(Y_j = 1, Y_k = 1) of two binary responses with means a and b and odds
# ratio psi, by Plackett's formula written as 2 psi a b / (B + S): the same
# number, without the cancellation of the usual form near psi = 1 (B + S > 0
# for every psi > 0).
plackett_nu <- function(a, b, psi) {
    B <- 1 + (a + b) * (psi - 1)
    S <- sqrt(B * B + 4 * psi * (1 - psi) * a * b)
    2 * psi * a * b / (B + S)
}

# The unordered pairs (a < c) of positions of a cluster of n rows.
position_pairs <- function(n) {
    at <- which(upper.tri(diag(n)), arr.ind = TRUE)
    list(a = at[, 1L], c = at[, 2L])
}

# The pair covariates of a batch's pairs: one K x P matrix per parameter,
# NULL for the intercept (a covariate of 1 for every pair, never formed),
# from the row variables of the block (pairs_model as pair_covariates() gives it).
alr_pair_design <- function(block, bt, pp, pairs_model) {
    lapply(seq_along(pairs_model$kind), function(t) {
        if (pairs_model$kind[t] == "intercept")
            return(NULL)
        v <- block_extra(block, pairs_model$variable[t])[bt$idx]
        dim(v) <- c(bt$k, bt$n)
        switch(pairs_model$kind[t],
               same = (v[, pp$a, drop = FALSE] == v[, pp$c, drop = FALSE]) + 0,
               gap = abs(v[, pp$a, drop = FALSE] - v[, pp$c, drop = FALSE]))
    })
}

# z' gamma summed over the covariates (Z as alr_pair_design() gives it): a
# number when the model is the intercept alone, else a K x P matrix.
alr_linear <- function(Z, gamma) {
    lor <- 0
    for (t in seq_along(Z))
        lor <- if (is.null(Z[[t]])) lor + gamma[[t]] else lor + Z[[t]] * gamma[[t]]
    lor
}

# The pieces of a batch's pairs at the means mu (the block's rows) and the
# log odds ratio parameters gamma: the means a and b of both members of each
# pair (K x P), its pair covariates, log psi, nu = P(Y_a = 1, Y_c = 1) and the
# other cells of the pair's table, a - nu, b - nu and 1 - a - b + nu. The
# range of nu is checked: max(0, a + b - 1) < nu < min(a, b), strictly, or
# the offsets are not finite.
alr_batch_pairs <- function(block, bt, mu, gamma, pairs_model) {
    pp <- position_pairs(bt$n)
    Mu <- mu[bt$idx]
    dim(Mu) <- c(bt$k, bt$n)
    Ma <- Mu[, pp$a, drop = FALSE]
    Mc <- Mu[, pp$c, drop = FALSE]
    Z <- alr_pair_design(block, bt, pp, pairs_model)
    lor <- alr_linear(Z, gamma)
    nu <- plackett_nu(Ma, Mc, exp(lor))
    am <- Ma - nu
    cm <- Mc - nu
    d <- 1 - Ma - cm
    # min() is NaN when any is, and the test then fails as it should
    if (!isTRUE(min(nu, am, cm, d) > 0))
        gee_stop(sprintf("corstr = \"alr\": at the log odds ratios (%s) a pair's probability P(Y_j = 1, Y_k = 1) from Plackett's formula is at the bound of its range given the two means, so the pairwise logistic regression has no finite offset: the odds ratios or the means are diverging; try a simpler 'pairs' formula or mean model",
                         paste(sprintf("%s = %s", pairs_model$label, format(gamma, digits = 4L)),
                               collapse = ", ")))
    list(pairs = pp, Ma = Ma, Mc = Mc, Z = Z, lor = lor, nu = nu, am = am, cm = cm, d = d)
}

# The responses of an ALR fit must be binary, one trial a row.
check_alr_rows <- function(y, w) {
    # rows of weight 0 are looked at only when a row breaks a rule
    if (!all(y == 0 | y == 1) && any(y != 0 & y != 1 & w > 0))
        gee_stop("corstr = \"alr\" models binary responses: the response must be 0 or 1 (a factor or logical with two values), one trial per row, not proportions of several trials")
    if (!all(w == 1) && any(w != 1 & w > 0))
        gee_stop("corstr = \"alr\" models binary responses, one trial per row: the prior weights must be 1 (or 0 to leave a row out)")
}

# The association in force: the previous iteration's, or gamma = 0
# (independence, psi = 1) before the first.
alr_current <- function(model) {
    pairs_model <- model$assoc_options$pairs
    gamma <- model$association$parameters
    if (is.null(gamma)) stats::setNames(numeric(length(pairs_model$label)), pairs_model$label) else gamma
}

# The conditional-logistic pieces of the ordered pairs of a batch. The
# regression of Y_a on z y_c with offset o_ac has fitted probability
#   zeta_ac = P(Y_a = 1 | Y_c = y_c) = nu / b (y_c = 1), (a - nu) / (1 - b) (y_c = 0),
# and every term of its score and derivatives carries the factor y_c, so only
# zeta_ac = nu / b is formed (no logarithm or logistic function). Summed over
# both directions of each pair:
#   r  = y_c (y_a - nu / b) + y_a (y_c - nu / a)                the residuals,
#   w  = y_c (nu / b)(1 - nu / b) + y_a (nu / a)(1 - nu / a)     the Fisher weights,
#   wj = q (y_c / b + y_a / a)                                   the weights of -ds/dgamma,
# the last being zeta (1 - zeta)(1 + c) of the offsets' dependence on gamma,
# which at zeta = nu / b reduces to q / b.
alr_pair_residuals <- function(bp, Y) {
    Ya <- Y[, bp$pairs$a, drop = FALSE]
    Yc <- Y[, bp$pairs$c, drop = FALSE]
    ta <- bp$nu / bp$Mc
    tc <- bp$nu / bp$Ma
    psi <- exp(bp$lor)
    q <- psi * bp$am * bp$cm / (bp$d + bp$nu + psi * (bp$am + bp$cm))
    list(r = Yc * (Ya - ta) + Ya * (Yc - tc),
         w = Yc * (ta * (1 - ta)) + Ya * (tc * (1 - tc)),
         wj = q * (Yc / bp$Mc + Ya / bp$Ma))
}

# The sum of z_t z_u h over the pairs (z NULL: the intercept's 1).
alr_pair_sum <- function(zt, zu, h) {
    if (!is.null(zt))
        h <- zt * h
    if (!is.null(zu))
        h <- zu * h
    sum(h)
}

# The moments pass: the score, information and derivative of one scoring step of
# the pairwise logistic regression, summed over the block's pairs.
alr_moments <- function(block, beta, model) {
    tm <- block_terms(block, beta, model, derivative = FALSE)
    check_divergence(block, tm$mu, model)
    r <- block$range
    part <- function(v) if (is.null(r)) v else v[r[1L]:r[2L]]
    y <- part(block$y)
    check_alr_rows(y, part(block$weights))
    pairs_model <- model$assoc_options$pairs
    gamma <- alr_current(model)
    q <- length(gamma)
    score <- numeric(q)
    info <- jac <- matrix(0, q, q)
    n_pairs <- 0
    for (bt in block$batches) {
        if (bt$n < 2L)
            next
        bp <- alr_batch_pairs(block, bt, tm$mu, gamma, pairs_model)
        Y <- y[bt$idx]
        dim(Y) <- c(bt$k, bt$n)
        res <- alr_pair_residuals(bp, Y)
        for (t in seq_len(q)) {
            score[t] <- score[t] + alr_pair_sum(bp$Z[[t]], NULL, res$r)
            for (u in seq_len(t)) {
                info[t, u] <- info[u, t] <- info[t, u] + alr_pair_sum(bp$Z[[t]], bp$Z[[u]], res$w)
                jac[t, u] <- jac[u, t] <- jac[t, u] + alr_pair_sum(bp$Z[[t]], bp$Z[[u]], res$wj)
            }
        }
        n_pairs <- n_pairs + length(bp$nu)
    }
    list(alr_score = score, alr_info = info, alr_jacobian = jac, alr_pairs = n_pairs)
}

# One scoring step of gamma from the summed sums (Newton with J, else Fisher).
alr_estimate <- function(sums, model) {
    gamma <- alr_current(model)
    if (!sums$alr_pairs)
        gee_stop("corstr = \"alr\" estimates the odds ratios of pairs of rows of a cluster, but every cluster has a single row: use corstr = \"independence\"")
    newton <- !inherits(tryCatch(chol(sums$alr_jacobian), error = function(e) e), "error")
    step <- tryCatch(solve(if (newton) sums$alr_jacobian else sums$alr_info, sums$alr_score),
                     error = function(e) NULL)
    if (is.null(step))
        gee_stop(sprintf("corstr = \"alr\": the log odds ratio model (%s) is not identified by these data: its information over the pairs of rows is singular (a pair covariate that does not vary over the pairs with a response of 1, or too few such pairs)",
                         paste(model$assoc_options$pairs$label, collapse = ", ")))
    list(parameters = gamma + drop(step), pairs = model$assoc_options$pairs,
         information = sums$alr_info)
}

# The mean model's terms (Pearson-scaled) and each cluster's working
# correlation (nu_jk - mu_j mu_k) / sqrt(v_j v_k); with keep_pairs, also the
# pieces of each batch's pairs (alr_batch_pairs(); NULL for a batch of
# single rows), which the pairwise scores at the same (beta, gamma) reuse.
alr_covariances <- function(block, beta, assoc, model, keep_pairs = FALSE) {
    terms <- block_terms(block, beta, model)
    root_v <- sqrt(model$family$variance(terms$mu))
    pairs_model <- model$assoc_options$pairs
    pairs <- vector("list", length(block$batches))
    cov <- vector("list", length(block$batches))
    for (b in seq_along(block$batches)) {
        bt <- block$batches[[b]]
        n <- bt$n
        out <- vector("list", n * n)
        one <- rep.int(1, bt$k)
        for (a in seq_len(n))
            out[[(a - 1L) * n + a]] <- one
        if (n > 1L) {
            bp <- alr_batch_pairs(block, bt, terms$mu, assoc$parameters, pairs_model)
            S <- root_v[bt$idx]
            dim(S) <- c(bt$k, n)
            corr <- (bp$nu - bp$Ma * bp$Mc) /
                (S[, bp$pairs$a, drop = FALSE] * S[, bp$pairs$c, drop = FALSE])
            for (s in seq_along(bp$pairs$a)) {
                a <- bp$pairs$a[s]
                c <- bp$pairs$c[s]
                out[[(c - 1L) * n + a]] <- out[[(a - 1L) * n + c]] <- corr[, s]
            }
            if (keep_pairs)
                pairs[b] <- list(bp)
        }
        cov[[b]] <- out
    }
    list(terms = terms, cov = cov, pairs = if (keep_pairs) pairs)
}

# The route of corstr = "alr". Its working correlation differs from cluster
# to cluster (it depends on the means), so no matrix is shown; its
# association is iterated, so the fit converges when it has settled too.
register_route("alr", list(moments = alr_moments, estimate = alr_estimate,
                           covariances = alr_covariances,
                           display = function(assoc, model) NULL, iterative = TRUE))

# One line on the association of an ALR fit: its log odds ratio model and
# estimates.
describe_alr <- function(assoc) {
    gamma <- assoc$parameters
    sprintf("alternating logistic regressions, log odds ratio ~ %s: %s",
            paste(sub("^\\(Intercept\\)$", "1", names(gamma)), collapse = " + "),
            paste(sprintf("%s %s", names(gamma), format(gamma, digits = 4L)), collapse = ", "))
}
