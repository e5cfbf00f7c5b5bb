# sandwich's estfun() and bread(), the cluster-robust covariances built on
# them, and the refusal of the likelihood.

panel <- fe_panel()

# The panel's clusters have 2 to 5 rows; the unstructured and nonstationary
# fits say that their correlations of later positions rest on fewer clusters.
# That is expected here: the leading block of the working correlation is what
# the estimating functions use.
fit_case <- function(case)
    withCallingHandlers(
        gee(case$formula, id = id, data = panel, family = case$family,
            corstr = case$corstr),
        warning = function(w)
            if (grepl("with clusters of unequal sizes", conditionMessage(w), fixed = TRUE))
                invokeRestart("muffleWarning"))

sandwich_cases <- list(
    list(formula = ycount ~ x1 + grp, family = poisson, corstr = "exchangeable"),
    list(formula = ycount ~ x1 + grp, family = poisson, corstr = "independence"),
    list(formula = yc ~ x1 + grp, family = gaussian, corstr = "autoregressive"),
    list(formula = yg ~ x1, family = Gamma(link = "log"), corstr = "unstructured"),
    list(formula = ybin ~ x1 + grp, family = binomial, corstr = "exchangeable"),
    list(formula = cbind(succ, trials - succ) ~ x1, family = binomial,
         corstr = "stationary"),
    list(formula = cbind(succ, trials - succ) ~ x1, family = binomial(link = "probit"),
         corstr = "nonstationary")
)

test_that("estfun rows are the observations' shares of their cluster's score", {
    skip_if_not_installed("sandwich")
    for (case in sandwich_cases) {
        fit <- fit_case(case)
        ef <- sandwich::estfun(fit)
        ref <- eco_estfun_loop(fit)
        label <- paste(case$corstr, fit$family$family, fit$family$link)
        expect_equal(unname(ef), ref$estfun, tolerance = 1e-10, label = label)
        expect_identical(dimnames(ef), list(rownames(panel), names(coef(fit))))
        expect_equal(unname(rowsum(ef, fit$id, reorder = FALSE)),
                     unname(fit$cluster.scores), tolerance = 1e-10, label = label)
        expect_equal(unname(sandwich::bread(fit)), unname(nrow(panel) * solve(ref$H)),
                     tolerance = 1e-10, label = label)
    }
})

test_that("vcovCL with the fit's clusters, HC0 and no adjustment is the robust covariance", {
    skip_if_not_installed("sandwich")
    for (case in sandwich_cases) {
        fit <- fit_case(case)
        label <- paste(case$corstr, fit$family$family)
        expect_equal(sandwich::vcovCL(fit, cluster = fit$id, type = "HC0",
                                      cadjust = FALSE),
                     vcov(fit), tolerance = 1e-10, label = label)
        expect_equal(sandwich::vcovCL(fit, cluster = ~ id, type = "HC0",
                                      cadjust = FALSE),
                     vcov(fit), tolerance = 1e-10, label = label)
    }
    # sandwich's defaults add the G / (G - 1) cluster adjustment
    fit <- gee(ycount ~ x1 + grp, id = id, data = panel, family = poisson,
               corstr = "exchangeable")
    expect_equal(sandwich::vcovCL(fit, cluster = ~ id), 30 / 29 * vcov(fit),
                 tolerance = 1e-10)
    # without 'cluster', the fit's own clusters, not one cluster per row
    expect_equal(sandwich::vcovCL(fit, type = "HC0", cadjust = FALSE), vcov(fit),
                 tolerance = 1e-10)
    expect_equal(sandwich::vcovCL(fit), 30 / 29 * vcov(fit), tolerance = 1e-10)
})

test_that("estfun and vcovCL follow the rows through grouping and missing values", {
    skip_if_not_installed("sandwich")
    shuffled <- panel[c(seq(1, nrow(panel), by = 2), seq(2, nrow(panel), by = 2)), ]
    shuffled$x1[c(4, 17)] <- NA
    fit <- gee(ycount ~ x1 + grp, id = id, data = shuffled, family = poisson,
               corstr = "exchangeable", group.clusters = TRUE)
    ef <- sandwich::estfun(fit)
    expect_equal(unname(ef), eco_estfun_loop(fit)$estfun, tolerance = 1e-10)
    expect_identical(rownames(ef), rownames(shuffled)[-c(4, 17)])
    expect_equal(sandwich::vcovCL(fit, cluster = ~ id, type = "HC0", cadjust = FALSE),
                 vcov(fit), tolerance = 1e-10)
})

test_that("estfun follows the waves and the clusters made of runs", {
    skip_if_not_installed("sandwich")
    # each cluster's first row moved to its end in the data; the waves give
    # the rows' order in time (reversing the rows would not do: an
    # autoregressive correlation reads a reversed cluster the same way)
    rotate <- function(r) r[c(seq_along(r)[-1L], 1L)]
    moved <- unlist(lapply(split(seq_len(nrow(panel)), panel$id), rotate))
    shuffled <- panel[moved, ]
    shuffled$wave <- ave(seq_len(nrow(shuffled)), shuffled$id,
                         FUN = function(r) rotate(seq_along(r)))
    fit <- gee(yc ~ x1 + grp, id = id, waves = wave, data = shuffled,
               corstr = "autoregressive")
    by_wave <- lapply(split(seq_len(nrow(shuffled)), shuffled$id),
                      function(r) r[order(shuffled$wave[r])])
    ef <- sandwich::estfun(fit)
    expect_equal(unname(ef), eco_estfun_loop(fit, groups = by_wave)$estfun,
                 tolerance = 1e-10)
    expect_equal(sandwich::vcovCL(fit, cluster = ~ id, type = "HC0", cadjust = FALSE),
                 vcov(fit), tolerance = 1e-10)
    # identifier 1 again after the other clusters: a cluster of its own
    twice <- rbind(panel, transform(panel[panel$id == 1, ], yc = yc * 1.1))
    fit <- gee(yc ~ x1 + grp, id = id, data = twice, corstr = "exchangeable",
               clusters = "runs")
    runs <- split(seq_len(nrow(twice)), rep(seq_along(rle(twice$id)$lengths),
                                            rle(twice$id)$lengths))
    expect_equal(unname(sandwich::estfun(fit)),
                 eco_estfun_loop(fit, groups = runs)$estfun, tolerance = 1e-10)
    run_id <- rep(seq_along(runs), lengths(runs))
    expect_equal(sandwich::vcovCL(fit, cluster = run_id, type = "HC0", cadjust = FALSE),
                 vcov(fit), tolerance = 1e-10)
})

test_that("an independence fit has glm's estimating functions", {
    skip_if_not_installed("sandwich")
    fit <- gee(ycount ~ x1 + grp, id = id, data = panel, family = poisson,
               control = fe_tight())
    g <- glm(ycount ~ x1 + grp, data = panel, family = poisson,
             control = fe_glm_tight())
    expect_equal(unname(sandwich::estfun(fit)), unname(sandwich::estfun(g)),
                 tolerance = 1e-8)
    expect_equal(sandwich::bread(fit), sandwich::bread(g), tolerance = 1e-8)
})

test_that("logLik, AIC and BIC say that a GEE has no likelihood", {
    fit <- gee(ycount ~ x1, id = id, data = panel, family = poisson)
    msg <- "a gee fit has no likelihood (generalized estimating equations specify only the mean and the variance of the response), so logLik(), AIC() and BIC() do not apply: compare models and working correlations with QIC()"
    expect_identical(eco_error(logLik(fit)), msg)
    expect_identical(eco_error(AIC(fit)), msg)
    expect_identical(eco_error(BIC(fit)), msg)
})
