# Methods of categorical fits downstream of the fit: predictions against
# their definitions, emmeans against MASS::polr's and nnet::multinom's, the
# tables, QIC by hand, the Wald and score tests and the plot.

# 30 clusters of up to 4 visits, a 4-category ordinal response from a
# logistic latent variable with a cluster effect; some visits missed, and
# prior weights 1 to 3.
cm_data <- function(k = 30L, seed = 2604L) {
    set.seed(seed)
    d <- data.frame(id = rep(seq_len(k), each = 4L), visit = rep(1:4, k))
    d$x <- round(rnorm(nrow(d)), 2)
    d$g <- factor(sample(c("a", "b", "c"), nrow(d), TRUE))
    lat <- 0.8 * d$x + 0.6 * (d$g == "b") - 0.4 * (d$g == "c") + 0.2 * d$visit +
        rep(rnorm(k), each = 4L) + rlogis(nrow(d))
    d$y <- cut(lat, c(-Inf, -0.5, 0.7, 1.8, Inf), labels = c("none", "mild", "mod", "sev"),
               ordered_result = TRUE)
    d$ny <- factor(d$y, ordered = FALSE)
    d$w <- sample(1:3, nrow(d), TRUE)
    d[-c(3L, 10L, 11L, 29L, 58L), ]
}

# The association of a nominal fit is independence here: these tests check
# what the methods do with the coefficients and covariances.
cm_fit <- function(d, family = ordinal(), corstr = "independence", formula = y ~ x + g, ...) {
    if (family$family == "nominal")
        corstr <- "independence"
    # values rather than the caller's expressions in the call below
    formula <- stats::as.formula(formula)
    family <- family
    eval(substitute(gee(formula, id = id, data = d, family = family, corstr = corstr, ...)))
}

# Category probabilities by hand from the coefficients, row by row.
cm_probs_by_hand <- function(fit, newdata) {
    ct <- fit$categorical
    b <- coef(fit)
    C <- length(ct$levels)
    out <- matrix(NA_real_, nrow(newdata), C)
    for (i in seq_len(nrow(newdata))) {
        xi <- c(newdata$x[i], newdata$g[i] == "b", newdata$g[i] == "c")
        if (ct$type == "ordinal") {
            Finv <- stats::make.link(ct$link)$linkinv
            gam <- c(0, Finv(b[1:(C - 1L)] - sum(xi * b[-(1:(C - 1L))])), 1)
            out[i, ] <- diff(gam)
        } else {
            B <- matrix(b, ncol = C - 1L)
            e <- c(1, exp(drop(c(1, xi) %*% B)))
            out[i, ] <- e / sum(e)
        }
    }
    out
}

# Central-difference Jacobian of f (a vector function) at theta.
cm_jacobian <- function(f, theta, h = 1e-6) {
    cols <- lapply(seq_along(theta), function(j) {
        e <- replace(numeric(length(theta)), j, h)
        (f(theta + e) - f(theta - e)) / (2 * h)
    })
    do.call(cbind, cols)
}

cm_d <- cm_data()
cm_new <- data.frame(x = c(-1.2, 0, 0.7, 2.1), g = factor(c("a", "b", "c", "b"),
                                                          levels = c("a", "b", "c")))

test_that("predicted probabilities are those of the coefficients, for every link and both kinds", {
    cases <- list(logit = ordinal("logit"), probit = ordinal("probit"),
                  cloglog = ordinal("cloglog"), cauchit = ordinal("cauchit"),
                  nominal = nominal())
    for (nm in names(cases)) {
        resp <- if (nm == "nominal") "ny" else "y"
        fit <- cm_fit(cm_d, cases[[nm]], "exchangeable",
                      formula = stats::as.formula(paste(resp, "~ x + g")))
        p <- predict(fit, newdata = cm_new, type = "prob")
        expect_equal(unname(p), cm_probs_by_hand(fit, cm_new), tolerance = 1e-12, info = nm)
        expect_identical(colnames(p), c("none", "mild", "mod", "sev"))
        expect_equal(rowSums(p), rep(1, 4), tolerance = 1e-14, ignore_attr = TRUE)
        # without newdata: the fit's own probabilities
        expect_equal(predict(fit), fit$fitted.values, tolerance = 1e-10, ignore_attr = TRUE,
                     info = nm)
        cls <- predict(fit, newdata = cm_new, type = "class")
        expect_identical(levels(cls), levels(cm_d$y))
        expect_identical(as.character(cls), c("none", "mild", "mod", "sev")[max.col(p)])
    }
})

test_that("linear predictors and cumulative probabilities follow their definitions", {
    fit <- cm_fit(cm_d, ordinal("probit"))
    b <- coef(fit)
    xb <- drop(cbind(cm_new$x, cm_new$g == "b", cm_new$g == "c") %*% b[4:6])
    eta <- predict(fit, cm_new, type = "link")
    expect_equal(unname(eta), outer(-xb, b[1:3], "+"), tolerance = 1e-13, ignore_attr = TRUE)
    expect_identical(colnames(eta), c("none|mild", "mild|mod", "mod|sev"))
    cp <- predict(fit, cm_new, type = "cumprob")
    expect_equal(unname(cp), pnorm(unname(eta)), tolerance = 1e-13)
    expect_equal(unname(cp), t(apply(predict(fit, cm_new), 1, cumsum))[, 1:3],
                 tolerance = 1e-13, ignore_attr = TRUE)

    fn <- cm_fit(cm_d, nominal(), formula = ny ~ x + g)
    p <- predict(fn, cm_new)
    expect_equal(unname(predict(fn, cm_new, type = "link")), log(p[, -1] / p[, 1]),
                 tolerance = 1e-12, ignore_attr = TRUE)
})

test_that("delta-method standard errors match a numerical Jacobian, for any covariance type", {
    cases <- list(list(family = ordinal("cloglog"), resp = "y", type = "prob"),
                  list(family = ordinal("logit"), resp = "y", type = "cumprob"),
                  list(family = ordinal("logit"), resp = "y", type = "link"),
                  list(family = nominal(), resp = "ny", type = "prob"),
                  list(family = nominal(), resp = "ny", type = "link"))
    for (cs in cases) {
        fit <- cm_fit(cm_d, cs$family, "exchangeable", weights = w,
                      formula = stats::as.formula(paste(cs$resp, "~ x + g")))
        at <- function(theta) {
            f <- fit
            f$coefficients[] <- theta
            as.vector(predict(f, cm_new, type = cs$type))
        }
        J <- cm_jacobian(at, coef(fit))
        for (vt in c("robust", "naive", "MD")) {
            V <- vcov(fit, type = vt)
            se <- predict(fit, cm_new, type = cs$type, se.fit = TRUE, vcov.type = vt)$se.fit
            expect_equal(as.vector(se), sqrt(diag(J %*% V %*% t(J))), tolerance = 1e-7,
                         info = paste(cs$type, cs$resp, vt))
        }
    }
})

test_that("offsets of the formula and of the offset argument enter the predictions", {
    d <- cm_d
    d$o1 <- round(sin(seq_len(nrow(d))), 2)
    d$o2 <- 0.3 * d$visit
    fit <- gee(y ~ x + g + offset(o1), id = id, data = d, family = ordinal(), offset = o2)
    expect_equal(predict(fit), fit$fitted.values, tolerance = 1e-10, ignore_attr = TRUE)
    nd <- cbind(cm_new, o1 = c(0.5, -0.2, 0, 1), o2 = c(0.3, 0.6, 0.9, 1.2))
    b <- coef(fit)
    xb <- drop(cbind(nd$x, nd$g == "b", nd$g == "c") %*% b[4:6]) + nd$o1 + nd$o2
    expect_equal(unname(predict(fit, nd, type = "link")), outer(-xb, b[1:3], "+"),
                 tolerance = 1e-13, ignore_attr = TRUE)
    expect_error(predict(fit, cm_new[, c("x", "g")]),
                 "argument 'newdata' lacks the predictor(s) 'o1' of the fit", fixed = TRUE)
    expect_error(predict(fit, nd[, c("x", "g", "o1")]),
                 "argument 'newdata' must supply the offset of the fit (o2) for each of its 4 rows",
                 fixed = TRUE)
})

test_that("newdata with missing values, absent predictors and wrong requests", {
    fit <- cm_fit(cm_d)
    nd <- rbind(cm_new, data.frame(x = NA, g = "a"))
    p <- predict(fit, nd)
    expect_true(all(is.na(p[5, ])))
    expect_equal(p[1:4, ], predict(fit, cm_new), ignore_attr = TRUE)
    expect_identical(nrow(predict(fit, nd, na.action = na.omit)), 4L)
    pe <- predict(fit, nd, na.action = na.exclude, se.fit = TRUE)
    expect_identical(dim(pe$se.fit), c(5L, 4L))
    expect_true(all(is.na(pe$se.fit[5, ])))
    cls <- predict(fit, nd, type = "class", na.action = na.exclude)
    expect_identical(as.character(cls[1:4]), as.character(predict(fit, cm_new, type = "class")))
    expect_true(is.na(cls[5]))

    expect_error(predict(fit, data.frame(x = 1)),
                 "argument 'newdata' lacks the predictor(s) 'g' of the fit", fixed = TRUE)
    # a vector of the same name in the formula's environment is not taken
    # for the missing column
    g <- cm_d$g
    fg <- cm_fit(cm_d, formula = y ~ x + g)
    expect_identical(environment(fg$terms), environment())
    expect_error(predict(fg, data.frame(x = 1)),
                 "argument 'newdata' lacks the predictor(s) 'g' of the fit", fixed = TRUE)
    # a constant of the formula need not be in newdata
    cut <- 0.5
    fc <- cm_fit(cm_d, formula = y ~ I(x > cut) + g)
    expect_equal(predict(fc, cm_new)[1, ], predict(fc, cbind(cm_new, cut = 0.5))[1, ])
    expect_error(predict(fit, cm_new, type = "class", se.fit = TRUE),
                 "type = \"class\" has no standard errors: use type = \"prob\" for the probabilities with their standard errors",
                 fixed = TRUE)
    fn <- cm_fit(cm_d, nominal(), formula = ny ~ x + g)
    expect_error(predict(fn, cm_new, type = "cumprob"),
                 "type = \"cumprob\" needs an ordinal fit: the categories of a nominal response have no order",
                 fixed = TRUE)
    expect_error(predict(fit, cm_new, type = "response"), "argument 'type'", fixed = TRUE)
})

test_that("emmeans gives polr's marginal means in every mode of an ordinal fit", {
    skip_if_not_installed("emmeans")
    skip_if_not_installed("MASS")
    d <- cm_d
    fit <- cm_fit(d, ordinal("logit"))
    pm <- MASS::polr(y ~ x + g, data = d, Hess = TRUE)
    # polr's covariance in our order (thresholds first), so that the standard
    # errors can be compared too
    Vp <- vcov(pm)[names(coef(fit)), names(coef(fit))]
    grids <- list(latent = ~ g, linear.predictor = ~ g | cut, cum.prob = ~ g | cut,
                  exc.prob = ~ g | cut, prob = ~ g | y, mean.class = ~ g)
    for (mode in names(grids)) {
        ours <- as.data.frame(emmeans::emmeans(fit, grids[[mode]], mode = mode,
                                               vcov.method = Vp))
        theirs <- as.data.frame(emmeans::emmeans(pm, grids[[mode]], mode = mode))
        est <- setdiff(names(theirs), c(names(grids[[mode]][[2]]), "g", "cut", "y", "SE", "df",
                                        "asymp.LCL", "asymp.UCL"))
        expect_equal(ours[[est]], theirs[[est]], tolerance = 1e-5, info = mode)
        expect_equal(ours$SE, theirs$SE, tolerance = 1e-4, info = mode)
    }
    # the default mode is "latent", as for polr
    expect_equal(summary(emmeans::emmeans(fit, ~ g))$emmean,
                 summary(emmeans::emmeans(fit, ~ g, mode = "latent"))$emmean)
    # the robust covariance by default: the probabilities' errors by the delta
    # method through predict()
    em <- as.data.frame(emmeans::emmeans(fit, ~ g | y, mode = "prob", at = list(x = 0.5)))
    nd <- data.frame(x = 0.5, g = factor(c("a", "b", "c")))
    pr <- predict(fit, nd, se.fit = TRUE)
    expect_equal(em$prob, as.vector(pr$fit), tolerance = 1e-12)
    expect_equal(em$SE, as.vector(pr$se.fit), tolerance = 1e-10)
    expect_error(emmeans::emmeans(fit, ~ g, mode = "scale"), "argument 'mode'", fixed = TRUE)
})

test_that("emmeans gives multinom's probabilities and latent means of a nominal fit", {
    skip_if_not_installed("emmeans")
    skip_if_not_installed("nnet")
    fit <- cm_fit(cm_d, nominal(), formula = ny ~ x + g)
    mn <- nnet::multinom(ny ~ x + g, data = cm_d, trace = FALSE, reltol = 1e-12, maxit = 1000)
    Vm <- vcov(mn)
    for (mode in c("prob", "latent")) {
        ours <- as.data.frame(emmeans::emmeans(fit, ~ g | ny, mode = mode, vcov.method = Vm))
        theirs <- as.data.frame(emmeans::emmeans(mn, ~ g | ny, mode = mode))
        est <- if (mode == "prob") "prob" else "emmean"
        expect_equal(ours[[est]], theirs[[est]], tolerance = 1e-5, info = mode)
        expect_equal(ours$SE, theirs$SE, tolerance = 1e-4, info = mode)
    }
    # multinom's information is the expected one (the logit is canonical), so
    # the naive covariance gives its errors too
    ours <- as.data.frame(emmeans::emmeans(fit, ~ g | ny, vcov.method = "naive"))
    theirs <- as.data.frame(emmeans::emmeans(mn, ~ g | ny))
    expect_equal(ours$SE, theirs$SE, tolerance = 1e-3)
})

test_that("tidy and glance of categorical fits", {
    skip_if_not_installed("generics")
    fit <- cm_fit(cm_d, corstr = "exchangeable")
    td <- generics::tidy(fit, conf.int = TRUE)
    expect_identical(names(td), c("term", "estimate", "std.error", "statistic", "p.value",
                                  "conf.low", "conf.high", "coef.type"))
    expect_identical(td$term, names(coef(fit)))
    expect_identical(td$coef.type, rep(c("intercept", "coefficient"), each = 3))
    expect_equal(td$std.error, unname(sqrt(diag(vcov(fit)))))
    fn <- cm_fit(cm_d, nominal(), formula = ny ~ x + g)
    tn <- generics::tidy(fn, type = "naive")
    expect_identical(names(tn), c("y.level", "term", "estimate", "std.error", "statistic",
                                  "p.value"))
    expect_identical(tn$y.level, rep(c("mild", "mod", "sev"), each = 4))
    expect_identical(tn$term, rep(c("(Intercept)", "x", "gb", "gc"), 3))
    expect_equal(tn$std.error, unname(sqrt(diag(vcov(fn, type = "naive")))))
    gl <- generics::glance(fit)
    expect_identical(names(gl), c("nobs", "n.clusters", "max.cluster.size", "QIC", "QICu",
                                  "corstr", "converged", "iter", "n.categories"))
    expect_identical(gl$n.categories, 4L)
    expect_equal(gl$QIC, unname(QIC(fit)["QIC"]))
})

test_that("augment adds the most probable category or each category's probability", {
    skip_if_not_installed("generics")
    d <- cm_d
    d$x[5] <- NA
    fit <- gee(y ~ x + g, id = id, data = d, family = ordinal(), na.action = na.exclude)
    a <- as.data.frame(generics::augment(fit))
    expect_identical(nrow(a), nrow(d) - 1L)
    expect_identical(a$.fitted, unname(predict(fit, d[-5, ], type = "class")))
    a <- as.data.frame(generics::augment(fit, data = d, type.predict = "prob", se_fit = TRUE))
    pr <- predict(fit, d[-5, ], se.fit = TRUE)
    expect_identical(names(a), c(names(d), paste0(".fitted.", levels(d$y)),
                                 paste0(".se.fit.", levels(d$y))))
    expect_equal(as.matrix(a[paste0(".fitted.", levels(d$y))]), pr$fit, ignore_attr = TRUE)
    expect_equal(as.matrix(a[paste0(".se.fit.", levels(d$y))]), pr$se.fit, ignore_attr = TRUE)
    a <- as.data.frame(generics::augment(fit, newdata = cm_new))
    expect_identical(a$.fitted, unname(predict(fit, cm_new, type = "class")))
    expect_error(generics::augment(fit, se_fit = TRUE),
                 "se_fit = TRUE needs type.predict = \"prob\": the most probable category has no standard error",
                 fixed = TRUE)
    expect_error(generics::augment(fit, data = d[1:10, ]),
                 sprintf("argument 'data' has 10 rows but the fit has %d observations: give the data the model was fitted to",
                         nrow(d) - 1L), fixed = TRUE)
})

test_that("QIC comes from the multinomial quasi-likelihood, with prior weights", {
    for (fam in list(ordinal("probit"), nominal())) {
        resp <- if (fam$family == "nominal") "ny" else "y"
        fit <- cm_fit(cm_d, fam, "exchangeable", weights = w,
                      formula = stats::as.formula(paste(resp, "~ x + g")))
        d <- cm_d
        probs <- function(theta) {
            f <- fit
            f$coefficients[] <- theta
            predict(f, d)
        }
        P <- probs(coef(fit))
        yi <- as.integer(d$y)
        q <- sum(d$w * log(P[cbind(seq_len(nrow(d)), yi)]))
        J <- cm_jacobian(function(th) as.vector(probs(th)), coef(fit))
        n <- nrow(d)
        omega <- 0
        for (c in 1:4) {
            Jc <- J[(c - 1) * n + seq_len(n), ]
            omega <- omega + crossprod(Jc, Jc * (d$w / P[, c]))
        }
        cic <- sum(diag(omega %*% vcov(fit)))
        p <- length(coef(fit))
        expect_equal(QIC(fit), c(QIC = -2 * q + 2 * cic, QICu = -2 * q + 2 * p, CIC = cic,
                                 QuasiLik = q, Parameters = p), tolerance = 1e-7,
                     info = fam$family)
    }
})

test_that("Wald tests treat each term jointly over its coefficients, never the thresholds", {
    fit <- cm_fit(cm_d, corstr = "exchangeable")
    fn <- cm_fit(cm_d, nominal(), "exchangeable", formula = ny ~ x + g)
    wald <- function(f, cols, type = "robust") {
        b <- coef(f)[cols]
        drop(b %*% solve(vcov(f, type = type)[cols, cols], b))
    }
    a <- anova(fit)
    expect_identical(rownames(a), c("x", "g"))
    expect_identical(a$Df, c(1L, 2L))
    expect_equal(a$Chisq, c(wald(fit, "x"), wald(fit, c("gb", "gc"))))
    an <- anova(fn, type = "naive")
    expect_identical(an$Df, c(3L, 6L))
    expect_equal(an$Chisq[2], wald(fn, grep(":g", names(coef(fn))), "naive"))
    d1 <- drop1(fn, "g", reference = "t")
    expect_equal(d1$F, wald(fn, grep(":g", names(coef(fn)))) / 6)
    expect_identical(d1[["Den. Df"]], 30L - 12L)
    # nested models: the coefficients the larger one adds
    small <- cm_fit(cm_d, corstr = "exchangeable", formula = y ~ x)
    nested <- anova(small, fit)
    expect_equal(nested$Chisq[2], wald(fit, c("gb", "gc")))
})

test_that("the score pieces are the engine's at the estimate, for every association", {
    fits <- list(
        cm_fit(cm_d, ordinal(), "exchangeable", weights = w),
        cm_fit(cm_d, ordinal("probit"), "unstructured", waves = visit),
        gee(ny ~ x + g, id = id, data = cm_d, family = nominal(odds.ratio = 1.1),
            corstr = "fixed", weights = w, waves = visit))
    for (fit in fits) {
        pc <- gee:::categorical_score_pieces(fit, coef(fit), fit$association$parameters)
        expect_equal(pc$U, unname(fit$cluster.scores), tolerance = 1e-10, info = fit$corstr)
        expect_equal(pc$Hi, unname(fit$cluster.info), tolerance = 1e-10, info = fit$corstr)
    }
})

test_that("score tests of an independence fit are those of the multinomial likelihood", {
    d <- cm_d
    big <- cm_fit(d, ordinal("logit"), weights = w)
    small <- cm_fit(d, ordinal("logit"), weights = w, formula = y ~ x)
    theta <- c(coef(small)[1:4], gb = 0, gc = 0)
    probs <- function(th) {
        f <- big
        f$coefficients[] <- th
        predict(f, d)
    }
    yi <- as.integer(d$y)
    loglik <- function(th, rows) {
        P <- probs(th)
        sum(d$w[rows] * log(P[cbind(rows, yi[rows])]))
    }
    clusters <- split(seq_len(nrow(d)), d$id)
    U <- t(vapply(clusters, function(r) cm_jacobian(function(th) loglik(th, r), theta),
                  numeric(6)))
    J <- cm_jacobian(function(th) as.vector(probs(th)), theta)
    P <- probs(theta)
    n <- nrow(d)
    H <- 0
    for (c in 1:4) {
        Jc <- J[(c - 1) * n + seq_len(n), ]
        H <- H + crossprod(Jc, Jc * (d$w / P[, c]))
    }
    Hinv <- solve(H)
    delta <- drop(Hinv %*% colSums(U))[5:6]
    for (type in c("robust", "naive")) {
        V <- if (type == "naive") Hinv else Hinv %*% crossprod(U) %*% Hinv
        stat <- drop(delta %*% solve(V[5:6, 5:6], delta))
        nested <- anova(small, big, test = "score", type = type)
        expect_equal(nested$Chisq[2], stat, tolerance = 1e-6, info = type)
        expect_equal(anova(big, test = "score", type = type)["g", "Chisq"], stat,
                     tolerance = 1e-6, info = type)
    }
    expect_equal(drop1(big, "g", test = "score", type = "naive", reference = "t")$F, nested$Chisq[2] / 2,
                 tolerance = 1e-6)
    other <- cm_fit(d, ordinal("probit"), weights = w, formula = y ~ x)
    expect_error(anova(other, big, test = "score"),
                 "models 1 and 2 have different families, links or associations: a score test compares models of one family, link and association",
                 fixed = TRUE)
})

test_that("the plot shows observed and fitted proportions by wave, with missed visits and weights", {
    fit <- cm_fit(cm_d, corstr = "exchangeable", weights = w, waves = visit)
    d <- pl_draw(plot(fit))
    expect_false(d$visible)
    got <- d$value
    # by hand: each wave's weighted shares
    for (v in 1:4) for (lev in levels(cm_d$y)) {
        rows <- cm_d$visit == v
        row <- got[got$wave == v & got$category == lev, ]
        expect_equal(row$observed, sum(cm_d$w[rows] * (cm_d$y[rows] == lev)) / sum(cm_d$w[rows]))
        expect_equal(row$fitted, sum(cm_d$w[rows] * fit$fitted.values[rows, lev]) /
                                     sum(cm_d$w[rows]))
        expect_identical(row$n, sum(rows))
    }
    expect_equal(tapply(got$fitted, got$wave, sum), rep(1, 4), ignore_attr = TRUE)
    expect_error(plot(fit, legend = NA), "argument 'legend' must be TRUE or FALSE",
                 fixed = TRUE)
    skip_if_not_installed("vdiffr")
    skip_if_not_installed("ggplot2")
    vdiffr::expect_doppelganger("categorical-proportions", function() plot(fit))
    vdiffr::expect_doppelganger("ggplot-categorical-proportions", ggplot2::autoplot(fit))
})
