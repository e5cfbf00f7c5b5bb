# Predictions on the link or the response scale. Standard errors use a
# covariance V of the coefficients (the sandwich by default, or any type of
# vcov.gee): on the link scale se(eta_j) = sqrt(x_j' V x_j), and on the
# response scale the delta method gives |d mu / d eta| se(eta_j). Confidence
# intervals are eta_j +/- q se(eta_j) on the link scale, q from the normal or
# the t reference, and their image under the inverse link on the response
# scale.

predict.gee <- function(object, newdata, type = c("link", "response"),
                        se.fit = FALSE, na.action = na.pass,
                        interval = c("none", "confidence"), level = 0.95,
                        vcov.type = "robust", reference = "normal", ...) {
    if (!is_gee_fit(object))
        return(NextMethod())
    type <- match_choice(type[1L], c("link", "response"), "type")
    if (!is_flag(se.fit))
        gee_stop("argument 'se.fit' must be TRUE or FALSE")
    interval <- match_choice(interval[1L], c("none", "confidence"), "interval")
    vcov.type <- match_choice(vcov.type[1L], .gee_vcov_types, "vcov.type")
    reference <- match_reference(reference)
    if (interval == "confidence" &&
        (!is.numeric(level) || length(level) != 1L || !is.finite(level) ||
         level <= 0 || level >= 1))
        gee_stop("argument 'level' must be a single number between 0 and 1")
    want_se <- se.fit || interval == "confidence"
    beta <- object$coefficients
    if (missing(newdata) || is.null(newdata)) {
        eta <- object$linear.predictors
        X <- if (want_se) stats::model.matrix(object) else NULL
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
    fit <- if (type == "link") eta else object$family$linkinv(eta)
    names(fit) <- names(eta)
    if (!want_se)
        return(pad(fit))
    se_eta <- sqrt(rowSums((X %*% gee_vcov(object, vcov.type)) * X))
    se <- if (type == "response") se_eta * abs(object$family$mu.eta(eta)) else se_eta
    names(se) <- names(eta)
    if (interval == "confidence") {
        df <- reference_df(object, reference)
        q <- stats::qt(1 - (1 - level) / 2, df)
        lo <- eta - q * se_eta
        hi <- eta + q * se_eta
        if (type == "response") {
            lo <- object$family$linkinv(lo)
            hi <- object$family$linkinv(hi)
        }
        fit <- cbind(fit = fit, lwr = pmin(lo, hi), upr = pmax(lo, hi))
        rownames(fit) <- names(eta)
        if (!se.fit)
            return(pad(fit))
    }
    list(fit = pad(fit), se.fit = pad(se))
}
