# Reference distributions, Wald tests with corrected covariances and
# generalized score tests.

panel <- fe_panel()
fit <- gee(ycount ~ x1 + grp, id = id, data = panel, family = poisson,
           corstr = "exchangeable", control = fe_tight())
K <- fit$n.clusters
p <- length(coef(fit))

test_that("confint, summary and predict use K - p degrees of freedom under the t reference", {
    b <- coef(fit)
    for (type in c("robust", "naive", "KC", "jackknife")) {
        se <- sqrt(diag(vcov(fit, type = type)))
        ci <- confint(fit, level = 0.9, type = type, reference = "t")
        q <- qt(0.95, K - p)
        expect_equal(unname(ci), unname(cbind(b - q * se, b + q * se)), label = type)
        tab <- summary(fit, type = type, reference = "t")$coefficients
        expect_equal(unname(tab[, ncol(tab)]), unname(2 * pt(-abs(b / se), K - p)),
                     label = type)
        expect_equal(unname(tab[, ncol(tab) - 1L]), unname(b / se), label = type)
    }
    s <- summary(fit, type = "MD", reference = "t")
    expect_identical(colnames(s$coefficients),
                     c("Estimate", "Naive S.E.", "Naive t", "MD S.E.", "MD t", "Pr(>|t|)"))
    expect_identical(c(s$type, s$reference, s$df), c("MD", "t", as.character(K - p)))
    # the default is today's table, normal reference
    expect_identical(colnames(summary(fit)$coefficients),
                     c("Estimate", "Naive S.E.", "Naive z", "Robust S.E.", "Robust z",
                       "Pr(>|z|)"))
    expect_equal(confint(fit), confint(fit, type = "robust", reference = "normal"))

    nd <- data.frame(x1 = c(0.2, 0.8), grp = factor(c("a", "c"), levels = c("a", "b", "c")))
    X <- model.matrix(~ x1 + grp, nd)
    V <- vcov(fit, type = "FG")
    eta <- drop(X %*% b)
    se_eta <- sqrt(rowSums((X %*% V) * X))
    q <- qt(0.975, K - p)
    link <- predict(fit, nd, interval = "confidence", vcov.type = "FG", reference = "t")
    expect_equal(unname(link), unname(cbind(eta, eta - q * se_eta, eta + q * se_eta)))
    expect_identical(colnames(link), c("fit", "lwr", "upr"))
    resp <- predict(fit, nd, type = "response", se.fit = TRUE, interval = "confidence",
                    vcov.type = "FG", reference = "t")
    expect_equal(unname(resp$fit), unname(exp(cbind(eta, eta - q * se_eta, eta + q * se_eta))))
    expect_equal(unname(resp$se.fit), unname(exp(eta) * se_eta))
    # the normal reference without intervals keeps the old results
    plain <- predict(fit, nd, se.fit = TRUE)
    expect_equal(unname(plain$se.fit), unname(sqrt(rowSums((X %*% fit$robust.cov) * X))))
})

test_that("the summary says which covariance and reference it uses", {
    out <- capture.output(print(summary(fit, type = "KC", reference = "t")))
    expect_true(sprintf("Coefficients (t and p-value from the Kauermann-Carroll (KC) standard errors; t on %d df, clusters minus coefficients):",
                        K - p) %in% out)
    out <- capture.output(print(summary(fit)))
    expect_true("Coefficients (z and p-value from the robust standard errors):" %in% out)
    out <- capture.output(print(summary(fit, type = "naive")))
    expect_true("Coefficients (z and p-value from the naive standard errors):" %in% out)
})

test_that("anova gives F tests with (q, K - p) degrees of freedom under the t reference", {
    V <- vcov(fit, type = "MD")
    cols <- which(fit$assign == 2L)
    w <- drop(crossprod(coef(fit)[cols], solve(V[cols, cols], coef(fit)[cols])))
    tab <- anova(fit, type = "MD", reference = "t")
    expect_identical(names(tab), c("Df", "Den. Df", "F", "Pr(>F)"))
    expect_equal(tab["grp", "F"], w / 2)
    expect_equal(tab["grp", "Pr(>F)"], pf(w / 2, 2, K - p, lower.tail = FALSE))
    expect_identical(tab[["Den. Df"]], c(K - p, K - p))
    expect_identical(attr(tab, "heading")[1:2],
                     c("Mancl-DeRouen (MD) Wald tests: each term against the model without it\n",
                       "F = chi-square / Df, referred to F(Df, Den. Df); Den. Df = clusters minus coefficients\n"))
    small <- gee(ycount ~ x1, id = id, data = panel, family = poisson,
                 corstr = "exchangeable", control = fe_tight())
    two <- anova(small, fit, type = "MD", reference = "t")
    expect_equal(two$F[2L], w / 2)
    expect_equal(two[["Den. Df"]], c(NA, K - p))
    # drop1 by Wald is anova's table for the terms it may drop
    dropped <- drop1(fit, type = "MD", reference = "t")
    expect_equal(unclass(dropped)[names(tab)], unclass(tab)[names(tab)])
    expect_identical(rownames(dropped), rownames(tab))
    expect_identical(attr(dropped, "heading")[1L],
                     "Single term deletions: Mancl-DeRouen (MD) Wald tests, each term against the model without it\n")
})

# The larger model's estimating function at the smaller model's fit, by the
# definitions: the statistic delta' (C V C')^-1 delta with delta = C H^-1 U.
hand_score <- function(small, big, X, id, tested, type) {
    at <- list(coefficients = setNames(numeric(ncol(X)), colnames(X)),
               family = small$family, scale = small$scale,
               working.correlation = small$working.correlation,
               variance = small$variance, prior.weights = small$prior.weights,
               y = small$y, offset = small$offset)
    at$coefficients[names(coef(small))] <- coef(small)
    blocks <- inf_blocks(at, X, id)
    H <- inf_information(blocks)
    U <- Reduce(`+`, lapply(blocks, function(bl) drop(crossprod(bl$D, solve(bl$V, bl$e)))))
    delta <- solve(H, U)[tested]
    V <- if (type == "naive") solve(H) else inf_vcov(blocks, type)
    dimnames(V) <- list(colnames(X), colnames(X))
    drop(crossprod(delta, solve(V[tested, tested], delta)))
}

test_that("the score statistic equals a hand computation", {
    big <- gee(cbind(succ, trials - succ) ~ x1 + grp, id = id, data = panel,
               family = binomial, corstr = "exchangeable", control = fe_tight())
    small <- gee(cbind(succ, trials - succ) ~ x1, id = id, data = panel,
                 family = binomial, corstr = "exchangeable", control = fe_tight())
    X <- model.matrix(big)
    tested <- c("grpb", "grpc")
    for (type in c("robust", "naive", "MD", "KC")) {
        want <- hand_score(small, big, X, panel$id, tested, type)
        got <- anova(small, big, test = "score", type = type)
        expect_equal(got$Chisq[2L], want, tolerance = 1e-8, label = type)
        expect_equal(got[["Pr(>Chisq)"]][2L], pchisq(want, 2, lower.tail = FALSE),
                     tolerance = 1e-8, label = type)
        # drop1 refits the smaller model itself
        expect_equal(drop1(big, test = "score", type = type)["grp", "Chisq"], want,
                     tolerance = 1e-6, label = type)
    }
    # drop1's refit keeps the clusters and the waves of the fit
    set.seed(7)
    waved <- panel
    waved$wave <- ave(waved$id, waved$id, FUN = seq_along)
    waved <- waved[order(waved$id, runif(nrow(waved))), ]
    big_w <- gee(ycount ~ x1 + grp, id = id, data = waved, family = poisson,
                 corstr = "AR", M = 1, waves = wave, control = fe_tight())
    small_w <- update(big_w, . ~ x1)
    expect_equal(drop1(big_w, scope = "grp", test = "score")["grp", "Chisq"],
                 anova(small_w, big_w, test = "score")$Chisq[2L], tolerance = 1e-6)
    tab <- anova(small, big, test = "score", reference = "t")
    expect_equal(tab$F[2L], hand_score(small, big, X, panel$id, tested, "robust") / 2,
                 tolerance = 1e-8)
    expect_identical(attr(tab, "heading")[1L],
                     "Robust score tests of nested models (each against the previous one)\n")
})

test_that("score and Wald statistics agree on a large sample", {
    set.seed(11)
    k <- 3000
    d <- data.frame(id = rep(seq_len(k), each = 4), x = rnorm(4 * k), z = rnorm(4 * k))
    u <- rep(rnorm(k, sd = 0.5), each = 4)
    d$y <- rpois(nrow(d), exp(0.2 + 0.3 * d$x + 0.04 * d$z + u))
    big <- gee(y ~ x + z, id = id, data = d, family = poisson, corstr = "exchangeable")
    wald <- anova(big)["z", "Chisq"]
    score <- drop1(big, scope = "z", test = "score")["z", "Chisq"]
    expect_gt(wald, 4)
    expect_lt(abs(score - wald), 0.05 * wald)
})

test_that("drop1 keeps to the scope and explains what it cannot test", {
    inter <- gee(ycount ~ x1 * grp, id = id, data = panel, family = poisson)
    expect_identical(rownames(drop1(inter)), "x1:grp")
    expect_identical(rownames(drop1(inter, scope = ~ grp, test = "score")), "grp")
    expect_identical(fe_error(drop1(inter, scope = c("grp", "age"))),
                     "argument 'scope' names term(s) not in the model: 'age'")
    one <- gee(ycount ~ x1 - 1, id = id, data = panel, family = poisson)
    expect_identical(fe_error(drop1(one, test = "score")),
                     "the score test of term 'x1' needs a model without it, but the model has no other coefficient")
    bare <- gee(ycount ~ 1, id = id, data = panel, family = poisson)
    expect_identical(fe_error(drop1(bare)),
                     "the model has no terms to drop: drop1() needs a fit with at least one term besides the intercept")
    gauss <- gee(ycount ~ 1, id = id, data = panel)
    expect_identical(fe_error(anova(gauss, inter, test = "score")),
                     "models 1 and 2 have different families or links: a score test compares models of one family and link")
})

test_that("a refit that does not converge makes drop1 warn, naming the term", {
    fit1 <- suppressWarnings(gee(ycount ~ x1 + grp, id = id, data = panel,
                                 family = poisson, corstr = "exchangeable",
                                 control = gee.control(maxit = 1)))
    msgs <- fe_warnings(drop1(fit1, scope = "grp", test = "score"))
    expect_identical(msgs, "the fit without term 'grp' did not converge in 1 iterations; its score test may be unreliable")
})

test_that("response-scale intervals are ordered under a decreasing inverse link", {
    g <- gee(yg ~ x1, id = id, data = panel, family = Gamma(link = "inverse"))
    nd <- data.frame(x1 = c(0.1, 0.9))
    ci <- predict(g, nd, type = "response", interval = "confidence", level = 0.8)
    eta <- predict(g, nd, se.fit = TRUE)
    q <- qnorm(0.9)
    expect_equal(unname(ci[, "lwr"]), unname(1 / (eta$fit + q * eta$se.fit)))
    expect_equal(unname(ci[, "upr"]), unname(1 / (eta$fit - q * eta$se.fit)))
    expect_true(all(ci[, "lwr"] < ci[, "fit"] & ci[, "fit"] < ci[, "upr"]))
})
