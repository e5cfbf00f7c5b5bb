# Fits of ordinal and nominal responses against their definition: each
# observation is its vector of category indicators with the multinomial
# covariance, the observations of a cluster are joined by Plackett's
# distribution at the global odds ratio, and the estimating equations, the
# covariances and the association are rebuilt here cluster by cluster, in
# plain R, from those definitions alone.

# ---- the definition ---------------------------------------------------------

# The inverse link and its derivative.
def_link <- function(link) switch(link,
    logit = list(F = plogis, f = dlogis),
    probit = list(F = pnorm, f = dnorm),
    cloglog = list(F = function(t) 1 - exp(-exp(t)), f = function(t) exp(t - exp(t))),
    cauchit = list(F = pcauchy, f = dcauchy))

# Joint probability of two indicators of means a, b at odds ratio psi.
def_p11 <- function(a, b, psi) {
    if (psi == 1) return(a * b)
    s <- 1 + (a + b) * (psi - 1)
    (s - sqrt(s^2 + 4 * psi * (1 - psi) * a * b)) / (2 * (psi - 1))
}

# Indicators, means and d mean / d theta of one observation (x its
# covariates without intercept for ordinal, with it for nominal).
def_obs <- function(theta, x, yk, type, link, q) {
    if (type == "ordinal") {
        zeta <- theta[seq_len(q)]
        beta <- theta[-seq_len(q)]
        eta <- zeta - sum(x * beta)
        lk <- def_link(link)
        mu <- lk$F(eta)
        D <- t(vapply(seq_len(q), function(k)
            lk$f(eta[k]) * c(as.numeric(seq_len(q) == k), -x), numeric(length(theta))))
        list(y = as.numeric(yk <= seq_len(q)), mu = mu, D = D,
             within = outer(mu, mu, pmin) - outer(mu, mu))
    } else {
        B <- matrix(theta, ncol = q)        # column k: beta of category k + 1
        ex <- exp(drop(x %*% B))
        mu <- ex / (1 + sum(ex))
        J <- diag(mu, q) - outer(mu, mu)   # d mu / d eta
        D <- J %*% kronecker(diag(q), t(x))
        list(y = as.numeric(yk == seq_len(q) + 1L), mu = mu, D = D,
             within = J)
    }
}

# The pieces of every cluster at theta: list of U_i, H_i. `psi_of(s, t)` is
# the odds ratio of the observations at visits s and t; w the prior weights.
def_clusters <- function(theta, d, X, type, link, psi_of, w = rep(1, nrow(d))) {
    q <- nlevels(d$y) - 1L
    lapply(split(seq_len(nrow(d)), factor(d$id, unique(d$id))), function(rows) {
        rows <- rows[w[rows] > 0]
        obs <- lapply(rows, function(r) def_obs(theta, X[r, ], as.integer(d$y[r]), type, link, q))
        m <- length(rows)
        n <- m * q
        V <- matrix(0, n, n)
        for (j in seq_len(m)) for (k in seq_len(m)) {
            at_j <- (j - 1L) * q + seq_len(q)
            at_k <- (k - 1L) * q + seq_len(q)
            V[at_j, at_k] <- if (j == k) obs[[j]]$within else {
                psi <- psi_of(d$wave[rows[j]], d$wave[rows[k]])
                outer(obs[[j]]$mu, obs[[k]]$mu, Vectorize(function(a, b) def_p11(a, b, psi))) -
                    outer(obs[[j]]$mu, obs[[k]]$mu)
            }
            V[at_j, at_k] <- V[at_j, at_k] / sqrt(w[rows[j]] * w[rows[k]])
        }
        D <- do.call(rbind, lapply(obs, `[[`, "D"))
        e <- unlist(lapply(obs, function(o) o$y - o$mu))
        Vi <- solve(V)
        list(U = drop(crossprod(D, Vi %*% e)), H = crossprod(D, Vi %*% D))
    })
}

def_sums <- function(pieces) {
    U <- t(vapply(pieces, `[[`, numeric(length(pieces[[1L]]$U)), "U"))
    H <- Reduce(`+`, lapply(pieces, `[[`, "H"))
    Hi <- solve(H)
    list(U = U, score = colSums(U), H = H, naive = Hi, robust = Hi %*% crossprod(U) %*% Hi)
}

# The score relative to the size of its terms.
relative_score <- function(s) max(abs(s$score)) / max(abs(s$U))

# Fisher scoring on the definition's equations, from theta.
def_polish <- function(theta, d, X, type, link, steps = 8L) {
    for (i in seq_len(steps)) {
        s <- def_sums(def_clusters(theta, d, X, type, link, function(a, b) 1))
        theta <- theta + drop(solve(s$H, s$score))
    }
    theta
}

# ---- data ---------------------------------------------------------------------

# Small ordinal data: 60 clusters of up to 3 visits (some missed), a
# cluster effect, two covariates.
make_ordinal_data <- function(seed = 11, K = 60, levels = c("A", "B", "C", "D")) {
    set.seed(seed)
    d <- data.frame(id = rep(seq_len(K), each = 3), wave = rep(1:3, K))
    d$x <- round(rnorm(nrow(d)), 3)
    d$g <- rbinom(nrow(d), 1, 0.5)
    lat <- 0.7 * d$x - 0.6 * d$g + rep(rnorm(K, 0, 1.2), each = 3) + rlogis(nrow(d))
    cuts <- qlogis(seq_len(length(levels) - 1L) / length(levels)) * 1.5
    d$y <- factor(levels[findInterval(lat, cuts) + 1L], levels = levels, ordered = TRUE)
    d[-c(5, 17, 18, 40, 77, 101, 150), ]
}

make_nominal_data <- function(seed = 12, K = 70) {
    set.seed(seed)
    d <- data.frame(id = rep(seq_len(K), each = 3), wave = rep(1:3, K))
    d$x <- round(rnorm(nrow(d)), 3)
    u <- rep(rnorm(K, 0, 0.7), each = 3)
    eta <- cbind(0, 0.3 + 0.8 * d$x + u, -0.2 - 0.5 * d$x - u)
    p <- exp(eta) / rowSums(exp(eta))
    d$y <- factor(c("a", "b", "c")[apply(p, 1, function(pr) sample(3, 1, prob = pr))])
    d[-c(4, 30, 31, 99), ]
}

psi_by_pair <- function(fit) {
    par <- fit$association$parameters
    function(s, t) {
        if (fit$corstr %in% c("exchangeable", "fixed")) return(exp(par[[1L]]))
        lo <- min(s, t); hi <- max(s, t)
        exp(par[[sprintf("waves %d %d", lo, hi)]])
    }
}

# ---- independence: the likelihood fits -----------------------------------------

test_that("independence ordinal fits solve polr's likelihood equations for every link", {
    skip_if_not_installed("MASS")
    d <- make_ordinal_data()
    X <- cbind(x = d$x, g = d$g)
    for (link in c("logit", "probit", "cloglog", "cauchit")) {
        fit <- gee(y ~ x + g, id = id, data = d, family = ordinal(link),
                   control = gee.control(tol = 1e-10))
        method <- if (link == "logit") "logistic" else link
        p <- MASS::polr(y ~ x + g, data = d, method = method, Hess = TRUE,
                         control = list(reltol = 1e-14, maxit = 1000))
        theta_p <- c(p$zeta, p$coefficients)
        expect_identical(names(coef(fit)), c("A|B", "B|C", "C|D", "x", "g"))
        # polr's optimizer stops early under the cauchit link (a flat
        # likelihood); the polished estimates show both reach the same root
        near <- if (link == "cauchit") 1e-2 else 1e-4
        expect_equal(unname(coef(fit)), unname(theta_p), tolerance = near, label = link)
        polished <- def_polish(theta_p, d, X, "ordinal", link)
        expect_equal(unname(coef(fit)), unname(polished), tolerance = 1e-8, label = link)
        s <- def_sums(def_clusters(coef(fit), d, X, "ordinal", link, function(a, b) 1))
        expect_lt(relative_score(s), 1e-8)
        expect_equal(unname(vcov(fit)), unname(s$robust), tolerance = 1e-8, label = link)
        expect_equal(unname(vcov(fit, type = "naive")), unname(s$naive), tolerance = 1e-8,
                     label = link)
        # the naive covariance is the inverse expected information, as polr's
        # vcov is the inverse observed one: close, not equal, off the canonical link
        expect_equal(unname(sqrt(diag(vcov(fit, type = "naive")))),
                     unname(sqrt(diag(vcov(p))))[c(3:5, 1:2)], tolerance = 0.05, label = link)
        expect_equal(fit$fitted.values, p$fitted.values, tolerance = near, ignore_attr = TRUE)
    }
})

test_that("an independence nominal fit solves multinom's likelihood equations", {
    skip_if_not_installed("nnet")
    d <- make_nominal_data()
    X <- cbind("(Intercept)" = 1, x = d$x)
    fit <- gee(y ~ x, id = id, data = d, family = nominal(), control = gee.control(tol = 1e-10))
    mm <- nnet::multinom(y ~ x, data = d, trace = FALSE, reltol = 1e-14)
    expect_identical(names(coef(fit)), c("b:(Intercept)", "b:x", "c:(Intercept)", "c:x"))
    expect_identical(names(coef(fit)), colnames(vcov(mm)))
    theta_m <- as.vector(t(coef(mm)))
    expect_equal(unname(coef(fit)), theta_m, tolerance = 1e-4)
    polished <- def_polish(theta_m, d, X, "nominal", "logit")
    expect_equal(unname(coef(fit)), polished, tolerance = 1e-8)
    s <- def_sums(def_clusters(coef(fit), d, X, "nominal", "logit", function(a, b) 1))
    expect_lt(relative_score(s), 1e-8)
    expect_equal(unname(vcov(fit)), unname(s$robust), tolerance = 1e-8)
    # the likelihood's information at the canonical link: multinom's vcov
    expect_equal(unname(vcov(fit, type = "naive")), unname(vcov(mm)), tolerance = 1e-4)
    expect_equal(unname(fit$fitted.values), unname(fitted(mm)), tolerance = 1e-5)
})

# ---- global odds ratios --------------------------------------------------------

# The pooled log odds ratio of 2 x 2 tables (rows n11, n10, n01, n00),
# weighted by the inverse of each table's variance.
def_pooled <- function(tab) {
    w <- 1 / rowSums(1 / tab)
    sum(w * log(tab[, 1] * tab[, 4] / (tab[, 2] * tab[, 3]))) / sum(w)
}

# The association's equation from its definition: for every pair of
# observations of a cluster (earlier, later by wave) and every pair of cut
# points (a, b), b <= a, the table of the later's indicator a and the
# earlier's indicator b, observed and expected at the fit; returns the pooled
# log odds ratios of both for each group of tables (one group, or one per
# pair of waves).
def_association <- function(fit, d, X, by_pair = FALSE) {
    type <- fit$categorical$type
    q <- fit$categorical$q
    theta <- coef(fit)
    psi_of <- psi_by_pair(fit)
    cuts <- which(upper.tri(diag(q), diag = TRUE), arr.ind = TRUE)   # row b <= col a
    obs_tab <- exp_tab <- list()
    for (rows in split(seq_len(nrow(d)), d$id)) {
        rows <- rows[order(d$wave[rows])]
        if (length(rows) < 2L) next
        o <- lapply(rows, function(r) def_obs(theta, X[r, ], as.integer(d$y[r]), type,
                                             fit$categorical$link, q))
        for (late in 2:length(rows)) for (early in seq_len(late - 1L)) {
            g <- if (by_pair) paste(d$wave[rows[early]], d$wave[rows[late]]) else "all"
            psi <- psi_of(d$wave[rows[early]], d$wave[rows[late]])
            for (t in seq_len(nrow(cuts))) {
                a <- cuts[t, 2L]; b <- cuts[t, 1L]
                ya <- o[[late]]$y[a]; yb <- o[[early]]$y[b]
                ma <- o[[late]]$mu[a]; mb <- o[[early]]$mu[b]
                p11 <- def_p11(ma, mb, psi)
                key <- paste(g, t)
                obs_tab[[key]] <- (if (is.null(obs_tab[[key]])) 0 else obs_tab[[key]]) +
                    c(ya * yb, ya * (1 - yb), (1 - ya) * yb, (1 - ya) * (1 - yb))
                exp_tab[[key]] <- (if (is.null(exp_tab[[key]])) 0 else exp_tab[[key]]) +
                    c(p11, ma - p11, mb - p11, 1 - ma - mb + p11)
            }
        }
    }
    groups <- sub(" [0-9]+$", "", names(obs_tab))
    sapply(split(names(obs_tab), groups), function(keys) {
        keys <- keys[vapply(keys, function(k) all(obs_tab[[k]] > 0), NA)]
        c(observed = def_pooled(do.call(rbind, obs_tab[keys])),
          expected = def_pooled(do.call(rbind, exp_tab[keys])))
    })
}

test_that("exchangeable and unstructured global odds ratios solve their equations, with the sandwich of the definition", {
    d <- make_ordinal_data()
    X <- cbind(x = d$x, g = d$g)
    for (case in list(list(corstr = "exchangeable", link = "logit"),
                      list(corstr = "unstructured", link = "probit"))) {
        fit <- gee(y ~ x + g, id = id, data = d, family = ordinal(case$link), waves = wave,
                   corstr = case$corstr, control = gee.control(tol = 1e-10, maxit = 100))
        label <- case$corstr
        par <- fit$association$parameters
        expect_length(par, if (case$corstr == "exchangeable") 1L else 3L)
        if (case$corstr == "unstructured")
            expect_identical(names(par), c("waves 1 2", "waves 1 3", "waves 2 3"))
        # a clear positive association in these data
        expect_true(all(par > 0.1), label = label)
        pieces <- def_clusters(coef(fit), d, X, "ordinal", case$link, psi_by_pair(fit))
        s <- def_sums(pieces)
        expect_lt(relative_score(s), 1e-8)
        expect_equal(unname(vcov(fit)), unname(s$robust), tolerance = 1e-8, label = label)
        expect_equal(unname(vcov(fit, type = "naive")), unname(s$naive), tolerance = 1e-8,
                     label = label)
        # the deletion covariances from the clusters' pieces: d_i = (H - H_i)^{-1} U_i
        dels <- vapply(seq_along(pieces), function(i)
            solve(s$H - pieces[[i]]$H, pieces[[i]]$U), numeric(ncol(s$U)))
        expect_equal(unname(vcov(fit, type = "MD")), unname(tcrossprod(dels)), tolerance = 1e-8,
                     label = label)
        # the model's pooled odds ratio at the estimates is the data's
        L <- def_association(fit, d, X, by_pair = case$corstr == "unstructured")
        expect_equal(unname(L["expected", ]), unname(L["observed", ]), tolerance = 1e-7,
                     label = label)
        if (case$corstr == "unstructured")
            expect_identical(colnames(L), c("1 2", "1 3", "2 3"))
    }
})

test_that("a fixed odds ratio and prior weights enter the working covariance as defined", {
    d <- make_ordinal_data(seed = 5)
    d$w <- rep(c(1, 2, 0.5), length.out = nrow(d))
    X <- cbind(x = d$x)
    fit <- gee(y ~ x, id = id, data = d, family = ordinal(odds.ratio = 3), corstr = "fixed",
               weights = w, waves = wave, control = gee.control(tol = 1e-10))
    expect_equal(fit$association$parameters, c("log odds ratio" = log(3)))
    s <- def_sums(def_clusters(coef(fit), d, X, "ordinal", "logit", function(a, b) 3, w = d$w))
    expect_lt(relative_score(s), 1e-8)
    expect_equal(unname(vcov(fit)), unname(s$robust), tolerance = 1e-8)
    # weights 0 leave observations out as if they were missed
    d$w[c(2, 9, 20)] <- 0
    fit0 <- gee(y ~ x, id = id, data = d, family = ordinal(), corstr = "exchangeable",
                weights = w, waves = wave, control = gee.control(tol = 1e-10))
    drop <- gee(y ~ x, id = id, data = d[d$w > 0, ], family = ordinal(), corstr = "exchangeable",
                weights = w, waves = wave, control = gee.control(tol = 1e-10))
    expect_equal(coef(fit0), coef(drop), tolerance = 1e-10)
    expect_equal(vcov(fit0), vcov(drop), tolerance = 1e-10)
    expect_identical(nobs(fit0), nrow(d) - 3L)
})

test_that("an exchangeable nominal fit solves its equations with the definition's covariance", {
    d <- make_nominal_data()
    X <- cbind("(Intercept)" = 1, x = d$x)
    fit <- gee(y ~ x, id = id, data = d, family = nominal(), corstr = "exchangeable",
               waves = wave, control = gee.control(tol = 1e-10, maxit = 100))
    s <- def_sums(def_clusters(coef(fit), d, X, "nominal", "logit", psi_by_pair(fit)))
    expect_lt(relative_score(s), 1e-8)
    expect_equal(unname(vcov(fit)), unname(s$robust), tolerance = 1e-8)
    L <- def_association(fit, d, X)
    expect_equal(L["expected", 1L], L["observed", 1L], tolerance = 1e-7)
})

test_that("the odds ratio settles even when the coefficients do not move", {
    # thresholds only: the start values are the estimates already, and the
    # iterations go on until the association's equation holds
    d <- make_ordinal_data(seed = 8)
    fit <- gee(y ~ 1, id = id, data = d, family = ordinal(), corstr = "exchangeable", waves = wave)
    expect_gt(fit$iter, 1L)
    L <- def_association(fit, d, matrix(0, nrow(d), 0))
    expect_equal(L["expected", 1L], L["observed", 1L], tolerance = 1e-6)
})
