# The new structures against statsmodels' GEE (fixtures made by
# tools/make-statsmodels-fixtures.R, read by helper-statsmodels.R).
# statsmodels' Autoregressive(grid = False) estimates rho by a weighted
# least squares over the time gaps and builds rho^|j - k| from the visits'
# positions in the cluster; its Equivalence standardizes its pair moments
# otherwise than the pooled moment: held at statsmodels' final association,
# our fits must give its coefficients and covariances. Its Nested
# structure's correlations (variance components over the total variance)
# are our moment estimates.

statsmodels_fit_at <- function(fx, corstr, fixed, ...) {
    d <- fx$data
    fit_at_association(statsmodels_design(fx), d$y, d$id, corstr, fixed, ...)
}

expect_statsmodels_fit <- function(fit, fx, tolerance = 1e-8) {
    expect_equal(unname(fit$coefficients), unname(fx$params), tolerance = tolerance,
                 label = paste(fx$settings[["cov_struct"]], "coefficients"))
    expect_equal(unname(fit$robust.cov), unname(fx$cov_robust), tolerance = tolerance,
                 label = paste(fx$settings[["cov_struct"]], "robust covariance"))
    expect_equal(unname(fit$naive.cov), unname(fx$cov_naive), tolerance = tolerance,
                 label = paste(fx$settings[["cov_struct"]], "naive covariance"))
}

test_that("the exponential structure at statsmodels' rho, on the visits' positions, is its autoregressive fit", {
    for (name in c("ar_times-ar1", "ar_times-ar1-fixed")) {
        fx <- read_statsmodels_fixture(name)
        d <- fx$data
        position <- ave(seq_len(nrow(d)), d$id, FUN = seq_along)
        fit <- statsmodels_fit_at(fx, "exponential", c(rho = fx$dep_params[["1"]]),
                                  time = position)
        expect_statsmodels_fit(fit, fx)
    }
})

test_that("the nested structure estimates statsmodels' nested correlations and gives its fit", {
    fx <- read_statsmodels_fixture("nested-nested")
    d <- fx$data
    s <- fx$dep_params
    theirs <- c(within = (s[["1"]] + s[["2"]]) / fx$scale, between = s[["1"]] / fx$scale)
    fit <- statsmodels_fit_at(fx, "nested", theirs, nest = d$group)
    expect_statsmodels_fit(fit, fx)
    ours <- gee.fit(statsmodels_design(fx), d$y, d$id, corstr = "nested", nest = d$group,
                    control = gee.control(tol = 1e-10))
    expect_equal(ours$association$parameters, theirs, tolerance = 1e-6)
    expect_equal(unname(ours$coefficients), unname(fx$params), tolerance = 1e-6)
})

test_that("the pattern structure at statsmodels' equivalence correlations is its fit", {
    for (name in c("waves-equivalence", "waves-equivalence-fixed")) {
        fx <- read_statsmodels_fixture(name)
        fit <- statsmodels_fit_at(fx, "pattern",
                                  c(alpha1 = fx$dep_params[["1"]], alpha2 = fx$dep_params[["2"]]),
                                  pattern = fx$pattern, waves = fx$data$wave)
        expect_statsmodels_fit(fit, fx)
    }
})
