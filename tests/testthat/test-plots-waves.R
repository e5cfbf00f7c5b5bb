# With waves, the displays place each row by its wave, whatever the order of
# the rows in the data and whatever waves a cluster misses.

bal <- pl_balanced()
set.seed(14)
shuffled <- bal[order(bal$id, runif(nrow(bal))), ]
# clusters missing a wave in the middle or at the end (allowed by the
# structures that do not depend on positions)
gappy <- shuffled[!(shuffled$id %% 3 == 0 & shuffled$time == 2) &
                      !(shuffled$id %% 7 == 0 & shuffled$time == 5), ]

# Pearson residuals laid out by wave: one cluster per row, one wave per column.
by_wave <- function(fit, data) {
    r <- residuals(fit, type = "pearson")
    ids <- unique(data$id)
    waves <- sort(unique(data$time))
    out <- matrix(NA_real_, length(ids), length(waves))
    for (i in seq_len(nrow(data)))
        out[match(data$id[i], ids), match(data$time[i], waves)] <- r[i]
    out
}

test_that("the empirical correlation is taken by wave, not by row order", {
    sorted <- gee(y ~ x + time, id = id, data = bal, corstr = "AR-M", M = 1)
    waved <- gee(y ~ x + time, id = id, data = shuffled, waves = time,
                 corstr = "AR-M", M = 1)
    a <- empirical_correlation(sorted)
    b <- empirical_correlation(waved)
    expect_equal(b$empirical, a$empirical, tolerance = 1e-10)
    expect_equal(b$working, a$working, tolerance = 1e-10)
    expect_identical(b$by, "wave")
    expect_equal(unname(b$empirical), unname(cor(by_wave(waved, shuffled))), tolerance = 1e-12)
})

test_that("a cluster that misses a wave leaves that wave's pairs, not shifts its rows", {
    f <- gee(y ~ x + time, id = id, data = gappy, waves = time, corstr = "exchangeable")
    ec <- empirical_correlation(f)
    wide <- by_wave(f, gappy)
    expect_equal(unname(ec$empirical), unname(cor(wide, use = "pairwise.complete.obs")),
                 tolerance = 1e-12)
    expect_identical(unname(diag(ec$count)), as.integer(colSums(!is.na(wide))))
    # semivariogram lags are differences of waves
    sv <- semivariogram(f)
    r <- unname(residuals(f, type = "pearson")) / sqrt(f$scale)
    ref <- pl_variogram_loop(r, gappy$time, gappy$id)
    expect_equal(sort(sv$pairs$lag), sort(ref$lag))
    expect_equal(sv$binned$v, as.vector(tapply(ref$v, ref$lag, mean)), tolerance = 1e-12)
    # the cluster scores use each cluster's own rows
    qq <- pl_draw(plot(f, which = "qq"))$value$qq$points
    a <- f$working.correlation[1, 2]
    rs <- split(r, factor(gappy$id, unique(gappy$id)))
    s <- vapply(rs, function(ri) sum(ri) / sqrt(length(ri) * (1 + (length(ri) - 1) * a)), 0)
    expect_equal(qq$score, unname(s), tolerance = 1e-12)
})

test_that("waves beyond the largest cluster take the structure's value at their lag", {
    # clusters of two consecutive visits among waves 1 to 4
    set.seed(5)
    d <- data.frame(id = rep(1:30, each = 2), start = rep(rep(1:3, 10), each = 2))
    d$wave <- d$start + rep(0:1, 30)
    d$x <- rnorm(60)
    d$y <- d$x + rep(rnorm(30), each = 2) + rnorm(60)
    ex <- empirical_correlation(gee(y ~ x, id = id, data = d, waves = wave,
                                    corstr = "exchangeable"))
    f_ex <- gee(y ~ x, id = id, data = d, waves = wave, corstr = "exchangeable")
    a <- f_ex$working.correlation[1, 2]
    expect_equal(unname(ex$working), matrix(a, 4, 4) + diag(1 - a, 4))
    f_ar <- gee(y ~ x, id = id, data = d, waves = wave, corstr = "AR-M", M = 1)
    ar <- empirical_correlation(f_ar)$working
    lag <- abs(row(ar) - col(ar))
    expect_equal(unname(ar[lag == 1]), rep(f_ar$working.correlation[1, 2], 6))
    expect_true(all(is.na(ar[lag >= 2])))
    # pairs of waves never seen together have no empirical value and count 0
    ec <- empirical_correlation(f_ar)
    expect_identical(ec$count[1, 3], 0L)
    expect_true(is.na(ec$empirical[1, 3]))
})

test_that("identifiers that start again: each run of rows is a cluster of its own", {
    # two centres whose patients are numbered 1 to 15 in each
    d <- bal[bal$id <= 30, ]
    d$patient <- (d$id - 1) %% 15 + 1
    f <- suppressWarnings(gee(y ~ x + time, id = patient, data = d, clusters = "runs",
                              corstr = "exchangeable"))
    expect_identical(f$n.clusters, 30L)
    ec <- empirical_correlation(f)
    expect_true(all(ec$count == 30L))
    wide <- matrix(residuals(f, type = "pearson"), ncol = 5, byrow = TRUE)
    expect_equal(unname(ec$empirical), unname(cor(wide)), tolerance = 1e-12)
    qq <- pl_draw(plot(f, which = "qq"))$value$qq$points
    expect_identical(qq$cluster, as.character(rep(1:15, 2)))
    a <- f$working.correlation[1, 2]
    expect_equal(qq$score, unname(rowSums(wide)) / sqrt(f$scale * 5 * (1 + 4 * a)),
                 tolerance = 1e-12)
})
