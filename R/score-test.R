# Generalized score tests of nested models (Rotnitzky and Jewell 1990; Boos
# 1992). The smaller model is fitted; at its estimate beta~ (the larger
# model's coefficients with the tested ones set to zero), with its working
# correlation and scale, the larger model's estimating function gives
#   U = sum_i U_i(beta~),  H = sum_i H_i(beta~),  delta = C H^{-1} U,
# where C selects the q tested coefficients; delta is the one-step Newton move
# from beta~ towards the larger model. The statistic is
#   T = delta' (C V C')^{-1} delta,
# V the covariance of the chosen type evaluated at beta~ (for "robust" the
# sandwich H^{-1} (sum_i U_i U_i') H^{-1}, for "naive" phi H^{-1}, the
# classical score test). T is referred to chi-square(q), or T / q to
# F(q, K - p) under the t reference.

# Refit the model of 'fit' with only the columns 'keep' of its model matrix,
# by gee.fit(), with the fit's clusters (by their numbers), waves, family,
# working structure and settings, from its own default start values, as a
# fit of the smaller model by gee() starts. Returns the linear predictor
# (rows in the fit's order), the working correlation and the scale.
refit_columns <- function(fit, keep, label) {
    X <- stats::model.matrix(fit)[, keep, drop = FALSE]
    small <- withCallingHandlers(
        gee.fit(X, as.vector(fit$y), as.vector(fit$cluster),
                weights = as.vector(fit$prior.weights),
                offset = as.vector(fit$offset), family = fit$family,
                corstr = fit$corstr, M = if (is.null(fit$M)) 1 else fit$M,
                corr.matrix = if (structure_fact(fit$corstr, "user")) fit$working.correlation,
                scale = if (isTRUE(fit$scale.fixed)) fit$scale,
                moments = fit$moments, control = fit$control,
                waves = if (!is.null(fit$waves)) as.vector(fit$waves),
                time = if (fit$corstr == "exponential") row_variable_of(fit, "time"),
                nest = if (fit$corstr == "nested") row_variable_of(fit, "nest"),
                pattern = fit$association$pattern, clusters = "ids"),
        warning = function(w) {
            # replaced below by a warning that names the test
            if (startsWith(conditionMessage(w), "gee: no convergence"))
                invokeRestart("muffleWarning")
        })
    if (!small$converged)
        warning(sprintf("the fit without %s did not converge in %d iterations; its score test may be unreliable",
                        label, small$iter), call. = FALSE)
    # a structure built cluster by cluster is given by its association
    list(eta = small$linear.predictors,
         R = working_of(small),
         phi = small$scale)
}

# Score statistic for the coefficients 'tested' (names) of the model of
# 'big', at the linear predictor, working correlation and scale of the
# smaller model fitted without them.
score_statistic <- function(big, tested, eta, R, phi, independence, type, label) {
    pc <- cluster_pieces(big, eta = eta, R = R, independence = independence)
    score_statistic_of_pieces(pc, match(tested, names(big$coefficients)), phi, type, label)
}

# delta' V^{-1} delta with delta = H^{-1} sum_i U_i on the tested columns
# and V the covariance of that type, from the larger model's cluster pieces
# at the smaller fit; NA with a warning when H or V is singular.
score_statistic_of_pieces <- function(pc, cols, phi, type, label) {
    hinv <- tryCatch(chol2inv(chol(pc$H)), error = function(e) NULL)
    if (is.null(hinv)) {
        warning(sprintf("the information at the fit without %s is not positive definite; its score statistic is NA",
                        label), call. = FALSE)
        return(NA_real_)
    }
    delta <- drop(hinv %*% colSums(pc$U))[cols]
    V <- corrected_cov(pc, type, phi = phi)[cols, cols, drop = FALSE]
    z <- tryCatch(solve(V, delta), error = function(e) NULL)
    if (is.null(z)) {
        warning(sprintf("the %s covariance of %s is singular at the fit without them; its score statistic is NA",
                        .gee_vcov_labels[[type]], label), call. = FALSE)
        return(NA_real_)
    }
    sum(delta * z)
}

# Score test of each term of 'fit' (term labels) against the model without it.
score_terms <- function(fit, terms, type) {
    labels <- attr(fit$terms, "term.labels")
    assign <- fit$assign
    coefnames <- names(fit$coefficients)
    vapply(terms, function(term) {
        k <- match(term, labels)
        drop_cols <- which(assign == k)
        keep <- which(assign != k)
        what <- sprintf("term '%s'", term)
        if (!length(keep))
            gee_stop(sprintf("the score test of term '%s' needs a model without it, but the model has no other coefficient",
                             term))
        small <- refit_columns(fit, keep, what)
        score_statistic(fit, coefnames[drop_cols], small$eta, small$R, small$phi,
                        structure_fact(fit$corstr, "identity"), type, what)
    }, numeric(1L))
}
