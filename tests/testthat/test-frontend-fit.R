# gee() against independent results: glm() under independence, the cluster
# sandwich computed from glm's output, generalized least squares under a
# fixed working correlation, and invariances of the data layout.

panel <- fe_panel()

family_cases <- list(
    list(f = yc ~ x1 + grp, family = gaussian()),
    list(f = yc ~ x1 + grp, family = gaussian(link = "log")),
    list(f = yc ~ x1 + grp, family = gaussian(link = "inverse")),
    list(f = ycount ~ x1 + grp, family = poisson()),
    list(f = ycount + 1 ~ x1 + grp, family = poisson(link = "identity")),
    list(f = ycount ~ x1 + grp, family = quasipoisson()),
    list(f = ybin ~ x1 + grp, family = binomial()),
    list(f = ybin ~ x1 + grp, family = binomial(link = "probit")),
    list(f = ybin ~ x1 + grp, family = binomial(link = "cloglog")),
    list(f = cbind(succ, trials - succ) ~ x1 + grp, family = binomial()),
    list(f = cbind(succ, trials - succ) ~ x1 + grp, family = binomial(link = "probit")),
    list(f = cbind(succ, trials - succ) ~ x1 + grp, family = binomial(link = "cloglog")),
    list(f = cbind(succ, trials - succ) ~ x1 + grp, family = binomial(link = "log")),
    list(f = cbind(succ, trials - succ) ~ x1 + grp, family = binomial(link = "identity")),
    list(f = succ / trials ~ x1 + grp, family = binomial(), weights = "trials"),
    list(f = cbind(succ, trials - succ) ~ x1 + grp, family = quasibinomial()),
    list(f = yg ~ x1 + grp, family = Gamma()),
    list(f = yg ~ x1 + grp, family = Gamma(link = "log")),
    list(f = yg ~ x1 + grp, family = Gamma(link = "identity")),
    list(f = yg ~ x1 + grp, family = quasi(link = "log", variance = "mu^2")),
    list(f = yc ~ x1 + grp, family = quasi(link = "identity", variance = "constant")),
    list(f = ycount ~ x1 + grp, family = quasi(link = "log", variance = "mu")),
    list(f = succ / trials ~ x1 + grp, family = quasi(link = "logit", variance = "mu(1-mu)"),
         weights = "trials"),
    list(f = ycount + 1 ~ x1 + grp, family = quasi(link = "inverse", variance = "mu"))
)

test_that("independence fits equal glm() and the cluster sandwich for every family and link", {
    for (case in family_cases) {
        label <- sprintf("%s(%s): %s", case$family$family, case$family$link,
                         deparse(case$f))
        d <- panel
        d$w <- if (is.null(case$weights)) 1 else panel[[case$weights]]
        g <- suppressWarnings(glm(case$f, family = case$family, data = d,
                                  weights = w, control = fe_glm_tight()))
        fit <- gee(case$f, id = id, data = d, family = case$family,
                   weights = w, control = fe_tight())
        expect_true(fit$converged, label = label)
        expect_fit_equal(fit, fe_glm_reference(g, panel$id), label)
        for (type in c("response", "pearson", "working", "deviance"))
            expect_equal(residuals(fit, type = type), residuals(g, type = type),
                         tolerance = 1e-6, label = paste(label, type))
    }
})

test_that("a fixed working correlation gives the generalized least squares fit and its sandwich", {
    # exchangeable 0.4 among 6 positions; clusters of 2 to 5 rows use the
    # leading block of the matrix
    R <- matrix(0.4, 6, 6)
    diag(R) <- 1
    fit <- gee(yc ~ x1 + grp, id = id, data = panel, corstr = "fixed",
               corr.matrix = R, control = fe_tight())
    X <- model.matrix(~ x1 + grp, panel)
    blocks <- split(seq_len(nrow(panel)), panel$id)
    H <- matrix(0, ncol(X), ncol(X))
    s <- numeric(ncol(X))
    for (rows in blocks) {
        Ri <- solve(R[seq_along(rows), seq_along(rows)])
        Xi <- X[rows, , drop = FALSE]
        H <- H + t(Xi) %*% Ri %*% Xi
        s <- s + t(Xi) %*% Ri %*% panel$yc[rows]
    }
    beta <- drop(solve(H, s))
    B <- matrix(0, ncol(X), ncol(X))
    for (rows in blocks) {
        Ri <- solve(R[seq_along(rows), seq_along(rows)])
        Xi <- X[rows, , drop = FALSE]
        Ui <- t(Xi) %*% Ri %*% (panel$yc[rows] - Xi %*% beta)
        B <- B + Ui %*% t(Ui)
    }
    Hinv <- solve(H)
    expect_equal(coef(fit), beta, tolerance = 1e-8)
    expect_equal(vcov(fit), Hinv %*% B %*% Hinv, tolerance = 1e-7)
    expect_equal(fit$working.correlation, R[1:5, 1:5])
})

test_that("the binomial response forms give the same fit", {
    d <- panel
    d$ylogical <- d$ybin == 1
    d$yfactor <- factor(ifelse(d$ybin == 1, "yes", "no"), levels = c("no", "yes"))
    base <- gee(ybin ~ x1, id = id, data = d, family = binomial, corstr = "exchangeable")
    for (f in list(ylogical ~ x1, yfactor ~ x1)) {
        other <- gee(f, id = id, data = d, family = binomial, corstr = "exchangeable")
        expect_equal(coef(other), coef(base))
        expect_equal(vcov(other), vcov(base))
    }
    counts <- gee(cbind(succ, trials - succ) ~ x1, id = id, data = d,
                  family = binomial, corstr = "exchangeable")
    props <- gee(succ / trials ~ x1, id = id, data = d, weights = trials,
                 family = binomial, corstr = "exchangeable")
    expect_equal(coef(props), coef(counts))
    expect_equal(vcov(props), vcov(counts))
    expect_equal(fitted(props), fitted(counts))
    # fitted values are probabilities, and the trials are the prior weights
    expect_true(all(fitted(counts) > 0 & fitted(counts) < 1))
    expect_equal(unname(counts$prior.weights), as.numeric(d$trials))
})

test_that("offsets in the formula and in the argument are added, as in glm()", {
    g <- glm(ycount ~ x1 + offset(off) + grp, offset = x1 / 2, family = poisson,
             data = panel, control = fe_glm_tight())
    fit <- gee(ycount ~ x1 + offset(off) + grp, offset = x1 / 2, id = id,
               data = panel, family = poisson, control = fe_tight())
    expect_fit_equal(fit, list(coefficients = coef(g), fitted = fitted(g)))
    expect_equal(fit$offset, panel$off + panel$x1 / 2)
})

test_that("moments and a fixed scale reach the engine", {
    pooled <- gee(yc ~ x1, id = id, data = panel, corstr = "exchangeable",
                  control = fe_tight())
    cluster <- gee(yc ~ x1, id = id, data = panel, corstr = "exchangeable",
                   moments = "cluster", control = fe_tight())
    e <- residuals(pooled, type = "pearson")
    expect_equal(pooled$scale, sum(e^2) / (nrow(panel) - 2))
    e <- residuals(cluster, type = "pearson")
    expect_equal(cluster$scale, mean(tapply(e^2, panel$id, mean)))
    expect_false(isTRUE(all.equal(coef(pooled), coef(cluster))))

    # Poisson with the scale fixed at 1: the naive covariance is glm's
    g <- glm(ycount ~ x1 + grp, family = poisson, data = panel,
             control = fe_glm_tight())
    fit <- gee(ycount ~ x1 + grp, id = id, data = panel, family = poisson,
               scale = 1, control = fe_tight())
    expect_identical(fit$scale, 1)
    expect_true(fit$scale.fixed)
    expect_equal(vcov(fit, type = "naive"), vcov(g), tolerance = 1e-6)
})

test_that("the Gaussian variance with a fixed scale keeps the engine's warning", {
    expect_identical(
        fe_warnings(fit <- gee(yc ~ x1, id = id, data = panel, scale = 2)),
        "Scale parameter fixed at 2.000000 with Gaussian variance function")
    expect_identical(fit$scale, 2)
})

test_that("grouping interleaved clusters gives the fit of the sorted data in the caller's order", {
    set.seed(7)
    perm <- sample(nrow(panel))
    mixed <- panel[perm, ]
    sorted <- mixed[order(match(mixed$id, unique(mixed$id))), ]
    a <- gee(ycount ~ x1 + grp, id = id, data = mixed, family = poisson,
             corstr = "exchangeable", group.clusters = TRUE)
    b <- gee(ycount ~ x1 + grp, id = id, data = sorted, family = poisson,
             corstr = "exchangeable")
    expect_equal(coef(a), coef(b))
    expect_equal(vcov(a), vcov(b))
    expect_equal(a$cluster.scores, b$cluster.scores)
    expect_identical(names(fitted(a)), rownames(mixed))
    expect_equal(fitted(a), fitted(b)[rownames(mixed)])
    expect_equal(residuals(a, "pearson"), residuals(b, "pearson")[rownames(mixed)])
    expect_identical(a$id, mixed$id)
    # clusters are numbered in the order of their first rows
    expect_identical(names(a$cluster.sizes), as.character(unique(mixed$id)))
})

test_that("within-cluster order is kept when clusters are grouped", {
    # two clusters interleaved; under AR(1) the order of the rows within a
    # cluster matters, so a wrong regrouping changes the fit
    d <- panel[panel$id %in% c(4, 8, 12, 16, 20, 24, 28), ]
    wide <- d[order(d$id), ]
    rows <- split(seq_len(nrow(wide)), wide$id)
    inter <- unlist(lapply(seq_len(max(lengths(rows))), function(j)
        unlist(lapply(rows, function(r) if (j <= length(r)) r[j]))))
    mixed <- wide[inter, ]
    a <- gee(yc ~ x1, id = id, data = mixed, corstr = "AR-M", M = 1,
             group.clusters = TRUE)
    b <- gee(yc ~ x1, id = id, data = wide, corstr = "AR-M", M = 1)
    expect_equal(coef(a), coef(b))
    expect_equal(a$working.correlation, b$working.correlation)
})

test_that("identifiers of any atomic type define the same clusters", {
    base <- gee(yc ~ x1, id = id, data = panel, corstr = "exchangeable")
    ids <- list(character = paste0("s", panel$id),
                factor = factor(panel$id, levels = rev(unique(panel$id))),
                double = panel$id + 0.5,
                date = as.Date("2020-01-01") + panel$id)
    for (kind in names(ids)) {
        d <- panel
        d$cl <- ids[[kind]]
        fit <- gee(yc ~ x1, id = cl, data = d, corstr = "exchangeable")
        expect_equal(coef(fit), coef(base), label = kind)
        expect_equal(unname(fit$cluster.sizes), unname(base$cluster.sizes),
                     label = kind)
    }
    # the identifier may also be a vector outside the data
    cl <- panel$id
    expect_equal(coef(gee(yc ~ x1, id = cl, data = panel, corstr = "exchangeable")),
                 coef(base))
})

test_that("omitted rows are padded in fitted values, residuals and predictions under na.exclude", {
    d <- panel[1:40, ]
    d$x1[c(3, 17)] <- NA
    d$id[25] <- NA
    ex <- gee(yc ~ x1, id = id, data = d, na.action = na.exclude)
    om <- gee(yc ~ x1, id = id, data = d, na.action = na.omit)
    expect_equal(coef(ex), coef(om))
    expect_identical(nobs(ex), 37L)
    for (values in list(fitted(ex), residuals(ex), residuals(ex, "pearson"),
                        residuals(ex, "working"), residuals(ex, "deviance"),
                        weights(ex), weights(ex, "working"), hatvalues(ex),
                        influence(ex)$hat,
                        predict(ex), predict(ex, se.fit = TRUE)$se.fit)) {
        expect_length(values, 40L)
        expect_identical(unname(which(is.na(values))), c(3L, 17L, 25L))
        expect_identical(names(values), rownames(d))
    }
    expect_equal(fitted(ex)[-c(3, 17, 25)], fitted(om))
    expect_equal(hatvalues(ex)[-c(3, 17, 25)], hatvalues(om))
    expect_equal(influence(ex)$hat[-c(3, 17, 25)], influence(om)$hat)
    expect_length(fitted(om), 37L)
    expect_identical(names(ex$na.action), c("3", "17", "25"))
})

test_that("subset selects rows before the clusters are formed", {
    keep <- panel$grp != "c"
    a <- gee(yc ~ x1, id = id, data = panel, subset = grp != "c",
             corstr = "exchangeable")
    b <- gee(yc ~ x1, id = id, data = panel[keep, ], corstr = "exchangeable")
    expect_equal(coef(a), coef(b))
    expect_equal(a$cluster.sizes, b$cluster.sizes)
})

test_that("user start values lead to the same estimates", {
    a <- gee(ycount ~ x1 + grp, id = id, data = panel, family = poisson,
             corstr = "exchangeable", control = fe_tight())
    b <- gee(ycount ~ x1 + grp, id = id, data = panel, family = poisson,
             corstr = "exchangeable", start = c(0, 0, 0, 0), control = fe_tight())
    expect_equal(coef(a), coef(b), tolerance = 1e-8)
    expect_gt(b$iter, a$iter)
})

test_that("control settings can be given directly or as a list", {
    a <- gee(yc ~ x1, id = id, data = panel, corstr = "exchangeable", tol = 1e-9)
    b <- gee(yc ~ x1, id = id, data = panel, corstr = "exchangeable",
             control = list(tol = 1e-9))
    expect_identical(a$control$tol, 1e-9)
    expect_equal(coef(a), coef(b))
})

test_that("trace prints the engine's progress", {
    out <- capture.output(gee(yc ~ x1, id = id, data = panel, trace = TRUE))
    expect_true("current parameter estimates:" %in% out)
    expect_true("completed iteration 0" %in% out)
    expect_identical(capture.output(fit <- gee(yc ~ x1, id = id, data = panel)),
                     character())
})

test_that("a fit that reaches the iteration limit is flagged and warns once", {
    expect_identical(
        fe_warnings(fit <- gee(yc ~ x1, id = id, data = panel,
                               corstr = "exchangeable", start = c(0, 0), maxit = 1)),
        c("gee: no convergence in 1 iterations (tolerance 1e-06 on the relative change of the coefficients); the results may be unreliable: raise 'maxit' in gee.control(), give better 'start' values or try a simpler working correlation",
          # one iteration from zero leaves a strongly negative alpha
          # (above 1: the eigenvalue 1 - alpha is negative)
          sprintf("the estimated working correlation (corstr = \"exchangeable\") is not positive definite: its smallest eigenvalue is %s. The results are kept, but such a matrix is no correlation matrix and the estimates may be inefficient or unstable; an exchangeable correlation outside (-1/(n - 1), 1) for clusters of n rows usually means that the iterations have not settled: check the convergence, or use \"independence\"",
                  format(1 - fit$working.correlation[1, 2], digits = 3))))
    expect_false(fit$converged)
    expect_identical(fit$iter, 1L)
})

test_that("a diverging binomial fit stops with the engine's message", {
    d <- data.frame(id = rep(1:6, each = 2), x = c(1:6, 1:6),
                    y = c(0, 0, 0, 1, 1, 1, 0, 0, 0, 1, 1, 1))
    expect_identical(
        fe_error(gee(y ~ x, id = id, data = d, family = binomial)),
        paste0("the binomial fit stopped: Cgee: error: logistic model for probability has fitted value very close to 1.\nestimates diverging; iteration terminated.\n",
               "This usually means complete or quasi-complete separation (a covariate or a combination of covariates predicts the response exactly, so the estimates run off to infinity), or that the start values are far from the solution. ",
               "Column 'x' of the model matrix alone separates the data: the rows with 'x' <= 3 have only failures and the rows with 'x' >= 4 have only successes. Try removing 'x' (or merging the levels it marks), or a penalized (bias-reduced) fit"))
})

test_that("the structures reach the engine with their order M", {
    orders <- c(independence = 1, exchangeable = 1, autoregressive = 1,
                stationary = 1, nonstationary = 2, unstructured = 1)
    # (the stationary matrix is not positive definite here, and the clusters
    # have unequal sizes: those warnings are tested elsewhere)
    fits <- lapply(names(orders), function(s)
        suppressWarnings(gee(yc ~ x1, id = id, data = panel, corstr = s, M = orders[[s]])))
    wc <- lapply(fits, `[[`, "working.correlation")
    expect_equal(wc[[1]], diag(5))
    # exchangeable: one common off-diagonal value
    expect_equal(length(unique(round(wc[[2]][upper.tri(wc[[2]])], 12))), 1L)
    # AR(1): powers of the lag-one correlation
    r <- wc[[3]][1, 2]
    expect_equal(wc[[3]][1, ], r^(0:4))
    # stationary M = 1: a band of one common value, zero beyond
    expect_equal(wc[[4]][1, ], c(1, wc[[4]][1, 2], 0, 0, 0))
    expect_equal(diag(wc[[4]][-1, ]), rep(wc[[4]][1, 2], 4))
    # nonstationary M = 2: zero beyond the second band, free within it
    expect_equal(wc[[5]][1, 4:5], c(0, 0))
    expect_equal(wc[[5]][2, 5], 0)
    expect_false(isTRUE(all.equal(wc[[5]][1, 2], wc[[5]][2, 3])))
    expect_identical(fits[[5]]$M, 2L)
    expect_identical(vapply(fits, `[[`, "", "corstr"),
                     c("independence", "exchangeable", "autoregressive",
                       "stationary", "nonstationary", "unstructured"))
    # the descriptive names match partially, and the engine's names are accepted
    expect_identical(gee(yc ~ x1, id = id, data = panel, corstr = "exch")$corstr,
                     "exchangeable")
    expect_equal(coef(suppressWarnings(gee(yc ~ x1, id = id, data = panel,
                                           corstr = "stat_M_dep", M = 1))),
                 coef(fits[[4]]))
})

test_that("the family may be given as an object, a function or a name", {
    a <- gee(ycount ~ x1, id = id, data = panel, family = poisson(link = "log"))
    b <- gee(ycount ~ x1, id = id, data = panel, family = poisson)
    c <- gee(ycount ~ x1, id = id, data = panel, family = "poisson")
    expect_equal(coef(b), coef(a))
    expect_equal(coef(c), coef(a))
    expect_identical(c$family$family, "poisson")
})
