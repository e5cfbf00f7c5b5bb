# Ordinal fits against statsmodels' OrdinalGEE with GlobalOddsRatio
# ("ordinal") and OrdinalIndependence, precomputed in
# tests/testthat/fixtures/statsmodels/ (tools/make-statsmodels-fixtures.R).
# statsmodels models P(Y > k) = G(alpha_k + x'b) with indicators I(Y > k):
# the thresholds are zeta_k = -alpha_k and the effects the same, and the
# odds ratio of two complemented indicators is that of the indicators, so
# the estimator is ours with the signs of the thresholds reversed.

sm_dir <- function() test_path("fixtures", "statsmodels")

# A fixture's results: the sections of its long csv (section, row, col,
# value) as named vectors and matrices.
sm_result <- function(name) {
    r <- utils::read.csv(file.path(sm_dir(), name), colClasses = "character")
    num <- function(sec) {
        v <- r[r$section == sec, ]
        stats::setNames(as.numeric(v$value), v$row)
    }
    cov <- function(sec) {
        v <- r[r$section == sec, ]
        nm <- unique(v$row)
        matrix(as.numeric(v$value), length(nm), length(nm), byrow = TRUE, dimnames = list(nm, nm))
    }
    list(params = num("params"), dep = num("dep_params"), robust = cov("cov_robust"),
         naive = cov("cov_naive"),
         setting = stats::setNames(r$value[r$section == "setting"], r$row[r$section == "setting"]))
}

# Our coefficients and covariances in statsmodels' signs.
to_statsmodels <- function(fit) {
    s <- ifelse(seq_along(coef(fit)) <= fit$categorical$q, -1, 1)
    list(params = unname(coef(fit)) * s,
         robust = unname(vcov(fit)) * outer(s, s),
         naive = unname(vcov(fit, type = "naive")) * outer(s, s))
}

test_that("ordinal fits agree with statsmodels' OrdinalGEE, with global odds ratios estimated and fixed", {
    skip_if_not(file.exists(file.path(sm_dir(), "ordinal-gor.csv")),
                "the statsmodels fixtures are not at hand")
    koch <- utils::read.csv(file.path(sm_dir(), "koch.csv"))
    koch$y <- factor(koch$y, ordered = TRUE)
    visits <- utils::read.csv(file.path(sm_dir(), "ordinal.csv"))
    visits$y <- factor(visits$y, ordered = TRUE)
    # clusters of 1 to 4 visits: missed visits
    expect_true(length(unique(table(visits$id))) > 2L)
    cases <- list(
        list(file = "koch-indep.csv", data = koch, formula = y ~ trt + day7 + day10 + day14),
        list(file = "koch-gor.csv", data = koch, formula = y ~ trt + day7 + day10 + day14),
        list(file = "koch-gor-fixed.csv", data = koch, formula = y ~ trt + day7 + day10 + day14),
        list(file = "ordinal-indep.csv", data = visits, formula = y ~ trt + x),
        list(file = "ordinal-gor.csv", data = visits, formula = y ~ trt + x),
        list(file = "ordinal-gor-fixed.csv", data = visits, formula = y ~ trt + x))
    for (case in cases) {
        sm <- sm_result(case$file)
        fixed <- sm$setting[["dep_fixed"]]
        by_odds <- sm$setting[["cov_struct"]] == "GlobalOddsRatio"
        corstr <- if (!by_odds) "independence" else if (fixed != "no") "fixed" else "exchangeable"
        family <- if (corstr == "fixed") ordinal(odds.ratio = as.numeric(fixed)) else ordinal()
        fit <- gee(case$formula, id = id, data = case$data, family = family, corstr = corstr,
                   control = gee.control(tol = 1e-12, maxit = 100))
        ours <- to_statsmodels(fit)
        expect_equal(ours$params, unname(sm$params), tolerance = 1e-6, label = case$file)
        expect_equal(ours$robust, unname(sm$robust), tolerance = 1e-6, label = case$file)
        expect_equal(ours$naive, unname(sm$naive), tolerance = 1e-6, label = case$file)
        if (by_odds)
            expect_equal(exp(fit$association$parameters[[1L]]), unname(sm$dep), tolerance = 1e-6,
                         label = case$file)
    }
})
