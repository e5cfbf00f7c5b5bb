# Reference computations for the corrected covariances and the deletion
# diagnostics, written from the definitions one cluster at a time, on the
# scale of the response the engine models (binomial: counts t p with variance
# t p (1 - p)). They share no code with the package.

# Per-cluster blocks D_i, V_i = phi A_i^(1/2) R_i A_i^(1/2) and e_i of a fit,
# with X its model matrix and id the cluster of each row (in the fit's rows).
inf_blocks <- function(fit, X, id) {
    b <- coef(fit)
    fam <- fit$family
    phi <- fit$scale
    R <- fit$working.correlation
    n_obs <- nrow(X)
    t <- if (fit$variance == "binomial") fit$prior.weights else rep(1, n_obs)
    eta <- drop(X %*% b) + fit$offset
    p <- fam$linkinv(eta)
    mu <- t * p
    dmu <- t * fam$mu.eta(eta)
    v <- switch(fit$variance, gaussian = rep(1, n_obs), poisson = p,
                binomial = t * p * (1 - p), Gamma = p^2)
    groups <- split(seq_len(n_obs), factor(id, levels = unique(id)))
    # with waves, the rows of a cluster take the positions of their waves
    if (!is.null(fit$waves))
        groups <- lapply(groups, function(r) r[order(fit$waves[r])])
    lapply(groups, function(r) {
        n <- length(r)
        a_half <- diag(sqrt(v[r]), n)
        list(rows = r, D = X[r, , drop = FALSE] * dmu[r],
             V = phi * a_half %*% R[seq_len(n), seq_len(n), drop = FALSE] %*% a_half,
             e = t[r] * fit$y[r] - mu[r])
    })
}

inf_information <- function(blocks)
    Reduce(`+`, lapply(blocks, function(bl) crossprod(bl$D, solve(bl$V, bl$D))))

# Symmetric matrix to a power through its eigen-decomposition.
inf_sym_power <- function(S, power) {
    ev <- eigen(S, symmetric = TRUE)
    ev$vectors %*% diag(ev$values^power, length(ev$values)) %*% t(ev$vectors)
}

# The covariance of the given type, by its definition.
inf_vcov <- function(blocks, type, b = 0.75) {
    H <- inf_information(blocks)
    Hinv <- solve(H)
    K <- length(blocks)
    p <- ncol(H)
    scores <- lapply(blocks, function(bl) {
        Vinv <- solve(bl$V)
        Q <- bl$D %*% Hinv %*% t(bl$D) %*% Vinv
        I <- diag(nrow(Q))
        e <- switch(type,
                    MD = , jackknife = solve(I - Q, bl$e),
                    KC = {
                        # (I - Q)^(-1/2) = V^(1/2) S^(-1/2) V^(-1/2)
                        v_half <- inf_sym_power(bl$V, 0.5)
                        v_mhalf <- inf_sym_power(bl$V, -0.5)
                        S <- I - v_mhalf %*% bl$D %*% Hinv %*% t(bl$D) %*% v_mhalf
                        v_half %*% inf_sym_power(S, -0.5) %*% v_mhalf %*% bl$e
                    },
                    bl$e)
        u <- drop(t(bl$D) %*% Vinv %*% e)
        if (type == "FG") {
            Hi <- t(bl$D) %*% Vinv %*% bl$D
            u <- u / sqrt(1 - pmin(b, diag(Hi %*% Hinv)))
        }
        u
    })
    S <- Hinv %*% Reduce(`+`, lapply(scores, tcrossprod)) %*% Hinv
    switch(type, DF = S * K / (K - p), jackknife = S * (K - p) / K, S)
}

# One-step deletion beta - beta_(i) and leverages by cluster.
inf_deletion <- function(blocks) {
    H <- inf_information(blocks)
    Hinv <- solve(H)
    one <- lapply(blocks, function(bl) {
        Vinv <- solve(bl$V)
        Q <- bl$D %*% Hinv %*% t(bl$D) %*% Vinv
        list(dfbeta = drop(Hinv %*% t(bl$D) %*% Vinv %*% solve(diag(nrow(Q)) - Q, bl$e)),
             hat = diag(Q))
    })
    list(dfbeta = do.call(rbind, lapply(one, `[[`, "dfbeta")),
         hat = lapply(one, `[[`, "hat"), H = H)
}

# Python with statsmodels, or NULL.
inf_statsmodels <- function() {
    py <- "/usr/bin/python3"
    if (!file.exists(py))
        return(NULL)
    ok <- suppressWarnings(system2(py, c("-c", shQuote("import statsmodels")),
                                   stdout = FALSE, stderr = FALSE))
    if (ok != 0L) NULL else py
}
