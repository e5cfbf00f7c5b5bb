# What reads a fit of the new structures: the semivariogram's fitted curve,
# the empirical correlation by time difference and by level, and the
# comparison of structures.

downstream_data <- function(seed = 61, K = 40) {
    set.seed(seed)
    d <- data.frame(id = rep(seq_len(K), each = 4))
    d$day <- ave(runif(nrow(d), 0.5, 5), d$id, FUN = cumsum)
    d$room <- rep(c(1, 1, 2, 2), K)
    d$x <- rnorm(nrow(d))
    d$y <- 1 + 0.5 * d$x + rnorm(K)[d$id] + rnorm(nrow(d))
    d
}

test_that("the semivariogram of an exponential fit reads its times and overlays 1 - rho^u", {
    d <- downstream_data()
    fit <- gee(y ~ x, id = id, data = d, corstr = "exponential", time = day)
    sv <- semivariogram(fit)
    rho <- fit$association$parameters[["rho"]]
    gaps <- unlist(lapply(split(d$day, d$id), function(t) as.vector(dist(t))))
    expect_equal(sort(sv$pairs$lag), sort(unname(gaps)), tolerance = 1e-12)
    expect_identical(sv$time, "day")
    expect_equal(sv$fitted$v, 1 - rho^sv$fitted$lag, tolerance = 1e-12)
    expect_equal(range(sv$fitted$lag), c(0, max(gaps)), tolerance = 1e-12)
    expect_match(paste(capture.output(print(sv)), collapse = "\n"),
                 sprintf("Under the fit's exponential working correlation: 1 - rho^lag, rho = %s",
                         format(rho, digits = 3L)), fixed = TRUE)
    # other structures have no fitted curve
    expect_null(semivariogram(gee(y ~ x, id = id, data = d, corstr = "exchangeable"))$fitted)
})

test_that("the empirical correlation of exponential and nested fits, rebuilt from the pairs", {
    d <- downstream_data(62)
    fit <- gee(y ~ x, id = id, data = d, corstr = "exponential", time = day)
    r <- unname((d$y - fit$fitted.values) / sqrt(fit$scale))
    rho <- fit$association$parameters[["rho"]]
    pairs <- do.call(rbind, lapply(split(seq_len(nrow(d)), d$id), function(rows) {
        pr <- combn(rows, 2)
        data.frame(gap = abs(d$day[pr[1, ]] - d$day[pr[2, ]]), prod = r[pr[1, ]] * r[pr[2, ]])
    }))
    ec <- empirical_correlation(fit, bins = 3)
    expect_s3_class(ec, "gee_empirical_levels")
    tab <- as.data.frame(ec)
    expect_identical(nrow(tab), 3L)
    expect_identical(sum(tab$n), nrow(pairs))
    # the bins hold pairs in order of their gaps
    o <- order(pairs$gap)
    bin <- rep(seq_len(3), tab$n)
    expect_equal(tab$empirical, as.vector(tapply(pairs$prod[o], bin, mean)), tolerance = 1e-12)
    expect_equal(tab$working, as.vector(tapply(rho^pairs$gap[o], bin, mean)), tolerance = 1e-12)
    # nested: at the estimate the mean products are the estimated correlations
    nest <- gee(y ~ x, id = id, data = d, corstr = "nested", nest = room, tol = 1e-12)
    tab <- as.data.frame(empirical_correlation(nest))
    expect_identical(tab$level, c("within", "between"))
    expect_identical(tab$n, c(80L, 160L))
    expect_equal(tab$empirical, tab$working, tolerance = 1e-8)
    expect_equal(tab$working, unname(nest$association$parameters))
})

test_that("compare_structures() includes a new structure when the call gives its argument", {
    d <- downstream_data(63)
    fit <- gee(y ~ x, id = id, data = d, corstr = "exponential", time = day)
    tab <- compare_structures(fit, progress = FALSE)
    expect_true("exponential" %in% rownames(tab))
    expect_false(any(c("nested", "pattern") %in% rownames(tab)))
    expect_equal(attr(tab, "fits")$exponential$coefficients, fit$coefficients)
    # the other structures are refitted without 'time'
    expect_null(attr(tab, "fits")$exchangeable$call$time)
    plain <- gee(y ~ x, id = id, data = d)
    tab <- compare_structures(plain, structures = c("independence", "nested"), progress = FALSE)
    expect_identical(rownames(tab), "independence")
    expect_identical(attr(tab, "notes"),
                     "nested skipped: it needs argument 'nest', which the fit's call does not give")
})

test_that("the qq panel of a nested fit standardizes each cluster's score by its own working correlation", {
    d <- downstream_data(64)
    d$room[d$id %% 3 == 0] <- c(1, 2, 2, 2)
    fit <- gee(y ~ x, id = id, data = d, corstr = "nested", nest = room)
    a <- fit$association$parameters
    r <- unname((d$y - fit$fitted.values) / sqrt(fit$scale))
    want <- vapply(split(seq_len(nrow(d)), d$id), function(rows) {
        R <- ifelse(outer(d$room[rows], d$room[rows], "=="), a[["within"]], a[["between"]])
        diag(R) <- 1
        w <- solve(R, rep(1, length(rows)))
        sum(w * r[rows]) / sqrt(sum(w))
    }, 0)
    pdf(NULL)
    on.exit(dev.off())
    qq <- plot(fit, which = "qq")$qq
    expect_equal(qq$points$score, unname(want), tolerance = 1e-12)
    expect_true(inherits(plot(fit, which = "correlation")$correlation, "gee_empirical_levels"))
})
