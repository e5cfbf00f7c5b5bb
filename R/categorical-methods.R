# Printing and summaries of categorical fits (ordinal() and nominal()): the
# thresholds and the effects in separate tables, and the association as
# log odds ratios. coef(), vcov() of every type and confint() are those of
# "gee" fits.

# One line on the association of a categorical fit.
describe_association <- function(object) {
    par <- object$association$parameters
    switch(object$corstr,
           independence = "independence",
           exchangeable = sprintf("exchangeable global odds ratio %s (log %s)",
                                  format(exp(par[[1L]]), digits = 4L),
                                  format(par[[1L]], digits = 4L)),
           fixed = sprintf("fixed global odds ratio %s", format(exp(par[[1L]]), digits = 4L)),
           unstructured = sprintf("unstructured global odds ratios (%d pairs of waves)",
                                  sum(!is.na(par))))
}

describe_categorical_family <- function(object) {
    ct <- object$categorical
    if (ct$type == "ordinal")
        sprintf("ordinal (cumulative %s), %d categories: %s", ct$link, length(ct$levels),
                paste(ct$levels, collapse = " < "))
    else sprintf("nominal (baseline-category logits, reference '%s'), %d categories: %s",
                 ct$levels[1L], length(ct$levels), paste(ct$levels, collapse = ", "))
}

print.gee_categorical <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
    if (!is_gee_fit(x))
        return(NextMethod())
    cat("\nCall:  ", paste(deparse(x$call), collapse = "\n"), "\n\n", sep = "")
    cat("Response: ", describe_categorical_family(x), "\n\n", sep = "")
    ct <- x$categorical
    if (ct$type == "ordinal") {
        if (length(ct$effects)) {
            cat("Effects:\n")
            print.default(format(x$coefficients[ct$effects], digits = digits),
                          print.gap = 2L, quote = FALSE)
        }
        cat("Thresholds:\n")
        print.default(format(x$coefficients[ct$thresholds], digits = digits),
                      print.gap = 2L, quote = FALSE)
    } else {
        cat("Coefficients:\n")
        print.default(format(x$coefficients, digits = digits), print.gap = 2L, quote = FALSE)
    }
    cat("\nAssociation: ", describe_association(x), "\n", sep = "")
    cat(sprintf("Observations: %d in %d clusters of size %s\n",
                stats::nobs(x), x$n.clusters, size_range(x$cluster.sizes)))
    if (x$converged)
        cat(sprintf("Converged in %d iterations\n", x$iter))
    else
        cat(sprintf("Not converged after %d iterations\n", x$iter))
    cat("\n")
    invisible(x)
}

summary.gee_categorical <- function(object, type = "robust", reference = "normal", ...) {
    if (!is_gee_fit(object))
        return(NextMethod())
    type <- match_vcov_type(type)
    reference <- match_reference(reference)
    df <- reference_df(object, reference)
    stat <- if (reference == "t") "t" else "z"
    tab <- coef_table(object, gee_vcov(object, type), df)
    table <- cbind(Estimate = tab$estimate, "Std. Error" = tab$se, tab$statistic, tab$p.value)
    colnames(table)[3:4] <- c(paste(stat, "value"), sprintf("Pr(>|%s|)", stat))
    rownames(table) <- names(object$coefficients)
    ct <- object$categorical
    out <- list(call = object$call, categorical = ct,
                description = describe_categorical_family(object),
                coefficients = table,
                thresholds = if (ct$type == "ordinal") table[ct$thresholds, , drop = FALSE],
                effects = table[ct$effects, , drop = FALSE],
                association = object$association, corstr = object$corstr,
                association.description = describe_association(object),
                nobs = stats::nobs(object), n.clusters = object$n.clusters,
                cluster.sizes = object$cluster.sizes, iter = object$iter,
                converged = object$converged, na.action = object$na.action,
                type = type, reference = reference, df = df)
    class(out) <- "summary.gee_categorical"
    attr(out, "gee.made") <- TRUE
    out
}

print.summary.gee_categorical <- function(x, digits = max(3L, getOption("digits") - 3L),
                                          signif.stars = getOption("show.signif.stars"), ...) {
    cat("\nCall:\n", paste(deparse(x$call), collapse = "\n"), "\n\n", sep = "")
    cat("Response: ", x$description, "\n\n", sep = "")
    t_ref <- identical(x$reference, "t")
    cat(sprintf("Standard errors: %s%s\n\n", .gee_vcov_labels[[x$type]],
                if (t_ref) sprintf("; t on %d df, clusters minus coefficients",
                                   as.integer(x$df)) else ""))
    show <- function(tab) stats::printCoefmat(tab, digits = digits, signif.stars = signif.stars,
                                              has.Pvalue = TRUE, P.values = TRUE,
                                              na.print = "NA", ...)
    if (x$categorical$type == "ordinal") {
        if (nrow(x$effects)) {
            cat("Effects:\n")
            show(x$effects)
        }
        cat("\nThresholds:\n")
        show(x$thresholds)
    } else {
        for (lev in x$categorical$levels[-1L]) {
            at <- startsWith(rownames(x$effects), paste0(lev, ":"))
            cat(sprintf("%s vs %s:\n", lev, x$categorical$levels[1L]))
            show(x$effects[at, , drop = FALSE])
        }
    }
    cat("\nAssociation: ", x$association.description, "\n", sep = "")
    par <- x$association$parameters
    if (x$corstr == "unstructured") {
        print(cbind("log odds ratio" = par, "odds ratio" = exp(par)), digits = digits)
    }
    sizes <- x$cluster.sizes
    cat(sprintf("\nObservations: %d", x$nobs))
    if (!is.null(x$na.action))
        cat(sprintf(" (%s)", stats::naprint(x$na.action)))
    cat(sprintf("\nClusters: %d; size min %d, mean %s, max %d\n", x$n.clusters,
                min(sizes), format(mean(sizes), digits = 3L), max(sizes)))
    if (x$converged)
        cat(sprintf("Converged in %d iterations\n", x$iter))
    else
        cat(sprintf("Not converged after %d iterations: the results may be unreliable\n", x$iter))
    cat("\n")
    invisible(x)
}
