# broom-style tidiers, registered for the generics package's tidy(), glance()
# and augment(): tables of the coefficients, of one-row fit summaries and of
# the observations with their fitted values. Tests and intervals use the
# covariance named by 'type' (any type vcov() accepts; robust by default) and
# the reference distribution named by 'reference': the normal, or t with
# K - p degrees of freedom (K clusters, p coefficients).

# A tibble when the tibble package is available (broom's convention), a data
# frame otherwise.
as_tidy_table <- function(df) {
    rownames(df) <- NULL
    if (requireNamespace("tibble", quietly = TRUE)) tibble::as_tibble(df) else df
}

tidy.gee <- function(x, conf.int = FALSE, conf.level = 0.95, exponentiate = FALSE,
                     type = "robust", reference = "normal", ...) {
    if (!is_gee_fit(x))
        return(NextMethod())
    if (!is_flag(conf.int))
        gee_stop("argument 'conf.int' must be TRUE or FALSE")
    if (!is_flag(exponentiate))
        gee_stop("argument 'exponentiate' must be TRUE or FALSE")
    df <- reference_df(x, match_reference(reference))
    b <- x$coefficients
    se <- sqrt(diag(stats::vcov(x, type = type)))
    z <- b / se
    out <- data.frame(term = names(b), estimate = unname(b), std.error = unname(se),
                      statistic = unname(z),
                      p.value = unname(2 * stats::pt(-abs(z), df)),
                      stringsAsFactors = FALSE)
    if (conf.int) {
        check_level(conf.level, "conf.level")
        q <- stats::qt((1 + conf.level) / 2, df)
        out$conf.low <- out$estimate - q * out$std.error
        out$conf.high <- out$estimate + q * out$std.error
    }
    if (exponentiate) {
        # the standard error stays on the scale of the coefficient
        for (col in intersect(c("estimate", "conf.low", "conf.high"), names(out)))
            out[[col]] <- exp(out[[col]])
    }
    as_tidy_table(out)
}

glance.gee <- function(x, ...) {
    if (!is_gee_fit(x))
        return(NextMethod())
    qic <- QIC(x)
    as_tidy_table(data.frame(
        nobs = length(x$fitted.values), n.clusters = x$n.clusters,
        max.cluster.size = max(x$cluster.sizes),
        QIC = unname(qic["QIC"]), QICu = unname(qic["QICu"]),
        scale = x$scale, corstr = x$corstr, converged = x$converged,
        iter = x$iter, stringsAsFactors = FALSE))
}

# Standard errors of the fitted linear predictor x' b and, on the response
# scale, of the mean by the delta method: |d mu / d eta| se(eta).
augment_fitted_se <- function(fit, X, eta, V, scale) {
    se <- sqrt(rowSums((X %*% V) * X))
    if (scale == "response")
        se <- se * abs(fit$family$mu.eta(eta))
    se
}

augment.gee <- function(x, data = NULL, newdata = NULL,
                        type.predict = c("link", "response"),
                        type.residuals = c("response", "pearson", "working"),
                        se_fit = TRUE, type = "robust", ...) {
    if (!is_gee_fit(x))
        return(NextMethod())
    type.predict <- match_choice(type.predict[1L], c("link", "response"),
                                 "type.predict")
    type.residuals <- match_choice(type.residuals[1L],
                                   c("response", "pearson", "working"),
                                   "type.residuals")
    if (!is_flag(se_fit))
        gee_stop("argument 'se_fit' must be TRUE or FALSE")
    V <- if (se_fit) stats::vcov(x, type = type) else NULL
    if (!is.null(newdata)) {
        if (!is.data.frame(newdata))
            gee_stop("argument 'newdata' must be a data frame")
        eta <- stats::predict(x, newdata = newdata, type = "link",
                              na.action = stats::na.pass)
        out <- newdata
        out$.fitted <- if (type.predict == "link") unname(eta) else
            unname(x$family$linkinv(eta))
        if (se_fit) {
            terms <- stats::delete.response(x$terms)
            m <- stats::model.frame(terms, newdata, na.action = stats::na.pass,
                                    xlev = x$xlevels)
            X <- stats::model.matrix(terms, m, contrasts.arg = x$contrasts)
            out$.se.fit <- augment_fitted_se(x, X, eta, V, type.predict)
        }
        return(as_tidy_table(out))
    }
    n <- length(x$fitted.values)
    if (is.null(data)) {
        data <- stats::model.frame(x)
    } else {
        if (!is.data.frame(data))
            gee_stop("argument 'data' must be a data frame")
        dropped <- x$na.action
        if (nrow(data) != n && !is.null(dropped) && nrow(data) == n + length(dropped))
            data <- data[-as.integer(dropped), , drop = FALSE]
        if (nrow(data) != n)
            gee_stop(sprintf("argument 'data' has %d rows but the fit has %d observations: give the data the model was fitted to",
                             nrow(data), n))
    }
    out <- data
    eta <- x$linear.predictors
    out$.fitted <- unname(if (type.predict == "link") eta else x$fitted.values)
    if (se_fit)
        out$.se.fit <- augment_fitted_se(x, stats::model.matrix(x), eta, V, type.predict)
    r <- stats::residuals(x, type = type.residuals)
    if (!is.null(x$na.action))
        r <- r[!is.na(r)]
    out$.resid <- unname(r)
    as_tidy_table(out)
}
