# Alternating logistic regressions (corstr = "alr"): the fit rebuilt from the
# definitions cluster by cluster, a log odds ratio that is known, and the
# refusals.

# P(Y_j = 1, Y_k = 1) of a 2 x 2 table with margins a, b and odds ratio psi,
# the root in (max(0, a + b - 1), min(a, b)) of
# nu (1 - a - b + nu) = psi (a - nu)(b - nu), by bisection.
alr_ref_nu <- function(a, b, psi) {
    f <- function(nu) nu * (1 - a - b + nu) - psi * (a - nu) * (b - nu)
    uniroot(f, c(max(0, a + b - 1), min(a, b)), tol = 1e-14)$root
}

# Clusters of two binary responses drawn from their joint distribution:
# margins from the logistic model, log odds ratio lor (one per cluster).
alr_pairs_data <- function(K, lor, seed) {
    set.seed(seed)
    x <- rnorm(2 * K)
    mu <- plogis(-0.2 + 0.6 * x)
    a <- mu[c(TRUE, FALSE)]
    b <- mu[c(FALSE, TRUE)]
    lor <- rep_len(lor, K)
    nu <- vapply(seq_len(K), function(i) alr_ref_nu(a[i], b[i], exp(lor[i])), 0)
    cells <- cbind(nu, a - nu, b - nu, 1 - a - b + nu)
    cell <- apply(cells, 1L, function(pr) sample.int(4L, 1L, prob = pr))
    y <- as.vector(rbind(cell %in% c(1L, 2L), cell %in% c(1L, 3L))) + 0
    data.frame(id = rep(seq_len(K), each = 2), x = x, y = y)
}

# A small fixture of clusters of 2 to 4 rows with a pair covariate.
alr_small <- function(seed = 11, K = 60) {
    set.seed(seed)
    n <- sample(2:4, K, replace = TRUE)
    d <- data.frame(id = rep(seq_len(K), n), day = sequence(n) + runif(sum(n), 0, 3))
    d$x <- rnorm(nrow(d))
    d$hh <- ave(d$day, d$id, FUN = function(v) rep(1:2, length.out = length(v)))
    d$y <- rbinom(nrow(d), 1, plogis(0.2 + 0.8 * d$x + rep(rnorm(K, 0, 1.2), n)))
    d
}

# The fit's working covariance of each cluster from the definition, and
# its mean equations: U_i = D_i' V_i^{-1} (y_i - mu_i), H_i = D_i' V_i^{-1} D_i.
alr_ref_clusters <- function(fit, d, z_of) {
    X <- model.matrix(fit)
    mu <- fitted(fit)
    gamma <- fit$association$parameters
    lapply(split(seq_len(nrow(d)), d$id), function(r) {
        n <- length(r)
        V <- diag(mu[r] * (1 - mu[r]), n)
        if (n > 1) for (j in 1:(n - 1)) for (k in (j + 1):n) {
            psi <- exp(sum(z_of(d[r[j], ], d[r[k], ]) * gamma))
            V[j, k] <- V[k, j] <- alr_ref_nu(mu[r[j]], mu[r[k]], psi) - mu[r[j]] * mu[r[k]]
        }
        D <- X[r, , drop = FALSE] * (mu[r] * (1 - mu[r]))
        list(U = crossprod(D, solve(V, d$y[r] - mu[r])), H = crossprod(D, solve(V, D)))
    })
}

test_that("Plackett's formula gives the table with the odds ratio, near 1 and far from it", {
    plackett <- asNamespace("gee")$plackett_nu
    grid <- expand.grid(a = c(0.02, 0.3, 0.5, 0.93), b = c(0.05, 0.5, 0.97),
                        psi = c(1e-4, 0.2, 1 - 1e-9, 1, 1 + 1e-9, 3, 5e3))
    nu <- plackett(grid$a, grid$b, grid$psi)
    ref <- mapply(alr_ref_nu, grid$a, grid$b, grid$psi)
    expect_equal(nu, ref, tolerance = 1e-9)
    at_one <- grid$psi == 1
    expect_equal(nu[at_one], grid$a[at_one] * grid$b[at_one], tolerance = 1e-15)
})

test_that("an ALR fit solves its mean and pairwise equations, rebuilt cluster by cluster", {
    d <- alr_small()
    fit <- gee(y ~ x, id = id, data = d, family = binomial, corstr = "alr",
               pairs = ~ same(hh) + gap(day), control = gee.control(tol = 1e-12, maxit = 200))
    expect_true(fit$converged)
    expect_identical(names(fit$association$parameters), c("(Intercept)", "same(hh)", "gap(day)"))
    z_of <- function(r1, r2) c(1, r1$hh == r2$hh, abs(r1$day - r2$day))
    cl <- alr_ref_clusters(fit, d, z_of)
    U <- t(vapply(cl, function(c) drop(c$U), numeric(2)))
    H <- Reduce(`+`, lapply(cl, `[[`, "H"))
    # the final pass is at the association of the last iteration
    expect_equal(unname(colSums(U)), c(0, 0), tolerance = 1e-8)
    expect_equal(unname(vcov(fit)), unname(solve(H) %*% crossprod(U) %*% solve(H)),
                 tolerance = 1e-9)
    expect_equal(unname(fit$cluster.scores), unname(U), tolerance = 1e-9)
    # the pairwise logistic regression with offsets, every ordered pair, as glm
    mu <- fitted(fit)
    gamma <- fit$association$parameters
    rows <- do.call(rbind, lapply(split(seq_len(nrow(d)), d$id), function(r) {
        pr <- expand.grid(j = r, k = r)
        pr[pr$j != pr$k, ]
    }))
    z <- t(mapply(function(j, k) z_of(d[j, ], d[k, ]), rows$j, rows$k))
    nu <- mapply(function(j, k) alr_ref_nu(mu[j], mu[k], exp(sum(z_of(d[j, ], d[k, ]) * gamma))),
                 rows$j, rows$k)
    off <- log((mu[rows$j] - nu) / (1 - mu[rows$j] - mu[rows$k] + nu))
    g <- glm.fit(z * d$y[rows$k], d$y[rows$j], offset = off, family = binomial())
    expect_equal(unname(g$coefficients), unname(gamma), tolerance = 1e-7)
})

test_that("ALR recovers a known log odds ratio, with its sign, and one that varies with a pair covariate", {
    d <- alr_pairs_data(600, 1.2, seed = 5)
    fit <- gee(y ~ x, id = id, data = d, family = binomial, corstr = "alr")
    a <- association_table(fit)
    expect_lt(abs(a$estimate - 1.2), 0.35)
    expect_lt(a$std.error, 0.3)
    expect_equal(unname(coef(fit)), c(-0.2, 0.6), tolerance = 0.2)
    # the odds ratio is higher within a household: log OR 0.2 apart, 1.6 together
    hh <- rep(0:1, length.out = 600)
    d2 <- alr_pairs_data(600, 0.2 + 1.4 * hh, seed = 6)
    d2$house <- rep(seq_len(600), each = 2) * 10 + c(rbind(rep(0, 600), 1 - hh))
    fit2 <- gee(y ~ x, id = id, data = d2, family = binomial, corstr = "alr",
                pairs = ~ same(house))
    est <- fit2$association$parameters
    expect_lt(abs(est[["(Intercept)"]] - 0.2), 0.45)
    expect_lt(abs(est[["same(house)"]] - 1.4), 0.6)
})

test_that("every covariance type, predict, QIC and Wald tests work on an ALR fit", {
    d <- alr_small(seed = 12)
    fit <- gee(y ~ x, id = id, data = d, family = binomial, corstr = "alr")
    for (type in c("robust", "naive", "MD", "KC", "FG", "DF", "jackknife")) {
        V <- vcov(fit, type = type)
        expect_true(all(is.finite(V)) && all(diag(V) > 0), label = type)
    }
    # the scale of binary responses is fixed at 1: the naive covariance is H^{-1}
    expect_equal(vcov(fit, type = "naive"), solve(fit$information), tolerance = 1e-10)
    expect_equal(unname(predict(fit, newdata = d[1:3, ], type = "response")),
                 unname(fitted(fit)[1:3]), tolerance = 1e-12)
    expect_true(is.finite(QIC(fit)[["QIC"]]))
    small <- gee(y ~ 1, id = id, data = d, family = binomial, corstr = "alr")
    wald <- anova(small, fit)
    expect_equal(wald[2L, "Chisq"], unname(coef(fit)[2]^2 / vcov(fit)[2, 2]), tolerance = 1e-10)
    expect_error(anova(small, fit, test = "score"),
                 "score tests evaluate the estimating functions at the fit without the tested terms, which a fit with corstr = \"alr\" does not rebuild: use test = \"Wald\"",
                 fixed = TRUE)
})

test_that("summary shows the association table and confint gives its intervals", {
    d <- alr_small(seed = 13)
    fit <- gee(y ~ x, id = id, data = d, family = binomial, corstr = "alr", pairs = ~ same(hh))
    s <- summary(fit)
    a <- association_table(fit)
    expect_identical(rownames(s$association), c("(Intercept)", "same(hh)"))
    expect_equal(unname(s$association[, "Robust S.E."]), a$std.error)
    out <- capture.output(print(s))
    expect_true("Association (robust standard errors from the stacked estimating equations):" %in% out)
    ci <- confint(fit, parm = "association", level = 0.9)
    expect_equal(unname(ci[, 1]), unname(a$estimate - qnorm(0.95) * a$std.error))
    expect_identical(colnames(ci), c("5 %", "95 %"))
    expect_error(confint(fit, parm = "association", type = "KC"),
                 "confint(parm = \"association\") gives normal intervals from the robust (sandwich) standard errors of the association only: leave 'type' and 'reference' at their defaults",
                 fixed = TRUE)
})

test_that("ALR refuses what it cannot model, with messages that say why", {
    d <- alr_small(seed = 14)
    d$count <- d$y + rbinom(nrow(d), 1, 0.5)
    d$w <- 2
    d$single <- seq_len(nrow(d))
    d$hh2 <- d$hh
    cases <- list(
        list(quote(gee(count ~ x, id = id, data = d, family = poisson, corstr = "alr")),
             "corstr = \"alr\" models binary responses by their pairwise odds ratios: use family = binomial (any link), not poisson"),
        list(quote(gee(cbind(count, 2 - count) ~ x, id = id, data = d, family = binomial, corstr = "alr")),
             "corstr = \"alr\" models binary responses: the response must be 0 or 1 (a factor or logical with two values), one trial per row, not proportions of several trials"),
        list(quote(gee(y ~ x, id = id, data = d, family = binomial, corstr = "alr", weights = w)),
             "corstr = \"alr\" models binary responses, one trial per row: the prior weights must be 1 (or 0 to leave a row out)"),
        list(quote(gee(y ~ x, id = id, data = d, family = binomial, corstr = "alr", scale = 2)),
             "argument 'scale': corstr = \"alr\" fixes the scale at 1, the variance mu (1 - mu) of binary responses; leave 'scale' out"),
        list(quote(gee(y ~ x, id = id, data = d, family = binomial, corstr = "alr", pairs = ~ same(room))),
             "argument 'pairs': the term 'same(room)' refers to 'room', which is not a variable of 'data'"),
        list(quote(gee(y ~ x, id = id, data = d, family = binomial, corstr = "alr", pairs = ~ hh)),
             "argument 'pairs': the term 'hh' is not a pair covariate; write same(v) (1 when the two rows share the value of v) or gap(v) (|v_j - v_k| of a numeric v), with v a variable of 'data'"),
        list(quote(gee(y ~ x, id = id, data = d, family = binomial, corstr = "alr", pairs = y ~ 1)),
             "argument 'pairs' must be a one-sided formula of pair covariates, such as ~ 1 or ~ same(household) + gap(day)"),
        list(quote(gee(y ~ x, id = id, data = d, family = binomial, corstr = "alr", pairs = ~ 0)),
             "argument 'pairs' has no terms: the log odds ratio needs at least an intercept (~ 1)"),
        list(quote(gee(y ~ x, id = id, data = d, family = binomial, corstr = "exchangeable", pairs = ~ same(hh))),
             "argument 'pairs' is read only by corstr = \"alr\", whose log odds ratios it models; it is not read by corstr = \"exchangeable\""),
        list(quote(gee(y ~ x, id = single, data = d, family = binomial, corstr = "alr")),
             "corstr = \"alr\" estimates the odds ratios of pairs of rows of a cluster, but every cluster has a single row: use corstr = \"independence\""),
        list(quote(gee(y ~ x, id = id, data = d, family = binomial, corstr = "alr", pairs = ~ same(hh) + same(hh2))),
             "corstr = \"alr\": the log odds ratio model ((Intercept), same(hh), same(hh2)) is not identified by these data: its information over the pairs of rows is singular (a pair covariate that does not vary over the pairs with a response of 1, or too few such pairs)"),
        list(quote(gee(y ~ x, id = id, data = d, family = binomial, corstr = "alr",
                       control = gee.control(engine = "compiled"))),
             "gee.control(engine = \"compiled\") cannot fit this model: corstr = \"alr\" builds each cluster's working correlation from its own rows, which only the general engine does; use engine = \"auto\" or \"general\""))
    for (case in cases)
        expect_error(eval(case[[1L]]), case[[2L]], fixed = TRUE, label = deparse(case[[1L]])[1L])
})

test_that("log odds ratios that diverge stop with the bound they reached", {
    # every pair concordant: the odds ratio grows without bound
    d <- data.frame(id = rep(1:40, each = 3), x = rep(c(-1, 0, 1), 40))
    d$y <- rep(rep(0:1, 20), each = 3)
    expect_error(gee(y ~ x, id = id, data = d, family = binomial, corstr = "alr",
                     control = gee.control(maxit = 200)),
                 "corstr = \"alr\": at the log odds ratios ((Intercept) = 38.41) a pair's probability P(Y_j = 1, Y_k = 1) from Plackett's formula is at the bound of its range given the two means, so the pairwise logistic regression has no finite offset: the odds ratios or the means are diverging; try a simpler 'pairs' formula or mean model",
                 fixed = TRUE)
})

test_that("compare_structures takes ALR for binary responses, and the correlation displays say why they do not apply", {
    d <- alr_small(seed = 16)
    fit <- gee(y ~ x, id = id, data = d, family = binomial, corstr = "exchangeable")
    cs <- compare_structures(fit, structures = c("exchangeable", "alr"))
    alr <- gee(y ~ x, id = id, data = d, family = binomial, corstr = "alr")
    expect_equal(cs["alr", "QIC"], QIC(alr)[["QIC"]], tolerance = 1e-10)
    expect_true("alr" %in% rownames(compare_structures(fit)))
    # the pair covariates of an ALR fit are dropped for the other structures
    alr2 <- gee(y ~ x, id = id, data = d, family = binomial, corstr = "alr", pairs = ~ gap(day))
    expect_true(all(c("independence", "exchangeable") %in% rownames(compare_structures(alr2))))
    expect_error(empirical_correlation(alr),
                 "empirical_correlation() sets the correlations of the residuals against the working correlation, which corstr = \"alr\" does not model: its association is the pairwise log odds ratio, whose estimates and standard errors association_table() gives",
                 fixed = TRUE)
})

test_that("the pair covariates follow the rows through na.action, waves and rows of weight 0", {
    d <- alr_small(seed = 17)
    d$wave <- ave(d$day, d$id, FUN = seq_along)
    ref <- gee(y ~ x, id = id, data = d[-c(5, 9), ], family = binomial, corstr = "alr",
               pairs = ~ same(hh) + gap(day), control = gee.control(tol = 1e-10))
    # a missing pair variable drops its row, as any variable of the model
    d_na <- d
    d_na$day[5] <- NA
    d_na$hh[9] <- NA
    fit_na <- gee(y ~ x, id = id, data = d_na, family = binomial, corstr = "alr",
                  pairs = ~ same(hh) + gap(day), control = gee.control(tol = 1e-10))
    expect_equal(coef(fit_na), coef(ref), tolerance = 1e-10)
    expect_equal(fit_na$association$parameters, ref$association$parameters, tolerance = 1e-10)
    # rows of weight 0 are left out of every pair
    w <- rep(1, nrow(d))
    w[c(5, 9)] <- 0
    fit_w <- gee(y ~ x, id = id, data = d, weights = w, family = binomial, corstr = "alr",
                 pairs = ~ same(hh) + gap(day), control = gee.control(tol = 1e-10))
    expect_equal(unname(coef(fit_w)), unname(coef(ref)), tolerance = 1e-10)
    expect_equal(fit_w$association$parameters, ref$association$parameters, tolerance = 1e-10)
    # rows given out of order within their clusters, put in order by waves
    set.seed(3)
    shuffled <- d[-c(5, 9), ]
    shuffled <- shuffled[order(shuffled$id, runif(nrow(shuffled))), ]
    fit_s <- gee(y ~ x, id = id, data = shuffled, waves = wave, family = binomial,
                 corstr = "alr", pairs = ~ same(hh) + gap(day), control = gee.control(tol = 1e-10))
    expect_equal(fit_s$association$parameters, ref$association$parameters, tolerance = 1e-10)
    expect_equal(association_table(fit_s), association_table(ref), tolerance = 1e-6)
})
