# Predictions on the link or the response scale. Standard errors use a
# covariance V of the coefficients (the sandwich by default, or any type of
# vcov.gee): on the link scale se(eta_j) = sqrt(x_j' V x_j), and on the
# response scale the delta method gives |d mu / d eta| se(eta_j).
# Confidence intervals for the mean are formed on the link scale,
# eta_j -/+ q se(eta_j), q a normal or t quantile, and carried to the
# response scale through the inverse link, so they respect the range of the
# mean (probabilities stay in [0, 1], Poisson means positive) where the
# delta-method interval need not.

predict.gee <- function(object, newdata, type = c("link", "response"),
                        se.fit = FALSE, interval = c("none", "confidence"),
                        level = 0.95, na.action = na.pass, vcov.type = "robust",
                        reference = "normal", ...) {
    if (!is_gee_fit(object))
        return(NextMethod())
    type <- match_choice(type[1L], c("link", "response"), "type")
    if (!is_flag(se.fit))
        gee_stop("argument 'se.fit' must be TRUE or FALSE")
    if (is.character(interval) && length(interval) == 1L &&
        !is.na(pmatch(interval, "prediction")))
        gee_stop("argument 'interval': prediction intervals are not available, since a GEE models the mean of a new observation but not its distribution; use interval = \"confidence\" for the mean")
    interval <- match_choice(interval[1L], c("none", "confidence"), "interval")
    vcov.type <- match_choice(vcov.type[1L], .gee_vcov_types, "vcov.type")
    reference <- match_reference(reference)
    check_level(level)
    beta <- object$coefficients
    need_x <- se.fit || interval == "confidence"
    if (missing(newdata) || is.null(newdata)) {
        eta <- object$linear.predictors
        X <- if (need_x) stats::model.matrix(object) else NULL
        pad <- function(v) stats::napredict(object$na.action, v)
    } else {
        if (!is.data.frame(newdata) && !is.list(newdata) && !is.environment(newdata))
            gee_stop("argument 'newdata' must be a data frame")
        tt <- object$terms
        Terms <- stats::delete.response(tt)
        m <- stats::model.frame(Terms, newdata, na.action = na.action,
                                xlev = object$xlevels)
        if (!is.null(classes <- attr(Terms, "dataClasses")))
            stats::.checkMFClasses(classes, m)
        X <- stats::model.matrix(Terms, m, contrasts.arg = object$contrasts)
        offset <- stats::model.offset(m)
        if (is.null(offset))
            offset <- rep.int(0, nrow(X))
        if (!is.null(object$call$offset)) {
            extra <- tryCatch(eval(object$call$offset, newdata,
                                   environment(object$formula)),
                              error = function(e) NULL)
            if (length(extra) != nrow(X))
                gee_stop(sprintf("argument 'newdata' must supply the offset of the fit (%s) for each of its %d rows",
                                 deparse(object$call$offset), nrow(X)))
            offset <- offset + extra
        }
        eta <- drop(X %*% beta) + offset
        names(eta) <- rownames(m)
        pad <- function(v) stats::napredict(attr(m, "na.action"), v)
    }
    linkinv <- object$family$linkinv
    fit <- if (type == "link") eta else linkinv(eta)
    names(fit) <- names(eta)
    if (!need_x)
        return(pad(fit))
    se_eta <- sqrt(rowSums((X %*% gee_vcov(object, vcov.type)) * X))
    if (interval == "confidence") {
        q <- stats::qt(1 - (1 - level) / 2, reference_df(object, reference))
        lo <- eta - q * se_eta
        hi <- eta + q * se_eta
        if (type == "response") {
            # a decreasing inverse link (such as 1/eta) swaps the ends
            lo <- linkinv(lo)
            hi <- linkinv(hi)
            ends <- cbind(pmin(lo, hi), pmax(lo, hi))
        } else {
            ends <- cbind(lo, hi)
        }
        fit <- cbind(fit = fit, lwr = ends[, 1L], upr = ends[, 2L])
        rownames(fit) <- names(eta)
    }
    if (!se.fit)
        return(pad(fit))
    se <- if (type == "response") se_eta * abs(object$family$mu.eta(eta)) else se_eta
    names(se) <- names(eta)
    list(fit = pad(fit), se.fit = pad(se))
}
