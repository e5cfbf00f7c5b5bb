# What a statistician meets beyond the arithmetic: choices, defaults and
# messages that say what was fitted and what went wrong.

test_that("an autoregressive correlation estimated outside (-1, 1) stops the fit with advice that applies", {
    # twenty pairs whose rows share a large cluster effect and twenty single
    # rows: the pooled lag-1 moment, divided by the clusters of more than
    # one row, exceeds 1
    set.seed(3)
    d <- data.frame(id = c(rep(1:20, each = 2), 21:40))
    u <- rnorm(40, sd = 3)
    d$x <- rnorm(nrow(d))
    d$y <- d$x + u[d$id] * (d$id <= 20) + rnorm(nrow(d), sd = 0.1)
    msg <- fe_error(suppressWarnings(gee(y ~ x, id = id, data = d, corstr = "AR")))
    rho <- as.numeric(sub("^.* is ([-0-9.]+), outside .*$", "\\1", msg))
    expect_gt(abs(rho), 1)
    expect_identical(sub(" is [-0-9.]+, outside ", " is <rho>, outside ", msg),
                     "the estimated lag-1 correlation of corstr = \"autoregressive\" is <rho>, outside (-1, 1), so the working correlation is no correlation matrix and the fit is not kept. The moment estimate leaves (-1, 1) when the variance function does not describe the data (check the family), or when clusters of unequal sizes or missed visits bias the pooled moments (try moments = \"pairwise\"); another structure, such as \"exchangeable\" or \"unstructured\", may suit the data better")
    # an estimate inside (-1, 1) fits as before
    expect_s3_class(gee(y ~ x, id = id, data = d[d$id <= 20, ], corstr = "AR"), "gee")
})

test_that("with waves, the unequal-sizes warning counts the clusters that have each wave and names the remedy", {
    set.seed(8)
    d <- data.frame(id = rep(1:30, each = 4), wave = rep(1:4, 30))
    d$x <- rnorm(nrow(d))
    d$y <- d$x + rep(rnorm(30), each = 4) + rnorm(nrow(d))
    # wave 4 missed by 10 clusters, wave 2 by 5 others: 20 clusters have wave 4
    d <- d[!(d$id <= 10 & d$wave == 4) & !(d$id %in% 11:15 & d$wave == 2), ]
    expect_identical(
        fe_warnings(gee(y ~ x, id = id, waves = wave, data = d, corstr = "unstructured")),
        "corstr = \"unstructured\" with clusters that lack some waves: each estimated correlation R[j, k] sums the products of the clusters that have waves j and k but divides by the 30 clusters with more than one row, so the correlations of waves that fewer clusters have are shrunk toward 0 (those with wave 4 rest on 20 of the 30 clusters). The coefficients remain valid; moments = \"pairwise\" divides each correlation by the pairs observed for it instead, or read the working correlation as this average")
    expect_identical(fe_warnings(gee(y ~ x, id = id, waves = wave, data = d,
                                     corstr = "unstructured", moments = "pairwise")),
                     character())
    # over shards, counted over all of them
    dir <- tempfile("gee-trust-")
    dir.create(dir)
    files <- file.path(dir, c("a.rds", "b.rds"))
    saveRDS(d[d$id <= 12, ], files[1L])
    saveRDS(d[d$id > 12, ], files[2L])
    expect_identical(fe_warnings(gee(y ~ x, id = id, waves = wave, data = gee_shards(files),
                                     corstr = "unstructured")),
                     fe_warnings(gee(y ~ x, id = id, waves = wave, data = d,
                                     corstr = "unstructured")))
})

test_that("a response outside the family's support is named, not sent to the start values", {
    skip_if_not_installed("statmod")
    set.seed(1)
    d <- data.frame(id = rep(1:20, each = 3), x = rnorm(60))
    d$y <- rgamma(60, 2)
    d$y[c(7, 30)] <- c(-0.5, -1)
    tw <- statmod::tweedie(var.power = 1.5, link.power = 0)
    expect_identical(fe_error(gee(y ~ x, id = id, data = d, family = tw)),
                     "the response of 'formula' must be >= 0 for the Tweedie family, whose variance function is not defined for negative values, but 2 value(s) are negative (the first in row '7')")
    expect_identical(fe_error(gee.fit(cbind(1, d$x), d$y, d$id, family = tw)),
                     "argument 'y' must be >= 0 for the Tweedie family, whose variance function is not defined for negative values, but 2 value(s) are negative (the first in row '7')")
})

test_that("prior weights on a 0/1 response give no warning about non-integer successes; proportions still do", {
    set.seed(2)
    d <- data.frame(id = rep(1:25, each = 4), x = rnorm(100))
    d$y <- rbinom(100, 1, plogis(d$x))
    d$ipw <- runif(100, 1, 3)
    expect_identical(fe_warnings(gee(y ~ x, id = id, data = d, family = binomial,
                                     weights = ipw)), character())
    expect_identical(fe_warnings(gee.fit(cbind(1, d$x), d$y, d$id, weights = d$ipw,
                                         family = binomial())), character())
    # proportions with numbers of trials that do not make whole successes
    d$p <- runif(100)
    d$n <- sample(2:5, 100, replace = TRUE)
    expect_identical(fe_warnings(gee(p ~ x, id = id, data = d, family = binomial, weights = n)),
                     "non-integer #successes in a binomial glm!")
})

test_that("score tests start each smaller model from its own start values, and a diverging fit is explained", {
    data(epil, package = "MASS", envir = environment())
    set.seed(7)
    later <- which(epil$period > 1)
    e <- epil[-sample(later, round(0.15 * length(later))), ]
    fit_of <- function(form, ...) suppressWarnings(
        gee(form, id = subject, waves = period, data = e, family = poisson,
            corstr = "unstructured", ...))
    fit <- fit_of(y ~ lbase * trt + lage + V4)
    small <- fit_of(y ~ lbase + trt + lage + V4)
    expect_equal(suppressWarnings(drop1(fit, test = "score"))["lbase:trt", "Chisq"],
                 suppressWarnings(anova(small, fit, test = "score"))$Chisq[2L],
                 tolerance = 1e-10)
    # start values far from the solution: the residuals overflow, and the
    # general engine says so instead of failing inside R
    expect_identical(fe_error(fit_of(y ~ lbase * trt + lage + V4, start = c(800, 0, 0, 0, 0, 0))),
                     "gee: the working correlation estimated at iteration 1 is not finite: the estimates are diverging; try other 'start' values, a simpler model or another working correlation")
})

test_that("trace = TRUE prints one format for both engines", {
    data(epil, package = "MASS", envir = environment())
    traced <- function(engine)
        capture.output(fit <- gee(y ~ lbase + trt, id = subject, data = epil, family = poisson,
                                  corstr = "exchangeable", trace = TRUE, engine = engine))
    compiled <- traced("compiled")
    expect_identical(compiled[1L],
                     "gee: the compiled engine fits 3 coefficients to 236 rows in 59 clusters: log link, poisson variance, working correlation \"exchangeable\"")
    expect_identical(compiled[c(2L, 6L)], c("current parameter estimates:", "completed iteration 0"))
    expect_identical(sub("compiled", "general", compiled), traced("general"))
})

test_that("a checkpoint asked of a fit in memory is refused, not ignored", {
    d <- data.frame(id = rep(1:10, each = 3), x = rnorm(30), y = rnorm(30))
    expect_identical(fe_error(gee(y ~ x, id = id, data = d,
                                  checkpoint = file.path(tempdir(), "fit.rds"))),
                     "gee.control(checkpoint = ) applies to fits over shards (data = gee_shards(files)); a fit in memory is not checkpointed: leave 'checkpoint' out")
})
