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
    V <- stats::vcov(x, type = type)
    if (conf.int)
        check_level(conf.level, "conf.level")
    tab <- coef_table(x, V, df, if (conf.int) conf.level)
    out <- data.frame(term = names(tab$estimate), estimate = unname(tab$estimate),
                      std.error = unname(tab$se), statistic = unname(tab$statistic),
                      p.value = unname(tab$p.value), stringsAsFactors = FALSE)
    if (conf.int) {
        out$conf.low <- unname(tab$lower)
        out$conf.high <- unname(tab$upper)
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
        nobs = stats::nobs(x), n.clusters = x$n.clusters,
        max.cluster.size = max(x$cluster.sizes),
        QIC = unname(qic["QIC"]), QICu = unname(qic["QICu"]),
        scale = x$scale, corstr = x$corstr, converged = x$converged,
        iter = x$iter, stringsAsFactors = FALSE))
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
    if (se_fit)
        type <- match_vcov_type(type)
    # the fitted values and their standard errors, as predict() gives them
    predicted <- function(...) {
        p <- stats::predict(x, ..., type = type.predict, se.fit = se_fit,
                            vcov.type = if (se_fit) type else "robust")
        if (se_fit) p else list(fit = p)
    }
    if (is.null(newdata) && inherits(x, "gee_shard_fit"))
        gee_stop(sprintf("augment() of a fit over shards needs 'newdata' (a shard's rows, for example): the fit does not hold its rows, and fitted(fit, shard = j) and residuals(fit, shard = j) give their values one shard at a time (1 to %d)",
                         length(x$shards$files)))
    if (!is.null(newdata)) {
        if (!is.data.frame(newdata))
            gee_stop("argument 'newdata' must be a data frame")
        p <- predicted(newdata = newdata, na.action = stats::na.pass)
        out <- newdata
        out$.fitted <- unname(p$fit)
        if (se_fit)
            out$.se.fit <- unname(p$se.fit)
        return(as_tidy_table(out))
    }
    n <- length(x$fitted.values)
    out <- augment_rows(x, data, n)
    # predict() pads the rows that na.exclude removed; the data here has none
    p <- predicted()
    unpad <- function(v) if (length(v) > n) v[-as.integer(x$na.action)] else v
    out$.fitted <- unname(unpad(p$fit))
    if (se_fit)
        out$.se.fit <- unname(unpad(p$se.fit))
    r <- stats::residuals(x, type = type.residuals)
    if (!is.null(x$na.action))
        r <- r[!is.na(r)]
    out$.resid <- unname(r)
    as_tidy_table(out)
}

# The rows augment() adds its columns to: the model frame, or 'data' less
# the rows the fit's na.action dropped, checked to hold the fit's n
# observations.
augment_rows <- function(x, data, n) {
    if (is.null(data))
        return(stats::model.frame(x))
    if (!is.data.frame(data))
        gee_stop("argument 'data' must be a data frame")
    dropped <- x$na.action
    if (nrow(data) != n && !is.null(dropped) && nrow(data) == n + length(dropped))
        data <- data[-as.integer(dropped), , drop = FALSE]
    if (nrow(data) != n)
        gee_stop(sprintf("argument 'data' has %d rows but the fit has %d observations: give the data the model was fitted to",
                         nrow(data), n))
    data
}
