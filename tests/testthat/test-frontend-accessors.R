# Confidence intervals of predictions, and the accessors whose glm() meaning
# needs a GEE reading: deviance, weights and sigma.

panel <- fe_panel()

test_that("predict gives robust confidence intervals for the mean, formed on the link scale", {
    fit <- gee(ybin ~ x1 + grp, id = id, data = panel, family = binomial,
               corstr = "exchangeable")
    nd <- data.frame(x1 = c(0, 0.5, 1), grp = c("a", "b", "c"))
    X <- model.matrix(~ x1 + grp, nd)
    eta <- drop(X %*% coef(fit))
    se <- sqrt(diag(X %*% fit$robust.cov %*% t(X)))
    for (level in c(0.95, 0.8)) {
        z <- qnorm(1 - (1 - level) / 2)
        link <- predict(fit, nd, interval = "confidence", level = level)
        expect_identical(colnames(link), c("fit", "lwr", "upr"))
        expect_equal(unname(link), cbind(eta, eta - z * se, eta + z * se),
                     ignore_attr = TRUE)
        resp <- predict(fit, nd, type = "response", interval = "confidence",
                        level = level)
        expect_equal(unname(resp), plogis(cbind(eta, eta - z * se, eta + z * se)),
                     ignore_attr = TRUE)
    }
    # with standard errors: the interval matrix and the delta-method errors
    both <- predict(fit, nd, type = "response", interval = "confidence", se.fit = TRUE)
    expect_equal(unname(both$se.fit), unname(se * dlogis(eta)))
    expect_equal(both$fit[, "fit"], predict(fit, nd, type = "response"))
    # a probability interval stays inside (0, 1) where the delta method leaves it
    far <- data.frame(x1 = 8, grp = "a")
    ci <- predict(fit, far, type = "response", interval = "confidence")
    p <- predict(fit, far, type = "response", se.fit = TRUE)
    expect_true(ci[, "lwr"] > 0 && ci[, "upr"] < 1)
    expect_gt(p$fit + qnorm(0.975) * p$se.fit, 1)
})

test_that("a decreasing inverse link keeps the lower end below the upper one", {
    fit <- gee(yg ~ x1, id = id, data = panel, family = Gamma(link = "inverse"))
    nd <- data.frame(x1 = c(0.1, 0.9))
    ci <- predict(fit, nd, type = "response", interval = "confidence")
    eta <- predict(fit, nd, se.fit = TRUE)
    z <- qnorm(0.975)
    expect_equal(ci[, "lwr"], 1 / (eta$fit + z * eta$se.fit))
    expect_equal(ci[, "upr"], 1 / (eta$fit - z * eta$se.fit))
    expect_true(all(ci[, "lwr"] < ci[, "fit"] & ci[, "fit"] < ci[, "upr"]))
})

test_that("intervals of the fitted rows are padded for rows excluded by na.exclude", {
    d <- panel
    d$x1[c(3, 10)] <- NA
    fit <- gee(ycount ~ x1, id = id, data = d, family = poisson,
               na.action = na.exclude)
    ci <- predict(fit, type = "response", interval = "confidence")
    expect_identical(dim(ci), c(nrow(d), 3L))
    expect_true(all(is.na(ci[c(3, 10), ])))
    expect_equal(ci[-c(3, 10), "fit"], fitted(fit)[-c(3, 10)])
    expect_true(all(ci[-c(3, 10), "lwr"] < ci[-c(3, 10), "upr"]))
})

test_that("predict refuses prediction intervals and bad interval arguments", {
    fit <- gee(ycount ~ x1, id = id, data = panel, family = poisson)
    cases <- list(
        list(quote(predict(fit, interval = "prediction")),
             "argument 'interval': prediction intervals are not available, since a GEE models the mean of a new observation but not its distribution; use interval = \"confidence\" for the mean"),
        list(quote(predict(fit, interval = "both")),
             "argument 'interval' must be one of \"none\", \"confidence\"; got \"both\""),
        list(quote(predict(fit, interval = "confidence", level = 1)),
             "argument 'level' must be a single number between 0 and 1")
    )
    for (case in cases)
        expect_identical(fe_error(eval(case[[1]])), case[[2]])
})

test_that("deviance is refused with a pointer to QIC", {
    fit <- gee(ycount ~ x1, id = id, data = panel, family = poisson)
    expect_identical(fe_error(deviance(fit)),
                     "a GEE fit has no deviance: the estimating equations specify the mean and variance, not a likelihood; compare fits with QIC()")
})

test_that("weights give the prior weights or the working weights, as for glm()", {
    grouped <- gee(succ / trials ~ x1, id = id, data = panel, family = binomial,
                   weights = trials)
    g <- glm(succ / trials ~ x1, data = panel, family = binomial, weights = trials)
    expect_equal(weights(grouped), setNames(as.numeric(panel$trials), seq_len(nrow(panel))))
    # at the same coefficients, glm's working weights are t mu'(eta)^2 / V(mu)
    indep <- gee(succ / trials ~ x1, id = id, data = panel, family = binomial,
                 weights = trials, control = fe_tight())
    gt <- glm(succ / trials ~ x1, data = panel, family = binomial, weights = trials,
              control = fe_glm_tight())
    expect_equal(weights(indep, type = "working"), weights(gt, type = "working"),
                 tolerance = 1e-8)
    expect_equal(weights(grouped, type = "prior"), weights(g, type = "prior"))
    counts <- gee(ycount ~ x1, id = id, data = panel, family = poisson)
    expect_true(all(weights(counts) == 1))
    d <- panel
    d$x1[5] <- NA
    padded <- gee(ycount ~ x1, id = id, data = d, family = poisson,
                  na.action = na.exclude)
    expect_length(weights(padded), nrow(d))
    expect_true(is.na(weights(padded)[5]))
    expect_identical(fe_error(weights(counts, type = "pearson")),
                     "argument 'type' must be one of \"prior\", \"working\"; got \"pearson\"")
})

test_that("sigma is the square root of the scale", {
    fit <- gee(yc ~ x1 + grp, id = id, data = panel, corstr = "exchangeable")
    expect_identical(sigma(fit), sqrt(fit$scale))
    # with the identity link and independence: glm's residual standard deviation
    g <- glm(yc ~ x1 + grp, data = panel)
    indep <- gee(yc ~ x1 + grp, id = id, data = panel)
    expect_equal(sigma(indep), sigma(g), tolerance = 1e-6)
    expect_identical(sigma(gee(ycount ~ x1, id = id, data = panel, family = poisson,
                               scale = 1)), 1)
})
