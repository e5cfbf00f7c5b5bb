# corstr = "pattern": the user's T x T integer matrix maps each pair of
# waves to a parameter (0: correlation 0), each the pooled moment of its
# pairs.

pattern_data <- function(seed = 31, K = 60) {
    set.seed(seed)
    d <- data.frame(id = rep(seq_len(K), each = 4), wave = rep(1:4, K))
    d$x <- rnorm(nrow(d))
    d$y <- rpois(nrow(d), exp(0.2 + 0.3 * d$x + rep(rnorm(K, 0, 0.5), each = 4)))
    d$w <- round(runif(nrow(d), 0.5, 2), 1)
    # missed visits: unequal sizes and gaps in the waves
    d[-c(2, 7, 8, 30, 51, 52, 53, 99, 150, 201), ]
}

# left/right pairs (1, 2) and (3, 4) share one parameter, the crossed pairs
# another, (1, 4) and (2, 3) are fixed at 0
eye_pattern <- matrix(c(0, 1, 2, 0,
                        1, 0, 0, 2,
                        2, 0, 0, 1,
                        0, 2, 1, 0), 4, byrow = TRUE)

test_that("the pattern fit solves its estimating equations, with the pooled moments and the sandwich rebuilt from the definition", {
    d <- pattern_data()
    fit <- gee(y ~ x, id = id, data = d, family = poisson, corstr = "pattern",
               pattern = eye_pattern, waves = wave, weights = w, tol = 1e-12, maxit = 50)
    a <- fit$association$parameters
    expect_identical(names(a), c("alpha1", "alpha2"))
    R <- fit$working.correlation
    expect_identical(R == 0, eye_pattern == 0 & row(R) != col(R))
    expect_equal(R[cbind(c(1, 3, 1, 2), c(2, 4, 3, 4))], unname(a[c(1, 1, 2, 2)]))
    rb <- structure_rebuild(fit, d, function(r) R[d$wave[r], d$wave[r]], d$w)
    expect_lt(max(abs(rb$score)), 1e-8 * max(abs(diag(rb$H))))
    expect_equal(unname(fit$robust.cov), unname(rb$robust), tolerance = 1e-9)
    for (k in 1:2) {
        of <- function(j, l) eye_pattern[d$wave[j], d$wave[l]] == k
        want <- pairs_over(rb$groups, function(j, l) of(j, l) * rb$e[j] * rb$e[l]) /
            (rb$phi * pairs_over(rb$groups, of))
        expect_equal(a[[k]], want, tolerance = 1e-8, label = paste("alpha", k))
    }
    expect_match(paste(capture.output(print(fit)), collapse = "\n"),
                 sprintf("Working correlation: pattern, alpha1 = %s, alpha2 = %s",
                         format(a[[1]], digits = 4L), format(a[[2]], digits = 4L)), fixed = TRUE)
})

test_that("patterns that name the pairs as exchangeable or stationary give those fits with pairwise moments", {
    d <- pattern_data(32)
    lag <- abs(outer(1:4, 1:4, "-"))
    cases <- list(
        list(pattern = matrix(1, 4, 4), corstr = "exchangeable", M = 1),
        list(pattern = lag, corstr = "stationary", M = 3))
    for (case in cases) {
        fit <- gee(y ~ x, id = id, data = d, family = poisson, corstr = "pattern",
                   pattern = case$pattern, waves = wave, weights = w)
        same <- gee(y ~ x, id = id, data = d, family = poisson, corstr = case$corstr, M = case$M,
                    moments = "pairwise", waves = wave, weights = w)
        expect_equal(fit$coefficients, same$coefficients, tolerance = 1e-12, label = case$corstr)
        expect_equal(fit$working.correlation, same$working.correlation, tolerance = 1e-12,
                     label = case$corstr)
        expect_equal(fit$robust.cov, same$robust.cov, tolerance = 1e-12, label = case$corstr)
    }
})

test_that("a fit over shards with a pattern is the fit in memory", {
    d <- pattern_data(33)
    d$part <- ceiling(3 * d$id / max(d$id))
    dir <- tempfile()
    dir.create(dir)
    files <- vapply(1:3, function(j) {
        path <- file.path(dir, sprintf("part-%d.rds", j))
        saveRDS(d[d$part == j, ], path)
        path
    }, "")
    mem <- gee(y ~ x, id = id, data = d, family = poisson, corstr = "pattern",
               pattern = eye_pattern, waves = wave)
    sh <- gee(y ~ x, id = id, data = gee_shards(files), family = poisson, corstr = "pattern",
              pattern = eye_pattern, waves = wave)
    expect_equal(sh$coefficients, mem$coefficients, tolerance = 1e-12)
    expect_equal(sh$association$parameters, mem$association$parameters, tolerance = 1e-12)
    expect_equal(sh$robust.cov, mem$robust.cov, tolerance = 1e-12)
})

test_that("a fixed association gives the fit whose estimating equations hold there", {
    d <- pattern_data(34)
    X <- cbind("(Intercept)" = 1, x = d$x)
    fit <- fit_at_association(X, d$y, d$id, "pattern", c(alpha1 = 0.4, alpha2 = 0.1), poisson(),
                              pattern = eye_pattern, waves = d$wave)
    R <- fit$working.correlation
    expect_equal(R[1, 2], 0.4)
    expect_equal(R[2, 4], 0.1)
    rb <- structure_rebuild(fit, d, function(r) R[d$wave[r], d$wave[r]], X = X)
    expect_lt(max(abs(rb$score)), 1e-8 * max(abs(diag(rb$H))))
    expect_equal(unname(fit$robust.cov), unname(rb$robust), tolerance = 1e-9)
})

test_that("bad patterns are refused with exact messages", {
    d <- pattern_data(35, K = 10)
    asym <- eye_pattern
    asym[1, 2] <- 2
    half <- eye_pattern
    half[1, 2] <- half[2, 1] <- 1.5
    neg <- eye_pattern
    neg[1, 4] <- neg[4, 1] <- -1
    gap <- eye_pattern
    gap[gap == 2] <- 3
    nas <- eye_pattern
    nas[2, 3] <- NA
    only_a <- matrix(c(0, 1, 1, 0), 2)
    far <- matrix(0, 4, 4)
    far[1, 4] <- far[4, 1] <- 1
    cases <- list(
        list(NULL, "argument 'pattern' is required with corstr = \"pattern\": give a square matrix of whole numbers, entry [j, k] the parameter of the correlation of waves j and k (0 for a correlation fixed at 0)"),
        list(c(0, 1, 1, 0), "argument 'pattern' must be a numeric matrix: entry [j, k] numbers the parameter of the correlation of waves j and k (0 for a correlation fixed at 0)"),
        list(matrix("1", 2, 2), "argument 'pattern' must be a numeric matrix: entry [j, k] numbers the parameter of the correlation of waves j and k (0 for a correlation fixed at 0)"),
        list(matrix(0, 4, 3), "argument 'pattern' must be square, one row and column per wave; it is 4 x 3"),
        list(nas, "argument 'pattern' must hold a parameter number off the diagonal: element [2, 3] is NA"),
        list(half, "argument 'pattern' must hold whole numbers (parameter numbers, 0 for a correlation fixed at 0): element [2, 1] is 1.5"),
        list(neg, "argument 'pattern' must hold numbers of at least 0 (0 for a correlation fixed at 0): element [4, 1] is -1"),
        list(asym, "argument 'pattern' must be symmetric: element [2, 1] is 1 but element [1, 2] is 2"),
        list(gap, "argument 'pattern' numbers its parameters 1, 3 but not 2: number them 1, 2, ... without gaps"),
        list(only_a, "argument 'pattern' is 2 x 2 but the waves span 4: give a matrix at least 4 x 4, one row and column per wave"))
    for (case in cases)
        expect_error(gee(y ~ x, id = id, data = d, family = poisson, corstr = "pattern",
                         pattern = case[[1]], waves = wave),
                     case[[2]], fixed = TRUE, label = case[[2]])
    expect_error(gee(y ~ x, id = id, data = d[d$wave %in% c(1, 2, 3), ], family = poisson,
                     corstr = "pattern", pattern = only_a),
                 "argument 'pattern' is 2 x 2 but the largest cluster ('3') has 3 observations: give a matrix at least 3 x 3, one row and column per wave (give 'waves' when clusters miss visits)",
                 fixed = TRUE)
    # waves 1 and 4 are never observed together
    d14 <- d[!(d$wave == ifelse(d$id %% 2 == 0, 1, 4)), ]
    expect_error(gee(y ~ x, id = id, data = d14, family = poisson, corstr = "pattern",
                     pattern = far, waves = wave),
                 "argument 'pattern': no cluster has a pair of waves for parameter 1, so it cannot be estimated; the waves of the data span 1 to 4",
                 fixed = TRUE)
    expect_error(gee(y ~ x, id = id, data = d, family = poisson, corstr = "pattern",
                     pattern = eye_pattern, waves = wave, control = gee.control(engine = "compiled")),
                 "gee.control(engine = \"compiled\") cannot fit this model: corstr = \"pattern\" is a structure of the general engine; use engine = \"auto\" or \"general\"",
                 fixed = TRUE)
    expect_error(gee(y ~ x, id = id, data = d, family = poisson, corstr = "exchangeable",
                     pattern = eye_pattern),
                 "argument 'pattern' is read only by corstr = \"pattern\", whose correlations are the parameters the matrix assigns to pairs of waves; it is not read by corstr = \"exchangeable\"",
                 fixed = TRUE)
})
