# The fit of a categorical response (family = ordinal() or nominal()) from
# gee()'s model frame: the response checked, the data expanded into indicator
# rows (categorical-expand.R), the fit driver run on them as arrays in memory
# on the general engine's "categorical" route (general-route-categorical.R),
# and the fit described again observation by observation.
#
# The fit object, class c("gee_categorical", "gee"), holds what a "gee" fit
# holds, with these meanings:
#   coefficients     ordinal: the thresholds zeta_1..zeta_q ("A|B", ...)
#                    then the effects beta (named as the model matrix's
#                    columns, without an intercept); nominal: beta_k for
#                    k = 2..C, "level:column", grouped by level
#   naive.cov, robust.cov   the model-based (scale 1) and sandwich covariances
#   scale            1, scale.fixed TRUE
#   working.correlation NULL (the association is an odds ratio)
#   association      list(parameters = the log odds ratios, named; empty
#                    under independence; NA for a pair of waves that no
#                    cluster has; odds.ratio = their exponentials)
#   corstr           "independence", "exchangeable", "unstructured", "fixed"
#   categorical      list(type = "ordinal" / "nominal", link, levels,
#                    thresholds = the threshold names (ordinal), effects =
#                    the effect names, q = number of indicators)
#   fitted.values    n x C matrix of fitted category probabilities (rows
#                    the observations, columns the levels)
#   linear.predictors n x q matrix of the indicators' linear predictors
#                    (zeta_k - x'beta - offset, or x'beta_k)
#   residuals        n x q matrix of the indicators' residuals I - mu
#   y                the response, a factor; prior.weights, offset, id,
#                    cluster, waves: one per observation
#   cluster.sizes    observations of positive weight per cluster
#   cluster.scores, cluster.info, information   per-cluster scores U_i,
#                    information H_i (by columns) and their sum
#   family           the ordinal() or nominal() object; variance "multinomial"
# and the usual call, formula, terms, contrasts, xlevels, na.action, model,
# x (the model matrix as given to the effects).

fit_categorical <- function(mf, X, idv, visit, offset, family, corstr, M, corr.matrix, scale,
                            start, control, clusters, group.clusters, env) {
    type <- family$family
    y_raw <- mf[[1L]]
    weights <- as.vector(stats::model.weights(mf))
    check_weights(weights)
    prior <- if (is.null(weights)) rep.int(1, nrow(mf)) else as.double(weights)
    y <- categorical_response(y_raw, family, prior)
    lev <- levels(y)
    q <- length(lev) - 1L
    structure <- categorical_structure(corstr, family, corr.matrix, scale)
    if (type == "nominal" && any(offset != 0))
        gee_stop("an offset is not available with family = nominal(): each category has its own linear predictor; leave the offset out")
    # the thresholds stand for the intercept
    X <- categorical_effects_design(X, type)
    names_all <- categorical_coef_names(type, lev, colnames(X))
    if (!is.null(visit))
        check_categorical_waves(idv, visit, rownames(mf))
    n_visits <- if (is.null(visit)) max(tabulate(match(idv, unique(idv))))
                else max(visit) - min(visit) + 1
    opt <- categorical_options(family, structure, q, n_visits, if (is.null(visit)) 1 else min(visit),
                               control, clusters, group.clusters, env)
    # the checks that name rows, on the observations (the indicator rows
    # are not named)
    check_finite_design(X, rownames(mf))
    cluster_layout(idv, NULL, opt$clusters, rownames(mf))
    ex <- categorical_expand(type, y, X, offset, idv, prior, visit, names_all)
    check_categorical_start(start, type, q, names_all)
    if (is.null(start))
        start <- categorical_start(type, ex, X, q, family$link)
    # the fit object reads only the effects' names and the attributes of
    # their model matrix: its rows go before the fit
    X <- structure(X[0L, , drop = FALSE], assign = attr(X, "assign"),
                   contrasts = attr(X, "contrasts"))
    fit <- with_categorical_covariance_message(
        fit_model(memory_source(ex$x, ex$y, ex$id, ex$weights, ex$offset, ex$waves), opt, start))
    # the driver's linear predictor is the indicators' one, x_e'theta + offset_e
    fit$categorical_pieces <- list(X = X, y = y, prior = prior, offset = offset, idv = idv,
                                   visit = visit, expanded_eta = unname(fit$linear.predictors),
                                   structure = structure, family = family)
    # categorical_object() describes the fit observation by observation:
    # the driver's vectors over the indicator rows go now
    fit$linear.predictors <- fit$fitted.values <- fit$residuals <- NULL
    fit$y <- fit$prior.weights <- fit$offset <- fit$id <- fit$wave.index <- fit$engine.order <- NULL
    fit$cluster <- fit$cluster[seq.int(1L, length(fit$cluster), by = q)]
    # the indicator rows (the design alone is n q (q + p) numbers) are
    # garbage now, but old: only a full collection returns them, before the
    # fit object is made
    rm(ex)
    gc(verbose = FALSE)
    fit
}

# The driver's options of a categorical fit: the route "categorical" with
# the binomial family of the model's link on the indicators, and the
# settings of the association (general-route-categorical.R). Visits are
# counted from `first`.
categorical_options <- function(family, structure, q, n_visits, first, control, clusters,
                                group.clusters, env) {
    type <- family$family
    pairs <- if (n_visits > 1) utils::combn(n_visits, 2L)
    opt <- model_options(stats::binomial(link = family$link), "independence", 1, NULL, 1,
                         "pooled", control, clusters, group.clusters, env)
    opt$route <- "categorical"
    opt$categorical <- type
    opt$variance <- "multinomial"
    opt$assoc_options <- list(
        type = type, q = q, structure = structure,
        log_or = if (structure == "fixed") log(family$odds.ratio),
        n_visits = n_visits,
        pair_names = if (!is.null(pairs))
            paste("waves", pairs[1L, ] + first - 1, pairs[2L, ] + first - 1))
    opt
}

# Start values given for an ordinal model: the thresholds first, increasing.
check_categorical_start <- function(start, type, q, names_all) {
    if (type == "ordinal" && q > 1L && is.numeric(start) && length(start) == length(names_all) &&
        all(is.finite(start)) && any(!(diff(start[seq_len(q)]) > 0)))
        gee_stop(sprintf("argument 'start': its first %d values are the thresholds (%s) and must increase",
                         q, paste(names_all[seq_len(q)], collapse = ", ")))
    invisible()
}

# The fit, its stop at an indefinite working covariance said in the
# model's terms.
with_categorical_covariance_message <- function(expr)
    tryCatch(expr, error = function(e) {
        if (!startsWith(conditionMessage(e), "gee: the working covariance of a cluster"))
            stop(e)
        # Plackett's joint probabilities at one odds ratio for every pair
        # of indicators need not form a joint distribution of the whole
        # indicator vectors
        gee_stop("gee: the working covariance of the indicators of some cluster is not positive definite at the current global odds ratio: one odds ratio for every pair of indicators need not give a joint distribution of the cluster's observations (most often with a nominal response whose categories are far from equally likely); use corstr = \"independence\", or an odds ratio nearer 1 with corstr = \"fixed\"")
    })

# The structure of the association: "independence", "exchangeable",
# "unstructured" (a log odds ratio per pair of visits) or "fixed" (the
# family's odds.ratio); the arguments of the correlation structures refused
# or noted.
categorical_structure <- function(corstr, family, corr.matrix, scale) {
    type <- family$family
    corstr <- match_structure_name(corstr, "corstr")
    allowed <- c("independence", "exchangeable", "unstructured", "fixed")
    if (!corstr %in% allowed)
        gee_stop(sprintf("corstr = \"%s\" is not available with family = %s(): the association between the observations of a cluster is a global odds ratio, with corstr \"independence\", \"exchangeable\" (one odds ratio), \"unstructured\" (one per pair of waves) or \"fixed\" (the odds ratio given as %s(odds.ratio = ))",
                         corstr, type, type))
    if (corstr == "fixed" && is.null(family$odds.ratio))
        gee_stop(sprintf("corstr = \"fixed\" with family = %s() needs the odds ratio: give it in the family, for example family = %s(odds.ratio = 2)",
                         type, type))
    if (corstr != "fixed" && !is.null(family$odds.ratio))
        warning(sprintf("argument 'odds.ratio' of %s() is ignored with corstr = \"%s\"; it is used only with corstr = \"fixed\"",
                        type, corstr), call. = FALSE)
    if (!is.null(corr.matrix))
        gee_stop(sprintf("argument 'corr.matrix' does not apply to family = %s(): the association is an odds ratio; give a fixed one as %s(odds.ratio = ) with corstr = \"fixed\"",
                         type, type))
    if (!is.null(scale))
        gee_stop(sprintf("argument 'scale' does not apply to family = %s(): the scale of a categorical response is 1, its variance the multinomial one",
                         type))
    corstr
}

# Start values. Ordinal: the binomial GLM with the model's link on the
# stacked cumulative indicators (its design is the model's, (e_k, -x)),
# whose thresholds are increasing; it is fitted by the package's IRLS loop
# (irls_loop()) on normal equations summed over the observations
# (categorical_glm_start()), glm.fit() when that fails.
# Nominal: the effects at zero with the intercepts log(p_k / p_1) of the
# observed proportions.
categorical_start <- function(type, ex, X, q, link) {
    columns <- colnames(X)
    p <- ncol(ex$x)
    if (type == "ordinal") {
        family <- stats::binomial(link = link)
        b <- categorical_glm_start(ex, X, family)
        if (is.character(b)) {
            fit <- tryCatch(suppressWarnings(
                stats::glm.fit(ex$x, ex$y, weights = ex$weights, offset = ex$offset,
                               family = family)),
                error = function(e) NULL)
            b <- if (!is.null(fit)) fit$coefficients
        }
        if (!is.null(b) && all(is.finite(b)) && all(diff(b[seq_len(q)]) > 0))
            return(unname(b))
        # the thresholds of the marginal proportions, no effects
        cum <- vapply(seq_len(q), function(k)
            sum(ex$weights * ex$y * (seq_along(ex$y) %% q == k %% q)) /
                sum(ex$weights * (seq_along(ex$y) %% q == k %% q)), 0)
        return(c(stats::make.link(link)$linkfun(cum), numeric(p - q)))
    }
    start <- numeric(p)
    at <- which(columns == "(Intercept)")
    if (length(at)) {
        share <- vapply(seq_len(q), function(k)
            sum(ex$weights * ex$y * (seq_along(ex$y) %% q == k %% q)), 0)
        base <- sum(ex$weights) / q - sum(share)
        start[(seq_len(q) - 1L) * length(columns) + at] <- log(share / base)
    }
    start
}

# The binomial GLM of the indicator rows by IRLS from the means
# (w y + 1/2) / (w + 1) of binomial()'s initialization, until no coefficient
# moves by more than 1e-10 of its size: Fisher scoring converges fast, so
# the result is the GLM's maximum to rounding. The normal equations are
# summed over the observations, not the indicator rows: with the IRLS
# weights W (q x n, indicator k of observation i) and working responses Z,
# the design (e_k, -x_i) gives
#   X'WX = [diag(sum_i W_ki)   -W X ;  -X'W'   X' diag(sum_k W_ki) X]
#   X'Wz = [sum_i W_ki Z_ki ;  -X' (sum_k W_ki Z_ki)]
# with X the n x p model matrix of the effects, so no weighted copy of the
# indicator rows' design is made. Returns the coefficients or the reason
# for failing.
categorical_glm_start <- function(ex, X, family) {
    q <- ncol(ex$x) - ncol(X)
    mustart <- (ex$weights * ex$y + 0.5) / (ex$weights + 1)
    eta_at <- function(coef) drop(ex$x %*% coef) + ex$offset
    irls_loop(function(coef) {
        eta <- if (is.null(coef)) family$linkfun(mustart) else eta_at(coef)
        mu <- family$linkinv(eta)
        mu_eta <- family$mu.eta(eta)
        w <- suppressWarnings(mu_eta * mu_eta / family$variance(mu)) * ex$weights
        wz <- ((eta - ex$offset) + (ex$y - mu) / mu_eta) * w
        if (!is.finite(sum(w)) || !is.finite(sum(wz)))
            return(list(bad = 1))
        W <- matrix(w, q)
        WZ <- matrix(wz, q)
        wx <- W %*% X
        list(xtwx = rbind(cbind(diag(rowSums(W), q), -wx),
                          cbind(-t(wx), crossprod(X * colSums(W), X))),
             xtwz = c(rowSums(WZ), -crossprod(X, colSums(WZ))), bad = 0)
    }, function(coef) {
        eta <- eta_at(coef)
        isTRUE(family$validmu(family$linkinv(eta))) && isTRUE(family$valideta(eta))
    }, maxit = 50L, epsilon = 1e-10)
}

# The "gee_categorical" object from the driver's fit over the indicator rows
# and gee()'s model frame (see the top of the file).
categorical_object <- function(fit, mf, call, form, model_frame, design) {
    pieces <- fit$categorical_pieces
    fit$categorical_pieces <- NULL
    family <- pieces$family
    type <- family$family
    y <- pieces$y
    lev <- levels(y)
    q <- length(lev) - 1L
    X <- pieces$X
    rows <- rownames(mf)
    pr <- categorical_probabilities(pieces$expanded_eta, type, family$link, lev)
    dimnames(pr$probabilities) <- list(rows, lev)
    dimnames(pr$linear) <- list(rows, if (type == "ordinal") names(fit$coefficients)[seq_len(q)]
                                      else lev[-1L])
    # the residuals I - mu of the indicators: I(Y <= k) - (P_1 + ... + P_k)
    # (summed in cumsum()'s order) or I(Y = k + 1) - P_(k+1)
    yi <- as.integer(y)
    res <- matrix(0, length(yi), q, dimnames = dimnames(pr$linear))
    cum <- 0
    for (k in seq_len(q)) {
        if (type == "ordinal") {
            cum <- cum + pr$probabilities[, k]
            res[, k] <- (yi <= k) - cum
        } else {
            res[, k] <- (yi == k + 1L) - pr$probabilities[, k + 1L]
        }
    }
    cluster <- fit$cluster
    if (length(cluster) != length(yi))
        cluster <- cluster[seq.int(1L, length(cluster), by = q)]
    fit$fitted.values <- pr$probabilities
    fit$linear.predictors <- pr$linear
    fit$residuals <- res
    fit$y <- stats::setNames(y, rows)
    fit$prior.weights <- stats::setNames(pieces$prior, rows)
    fit$offset <- pieces$offset
    fit$id <- pieces$idv
    fit$cluster <- stats::setNames(unname(cluster), rows)
    fit["waves"] <- list(if (!is.null(pieces$visit)) stats::setNames(pieces$visit, rows))
    fit$cluster.sizes <- fit$cluster.sizes %/% q
    fit$max.cluster.size <- fit$max.cluster.size %/% q
    fit["engine.order"] <- list(NULL)
    fit["wave.index"] <- list(NULL)
    fit$variance <- "multinomial"
    fit$family <- family
    fit$corstr <- pieces$structure
    fit$df.residual <- sum(pieces$prior > 0) - length(fit$coefficients)
    fit$association <- categorical_association(fit$association)
    obj <- gee_object(fit, X, mf, call, form, model_frame, design)
    obj$association <- fit$association
    obj$categorical <- list(type = type, link = family$link, levels = lev, q = q,
                            thresholds = if (type == "ordinal") names(fit$coefficients)[seq_len(q)],
                            effects = if (type == "ordinal") colnames(X)
                                      else names(fit$coefficients))
    class(obj) <- c("gee_categorical", "gee")
    attr(obj, "gee.made") <- TRUE
    obj
}
