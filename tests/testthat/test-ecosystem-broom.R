# broom-style tidiers through the generics package, against the fit's own
# methods and hand computations.

panel <- fe_panel()
fit <- gee(ycount ~ x1 + grp, id = id, data = panel, family = poisson,
           corstr = "exchangeable")
b <- coef(fit)

test_that("tidy tabulates estimates, robust tests and intervals", {
    skip_if_not_installed("generics")
    td <- as.data.frame(generics::tidy(fit, conf.int = TRUE))
    se <- sqrt(diag(vcov(fit)))
    expect_identical(names(td), c("term", "estimate", "std.error", "statistic",
                                  "p.value", "conf.low", "conf.high"))
    expect_identical(td$term, names(b))
    expect_equal(td$estimate, unname(b))
    expect_equal(td$std.error, unname(se))
    expect_equal(td$statistic, unname(b / se))
    expect_equal(td$p.value, unname(2 * pnorm(-abs(b / se))))
    expect_equal(td$conf.low, unname(confint(fit)[, 1]))
    expect_equal(td$conf.high, unname(confint(fit)[, 2]))
    td90 <- generics::tidy(fit, conf.int = TRUE, conf.level = 0.9)
    expect_equal(td90$conf.high, unname(b + qnorm(0.95) * se))
})

test_that("tidy takes the covariance type, the t reference and exponentiates", {
    skip_if_not_installed("generics")
    sn <- sqrt(diag(vcov(fit, type = "naive")))
    td <- generics::tidy(fit, type = "naive", reference = "t", conf.int = TRUE)
    expect_equal(td$std.error, unname(sn))
    expect_equal(td$p.value, unname(2 * pt(-abs(b / sn), 26)))
    expect_equal(td$conf.low, unname(b - qt(0.975, 26) * sn))
    te <- generics::tidy(fit, exponentiate = TRUE, conf.int = TRUE)
    se <- sqrt(diag(vcov(fit)))
    expect_equal(te$estimate, unname(exp(b)))
    expect_equal(te$std.error, unname(se))
    expect_equal(te$conf.low, unname(exp(b - qnorm(0.975) * se)))
    expect_identical(eco_error(generics::tidy(fit, type = "bogus")),
                     eco_error(vcov(fit, type = "bogus")))
    expect_identical(eco_error(generics::tidy(fit, conf.int = TRUE, conf.level = 95)),
                     "argument 'conf.level' must be a single number between 0 and 1")
})

test_that("tidy and augment take the corrected covariances", {
    skip_if_not_installed("generics")
    X <- model.matrix(fit)
    for (type in c("MD", "KC", "FG", "DF", "jackknife")) {
        V <- vcov(fit, type = type)
        s <- sqrt(diag(V))
        td <- generics::tidy(fit, type = type, reference = "t", conf.int = TRUE)
        expect_equal(td$std.error, unname(s), label = type)
        expect_equal(td$p.value, unname(2 * pt(-abs(b / s), 26)), label = type)
        expect_equal(td$conf.high, unname(confint(fit, type = type, reference = "t")[, 2]),
                     label = type)
        au <- generics::augment(fit, type = type)
        expect_equal(au$.se.fit, unname(sqrt(rowSums((X %*% V) * X))), label = type)
    }
})

test_that("the t reference needs more clusters than coefficients, as everywhere", {
    skip_if_not_installed("generics")
    # gee() warns that the sandwich of so few clusters is singular
    few <- suppressWarnings(gee(ycount ~ x1 + grp, id = id,
                                data = panel[panel$id <= 3, ], family = poisson))
    msg <- eco_error(summary(few, reference = "t"))
    expect_match(msg, "needs more clusters than coefficients", fixed = TRUE)
    expect_identical(eco_error(generics::tidy(few, reference = "t")), msg)
})

test_that("glance gives one row: clusters, observations, QIC, scale, structure, convergence", {
    skip_if_not_installed("generics")
    gl <- as.data.frame(generics::glance(fit))
    expect_identical(nrow(gl), 1L)
    expect_identical(gl$nobs, nrow(panel))
    expect_identical(gl$n.clusters, 30L)
    expect_identical(gl$max.cluster.size, 5L)
    expect_equal(gl$QIC, unname(QIC(fit)["QIC"]))
    expect_equal(gl$QICu, unname(QIC(fit)["QICu"]))
    expect_equal(gl$scale, fit$scale)
    expect_identical(gl$corstr, "exchangeable")
    expect_true(gl$converged)
})

test_that("augment adds fitted values, their standard errors and residuals", {
    skip_if_not_installed("generics")
    au <- generics::augment(fit)
    X <- model.matrix(fit)
    expect_identical(nrow(au), nrow(panel))
    expect_equal(au$.fitted, unname(predict(fit)))
    expect_equal(au$.se.fit, unname(predict(fit, se.fit = TRUE)$se.fit))
    expect_equal(au$.resid, unname(residuals(fit)))
    expect_false(".se.fit" %in% names(generics::augment(fit, se_fit = FALSE)))
    # on the response scale: the delta method |d mu / d eta| se(eta), with
    # the derivative written out for each link; the inverse link decreases
    cases <- list(
        log = list(fit = fit, y = panel$ycount, dmu = function(mu) mu,
                   v = function(mu) mu),
        inverse = list(fit = gee(yg ~ x1 + grp, id = id, data = panel, family = Gamma,
                                 corstr = "exchangeable"),
                       y = panel$yg, dmu = function(mu) -mu^2, v = function(mu) mu^2),
        logit = list(fit = gee(ybin ~ x1, id = id, data = panel, family = binomial,
                               corstr = "exchangeable"),
                     y = panel$ybin, dmu = function(mu) mu * (1 - mu),
                     v = function(mu) mu * (1 - mu)))
    for (link in names(cases)) {
        case <- cases[[link]]
        f <- case$fit
        ar <- generics::augment(f, type.predict = "response", type.residuals = "pearson",
                                type = "naive")
        X <- model.matrix(f)
        mu <- unname(fitted(f))
        se_eta <- unname(sqrt(rowSums((X %*% vcov(f, type = "naive")) * X)))
        expect_equal(ar$.fitted, mu, label = link)
        expect_equal(ar$.se.fit, abs(case$dmu(mu)) * se_eta, label = link)
        expect_true(all(ar$.se.fit > 0), label = link)
        expect_equal(ar$.se.fit, unname(predict(f, type = "response", se.fit = TRUE,
                                                vcov.type = "naive")$se.fit), label = link)
        expect_equal(ar$.resid, (case$y - mu) / sqrt(case$v(mu)), label = link)
    }
})

test_that("augment takes the original data, with rows dropped for missing values", {
    skip_if_not_installed("generics")
    holes <- panel
    holes$x1[c(3, 40)] <- NA
    f2 <- gee(ycount ~ x1 + grp, id = id, data = holes, family = poisson)
    au <- generics::augment(f2, data = holes)
    expect_identical(nrow(au), nrow(panel) - 2L)
    expect_equal(au$yc, holes$yc[-c(3, 40)])
    expect_equal(au$.fitted, unname(predict(f2)))
    expect_identical(eco_error(generics::augment(f2, data = holes[1:10, ])),
                     sprintf("argument 'data' has 10 rows but the fit has %d observations: give the data the model was fitted to",
                             nrow(panel) - 2L))
})

test_that("augment predicts new data with standard errors", {
    skip_if_not_installed("generics")
    nd <- data.frame(x1 = c(0.1, 0.5, 0.9), grp = factor(c("a", "b", "c")))
    au <- generics::augment(fit, newdata = nd, type.predict = "response")
    p <- predict(fit, newdata = nd, type = "response", se.fit = TRUE)
    expect_equal(au$.fitted, unname(p$fit))
    expect_equal(au$.se.fit, unname(p$se.fit))
    expect_equal(au$x1, nd$x1)
})

test_that("other packages' gee objects keep broom's methods", {
    skip_if_not_installed("broom")
    foreign <- eco_foreign_gee(fit)
    # without a method of this package, a "gee" object is a list to broom's
    # default; augment falls to broom's error for unsupported objects
    expect_identical(eco_error(generics::augment(foreign)),
                     eco_error(generics::augment(structure(list(), class = "gee"))))
    skip_if_not_installed("geepack")
    eco_with_geepack({
        g <- geepack::geeglm(ycount ~ x1 + grp, id = id, data = panel,
                             family = poisson, corstr = "exchangeable")
        s <- summary(g)$coefficients
        td <- broom::tidy(g)
        expect_equal(td$std.error, s[, "Std.err"])
        expect_equal(broom::glance(g)$n.clusters, 30L)
        glm_augment <- getS3method("augment", "glm", envir = asNamespace("broom"))
        # broom's glm method, whatever it makes of a geeglm fit
        mine <- tryCatch(suppressWarnings(broom::augment(g, data = panel)),
                         error = conditionMessage)
        expect_identical(mine, tryCatch(suppressWarnings(glm_augment(g, data = panel)),
                                        error = conditionMessage))
    })
})
