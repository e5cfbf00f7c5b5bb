# Working-correlation and scale estimates on residuals chosen by hand.
#
# Under the Gaussian variance with the identity link, zero offset and start
# values zero, the Pearson residuals of the first moment pass are y itself;
# with an iteration limit of 1, work_corr returns the R built from them.
# The design column x is orthogonal to y, so the first update leaves the
# coefficient at zero and the final pass sees the same residuals.

residual_fixture <- function(e, id) {
    n <- length(e)
    x <- cbind(c(1, rep(0, n - 2), -e[1] / e[n]))
    stopifnot(sum(x * e) == 0)
    list(x = x, y = e, id = id)
}

first_pass_r <- function(e, id, corstr, m_dep = 1L, moment_mode = 0L) {
    f <- residual_fixture(e, id)
    v <- max(tabulate(cumsum(c(TRUE, diff(id) != 0))))
    out <- suppressWarnings(raw_cgee(f$x, f$y, f$id, codes = c(1L, 1L, corstr), m_dep = m_dep,
                                     maxit = 1L, moment_mode = moment_mode, v = v))
    matrix(out$work_corr, v, v)
}

three_clusters <- list(e = c(1, 2, 1, -1, 2, 0.5), id = c(1, 1, 2, 2, 2, 3))

test_that("exchangeable alpha under both moment formulas", {
    R0 <- first_pass_r(three_clusters$e, three_clusters$id, corstr = 5L, moment_mode = 0L)
    R1 <- first_pass_r(three_clusters$e, three_clusters$id, corstr = 5L, moment_mode = 1L)
    expect_equal(R0[1, 2], 4 / 27, tolerance = 1e-15)
    expect_equal(R1[1, 2], 10 / 19, tolerance = 1e-15)
    expect_true(all(R0[row(R0) != col(R0)] == R0[1, 2]))
    expect_true(all(R1[row(R1) != col(R1)] == R1[1, 2]))
    # a correlation matrix: ones on the diagonal (alpha J + (1 - alpha) I may
    # round the diagonal by one unit in the last place)
    expect_equal(diag(R0), rep(1, 3), tolerance = 2 * .Machine$double.eps)
    expect_equal(diag(R1), rep(1, 3), tolerance = 2 * .Machine$double.eps)
})

test_that("unstructured and non-stationary estimates share one divisor", {
    U <- first_pass_r(three_clusters$e, three_clusters$id, corstr = 7L)
    expect_equal(U, matrix(c(1, 6 / 19, 12 / 19, 6 / 19, 1, -12 / 19, 12 / 19, -12 / 19, 1), 3, 3),
                 tolerance = 1e-15)
    N1 <- first_pass_r(three_clusters$e, three_clusters$id, corstr = 4L, m_dep = 1L)
    expected <- U
    expected[1, 3] <- expected[3, 1] <- 0
    expect_identical(N1, expected)
    expect_identical(first_pass_r(three_clusters$e, three_clusters$id, corstr = 4L, m_dep = 0L),
                     diag(3))
    expect_identical(first_pass_r(three_clusters$e, three_clusters$id, corstr = 4L, m_dep = 2L), U)
})

test_that("stationary and AR(1) estimates by lag", {
    e <- c(1, 2, 1, -1, 2)
    id <- c(1, 1, 2, 2, 2)
    S <- first_pass_r(e, id, corstr = 3L, m_dep = 1L)
    expect_equal(S, matrix(c(1, 1 / 9, 0, 1 / 9, 1, 1 / 9, 0, 1 / 9, 1), 3, 3), tolerance = 1e-15)
    A <- first_pass_r(e, id, corstr = 6L, m_dep = 1L)
    expect_equal(A, matrix(c(1, 1 / 9, 1 / 81, 1 / 9, 1, 1 / 9, 1 / 81, 1 / 9, 1), 3, 3),
                 tolerance = 1e-15)
    expect_identical(first_pass_r(e, id, corstr = 3L, m_dep = 0L), diag(3))
})

test_that("AR(M) lags beyond M follow the Yule-Walker recursion", {
    set.seed(11)
    e <- c(1, round(rnorm(22), 2), 4)
    id <- rep(1:4, each = 6)
    S <- first_pass_r(e, id, corstr = 3L, m_dep = 2L)
    A <- first_pass_r(e, id, corstr = 6L, m_dep = 2L)
    rho <- A[1, ]
    expect_identical(rho[1:3], S[1, 1:3]) # lags 0..M as under the stationary structure
    a <- solve(toeplitz(rho[1:2]), rho[2:3])
    for (j in 4:6)
        expect_equal(rho[j], a[1] * rho[j - 1] + a[2] * rho[j - 2], tolerance = 1e-14)
    expect_identical(A, toeplitz(rho))
})

test_that("the lag structures need clusters larger than M and of at most 30 rows", {
    e <- c(1, 2, 1, -1, 2, 0.5)
    id <- c(1, 1, 2, 2, 2, 3)
    for (corstr in c(3L, 6L))
        expect_identical(fe_error(first_pass_r(e, id, corstr = corstr, m_dep = 1L)),
                         "cgee: M-dependence, M=1, but clustsize=1\nfatal error for this model")
    expect_identical(fe_error(first_pass_r(c(1, 2, 3), c(1, 1, 1), corstr = 3L, m_dep = 5L)),
                     "cgee: M-dependence, M=5, but clustsize=3\nfatal error for this model")
    set.seed(3)
    e30 <- c(1, rnorm(58), 2)
    ok <- first_pass_r(e30, rep(1:2, each = 30), corstr = 3L, m_dep = 1L)
    expect_identical(dim(ok), c(30L, 30L))
    e31 <- c(1, rnorm(60), 2)
    for (corstr in c(3L, 6L))
        expect_identical(fe_error(first_pass_r(e31, rep(1:2, each = 31), corstr = corstr)),
                         "ZK_GEE_covlag: arg has > MAX_COVLAG rows")
})

test_that("an order the structure cannot use is refused before fitting, printing or not", {
    f <- residual_fixture(c(1, 2, 1, -1), c(1, 1, 2, 2))
    cases <- list(
        list(corstr = 3L, m = -1L, message = "Cgee: m_dep = -1 is not a valid order for the stationary working correlation; it must be at least 0"),
        list(corstr = 4L, m = -3L, message = "Cgee: m_dep = -3 is not a valid order for the non-stationary working correlation; it must be at least 0"),
        list(corstr = 6L, m = 0L, message = "Cgee: m_dep = 0 is not a valid order for the autoregressive working correlation; it must be at least 1")
    )
    for (case in cases) {
        for (quiet in 0:1) {
            printed <- capture.output(message <- fe_error(
                raw_cgee(f$x, f$y, f$id, codes = c(1L, 1L, case$corstr), m_dep = case$m,
                         quiet = quiet)))
            expect_identical(message, case$message)
            expect_false(any(grepl("current parameter", printed)))
        }
    }
})

test_that("scale under both moment formulas, and fixed", {
    f <- residual_fixture(three_clusters$e, three_clusters$id)
    out0 <- raw_cgee(f$x, f$y, f$id, moment_mode = 0L)
    out1 <- raw_cgee(f$x, f$y, f$id, moment_mode = 1L)
    expect_identical(out0$beta, 0)
    expect_equal(out0$phi, 9 / 4, tolerance = 1e-15)
    expect_equal(out1$phi, 19 / 12, tolerance = 1e-15)
    expect_identical(out0$naive_cov, out0$phi * (1 / out0$naive_info))
    # fixed scale: the caller's value, the Gaussian warning, robust unchanged
    msgs <- fe_warnings(fixed <- raw_cgee(f$x, f$y, f$id, fix_scale = 1L, phi = 2))
    expect_identical(msgs, "Scale parameter fixed at 2.000000 with Gaussian variance function")
    expect_identical(fixed$phi, 2)
    expect_identical(fixed$robust_cov, out0$robust_cov)
    expect_identical(fixed$naive_cov, 2 * (out0$naive_cov / out0$phi))
})

test_that("a fixed scale under other variances gives no warning", {
    x <- cbind(1, c(0.2, 0.4, 0.1, 0.9, 0.5, 0.3))
    y <- c(1, 3, 0, 4, 2, 2)
    id <- c(1, 1, 2, 2, 3, 3)
    msgs <- fe_warnings(out <- raw_cgee(x, y, id, codes = c(2L, 2L, 1L), fix_scale = 1L,
                                             phi = 3.5))
    expect_identical(msgs, character())
    expect_identical(out$phi, 3.5)
})
