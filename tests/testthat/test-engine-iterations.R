# The iteration loop: counts, status, warnings, progress printing, and the
# divergence guard of the binomial links.

limit_warnings <- c("Maximum number of iterations consumed",
                    "Convergence not achieved; results suspect")

# A Poisson fit that needs several updates from zero start values.
poisson_fixture <- list(
    x = cbind(1, c(0.1, 0.5, 0.9, 0.3, 0.7, 0.2, 0.8, 0.4)),
    y = c(1, 2, 5, 1, 3, 0, 4, 2),
    id = c(1, 1, 2, 2, 3, 3, 4, 4))

run_poisson <- function(maxit, tol = 1e-8, quiet = 1L) {
    f <- poisson_fixture
    raw_cgee(f$x, f$y, f$id, codes = c(2L, 2L, 1L), maxit = maxit, tol = tol, quiet = quiet)
}

test_that("iteration count, status and warnings follow the limit and the tolerance", {
    msgs <- fe_warnings(converged <- run_poisson(maxit = 50L))
    expect_identical(msgs, character())
    expect_identical(converged$status, 0L)
    n_needed <- converged$iterations
    expect_gt(n_needed, 2L)
    cases <- list(
        list(maxit = 0L, iterations = 1L, status = 104L, warned = TRUE),
        list(maxit = -5L, iterations = 1L, status = 104L, warned = TRUE),
        list(maxit = 1L, iterations = 1L, status = 104L, warned = TRUE),
        list(maxit = n_needed - 1L, iterations = n_needed - 1L, status = 104L, warned = TRUE),
        # met exactly at the limit still counts as the limit
        list(maxit = n_needed, iterations = n_needed, status = 104L, warned = TRUE),
        list(maxit = n_needed + 1L, iterations = n_needed, status = 0L, warned = FALSE)
    )
    for (case in cases) {
        msgs <- fe_warnings(out <- run_poisson(case$maxit))
        expect_identical(out$iterations, case$iterations, info = case$maxit)
        expect_identical(out$status, case$status, info = case$maxit)
        expect_identical(msgs, if (case$warned) limit_warnings else character())
        expect_false(anyNA(out$robust_cov)) # results are written in every case
    }
    # the limit reached gives the same numbers as stopping there otherwise
    expect_identical(suppressWarnings(run_poisson(n_needed))$beta, converged$beta)
})

test_that("a negative tolerance runs to the limit; a NaN tolerance stops after one update", {
    msgs <- fe_warnings(out <- run_poisson(maxit = 7L, tol = -1))
    expect_identical(c(out$iterations, out$status), c(7L, 104L))
    expect_identical(msgs, limit_warnings)
    msgs <- fe_warnings(out <- run_poisson(maxit = 7L, tol = NaN))
    expect_identical(c(out$iterations, out$status), c(1L, 0L))
    expect_identical(msgs, character())
})

test_that("a coefficient that is zero before and after gives NaN change and ends the loop", {
    # second column orthogonal to y under Gaussian identity: its coefficient
    # stays exactly 0; as the first coefficient its NaN change ends the loop
    x <- cbind(c(1, -1, 0, 0), c(1, 1, 1, 1))
    y <- c(2, 2, 3, 5)
    id <- c(1, 1, 2, 2)
    out <- raw_cgee(x, y, id, maxit = 10L, tol = -1)
    expect_identical(out$beta[1], 0)
    expect_identical(c(out$iterations, out$status), c(1L, 0L))
    # as the second coefficient its NaN is passed over: a negative tolerance
    # then runs to the limit
    out2 <- suppressWarnings(raw_cgee(x[, 2:1], y, id, maxit = 4L, tol = -1))
    expect_identical(c(out2$iterations, out2$status), c(4L, 104L))
})

test_that("progress prints every coefficient on its line, %.4e only for tiny non-zero values", {
    x <- cbind(1, c(-1, 1, -1, 1))
    # coefficients 1e-6 and 0 exactly: y = 1e-6 + 0 * x2
    out_lines <- capture.output(invisible(raw_cgee(x, rep(1e-6, 4), c(1, 1, 2, 2), quiet = 0L,
                                                  maxit = 1L, tol = 0) |> suppressWarnings()))
    expect_identical(out_lines[3:6], c("current parameter estimates:", "1.0000e-06", "0.0000",
                                       "completed iteration 0"))
    cases <- list(list(y = -1e-6, text = "-1.0000e-06"), list(y = 1e-5, text = "0.0000"),
                  list(y = 2.5, text = "2.5000"), list(y = -123.456789, text = "-123.4568"))
    for (case in cases) {
        out_lines <- capture.output(invisible(suppressWarnings(
            raw_cgee(cbind(rep(1, 2)), rep(case$y, 2), c(1, 1), quiet = 0L, maxit = 1L))))
        expect_identical(out_lines[4], case$text)
    }
    many <- capture.output(invisible(run_poisson(maxit = 50L, quiet = 0L)))
    counts <- sub("completed iteration ", "", grep("^completed iteration", many, value = TRUE))
    expect_identical(counts, as.character(seq_len(length(counts)) - 1L))
})

# Fitted probability exactly `target` (or the next double below) from the
# same arithmetic as the logit mean: exp(eta) / (1 + exp(eta)) with one trial.
logit_eta_for <- function(target) {
    eta <- qlogis(target)
    prob <- function(eta) (1 * exp(eta) / (1 + exp(eta))) / 1
    for (k in -2000:2000) {
        candidate <- eta * (1 + k * .Machine$double.eps)
        if (prob(candidate) == target) return(candidate)
    }
    NA_real_
}

test_that("the divergence guard is inclusive at 0.9999, trips at or below 0.0001, binomial only", {
    logit_message <- "Cgee: error: logistic model for probability has fitted value very close to 1.\nestimates diverging; iteration terminated."
    prob <- function(eta) (1 * exp(eta) / (1 + exp(eta))) / 1
    eta_high <- logit_eta_for(0.9999)
    expect_false(is.na(eta_high))
    below_high <- eta_high
    while (prob(below_high) >= 0.9999)
        below_high <- below_high * (1 - .Machine$double.eps)
    # near 0.0001 no eta hits the bound exactly: take the attainable
    # probabilities on either side of it
    above_low <- qlogis(0.0001)
    while (prob(above_low) <= 0.0001)
        above_low <- above_low * (1 - .Machine$double.eps)
    at_or_below_low <- above_low * (1 + .Machine$double.eps)
    expect_lte(prob(at_or_below_low), 0.0001)
    x <- cbind(rep(1, 2))
    guard <- function(eta, var = 3L, link = 3L)
        fe_error(suppressWarnings(raw_cgee(x, c(1, 1), c(1, 1), codes = c(link, var, 1L),
                                                beta = eta, maxit = 1L)))
    expect_identical(guard(eta_high), logit_message)
    expect_null(guard(below_high))
    expect_identical(guard(at_or_below_low), logit_message)
    expect_null(guard(above_low))
    expect_null(guard(50, var = 2L))   # Poisson: not fatal
    expect_null(guard(50, var = 1L))   # Gaussian
    expect_null(guard(-50, var = 4L))  # Gamma
    expect_identical(guard(5, link = 5L), "Cgee: estimates diverging; iteration terminated")
    expect_identical(guard(-5, link = 5L), "Cgee: estimates diverging; iteration terminated")
    expect_identical(guard(3, link = 6L),
                     "Cgee: error: cloglog model for probability has fit ted value very close to 1.\nestimates diverging; iteration terminated.")
})

test_that("the guard looks at the largest probability of a cluster only", {
    # one small and one moderate probability pass; all small trip
    x <- cbind(c(1, 0), c(0, 1))
    pass <- suppressWarnings(raw_cgee(x, c(0, 1), c(1, 1), codes = c(3L, 3L, 1L),
                                      beta = c(qlogis(1e-5), 0), maxit = 1L))
    expect_identical(pass$status, 104L)
    expect_identical(fe_error(raw_cgee(x, c(0, 1), c(1, 1), codes = c(3L, 3L, 1L),
                                            beta = c(-12, -10), maxit = 1L)),
                     "Cgee: error: logistic model for probability has fitted value very close to 1.\nestimates diverging; iteration terminated.")
})

test_that("a zero trial count makes the probability NaN: fatal only in first position", {
    x <- cbind(rep(1, 2))
    first <- fe_error(raw_cgee(x, c(0, 1), c(1, 1), trials = c(0, 1),
                                    codes = c(3L, 3L, 1L), maxit = 1L))
    expect_identical(first, "Cgee: error: logistic model for probability has fitted value very close to 1.\nestimates diverging; iteration terminated.")
    later <- suppressWarnings(raw_cgee(x, c(1, 0), c(1, 1), trials = c(1, 0),
                                       codes = c(3L, 3L, 1L), maxit = 1L))
    expect_true(is.nan(later$beta)) # the 0/0 variance flows into the update
})

test_that("the same inputs give bit-identical outputs", {
    set.seed(5)
    n <- 120
    x <- cbind(1, rnorm(n), rbinom(n, 1, 0.5))
    id <- rep(1:30, each = 4)
    y <- rbinom(n, 1, plogis(0.3 * x[, 2]))
    for (corstr in c(4L, 5L, 6L, 7L)) {
        a <- raw_cgee(x, y, id, codes = c(3L, 3L, corstr), m_dep = 1L, v = 4L, n_clusters = 30L)
        b <- raw_cgee(x, y, id, codes = c(3L, 3L, corstr), m_dep = 1L, v = 4L, n_clusters = 30L)
        expect_identical(a, b)
    }
})

test_that("the guard acts in the moment pass only, never on the last update", {
    # all responses 1: each scoring step raises the intercept by about 1/mu;
    # from 8.5 (probability 0.99980) the update reaches 9.5 (0.99992)
    x <- cbind(rep(1, 6))
    y <- rep(1, 6)
    id <- c(1, 1, 2, 2, 3, 3)
    msgs <- fe_warnings(out <- raw_cgee(x, y, id, codes = c(3L, 3L, 1L), beta = 8.5,
                                             maxit = 1L))
    expect_gt(plogis(out$beta), 0.9999)
    expect_identical(out$status, 104L)
    expect_identical(msgs, limit_warnings)
    expect_identical(fe_error(raw_cgee(x, y, id, codes = c(3L, 3L, 1L), beta = 8.5,
                                            maxit = 2L)),
                     "Cgee: error: logistic model for probability has fitted value very close to 1.\nestimates diverging; iteration terminated.")
})
