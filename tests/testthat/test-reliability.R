# Interrupts and very large clusters: a fit stopped from outside leaves
# nothing behind, and a cluster too large for the engine's matrices is
# refused rather than allocated short.

# Panel data for a Poisson fit; `k` clusters of `size` rows.
rel_panel <- function(k, size, seed = 7) {
    set.seed(seed)
    n <- k * size
    id <- rep(seq_len(k), each = size)
    x <- cbind(1, stats::rnorm(n), stats::runif(n))
    y <- stats::rpois(n, exp(0.3 + 0.2 * x[, 2] + stats::rnorm(k, sd = 0.3)[id]))
    list(x = x, y = y, id = id)
}

rel_fit <- function(d, corstr, maxit, tol) {
    engine_fit(d$x, d$y, d$id, link = 2L, variance = 2L, corstr = corstr,
                         maxit = maxit, tol = tol)
}

# The fit under an elapsed-time limit; the error message, or "returned".
rel_fit_limited <- function(d, corstr, seconds) {
    setTimeLimit(elapsed = seconds, transient = TRUE)
    on.exit(setTimeLimit(elapsed = Inf))
    tryCatch({
        rel_fit(d, corstr, .Machine$integer.max, -1)
        "returned"
    }, error = conditionMessage)
}

test_that("a fit stopped by a time limit leaves the next fit identical to an uninterrupted one", {
    # few clusters: stopped between iterations; over 1024 clusters: the
    # passes check as well, so the stop may come inside one
    cases <- list(list(data = rel_panel(12L, 4L), corstr = 5L),
                  list(data = rel_panel(12L, 4L), corstr = 7L),
                  list(data = rel_panel(3000L, 3L), corstr = 5L),
                  list(data = rel_panel(3000L, 3L), corstr = 6L))
    for (case in cases) {
        before <- rel_fit(case$data, case$corstr, 30L, 1e-10)
        expect_identical(before$status, 0L)
        expect_identical(rel_fit_limited(case$data, case$corstr, 0.3),
                         "reached elapsed time limit")
        expect_identical(rel_fit(case$data, case$corstr, 30L, 1e-10), before)
    }
})

test_that("a fit stopped by a time limit leaves the package usable for other work", {
    d <- rel_panel(12L, 4L)
    frame <- data.frame(y = d$y, x = d$x[, 2], id = d$id)
    fit_frame <- function() gee(y ~ x, id = id, data = frame, family = poisson,
                                corstr = "exchangeable")
    before <- fit_frame()
    expect_identical(rel_fit_limited(d, 5L, 0.2), "reached elapsed time limit")
    # after the stop: a whole fit through the front end (model frame, start
    # values, engine, methods) is the one made before it, and the engine's
    # warnings are raised as usual
    after <- fit_frame()
    expect_identical(after[c("coefficients", "robust.cov", "working.correlation", "scale")],
                     before[c("coefficients", "robust.cov", "working.correlation", "scale")])
    expect_identical(predict(after, frame[1:3, ], se.fit = TRUE),
                     predict(before, frame[1:3, ], se.fit = TRUE))
    expect_identical(fe_warnings(rel_fit(d, 5L, 1L, 1e-10)),
                     c("Maximum number of iterations consumed",
                       "Convergence not achieved; results suspect"))
})

test_that("a cluster too large for one matrix is refused when R is sized", {
    # V x V elements must fit one matrix (at most 268435455 elements), so a
    # cluster of 16384 rows is refused before any pass is run
    n <- 16384L
    x <- matrix(1, n, 1)
    out <- fe_error(raw_cgee(x, rep(1, n), rep(1, n), n_clusters = 1L, v = 1L))
    expect_identical(out, "ZK_GEE_create_matrix: malloc failed, nrows=16384 ncols=16384")
})

test_that("an interrupt is answered inside the inversion of a large working correlation", {
    # One cluster of 700 rows: the one iteration's check comes before the
    # 700 x 700 inversions, so only the checks inside the factorization can
    # stop this fit before it returns.
    set.seed(11)
    n <- 700L
    x <- cbind(1, stats::rnorm(n))
    y <- 0.5 + x[, 2] + stats::rnorm(n)
    run <- function() suppressWarnings(
        engine_fit(x, y, rep(1, n), corstr = 5L, maxit = 1L))
    before <- run()
    stopped <- local({
        setTimeLimit(elapsed = 0.01, transient = TRUE)
        on.exit(setTimeLimit(elapsed = Inf))
        fe_error(run())
    })
    expect_identical(stopped, "reached elapsed time limit")
    expect_identical(run(), before)
})

test_that("the extreme ints at the boundary end as any unknown code, order or limit does", {
    x <- cbind(1, c(0.1, 0.4, 0.3, 0.9, 0.5, 0.2))
    y <- c(1, 2, 3, 4, 2, 1)
    id <- c(1, 1, 1, 2, 2, 2)
    lowest <- NA_integer_  # the smallest int, -2147483648, as .C passes it
    highest <- .Machine$integer.max
    outcome <- function(...) {
        printed <- utils::capture.output(
            result <- tryCatch(suppressWarnings(raw_cgee(x, y, id, n_clusters = 2L, v = 3L, ...)),
                               error = conditionMessage))
        if (is.character(result)) result else c(result$status, result$iterations)
    }
    cases <- list(
        list(list(codes = c(lowest, 1L, 1L)), "Cgee: unknown link. Dies."),
        list(list(codes = c(highest, 1L, 1L)), "Cgee: unknown link. Dies."),
        list(list(codes = c(lowest, 1L, 1L), quiet = 0L), "unknown link"),
        list(list(codes = c(1L, lowest, 1L)), "Cgee: unknown var_mean_rel. Dies."),
        list(list(codes = c(1L, lowest, 1L), quiet = 0L), "Cgee: unknown var_mean_rel. Dies."),
        list(list(codes = c(1L, 1L, lowest)), "corstruct not implemented."),
        list(list(codes = c(1L, 1L, highest), quiet = 0L), "unknown corstr"),
        list(list(codes = c(1L, 1L, 3L), m_dep = lowest),
             "Cgee: m_dep = -2147483648 is not a valid order for the stationary working correlation; it must be at least 0"),
        list(list(codes = c(1L, 1L, 6L), m_dep = highest),
             "cgee: M-dependence, M=2147483647, but clustsize=3\nfatal error for this model"),
        list(list(codes = c(1L, 1L, 3L), m_dep = highest),
             "cgee: M-dependence, M=2147483647, but clustsize=3\nfatal error for this model"),
        list(list(maxit = lowest), c(104L, 1L)),
        list(list(maxit = highest, tol = 1e-8), c(0L, 2L)))
    for (case in cases)
        expect_identical(do.call(outcome, case[[1]]), case[[2]])
    # with M beyond every cluster the non-stationary structure keeps every
    # lag: the unstructured fit, bit for bit
    parts <- c("beta", "work_corr", "robust_cov")
    expect_identical(raw_cgee(x, y, id, codes = c(1L, 1L, 4L), m_dep = highest, maxit = 30L,
                              tol = 1e-3, n_clusters = 2L, v = 3L)[parts],
                     raw_cgee(x, y, id, codes = c(1L, 1L, 7L), maxit = 30L, tol = 1e-3,
                              n_clusters = 2L, v = 3L)[parts])
})
