# Methods of "gee" fits, each checked against a computation made here.

panel <- fe_panel()
fit <- gee(ycount ~ x1 + grp, id = id, data = panel, family = poisson,
           corstr = "exchangeable")
b <- coef(fit)
Vr <- fit$robust.cov
Vn <- fit$naive.cov

test_that("vcov gives the robust covariance by default and the naive one on request", {
    # Both computed here from the estimate, the exchangeable alpha and the
    # scale: with the log link D_i = diag(mu_i) X_i and the working
    # covariance A_i^1/2 R_i A_i^1/2 with A_i = diag(mu_i), so
    # H = sum_i D_i' W_i^-1 D_i, robust = H^-1 (sum_i U_i U_i') H^-1 with
    # U_i = D_i' W_i^-1 (y_i - mu_i), and naive = phi H^-1.
    X <- model.matrix(~ x1 + grp, panel)
    alpha <- fit$working.correlation[1, 2]
    H <- B <- matrix(0, ncol(X), ncol(X))
    for (rows in split(seq_len(nrow(panel)), panel$id)) {
        Xi <- X[rows, , drop = FALSE]
        mu <- exp(drop(Xi %*% b))
        R <- matrix(alpha, length(rows), length(rows))
        diag(R) <- 1
        Wi <- solve(sqrt(mu) * t(sqrt(mu) * R))
        Di <- mu * Xi
        H <- H + t(Di) %*% Wi %*% Di
        Ui <- t(Di) %*% Wi %*% (panel$ycount[rows] - mu)
        B <- B + Ui %*% t(Ui)
    }
    Hinv <- unname(solve(H))
    expect_equal(unname(vcov(fit)), Hinv %*% unname(B) %*% Hinv, tolerance = 1e-9)
    expect_equal(unname(vcov(fit, type = "naive")), fit$scale * Hinv, tolerance = 1e-9)
    expect_identical(dimnames(Vr), list(names(b), names(b)))
    expect_false(isTRUE(all.equal(Vr, Vn)))
})

test_that("summary tabulates naive and robust standard errors with robust p-values", {
    s <- summary(fit)
    tab <- s$coefficients
    expect_identical(colnames(tab), c("Estimate", "Naive S.E.", "Naive z",
                                      "Robust S.E.", "Robust z", "Pr(>|z|)"))
    expect_equal(tab[, "Estimate"], b)
    expect_equal(tab[, "Naive S.E."], sqrt(diag(Vn)))
    expect_equal(tab[, "Naive z"], b / sqrt(diag(Vn)))
    expect_equal(tab[, "Robust S.E."], sqrt(diag(Vr)))
    expect_equal(tab[, "Pr(>|z|)"], 2 * pnorm(-abs(b / sqrt(diag(Vr)))))
    out <- capture.output(print(s))
    expect_true(any(grepl("^Coefficients \\(z and p-value from the robust standard errors\\):$", out)))
    expect_true(sprintf("Working correlation: exchangeable, alpha = %s",
                        format(fit$working.correlation[1, 2], digits = 4)) %in% out)
    expect_true(sprintf("Scale: %s (estimated, pooled moments)",
                        format(fit$scale, digits = 4)) %in% out)
    expect_true(sprintf("Clusters: 30; size min 2, mean %s, max 5",
                        format(nrow(panel) / 30, digits = 3)) %in% out)
    expect_true(sprintf("Converged in %d iterations", fit$iter) %in% out)
})

test_that("print shows the coefficients, the structure, the clusters and convergence", {
    out <- capture.output(print(fit))
    expect_true("Family: poisson, link: log" %in% out)
    expect_true(sprintf("Observations: %d in 30 clusters of size 2 to 5",
                        nrow(panel)) %in% out)
    coef_line <- out[which(out == "Coefficients:") + 2L]
    expect_equal(as.numeric(strsplit(trimws(coef_line), " +")[[1]]),
                 unname(signif(b, 4)), tolerance = 1e-3)
    fixed <- gee(ycount ~ x1, id = id, data = panel, family = poisson, scale = 1)
    expect_true("Scale: 1 (fixed)" %in% capture.output(print(fixed)))
    stopped <- suppressWarnings(gee(ycount ~ x1, id = id, data = panel,
                                    family = poisson, corstr = "exchangeable",
                                    start = c(0, 0), maxit = 1))
    expect_true("Not converged after 1 iterations" %in% capture.output(print(stopped)))
})

test_that("large working correlations are printed compactly", {
    local_reproducible_output(width = 200)
    d <- data.frame(id = rep(1:12, each = 10), t = rep(1:10, 12))
    set.seed(3)
    d$y <- d$t / 5 + rep(rnorm(12), each = 10) + rnorm(120)
    ar_corr <- 0.5^abs(outer(1:10, 1:10, "-"))
    fixed <- gee(y ~ t, id = id, data = d, corstr = "fixed", corr.matrix = ar_corr)
    out <- capture.output(print(summary(fixed)))
    header <- which(out == "(leading 8 x 8 block of 10 x 10)")
    expect_length(header, 1L)
    expect_identical(strsplit(trimws(out[header + 1L]), " +")[[1]],
                     as.character(1:8))
    row1 <- as.numeric(strsplit(trimws(out[header + 2L]), " +")[[1]])
    expect_equal(row1, c(1, 1, round(0.5^(1:7), 4)))
    expect_length(out[header + 1:9], 9L)
    expect_identical(out[header + 10L], "")
    ar <- gee(y ~ t, id = id, data = d, corstr = "AR", M = 1)
    out <- capture.output(print(summary(ar)))
    lags <- which(out == "Correlation by lag:")
    expect_length(lags, 1L)
    expect_identical(strsplit(trimws(out[lags + 1L]), "  +")[[1]],
                     paste("lag", 1:9))
    shown <- as.numeric(strsplit(trimws(out[lags + 2L]), " +")[[1]])
    expect_equal(shown, unname(ar$working.correlation[1, 2:10]), tolerance = 1e-3)
})

test_that("confint gives robust Wald intervals", {
    se <- sqrt(diag(Vr))
    ci <- confint(fit)
    expect_equal(ci[, 1], b - qnorm(0.975) * se)
    expect_equal(ci[, 2], b + qnorm(0.975) * se)
    expect_identical(colnames(ci), c("2.5 %", "97.5 %"))
    ci90 <- confint(fit, parm = 2:3, level = 0.9, type = "naive")
    expect_identical(rownames(ci90), names(b)[2:3])
    expect_equal(ci90[, 2], b[2:3] + qnorm(0.95) * sqrt(diag(Vn))[2:3])
    expect_identical(colnames(ci90), c("5 %", "95 %"))
})

test_that("predict on new data matches a manual computation with robust standard errors", {
    nd <- data.frame(x1 = c(0.2, 0.9, 0.5), grp = factor(c("c", "a", "c")))
    X <- cbind(1, nd$x1, 0, nd$grp == "c")
    eta <- drop(X %*% b)
    se <- sqrt(diag(X %*% Vr %*% t(X)))
    link <- predict(fit, nd, se.fit = TRUE)
    expect_equal(unname(link$fit), eta)
    expect_equal(unname(link$se.fit), se)
    resp <- predict(fit, nd, type = "response", se.fit = TRUE)
    expect_equal(unname(resp$fit), exp(eta))
    expect_equal(unname(resp$se.fit), exp(eta) * se)
    expect_equal(unname(predict(fit, nd, type = "response")), exp(eta))
    # without new data: the fitted values and linear predictors
    expect_equal(predict(fit, type = "response"), fitted(fit))
    expect_equal(predict(fit), fit$linear.predictors)
})

test_that("predict adds the offsets of the formula and of the argument", {
    off_fit <- gee(ycount ~ x1 + offset(off), offset = log(trials), id = id,
                   data = panel, family = poisson)
    nd <- data.frame(x1 = c(0.1, 0.7), off = c(0.05, -0.1), trials = c(2, 5))
    expected <- coef(off_fit)[[1]] + coef(off_fit)[[2]] * nd$x1 + nd$off + log(nd$trials)
    expect_equal(unname(predict(off_fit, nd)), expected)
    expect_equal(unname(predict(off_fit)), unname(off_fit$linear.predictors))
    expect_identical(
        fe_error(predict(off_fit, nd[, c("x1", "off")])),
        "argument 'newdata' must supply the offset of the fit (log(trials)) for each of its 2 rows")
})

test_that("nobs, model.matrix, model.frame, formula and family work as for glm()", {
    g <- glm(ycount ~ x1 + grp, family = poisson, data = panel)
    expect_identical(nobs(fit), nrow(panel))
    expect_equal(model.matrix(fit), model.matrix(g))
    expect_identical(deparse(formula(fit)), "ycount ~ x1 + grp")
    expect_identical(family(fit)$family, "poisson")
    expect_identical(family(fit)$link, "log")
    no_model <- gee(ycount ~ x1 + grp, id = id, data = panel, family = poisson,
                    corstr = "exchangeable", model = FALSE)
    expect_null(no_model$model)
    expect_equal(model.frame(no_model), model.frame(fit), ignore_attr = "terms")
    expect_equal(model.matrix(no_model), model.matrix(fit))
    with_x <- gee(ycount ~ x1 + grp, id = id, data = panel, family = poisson, x = TRUE)
    expect_identical(with_x$x, model.matrix(with_x))
    # the model frame carries the identifier
    expect_identical(model.frame(fit)[["(id)"]], panel$id)
    # formula with a dot is expanded, as glm() does
    dot <- gee(yc ~ ., id = id, data = panel[, c("yc", "x1", "id")])
    expect_identical(deparse(formula(dot)), "yc ~ x1 + id")
})

test_that("update refits with changed arguments and formula", {
    ind <- update(fit, corstr = "independence")
    direct <- gee(ycount ~ x1 + grp, id = id, data = panel, family = poisson)
    expect_equal(coef(ind), coef(direct))
    expect_identical(ind$corstr, "independence")
    smaller <- update(fit, . ~ . - grp)
    expect_identical(names(coef(smaller)), c("(Intercept)", "x1"))
    expect_identical(smaller$corstr, "exchangeable")
})

test_that("anova gives robust Wald tests by term and between nested fits", {
    tab <- anova(fit)
    expect_identical(rownames(tab), c("x1", "grp"))
    expect_identical(tab$Df, c(1L, 2L))
    j <- 3:4
    w_grp <- drop(t(b[j]) %*% solve(Vr[j, j]) %*% b[j])
    expect_equal(tab$Chisq, c(b[[2]]^2 / Vr[2, 2], w_grp))
    expect_equal(tab[["Pr(>Chisq)"]], pchisq(tab$Chisq, tab$Df, lower.tail = FALSE))

    smaller <- update(fit, . ~ . - grp)
    two <- anova(smaller, fit)
    expect_identical(two$Df, c(NA, 2))
    expect_equal(two$Chisq, c(NA, w_grp))
    expect_equal(two[["Resid. Df"]], c(nrow(panel) - 2, nrow(panel) - 4))
    # the larger model's covariance is used whatever the order
    expect_equal(anova(fit, smaller)$Chisq, c(NA, w_grp))
    three <- anova(update(fit, . ~ 1), smaller, fit)
    expect_equal(three$Chisq[3], w_grp)
    expect_equal(three$Chisq[2], coef(smaller)[[2]]^2 / vcov(smaller)[2, 2])
    expect_identical(attr(two, "heading")[2],
                     "Model 1: ycount ~ x1\nModel 2: ycount ~ x1 + grp")
})

test_that("QIC of an independence Poisson fit with unit scale follows from glm()", {
    g <- glm(ycount ~ x1 + grp, family = poisson, data = panel)
    ind <- gee(ycount ~ x1 + grp, id = id, data = panel, family = poisson,
               scale = 1, control = fe_tight())
    q <- QIC(ind)
    # Poisson quasi-likelihood = log-likelihood + sum log(y!)
    quasi <- as.numeric(logLik(g)) + sum(lgamma(panel$ycount + 1))
    cic <- sum(diag(solve(vcov(g)) %*% vcov(ind)))
    expect_equal(q[["QuasiLik"]], quasi, tolerance = 1e-8)
    expect_equal(q[["CIC"]], cic, tolerance = 1e-6)
    expect_equal(q[["QIC"]], -2 * quasi + 2 * cic, tolerance = 1e-8)
    expect_equal(q[["QICu"]], -2 * quasi + 2 * 4, tolerance = 1e-8)
    expect_identical(names(q), c("QIC", "QICu", "CIC", "QuasiLik", "Parameters"))
})

test_that("QIC of Gaussian, binomial and Gamma fits uses their quasi-likelihoods", {
    gau <- gee(yc ~ x1, id = id, data = panel, corstr = "exchangeable")
    r <- panel$yc - fitted(gau)
    expect_equal(QIC(gau)[["QuasiLik"]], -sum(r^2) / (2 * gau$scale))
    # binomial: the log-likelihood without the binomial coefficients, scale 1
    bin <- gee(cbind(succ, trials - succ) ~ x1, id = id, data = panel,
               family = binomial, corstr = "exchangeable")
    p <- fitted(bin)
    expect_equal(QIC(bin)[["QuasiLik"]],
                 sum(dbinom(panel$succ, panel$trials, p, log = TRUE) -
                         lchoose(panel$trials, panel$succ)))
    gam <- gee(yg ~ x1, id = id, data = panel, family = Gamma(link = "log"))
    m <- fitted(gam)
    expect_equal(QIC(gam)[["QuasiLik"]], sum(-panel$yg / m - log(m)) / gam$scale)
    expect_equal(QIC(gam, scale = 2)[["QuasiLik"]], sum(-panel$yg / m - log(m)) / 2)
})

test_that("QIC compares several fits on the scale of the largest model", {
    big <- gee(yc ~ x1 + grp, id = id, data = panel, corstr = "exchangeable")
    small <- update(big, . ~ x1)
    table <- QIC(small, big)
    expect_identical(rownames(table), c("small", "big"))
    r <- panel$yc - fitted(small)
    expect_equal(table["small", "QuasiLik"], -sum(r^2) / (2 * big$scale))
    expect_equal(unlist(table["big", ]), QIC(big))
    expect_equal(table$Parameters, c(2, 4))
    ind <- update(big, corstr = "independence")
    expect_identical(rownames(QIC(big, update(big, corstr = "independence"))),
                     c("big", "update(big, corstr = \"independence\")"))
    expect_equal(QIC(big, ind, scale = 3)$QuasiLik,
                 c(-sum((panel$yc - fitted(big))^2), -sum((panel$yc - fitted(ind))^2)) / 6)
    expect_identical(fe_error(QIC(big, scale = -1)),
                     "argument 'scale' must be NULL (to choose the scale from the fits) or a single positive number")
})
