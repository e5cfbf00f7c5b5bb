# Quasi-likelihood information criteria (Pan 2001). With Q the quasi-likelihood
# under the independence model evaluated at the GEE estimate, Omega_I the
# model-based information under independence at that estimate and V_R the
# sandwich covariance of the fit,
#   CIC  = trace(Omega_I V_R),
#   QIC  = -2 Q + 2 CIC,
#   QICu = -2 Q + 2 p.
# Q and Omega_I are divided by a scale phi common to the fits compared: 1 for
# the Poisson and binomial families, whose quasi-likelihood is then the
# log-likelihood up to a constant; otherwise the scale of the fit with the
# most coefficients, so that QIC and QICu of different models are on one
# scale (with each fit's own estimate, Q of a Gaussian fit would be the
# constant -(N - p)/2).

# QIC's values of one fit at scale phi; a fit that does not hold its rows
# brings its own method.
qic_values <- function(fit, phi) UseMethod("qic_values")

qic_values.default <- function(fit, phi) {
    mu <- fit$fitted.values
    eta <- fit$linear.predictors
    t <- fit$prior.weights
    q <- quasi_likelihood_of(fit, fit$y, mu, t) / phi
    X <- stats::model.matrix(fit)
    w <- t * fit$family$mu.eta(eta)^2 / fit$family$variance(mu)
    omega <- crossprod(X, X * w) / phi
    cic <- sum(omega * fit$robust.cov)
    p <- length(fit$coefficients)
    c(QIC = -2 * q + 2 * cic, QICu = -2 * q + 2 * p, CIC = cic,
      QuasiLik = q, Parameters = p)
}

QIC.gee <- function(object, ..., scale = NULL) {
    if (!is_gee_fit(object))
        return(NextMethod())
    fits <- c(list(object), list(...))
    if (!all(vapply(fits, is_gee_fit, logical(1L))))
        gee_stop("every argument of QIC() but 'scale' must be a fit made by gee()")
    if (is.null(scale)) {
        known <- vapply(fits, function(f) f$family$family %in% c("poisson", "binomial"),
                        logical(1L))
        sizes <- vapply(fits, function(f) length(f$coefficients), numeric(1L))
        scale <- if (all(known)) 1 else fits[[which.max(sizes)]]$scale
    } else if (!is.numeric(scale) || length(scale) != 1L || !is.finite(scale) ||
               scale <= 0) {
        gee_stop("argument 'scale' must be NULL (to choose the scale from the fits) or a single positive number")
    }
    if (length(fits) == 1L)
        return(qic_values(object, scale))
    values <- t(vapply(fits, qic_values, numeric(5L), phi = scale))
    args <- as.list(match.call())[-1L]
    args <- args[names(args) != "scale"]
    labels <- vapply(args, function(e) paste(deparse(e), collapse = " "),
                     character(1L))
    as.data.frame(values, row.names = make.unique(labels))
}
