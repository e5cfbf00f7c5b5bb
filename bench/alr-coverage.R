# Alternating logistic regressions on data whose log odds ratios are known:
# the mean estimate of each parameter, its empirical standard deviation, the
# mean robust standard error and the coverage of the 95% normal intervals,
# over replicates.
#
#   Rscript bench/alr-coverage.R [replicates]      (default 200)
#
# Each replicate draws K = 200 clusters of 4 binary responses with
# logit P(Y_ij = 1) = -0.2 + 0.6 x_ij, x_ij uniform on (-1, 1), and the
# pairwise odds ratios of the scenario:
#   A  exchangeable:   log OR = 1                           (pairs = ~ 1)
#   B  households:     log OR = 0.3 + 1.0 same(household),  rows 1-2 and
#                      3-4 of a cluster share a household   (pairs = ~ same(household))
# The responses of a cluster are drawn from the conditional linear family
# (Qaqish, Biometrika 2003): Y_1 ~ Bernoulli(mu_1), and
#   P(Y_k = 1 | y_1..y_{k-1}) = mu_k + b_k' (y_{1:k-1} - mu_{1:k-1}),
#   b_k = V[1:k-1, 1:k-1]^{-1} V[1:k-1, k],
# with V the covariance of the binary vector whose pairwise P(Y_j = 1,
# Y_k = 1) come from the odds ratios by Plackett's formula: the draws have
# exactly these means and pairwise odds ratios whenever every conditional
# probability is in [0, 1] (checked; the script stops otherwise).
args <- commandArgs(trailingOnly = TRUE)
reps <- if (length(args)) as.integer(args[1L]) else 200L
library(gee, lib.loc = "lib")

plackett <- function(a, b, psi) {
    if (abs(psi - 1) < 1e-12)
        return(a * b)
    B <- 1 + (a + b) * (psi - 1)
    (B - sqrt(B^2 + 4 * psi * (1 - psi) * a * b)) / (2 * (psi - 1))
}

draw_cluster <- function(mu, lor) {
    n <- length(mu)
    V <- diag(mu * (1 - mu))
    for (j in 1:(n - 1)) for (k in (j + 1):n)
        V[j, k] <- V[k, j] <- plackett(mu[j], mu[k], exp(lor[j, k])) - mu[j] * mu[k]
    y <- numeric(n)
    y[1] <- rbinom(1, 1, mu[1])
    for (k in 2:n) {
        prev <- seq_len(k - 1)
        b <- solve(V[prev, prev, drop = FALSE], V[prev, k])
        p <- mu[k] + sum(b * (y[prev] - mu[prev]))
        if (p < 0 || p > 1)
            stop("a conditional probability left [0, 1]: the scenario is not reproducible by the conditional linear family")
        y[k] <- rbinom(1, 1, p)
    }
    y
}

simulate <- function(K, gamma, household) {
    n <- 4
    hh <- c(1, 1, 2, 2)
    lor <- gamma[1] + (if (household) gamma[2] else 0) * outer(hh, hh, "==")
    x <- runif(K * n, -1, 1)
    mu <- plogis(-0.2 + 0.6 * x)
    y <- unlist(lapply(seq_len(K), function(i) draw_cluster(mu[(i - 1) * n + 1:n], lor)))
    data.frame(id = rep(seq_len(K), each = n), x = x, y = y, household = rep(hh, K))
}

run <- function(label, gamma, household) {
    truth <- c(x = 0.6, gamma)
    est <- se <- matrix(NA_real_, reps, length(truth))
    set.seed(20261217)
    started <- Sys.time()
    for (r in seq_len(reps)) {
        d <- simulate(200, gamma, household)
        fit <- gee(y ~ x, id = id, data = d, family = binomial, corstr = "alr",
                   pairs = if (household) ~ same(household) else ~ 1)
        a <- association_table(fit)
        est[r, ] <- c(coef(fit)[["x"]], a$estimate)
        se[r, ] <- c(sqrt(vcov(fit)["x", "x"]), a$std.error)
    }
    cover <- colMeans(abs(est - rep(truth, each = reps)) <= qnorm(0.975) * se)
    names <- c("x", if (household) c("log OR (Intercept)", "log OR same(household)")
                    else "log OR (Intercept)")
    cat(sprintf("\nScenario %s: %d replicates of 200 clusters of 4 (%.0f s)\n", label, reps,
                as.numeric(difftime(Sys.time(), started, units = "secs"))))
    print(data.frame(parameter = names, truth = truth, mean.estimate = colMeans(est),
                     sd.estimate = apply(est, 2, sd), mean.robust.se = colMeans(se),
                     coverage.95 = cover, row.names = NULL), digits = 3)
}

run("A (exchangeable log OR 1)", 1, FALSE)
run("B (log OR 0.3 + 1.0 same household)", c(0.3, 1.0), TRUE)
