# Categorical responses (ordinal() and nominal()) over shards: what the
# passes of a fit over shards add for them (shards.R, source-shards.R).
#
# The first pass learns the response's categories shard by shard: the
# levels each shard declares and the observations of positive weight in
# each, so that the levels of all shards together are those of a fit of
# the rows together, and a category without observations in any shard is
# refused by name. The design pass expands each shard's observations into
# indicator rows (categorical_expand(): q = C - 1 rows per observation, in
# category order, its visit w the wave (w - first visit) q + k of row k),
# with the categories and the first visit of all shards, so that every
# shard's rows are the rows a fit in memory would give them.
#
# The start values are those of the fit in memory (categorical_start()),
# from sums over the shards' indicator rows:
#   ordinal  the binomial GLM with the model's link on the stacked
#            cumulative indicators by the package's IRLS loop from the
#            means (w y + 1/2) / (w + 1) to a relative change of 1e-10;
#            when that fails, glm.fit()'s own iterations (its weighted least
#            squares step over the rows of positive weight, its stop when
#            the deviance changes by less than 1e-8 relative to |deviance|
#            + 0.1, its step halving); the marginal thresholds when those
#            fail or give thresholds that do not increase;
#   nominal  the effects at 0 and the intercepts log(p_k / p_1) of the
#            weighted counts of the categories.

# What a shard's model frame says of the response: its levels as the data
# declare them (a 0/1 or logical response has two), whether they come in
# the data's order, the observations of positive weight in each, and
# whether the shard has an offset other than 0.
categorical_scan <- function(mf, family, data_order) {
    weights <- as.vector(stats::model.weights(mf))
    check_weights(weights)
    y <- categorical_response_values(mf[[1L]], family)
    prior <- if (is.null(weights)) rep.int(1, nrow(mf)) else as.double(weights)
    offset <- stats::model.offset(mf)
    list(levels = levels(y), data_order = isTRUE(data_order),
         seen = tabulate(as.integer(y)[prior > 0], nlevels(y)),
         offset = !is.null(offset) && any(offset != 0))
}

# The categories of all shards from their scans (in shard order), checked
# as a fit in memory checks them: list(type, link, levels, q). `merge` puts
# the levels the shards declare in the order of the rows together
# (merge_levels()).
categorical_plan <- function(scans, family, merge) {
    type <- family$family
    per_shard <- lapply(scans, `[[`, "categorical")
    lev <- merge(lapply(per_shard, function(s)
        list(declared = s$levels, used = s$levels, data_order = s$data_order)))
    seen <- numeric(length(lev))
    for (s in per_shard) {
        at <- match(s$levels, lev)
        seen[at] <- seen[at] + s$seen
    }
    check_categories(lev, seen, type)
    if (type == "nominal" && any(vapply(per_shard, `[[`, NA, "offset")))
        gee_stop("an offset is not available with family = nominal(): each category has its own linear predictor; leave the offset out")
    list(type = type, link = family$link, levels = lev, q = length(lev) - 1L)
}

# One shard's observations as indicator rows, with the categories of the
# plan `ct` and the waves counted from the first visit of all shards
# (`first`; NULL without waves). Returns the indicator rows (x, y, offset,
# weights, id, waves), their row labels and categories, and the effects'
# design's names, contrasts and assignment.
categorical_shard_rows <- function(mf, X, offset, idv, visit, ct, first, rows) {
    weights <- as.vector(stats::model.weights(mf))
    prior <- if (is.null(weights)) rep.int(1, nrow(mf)) else as.double(weights)
    y <- categorical_response_values(mf[[1L]], list(family = ct$type))
    y <- factor(as.character(y), levels = ct$levels)
    if (!is.null(visit))
        check_categorical_waves(idv, visit, rows)
    X <- categorical_effects_design(X, ct$type)
    names_all <- categorical_coef_names(ct$type, ct$levels, colnames(X))
    rownames(X) <- rows
    ex <- categorical_expand(ct$type, y, X, offset, idv, prior, visit, names_all,
                             first = first)
    c(ex, list(rows = rownames(ex$x), category = rep.int(seq_len(ct$q), length(y)),
               columns = colnames(X), contrasts = attr(X, "contrasts"),
               assign = attr(X, "assign")))
}

# ---- start values ----------------------------------------------------------------

# The sums of one block of a shard for the start values at beta (NULL: at
# glm.fit()'s starting means): the deviance, X'WX and X'Wz of the weighted
# least squares step over the rows of positive weight, whether every linear
# predictor and mean is valid, and, by category, the weighted sum of the
# indicators and of the weights.
pass_categorical_start <- function(part, beta, link, q) {
    b <- part$block
    family <- stats::binomial(link = link)
    w <- b$weights
    y <- b$y
    if (is.null(beta)) {
        mu <- (w * y + 0.5) / (w + 1)
        eta <- family$linkfun(mu)
    } else {
        eta <- drop(b$x %*% beta) + b$offset
        mu <- family$linkinv(eta)
    }
    good <- w > 0
    mu_eta <- family$mu.eta(eta[good])
    z <- (eta - b$offset)[good] + (y - mu)[good] / mu_eta
    sw <- sqrt(w[good] * mu_eta^2 / family$variance(mu[good]))
    xw <- b$x[good, , drop = FALSE] * sw
    k <- part$category
    list(deviance = sum(family$dev.resids(y, mu, w)),
         xtwx = crossprod(xw), xtwz = crossprod(xw, z * sw),
         invalid = as.double(!(family$valideta(eta) && family$validmu(mu))),
         indicators = tabulate_weighted(k, w * y, q), weights = tabulate_weighted(k, w, q),
         total = sum(w))
}

tabulate_weighted <- function(k, v, q) vapply(seq_len(q), function(j) sum(v[k == j]), 0)

# The start values of the fit in memory (see the top of the file) from the
# sums that `sums_at(beta)` adds over the shards.
categorical_shard_start <- function(sums_at, type, q, link, columns, p,
                                    maxit = 25L, epsilon = 1e-8) {
    s <- sums_at(NULL)
    if (type == "nominal") {
        start <- numeric(p)
        at <- which(columns == "(Intercept)")
        if (length(at)) {
            base <- s$total / q - sum(s$indicators)
            start[(seq_len(q) - 1L) * length(columns) + at] <- log(s$indicators / base)
        }
        return(start)
    }
    s0 <- s
    marginal <- function()
        c(stats::make.link(link)$linkfun(s0$indicators / s0$weights), numeric(p - q))
    # the package's IRLS loop from glm.fit()'s starting means to 1e-10, as
    # categorical_glm_start() in memory
    coef <- irls_loop(function(coef) {
        s <- if (is.null(coef)) s0 else sums_at(coef)
        list(xtwx = s$xtwx, xtwz = s$xtwz,
             bad = as.double(!is.finite(sum(s$xtwx)) || !is.finite(sum(s$xtwz))))
    }, function(coef) sums_at(coef)$invalid == 0, maxit = 50L, epsilon = 1e-10)
    if (!is.character(coef))
        return(if (all(diff(coef[seq_len(q)]) > 0)) unname(coef) else marginal())
    # when it fails, glm.fit()'s own iterations, as the fit in memory falls
    # back to glm.fit()
    devold <- s$deviance
    coefold <- NULL
    coef <- NULL
    for (iter in seq_len(maxit)) {
        coef <- tryCatch(drop(solve(s$xtwx, s$xtwz)), error = function(e) NULL)
        if (is.null(coef) || any(!is.finite(coef)))
            return(marginal())
        s <- sums_at(coef)
        # glm.fit()'s step halving toward the previous coefficients
        halved <- 0L
        while (!is.finite(s$deviance) || s$invalid > 0) {
            if (is.null(coefold) || halved >= maxit)
                return(marginal())
            coef <- (coef + coefold) / 2
            s <- sums_at(coef)
            halved <- halved + 1L
        }
        if (abs(s$deviance - devold) / (abs(s$deviance) + 0.1) < epsilon)
            break
        devold <- s$deviance
        coefold <- coef
    }
    if (all(diff(coef[seq_len(q)]) > 0)) unname(coef) else marginal()
}

# ---- at the estimate -------------------------------------------------------------

# The sums QIC reads at the estimate: the multinomial log-likelihood
# sum_i w_i log P(Y_i = y_i) and the information of the independence
# model (the indicators' multinomial covariance, no association).
categorical_qic_sums <- function(block, beta, model) {
    q <- model$assoc_options$q
    tm <- categorical_terms(block, beta, model, derivative = FALSE)
    r <- block$range
    part <- function(v) if (is.null(r)) v else v[r[1L]:r[2L]]
    I <- matrix(part(block$y), q)
    M <- matrix(tm$mu, q)
    w <- matrix(part(block$weights), q)[1L, ]
    if (model$assoc_options$type == "ordinal") {
        P <- rbind(M, 1) - rbind(0, M)
        observed <- q + 1L - colSums(I)
    } else {
        P <- rbind(1 - colSums(M), M)
        observed <- 1L + drop(seq_len(q) %*% I)
    }
    p_obs <- P[cbind(observed, seq_along(observed))]
    independence <- model
    independence$assoc_options$structure <- "independence"
    list(quasi = sum(w[w > 0] * log(p_obs[w > 0])),
         omega = route_estimating(block, beta, NULL, independence)$info)
}

# ---- the rows of one shard under the fit -----------------------------------------

# The quantities per observation of one shard under a categorical fit: the
# model matrix, the response, the prior weights, the indicators' linear
# predictors (n x q), the category probabilities (n x C) and the indicators'
# residuals I - mu (n x q), as the fit in memory holds them.
categorical_rows_of <- function(object, mf, X, offset) {
    ct <- object$categorical
    q <- ct$q
    rows <- rownames(mf)
    weights <- as.vector(stats::model.weights(mf))
    prior <- if (is.null(weights)) rep.int(1, nrow(mf)) else as.double(weights)
    y <- categorical_response_values(mf[[1L]], object$family)
    y <- factor(as.character(y), levels = ct$levels, ordered = ct$type == "ordinal")
    ex <- categorical_expand(ct$type, y, categorical_effects_design(X, ct$type), offset,
                             rep.int(1L, nrow(X)), prior, NULL, names(object$coefficients))
    eta <- drop(ex$x %*% object$coefficients) + ex$offset
    pr <- categorical_probabilities(eta, ct$type, ct$link, ct$levels)
    linear_names <- if (ct$type == "ordinal") ct$thresholds else ct$levels[-1L]
    dimnames(pr$probabilities) <- list(rows, ct$levels)
    dimnames(pr$linear) <- list(rows, linear_names)
    residuals <- matrix(ex$y, ncol = q, byrow = TRUE) -
        (if (ct$type == "ordinal") t(apply(pr$probabilities, 1L, cumsum))[, seq_len(q), drop = FALSE]
         else pr$probabilities[, -1L, drop = FALSE])
    dimnames(residuals) <- list(rows, linear_names)
    list(mf = mf, X = X, y = stats::setNames(y, rows), weights = stats::setNames(prior, rows),
         eta = pr$linear, probabilities = pr$probabilities, residuals = residuals)
}
