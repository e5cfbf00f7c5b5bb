# The terms of a block that every pass reads, the passes of the wave route
# and those of the cluster route alike (general-passes.R,
# general-cluster-route.R and the routes' own files): the Pearson-scaled
# means, residuals and derivatives at beta, the binomial divergence guard,
# and a block's row variables.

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

# A row variable of a block (a cluster's times, inner groups ...), its part
# of the whole vector when the block refers to a range of rows.
block_extra <- function(block, name) {
    v <- block$extra[[name]]
    r <- block$range
    if (is.null(r) || is.null(v)) v else v[r[1L]:r[2L]]
}
