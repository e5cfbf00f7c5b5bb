# The continuous-time exponential working correlation (corstr =
# "exponential" with `time`): corr(j, k) = rho^|t_j - t_k| for two rows of
# a cluster at times t_j and t_k, an autoregressive correlation of order 1
# in continuous time. It depends on the gaps |t_j - t_k| alone, so the order
# of a cluster's rows does not matter, and visits need not be equally spaced.
#
# Moment estimator: with the pairs j < k of every cluster, d_jk = |t_j - t_k|
# > 0 and the Pearson residuals e~, rho in [0, 1) solves
#     sum_pairs rho^d_jk = sum_pairs e~_j e~_k / phi,   phi = sum e~^2 / (N - p),
# whose left side increases from 0 (rho = 0) to the number of pairs
# (rho -> 1). A sum of products at or below 0 gives rho = 0; one at or
# above the number of pairs has no solution below 1 and stops the fit.

# The Pearson sums every fit reads (as pass_moments() forms them) for the
# blocks of a route, and the block's terms at beta.
route_pearson_sums <- function(block, beta, model) {
    tm <- block_terms(block, beta, model, derivative = FALSE)
    check_divergence(block, tm$mu, model)
    out <- list(sum_sq = 0, sum_sq_per_size = 0, n_multi = 0,
                pair_sum = 0, pair_count = 0, pair_mean_sum = 0,
                n_obs = sum(block$sizes), n_clusters = sum(block$sizes > 0L))
    none <- list(waves = FALSE, lags = FALSE)
    for (bt in block$batches)
        out <- batch_moments(out, tm$e[bt$idx], bt, none, 0L, 0L)
    list(sums = out, e = tm$e)
}

# The moment sums of the exponential structure: the Pearson sums, the sum of
# the products e~_j e~_k over the pairs j < k (cross_sum) and the tally of
# the pairs' gaps.
exponential_moments <- function(block, beta, model) {
    ps <- route_pearson_sums(block, beta, model)
    out <- ps$sums
    time <- block_extra(block, "time")
    # times read shard by shard are checked here (in memory, before the fit)
    if (!is.numeric(time) || any(!is.finite(time)))
        gee_stop("argument 'time' must hold finite numbers for every row")
    cross <- 0
    gaps <- list()
    for (bt in block$batches) {
        n <- bt$n
        if (n < 2L)
            next
        E <- matrix(ps$e[bt$idx], bt$k, n)
        Tm <- matrix(time[bt$idx], bt$k, n)
        for (a in seq_len(n - 1L)) {
            later <- (a + 1L):n
            cross <- cross + sum(E[, a] * E[, later, drop = FALSE])
            gaps[[length(gaps) + 1L]] <- abs(Tm[, later, drop = FALSE] - Tm[, a])
        }
    }
    tie <- vapply(gaps, function(g) any(g == 0), NA)
    if (any(tie))
        gee_stop("argument 'time' must be distinct within each cluster, but a cluster has two rows at one time: under corstr = \"exponential\" they would have correlation 1")
    out$cross_sum <- cross
    out$gaps <- tally_of(as.vector(unlist(gaps, use.names = FALSE)))
    out
}

# rho from the summed moments (or the fixed association of the model).
exponential_estimate <- function(sums, model) {
    fixed <- model$assoc_options$fixed
    if (!is.null(fixed))
        return(list(parameters = c(rho = unname(fixed[["rho"]]))))
    phi <- sums$sum_sq / (sums$n_obs - model$n_coef)
    n_pairs <- sum(sums$gaps$count)
    if (!n_pairs)
        gee_stop("corstr = \"exponential\" estimates rho from the pairs of rows within clusters, but every cluster has a single row; use \"independence\"")
    target <- sums$cross_sum / phi
    if (!is.finite(target))
        return(list(parameters = c(rho = NaN)))
    # the gaps' tallies of the blocks side by side: a gap may come more than
    # once, which the sums of the equation do not mind
    rho <- solve_exponential(sums$gaps$key, sums$gaps$count, target)
    if (rho >= 1)
        gee_stop(sprintf("the moment equation of corstr = \"exponential\" has no solution below 1: the residual products of the %s pairs of rows sum to %s times the scale, at least the number of pairs, so rho would be 1 and the working correlation singular. The fit is not kept; check the family's variance function, or the units of 'time' (a correlation that hardly decays over the gaps observed), or use \"exchangeable\"",
                         format(n_pairs, big.mark = ""), format(target, digits = 4L)))
    list(parameters = c(rho = rho))
}

# The rho in [0, 1) with sum_g count_g rho^gap_g = target (gaps > 0, in any
# order, a gap possibly more than once): 0 when
# target <= 0, 1 when target >= sum(count) (no solution below 1), else by
# Newton steps on the increasing left side, kept inside a shrinking bracket
# by bisection, to machine precision.
solve_exponential <- function(gap, count, target, coarse_start = TRUE) {
    if (target <= 0)
        return(0)
    if (target >= sum(count))
        return(1)
    lo <- 0
    hi <- 1
    rho <- if (coarse_start && length(gap) > 4000L) {
               # many gaps: the root for an even sample of 2000 of them (the
               # target scaled to their share of the pairs) is close, and a
               # few Newton steps over every gap finish from there
               pick <- unique(round(seq(1, length(gap), length.out = 2000L)))
               solve_exponential(gap[pick], count[pick],
                                 target * sum(count[pick]) / sum(count), coarse_start = FALSE)
           } else
               # where a single gap at the mean gap would put rho
               (target / sum(count))^(1 / (sum(gap * count) / sum(count)))
    if (!(rho > lo && rho < hi))
        rho <- 0.5
    for (it in seq_len(200L)) {
        # rho^gap as exp(gap log rho), several times faster than pow()
        pw <- exp(gap * log(rho))
        f <- sum(count * pw) - target
        if (f > 0) hi <- rho else lo <- rho
        if (f == 0 || hi - lo <= 2 * .Machine$double.eps * hi)
            break
        slope <- sum(count * gap * pw) / rho
        step <- f / slope
        nxt <- rho - step
        if (!is.finite(nxt) || nxt <= lo || nxt >= hi)
            nxt <- (lo + hi) / 2
        if (abs(nxt - rho) <= 4 * .Machine$double.eps * rho) {
            rho <- nxt
            break
        }
        rho <- nxt
    }
    rho
}

# The working correlation of each cluster of the block: rho^|t_a - t_c|.
exponential_covariances <- function(block, beta, assoc, model) {
    terms <- block_terms(block, beta, model)
    rho <- assoc$parameters[["rho"]]
    time <- block_extra(block, "time")
    cov <- lapply(block$batches, function(bt) {
        n <- bt$n
        Tm <- matrix(time[bt$idx], bt$k, n)
        out <- vector("list", n * n)
        for (a in seq_len(n)) {
            out[[(a - 1L) * n + a]] <- rep.int(1, bt$k)
            for (c in seq_len(a - 1L))
                out[[(c - 1L) * n + a]] <- out[[(a - 1L) * n + c]] <-
                    exp(abs(Tm[, a] - Tm[, c]) * log(rho))
        }
        out
    })
    list(terms = terms, cov = cov)
}

register_route("exponential", list(moments = exponential_moments,
                                    estimate = exponential_estimate,
                                    covariances = exponential_covariances,
                                    display = function(assoc, model) NULL))
