# The methods of a fit over shards: what it holds (corrected covariances
# and QIC from the sums of its last pass) and what needs its rows, computed
# one shard at a time.

# Corrected covariances of a fit over shards, from the sums of its last
# pass: MD, KC and FG (at the bound it was computed with); the jackknife is
# the one-step deletions' sum, as MD, with its own scale.
corrected_covs_of.gee_shard_fit <- function(fit, types, b, chunks) {
    sums <- fit$shard.sums
    K <- fit$n.clusters
    p <- length(fit$coefficients)
    lapply(stats::setNames(types, types), function(type) {
        entry <- .gee_vcov_table[[type]]
        if (type == "FG" && !isTRUE(all.equal(b, sums$b)))
            gee_stop(sprintf("type = \"FG\" of a fit over shards is computed with the bound b = %g during the fit; other bounds need a pass over the shards: refit, or use b = %g",
                             sums$b, sums$b))
        V <- sums$corrected[[if (entry$compose == "deletion") "MD" else type]]
        if (is.character(V))
            gee_stop(V)
        if (is.null(entry$scale)) V else entry$scale(V, K, p)
    })
}

# QIC's quasi-likelihood and independence information from the sums of the
# last pass over the shards.
qic_values.gee_shard_fit <- function(fit, phi) {
    # the multinomial quasi-likelihood of a categorical fit has scale 1
    if (!is.null(fit$categorical))
        phi <- 1
    q <- fit$shard.sums$quasi / phi
    cic <- sum(fit$shard.sums$omega / phi * fit$robust.cov)
    p <- length(fit$coefficients)
    c(QIC = -2 * q + 2 * cic, QICu = -2 * q + 2 * p, CIC = cic,
      QuasiLik = q, Parameters = p)
}

# ---- what needs the rows -------------------------------------------------------

# One shard's rows under the fit: its model frame (the fit's levels), and
# from it the design, response, weights and offset.
shard_rows <- function(object, shard) {
    n_shards <- length(object$shards$files)
    if (!is.numeric(shard) || length(shard) != 1L || !is.finite(shard) ||
        shard != round(shard) || shard < 1 || shard > n_shards)
        gee_stop(sprintf("argument 'shard' must be the number of one of the fit's %d shards",
                         n_shards))
    label <- object$shards$paths[shard]
    in_shard(label, {
        df <- read_shard(object$shards$files[shard], object$shards$formats[shard], label)
        plan <- object$shard.plan
        mf <- shard_model_frame(df, object$shard.frame, terms = plan$terms, xlev = plan$xlev)
        X <- stats::model.matrix(plan$terms, mf, plan$contrasts)
        offset <- as.vector(stats::model.offset(mf))
        if (is.null(offset))
            offset <- rep.int(0, nrow(X))
        if (!is.null(object$categorical))
            return(categorical_rows_of(object, mf, X, offset))
        response <- model_response(mf, object$family, NULL)
        eta <- drop(X %*% object$coefficients) + offset
        names(eta) <- rownames(mf)
        list(mf = mf, X = X, y = stats::setNames(response$y, rownames(mf)),
             weights = response$weights, eta = eta)
    })
}

# The refusal of a per-row quantity asked for the whole fit.
needs_shard <- function(what, object)
    gee_stop(sprintf("%s of a fit over shards are computed one shard at a time: give shard = j (1 to %d), or predict(fit, newdata) for any data",
                     what, length(object$shards$files)))

needs_rows <- function(what)
    gee_stop(sprintf("%s need every cluster's rows at once, which a fit over shards does not hold: fit the clusters of interest in memory with gee() for them",
                     what))

# A categorical fit's fitted values are the category probabilities (a
# matrix, one row per observation), its residuals the indicators' I - mu.
fitted.gee_shard_fit <- function(object, shard = NULL, ...) {
    if (is.null(shard))
        needs_shard("fitted values", object)
    rows <- shard_rows(object, shard)
    if (!is.null(object$categorical))
        return(rows$probabilities)
    object$family$linkinv(rows$eta)
}

residuals.gee_shard_fit <- function(object, type = c("response", "pearson", "working"),
                                    shard = NULL, ...) {
    type <- match_choice(type[1L], c("response", "pearson", "working"), "type")
    if (is.null(shard))
        needs_shard("residuals", object)
    if (!is.null(object$categorical) && type != "response")
        needs_response_type(type, "residuals")
    rows <- shard_rows(object, shard)
    if (!is.null(object$categorical))
        return(rows$residuals)
    fam <- object$family
    mu <- fam$linkinv(rows$eta)
    switch(type,
           response = rows$y - mu,
           pearson = (rows$y - mu) * sqrt(rows$weights) / sqrt(fam$variance(mu)),
           working = (rows$y - mu) / fam$mu.eta(rows$eta))
}

model.frame.gee_shard_fit <- function(formula, shard = NULL, ...) {
    if (is.null(shard))
        needs_shard("model frames", formula)
    shard_rows(formula, shard)$mf
}

model.matrix.gee_shard_fit <- function(object, shard = NULL, ...) {
    if (is.null(shard))
        needs_shard("model matrices", object)
    shard_rows(object, shard)$X
}

predict.gee_shard_fit <- function(object, newdata, ...) {
    if (missing(newdata) || is.null(newdata))
        gee_stop(sprintf("predictions of a fit over shards need 'newdata': give predict(fit, newdata), for example with a shard's data, or fitted(fit, shard = j) (1 to %d)",
                         length(object$shards$files)))
    NextMethod()
}

nobs.gee_shard_fit <- function(object, ...) object$n.obs

weights.gee_shard_fit <- function(object, type = c("prior", "working"), shard = NULL, ...) {
    type <- match_choice(type[1L], c("prior", "working"), "type")
    if (is.null(shard))
        needs_shard("weights", object)
    if (!is.null(object$categorical) && type != "prior")
        gee_stop("weights of type \"working\" of an ordinal or nominal fit are a matrix per observation (the inverse of the indicators' multinomial covariance), not one weight per row: use type = \"prior\"")
    rows <- shard_rows(object, shard)
    if (type == "prior")
        return(rows$weights)
    fam <- object$family
    rows$weights * fam$mu.eta(rows$eta)^2 / fam$variance(fam$linkinv(rows$eta))
}

needs_response_type <- function(type, what)
    gee_stop(sprintf("%s of type \"%s\" are not defined for an ordinal or nominal fit over shards, whose residuals are the indicators' I - mu (one column per indicator): use type = \"response\"",
                     what, type))

influence.gee_shard_fit <- function(model, ...) needs_rows("cluster-deletion diagnostics")
dfbeta.gee_shard_fit <- function(model, ...) needs_rows("cluster-deletion diagnostics")
dfbetas.gee_shard_fit <- function(model, ...) needs_rows("cluster-deletion diagnostics")
cooks.distance.gee_shard_fit <- function(model, ...) needs_rows("cluster-deletion diagnostics")
hatvalues.gee_shard_fit <- function(model, ...) needs_rows("leverages")
plot.gee_shard_fit <- function(x, ...) needs_rows("diagnostic plots")
