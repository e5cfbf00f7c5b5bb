# Accessors whose glm() meaning does not carry over unchanged to a GEE.

# A GEE specifies the mean and variance of each response and the working
# correlation, not a likelihood, so there is no deviance to report; QIC()
# plays its part in comparing fits.
deviance.gee <- function(object, ...) {
    if (!is_gee_fit(object))
        return(NextMethod())
    gee_stop("a GEE fit has no deviance: the estimating equations specify the mean and variance, not a likelihood; compare fits with QIC()")
}

# The prior weights (the numbers of trials of a binomial response, otherwise
# 1) or the working weights of the independence model at the estimate,
# w = t (d mu / d eta)^2 / V(mu), as weights() of a glm() fit gives them.
weights.gee <- function(object, type = c("prior", "working"), ...) {
    if (!is_gee_fit(object))
        return(NextMethod())
    type <- match_choice(type[1L], c("prior", "working"), "type")
    t <- object$prior.weights
    w <- switch(type,
                prior = t,
                working = {
                    fam <- object$family
                    t * fam$mu.eta(object$linear.predictors)^2 /
                        fam$variance(object$fitted.values)
                })
    names(w) <- names(object$fitted.values)
    stats::naresid(object$na.action, w)
}

# The residual standard deviation: the square root of the scale phi, so
# that Var(y) = sigma^2 V(mu) / t.
sigma.gee <- function(object, ...) {
    if (!is_gee_fit(object))
        return(NextMethod())
    sqrt(object$scale)
}
