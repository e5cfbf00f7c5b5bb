# Categorical fits against statsmodels' OrdinalGEE with GlobalOddsRatio
# ("ordinal") and OrdinalIndependence, and NominalGEE with the full
# multinomial Jacobian, precomputed in tests/testthat/fixtures/statsmodels/
# (tools/make-statsmodels-fixtures.R; read_statsmodels_fixture()).
# statsmodels models P(Y > k) = G(alpha_k + x'b) with indicators I(Y > k):
# the thresholds are zeta_k = -alpha_k and the effects the same, and the
# odds ratio of two complemented indicators is that of the indicators, so
# the estimator is ours with the signs of the thresholds reversed.

# Our coefficients and covariances in statsmodels' signs.
to_statsmodels <- function(fit) {
    s <- ifelse(seq_along(coef(fit)) <= fit$categorical$q, -1, 1)
    list(params = unname(coef(fit)) * s,
         robust = unname(vcov(fit)) * outer(s, s),
         naive = unname(vcov(fit, type = "naive")) * outer(s, s))
}

test_that("ordinal fits agree with statsmodels' OrdinalGEE, with global odds ratios estimated and fixed", {
    skip_if_not(file.exists(file.path(statsmodels_fixture_dir(), "ordinal-gor.csv")),
                "the statsmodels fixtures are not at hand")
    cases <- list(list(name = "koch-indep", formula = y ~ trt + day7 + day10 + day14),
                  list(name = "koch-gor", formula = y ~ trt + day7 + day10 + day14),
                  list(name = "koch-gor-fixed", formula = y ~ trt + day7 + day10 + day14),
                  list(name = "ordinal-indep", formula = y ~ trt + x),
                  list(name = "ordinal-gor", formula = y ~ trt + x),
                  list(name = "ordinal-gor-fixed", formula = y ~ trt + x))
    for (case in cases) {
        sm <- read_statsmodels_fixture(case$name)
        d <- sm$data
        d$y <- factor(d$y, ordered = TRUE)
        if (case$name == "ordinal-gor")
            # clusters of 1 to 4 visits: missed visits
            expect_true(length(unique(table(d$id))) > 2L)
        fixed <- sm$settings[["dep_fixed"]]
        by_odds <- sm$settings[["cov_struct"]] == "GlobalOddsRatio"
        corstr <- if (!by_odds) "independence" else if (fixed != "no") "fixed" else "exchangeable"
        family <- if (corstr == "fixed") ordinal(odds.ratio = as.numeric(fixed)) else ordinal()
        fit <- gee(case$formula, id = id, data = d, family = family, corstr = corstr,
                   control = gee.control(tol = 1e-12, maxit = 100))
        ours <- to_statsmodels(fit)
        expect_equal(ours$params, unname(sm$params), tolerance = 1e-6, label = case$name)
        expect_equal(ours$robust, unname(sm$cov_robust), tolerance = 1e-6, label = case$name)
        expect_equal(ours$naive, unname(sm$cov_naive), tolerance = 1e-6, label = case$name)
        if (by_odds)
            expect_equal(exp(fit$association$parameters[[1L]]), unname(sm$dep_params),
                         tolerance = 1e-6, label = case$name)
    }
})

test_that("an independence nominal fit agrees with NominalGEE given the full multinomial Jacobian", {
    skip_if_not(file.exists(file.path(statsmodels_fixture_dir(), "nominal-jacobian-indep.csv")),
                "the statsmodels fixtures are not at hand")
    sm <- read_statsmodels_fixture("nominal-jacobian-indep")
    d <- sm$data
    # statsmodels' reference is the last level: make it our first
    lev <- sort(unique(d$y))
    d$y <- factor(d$y, levels = c(lev[length(lev)], lev[-length(lev)]))
    fit <- gee(y ~ trt + x, id = id, data = d, family = nominal(),
               control = gee.control(tol = 1e-12))
    expect_identical(names(coef(fit))[1:3], paste0(lev[1L], c(":(Intercept)", ":trt", ":x")))
    expect_equal(unname(coef(fit)), unname(sm$params), tolerance = 1e-6)
    expect_equal(unname(vcov(fit)), unname(sm$cov_robust), tolerance = 1e-6)
    expect_equal(unname(vcov(fit, type = "naive")), unname(sm$cov_naive), tolerance = 1e-6)
})
