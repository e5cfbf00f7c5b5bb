# lmtest, car, multcomp, insight, parameters, performance and clubSandwich on
# gee fits, each against numbers computed here from coef() and vcov(); and
# geepack's fits, which carry "gee" in their class, treated by each as
# before.

panel <- fe_panel()
fit <- gee(ycount ~ x1 + grp, id = id, data = panel, family = poisson,
           corstr = "exchangeable")
b <- coef(fit)
V <- vcov(fit)
se <- sqrt(diag(V))
K_minus_p <- 30 - 4

geeglm_fit <- function()
    geepack::geeglm(ycount ~ x1 + grp, id = id, data = panel, family = poisson,
                    corstr = "exchangeable")

peer <- function(pkg, generic, class) getS3method(generic, class, envir = asNamespace(pkg))

test_that("coeftest and coefci use the normal reference, or t with K - p on request", {
    skip_if_not_installed("lmtest")
    ct <- lmtest::coeftest(fit)
    expect_equal(unname(ct[, "Std. Error"]), unname(se))
    expect_equal(unname(ct[, "z value"]), unname(b / se))
    expect_equal(unname(ct[, "Pr(>|z|)"]), unname(2 * pnorm(-abs(b / se))))
    sn <- sqrt(diag(vcov(fit, type = "naive")))
    ct <- lmtest::coeftest(fit, type = "naive", reference = "t")
    expect_equal(attr(ct, "df"), K_minus_p)
    expect_equal(unname(ct[, "Pr(>|t|)"]), unname(2 * pt(-abs(b / sn), K_minus_p)))
    V_kc <- vcov(fit, type = "KC")
    ct <- lmtest::coeftest(fit, type = "KC", reference = "t")
    expect_equal(unname(ct[, "Std. Error"]), unname(sqrt(diag(V_kc))))
    expect_equal(unname(ct[, "Pr(>|t|)"]), unname(summary(fit, type = "KC",
                                                          reference = "t")$coefficients[, "Pr(>|t|)"]))
    # an explicit df or vcov. is used as given
    ct <- lmtest::coeftest(fit, vcov. = 4 * V, df = 10)
    expect_equal(unname(ct[, "Pr(>|t|)"]), unname(2 * pt(-abs(b / (2 * se)), 10)))
    expect_equal(unname(lmtest::coefci(fit)), unname(confint(fit)))
    expect_equal(unname(lmtest::coefci(fit, reference = "t")[, 2]),
                 unname(b + qt(0.975, K_minus_p) * se))
})

test_that("car's Anova, linearHypothesis and deltaMethod use the robust covariance", {
    skip_if_not_installed("car")
    av <- car::Anova(fit)
    grp <- c("grpb", "grpc")
    wald_grp <- drop(t(b[grp]) %*% solve(V[grp, grp]) %*% b[grp])
    expect_equal(av[c("x1", "grp"), "Chisq"], c((b[["x1"]] / se[["x1"]])^2, wald_grp))
    expect_equal(av[c("x1", "grp"), "Chisq"], anova(fit)[c("x1", "grp"), "Chisq"])
    lh <- car::linearHypothesis(fit, c("grpb = grpc", "x1 = 1"))
    L <- rbind(c(0, 0, 1, -1), c(0, 1, 0, 0))
    d <- L %*% b - c(0, 1)
    expect_equal(lh$Chisq[2], drop(t(d) %*% solve(L %*% V %*% t(L)) %*% d))
    dm <- car::deltaMethod(fit, "exp(x1)")
    expect_equal(dm$Estimate, exp(b[["x1"]]))
    expect_equal(dm$SE, exp(b[["x1"]]) * se[["x1"]])
})

test_that("car's F tests refer to F with K - p denominator degrees of freedom", {
    skip_if_not_installed("car")
    av <- car::Anova(fit, test.statistic = "F")
    own <- anova(fit, reference = "t")
    expect_equal(av[c("x1", "grp"), "F"], own[c("x1", "grp"), "F"])
    expect_equal(av[c("x1", "grp"), "Pr(>F)"], own[c("x1", "grp"), "Pr(>F)"])
    lh <- car::linearHypothesis(fit, c("grpb = grpc", "x1 = 1"), test = "F")
    L <- rbind(c(0, 0, 1, -1), c(0, 1, 0, 0))
    d <- L %*% b - c(0, 1)
    f <- drop(t(d) %*% solve(L %*% V %*% t(L)) %*% d) / 2
    expect_equal(lh$F[2], f)
    expect_equal(lh[["Pr(>F)"]][2], pf(f, 2, K_minus_p, lower.tail = FALSE))
    # an explicit error.df is used as given
    lh <- car::linearHypothesis(fit, "x1 = 1", test = "F", error.df = 10)
    expect_equal(lh[["Pr(>F)"]][2], pf((b[["x1"]] - 1)^2 / V["x1", "x1"], 1, 10,
                                       lower.tail = FALSE))
})

test_that("multcomp's glht tests with the robust covariance and the normal reference", {
    skip_if_not_installed("multcomp")
    h <- multcomp::glht(fit, linfct = c("grpb - grpc = 0", "x1 = 0"))
    s <- summary(h, test = multcomp::adjusted("none"))
    L <- rbind(c(0, 0, 1, -1), c(0, 1, 0, 0))
    est <- drop(L %*% b)
    sd <- sqrt(diag(L %*% V %*% t(L)))
    expect_equal(unname(s$test$coefficients), est)
    expect_equal(unname(s$test$sigma), sd)
    expect_equal(unname(s$test$pvalues), 2 * pnorm(-abs(est / sd)))
})

test_that("insight and parameters report the robust covariance", {
    skip_if_not_installed("insight")
    expect_identical(insight::get_varcov(fit), V)
    for (type in c("naive", "MD", "jackknife"))
        expect_identical(insight::get_varcov(fit, vcov = type), vcov(fit, type = type))
    expect_equal(insight::get_statistic(fit)$Statistic, unname(b / se))
    skip_if_not_installed("parameters")
    mp <- as.data.frame(parameters::model_parameters(fit))
    expect_equal(mp$Coefficient, unname(b))
    expect_equal(mp$SE, unname(se))
    expect_equal(mp$z, unname(b / se))
    expect_equal(mp$p, unname(2 * pnorm(-abs(b / se))))
    expect_equal(mp$CI_low, unname(b - qnorm(0.975) * se))
    expect_equal(mp$CI_high, unname(b + qnorm(0.975) * se))
    expect_equal(parameters::standard_error(fit, vcov = "naive")$SE,
                 unname(sqrt(diag(vcov(fit, type = "naive")))))
    msg <- "parameters shows gee fits with the robust covariance only (its standard errors and p-values for the class \"gee\" come from the robust column of summary()): leave 'vcov' unset, or use tidy(fit, type = ...) for another covariance"
    expect_identical(eco_error(parameters::ci(fit, vcov = "naive")), msg)
})

test_that("performance's residual summaries are the fit's", {
    skip_if_not_installed("performance")
    expect_equal(performance::performance_rmse(fit),
                 sqrt(mean(residuals(fit)^2)))
})

test_that("other packages' gee objects keep insight's and parameters' own methods", {
    skip_if_not_installed("insight")
    foreign <- eco_foreign_gee(fit)
    # insight's method for the class "gee" reads the field naive.variance
    expect_equal(unname(insight::get_varcov(foreign)), unname(9 * vcov(fit, type = "naive")))
    skip_if_not_installed("geepack")
    skip_if_not_installed("parameters")
    eco_with_geepack({
        g <- geeglm_fit()
        expect_identical(insight::get_varcov(g), peer("insight", "get_varcov", "geeglm")(g))
        expect_identical(parameters::standard_error(g),
                         peer("parameters", "standard_error", "geeglm")(g))
        expect_identical(parameters::ci(g), peer("parameters", "ci", "geeglm")(g))
    })
})

test_that("geepack's fits keep lmtest's, sandwich's and the likelihood's glm methods", {
    skip_if_not_installed("geepack")
    skip_if_not_installed("lmtest")
    skip_if_not_installed("sandwich")
    eco_with_geepack({
        g <- geeglm_fit()
        expect_identical(lmtest::coeftest(g), peer("lmtest", "coeftest", "glm")(g))
        expect_identical(lmtest::coefci(g), peer("lmtest", "coefci", "glm")(g))
        expect_identical(sandwich::estfun(g), peer("sandwich", "estfun", "glm")(g))
        expect_identical(sandwich::bread(g), peer("sandwich", "bread", "glm")(g))
        expect_identical(logLik(g), getS3method("logLik", "glm")(g))
        skip_if_not_installed("car")
        # car's glm methods, whatever they make of a geeglm fit
        run <- function(f, ...) tryCatch(f(g, ...), error = conditionMessage)
        expect_identical(run(car::Anova), run(peer("car", "Anova", "glm")))
        expect_identical(run(car::linearHypothesis, "x1 = 0"),
                         run(peer("car", "linearHypothesis", "glm"), "x1 = 0"))
    })
})

test_that("clubSandwich's CR2 of an identity-link independence fit is that of the matching glm", {
    skip_if_not_installed("clubSandwich")
    f <- gee(log(yc) ~ x1 + grp, id = id, data = panel)
    g <- glm(log(yc) ~ x1 + grp, data = panel)
    for (type in c("CR0", "CR2", "CR3")) {
        mine <- clubSandwich::vcovCR(f, type = type)
        ref <- clubSandwich::vcovCR(g, cluster = panel$id, type = type)
        expect_equal(as.matrix(mine), as.matrix(ref), tolerance = 1e-10, label = type)
    }
    # CR0 is the fit's own robust covariance
    expect_equal(as.matrix(clubSandwich::vcovCR(f, type = "CR0")), vcov(f),
                 tolerance = 1e-10, ignore_attr = TRUE)
    # the default clusters are the fit's: here identifier 1 recurs after the
    # others and forms a second cluster
    twice <- rbind(panel, panel[panel$id == 1, ])
    f2 <- gee(log(yc) ~ x1 + grp, id = id, data = twice, clusters = "runs")
    g2 <- glm(log(yc) ~ x1 + grp, data = twice)
    runs <- rep(seq_len(31), c(table(panel$id), sum(panel$id == 1)))
    expect_equal(as.matrix(clubSandwich::vcovCR(f2, type = "CR2")),
                 as.matrix(clubSandwich::vcovCR(g2, cluster = runs, type = "CR2")),
                 tolerance = 1e-10)
    ct <- clubSandwich::coef_test(f, vcov = "CR2")
    ref <- clubSandwich::coef_test(g, vcov = "CR2", cluster = panel$id)
    expect_equal(ct$SE, ref$SE, tolerance = 1e-10)
    expect_equal(ct$df_Satt, ref$df_Satt, tolerance = 1e-8)
})

test_that("clubSandwich refuses the fits whose adjustments it would get wrong", {
    skip_if_not_installed("clubSandwich")
    expect_identical(eco_error(clubSandwich::vcovCR(fit, type = "CR2")),
                     "clubSandwich's cluster-robust adjustments apply to gee fits with the identity link, a constant variance and corstr = \"independence\" only; this fit has a poisson variance, the log link and corstr = \"exchangeable\": use vcov(fit, type = ...) for its robust covariances")
    f <- gee(yc ~ x1, id = id, data = panel, corstr = "exchangeable")
    expect_match(eco_error(clubSandwich::coef_test(f, vcov = "CR2")),
                 "this fit has a gaussian variance, the identity link and corstr = \"exchangeable\"",
                 fixed = TRUE)
    skip_if_not_installed("geepack")
    eco_with_geepack({
        g <- geeglm_fit()
        # clubSandwich's glm method, whatever it makes of a geeglm fit
        run <- function(f) tryCatch(f(g, cluster = panel$id, type = "CR2"),
                                    error = conditionMessage)
        expect_identical(run(clubSandwich::vcovCR),
                         run(peer("clubSandwich", "vcovCR", "glm")))
    })
})
