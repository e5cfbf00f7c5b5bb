# Generalized score tests of categorical fits (Rotnitzky and Jewell 1990;
# Boos 1992), as score-test.R does for the other families. The model
# without the tested coefficients is fitted; at its estimate theta~ (the
# larger model's coefficients with the tested ones at zero) and its
# association, the larger model's estimating function gives, cluster by
# cluster,
#   U_i = D_i' V_i^{-1} (y_i - mu_i),  H_i = D_i' V_i^{-1} D_i,
# over the cluster's indicator vector y_i (C - 1 indicators per
# observation: I(Y <= k) for an ordinal response, I(Y = k), k = 2..C, for
# a nominal one), mu_i their means, D_i = d mu_i / d theta and V_i the
# working covariance the fit uses: within an observation the multinomial
# covariance, between two observations P11 - m_a m_b with P11 from
# Plackett's distribution at the global odds ratio of the pair; a prior
# weight w_j divides the observation's rows and columns by sqrt(w_j).
# With U = sum U_i, H = sum H_i and C selecting the q tested coefficients,
#   delta = C H^{-1} U,  T = delta' (C V C')^{-1} delta,
# V the covariance of the chosen type at theta~ (the sandwich
# H^{-1} (sum U_i U_i') H^{-1} for "robust", H^{-1} for "naive"); T is
# referred to chi-square(q), or T / q to F(q, K - p).

# The per-cluster pieces at coefficients 'theta' and log odds ratios
# 'log_or' (named as the fit's association), in the form of cluster_pieces().
categorical_score_pieces <- function(fit, theta, log_or, chunks = .gee_chunks) {
    shape <- categorical_shape(fit)
    q <- shape$C - 1L
    f <- fit
    f$coefficients[] <- theta
    d <- categorical_design(fit)
    if (shape$type == "ordinal") {
        le <- categorical_eta(f, d$X, d$offset, gradient = TRUE)
        mu <- matrix(shape$linkinv(le$eta), nrow(le$eta))
        dens <- matrix(shape$mu.eta(le$eta), nrow(le$eta))
        D <- lapply(seq_len(q), function(k) dens[, k] * le$gradient[[k]])
        ind <- outer(as.integer(fit$y), seq_len(q), "<=")
    } else {
        cp <- categorical_probs(f, d$X, d$offset, gradient = TRUE)
        mu <- cp$prob[, -1L, drop = FALSE]
        D <- cp$gradient[-1L]
        ind <- outer(as.integer(fit$y), 2:shape$C, "==")
    }
    w <- as.vector(fit$prior.weights)
    keep <- w > 0
    cl <- as.vector(fit$cluster)
    visit <- if (is.null(fit$waves)) stats::ave(seq_along(cl), cl, FUN = seq_along)
             else as.vector(fit$waves) - min(fit$waves) + 1
    n_visits <- max(visit)
    psi_of <- function(s, t) {
        switch(fit$corstr,
               independence = 1,
               exchangeable = , fixed = exp(log_or[[1L]]),
               unstructured = exp(log_or[[pair_index(min(s, t), max(s, t), n_visits)]]))
    }
    clusters <- split(which(keep), factor(cl[keep], levels = unique(cl[keep])))
    P <- length(theta)
    U <- matrix(0, length(clusters), P)
    Hi <- matrix(0, length(clusters), P * P)
    for (i in seq_along(clusters)) {
        rows <- clusters[[i]]
        n <- length(rows)
        m <- as.vector(t(mu[rows, , drop = FALSE]))
        e <- as.vector(t(ind[rows, , drop = FALSE])) - m
        Di <- matrix(0, n * q, P)
        for (k in seq_len(q))
            Di[(seq_len(n) - 1L) * q + k, ] <- D[[k]][rows, , drop = FALSE]
        V <- matrix(0, n * q, n * q)
        for (j in seq_len(n)) for (l in seq_len(n)) {
            a <- mu[rows[j], ]
            b <- mu[rows[l], ]
            block <- if (j == l) {
                if (shape$type == "ordinal") outer(a, b, pmin) - outer(a, b) else diag(a, q) - outer(a, b)
            } else {
                psi <- psi_of(visit[rows[j]], visit[rows[l]])
                outer(a, b, plackett_p11, psi = psi) - outer(a, b)
            }
            V[(j - 1L) * q + seq_len(q), (l - 1L) * q + seq_len(q)] <-
                block / sqrt(w[rows[j]] * w[rows[l]])
        }
        VD <- solve(V, cbind(Di, e))
        U[i, ] <- crossprod(Di, VD[, P + 1L])
        Hi[i, ] <- as.vector(crossprod(Di, VD[, seq_len(P)]))
    }
    H <- matrix(colSums(Hi), P)
    list(U = U, Hi = Hi, H = (H + t(H)) / 2, sizes = lengths(clusters),
         labels = names(clusters), chunk_clusters = chunks[["clusters"]])
}

# The score statistic of the coefficients 'tested' (names) of 'big' at the
# fit 'small' of the model without them.
categorical_score_statistic <- function(big, small, tested, type, label) {
    theta <- stats::setNames(numeric(length(big$coefficients)), names(big$coefficients))
    theta[names(small$coefficients)] <- small$coefficients
    pc <- categorical_score_pieces(big, theta, small$association$parameters)
    score_statistic_of_pieces(pc, match(tested, names(big$coefficients)), 1, type, label)
}

# The fit without 'term', by gee() on the same data with the same family,
# association and settings.
categorical_fit_without <- function(fit, term) {
    form <- stats::update(stats::formula(fit$terms), stats::as.formula(paste(". ~ . -", term)))
    call <- fit$call
    call$formula <- form
    small <- withCallingHandlers(eval(call, environment(fit$terms)),
                                 warning = function(w) {
                                     if (startsWith(conditionMessage(w), "gee: no convergence"))
                                         invokeRestart("muffleWarning")
                                 })
    if (!isTRUE(small$converged))
        warning(sprintf("the fit without term '%s' did not converge in %d iterations; its score test may be unreliable",
                        term, small$iter), call. = FALSE)
    small
}

# Score tests of each of 'terms' of a categorical fit against the model
# without it: the table of anova() and drop1().
categorical_score_terms <- function(object, terms, type, reference, heading) {
    den_df <- reference_df(object, reference)
    assign <- categorical_assign(object)
    labels <- attr(object$terms, "term.labels")
    coefnames <- names(object$coefficients)
    stat <- df <- numeric(length(terms))
    for (k in seq_along(terms)) {
        cols <- which(assign == match(terms[k], labels))
        df[k] <- length(cols)
        small <- categorical_fit_without(object, terms[k])
        stat[k] <- categorical_score_statistic(object, small, coefnames[cols], type,
                                               sprintf("term '%s'", terms[k]))
    }
    table <- test_columns(stat, df, den_df, reference)
    rownames(table) <- terms
    structure(table, heading = c(heading, reference_heading(reference), anova_heading(object)),
              class = c("anova", "data.frame"))
}

# Score tests of nested categorical fits, each against the previous one: the
# coefficients the larger model adds, at the fit of the smaller one.
categorical_score_models <- function(fits, type, reference) {
    n_models <- length(fits)
    first <- fits[[1L]]
    df <- den_df <- stat <- rep(NA_real_, n_models)
    for (k in seq_len(n_models)[-1L]) {
        a <- fits[[k - 1L]]
        b <- fits[[k]]
        if (!identical(as.vector(fits[[k]]$y), as.vector(first$y)) ||
            !identical(as.vector(fits[[k]]$cluster.sizes), as.vector(first$cluster.sizes)))
            gee_stop(sprintf("models 1 and %d are not fitted to the same observations and clusters: fit every model to the same data", k))
        if (!identical(a$categorical[c("type", "link")], b$categorical[c("type", "link")]) ||
            !identical(a$corstr, b$corstr))
            gee_stop(sprintf("models %d and %d have different families, links or associations: a score test compares models of one family, link and association",
                             k - 1L, k))
        small <- if (length(a$coefficients) <= length(b$coefficients)) a else b
        big <- if (identical(small, a)) b else a
        extra <- setdiff(names(big$coefficients), names(small$coefficients))
        if (length(setdiff(names(small$coefficients), names(big$coefficients))) || !length(extra))
            gee_stop(sprintf("models %d and %d are not nested: every coefficient of the smaller model must appear in the larger one, which must have more",
                             k - 1L, k))
        df[k] <- length(extra)
        den_df[k] <- reference_df(big, reference)
        stat[k] <- categorical_score_statistic(big, small, extra, type,
                                               sprintf("the coefficients added by model %d", k))
    }
    table <- cbind(data.frame("Resid. Df" = vapply(fits, function(f) f$df.residual, 0),
                              check.names = FALSE),
                   test_columns(stat, df, den_df, reference))
    rownames(table) <- seq_len(n_models)
    forms <- vapply(fits, function(f) paste(deparse(f$formula), collapse = " "), "")
    structure(table, heading = c(
        sprintf("%s score tests of nested models (each against the previous one)\n",
                capitalize(.gee_vcov_labels[[type]])),
        reference_heading(reference),
        paste0("Model ", seq_len(n_models), ": ", forms, collapse = "\n")),
        class = c("anova", "data.frame"))
}
