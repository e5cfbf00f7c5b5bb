# End-to-end against independent computations: under independence the
# estimating equations are the GLM score equations, so the coefficients are
# glm()'s, the naive covariance is phi (X' W X)^-1 and the robust covariance
# is the cluster sandwich, all computed here from glm()'s fit.

family_cases <- list(
    list(family = gaussian("identity"), link = 1L, var = 1L),
    list(family = gaussian("log"), link = 2L, var = 1L),
    list(family = gaussian("inverse"), link = 4L, var = 1L),
    list(family = poisson("log"), link = 2L, var = 2L),
    list(family = poisson("identity"), link = 1L, var = 2L),
    list(family = binomial("logit"), link = 3L, var = 3L),
    list(family = binomial("probit"), link = 5L, var = 3L),
    list(family = binomial("cloglog"), link = 6L, var = 3L),
    list(family = binomial("log"), link = 2L, var = 3L),
    list(family = Gamma("inverse"), link = 4L, var = 4L),
    list(family = Gamma("identity"), link = 1L, var = 4L),
    list(family = Gamma("log"), link = 2L, var = 4L)
)

simulate_response <- function(family, eta, n) {
    mu <- family$linkinv(eta)
    switch(family$family,
           gaussian = mu + rnorm(n, sd = 0.3),
           poisson = rpois(n, mu),
           binomial = rbinom(n, 1, mu),
           Gamma = rgamma(n, shape = 4, rate = 4 / mu))
}

linear_part <- function(family) {
    switch(paste(family$family, family$link),
           "gaussian inverse" = c(0.5, 0.1, 0.1), "Gamma inverse" = c(0.5, 0.1, 0.1),
           "gaussian log" = c(0.5, 0.2, -0.1), "binomial log" = c(-1.2, 0.2, -0.1),
           "poisson identity" = c(3, 0.5, 0.4), "Gamma identity" = c(3, 0.5, 0.4),
           "gaussian identity" = c(1, 0.5, -0.4), c(0.2, 0.5, -0.4))
}

test_that("independence fits reproduce glm() and the cluster sandwich", {
    set.seed(20261216)
    n <- 160
    id <- rep(1:40, each = 4)
    x <- cbind(1, runif(n), rbinom(n, 1, 0.5))
    for (case in family_cases) {
        fam <- case$family
        label <- paste(fam$family, fam$link)
        y <- simulate_response(fam, drop(x %*% linear_part(fam)), n)
        g <- glm.fit(x, y, family = fam, control = glm.control(epsilon = 1e-14, maxit = 100))
        out <- engine_fit(x, y, id, link = case$link, variance = case$var,
                              beta = g$coefficients, tol = 1e-12, maxit = 100L)
        expect_identical(out$status, 0L, info = label)
        expect_equal(out$coefficients, unname(g$coefficients), tolerance = 1e-6, info = label)

        beta <- out$coefficients
        eta <- drop(x %*% beta)
        mu <- fam$linkinv(eta)
        dmu <- fam$mu.eta(eta)
        v <- fam$variance(mu)
        H <- crossprod(x * (dmu / sqrt(v)))
        U <- rowsum(x * ((y - mu) * dmu / v), id)
        Hinv <- solve(H)
        phi <- sum((y - mu)^2 / v) / (n - ncol(x))
        expect_equal(out$phi, phi, tolerance = 1e-9, info = label)
        expect_equal(out$naive_cov, phi * Hinv, tolerance = 1e-9, info = label)
        expect_equal(out$robust_cov, Hinv %*% crossprod(U) %*% Hinv, tolerance = 1e-8,
                     info = label)
        expect_equal(out$naive_info, H, tolerance = 1e-9, info = label)
        expect_equal(out$cluster_scores, unname(U), tolerance = 1e-8, info = label)
        expect_lt(max(abs(colSums(out$cluster_scores))), 1e-6)
    }
})

test_that("the fixed identity correlation is independence; work_corr comes back unchanged", {
    set.seed(8)
    n <- 90
    id <- rep(1:30, each = 3)
    x <- cbind(1, rnorm(n))
    y <- rpois(n, exp(0.3 + 0.4 * x[, 2]))
    indep <- engine_fit(x, y, id, link = 2L, variance = 2L, corstr = 1L)
    fixed <- engine_fit(x, y, id, link = 2L, variance = 2L, corstr = 2L, work_corr = diag(3))
    expect_equal(fixed$coefficients, indep$coefficients, tolerance = 1e-14)
    expect_equal(fixed$robust_cov, indep$robust_cov, tolerance = 1e-13)
    wc <- matrix(0.3, 3, 3) + diag(0.7, 3)
    fixed2 <- engine_fit(x, y, id, link = 2L, variance = 2L, corstr = 2L, work_corr = wc)
    expect_identical(fixed2$work_corr, wc)
})

test_that("exchangeable fits solve their estimating equations; scores sum to zero", {
    set.seed(9)
    n <- 200
    id <- rep(1:50, each = 4)
    u <- rep(rnorm(50, sd = 0.7), each = 4)
    x <- cbind(1, rnorm(n))
    y <- rbinom(n, 1, plogis(-0.2 + 0.8 * x[, 2] + u))
    out <- engine_fit(x, y, id, link = 3L, variance = 3L, corstr = 5L, tol = 1e-10,
                          maxit = 50L)
    expect_identical(out$status, 0L)
    expect_gt(out$work_corr[1, 2], 0.05) # the shared cluster effect shows
    expect_lt(max(abs(colSums(out$cluster_scores))), 1e-6)
    # the robust covariance is Hinv B Hinv with B from the returned scores
    Hinv <- solve(out$naive_info)
    expect_equal(out$robust_cov, Hinv %*% crossprod(out$cluster_scores) %*% Hinv,
                 tolerance = 1e-9)
})

test_that("non-finite values that are allowed flow through without a crash", {
    # a singular information matrix: collinear columns give non-finite output
    x <- cbind(1, 1:6, 2 * (1:6))
    y <- c(1.5, 2.1, 2.9, 4.2, 5.1, 5.8)
    out <- suppressWarnings(engine_fit(x, y, c(1, 1, 2, 2, 3, 3), tol = 1e-8, maxit = 3L))
    expect_true(any(!is.finite(out$coefficients)) || any(!is.finite(out$naive_cov)))
    # zero trial counts away from a cluster's first row: NaN weights
    out2 <- suppressWarnings(engine_fit(cbind(rep(1, 4)), c(1, 0, 1, 0), c(1, 1, 2, 2),
                                            trials = c(1, 0, 1, 0), link = 3L, variance = 3L,
                                            maxit = 2L))
    expect_true(is.nan(out2$coefficients))
})
