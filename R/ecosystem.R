# Methods that let other modelling packages treat a gee fit correctly: the
# likelihood functions refuse (a GEE has none), lmtest's coeftest() uses the
# package's reference distribution, and clubSandwich gets only fits whose
# small-sample adjustments it computes correctly.

# A GEE solves estimating equations built from the first two moments of the
# response; there is no likelihood, hence no AIC or BIC. AIC() and BIC() call
# logLik(), so they stop here too.
logLik.gee <- function(object, ...) {
    if (!is_gee_fit(object))
        return(NextMethod())
    gee_stop("a gee fit has no likelihood (generalized estimating equations specify only the mean and the variance of the response), so logLik(), AIC() and BIC() do not apply: compare models and working correlations with QIC()")
}

# The method a peer package registers for a class, looked up in its namespace.
# Some peers ship methods for the class "gee" written for another package's
# fits; the methods below replace them for this package's fits only, and
# call the peer's own for every other object, so that those are treated as
# they were before this package was loaded.
peer_method <- function(pkg, generic, class) {
    ns <- asNamespace(pkg)
    name <- paste(generic, class, sep = ".")
    if (exists(name, envir = ns, inherits = FALSE)) get(name, envir = ns) else NULL
}

# Call the peer's own method for the object's class "gee" (or its default).
hand_to_peer <- function(pkg, generic, object, args) {
    f <- peer_method(pkg, generic, "gee")
    if (is.null(f))
        f <- peer_method(pkg, generic, "default")
    do.call(f, c(list(object), args))
}

# insight and parameters: the covariance is the fit's robust one unless
# 'vcov' names another type vcov() accepts; other values of 'vcov' (sandwich
# function names, functions, matrices) go to insight's default, which
# reaches the fit through sandwich's estfun() and bread().

get_varcov.gee <- function(x, verbose = TRUE, vcov = NULL, vcov_args = NULL, ...) {
    if (!is_gee_fit(x))
        return(hand_to_peer("insight", "get_varcov", x,
                            list(verbose = verbose, vcov = vcov,
                                 vcov_args = vcov_args, ...)))
    if (is.null(vcov))
        return(stats::vcov(x))
    if (is.character(vcov) && length(vcov) == 1L && vcov %in% .gee_vcov_types)
        return(stats::vcov(x, type = vcov))
    f <- peer_method("insight", "get_varcov", "default")
    f(x, verbose = verbose, vcov = vcov, vcov_args = vcov_args, ...)
}

get_statistic.gee <- function(x, ...) {
    if (!is_gee_fit(x))
        return(hand_to_peer("insight", "get_statistic", x, list(...)))
    tab <- coef_table(x, get_varcov.gee(x, ...))
    out <- data.frame(Parameter = names(tab$estimate), Statistic = unname(tab$statistic),
                      stringsAsFactors = FALSE)
    attr(out, "statistic") <- "z-statistic"
    out
}

standard_error.gee <- function(model, vcov = NULL, vcov_args = NULL, ...) {
    if (!is_gee_fit(model))
        return(hand_to_peer("parameters", "standard_error", model,
                            list(vcov = vcov, vcov_args = vcov_args, ...)))
    tab <- coef_table(model, get_varcov.gee(model, vcov = vcov, vcov_args = vcov_args))
    data.frame(Parameter = names(tab$estimate), SE = unname(tab$se),
               stringsAsFactors = FALSE)
}

p_value.gee <- function(model, vcov = NULL, vcov_args = NULL, ...) {
    if (!is_gee_fit(model))
        return(hand_to_peer("parameters", "p_value", model,
                            list(vcov = vcov, vcov_args = vcov_args, ...)))
    tab <- coef_table(model, get_varcov.gee(model, vcov = vcov, vcov_args = vcov_args))
    data.frame(Parameter = names(tab$estimate), p = unname(tab$p.value),
               stringsAsFactors = FALSE)
}

# parameters' intervals. Its default computes them from a standard error that
# its own code for the class "gee" takes from the naive column of summary(),
# while the table beside them shows the robust one; here they come from the
# robust covariance, with the normal reference. That code also reads the
# robust column whatever covariance 'vcov' asks for, so a table with another
# covariance would mix two; other covariances are refused.
ci.gee <- function(x, ci = 0.95, dof = NULL, method = NULL, vcov = NULL,
                   vcov_args = NULL, ...) {
    if (!is_gee_fit(x))
        return(hand_to_peer("parameters", "ci", x,
                            list(ci = ci, dof = dof, method = method, vcov = vcov,
                                 vcov_args = vcov_args, ...)))
    if (!is.null(vcov) && !identical(vcov, "robust"))
        gee_stop("parameters shows gee fits with the robust covariance only (its standard errors and p-values for the class \"gee\" come from the robust column of summary()): leave 'vcov' unset, or use tidy(fit, type = ...) for another covariance")
    df <- if (is.null(dof)) Inf else dof
    out <- lapply(ci, function(level) {
        check_level(level, "ci")
        tab <- coef_table(x, x$robust.cov, df, level)
        data.frame(Parameter = names(tab$estimate), CI = level,
                   CI_low = unname(tab$lower), CI_high = unname(tab$upper),
                   stringsAsFactors = FALSE)
    })
    do.call(rbind, out)
}

# lmtest: coefficient tests and intervals with the package's reference
# distribution (the normal by default, t with K - p degrees of freedom on
# request), not t with the N - p residual degrees of freedom that lmtest's
# default reads from df.residual(); 'type' picks the covariance. An explicit
# 'vcov.' or 'df' is used as given.
coeftest.gee <- function(x, vcov. = NULL, df = NULL, ..., type = "robust",
                         reference = "normal") {
    if (!is_gee_fit(x))
        return(NextMethod())
    if (is.null(vcov.))
        vcov. <- stats::vcov(x, type = type)
    if (is.null(df))
        df <- reference_df(x, match_reference(reference))
    peer_method("lmtest", "coeftest", "default")(x, vcov. = vcov., df = df, ...)
}

coefci.gee <- function(x, parm = NULL, level = 0.95, vcov. = NULL, df = NULL, ...,
                       type = "robust", reference = "normal") {
    if (!is_gee_fit(x))
        return(NextMethod())
    if (is.null(vcov.))
        vcov. <- stats::vcov(x, type = type)
    if (is.null(df))
        df <- reference_df(x, match_reference(reference))
    peer_method("lmtest", "coefci", "default")(x, parm = parm, level = level,
                                                vcov. = vcov., df = df, ...)
}

# clubSandwich. For a model without a method of its own, clubSandwich treats
# the fit as a linear regression of residuals() on model.matrix(), with
# weights() and the bread(); its small-sample adjustments (CR2 and the
# others) are then right for a GEE only when that is what the GEE is: the
# identity link, a constant variance and the independence working
# correlation, where the estimate is ordinary least squares. Other fits are
# refused rather than given wrong numbers. 'cluster' defaults to the fit's
# clusters (its cluster number of each row).
vcovCR.gee <- function(obj, cluster, type, target = NULL, inverse_var = FALSE,
                       form = "sandwich", ...) {
    if (!is_gee_fit(obj))
        return(NextMethod())
    if (!identical(obj$variance, "gaussian") || obj$family$link != "identity" ||
        !structure_fact(obj$corstr, "identity"))
        gee_stop(sprintf("clubSandwich's cluster-robust adjustments apply to gee fits with the identity link, a constant variance and corstr = \"independence\" only; this fit has a %s variance, the %s link and corstr = \"%s\": use vcov(fit, type = ...) for its robust covariances",
                         obj$variance, obj$family$link, obj$corstr))
    if (missing(cluster))
        cluster <- obj$cluster
    peer_method("clubSandwich", "vcovCR", "default")(
        obj, cluster = cluster, type = type, target = target,
        inverse_var = inverse_var, form = form)
}

# car: Wald tests with the fit's robust covariance (car reads vcov()); its F
# tests divide by the error degrees of freedom, which car takes from
# df.residual() (N - p) unless 'error.df' is given. The package's F
# reference has K - p (clusters minus coefficients), supplied here.
car_with_cluster_df <- function(generic, object, args, test_arg) {
    test <- args[[test_arg]]
    if (!is.null(test) && identical(test[1L], "F") && is.null(args$error.df))
        args$error.df <- reference_df(object, "t")
    do.call(peer_method("car", generic, "default"), c(list(object), args))
}

Anova.gee <- function(mod, ...) {
    if (!is_gee_fit(mod))
        return(NextMethod())
    car_with_cluster_df("Anova", mod, list(...), "test.statistic")
}

linearHypothesis.gee <- function(model, ...) {
    if (!is_gee_fit(model))
        return(NextMethod())
    car_with_cluster_df("linearHypothesis", model, list(...), "test")
}
