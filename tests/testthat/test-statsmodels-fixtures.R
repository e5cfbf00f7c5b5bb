# The statsmodels reference fits are read and mapped to this package's
# conventions correctly: the independence fits agree with MASS::polr and
# nnet::multinom after the mapping, their covariances with the information
# and sandwich computed here from the data, and the gaussian fits with the
# generalized least squares that their working correlation implies.

# Cumulative logit in polr's parameterization, theta = (zeta, beta):
# per observation the derivatives of the category probabilities
# pi_c = F(zeta_c - x'beta) - F(zeta_{c-1} - x'beta).
polr_parts <- function(zeta, beta, X, y) {
    K <- length(zeta) + 1L
    p <- length(zeta) + length(beta)
    eta <- drop(X %*% beta)
    lapply(seq_len(nrow(X)), function(i) {
        # dF[, k] = d F(zeta_k - x'beta) / d theta, k = 0..K (F_0 = 0, F_K = 1)
        Fk <- c(0, stats::plogis(zeta - eta[i]), 1)
        dF <- matrix(0, p, K + 1L)
        for (k in seq_len(K - 1L)) {
            f <- stats::dlogis(zeta[k] - eta[i])
            dF[k, k + 1L] <- f
            dF[-seq_len(K - 1L), k + 1L] <- -f * X[i, ]
        }
        pi <- diff(Fk)
        dpi <- dF[, -1L, drop = FALSE] - dF[, -(K + 1L), drop = FALSE]
        list(score = dpi[, y[i]] / pi[y[i]],
             info = dpi %*% (t(dpi) / pi))
    })
}

# Model-based and sandwich covariances of a likelihood-score GEE under
# independence: I^-1 and I^-1 (sum_i s_i s_i') I^-1, s_i the cluster's score.
score_covariances <- function(parts, id) {
    info <- Reduce(`+`, lapply(parts, `[[`, "info"))
    scores <- t(vapply(parts, `[[`, numeric(nrow(info)), "score"))
    cluster_scores <- rowsum(scores, id, reorder = FALSE)
    naive <- solve(info)
    list(naive = naive, robust = naive %*% crossprod(cluster_scores) %*% naive)
}

test_that("the ordinal independence fits are polr's after zeta = -intercepts", {
    skip_if_not_installed("MASS")
    for (name in c("koch-indep", "ordinal-indep")) {
        fx <- read_statsmodels_fixture(name)
        expect_identical(fx$settings[["cov_struct"]], "OrdinalIndependence")
        expect_identical(fx$settings[["converged"]], "True")
        mapped <- statsmodels_ordinal_as_polr(fx)
        exog <- statsmodels_exog(fx)
        d <- fx$data
        fit <- MASS::polr(stats::reformulate(exog, "factor(y)"), data = d,
                          control = list(reltol = 1e-14))
        expect_equal(mapped$zeta, unname(fit$zeta), tolerance = 1e-4, info = name)
        expect_equal(mapped$beta, fit$coefficients[exog], tolerance = 1e-4, info = name)
        # The covariances, in polr's parameterization, from the data.
        X <- unname(statsmodels_design(fx))
        cv <- score_covariances(polr_parts(mapped$zeta, mapped$beta, X, d$y), d$id)
        expect_equal(unname(mapped$cov_naive), cv$naive, tolerance = 1e-6, info = name)
        expect_equal(unname(mapped$cov_robust), cv$robust, tolerance = 1e-6, info = name)
    }
})

# Baseline-category logit with level 1 the reference: coefficients g (rows:
# levels 2..J), derivatives in the order of vec(t(g)).
multinom_parts <- function(g, X, y) {
    eta <- cbind(0, X %*% t(g))
    P <- exp(eta) / rowSums(exp(eta))
    lapply(seq_len(nrow(X)), function(i) {
        p <- P[i, -1L]
        r <- as.numeric(seq_len(ncol(P))[-1L] == y[i]) - p
        V <- diag(p, length(p)) - tcrossprod(p)
        list(score = kronecker(r, X[i, ]), info = kronecker(V, tcrossprod(X[i, ])))
    })
}

test_that("the nominal fit with the full Jacobian is multinom's after the change of reference", {
    skip_if_not_installed("nnet")
    fx <- read_statsmodels_fixture("nominal-jacobian-indep")
    mapped <- statsmodels_nominal_first_reference(fx)
    d <- fx$data
    fit <- nnet::multinom(factor(y) ~ trt + x, data = d, reltol = 1e-14, maxit = 1000,
                          trace = FALSE)
    expect_equal(unname(mapped$coef), unname(coef(fit)), tolerance = 1e-4)
    X <- unname(statsmodels_design(fx))
    cv <- score_covariances(multinom_parts(mapped$coef, X, d$y), d$id)
    expect_equal(unname(mapped$cov_naive), cv$naive, tolerance = 1e-6)
    expect_equal(unname(mapped$cov_robust), cv$robust, tolerance = 1e-6)
})

test_that("statsmodels' own nominal fit solves equations with a diagonal Jacobian, not multinom's", {
    skip_if_not_installed("nnet")
    # NominalGEE takes d p_j / d beta_j = p_j (1 - p_j) x and drops the cross
    # terms -p_j p_k x: its estimates solve sum D' V^-1 (y - p) = 0 with that
    # D and the multinomial V, and so differ from the maximum likelihood.
    fx <- read_statsmodels_fixture("nominal-indep")
    d <- fx$data
    X <- unname(statsmodels_design(fx))
    q <- ncol(X)
    b <- matrix(fx$params, 2L, q, byrow = TRUE)      # levels 1, 2 against 3
    eta <- X %*% t(b)
    P <- exp(eta) / (1 + rowSums(exp(eta)))
    Y <- cbind(d$y == 1, d$y == 2)
    eq <- Reduce(`+`, lapply(seq_len(nrow(X)), function(i) {
        p <- P[i, ]
        V <- diag(p) - tcrossprod(p)
        D <- kronecker(diag(p * (1 - p)), t(X[i, ]))
        drop(t(D) %*% solve(V, Y[i, ] - p))
    }))
    expect_lt(max(abs(eq)), 1e-6)
    fit <- nnet::multinom(factor(y) ~ trt + x, data = d, reltol = 1e-14, maxit = 1000,
                          trace = FALSE)
    gap <- max(abs(statsmodels_nominal_first_reference(fx)$coef - coef(fit)))
    expect_gt(gap, 0.01)
})

# Working correlation of one cluster for the gaussian fixtures, from the
# fit's dependence parameters (or its fixed value).
working_correlation <- function(fx, rows) {
    d <- fx$data[rows, , drop = FALSE]
    n <- nrow(d)
    dep <- fx$dep_params
    R <- switch(fx$settings[["cov_struct"]],
        Independence = diag(n),
        Exchangeable = {
            R <- matrix(dep[["1"]], n, n)
            diag(R) <- 1
            R
        },
        # statsmodels 0.13.5 estimates rho from the distances in time but
        # builds the working matrix from the visits' positions in the
        # cluster: rho^|j - k|, whatever the times.
        Autoregressive = dep[["1"]]^abs(outer(seq_len(n), seq_len(n), `-`)),
        Nested = {
            # dep_params are the variances of the cluster and inner-group
            # effects, scale the total variance.
            same <- outer(d$group, d$group, `==`)
            R <- (dep[["1"]] + dep[["2"]] * same) / fx$scale
            diag(R) <- 1
            R
        },
        Equivalence = {
            cls <- fx$pattern[d$wave, d$wave, drop = FALSE]
            R <- matrix(dep[as.character(cls)], n, n)
            diag(R) <- 1
            R
        })
    R
}

test_that("the gaussian fits are the least squares of their working correlation", {
    # Given its working correlation, a gaussian identity-link GEE is
    # generalized least squares; its model-based covariance is
    # scale * (sum X'R^-1 X)^-1, with the sandwich around it.
    names <- c("ar_times-indep", "ar_times-exch", "ar_times-exch-fixed", "ar_times-ar1",
               "ar_times-ar1-fixed", "nested-nested", "waves-equivalence",
               "waves-equivalence-fixed")
    for (name in names) {
        fx <- read_statsmodels_fixture(name)
        d <- fx$data
        X <- unname(statsmodels_design(fx))
        clusters <- split(seq_len(nrow(d)), d$id)
        Rinv <- lapply(clusters, function(rows) solve(working_correlation(fx, rows)))
        H <- Reduce(`+`, Map(function(rows, W) crossprod(X[rows, , drop = FALSE], W %*% X[rows, , drop = FALSE]),
                             clusters, Rinv))
        u <- Reduce(`+`, Map(function(rows, W) crossprod(X[rows, , drop = FALSE], W %*% d$y[rows]),
                             clusters, Rinv))
        beta <- solve(H, u)
        expect_equal(unname(fx$params), drop(beta), tolerance = 1e-7, info = name)
        res <- d$y - drop(X %*% fx$params)
        expect_equal(fx$scale, sum(res^2) / (nrow(X) - ncol(X)), tolerance = 1e-10, info = name)
        bread <- solve(H)
        meat <- Reduce(`+`, Map(function(rows, W) {
            s <- crossprod(X[rows, , drop = FALSE], W %*% res[rows])
            tcrossprod(s)
        }, clusters, Rinv))
        expect_equal(unname(fx$cov_naive), fx$scale * bread, tolerance = 1e-7, info = name)
        expect_equal(unname(fx$cov_robust), bread %*% meat %*% bread, tolerance = 1e-7,
                     info = name)
    }
})

test_that("the fixed twins record the value they were held at", {
    cases <- list(c("koch-gor-fixed", "1", "2"), c("ordinal-gor-fixed", "1", "2"),
                  c("nominal-gor-fixed", "1", "1.1"), c("ar_times-ar1-fixed", "1", "0.5"),
                  c("ar_times-exch-fixed", "1", "0.3"),
                  c("waves-equivalence-fixed", "2", "0.2"))
    for (case in cases) {
        fx <- read_statsmodels_fixture(case[[1L]])
        expect_identical(fx$dep_params[[case[[2L]]]], as.numeric(case[[3L]]), info = case[[1L]])
        expect_match(fx$settings[["dep_fixed_how"]], "update_dep = False", fixed = TRUE)
        free <- read_statsmodels_fixture(sub("-fixed$", "", case[[1L]]))
        expect_false(isTRUE(all.equal(free$params, fx$params)), info = case[[1L]])
    }
    expect_error(read_statsmodels_fixture("nested-nested-fixed"),
                 "no statsmodels fixture \"nested-nested-fixed\" in", fixed = TRUE)
})
