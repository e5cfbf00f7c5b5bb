# Entry of the compiled routine: banner, configuration line, code checks,
# the run rule that splits rows into clusters, and the fixed correlation.

banner <- "@(#) ugee 98/01/26 Cgee: GEE C source version tarnix 4.12 "

test_that("banner and configuration line print exactly, and nothing when quiet", {
    cases <- list(
        list(codes = c(1L, 1L, 1L), line = "Cgee will use: ZK_GEE_identity link, Gaussian var, indep corstr . "),
        list(codes = c(2L, 2L, 2L), line = "Cgee will use: log link, Poisson var, fixed corstr . "),
        list(codes = c(3L, 3L, 5L), line = "Cgee will use: logit link, Binomial var, exch corstr . "),
        list(codes = c(4L, 4L, 4L), line = "Cgee will use: recip link, Gamma var, non-statM corstr . "),
        list(codes = c(5L, 3L, 3L), line = "Cgee will use: probit link, Binomial var, stat corstr . "),
        list(codes = c(6L, 3L, 6L), line = "Cgee will use: cloglog link, Binomial var, AR-M corstr . "),
        list(codes = c(1L, 1L, 7L), line = "Cgee will use: ZK_GEE_identity link, Gaussian var, unstr corstr . ")
    )
    x <- cbind(1, c(0.1, 0.2, 0.3, 0.4, 0.5, 0.6))
    y <- c(0, 1, 1, 0, 1, 0)
    id <- c(1, 1, 1, 2, 2, 2)
    for (case in cases) {
        fit_lines <- capture.output(invisible(suppressWarnings(
            raw_cgee(x, y, id, codes = case$codes, quiet = 0L, maxit = 1L,
                     m_dep = 1L, beta = c(-0.1, 0.1), work_corr = diag(3), v = 3))))
        expect_identical(fit_lines[1:2], c(banner, case$line))
        expect_identical(fit_lines[3], "current parameter estimates:")
        expect_identical(tail(fit_lines, 1), "completed iteration 0")
    }
    quiet_lines <- capture.output(invisible(raw_cgee(x, y, id, quiet = 1L)))
    expect_identical(quiet_lines, character())
})

test_that("unknown codes stop at their piece of the configuration line", {
    x <- cbind(rep(1, 4))
    y <- c(1, 2, 3, 4)
    id <- c(1, 1, 2, 2)
    cases <- list(
        list(codes = c(0L, 1L, 1L), printed = "Cgee will use: ", message = "unknown link"),
        list(codes = c(7L, 1L, 1L), printed = "Cgee will use: ", message = "unknown link"),
        list(codes = c(1L, 7L, 1L), printed = "Cgee will use: ZK_GEE_identity link, ",
             message = "Cgee: unknown var_mean_rel. Dies."),
        list(codes = c(2L, 0L, 9L), printed = "Cgee will use: log link, ",
             message = "Cgee: unknown var_mean_rel. Dies."),
        list(codes = c(1L, 1L, 8L), printed = "Cgee will use: ZK_GEE_identity link, Gaussian var, ",
             message = "unknown corstr"),
        list(codes = c(1L, 1L, 0L), printed = "Cgee will use: ZK_GEE_identity link, Gaussian var, ",
             message = "unknown corstr")
    )
    for (case in cases) {
        message <- NULL
        printed <- capture.output(message <- fe_error(raw_cgee(x, y, id, codes = case$codes, quiet = 0L)))
        expect_identical(message, case$message)
        expect_identical(printed, c(banner, case$printed))
    }
})

test_that("with quiet set, the first moment pass checks link, guard, variance and structure in order", {
    x <- cbind(rep(1, 4))
    id <- c(1, 1, 2, 2)
    y <- c(1, 1, 1, 0)
    cases <- list(
        list(codes = c(0L, 1L, 1L), message = "Cgee: unknown link. Dies."),
        list(codes = c(7L, 9L, 9L), message = "Cgee: unknown link. Dies."),
        list(codes = c(1L, 5L, 1L), message = "Cgee: unknown var_mean_rel. Dies."),
        list(codes = c(1L, 1L, 8L), message = "corstruct not implemented."),
        list(codes = c(1L, 9L, 8L), message = "Cgee: unknown var_mean_rel. Dies."),
        # the guard trips (probability near 1) but is fatal only under the
        # binomial variance, so the unknown variance code is what stops the fit
        list(codes = c(3L, 5L, 1L), beta = 20, message = "Cgee: unknown var_mean_rel. Dies."),
        list(codes = c(3L, 3L, 8L), beta = 20,
             message = "Cgee: error: logistic model for probability has fitted value very close to 1.\nestimates diverging; iteration terminated.")
    )
    for (case in cases) {
        beta <- if (is.null(case$beta)) 0 else case$beta
        printed <- capture.output(message <- fe_error(
            raw_cgee(x, y, id, codes = case$codes, beta = beta, quiet = 1L)))
        expect_identical(message, case$message)
        expect_identical(printed, character())
    }
})

test_that("N or p below 1 is refused", {
    # every array has room for one row and one column; only the counts say less
    one <- function(...) fe_error(raw_cgee(matrix(0, 1, 1), 0, 0, maxit = 10L, tol = 0.001, ...))
    expect_identical(one(n_obs = 0L),
                     "Cgee: n_obs = 0 and n_coef = 1; both must be at least 1")
    expect_identical(one(n_coef = -2L),
                     "Cgee: n_obs = 1 and n_coef = -2; both must be at least 1")
})

# Number of clusters and largest size as the routine sees them: with p = 1,
# cluster_scores gets one value per cluster and the rest keep the NaN sentinel.
clusters_seen <- function(id) {
    n <- length(id)
    out <- raw_cgee(cbind(rep(1, n)), y = seq_len(n), id = id, maxit = 1L)
    c(K = sum(!is.nan(out$cluster_scores)), V = out$max_cluster_size)
}

test_that("clusters are runs of equal identifiers, keyed by truncation toward zero", {
    cases <- list(
        list(id = 7, K = 1, V = 1),
        list(id = c(1, 1, 2, 2, 2, 1), K = 3, V = 3),
        list(id = c(2.5, 2.5), K = 2, V = 1),
        list(id = c(2.7, 2.0), K = 1, V = 2),
        list(id = c(2.0, 2.7), K = 2, V = 1),
        list(id = c(-1.5, -1.0), K = 1, V = 2),
        list(id = c(1, NaN, NaN, 1), K = 4, V = 1),
        list(id = c(NaN, -2147483648), K = 1, V = 2),
        list(id = c(1, 3e9, 3e9), K = 3, V = 1),
        list(id = c(Inf, Inf, -Inf), K = 3, V = 1),
        list(id = c(2147483647.5, 2147483647), K = 1, V = 2),
        list(id = c(5, 5, 5, 6, 6, 5, 5), K = 3, V = 3)
    )
    for (case in cases) {
        suppressWarnings(seen <- clusters_seen(case$id))
        expect_equal(unname(seen), c(case$K, case$V), info = paste(case$id, collapse = ","))
    }
})

test_that("the fixed working correlation is read column-major and returned unchanged", {
    wc <- matrix(c(1, 0.3, 0.1, 0.2, 1, 0.4, 0.05, 0.25, 1), 3, 3) # not symmetric
    x <- cbind(1, c(0.5, -1, 2, 0.3, 1.5, -0.7))
    y <- c(1.2, 0.7, 2.9, 0.1, 1.9, -0.4)
    id <- c(1, 1, 1, 2, 2, 2)
    out <- raw_cgee(x, y, id, codes = c(1L, 1L, 2L), work_corr = wc, v = 3)
    expect_identical(out$work_corr, as.double(wc))
    expect_identical(out$max_cluster_size, 3L)
    # Only the first V x V values are read: with clusters of two, the first
    # four values, column-major. One scoring step from zero is then the GLS
    # estimate with that 2 x 2 matrix.
    id2 <- c(1, 1, 2, 2, 3, 3)
    out2 <- suppressWarnings(raw_cgee(x, y, id2, codes = c(1L, 1L, 2L), work_corr = wc,
                                      maxit = 1L, v = 3))
    expect_identical(out2$work_corr, c(as.double(wc)[1:4], as.double(wc)[5:9]))
    Rinv <- solve(matrix(as.double(wc)[1:4], 2, 2))
    blocks <- split(seq_along(y), id2)
    lhs <- Reduce(`+`, lapply(blocks, function(r) t(x[r, ]) %*% Rinv %*% x[r, ]))
    rhs <- Reduce(`+`, lapply(blocks, function(r) t(x[r, ]) %*% Rinv %*% y[r]))
    expect_equal(out2$beta, as.vector(solve(lhs, rhs)), tolerance = 1e-12)
})

test_that("other structures do not read work_corr", {
    x <- cbind(1, c(0.5, -1, 2, 0.3))
    y <- c(1.2, 0.7, 2.9, 0.1)
    id <- c(1, 1, 2, 2)
    a <- raw_cgee(x, y, id, codes = c(1L, 1L, 1L), work_corr = c(NaN, NaN, NaN, NaN), v = 2)
    b <- raw_cgee(x, y, id, codes = c(1L, 1L, 1L), work_corr = c(9, 9, 9, 9), v = 2)
    expect_identical(a$beta, b$beta)
    expect_identical(a$work_corr, c(1, 0, 0, 1))
})
