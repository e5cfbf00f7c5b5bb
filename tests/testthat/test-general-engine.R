# The general engine: against the compiled engine where both fit; against
# glm() and sandwich for independence fits with weights and other families;
# against the estimating equations, sandwich and moment estimates formed here
# for fits with missed visits; against geepack and statsmodels given the same
# working correlation; its passes over blocks; and the choice of engine.

ge_control <- function(engine, ...) gee.control(engine = engine, ...)

# ---- engine against engine ----------------------------------------------------

grid_data <- function() {
    set.seed(20261217)
    sizes <- c(4, 2, 5, 3, 1, 5, 4, 3, 5, 2, 4, 5, 3, 4, 5, 2, 3, 5)
    id <- rep(seq_along(sizes), sizes)
    n <- length(id)
    # a bounded covariate keeps the means of every link inside their range
    list(id = id, n = n, x = cbind(1, round(pmin(pmax(rnorm(n), -2), 2), 3), rbinom(n, 1, 0.4)),
         offset = round(rnorm(n, sd = 0.1), 2), trials = sample(1:4, n, replace = TRUE),
         u = rep(rnorm(length(sizes), sd = 0.15), sizes), noise = runif(n))
}

# A response of the model with this link and variance function: means inside
# the link's and the variance's range, unequal trial counts for the binomial
# variance (one trial with the inverse link, which the compiled engine needs).
grid_case <- function(d, link, variance) {
    binomial <- variance == "mu(1-mu)"
    centre <- switch(link, identity = if (binomial) 0.5 else 2, log = if (binomial) -1 else 0.5,
                     inverse = 2, 0)
    beta <- c(centre, 0.1, -0.1)
    fam <- do.call(quasi, list(link = link, variance = variance))
    # probabilities on the identity scale take small offsets
    offset <- if (binomial && link == "identity") d$offset / 5 else d$offset
    mu <- fam$linkinv(drop(d$x %*% beta) + offset + d$u * (link != "inverse"))
    trials <- if (binomial && link != "inverse") d$trials else rep(1, d$n)
    y <- switch(variance,
                constant = mu + qnorm(d$noise, sd = 0.3),
                mu = qpois(d$noise, mu),
                "mu(1-mu)" = qbinom(d$noise, trials, pmin(pmax(mu, 0.05), 0.95)) / trials,
                "mu^2" = qgamma(d$noise, shape = 4, rate = 4 / mu))
    list(y = y, weights = trials, offset = offset, family = fam, start = beta)
}

test_that("on data the compiled engine fits, the general engine gives its results: every link, variance and structure, unequal sizes, offsets and trials", {
    d <- grid_data()
    structures <- c("independence", "fixed", "stationary", "nonstationary", "exchangeable",
                    "autoregressive", "unstructured")
    differ <- character()
    finite <- logical()
    for (link in c("identity", "log", "logit", "inverse", "probit", "cloglog"))
        for (variance in c("constant", "mu", "mu(1-mu)", "mu^2")) {
            case <- grid_case(d, link, variance)
            modes <- if (link == "logit" || variance == "mu") c("pooled", "cluster") else "pooled"
            for (corstr in structures) for (moments in modes) {
                # the compiled lag structures need two rows in every cluster
                rows <- if (corstr %in% c("stationary", "autoregressive")) d$id != 5 else rep(TRUE, d$n)
                fit <- function(engine) suppressWarnings(gee.fit(
                    d$x[rows, ], case$y[rows], d$id[rows], weights = case$weights[rows],
                    offset = case$offset[rows], start = case$start, family = case$family,
                    corstr = corstr, moments = moments,
                    corr.matrix = if (corstr == "fixed") 0.4^abs(outer(1:5, 1:5, "-")),
                    control = ge_control(engine)))
                label <- paste(link, variance, corstr, moments)
                a <- fit("compiled")
                b <- tryCatch(fit("general"), error = function(e) stop(label, ": ", conditionMessage(e)))
                finite <- c(finite, all(is.finite(a$coefficients)) && all(is.finite(a$robust.cov)))
                same <- identical(c(a$engine, b$engine), c("compiled", "general")) &&
                    a$iter == b$iter && a$converged == b$converged &&
                    isTRUE(all.equal(b$coefficients, a$coefficients, tolerance = 1e-10)) &&
                    isTRUE(all.equal(b$robust.cov, a$robust.cov, tolerance = 1e-8)) &&
                    isTRUE(all.equal(b$naive.cov, a$naive.cov, tolerance = 1e-8)) &&
                    isTRUE(all.equal(b$information, a$information, tolerance = 1e-8)) &&
                    isTRUE(all.equal(b$scale, a$scale, tolerance = 1e-8)) &&
                    isTRUE(all.equal(b$cluster.scores, a$cluster.scores, tolerance = 1e-8)) &&
                    isTRUE(all.equal(b$working.correlation, a$working.correlation,
                                     tolerance = 1e-8))
                if (!same)
                    differ <- c(differ, label)
            }
        }
    expect_identical(differ, character())
    # the comparison is between fits, not between two failures
    expect_true(all(finite))
})

test_that("the iteration limit and a fixed scale behave as in the compiled engine", {
    d <- grid_data()
    case <- grid_case(d, "log", "mu")
    for (args in list(list(control = list(maxit = 1)), list(scale = 0.7),
                      list(control = list(maxit = 2, tol = 1e-12)))) {
        fit <- function(engine) {
            args$control <- do.call(ge_control, c(list(engine), args$control))
            suppressWarnings(do.call(gee.fit, c(list(d$x, case$y, d$id, family = poisson,
                                                     corstr = "exchangeable"), args)))
        }
        a <- fit("compiled")
        b <- fit("general")
        expect_identical(c(b$iter, b$converged, b$scale.fixed), c(a$iter, a$converged, a$scale.fixed))
        expect_equal(b$coefficients, a$coefficients, tolerance = 1e-10)
        expect_equal(b$naive.cov, a$naive.cov, tolerance = 1e-8)
        expect_equal(b$scale, a$scale, tolerance = 1e-10)
    }
    expect_warning(gee.fit(d$x, case$y, d$id, family = poisson, control = ge_control("general", maxit = 1)),
                   "gee: no convergence in 1 iterations", fixed = TRUE)
})

# ---- passes over blocks ------------------------------------------------------------

test_that("a fit does not depend on how its clusters are cut into blocks", {
    d <- grid_data()
    case <- grid_case(d, "logit", "mu(1-mu)")
    gaps <- d$noise > 0.15                        # missed visits
    wave <- sequence(rle(d$id)$lengths)[gaps]
    runs <- cluster_runs(d$id[gaps])
    model <- gee_model(binomial(), "unstructured", 1L, "pooled", 5L)
    fit_in <- function(rows) {
        blocks <- general_blocks(d$x[gaps, ], case$y[gaps], d$offset[gaps],
                                       case$weights[gaps], runs, wave, rows = rows)
        general_engine_fit(in_memory_runner(blocks), model, case$start,
                           list(tol = 1e-8, maxit = 30L))
    }
    one <- fit_in(1e6)
    for (rows in c(1, 7, 20)) {
        cut <- fit_in(rows)
        expect_equal(cut$coefficients, one$coefficients, tolerance = 1e-12)
        expect_equal(cut$robust_cov, one$robust_cov, tolerance = 1e-12)
        expect_equal(cut$work_corr, one$work_corr, tolerance = 1e-12)
        # per-cluster scores in cluster order, whatever the blocks
        expect_equal(cut$cluster_scores, one$cluster_scores, tolerance = 1e-12)
        expect_identical(cut$cluster_sizes, one$cluster_sizes)
    }
    expect_identical(one$cluster_sizes, tabulate(runs))
})

test_that("add_sums adds sums and stacks the per-cluster pieces in block order", {
    a <- list(info = diag(2), sum_sq = 1, scores = matrix(1:4, 2), sizes = c(2L, 3L))
    b <- list(info = 2 * diag(2), sum_sq = 0.5, scores = matrix(5:6, 1), sizes = 4L)
    s <- add_sums(a, b)
    expect_identical(s$info, 3 * diag(2))
    expect_identical(s$sum_sq, 1.5)
    expect_identical(s$scores, rbind(matrix(1:4, 2), matrix(5:6, 1)))
    expect_identical(s$sizes, c(2L, 3L, 4L))
    # a sum one block lacks is the other's
    expect_identical(add_sums(list(sum_sq = 1), list(sum_sq = 2, lag_prod = c(1, 2)))$lag_prod, c(1, 2))
})

test_that("a block groups its clusters by wave pattern, leaves out rows of weight 0 and refuses rows out of cluster or wave order", {
    x <- cbind(1, 1:7)
    blk <- gee_block(x, 1:7, rep(0, 7), c(1, 0, 1, 1, 1, 1, 1), c(1, 1, 1, 2, 2, 3, 3),
                     c(1, 2, 3, 1, 2, 1, 3))
    expect_identical(blk$sizes, c(2L, 2L, 2L))
    # clusters 1 and 3 (waves 1, 3, the second row of cluster 1 having weight
    # 0) share a pattern; cluster 2 (waves 1, 2) has its own
    expect_identical(lapply(blk$patterns, `[`, c("clusters", "waves", "idx")),
                     list(list(clusters = c(1L, 3L), waves = c(1L, 3L), idx = c(1L, 3L, 6L, 7L)),
                          list(clusters = 2L, waves = 1:2, idx = 4:5)))
    expect_identical(fe_error(gee_block(x, 1:7, rep(0, 7), rep(1, 7),
                                        c(1, 1, 2, 2, 3, 3, 3), c(2, 1, 1, 2, 1, 2, 3))),
                     "gee_block: the rows of a block must be grouped by cluster, in increasing wave order within each cluster")
})

# ---- independence fits against glm() and sandwich --------------------------------

test_that("independence fits with prior weights and other families equal glm() and vcovCL(type = \"HC0\")", {
    skip_if_not_installed("sandwich")
    skip_if_not_installed("MASS")
    skip_if_not_installed("statmod")
    set.seed(99)
    K <- 40
    d <- data.frame(id = rep(seq_len(K), each = 4), x = round(rnorm(4 * K), 3))
    d$w <- round(runif(nrow(d), 0.2, 3), 2)
    d$w[c(3, 50, 51)] <- 0
    mu <- exp(0.3 + 0.5 * d$x + rep(rnorm(K, sd = 0.3), each = 4))
    d$count <- MASS::rnegbin(nrow(d), mu, theta = 3)
    d$pos <- round(rgamma(nrow(d), shape = 3, rate = 3 / mu), 4)
    # proportions of 5 trials, with weights that are not the trials (quasi-binomial
    # precision weights)
    d$prop <- rbinom(nrow(d), 5, plogis(0.2 + 0.4 * d$x)) / 5
    d$cont <- 1 + 0.5 * d$x + rnorm(nrow(d))
    cases <- list(
        list(y = "cont", family = gaussian()),
        list(y = "count", family = poisson()),
        list(y = "count", family = MASS::negative.binomial(3)),
        list(y = "count", family = poisson(link = "sqrt")),
        list(y = "pos", family = inverse.gaussian(link = "log")),
        list(y = "pos", family = quasi(link = "log", variance = "mu^3")),
        list(y = "pos", family = statmod::tweedie(var.power = 1.5, link.power = 0)),
        list(y = "pos", family = Gamma(link = power(1 / 3))),
        list(y = "prop", family = quasibinomial(link = "cauchit")),
        list(y = "prop", family = quasibinomial()))
    for (case in cases) {
        label <- paste(case$family$family, case$family$link)
        form <- stats::as.formula(paste(case$y, "~ x"))
        # glm() stops on the change of the deviance; a second fit from its
        # estimates solves its score equations to the precision compared here
        g <- suppressWarnings(glm(form, data = d, family = case$family, weights = w,
                                  control = glm.control(epsilon = 1e-14, maxit = 100)))
        g <- suppressWarnings(glm(form, data = d, family = case$family, weights = w,
                                  start = coef(g), control = glm.control(epsilon = 1e-14, maxit = 100)))
        f <- gee(form, id = id, data = d, family = case$family, weights = w,
                 control = gee.control(tol = 1e-12, maxit = 100))
        expect_identical(f$engine, "general", label = label)
        expect_equal(coef(f), coef(g), tolerance = 1e-8, label = label)
        # sandwich counts the rows of weight 0 in its meat but not in its bread:
        # its sandwich is that of the fit without them
        pos <- d$w > 0
        g_pos <- suppressWarnings(glm(form, data = d[pos, ], family = case$family, weights = w,
                                      start = coef(g), control = glm.control(epsilon = 1e-14, maxit = 100)))
        expect_equal(unname(f$robust.cov),
                     unname(sandwich::vcovCL(g_pos, cluster = d$id[pos], type = "HC0", cadjust = FALSE)),
                     tolerance = 1e-8, label = label)
        # the moment estimate of the scale is glm's Pearson dispersion (rows of
        # weight 0 count in neither)
        expect_equal(f$scale, sum(residuals(g, "pearson")^2) / g$df.residual,
                     tolerance = 1e-8, label = label)
        expect_identical(c(nobs(f), f$df.residual), c(nobs(g), g$df.residual), label = label)
    }
})

test_that("QIC of a family without one of the four variance functions uses its deviance", {
    skip_if_not_installed("MASS")
    set.seed(5)
    d <- data.frame(id = rep(1:30, each = 3), x = rnorm(90))
    d$y <- MASS::rnegbin(90, exp(0.5 + 0.3 * d$x), theta = 2)
    fam <- MASS::negative.binomial(2)
    f <- gee(y ~ x, id = id, data = d, family = fam, corstr = "exchangeable")
    q <- QIC(f, scale = 1)
    mu <- fitted(f)
    expect_equal(q[["QuasiLik"]], -sum(fam$dev.resids(d$y, mu, rep(1, 90))) / 2)
    omega <- crossprod(model.matrix(f), model.matrix(f) * fam$mu.eta(f$linear.predictors)^2 /
                           fam$variance(mu))
    expect_equal(q[["CIC"]], sum(omega * f$robust.cov))
})

# ---- missed visits --------------------------------------------------------------------

# Visits at waves 1..5 with about a fifth missed and prior weights.
gap_panel <- function(seed = 3) {
    set.seed(seed)
    K <- 50
    d <- data.frame(id = rep(seq_len(K), each = 5), wave = rep(1:5, K))
    d$x <- round(rnorm(nrow(d)), 3)
    u <- rep(rnorm(K, sd = 0.6), each = 5)
    d$y <- rpois(nrow(d), exp(0.2 + 0.4 * d$x + u))
    d$w <- round(runif(nrow(d), 0.5, 2), 2)
    d[runif(nrow(d)) > 0.2, ]
}

# The estimating function sum_i D_i' V_i^{-1} (y_i - mu_i) and the sandwich,
# cluster by cluster, with R[w_i, w_i] from the fit's own working correlation.
gee_equations <- function(fit, d) {
    X <- model.matrix(fit)
    fam <- fit$family
    mu <- fitted(fit)
    g <- fam$mu.eta(fit$linear.predictors)
    R <- fit$working.correlation
    at <- d$wave - min(d$wave) + 1
    p <- ncol(X)
    U <- numeric(p)
    H <- B <- matrix(0, p, p)
    for (i in unique(d$id)) {
        r <- which(d$id == i)
        D <- X[r, , drop = FALSE] * g[r]
        a <- sqrt(fam$variance(mu[r]) / d$w[r])
        Vinv <- solve(diag(a, length(r)) %*% R[at[r], at[r], drop = FALSE] %*% diag(a, length(r)))
        Ui <- crossprod(D, Vinv %*% (d$y[r] - mu[r]))
        U <- U + Ui
        H <- H + crossprod(D, Vinv %*% D)
        B <- B + tcrossprod(Ui)
    }
    Hinv <- solve(H)
    list(U = drop(U), H = H, robust = Hinv %*% B %*% Hinv)
}

test_that("with missed visits the coefficients solve the estimating equations with R[w_i, w_i], and the robust covariance is their sandwich", {
    d <- gap_panel()
    for (corstr in c("autoregressive", "stationary", "nonstationary", "unstructured",
                     "exchangeable", "fixed")) {
        for (moments in c("pooled", "pairwise")) {
            f <- suppressWarnings(gee(y ~ x, id = id, data = d, family = poisson, corstr = corstr,
                                      corr.matrix = if (corstr == "fixed") 0.5^abs(outer(1:5, 1:5, "-")),
                                      waves = wave, weights = w, moments = moments,
                                      control = gee.control(tol = 1e-12, maxit = 100)))
            label <- paste(corstr, moments)
            expect_identical(f$engine, "general", label = label)
            eq <- gee_equations(f, d)
            # the estimating function vanishes relative to the information
            expect_lt(max(abs(solve(eq$H, eq$U))), 1e-9 * max(abs(coef(f))), label = label)
            expect_equal(unname(f$robust.cov), unname(eq$robust), tolerance = 1e-8, label = label)
            expect_equal(unname(f$naive.cov), unname(f$scale * solve(eq$H)), tolerance = 1e-8,
                         label = label)
        }
    }
})

# Twelve waves with about a quarter of the visits missed at random: nearly
# every cluster has a wave pattern of its own.
sparse_panel <- function(K = 60, waves = 12, seed = 11) {
    set.seed(seed)
    d <- data.frame(id = rep(seq_len(K), each = waves), wave = rep(seq_len(waves), K))
    d$x <- round(rnorm(nrow(d)), 3)
    d$z <- rbinom(nrow(d), 1, 0.4)
    u <- rep(rnorm(K, sd = 0.5), each = waves)
    d$y <- rpois(nrow(d), exp(0.3 + 0.4 * d$x - 0.3 * d$z + u))
    d$w <- round(runif(nrow(d), 0.5, 2), 2)
    d <- d[runif(nrow(d)) > 0.25, ]
    rownames(d) <- NULL
    d
}

# The blocks of a sparse panel whose patterns of fewer than `below` clusters
# are batched (0: every pattern on its own; Inf: every pattern in a batch).
sparse_blocks <- function(d, below, rows = 200) {
    general_blocks(cbind(1, d$x, d$z), d$y, rep(0, nrow(d)), d$w, cluster_runs(d$id), d$wave,
                   rows = rows, batch_below = below)
}

test_that("when every cluster has its own wave pattern, the batched patterns give the fit of one pattern at a time and solve the estimating equations", {
    d <- sparse_panel()
    blocks <- sparse_blocks(d, Inf)
    patterns <- unlist(lapply(blocks, function(b) length(b$patterns)))
    # the fixture has (nearly) one pattern per cluster, all of them batched
    expect_gt(sum(patterns), 0.9 * length(unique(d$id)))
    expect_true(all(unlist(lapply(blocks, `[[`, "batched"))))
    expect_false(any(unlist(lapply(sparse_blocks(d, 0), `[[`, "batched"))))
    mixed <- unlist(lapply(sparse_blocks(d, 2), `[[`, "batched"))
    expect_true(any(mixed) && !all(mixed))
    cases <- list(list("autoregressive", "pooled", 1L), list("stationary", "pooled", 3L),
                  list("nonstationary", "pairwise", 2L), list("unstructured", "pooled", 1L),
                  list("unstructured", "pairwise", 1L), list("exchangeable", "cluster", 1L),
                  list("independence", "pooled", 1L))
    for (case in cases) {
        label <- paste(case[[1]], case[[2]])
        model <- gee_model(poisson(), case[[1]], case[[3]], case[[2]], 12L)
        fit_by <- function(below) general_engine_fit(in_memory_runner(sparse_blocks(d, below)),
                                                     model, c(0, 0, 0), list(tol = 1e-10, maxit = 50L))
        one <- fit_by(0)
        # every pattern in a batch; the patterns of one cluster in batches and
        # the few of two on their own
        for (below in c(Inf, 2)) {
            batched <- fit_by(below)
            expect_identical(batched$iterations, one$iterations, label = label)
            for (nm in c("coefficients", "robust_cov", "naive_cov", "work_corr", "cluster_scores", "phi"))
                expect_equal(batched[[nm]], one[[nm]], tolerance = 1e-10, label = paste(label, nm))
        }
    }
    # through gee(), whose blocks batch the small patterns
    for (corstr in c("unstructured", "autoregressive")) {
        # (the note on the moments of unequal sizes is not the matter here)
        f <- suppressWarnings(gee(y ~ x + z, id = id, data = d, family = poisson, corstr = corstr,
                                  waves = wave, weights = w,
                                  control = gee.control(tol = 1e-12, maxit = 100)))
        expect_identical(f$engine, "general")
        eq <- gee_equations(f, d)
        expect_lt(max(abs(solve(eq$H, eq$U))), 1e-9 * max(abs(coef(f))), label = corstr)
        expect_equal(unname(f$robust.cov), unname(eq$robust), tolerance = 1e-8, label = corstr)
        expect_equal(unname(f$naive.cov), unname(f$scale * solve(eq$H)), tolerance = 1e-8,
                     label = corstr)
    }
})

test_that("the per-cluster pieces of batched patterns are those of one pattern at a time, with an indefinite R too, and a singular R[w, w] stops either way", {
    d <- sparse_panel(K = 40, seed = 12)
    beta <- c(0.2, 0.3, -0.2)
    # AR-1 is definite on every set of waves; an exchangeable matrix of
    # -0.3 on 12 waves is indefinite on sets of five waves or more
    indefinite <- matrix(-0.3, 12, 12)
    diag(indefinite) <- 1
    for (R in list(0.6^abs(outer(1:12, 1:12, "-")), indefinite)) {
        model <- gee_model(poisson(), "fixed", 1L, "pooled", 12L, corr.matrix = R)
        model$cluster_info <- TRUE
        model$row_pieces <- TRUE
        one <- sparse_blocks(d, 0, rows = 1e6)[[1]]
        all <- sparse_blocks(d, Inf, rows = 1e6)[[1]]
        a <- pass_final(one, beta, R, model)
        b <- pass_final(all, beta, R, model)
        for (nm in c("info", "meat", "scores", "cluster_info", "M", "Dt", "e", "sum_sq",
                     "sum_sq_per_size", "n_multi"))
            expect_equal(b[[nm]], a[[nm]], tolerance = 1e-10, label = nm)
        expect_equal(pass_estimating(all, beta, R, model), pass_estimating(one, beta, R, model),
                     tolerance = 1e-10)
        # H_i and U_i of a cluster formed here
        X <- cbind(1, d$x, d$z)
        mu <- exp(drop(X %*% beta))
        i <- 7
        r <- which(d$id == i)
        Dt <- X[r, ] * sqrt(d$w[r] * mu[r])
        et <- sqrt(d$w[r] / mu[r]) * (d$y[r] - mu[r])
        Ri <- solve(R[d$wave[r], d$wave[r]])
        expect_equal(b$cluster_info[i, ], as.vector(crossprod(Dt, Ri %*% Dt)), tolerance = 1e-10)
        expect_equal(b$scores[i, ], drop(crossprod(Dt, Ri %*% et)), tolerance = 1e-10)
    }
    # waves 1 and 2 perfectly correlated, with the same correlations with
    # the others: R[w, w] is singular for the clusters seen at both
    singular <- 0.5^abs(outer(1:12, 1:12, "-"))
    singular[2, ] <- singular[1, ]
    singular[, 2] <- singular[, 1]
    model <- gee_model(poisson(), "fixed", 1L, "pooled", 12L, corr.matrix = singular)
    stops <- lapply(c(0, Inf), function(below)
        fe_error(pass_estimating(sparse_blocks(d, below, rows = 1e6)[[1]], beta, singular, model)))
    expect_match(stops[[1]], "^gee: the working correlation is singular on the waves \\(1, 2, ")
    expect_identical(stops[[2]], stops[[1]])
})

# Pearson residuals of a fit at its start values, by cluster and wave (K x T).
residual_table <- function(d, beta) {
    mu <- exp(beta[1] + beta[2] * d$x)
    e <- sqrt(d$w) * (d$y - mu) / sqrt(mu)
    ids <- unique(d$id)
    tab <- matrix(NA_real_, length(ids), 5)
    tab[cbind(match(d$id, ids), d$wave)] <- e
    tab
}

test_that("moments by wave: pooled divides by the clusters of two rows, pairwise by the pairs observed", {
    d <- gap_panel(8)
    beta <- c(0.1, 0.3)
    tab <- residual_table(d, beta)
    obs <- !is.na(tab)
    e0 <- tab
    e0[!obs] <- 0
    n_i <- rowSums(obs)
    K <- nrow(tab)
    K2 <- sum(n_i > 1)
    N <- sum(obs)
    p <- 2
    phi <- sum(e0^2) / (N - p)
    pooled_scale <- K / (K2 * sum(rowSums(e0^2) / n_i))
    prod <- crossprod(e0)
    count <- crossprod(obs + 0)
    lag1 <- sum(e0[, -1] * e0[, -5])
    pairs1 <- sum(obs[, -1] & obs[, -5])
    lag1_mean <- sum(rowSums(e0[, -1] * e0[, -5]) / pmax(rowSums(obs[, -1] & obs[, -5]), 1))
    cases <- list(
        list("unstructured", "pooled", pooled_scale * prod),
        list("unstructured", "pairwise", prod / count / phi),
        list("autoregressive", "pooled", (pooled_scale * lag1_mean)^abs(outer(1:5, 1:5, "-"))),
        list("autoregressive", "pairwise", (lag1 / pairs1 / phi)^abs(outer(1:5, 1:5, "-"))),
        list("exchangeable", "pairwise",
             matrix((sum(prod) - sum(diag(prod))) / (sum(count) - sum(diag(count))) / phi, 5, 5)))
    for (case in cases) {
        expected <- case[[3]]
        diag(expected) <- 1
        # one iteration: R is estimated at the start values
        f <- suppressWarnings(gee(y ~ x, id = id, data = d, family = poisson, corstr = case[[1]],
                                  waves = wave, weights = w, moments = case[[2]], start = beta,
                                  control = gee.control(maxit = 1, engine = "general")))
        expect_equal(f$working.correlation, expected, tolerance = 1e-12,
                     label = paste(case[[1]], case[[2]]))
    }
})

test_that("with the same final working correlation, geeglm() gives the same fit with waves and weights", {
    skip_if_not_installed("geepack")
    set.seed(7)
    K <- 80
    d <- data.frame(id = rep(1:K, each = 5), wave = rep(1:5, K))
    d$x <- rnorm(nrow(d))
    d$y <- rbinom(nrow(d), 1, plogis(-0.3 + 0.6 * d$x + rep(rnorm(K, sd = 0.7), each = 5)))
    d$w <- runif(nrow(d), 0.5, 2)
    d <- d[-sample(nrow(d), 60), ]
    for (corstr in c("autoregressive", "unstructured")) {
        f <- suppressWarnings(gee(y ~ x, id = id, data = d, family = binomial, corstr = corstr,
                                  waves = wave, weights = w,
                                  control = gee.control(tol = 1e-12, maxit = 100)))
        # geeglm takes the correlations of each cluster's waves from zcor
        zcor <- geepack::fixed2Zcor(f$working.correlation, d$id, d$wave)
        gp <- suppressWarnings(geepack::geeglm(y ~ x, id = id, data = d, family = binomial,
                                               weights = w, corstr = "fixed", zcor = zcor,
                                               control = geepack::geese.control(epsilon = 1e-14, maxit = 100)))
        expect_equal(coef(f), coef(gp), tolerance = 1e-8, label = corstr)
        expect_equal(unname(f$robust.cov), unname(vcov(gp)), tolerance = 1e-8, label = corstr)
    }
})

test_that("with the same working correlation, statsmodels gives the same negative binomial and Tweedie fits, exchangeable and by time with gaps", {
    py <- inf_statsmodels()
    if (is.null(py))
        skip("python3-statsmodels is not available")
    skip_if_not_installed("MASS")
    skip_if_not_installed("statmod")
    set.seed(11)
    K <- 60
    d <- data.frame(id = rep(1:K, each = 5), wave = rep(1:5, K))
    d$x <- round(rnorm(nrow(d)), 3)
    mu <- exp(0.5 + 0.4 * d$x + rep(rnorm(K, sd = 0.4), each = 5))
    d$y_nb <- MASS::rnegbin(nrow(d), mu, theta = 2)
    # compound Poisson-gamma with power 1.5: Poisson(2 sqrt(mu)) gamma terms
    n_terms <- rpois(nrow(d), 2 * sqrt(mu))
    d$y_tw <- round(rgamma(nrow(d), shape = pmax(n_terms, 1), scale = sqrt(mu) / 2) * (n_terms > 0), 4)
    d <- d[-sample(nrow(d), 50), ]
    families <- list(nb = MASS::negative.binomial(2),
                     tw = statmod::tweedie(var.power = 1.5, link.power = 0))
    csv <- tempfile(fileext = ".csv")
    script <- tempfile(fileext = ".py")
    rfile <- tempfile(fileext = ".csv")
    on.exit(unlink(c(csv, script, rfile)))
    write.csv(d, csv, row.names = FALSE)
    writeLines(c(
        "import sys, numpy as np, pandas as pd, statsmodels.api as sm",
        "from statsmodels.genmod.cov_struct import Exchangeable, Unstructured",
        "d = pd.read_csv(sys.argv[1])",
        "name, alpha = sys.argv[2], float(sys.argv[3])",
        "R = np.loadtxt(sys.argv[4], delimiter=',', ndmin=2)",
        "class FixedExch(Exchangeable):",
        "    def update(self, params):",
        "        self.dep_params = alpha",
        "class FixedByTime(Unstructured):",
        "    def update(self, params):",
        "        self.dep_params = R",
        "fam = {'nb': sm.families.NegativeBinomial(alpha=0.5),",
        "       'tw': sm.families.Tweedie(var_power=1.5, link=sm.families.links.log())}[name]",
        "X = sm.add_constant(d[['x']])",
        "for cs in ('exch', 'time'):",
        "    c = FixedExch() if cs == 'exch' else FixedByTime()",
        "    m = sm.GEE(d['y_' + name], X, groups=d['id'], family=fam, cov_struct=c,",
        "               time=(d['wave'] - 1).astype(int) if cs == 'time' else None)",
        "    if cs == 'time':",
        "        c.dep_params = R",
        "    r = m.fit(maxiter=200, ctol=1e-12)",
        "    print(' '.join(repr(v) for v in np.concatenate([np.asarray(r.params), np.asarray(r.cov_robust).ravel()])))"),
        script)
    control <- gee.control(tol = 1e-12, maxit = 100)
    for (name in names(families)) {
        form <- stats::as.formula(paste0("y_", name, " ~ x"))
        exch <- gee(form, id = id, data = d, family = families[[name]], corstr = "exchangeable",
                    waves = wave, control = control)
        ar <- gee(form, id = id, data = d, family = families[[name]], corstr = "AR",
                  waves = wave, control = control)
        expect_identical(c(exch$engine, ar$engine), c("general", "general"))
        write.table(ar$working.correlation, rfile, sep = ",", row.names = FALSE, col.names = FALSE)
        out <- suppressWarnings(system2(py, c(script, csv, name,
                                              format(exch$working.correlation[1, 2], digits = 17),
                                              rfile), stdout = TRUE, stderr = FALSE))
        sm <- lapply(strsplit(out, " "), as.numeric)
        for (k in 1:2) {
            f <- list(exch, ar)[[k]]
            expect_equal(unname(coef(f)), sm[[k]][1:2], tolerance = 1e-8, label = name)
            expect_equal(unname(f$robust.cov), matrix(sm[[k]][-(1:2)], 2, 2), tolerance = 1e-8,
                         label = name)
        }
    }
})

# ---- downstream methods on fits of the general engine ----------------------------------

test_that("the methods work on a fit with missed visits and weights", {
    d <- gap_panel(21)
    f <- gee(y ~ x, id = id, data = d, family = poisson, corstr = "AR", waves = wave, weights = w)
    expect_identical(f$engine, "general")
    # corrected covariances from the per-cluster pieces, which follow R[w_i, w_i]
    eq <- gee_equations(f, d)
    expect_equal(unname(vcov(f)), unname(eq$robust), tolerance = 1e-6)
    V <- vcov(f, type = c("MD", "KC", "FG", "DF", "jackknife"))
    expect_true(all(vapply(V, function(v) all(is.finite(v)) && all(diag(v) > 0), NA)))
    infl <- gee_influence(f)
    expect_equal(unname(colSums(gee_estfun(f))), rep(0, 2), tolerance = 1e-6)
    expect_length(infl$hat, nrow(d))
    # the cluster-level scores of the qq panel use R[w_i, w_i]
    qq <- panel_data(f, "qq")$points
    r <- standardized_pearson(f)
    gappy <- names(which(tapply(d$wave, d$id, function(w) !identical(w, seq_along(w)))))
    for (i in gappy[1:3]) {
        rows <- which(d$id == as.numeric(i))
        w <- solve(f$working.correlation[d$wave[rows], d$wave[rows], drop = FALSE],
                   rep(1, length(rows)))
        expect_equal(qq$score[qq$cluster == i], sum(r[rows] * w) / sqrt(sum(w)))
    }
    emp <- empirical_correlation(f)
    expect_identical(emp$by, "wave")
    expect_equal(unname(emp$working), unname(f$working.correlation))
    expect_true(sprintf("Converged in %d iterations (general engine)", f$iter) %in%
                capture.output(print(f)))
    expect_true(sprintf("Converged in %d iterations (general engine)", f$iter) %in%
                capture.output(print(summary(f))))
    expect_length(predict(f, newdata = d[1:3, ]), 3L)
    # the score test refits the smaller model with the same waves and weights
    f0 <- gee(y ~ 1, id = id, data = d, family = poisson, corstr = "AR", waves = wave, weights = w)
    score <- anova(f0, f, test = "score")
    expect_true(is.finite(score[2L, "Chisq"]) && score[2L, "Chisq"] > 0)
    structures <- compare_structures(f, structures = c("independence", "exchangeable"),
                                     progress = FALSE)
    expect_s3_class(structures, "gee_structures")
})
