# Behaviours of gee() and its methods that users rely on, each pinned by the
# smallest check that fails when the behaviour breaks, with the expected
# value computed here by another route (glm(), R's densities, closed forms).

panel <- fe_panel()

test_that("a binomial fit with the log or identity link and trial counts keeps the offset", {
    # The log and identity means are rewritten for the trial counts
    # (t exp(eta), t eta); the offset must survive the rewriting.
    d <- panel
    d$prop <- d$succ / d$trials
    cases <- list(
        list(f = cbind(succ, trials - succ) ~ x1 + grp, link = "log", off = d$off),
        list(f = prop ~ x1 + grp, link = "log", off = d$off, weights = TRUE),
        list(f = cbind(succ, trials - succ) ~ x1 + grp, link = "identity", off = d$off / 4),
        list(f = prop ~ x1 + grp, link = "identity", off = d$off / 4, weights = TRUE))
    for (case in cases) {
        label <- sprintf("%s, %s", deparse(case$f), case$link)
        d$o <- case$off
        d$w <- if (isTRUE(case$weights)) d$trials else 1
        g <- glm(case$f, family = binomial(link = case$link), data = d, weights = w,
                 offset = o, control = fe_glm_tight())
        fit <- gee(case$f, id = id, data = d, family = binomial(link = case$link),
                   weights = w, offset = o, control = fe_tight())
        expect_fit_equal(fit, list(coefficients = coef(g), fitted = fitted(g)), label)
    }
})

test_that("CIC is trace(Omega_I V_R) and QIC is -2 Q + 2 CIC for Gaussian, Gamma, quasi and cbind binomial fits", {
    # Omega_I: the model-based information of the independence model at the
    # GEE estimate. glm() started at that estimate and stopped after one
    # iteration returns, as its working weights, t (d mu / d eta)^2 / V(mu)
    # at the start, with the trial counts t as prior weights. Q comes from
    # R's densities: for each family the log-density minus the part that does
    # not depend on mu is the quasi-likelihood. The scale is 1 for the
    # binomial family and the fit's own estimate otherwise.
    cases <- list(
        list(f = yc ~ x1 + grp, family = gaussian(),
             q = function(y, mu, t) dnorm(y, mu, 1, log = TRUE) + log(2 * pi) / 2),
        list(f = yg ~ x1 + grp, family = Gamma(link = "log"),
             q = function(y, mu, t) dexp(y, 1 / mu, log = TRUE)),
        list(f = ycount ~ x1 + grp, family = quasi(link = "log", variance = "mu"),
             q = function(y, mu, t) dpois(y, mu, log = TRUE) + lgamma(y + 1)),
        list(f = cbind(succ, trials - succ) ~ x1 + grp, family = binomial(),
             q = function(y, mu, t) dbinom(y * t, t, mu, log = TRUE) - lchoose(t, y * t)))
    for (case in cases) {
        label <- sprintf("%s(%s)", case$family$family, case$family$link)
        fit <- gee(case$f, id = id, data = panel, family = case$family,
                   corstr = "exchangeable")
        phi <- if (case$family$family == "binomial") 1 else fit$scale
        g <- suppressWarnings(glm(case$f, family = case$family, data = panel,
                                  start = coef(fit), control = glm.control(maxit = 1)))
        X <- model.matrix(g)
        omega <- crossprod(X, X * g$weights) / phi
        cic <- sum(diag(omega %*% vcov(fit)))
        t <- if (case$family$family == "binomial") panel$trials else 1
        y <- if (case$family$family == "binomial") panel$succ / panel$trials else g$y
        q <- sum(case$q(y, fitted(fit), t)) / phi
        values <- QIC(fit)
        expect_equal(values[["CIC"]], cic, tolerance = 1e-10, label = label)
        expect_equal(values[["QuasiLik"]], q, tolerance = 1e-10, label = label)
        expect_equal(values[["QIC"]], -2 * q + 2 * cic, tolerance = 1e-10, label = label)
        expect_equal(values[["QICu"]], -2 * q + 2 * 4, tolerance = 1e-10, label = label)
    }
})

test_that("response-scale standard errors under a decreasing inverse link are the delta method's", {
    # Gamma's default inverse link: mu = 1 / eta, d mu / d eta = -1 / eta^2,
    # so se(mu) = se(eta) / eta^2 with se(eta) = sqrt(x' V x).
    fit <- gee(yg ~ x1, id = id, data = panel, family = Gamma, corstr = "exchangeable")
    nd <- data.frame(x1 = c(0, 0.5, 1))
    X <- cbind(1, nd$x1)
    eta <- drop(X %*% coef(fit))
    se_eta <- sqrt(diag(X %*% vcov(fit) %*% t(X)))
    resp <- predict(fit, nd, type = "response", se.fit = TRUE)
    expect_true(all(resp$se.fit > 0))
    expect_equal(unname(resp$fit), 1 / eta)
    expect_equal(unname(resp$se.fit), se_eta / eta^2)
    # the same for the fitted rows
    Xf <- cbind(1, panel$x1)
    etaf <- drop(Xf %*% coef(fit))
    own <- predict(fit, type = "response", se.fit = TRUE)
    expect_equal(unname(own$se.fit), sqrt(rowSums((Xf %*% vcov(fit)) * Xf)) / etaf^2)
})

test_that("predict on new data with a missing covariate pads under na.exclude and drops under na.omit", {
    fit <- gee(ycount ~ x1 + grp, id = id, data = panel, family = poisson,
               corstr = "exchangeable")
    nd <- data.frame(x1 = c(0.2, NA, 0.7, 0.4),
                     grp = factor(c("a", "b", NA, "c"), levels = c("a", "b", "c")),
                     row.names = c("r1", "r2", "r3", "r4"))
    b <- coef(fit)
    # rows r1 and r4 are complete: a (the baseline) and c
    eta <- c(r1 = b[[1]] + 0.2 * b[["x1"]], r4 = b[[1]] + 0.4 * b[["x1"]] + b[["grpc"]])
    V <- vcov(fit)
    x4 <- c(1, 0.4, 0, 1)
    x1 <- c(1, 0.2, 0, 0)
    se <- c(r1 = sqrt(drop(x1 %*% V %*% x1)), r4 = sqrt(drop(x4 %*% V %*% x4)))

    padded <- predict(fit, nd, na.action = na.exclude, se.fit = TRUE)
    expect_equal(padded$fit, c(eta[1], r2 = NA, r3 = NA, eta[2]))
    expect_equal(padded$se.fit, c(se[1], r2 = NA, r3 = NA, se[2]))
    expect_equal(predict(fit, nd, type = "response", na.action = na.exclude),
                 c(exp(eta[1]), r2 = NA, r3 = NA, exp(eta[2])))

    dropped <- predict(fit, nd, na.action = na.omit, se.fit = TRUE)
    expect_equal(dropped$fit, eta)
    expect_equal(dropped$se.fit, se)
})

test_that("default start values with an offset are the independence glm() fit with that offset", {
    # One iteration of an independence fit from the default start values is
    # one scoring step from them; from glm()'s estimate that step is nil, so
    # the coefficients after one iteration are glm()'s. Start values that
    # missed the offset would be far from it, and one step would not close
    # the gap. The offset is large and tied to x1 so that it matters.
    d <- panel
    d$exposure <- 1 + 2 * d$x1
    g <- glm(ycount ~ x1 + grp + offset(exposure), offset = off, family = poisson,
             data = d, control = fe_glm_tight())
    expect_identical(
        fe_warnings(fit <- gee(ycount ~ x1 + grp + offset(exposure), offset = off,
                               id = id, data = d, family = poisson,
                               control = gee.control(maxit = 1))),
        "gee: no convergence in 1 iterations (tolerance 1e-06 on the relative change of the coefficients); the results may be unreliable: raise 'maxit' in gee.control(), give better 'start' values or try a simpler working correlation")
    expect_equal(coef(fit), coef(g), tolerance = 1e-7)
})

test_that("the iterations stop when the largest relative change is at most the tolerance", {
    # Gaussian, identity link, independence: the first update is the least
    # squares fit whatever the start, here exactly (2, 4) since X'X = 4 I and
    # X'y = (8, 16) are exact in binary. From the start (1, 3) the first
    # change is max(|1/2 - 1|, |3/4 - 1|) = 0.5 exactly; the second update
    # repeats (2, 4), a change of 0.
    d <- data.frame(id = c(1, 1, 2, 2), x = c(-1, 1, -1, 1),
                    y = c(-1.5, 6.5, -2.5, 5.5))
    X <- cbind(1, d$x)
    ls <- drop(solve(crossprod(X), crossprod(X, d$y)))
    start <- c(1, 3)
    change <- max(abs(start / ls - 1))
    expect_identical(change, 0.5)
    # (two clusters for two coefficients: the few-clusters warning is
    # tested elsewhere; only the iterations count here)
    at <- suppressWarnings(gee(y ~ x, id = id, data = d, start = start,
                               control = gee.control(tol = change, maxit = 10)))
    expect_identical(at$iter, 1L)
    expect_true(at$converged)
    expect_identical(unname(coef(at)), ls)
    below <- suppressWarnings(
        gee(y ~ x, id = id, data = d, start = start,
            control = gee.control(tol = change * (1 - .Machine$double.eps), maxit = 10)))
    expect_identical(below$iter, 2L)
    expect_true(below$converged)
    expect_identical(unname(coef(below)), ls)
})
