# Cluster-deletion diagnostics: against glm() for singleton clusters, against
# the definitions cluster by cluster, and against refits without each cluster.

panel <- fe_panel()

test_that("with singleton clusters under independence the diagnostics are glm's", {
    d <- panel
    d$row <- seq_len(nrow(d))
    d$prop <- d$succ / d$trials
    cases <- list(
        list(formula = ycount ~ x1 + grp, family = poisson(), weights = NULL, scale = 1),
        list(formula = prop ~ x1, family = binomial(), weights = d$trials, scale = 1),
        list(formula = yg ~ x1 + grp, family = Gamma(), weights = NULL, scale = NULL),
        list(formula = yc ~ x1, family = gaussian(), weights = NULL, scale = NULL))
    for (case in cases) {
        label <- paste(case$family$family, deparse(case$formula))
        g <- glm(case$formula, family = case$family, data = d, weights = case$weights,
                 control = fe_glm_tight())
        d$w <- case$weights
        fit <- if (is.null(case$weights))
            gee(case$formula, id = row, data = d, family = case$family,
                scale = case$scale, control = fe_tight())
        else
            gee(case$formula, id = row, data = d, family = case$family, weights = w,
                scale = case$scale, control = fe_tight())
        expect_equal(unname(hatvalues(fit)), unname(hatvalues(g)), tolerance = 1e-8,
                     label = label)
        expect_equal(unname(cooks.distance(fit)), unname(cooks.distance(g)),
                     tolerance = 1e-7, label = label)
        # the one-step change of a GLM without row j (Pregibon 1981):
        # (X'WX)^-1 x_j w_j r_j / (1 - h_j), r_j the working residual
        onestep <- summary(g)$cov.unscaled %*%
            t(model.matrix(g) * (g$weights * residuals(g, "working") /
                                     (1 - hatvalues(g))))
        expect_equal(unname(dfbeta(fit)), unname(t(onestep)), tolerance = 1e-7,
                     label = label)
        inf <- influence(fit)
        expect_equal(inf$cluster$leverage, unname(hatvalues(g)), tolerance = 1e-8,
                     label = label)
        expect_identical(inf$cluster$size, rep(1L, nrow(d)))
    }
    # Cook's distance uses the fit's scale: with the scale estimated, a
    # Poisson fit gives glm's distances (phi = 1) divided by phi
    g <- glm(ycount ~ x1 + grp, family = poisson, data = d, control = fe_glm_tight())
    fit <- gee(ycount ~ x1 + grp, id = row, data = d, family = poisson, control = fe_tight())
    expect_true(abs(fit$scale - 1) > 0.05)
    expect_equal(unname(cooks.distance(fit)), unname(cooks.distance(g)) / fit$scale,
                 tolerance = 1e-7)
})

test_that("the diagnostics equal their definitions, in the caller's row order", {
    shuffled <- panel[order(panel$x1), ]
    shuffled$id <- paste0("s", shuffled$id)
    # rows of each cluster scrambled, their visits given as waves
    set.seed(7)
    waved <- panel
    waved$wave <- ave(waved$id, waved$id, FUN = seq_along)
    waved <- waved[order(waved$id, runif(nrow(waved))), ]
    cases <- list(
        list(fit = gee(ycount ~ x1 + grp, id = id, data = shuffled, family = poisson,
                       corstr = "exchangeable", group.clusters = TRUE,
                       control = fe_tight()), id = shuffled$id),
        list(fit = gee(cbind(succ, trials - succ) ~ x1, id = id, data = panel,
                       family = binomial, corstr = "AR", M = 1,
                       control = fe_tight()), id = panel$id),
        list(fit = gee(ycount ~ x1, id = id, data = waved, family = poisson,
                       corstr = "AR", M = 1, waves = wave, control = fe_tight()),
             id = waved$id))
    for (case in cases) {
        fit <- case$fit
        blocks <- inf_blocks(fit, model.matrix(fit), case$id)
        ref <- inf_deletion(blocks)
        inf <- influence(fit)
        labels <- unique(as.character(case$id))
        expect_identical(rownames(inf$dfbeta), labels)
        expect_identical(rownames(inf$dfbeta), rownames(fit$cluster.scores))
        expect_identical(inf$cluster$id, labels)
        expect_equal(unname(inf$dfbeta), unname(ref$dfbeta), tolerance = 1e-8)
        expect_equal(unname(inf$dfbetas),
                     unname(sweep(ref$dfbeta, 2L, sqrt(diag(fit$robust.cov)), "/")),
                     tolerance = 1e-8)
        # Cook's distance with the model-based covariance phi H^-1 (H the
        # information of V_i, which already carries phi)
        p <- length(coef(fit))
        cooks <- rowSums((ref$dfbeta %*% ref$H) * ref$dfbeta) / p
        expect_equal(unname(inf$cluster$cooks), unname(cooks), tolerance = 1e-8)
        expect_identical(names(cooks.distance(fit)), labels)
        # observation leverages diag(Q_ii), put back in the caller's rows
        hat <- numeric(length(case$id))
        for (k in seq_along(blocks))
            hat[blocks[[k]]$rows] <- ref$hat[[k]]
        expect_equal(unname(hatvalues(fit)), hat, tolerance = 1e-8)
        expect_equal(inf$cluster$leverage,
                     vapply(ref$hat, sum, numeric(1L), USE.NAMES = FALSE),
                     tolerance = 1e-8)
        expect_identical(inf$cluster$size, as.vector(lengths(split(case$id,
            factor(case$id, levels = labels)))))
        expect_equal(unname(dfbeta(fit)), unname(inf$dfbeta))
        expect_equal(dfbetas(fit), inf$dfbetas)
        # the accessors against the cluster-by-cluster definitions
        expect_equal(unname(dfbeta(fit)), unname(ref$dfbeta), tolerance = 1e-8)
        expect_equal(unname(dfbetas(fit)),
                     unname(sweep(ref$dfbeta, 2L, sqrt(diag(inf_vcov(blocks, "robust"))), "/")),
                     tolerance = 1e-8)
        expect_identical(dimnames(dfbetas(fit)), list(labels, names(coef(fit))))
    }
})

# beta - beta_(i) by refitting without each cluster.
refit_deletions <- function(fit, data, ...) {
    ids <- unique(data$id)
    t(vapply(ids, function(i)
        coef(fit) - coef(gee(formula(fit), id = id, data = data[data$id != i, ],
                             control = fe_tight(), ...)),
        numeric(length(coef(fit)))))
}

test_that("one-step DFBETA and the jackknife match refits without each cluster", {
    d <- panel[panel$id <= 12, ]
    # Gaussian identity under independence: one step is the refit
    fit <- gee(yc ~ x1 + grp, id = id, data = d, control = fe_tight())
    full <- refit_deletions(fit, d)
    expect_equal(unname(dfbeta(fit)), unname(full), tolerance = 1e-8)
    K <- fit$n.clusters
    p <- length(coef(fit))
    expect_equal(unname(vcov(fit, type = "jackknife")),
                 unname(crossprod(full) * (K - p) / K), tolerance = 1e-8)

    # Poisson with an exchangeable correlation: the refit also re-estimates
    # the correlation and iterates, so the one-step values are close, not equal
    pois <- gee(ycount ~ x1, id = id, data = panel, family = poisson,
                corstr = "exchangeable", control = fe_tight())
    full <- refit_deletions(pois, panel, family = poisson, corstr = "exchangeable")
    one <- dfbeta(pois)
    expect_lt(max(abs(one - full)), 0.1 * max(abs(full)))
    expect_gt(min(diag(cor(one, full))), 0.99)
    K <- pois$n.clusters
    jack_full <- crossprod(full) * (K - 2) / K
    expect_equal(unname(sqrt(diag(vcov(pois, type = "jackknife")))),
                 unname(sqrt(diag(jack_full))), tolerance = 0.15)
})

test_that("other packages' fits with class \"gee\" are handed on", {
    generics <- c("influence", "dfbeta", "dfbetas", "cooks.distance", "hatvalues",
                  "vcov", "confint", "predict", "summary", "drop1", "anova")
    for (g in generics)
        registerS3method(g, "otherfit", local({
            name <- g
            function(...) paste("otherfit", name)
        }), envir = globalenv())
    other <- structure(list(coefficients = c(a = 1)), class = c("gee", "otherfit"))
    for (g in generics)
        expect_identical(do.call(g, list(other)), paste("otherfit", g), label = g)
})
