# Methods for "gee" fits: printing, summaries, accessors and residuals.
# Standard errors come from the sandwich (robust) covariance unless the naive,
# model-based one is asked for.

# One-line description of the working correlation.
describe_corr <- function(object) {
    wc <- object$working.correlation
    v <- nrow(wc)
    corstr <- object$corstr
    if (corstr == "alr")
        return(describe_alr(object$association))
    if (corstr == "exchangeable")
        return(if (v > 1L)
            sprintf("exchangeable, alpha = %s", format(wc[1L, 2L], digits = 4L))
        else "exchangeable (every cluster has one observation)")
    if (structure_uses_m(corstr))
        return(sprintf("%s, M = %d", corstr, object$M))
    par <- object$association$parameters
    if (length(par))
        return(sprintf("%s, %s", corstr, paste(names(par), format(par, digits = 4L),
                                               sep = " = ", collapse = ", ")))
    corstr
}

size_range <- function(sizes) {
    lo <- min(sizes)
    hi <- max(sizes)
    if (lo == hi) format(lo) else paste(lo, "to", hi)
}

print.gee <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
    if (!is_gee_fit(x))
        return(NextMethod())
    cat("\nCall:  ", paste(deparse(x$call), collapse = "\n"), "\n\n", sep = "")
    cat("Coefficients:\n")
    print.default(format(x$coefficients, digits = digits), print.gap = 2L,
                  quote = FALSE)
    cat("\nFamily: ", x$family$family, ", link: ", x$family$link, "\n", sep = "")
    cat("Working correlation: ", describe_corr(x), "\n", sep = "")
    cat("Scale: ", format(x$scale, digits = digits),
        if (x$scale.fixed) " (fixed)" else "", "\n", sep = "")
    cat(sprintf("Observations: %d in %d clusters of size %s\n",
                stats::nobs(x), x$n.clusters, size_range(x$cluster.sizes)))
    by <- if (identical(x$engine, "general")) " (general engine)" else ""
    if (x$converged)
        cat(sprintf("Converged in %d iterations%s\n", x$iter, by))
    else
        cat(sprintf("Not converged after %d iterations%s\n", x$iter, by))
    cat("\n")
    invisible(x)
}

summary.gee <- function(object, type = "robust", reference = "normal", ...) {
    if (!is_gee_fit(object))
        return(NextMethod())
    type <- match_vcov_type(type)
    reference <- match_reference(reference)
    df <- reference_df(object, reference)
    stat <- if (reference == "t") "t" else "z"
    naive <- coef_table(object, object$naive.cov, df)
    table <- cbind(Estimate = naive$estimate, "Naive S.E." = naive$se,
                   naive$statistic)
    colnames(table)[3L] <- paste("Naive", stat)
    if (type == "naive") {
        table <- cbind(table, naive$p.value)
    } else {
        tab <- coef_table(object, gee_vcov(object, type), df)
        label <- .gee_vcov_columns[[type]]
        table <- cbind(table, tab$se, tab$statistic, tab$p.value)
        colnames(table)[4:5] <- paste(label, c("S.E.", stat))
    }
    colnames(table)[ncol(table)] <- sprintf("Pr(>|%s|)", stat)
    out <- list(call = object$call, family = object$family, coefficients = table,
                scale = object$scale, scale.fixed = object$scale.fixed,
                corstr = object$corstr, M = object$M,
                working.correlation = object$working.correlation,
                description = describe_corr(object),
                nobs = stats::nobs(object), n.clusters = object$n.clusters,
                cluster.sizes = object$cluster.sizes, iter = object$iter,
                converged = object$converged, na.action = object$na.action,
                moments = object$moments, type = type, reference = reference,
                df = df, engine = object$engine,
                association = association_summary(object))
    class(out) <- "summary.gee"
    attr(out, "gee.made") <- TRUE
    out
}

# Largest working correlation printed in full; larger ones are shown by their
# leading block (unstructured, nonstationary, fixed) or their lag correlations.
.gee_corr_print_max <- 8L

print_working_corr <- function(x, digits) {
    wc <- x$working.correlation
    v <- nrow(wc)
    cat("Working correlation: ", x$description, "\n", sep = "")
    shape <- structure_fact(x$corstr, "shape")
    if (shape == "constant" || v == 1L)
        return(invisible())
    if (shape == "lag") {
        lags <- seq_len(min(v - 1L, 2L * .gee_corr_print_max))
        shown <- stats::setNames(wc[1L, lags + 1L], paste("lag", lags))
        cat("Correlation by lag", if (max(lags) < v - 1L)
            sprintf(" (first %d of %d lags)", max(lags), v - 1L), ":\n", sep = "")
        print(shown, digits = digits)
        return(invisible())
    }
    k <- min(v, .gee_corr_print_max)
    block <- wc[seq_len(k), seq_len(k), drop = FALSE]
    dimnames(block) <- list(seq_len(k), seq_len(k))
    if (k < v)
        cat(sprintf("(leading %d x %d block of %d x %d)\n", k, k, v, v))
    print(round(block, 4L))
    invisible()
}

print.summary.gee <- function(x, digits = max(3L, getOption("digits") - 3L),
                              signif.stars = getOption("show.signif.stars"), ...) {
    if (!isTRUE(attr(x, "gee.made")))
        return(NextMethod())
    cat("\nCall:\n", paste(deparse(x$call), collapse = "\n"), "\n\n", sep = "")
    cat("Family: ", x$family$family, ", link: ", x$family$link, "\n\n", sep = "")
    type <- x$type
    t_ref <- identical(x$reference, "t")
    cat(sprintf("Coefficients (%s and p-value from the %s standard errors%s):\n",
                if (t_ref) "t" else "z", .gee_vcov_labels[[type]],
                if (t_ref) sprintf("; t on %d df, clusters minus coefficients",
                                   as.integer(x$df)) else ""))
    naive_only <- ncol(x$coefficients) == 4L
    stats::printCoefmat(x$coefficients, digits = digits, signif.stars = signif.stars,
                        cs.ind = if (naive_only) 1:2 else c(1L, 2L, 4L),
                        tst.ind = if (naive_only) 3L else c(3L, 5L),
                        has.Pvalue = TRUE, P.values = TRUE, na.print = "NA", ...)
    cat("\nScale: ", format(x$scale, digits = digits),
        if (x$scale.fixed) " (fixed)" else
            sprintf(" (estimated, %s moments)", x$moments), "\n", sep = "")
    print_working_corr(x, digits)
    print_association(x$association, digits, signif.stars)
    sizes <- x$cluster.sizes
    cat(sprintf("\nObservations: %d", x$nobs))
    if (!is.null(x$na.action))
        cat(sprintf(" (%s)", stats::naprint(x$na.action)))
    cat(sprintf("\nClusters: %d; size min %d, mean %s, max %d\n", x$n.clusters,
                min(sizes), format(mean(sizes), digits = 3L), max(sizes)))
    # the advice to correct is for a summary that has not done so
    note <- few_clusters_note(x$n.clusters, nrow(x$coefficients))
    if (!is.null(note) && (x$n.clusters <= nrow(x$coefficients) ||
                           (type == "robust" && !t_ref)))
        cat(note, "\n", sep = "")
    # the general engine is named; the compiled one is the default
    by <- if (identical(x$engine, "general")) " (general engine)" else ""
    if (x$converged)
        cat(sprintf("Converged in %d iterations%s\n", x$iter, by))
    else
        cat(sprintf("Not converged after %d iterations%s: the results may be unreliable\n",
                    x$iter, by))
    cat("\n")
    invisible(x)
}

vcov.gee <- function(object, type = c("robust", "naive", "MD", "KC", "FG", "DF",
                                     "jackknife"), b = 0.75, ...) {
    if (!is_gee_fit(object))
        return(NextMethod())
    gee_vcov(object, type, b = b)
}

confint.gee <- function(object, parm, level = 0.95, type = "robust",
                        reference = "normal", ...) {
    if (!is_gee_fit(object))
        return(NextMethod())
    type <- match_vcov_type(type)
    reference <- match_reference(reference)
    check_level(level)
    df <- reference_df(object, reference)
    if (!missing(parm) && identical(parm, "association"))
        return(association_confint(object, level, type, reference))
    names_all <- names(object$coefficients)
    if (missing(parm))
        parm <- names_all
    else if (is.numeric(parm))
        parm <- names_all[parm]
    if (anyNA(parm) || !all(parm %in% names_all))
        gee_stop(sprintf("argument 'parm' must name or number coefficients of the fit (%s)",
                         paste(names_all, collapse = ", ")))
    tab <- coef_table(object, gee_vcov(object, type), df, level)
    ci <- cbind(tab$lower[parm], tab$upper[parm])
    dimnames(ci) <- list(parm, paste(format(100 * tab$probabilities, trim = TRUE,
                                            scientific = FALSE, digits = 3L), "%"))
    ci
}

fitted.gee <- function(object, ...) {
    if (!is_gee_fit(object))
        return(NextMethod())
    stats::napredict(object$na.action, object$fitted.values)
}

# Deviance residuals are glm's: sign(y - mu) sqrt(d_j), d_j the family's
# deviance contribution of row j with its prior weight, without the scale.
residuals.gee <- function(object, type = c("response", "pearson", "working", "deviance"),
                          ...) {
    if (!is_gee_fit(object))
        return(NextMethod())
    type <- match_choice(type[1L], c("response", "pearson", "working", "deviance"), "type")
    y <- object$y
    mu <- object$fitted.values
    fam <- object$family
    r <- switch(type,
                response = y - mu,
                pearson = (y - mu) * sqrt(object$prior.weights) /
                    sqrt(fam$variance(mu)),
                working = (y - mu) / fam$mu.eta(object$linear.predictors),
                deviance = {
                    d <- sqrt(pmax(fam$dev.resids(y, mu, object$prior.weights), 0))
                    ifelse(y > mu, d, -d)
                })
    names(r) <- names(mu)
    stats::naresid(object$na.action, r)
}

nobs.gee <- function(object, ...) {
    if (!is_gee_fit(object))
        return(NextMethod())
    # rows of weight 0 are no observations, as for glm()
    sum(object$prior.weights != 0)
}

family.gee <- function(object, ...) {
    if (!is_gee_fit(object))
        return(NextMethod())
    object$family
}

formula.gee <- function(x, ...) {
    if (!is_gee_fit(x))
        return(NextMethod())
    form <- stats::formula(x$terms)
    environment(form) <- environment(x$formula)
    form
}

model.frame.gee <- function(formula, ...) {
    if (!is_gee_fit(formula))
        return(NextMethod())
    if (!is.null(formula[["model"]]))
        return(formula[["model"]])
    fcall <- formula$call
    keep <- match(c("formula", "data", "subset", "weights", "na.action",
                    "offset", "id", "waves"), names(fcall), 0L)
    fcall <- fcall[c(1L, keep)]
    fcall$formula <- formula$terms
    fcall$xlev <- formula$xlevels
    fcall$drop.unused.levels <- TRUE
    fcall[[1L]] <- quote(stats::model.frame)
    env <- environment(formula$terms)
    if (is.null(env))
        env <- parent.frame()
    eval(fcall, env)
}

model.matrix.gee <- function(object, ...) {
    if (!is_gee_fit(object))
        return(NextMethod())
    if (!is.null(object[["x"]]))
        return(object[["x"]])
    stats::model.matrix(object$terms, stats::model.frame(object),
                        contrasts.arg = object$contrasts)
}
