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
