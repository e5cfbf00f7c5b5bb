# Wald and score tests of terms and of nested models. For coefficients b_S
# with covariance V_SS (the sandwich by default, or any type of vcov.gee) the
# Wald statistic W = b_S' V_SS^{-1} b_S is referred to a chi-square
# distribution with q = |S| degrees of freedom, or W / q to F(q, K - p) under
# the t reference (K clusters, p coefficients of the larger model). Score
# tests are in score-test.R.

wald_stat <- function(b, V, label, type = "robust") {
    z <- tryCatch(solve(V, b), error = function(e) NULL)
    if (is.null(z)) {
        warning(sprintf("the %s covariance of %s is singular; its Wald statistic is NA",
                        .gee_vcov_labels[[type]], label), call. = FALSE)
        return(NA_real_)
    }
    drop(crossprod(b, z))
}

anova_heading <- function(object)
    paste0("Response: ", deparse(object$formula[[2L]]), "\n")

# Columns of a test table: chi-square with q df, or F = chi-square / q on
# (q, den_df) degrees of freedom.
test_columns <- function(stat, df, den_df, reference) {
    if (reference == "normal")
        return(data.frame(Df = df, Chisq = stat,
                          "Pr(>Chisq)" = stats::pchisq(stat, df, lower.tail = FALSE),
                          check.names = FALSE))
    f <- stat / df
    data.frame(Df = df, "Den. Df" = den_df, F = f,
               "Pr(>F)" = stats::pf(f, df, den_df, lower.tail = FALSE),
               check.names = FALSE)
}

reference_heading <- function(reference) {
    if (reference == "normal")
        return(character())
    "F = chi-square / Df, referred to F(Df, Den. Df); Den. Df = clusters minus coefficients\n"
}

# Each of 'terms' tested against the model without it.
term_tests <- function(object, terms, test, type, reference, heading) {
    den_df <- reference_df(object, reference)
    labels <- attr(object$terms, "term.labels")
    assign <- object$assign
    df <- vapply(terms, function(term) sum(assign == match(term, labels)), integer(1L))
    if (test == "score") {
        stat <- score_terms(object, terms, type)
    } else {
        b <- object$coefficients
        V <- gee_vcov(object, type)
        stat <- vapply(terms, function(term) {
            cols <- which(assign == match(term, labels))
            wald_stat(b[cols], V[cols, cols, drop = FALSE],
                      sprintf("term '%s'", term), type)
        }, numeric(1L))
    }
    table <- test_columns(unname(stat), unname(df), den_df, reference)
    rownames(table) <- terms
    structure(table, heading = c(heading, reference_heading(reference),
                                 anova_heading(object)),
              class = c("anova", "data.frame"))
}

anova.gee <- function(object, ..., test = c("Wald", "score"), type = "robust",
                      reference = "normal") {
    if (!is_gee_fit(object))
        return(NextMethod())
    test <- match_choice(test[1L], c("Wald", "score"), "test")
    type <- match_vcov_type(type)
    reference <- match_reference(reference)
    dots <- list(...)
    if (test == "score")
        refuse_shard_score(c(list(object), dots))
    if (length(dots)) {
        if (!all(vapply(dots, is_gee_fit, logical(1L))))
            gee_stop("the arguments after the first must be further fits made by gee() to compare")
        return(anova_gee_models(c(list(object), dots), test, type, reference))
    }

    # one fit: each term's coefficients tested jointly in the full model
    labels <- attr(object$terms, "term.labels")
    if (!length(labels))
        gee_stop("the model has no terms to test: anova() needs a fit with at least one term besides the intercept")
    term_tests(object, labels, test, type, reference,
               sprintf("%s %s tests: each term against the model without it\n",
                       capitalize(.gee_vcov_labels[[type]]), test))
}

# Models compared in the order given: each against the previous one, testing
# that the coefficients the larger model adds are zero: by Wald with the
# larger model's covariance, or by score at the smaller model's fit.
anova_gee_models <- function(fits, test = "Wald", type = "robust",
                             reference = "normal") {
    first <- fits[[1L]]
    for (k in seq_along(fits)[-1L]) {
        other <- fits[[k]]
        # a fit over shards holds no response: its observations are
        # compared by their number
        same_y <- if (is.null(other$y) || is.null(first$y))
            identical(stats::nobs(other), stats::nobs(first))
        else length(other$y) == length(first$y) && all(other$y == first$y)
        if (!same_y ||
            !identical(as.vector(other$cluster.sizes), as.vector(first$cluster.sizes)))
            gee_stop(sprintf("models 1 and %d are not fitted to the same observations and clusters: fit every model to the same data", k))
    }
    n_models <- length(fits)
    resid_df <- vapply(fits, function(f) f$df.residual, numeric(1L))
    df <- rep(NA_real_, n_models)
    den_df <- rep(NA_real_, n_models)
    stat <- rep(NA_real_, n_models)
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
        den_df[k] <- reference_df(big, reference)
        what <- sprintf("the coefficients added by model %d", k)
        if (test == "score") {
            if (!identical(small$family$family, big$family$family) ||
                !identical(small$family$link, big$family$link))
                gee_stop(sprintf("models %d and %d have different families or links: a score test compares models of one family and link",
                                 k - 1L, k))
            stat[k] <- score_statistic(big, extra, small$linear.predictors,
                                       working_of(small), small$scale,
                                       structure_fact(small$corstr, "identity"), type, what)
        } else {
            V <- gee_vcov(big, type)
            stat[k] <- wald_stat(big$coefficients[extra], V[extra, extra, drop = FALSE],
                                 what, type)
        }
    }
    table <- cbind(data.frame("Resid. Df" = resid_df, check.names = FALSE),
                   test_columns(stat, df, den_df, reference))
    rownames(table) <- seq_len(n_models)
    forms <- vapply(fits, function(f) paste(deparse(f$formula), collapse = " "),
                    character(1L))
    structure(table, heading = c(
        sprintf("%s %s tests of nested models (each against the previous one)\n",
                capitalize(.gee_vcov_labels[[type]]), test),
        reference_heading(reference),
        paste0("Model ", seq_len(n_models), ": ", forms, collapse = "\n")),
        class = c("anova", "data.frame"))
}

drop1.gee <- function(object, scope, test = c("Wald", "score"), type = "robust",
                      reference = "normal", ...) {
    if (!is_gee_fit(object))
        return(NextMethod())
    test <- match_choice(test[1L], c("Wald", "score"), "test")
    type <- match_vcov_type(type)
    reference <- match_reference(reference)
    if (test == "score")
        refuse_shard_score(list(object))
    labels <- attr(object$terms, "term.labels")
    if (missing(scope)) {
        scope <- stats::drop.scope(object$terms)
    } else {
        if (!is.character(scope))
            scope <- attr(stats::terms(stats::update.formula(formula(object), scope)),
                          "term.labels")
        unknown <- setdiff(scope, labels)
        if (length(unknown))
            gee_stop(sprintf("argument 'scope' names term(s) not in the model: %s",
                             paste0("'", unknown, "'", collapse = ", ")))
    }
    if (!length(scope))
        gee_stop("the model has no terms to drop: drop1() needs a fit with at least one term besides the intercept")
    term_tests(object, scope, test, type, reference,
               sprintf("Single term deletions: %s %s tests, each term against the model without it\n",
                       .gee_vcov_labels[[type]], test))
}

# A score test evaluates the larger model's estimating function, cluster by
# cluster, at the fit of the smaller model: a fit over shards holds neither
# its clusters' rows nor that fit.
refuse_shard_score <- function(fits) {
    if (any(vapply(fits, inherits, NA, "gee_shard_fit")))
        gee_stop("score tests need every cluster's rows at the fit without the tested terms, which a fit over shards does not hold: use test = \"Wald\", or fit the clusters in memory with gee() for score tests")
}
