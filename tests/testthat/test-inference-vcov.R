# Corrected covariances against the definitions computed cluster by cluster.

panel <- fe_panel()
shuffled <- panel[order(panel$x1), ]

inf_cases <- list(
    gaussian_exch = list(formula = yc ~ x1 + grp, data = panel, family = gaussian,
                         corstr = "exchangeable"),
    poisson_ar = list(formula = ycount ~ x1 + grp, data = panel, family = poisson,
                      corstr = "AR", M = 1),
    binomial_trials_unstr = list(formula = cbind(succ, trials - succ) ~ x1 + grp,
                                 data = panel, family = binomial,
                                 corstr = "unstructured"),
    binomial_identity_trials = list(formula = succ / trials ~ x1, data = panel,
                                    family = binomial(link = "identity"),
                                    weights = quote(trials), corstr = "exchangeable"),
    binomial_log_trials = list(formula = succ / trials ~ x1, data = panel,
                               family = binomial(link = "log"),
                               weights = quote(trials), corstr = "independence"),
    gamma_log_nonstat = list(formula = yg ~ x1 + grp, data = panel,
                             family = Gamma(link = "log"), corstr = "nonstationary",
                             M = 1),
    probit_grouped = list(formula = ybin ~ x1, data = shuffled,
                          family = binomial(link = "probit"), corstr = "exchangeable",
                          group.clusters = TRUE),
    poisson_offset_grouped = list(formula = ycount ~ x1 + offset(off), data = shuffled,
                                  family = poisson, corstr = "stationary", M = 1,
                                  group.clusters = TRUE)
)

# rows of each cluster in a scrambled order, their visits given as waves
set.seed(7)
waved <- panel
waved$wave <- ave(waved$id, waved$id, FUN = seq_along)
waved <- waved[order(waved$id, runif(nrow(waved))), ]
inf_cases$poisson_ar_waves <- list(formula = ycount ~ x1 + grp, data = waved,
                                   family = poisson, corstr = "AR", M = 1,
                                   waves = quote(wave))

inf_fit <- function(case) {
    args <- c(case, list(id = quote(id), control = fe_tight()))
    # the position structures warn that unequal sizes shrink later
    # correlations; unequal sizes are what these cases exercise
    fit <- withCallingHandlers(do.call(gee, args), warning = function(w) {
        if (grepl("with clusters of unequal sizes", conditionMessage(w), fixed = TRUE))
            invokeRestart("muffleWarning")
    })
    list(fit = fit, X = model.matrix(fit), id = case$data$id)
}

fitted_cases <- lapply(inf_cases, inf_fit)

test_that("the definitions cluster by cluster reproduce the engine's sandwich", {
    for (name in names(fitted_cases)) {
        fc <- fitted_cases[[name]]
        blocks <- inf_blocks(fc$fit, fc$X, fc$id)
        expect_equal(unname(inf_vcov(blocks, "robust")), unname(fc$fit$robust.cov),
                     tolerance = 1e-9, label = name)
    }
})

test_that("every corrected covariance equals its definition", {
    for (name in names(fitted_cases)) {
        fc <- fitted_cases[[name]]
        blocks <- inf_blocks(fc$fit, fc$X, fc$id)
        for (type in c("MD", "KC", "FG", "DF", "jackknife")) {
            expect_equal(unname(vcov(fc$fit, type = type)), unname(inf_vcov(blocks, type)),
                         tolerance = 1e-8, label = paste(name, type))
        }
        expect_equal(unname(vcov(fc$fit, type = "FG", b = 0.1)),
                     unname(inf_vcov(blocks, "FG", b = 0.1)), tolerance = 1e-8,
                     label = paste(name, "FG, b = 0.1"))
    }
    fit <- fitted_cases$poisson_ar$fit
    types <- c("KC", "jackknife", "robust", "MD", "FG", "DF", "naive")
    together <- gee:::gee_vcovs(fit, types)
    expect_identical(names(together), types)
    for (type in types)
        expect_equal(together[[type]], vcov(fit, type = type), label = type)
    expect_identical(vcov(fit), fit$robust.cov)
    expect_identical(vcov(fit, type = "naive"), fit$naive.cov)
    # and those are the sandwich and the model-based covariance of the
    # definitions (the blocks' V_i include phi, so their information is H / phi)
    fc <- fitted_cases$poisson_ar
    blocks <- inf_blocks(fit, fc$X, fc$id)
    expect_equal(unname(vcov(fit)), unname(inf_vcov(blocks, "robust")), tolerance = 1e-9)
    expect_equal(unname(vcov(fit, type = "naive")), unname(solve(inf_information(blocks))),
                 tolerance = 1e-9)
    expect_identical(dimnames(vcov(fit, type = "KC")), dimnames(fit$robust.cov))
})

test_that("the corrections order as theory says: DF and MD above the sandwich, KC between", {
    fit <- fitted_cases$gaussian_exch$fit
    se <- function(type) sqrt(diag(vcov(fit, type = type)))
    expect_true(all(se("MD") > se("KC")))
    expect_true(all(se("KC") > se("robust")))
    expect_true(all(se("DF") > se("robust")))
})

test_that("MD agrees with statsmodels' bias-reduced covariance", {
    py <- inf_statsmodels()
    if (is.null(py))
        skip("python3-statsmodels is not available")
    csv <- tempfile(fileext = ".csv")
    on.exit(unlink(csv))
    write.csv(panel, csv, row.names = FALSE)
    script <- tempfile(fileext = ".py")
    on.exit(unlink(script), add = TRUE)
    writeLines(c(
        "import sys, numpy as np, pandas as pd, statsmodels.api as sm",
        "d = pd.read_csv(sys.argv[1])",
        "X = sm.add_constant(d[['x1']].assign(gb=(d.grp == 'b') * 1.0, gc=(d.grp == 'c') * 1.0))",
        "for y, fam in (('ycount', sm.families.Poisson()), ('ybin', sm.families.Binomial())):",
        "    m = sm.GEE(d[y], X, groups=d['id'], family=fam, cov_struct=sm.cov_struct.Independence())",
        "    r = m.fit(cov_type='bias_reduced', maxiter=200)",
        "    print(' '.join(repr(v) for v in np.asarray(r.cov_params()).ravel()))"),
        script)
    out <- system2(py, c(script, csv), stdout = TRUE)
    sm <- lapply(strsplit(out, " "), function(v) matrix(as.numeric(v), 4L, 4L))
    pois <- gee(ycount ~ x1 + grp, id = id, data = panel, family = poisson,
                control = fe_tight())
    bin <- gee(ybin ~ x1 + grp, id = id, data = panel, family = binomial,
               control = fe_tight())
    expect_equal(unname(vcov(pois, type = "MD")), sm[[1L]], tolerance = 1e-7)
    expect_equal(unname(vcov(bin, type = "MD")), sm[[2L]], tolerance = 1e-7)
})

test_that("a bad type, bound or reference names the choices", {
    fit <- fitted_cases$poisson_ar$fit
    expect_identical(fe_error(vcov(fit, type = "HC3")),
                     "argument 'type' must be one of \"robust\", \"naive\", \"MD\", \"KC\", \"FG\", \"DF\", \"jackknife\"; got \"HC3\"")
    expect_identical(fe_error(summary(fit, type = "sandwich")),
                     "argument 'type' must be one of \"robust\", \"naive\", \"MD\", \"KC\", \"FG\", \"DF\", \"jackknife\"; got \"sandwich\"")
    expect_identical(fe_error(confint(fit, reference = "z")),
                     "argument 'reference' must be one of \"normal\", \"t\"; got \"z\"")
    expect_identical(fe_error(anova(fit, reference = "F")),
                     "argument 'reference' must be one of \"normal\", \"t\"; got \"F\"")
    expect_identical(fe_error(predict(fit, vcov.type = "HC0", se.fit = TRUE)),
                     "argument 'vcov.type' must be one of \"robust\", \"naive\", \"MD\", \"KC\", \"FG\", \"DF\", \"jackknife\"; got \"HC0\"")
    expect_identical(fe_error(drop1(fit, test = "LRT")),
                     "argument 'test' must be one of \"Wald\", \"score\"; got \"LRT\"")
    for (b in list(1, 0, -0.5, NA, c(0.5, 0.6), "0.5"))
        expect_identical(fe_error(vcov(fit, type = "FG", b = b)),
                         "argument 'b' must be a single number strictly between 0 and 1 (the Fay-Graubard bound on the leverage)")
})

test_that("corrections that need more clusters than coefficients say so", {
    small <- panel[panel$id <= 3, ]
    expect_warning(fit <- gee(yc ~ x1 + grp, id = id, data = small),
                   "only 3 cluster(s) for 4 coefficient(s)", fixed = TRUE)
    expect_identical(fit$n.clusters, 3L)
    for (type in c("DF", "jackknife"))
        expect_identical(fe_error(vcov(fit, type = type)),
                         sprintf("type = \"%s\" needs more clusters than coefficients, but the fit has 3 clusters and 4 coefficients",
                                 type))
    msg <- "reference = \"t\" needs more clusters than coefficients (its degrees of freedom are clusters minus coefficients), but the fit has 3 clusters and 4 coefficients"
    expect_identical(fe_error(confint(fit, reference = "t")), msg)
    expect_identical(fe_error(summary(fit, reference = "t")), msg)
    expect_identical(fe_error(anova(fit, reference = "t")), msg)
    # corrections that do not divide by K - p still work
    expect_true(all(is.finite(vcov(fit, type = "FG"))))
    blocks <- inf_blocks(fit, model.matrix(fit), small$id)
    expect_equal(unname(vcov(fit, type = "FG")), unname(inf_vcov(blocks, "FG")),
                 tolerance = 1e-8)
})

test_that("a cluster whose I - Q_ii is singular is named", {
    d <- panel
    d$only7 <- as.numeric(d$id == 7)
    d$id <- paste0("c", d$id)
    fit <- gee(yc ~ x1 + only7, id = id, data = d, corstr = "exchangeable")
    for (type in c("MD", "KC", "jackknife"))
        expect_identical(fe_error(vcov(fit, type = type)),
                         sprintf("type = \"%s\" cannot be computed: cluster 'c7' alone determines a combination of the coefficients (its matrix I - Q_ii is singular)",
                                 type))
    expect_identical(fe_error(influence(fit)),
                     "the deletion diagnostics cannot be computed: cluster 'c7' alone determines a combination of the coefficients (its matrix I - Q_ii is singular)")
    # the leverages alone are defined: the cluster's trace of Q_ii is 1 or more
    h <- hatvalues(fit)
    expect_gt(sum(h[d$id == "c7"]), 1 - 1e-8)
})

test_that("clusters handled in chunks give the same results as in one piece", {
    types <- c("MD", "KC", "FG")
    # chunks of about 16 rows and of 5 clusters: many chunks, of mixed sizes
    small <- c(rows = 16L, clusters = 5L)
    for (name in c("gaussian_exch", "probit_grouped")) {
        fit <- fitted_cases[[name]]$fit
        whole <- lapply(types, function(type) vcov(fit, type = type))
        chunked <- unname(gee:::gee_vcovs(fit, types, chunks = small))
        expect_equal(chunked, whole, tolerance = 1e-12, label = name)
        expect_equal(gee:::gee_influence(fit, chunks = small), influence(fit),
                     tolerance = 1e-12, label = name)
    }
})

test_that("an intercept-only model with equal clusters has the closed forms", {
    # every cluster has leverage 1/K, so (I - Q_ii) scales the robust
    # covariance by (K / (K - 1))^2 for MD and by K / (K - 1) for KC, FG
    # (leverage below b), DF and the jackknife
    fit <- gee(circumference ~ 1, id = Tree, data = Orange, corstr = "exchangeable")
    K <- 5
    r <- vcov(fit)
    expect_equal(influence(fit)$cluster$leverage, rep(1 / K, K))
    expect_equal(vcov(fit, type = "MD"), r * (K / (K - 1))^2)
    for (type in c("KC", "FG", "DF", "jackknife"))
        expect_equal(vcov(fit, type = type), r * K / (K - 1), label = type)
    expect_equal(vcov(fit, type = "FG", b = 0.1), r / 0.9)
})

test_that("a working correlation that is not positive definite stops the corrections with a clear message", {
    # an exchangeable R with alpha = -0.9 on clusters of three has eigenvalue
    # 1 + 2 alpha < 0, which makes the information indefinite
    set.seed(3)
    d <- data.frame(id = rep(1:12, each = 3), x = rnorm(36))
    d$y <- d$x + rnorm(36)
    fit <- gee(y ~ x, id = id, data = d, corstr = "exchangeable")
    fit$working.correlation[] <- -0.9
    diag(fit$working.correlation) <- 1
    advice <- "cannot be computed: the information matrix of the fit is not positive definite; its working correlation may not be positive definite: refit with a structure such as \"exchangeable\" or \"autoregressive\""
    expect_identical(fe_error(vcov(fit, type = "MD")), paste("type = \"MD\"", advice))
    expect_identical(fe_error(influence(fit)), paste("the cluster diagnostics", advice))
})

test_that("the binomial series of (I - P)^(-a) matches the eigen-decomposition, and KC agrees on either route", {
    set.seed(4)
    p <- 3
    k <- 6
    P <- t(vapply(seq_len(k), function(i) {
        A <- matrix(rnorm(p * p, sd = 0.03 * i), p)
        as.vector(crossprod(A))
    }, numeric(p * p)))
    v <- matrix(rnorm(k * p), k, p)
    for (a in c(1 / 2, 1)) {
        got <- binomial_series(P, v, a)
        for (i in seq_len(k)) {
            e <- eigen(diag(p) - matrix(P[i, ], p), symmetric = TRUE)
            want <- e$vectors %*% (e$values^(-a) * crossprod(e$vectors, v[i, ]))
            expect_equal(got[i, ], drop(want), tolerance = 1e-13)
        }
    }
    # all clusters through the series, or all through the eigen-decomposition
    fit <- fitted_cases$poisson_ar$fit
    pc <- cluster_pieces(fit)
    basis <- leverage_basis(pc, "KC")
    by_eigen <- local({
        old <- .gee_series_norm
        assignInNamespace(".gee_series_norm", 0, "gee")
        on.exit(assignInNamespace(".gee_series_norm", old, "gee"))
        kc_scores(pc, basis)
    })
    by_series <- local({
        old <- .gee_series_norm
        assignInNamespace(".gee_series_norm", 1, "gee")
        on.exit(assignInNamespace(".gee_series_norm", old, "gee"))
        kc_scores(pc, basis)
    })
    expect_equal(by_series, by_eigen, tolerance = 1e-12)
})
