# corstr = "exponential": corr(j, k) = rho^|t_j - t_k| with rho solving
# sum_pairs rho^d_jk = sum_pairs e~_j e~_k / phi.

exp_data <- function(seed = 11, K = 45) {
    set.seed(seed)
    sizes <- sample(2:6, K, replace = TRUE)
    d <- data.frame(id = rep(seq_len(K), sizes))
    # irregular visit times, rows of a cluster not in time order
    d$day <- ave(runif(nrow(d), 0.5, 4), d$id, FUN = function(v) sample(cumsum(v)))
    d$x <- rnorm(nrow(d))
    u <- rnorm(K, 0, 0.5)[d$id]
    d$y <- rpois(nrow(d), exp(0.4 + 0.3 * d$x + u))
    d$w <- round(runif(nrow(d), 0.5, 2), 1)
    d
}

test_that("the exponential fit solves its estimating equations and its moment equation, with the sandwich rebuilt cluster by cluster", {
    d <- exp_data()
    fit <- gee(y ~ x, id = id, data = d, family = poisson, corstr = "exponential", time = day,
               weights = w, tol = 1e-12, maxit = 50)
    rho <- fit$association$parameters[["rho"]]
    expect_true(rho > 0.2 && rho < 1)
    corr_of <- function(r) rho^abs(outer(d$day[r], d$day[r], "-"))
    rb <- structure_rebuild(fit, d, corr_of, d$w)
    expect_lt(max(abs(rb$score)), 1e-8 * max(abs(diag(rb$H))))
    expect_equal(unname(fit$robust.cov), unname(rb$robust), tolerance = 1e-9)
    expect_equal(unname(fit$naive.cov), unname(rb$naive), tolerance = 1e-9)
    expect_equal(fit$scale, rb$phi, tolerance = 1e-10)
    # the moment equation from its definition
    S <- pairs_over(rb$groups, function(j, k) rb$e[j] * rb$e[k]) / rb$phi
    lhs <- function(r) pairs_over(rb$groups, function(j, k) r^abs(d$day[j] - d$day[k]))
    expect_equal(lhs(rho), S, tolerance = 1e-9)
    root <- uniroot(function(r) lhs(r) - S, c(1e-6, 1 - 1e-9), tol = 1e-14)$root
    expect_equal(rho, root, tolerance = 1e-8)
    # every covariance type runs on the fit and the print names rho
    for (type in c("MD", "KC", "FG", "DF", "jackknife"))
        expect_true(all(is.finite(vcov(fit, type = type))), label = type)
    expect_match(paste(capture.output(print(fit)), collapse = "\n"),
                 sprintf("Working correlation: exponential, rho = %s", format(rho, digits = 4L)),
                 fixed = TRUE)
})

test_that("the exponential correlation reads the gaps only: the order of a cluster's rows and a shift of its times do not change the fit", {
    d <- exp_data(12)
    fit <- gee(y ~ x, id = id, data = d, family = poisson, corstr = "exponential", time = day)
    o <- order(d$id, d$day)
    d2 <- d[o, ]
    d2$day <- d2$day + 100 * d2$id
    fit2 <- gee(y ~ x, id = id, data = d2, family = poisson, corstr = "exponential", time = day)
    expect_equal(fit2$coefficients, fit$coefficients, tolerance = 1e-10)
    expect_equal(fit2$association$parameters, fit$association$parameters, tolerance = 1e-10)
    expect_equal(fit2$robust.cov, fit$robust.cov, tolerance = 1e-10)
})

test_that("times on a grid give the autoregressive fit: rho^|j - k| at the waves", {
    set.seed(13)
    K <- 50
    d <- data.frame(id = rep(1:K, each = 4), t = rep(1:4, K), x = rnorm(4 * K))
    d$y <- d$x + rep(rnorm(K), each = 4) + rnorm(4 * K)
    fit <- gee(y ~ x, id = id, data = d, corstr = "exponential", time = t)
    rho <- fit$association$parameters[["rho"]]
    ar <- gee(y ~ x, id = id, data = d, corstr = "fixed", corr.matrix = rho^abs(outer(1:4, 1:4, "-")),
              control = gee.control(engine = "general"))
    # the fixed fit iterates from other start values: equal to the tolerance
    expect_equal(fit$coefficients, ar$coefficients, tolerance = 1e-6)
    expect_equal(fit$robust.cov, ar$robust.cov, tolerance = 1e-5)
})

test_that("a fixed rho gives the fit whose estimating equations hold at that rho", {
    d <- exp_data(14)
    X <- cbind("(Intercept)" = 1, x = d$x)
    fit <- fit_at_association(X, d$y, d$id, "exponential", c(rho = 0.35), poisson(), time = d$day)
    expect_identical(fit$association$parameters, c(rho = 0.35))
    rb <- structure_rebuild(fit, d, function(r) 0.35^abs(outer(d$day[r], d$day[r], "-")), X = X)
    expect_lt(max(abs(rb$score)), 1e-8 * max(abs(diag(rb$H))))
    expect_equal(unname(fit$robust.cov), unname(rb$robust), tolerance = 1e-9)
})

test_that("the moment equation is solved to machine precision, at the bounds too", {
    solve_exponential <- gee:::solve_exponential
    gap <- c(0.5, 1, 2.5, 7, 30)
    count <- c(3, 10, 4, 2, 1)
    for (target in c(1e-6, 0.3, 5, 17, 19.999)) {
        r <- solve_exponential(gap, count, target)
        expect_equal(sum(count * r^gap), target, tolerance = 1e-13,
                     label = paste("target", target))
    }
    # many distinct gaps: started from the root for rounded gaps
    set.seed(18)
    many <- runif(5000, 0.01, 40)
    for (rho in c(0.05, 0.6, 0.97)) {
        target <- sum(rho^many)
        expect_equal(solve_exponential(many, rep(1, 5000), target), rho, tolerance = 1e-13,
                     label = paste("rho", rho))
    }
    expect_identical(solve_exponential(gap, count, -2), 0)
    expect_identical(solve_exponential(gap, count, 0), 0)
    expect_identical(solve_exponential(gap, count, 20), 1)
})

test_that("rho at its bounds: 0 is flagged, 1 stops the fit", {
    set.seed(15)
    K <- 40
    d <- data.frame(id = rep(1:K, each = 3), t = rep(c(0, 1, 3), K), x = rnorm(3 * K))
    # residuals alternating in sign within clusters: products sum below 0
    d$y <- d$x + rep(c(1, -1, 1), K) * rep(rnorm(K, 0, 2), each = 3) + rnorm(3 * K, 0, 0.1)
    expect_warning(fit <- gee(y ~ x, id = id, data = d, corstr = "exponential", time = t),
                   "the estimated rho of corstr = \"exponential\" is 0, its lower bound: the products of the residuals of pairs of rows sum to 0 or less, so the working correlation is the identity and the fit is that of \"independence\"",
                   fixed = TRUE)
    expect_identical(fit$association$parameters, c(rho = 0))
    # a binomial-like variance far below the spread of the data: products
    # above phi times the number of pairs
    sums <- list(sum_sq = 10, n_obs = 12, cross_sum = 50,
                 gaps = gee:::tally_of(c(1, 2, 1, 2, 3)))
    expect_error(gee:::exponential_estimate(sums, list(n_coef = 2L, assoc_options = list())),
                 "the moment equation of corstr = \"exponential\" has no solution below 1: the residual products of the 5 pairs of rows sum to 50 times the scale, at least the number of pairs, so rho would be 1 and the working correlation singular. The fit is not kept; check the family's variance function, or the units of 'time' (a correlation that hardly decays over the gaps observed), or use \"exchangeable\"",
                 fixed = TRUE)
})

test_that("bad times and misplaced arguments are refused or flagged with exact messages", {
    d <- exp_data(16, K = 6)
    d$bad_dup <- d$day
    d$bad_dup[d$id == 2][2] <- d$day[d$id == 2][1]
    d$bad_inf <- d$day
    d$bad_inf[d$id == 3][1] <- Inf
    d$chr <- as.character(d$day)
    cases <- list(
        list(quote(gee(y ~ x, id = id, data = d, corstr = "exponential")),
             "argument 'time' is required with corstr = \"exponential\": give each row's time as a number (for example time = day, the days since the first visit)"),
        list(quote(gee(y ~ x, id = id, data = d, corstr = "exponential", time = bad_dup)),
             sprintf("argument 'time' must be distinct within each cluster, but cluster '2' has two rows at time %s: under corstr = \"exponential\" two rows at one time would have correlation 1; give each row its own time, or use corstr = \"nested\" with the times as 'nest'",
                     format(d$day[d$id == 2][1]))),
        list(quote(gee(y ~ x, id = id, data = d, corstr = "exponential", time = bad_inf)),
             "argument 'time' must be finite, but cluster '3' has a time of Inf"),
        list(quote(gee(y ~ x, id = id, data = d, corstr = "exponential", time = chr)),
             "argument 'time' must be numeric (each row's time, for example days since the first visit); convert dates with as.numeric()"),
        list(quote(gee(y ~ x, id = id, data = d, corstr = "exponential", time = day,
                       control = gee.control(engine = "compiled"))),
             "gee.control(engine = \"compiled\") cannot fit this model: corstr = \"exponential\" builds each cluster's working correlation from its own rows, which only the general engine does; use engine = \"auto\" or \"general\""),
        list(quote(gee.fit(cbind(1, d$x), d$y, d$id, corstr = "exponential", time = d$day[-1])),
             sprintf("argument 'time' must have one value per row (%d); it has %d", nrow(d), nrow(d) - 1L)),
        list(quote(gee.fit(cbind(1, d$x), d$y, d$id, corstr = "exponential",
                           time = replace(d$day, 4, NA))),
             sprintf("argument 'time' must be finite, but cluster '%s' has a time of NA", d$id[4])))
    for (case in cases)
        expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, label = deparse(case[[1]])[1])
})

test_that("the score test of an exponential fit is rebuilt at the smaller model's means and rho", {
    d <- exp_data(17)
    d$x2 <- rnorm(nrow(d))
    small <- gee(y ~ x, id = id, data = d, family = poisson, corstr = "exponential", time = day,
                 tol = 1e-10)
    big <- gee(y ~ x + x2, id = id, data = d, family = poisson, corstr = "exponential", time = day,
               tol = 1e-10)
    rho <- small$association$parameters[["rho"]]
    at_small <- list(family = small$family, fitted.values = small$fitted.values,
                     linear.predictors = small$linear.predictors)
    rb <- structure_rebuild(at_small, d, function(r) rho^abs(outer(d$day[r], d$day[r], "-")),
                            X = model.matrix(big))
    delta <- drop(solve(rb$H, rb$score))[3]
    want <- delta^2 / rb$robust[3, 3]
    got <- anova(small, big, test = "score")
    expect_equal(got[2, "Chisq"], unname(want), tolerance = 1e-6)
    expect_gt(want, 0)
})
