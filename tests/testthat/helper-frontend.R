# Fixtures and independent reference computations for the tests of gee().

# A panel of 30 clusters of sizes 2 to 5, rows of each cluster adjacent, with
# responses for every variance function: continuous positive (yc), counts
# (ycount), binary (ybin), successes out of trials (succ of trials, prop) and
# gamma (yg). A cluster effect u makes the rows of a cluster correlated.
fe_panel <- function(seed = 20240601L, k = 30L) {
    set.seed(seed)
    sizes <- rep(2:5, length.out = k)
    id <- rep(seq_len(k), sizes)
    n <- length(id)
    u <- rnorm(k, sd = 0.3)[id]
    x1 <- runif(n)
    grp <- factor(sample(c("a", "b", "c"), n, replace = TRUE))
    gb <- as.numeric(grp == "b")
    trials <- sample(1:6, n, replace = TRUE)
    p_lin <- 0.2 + 0.4 * x1 + 0.1 * gb + 0.05 * u
    data.frame(
        id = id, x1 = x1, grp = grp, trials = trials,
        yc = exp(1 + 0.5 * x1 - 0.2 * gb + u + rnorm(n, sd = 0.15)),
        ycount = rpois(n, exp(0.5 + 0.8 * x1 + 0.3 * gb + u)),
        ybin = rbinom(n, 1, plogis(-0.3 + 1.2 * x1 - 0.5 * gb + u)),
        succ = rbinom(n, trials, p_lin),
        yg = rgamma(n, shape = 4, rate = 4 / exp(0.5 + 0.5 * x1 + 0.2 * gb + u)),
        off = runif(n, -0.2, 0.2)
    )
}

# Cluster sandwich of a glm() fit, from glm's own output: with working weights
# w_j (dmu/deta)_j^2 / V(mu_j) the information is H = X' W X, the cluster
# contribution U_i = sum over the cluster's rows of
# x_j w_j (y_j - mu_j) (dmu/deta)_j / V(mu_j), and the robust covariance
# H^-1 (sum_i U_i U_i') H^-1. The naive covariance is phi H^-1 with phi the
# Pearson chi-square over N - p.
fe_glm_sandwich <- function(g, id) {
    X <- model.matrix(g)
    fam <- family(g)
    w <- g$prior.weights
    mu <- fitted(g)
    eta <- g$linear.predictors
    d <- fam$mu.eta(eta)
    v <- fam$variance(mu)
    contrib <- X * (w * (g$y - mu) * d / v)
    U <- rowsum(contrib, id, reorder = FALSE)
    Hinv <- solve(crossprod(X, X * (w * d^2 / v)))
    phi <- sum(w * (g$y - mu)^2 / v) / (nrow(X) - ncol(X))
    list(U = unname(U), robust = Hinv %*% crossprod(U) %*% Hinv,
         naive = phi * Hinv, Hinv = Hinv, phi = phi)
}

# What an independence fit must reproduce of glm() fit g: its coefficients and
# fitted values, and the cluster sandwich, naive covariance, scale, cluster
# scores and information computed from g (fe_glm_sandwich).
fe_glm_reference <- function(g, id) {
    ref <- fe_glm_sandwich(g, id)
    list(coefficients = coef(g), fitted = fitted(g), robust = unname(ref$robust),
         naive = unname(ref$naive), scale = ref$phi, scores = ref$U,
         information = unname(solve(ref$Hinv)))
}

# A fit equals a reference computed another way: each quantity the reference
# holds (any of those of fe_glm_reference) agrees within its tolerance, the
# estimates more tightly than the second moments.
expect_fit_equal <- function(fit, ref, label = "fit",
                             tolerance = c(coefficients = 1e-7, fitted = 1e-7,
                                           robust = 1e-6, naive = 1e-6, scale = 1e-6,
                                           scores = 1e-6, information = 1e-6)) {
    got <- list(coefficients = function() coef(fit),
                fitted = function() fitted(fit),
                robust = function() unname(vcov(fit)),
                naive = function() unname(vcov(fit, type = "naive")),
                scale = function() fit$scale,
                scores = function() unname(fit$cluster.scores),
                information = function() unname(fit$information))
    unknown <- setdiff(names(ref), names(got))
    if (length(unknown))
        stop("expect_fit_equal: no such quantity: ", paste(unknown, collapse = ", "))
    for (field in names(ref))
        expect_equal(got[[field]](), ref[[field]], tolerance = tolerance[[field]],
                     label = paste(label, field))
}

fe_tight <- function() gee.control(tol = 1e-10, maxit = 100)
fe_glm_tight <- function() glm.control(epsilon = 1e-16, maxit = 200)

# The condition message raised by an expression (NULL when none).
fe_error <- function(expr) tryCatch({ expr; NULL }, error = conditionMessage)
fe_warnings <- function(expr) {
    msgs <- character()
    withCallingHandlers(expr, warning = function(w) {
        msgs <<- c(msgs, conditionMessage(w))
        invokeRestart("muffleWarning")
    })
    msgs
}
