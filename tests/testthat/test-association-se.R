# Robust standard errors of the association: the stacked sandwich rebuilt
# from the definitions one cluster at a time (sharing no code with the
# package), and the comparison with geepack's geese where the estimator is
# the same.

# A Poisson fixture with unequal clusters and missed waves.
ase_poisson <- function(seed = 21, K = 50) {
    set.seed(seed)
    d <- data.frame(id = rep(seq_len(K), each = 5), wave = rep(1:5, K))
    d$x <- rnorm(nrow(d))
    d$y <- rpois(nrow(d), exp(0.4 + 0.3 * d$x + rep(rnorm(K, 0, 0.5), each = 5)))
    d[-c(2, 9, 10, 33, 47, 48, 49, 120, 201), ]
}

# Central differences of the summed psi_i, and the sandwich.
ase_sandwich <- function(psi, theta) {
    m <- length(theta)
    A <- matrix(0, m, m)
    for (j in seq_len(m)) {
        h <- 1e-5 * (1 + abs(theta[j]))
        up <- down <- theta
        up[j] <- up[j] + h
        down[j] <- down[j] - h
        A[, j] <- -(colSums(psi(up)) - colSums(psi(down))) / (2 * h)
    }
    Ai <- solve(A)
    Ai %*% crossprod(psi(theta)) %*% t(Ai)
}

# The per-cluster estimating functions of a Poisson (log link) fit with an
# exchangeable or AR-1 working correlation, theta = (beta, phi, alpha):
#   phi = sum e~^2 / (N - p), shared as e~_i'e~_i - phi n_i (N - p) / N;
#   exchangeable, pooled:   alpha = sum_{j != k} e~_j e~_k / (phi (P - 2 p)),
#                            shared in proportion to the pairs P_i;
#   exchangeable, pairwise: alpha = sum_{j != k} e~_j e~_k / (phi P);
#   AR-1, pairwise: rho = (sum of lag-1 products / their number) / phi;
#   AR-1, pooled: rho = K sum_i (mean lag-1 product of i) / (K_2 sum_i e~_i'e~_i / n_i).
ase_moment_psi <- function(d, corstr, moments, p) {
    groups <- split(seq_len(nrow(d)), d$id)
    K <- length(groups)
    X <- cbind(1, d$x)
    n_i <- lengths(groups)
    N <- sum(n_i)
    P <- sum(n_i * (n_i - 1))
    K2 <- sum(n_i > 1)
    function(theta) {
        b <- theta[1:p]
        phi <- theta[p + 1]
        a <- theta[length(theta)]
        mu <- exp(drop(X %*% b))
        e <- (d$y - mu) / sqrt(mu)
        Dt <- X * sqrt(mu)
        t(vapply(groups, function(r) {
            w <- d$wave[r]
            R <- if (corstr == "exchangeable") matrix(a, length(r), length(r))
                 else a^abs(outer(w, w, "-"))
            diag(R) <- 1
            U <- drop(crossprod(Dt[r, , drop = FALSE], solve(R, e[r])))
            ee <- outer(e[r], e[r])
            s <- sum(ee) - sum(diag(ee))
            Pi <- length(r) * (length(r) - 1)
            lag1 <- outer(w, w, "-") == 1
            L <- sum(ee[lag1])
            m <- sum(lag1)
            ss <- sum(e[r]^2)
            f_phi <- ss - phi * length(r) * (N - p) / N
            f_a <- switch(paste(corstr, moments),
                          "exchangeable pooled" = s - a * phi * Pi * (P - 2 * p) / P,
                          "exchangeable pairwise" = s - a * phi * Pi,
                          "autoregressive pairwise" = L - a * phi * m,
                          "autoregressive pooled" = (if (m) L / m else 0) -
                              a * (K2 / K) * ss / length(r))
            c(U, f_phi, f_a)
        }, numeric(p + 2)))
    }
}

test_that("exchangeable and AR-1 association standard errors are the stacked sandwich, rebuilt cluster by cluster", {
    d <- ase_poisson()
    cases <- expand.grid(corstr = c("exchangeable", "autoregressive"),
                         moments = c("pooled", "pairwise"), stringsAsFactors = FALSE)
    for (k in seq_len(nrow(cases))) {
        cs <- cases$corstr[k]
        mom <- cases$moments[k]
        fit <- gee(y ~ x, id = id, data = d, family = poisson, corstr = cs, moments = mom,
                   waves = wave, control = gee.control(tol = 1e-12, engine = "general"))
        psi <- ase_moment_psi(d, cs, mom, 2)
        mu <- fitted(fit)
        phi <- sum((d$y - mu)^2 / mu) / (nrow(d) - 2)
        theta <- c(coef(fit), phi, fit$working.correlation[1, 2])
        # the definitions reproduce the fit: every equation sums to zero
        expect_equal(unname(colSums(psi(theta))), rep(0, 4), tolerance = 1e-8,
                     label = paste(cs, mom))
        V <- ase_sandwich(psi, theta)
        a <- association_table(fit)
        expect_identical(rownames(a), if (cs == "exchangeable") "alpha" else "rho")
        expect_equal(a$std.error, sqrt(V[4, 4]), tolerance = 1e-6, label = paste(cs, mom))
        expect_equal(a$estimate, theta[[4]], tolerance = 1e-14)
    }
})

test_that("the compiled engine's exchangeable fit has the general engine's association errors", {
    d <- ase_poisson(seed = 22)
    d <- d[d$id %in% names(which(table(d$id) == 5)), ]
    fits <- lapply(c("compiled", "general"), function(engine)
        gee(y ~ x, id = id, data = d, family = poisson, corstr = "exchangeable",
            control = gee.control(engine = engine)))
    expect_identical(fits[[1]]$engine, "compiled")
    expect_equal(association_table(fits[[1]]), association_table(fits[[2]]), tolerance = 1e-6)
})

test_that("ALR's log odds ratio errors are the stacked sandwich of the mean and pairwise equations", {
    set.seed(31)
    K <- 50
    n <- sample(2:4, K, replace = TRUE)
    d <- data.frame(id = rep(seq_len(K), n), x = rnorm(sum(n)), day = runif(sum(n), 0, 5))
    d$y <- rbinom(nrow(d), 1, plogis(0.1 + 0.7 * d$x + rep(rnorm(K), n)))
    fit <- gee(y ~ x, id = id, data = d, family = binomial, corstr = "alr", pairs = ~ gap(day),
               control = gee.control(tol = 1e-12))
    nu_of <- function(a, b, psi) {
        B <- 1 + (a + b) * (psi - 1)
        (B - sqrt(B^2 + 4 * psi * (1 - psi) * a * b)) / (2 * (psi - 1))
    }
    X <- cbind(1, d$x)
    groups <- split(seq_len(nrow(d)), d$id)
    psi <- function(theta) {
        b <- theta[1:2]
        g <- theta[3:4]
        mu <- plogis(drop(X %*% b))
        t(vapply(groups, function(r) {
            n <- length(r)
            V <- diag(mu[r] * (1 - mu[r]), n)
            score <- c(0, 0)
            for (j in 1:n) for (k in 1:n) {
                if (j == k) next
                z <- c(1, abs(d$day[r[j]] - d$day[r[k]]))
                nu <- nu_of(mu[r[j]], mu[r[k]], exp(sum(z * g)))
                V[j, k] <- nu - mu[r[j]] * mu[r[k]]
                yk <- d$y[r[k]]
                zeta <- plogis(sum(z * g) * yk +
                               log((mu[r[j]] - nu) / (1 - mu[r[j]] - mu[r[k]] + nu)))
                score <- score + z * yk * (d$y[r[j]] - zeta)
            }
            D <- X[r, , drop = FALSE] * (mu[r] * (1 - mu[r]))
            c(crossprod(D, solve(V, d$y[r] - mu[r])), score)
        }, numeric(4)))
    }
    theta <- c(coef(fit), fit$association$parameters)
    expect_equal(unname(colSums(psi(theta))), rep(0, 4), tolerance = 1e-7)
    V <- ase_sandwich(psi, theta)
    a <- association_table(fit)
    expect_equal(a$std.error, sqrt(diag(V))[3:4], tolerance = 1e-6)
    expect_equal(unname(attr(a, "cov")), V[3:4, 3:4], tolerance = 1e-6)
})

test_that("association errors are refused where they are not built, with the reason", {
    d <- ase_poisson(seed = 23)
    fit <- gee(y ~ x, id = id, data = d, family = poisson, corstr = "unstructured", waves = wave,
               moments = "pairwise")
    expect_null(summary(fit)$association)
    expect_error(association_table(fit),
                 "standard errors of the association are available for corstr = \"exchangeable\", \"autoregressive\" (M = 1), \"exponential\", \"nested\" and \"alr\", not for corstr = \"unstructured\"",
                 fixed = TRUE)
    fit2 <- gee(y ~ x, id = id, data = d, family = poisson, corstr = "autoregressive", M = 2,
                waves = wave)
    expect_error(confint(fit2, parm = "association"),
                 "standard errors of the association are available for corstr = \"exchangeable\", \"autoregressive\" (M = 1), \"exponential\", \"nested\" and \"alr\", not for corstr = \"autoregressive\" with M = 2",
                 fixed = TRUE)
})

# geese's exchangeable estimator is sum_i sum_{j<k} e~_j e~_k / (phi sum_i
# n_i (n_i - 1) / 2) with phi = sum e~^2 / N: with clusters of one size it is
# this package's moments = "cluster" estimator.
test_that("the exchangeable association and its error agree with geepack's geese where the estimator is the same", {
    skip_if_not_installed("geepack")
    set.seed(41)
    K <- 120
    d <- data.frame(id = rep(seq_len(K), each = 4), x = rnorm(4 * K))
    d$y <- 1 + 0.5 * d$x + rep(rnorm(K), each = 4) + rnorm(4 * K)
    g <- geepack::geese(y ~ x, id = id, data = d, corstr = "exch")
    fit <- gee(y ~ x, id = id, data = d, corstr = "exchangeable", moments = "cluster",
               control = gee.control(tol = 1e-10))
    a <- association_table(fit)
    expect_equal(a$estimate, unname(g$alpha), tolerance = 1e-6)
    # geese takes the derivative of the association's equation in beta at its
    # expectation, 0 for Gaussian residuals; here it is the observed one,
    # which moves the error by O(1 / K) relative. With that derivative set to
    # 0 the sandwich is geese's
    expect_equal(a$std.error, sqrt(g$valpha[1, 1]), tolerance = 1e-2)
    s <- asNamespace("gee")$association_sandwich(fit)
    A <- s$stacked$A
    A[3, 1:2] <- 0
    Ai <- solve(A)
    expect_equal(sqrt((Ai %*% crossprod(s$stacked$psi) %*% t(Ai))[3, 3]), sqrt(g$valpha[1, 1]),
                 tolerance = 1e-3)
    data("respiratory", package = "geepack", envir = environment())
    r <- respiratory[order(respiratory$center, respiratory$id, respiratory$visit), ]
    r$cid <- interaction(r$center, r$id, drop = TRUE)
    gr <- geepack::geese(outcome ~ treat + sex + age + baseline, id = cid, data = r,
                         family = binomial, corstr = "exch")
    fr <- gee(outcome ~ treat + sex + age + baseline, id = cid, data = r, family = binomial,
              corstr = "exchangeable", moments = "cluster", control = gee.control(tol = 1e-10))
    expect_equal(association_table(fr)$estimate, unname(gr$alpha), tolerance = 1e-6)
})

# The exponential and nested structures: theta = (beta, phi, association),
#   phi = sum e~^2 / (N - p), shared as e~_i'e~_i - phi n_i (N - p) / N;
#   exponential: sum_{j<k} (e~_j e~_k - phi rho^|t_j - t_k|) = 0;
#   nested: sum over same-group pairs j < k of (e~_j e~_k - phi alpha_within)
#           = 0, and likewise over pairs in different groups.
test_that("exponential and nested association errors are the stacked sandwich, rebuilt cluster by cluster", {
    have <- asNamespace("gee")$.gee_structure_table$structure
    skip_if_not(all(c("exponential", "nested") %in% have), "structures not built yet")
    set.seed(51)
    K <- 40
    n <- sample(2:5, K, replace = TRUE)
    d <- data.frame(id = rep(seq_len(K), n), x = rnorm(sum(n)),
                    t = unlist(lapply(n, function(m) sort(runif(m, 0, 6)))),
                    g = unlist(lapply(n, function(m) sample(1:2, m, replace = TRUE))))
    u <- rep(rnorm(K, 0, 0.5), n)
    d$y <- rpois(nrow(d), exp(0.5 + 0.3 * d$x + u + rnorm(nrow(d), 0, 0.3) * (d$g == 1)))
    X <- cbind(1, d$x)
    groups <- split(seq_len(nrow(d)), d$id)
    N <- nrow(d)
    for (cs in c("exponential", "nested")) {
        fit <- if (cs == "exponential")
            gee(y ~ x, id = id, data = d, family = poisson, corstr = cs, time = t,
                control = gee.control(tol = 1e-12))
        else gee(y ~ x, id = id, data = d, family = poisson, corstr = cs, nest = g,
                 control = gee.control(tol = 1e-12))
        q <- if (cs == "exponential") 1 else 2
        psi <- function(theta) {
            b <- theta[1:2]
            phi <- theta[3]
            a <- theta[3 + seq_len(q)]
            mu <- exp(drop(X %*% b))
            e <- (d$y - mu) / sqrt(mu)
            t(vapply(groups, function(r) {
                m <- length(r)
                R <- if (cs == "exponential") a[1]^abs(outer(d$t[r], d$t[r], "-"))
                     else ifelse(outer(d$g[r], d$g[r], "=="), a[1], a[2])
                diag(R) <- 1
                U <- drop(crossprod(X[r, , drop = FALSE] * sqrt(mu[r]), solve(R, e[r])))
                ee <- outer(e[r], e[r])
                up <- upper.tri(ee)
                f_a <- if (cs == "exponential") sum((ee - phi * R)[up])
                       else c(sum((ee - phi * a[1])[up & outer(d$g[r], d$g[r], "==")]),
                              sum((ee - phi * a[2])[up & !outer(d$g[r], d$g[r], "==")]))
                c(U, sum(e[r]^2) - phi * m * (N - 2) / N, f_a)
            }, numeric(3 + q)))
        }
        mu <- fitted(fit)
        theta <- c(coef(fit), sum((d$y - mu)^2 / mu) / (N - 2), fit$association$parameters)
        expect_equal(unname(colSums(psi(theta))), rep(0, 3 + q), tolerance = 1e-8, label = cs)
        V <- ase_sandwich(psi, theta)
        a <- association_table(fit)
        expect_equal(a$std.error, sqrt(diag(V))[3 + seq_len(q)], tolerance = 1e-6, label = cs)
    }
})

test_that("a summary whose association errors cannot be formed says why and keeps the rest", {
    # without its model frame, the fit rebuilds its design from the data,
    # which are gone
    dd <- ase_poisson(seed = 24)
    fit <- gee(y ~ x, id = id, data = dd, family = poisson, corstr = "exchangeable",
               model = FALSE)
    rm(dd)
    s <- summary(fit)
    expect_identical(s$association, "object 'dd' not found")
    out <- capture.output(print(s))
    expect_true("Association: no standard errors (object 'dd' not found)" %in% out)
    expect_equal(s$coefficients[, "Robust S.E."], sqrt(diag(vcov(fit))))
})
