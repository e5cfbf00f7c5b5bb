# Cross-checks at 1e5 rows (long test level): many blocks, so the moment
# sums of the structures built from each cluster's rows are merged across
# blocks, and the fit over shards must equal the fit in memory.

test_that("at 1e5 rows the exponential and nested moments hold over many blocks, in memory and over shards", {
    skip_unless_long_tests()
    set.seed(51)
    K <- 20000L
    d <- data.frame(id = rep(seq_len(K), each = 5L))
    d$day <- ave(round(runif(nrow(d), 0.5, 6), 1), d$id, FUN = cumsum)
    d$room <- rep(c(1L, 1L, 2L, 2L, 2L), K)
    d$x <- rnorm(nrow(d))
    d$y <- rbinom(nrow(d), 1, plogis(-0.2 + 0.5 * d$x + rnorm(K, 0, 0.8)[d$id]))
    expo <- gee(y ~ x, id = id, data = d, family = binomial, corstr = "exponential", time = day,
                tol = 1e-10)
    nest <- gee(y ~ x, id = id, data = d, family = binomial, corstr = "nested", nest = room,
                tol = 1e-10)
    # the moments from their definition, clusters of 5 rows as rows of a matrix
    pearson <- function(fit) {
        mu <- fit$fitted.values
        e <- unname((d$y - mu) / sqrt(mu * (1 - mu)))
        list(E = matrix(e, K, 5, byrow = TRUE), phi = sum(e^2) / (nrow(d) - 2))
    }
    pr <- utils::combn(5, 2)
    Tm <- matrix(d$day, K, 5, byrow = TRUE)
    G <- matrix(d$room, K, 5, byrow = TRUE)
    pe <- pearson(expo)
    prods <- pe$E[, pr[1, ]] * pe$E[, pr[2, ]]
    gaps <- abs(Tm[, pr[1, ]] - Tm[, pr[2, ]])
    rho <- expo$association$parameters[["rho"]]
    expect_equal(sum(rho^gaps), sum(prods) / pe$phi, tolerance = 1e-8)
    pn <- pearson(nest)
    prods <- pn$E[, pr[1, ]] * pn$E[, pr[2, ]]
    same <- G[, pr[1, ]] == G[, pr[2, ]]
    expect_equal(nest$association$parameters[["within"]],
                 sum(prods[same]) / (pn$phi * sum(same)), tolerance = 1e-8)
    expect_equal(nest$association$parameters[["between"]],
                 sum(prods[!same]) / (pn$phi * sum(!same)), tolerance = 1e-8)
    # the same fits over four shards
    d$part <- ceiling(4 * d$id / K)
    dir <- tempfile()
    dir.create(dir)
    files <- vapply(1:4, function(j) {
        path <- file.path(dir, sprintf("part-%d.rds", j))
        saveRDS(d[d$part == j, ], path)
        path
    }, "")
    sh_expo <- gee(y ~ x, id = id, data = gee_shards(files), family = binomial,
                   corstr = "exponential", time = day, tol = 1e-10)
    sh_nest <- gee(y ~ x, id = id, data = gee_shards(files), family = binomial,
                   corstr = "nested", nest = room, tol = 1e-10)
    expect_equal(sh_expo$coefficients, expo$coefficients, tolerance = 1e-10)
    expect_equal(sh_expo$association$parameters, expo$association$parameters, tolerance = 1e-10)
    expect_equal(sh_expo$robust.cov, expo$robust.cov, tolerance = 1e-10)
    expect_equal(sh_nest$coefficients, nest$coefficients, tolerance = 1e-10)
    expect_equal(sh_nest$association$parameters, nest$association$parameters, tolerance = 1e-10)
    expect_equal(sh_nest$robust.cov, nest$robust.cov, tolerance = 1e-10)
})
