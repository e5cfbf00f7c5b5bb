# Robust Wald tests. For coefficients b_S with sandwich covariance V_SS the
# statistic W = b_S' V_SS^{-1} b_S is referred to a chi-square distribution
# with |S| degrees of freedom.

wald_stat <- function(b, V, label) {
    z <- tryCatch(solve(V, b), error = function(e) NULL)
    if (is.null(z)) {
        warning(sprintf("the robust covariance of %s is singular; its Wald statistic is NA",
                        label), call. = FALSE)
        return(NA_real_)
    }
    drop(crossprod(b, z))
}

anova_heading <- function(object)
    paste0("Response: ", deparse(object$formula[[2L]]), "\n")

anova.gee <- function(object, ...) {
    if (!is_gee_fit(object))
        return(NextMethod())
    dots <- list(...)
    if (length(dots)) {
        if (!all(vapply(dots, is_gee_fit, logical(1L))))
            gee_stop("the arguments after the first must be further fits made by gee() to compare")
        return(anova_gee_models(c(list(object), dots)))
    }

    # one fit: each term's coefficients tested jointly in the full model
    labels <- attr(object$terms, "term.labels")
    if (!length(labels))
        gee_stop("the model has no terms to test: anova() needs a fit with at least one term besides the intercept")
    assign <- object$assign
    b <- object$coefficients
    V <- object$robust.cov
    df <- integer(length(labels))
    chisq <- numeric(length(labels))
    for (k in seq_along(labels)) {
        cols <- which(assign == k)
        df[k] <- length(cols)
        chisq[k] <- wald_stat(b[cols], V[cols, cols, drop = FALSE],
                              sprintf("term '%s'", labels[k]))
    }
    table <- data.frame(Df = df, Chisq = chisq,
                        "Pr(>Chisq)" = stats::pchisq(chisq, df, lower.tail = FALSE),
                        check.names = FALSE, row.names = labels)
    structure(table, heading = c(
        "Robust Wald tests: each term against the model without it\n",
        anova_heading(object)),
        class = c("anova", "data.frame"))
}

# Models compared in the order given: each against the previous one, testing
# with the larger model's sandwich covariance that the coefficients it adds
# are zero.
anova_gee_models <- function(fits) {
    first <- fits[[1L]]
    for (k in seq_along(fits)[-1L]) {
        other <- fits[[k]]
        if (length(other$y) != length(first$y) || any(other$y != first$y) ||
            !identical(as.vector(other$cluster.sizes), as.vector(first$cluster.sizes)))
            gee_stop(sprintf("models 1 and %d are not fitted to the same observations and clusters: fit every model to the same data", k))
    }
    n_models <- length(fits)
    resid_df <- vapply(fits, function(f) f$df.residual, numeric(1L))
    df <- rep(NA_real_, n_models)
    chisq <- rep(NA_real_, n_models)
    for (k in seq_len(n_models)[-1L]) {
        a <- fits[[k - 1L]]
        b <- fits[[k]]
        if (length(a$coefficients) <= length(b$coefficients)) {
            small <- a
            big <- b
        } else {
            small <- b
            big <- a
        }
        extra <- setdiff(names(big$coefficients), names(small$coefficients))
        missing_coef <- setdiff(names(small$coefficients), names(big$coefficients))
        if (length(missing_coef) || !length(extra))
            gee_stop(sprintf("models %d and %d are not nested: every coefficient of the smaller model must appear in the larger one, which must have more",
                             k - 1L, k))
        df[k] <- length(extra)
        chisq[k] <- wald_stat(big$coefficients[extra],
                              big$robust.cov[extra, extra, drop = FALSE],
                              sprintf("the coefficients added by model %d", k))
    }
    table <- data.frame("Resid. Df" = resid_df, Df = df, Chisq = chisq,
                        "Pr(>Chisq)" = stats::pchisq(chisq, df, lower.tail = FALSE),
                        check.names = FALSE, row.names = seq_len(n_models))
    forms <- vapply(fits, function(f) paste(deparse(f$formula), collapse = " "),
                    character(1L))
    structure(table, heading = c(
        "Robust Wald tests of nested models (each against the previous one)\n",
        paste0("Model ", seq_len(n_models), ": ", forms, collapse = "\n")),
        class = c("anova", "data.frame"))
}
