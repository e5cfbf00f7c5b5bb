# Predictions on the link or the response scale. Standard errors use the
# sandwich covariance V: on the link scale se(eta_j) = sqrt(x_j' V x_j), and on
# the response scale the delta method gives |d mu / d eta| se(eta_j).

predict.gee <- function(object, newdata, type = c("link", "response"),
                        se.fit = FALSE, na.action = na.pass, ...) {
    type <- match_choice(type[1L], c("link", "response"), "type")
    if (!is_flag(se.fit))
        gee_stop("argument 'se.fit' must be TRUE or FALSE")
    beta <- object$coefficients
    if (missing(newdata) || is.null(newdata)) {
        eta <- object$linear.predictors
        X <- if (se.fit) stats::model.matrix(object) else NULL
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
    if (!se.fit)
        return(pad(fit))
    se <- sqrt(rowSums((X %*% object$robust.cov) * X))
    if (type == "response")
        se <- se * abs(object$family$mu.eta(eta))
    names(se) <- names(eta)
    list(fit = pad(fit), se.fit = pad(se))
}
