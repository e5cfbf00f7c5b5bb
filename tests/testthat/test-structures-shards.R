# The structures built from each cluster's rows, over shards: the fit of
# the data in memory, bit for bit in the coefficients' digits that matter.

test_that("exponential and nested fits over shards are the fits in memory", {
    set.seed(41)
    K <- 60
    sizes <- sample(2:5, K, replace = TRUE)
    d <- data.frame(id = rep(seq_len(K), sizes))
    d$day <- ave(runif(nrow(d), 0.5, 3), d$id, FUN = cumsum)
    d$room <- ave(seq_len(nrow(d)), d$id, FUN = function(v) sample(c("a", "b"), length(v), TRUE))
    d$x <- rnorm(nrow(d))
    d$y <- rpois(nrow(d), exp(0.2 + 0.3 * d$x + rnorm(K, 0, 0.5)[d$id]))
    d$part <- ceiling(3 * d$id / K)
    dir <- tempfile()
    dir.create(dir)
    files <- vapply(1:3, function(j) {
        path <- file.path(dir, sprintf("part-%d.rds", j))
        saveRDS(d[d$part == j, ], path)
        path
    }, "")
    cases <- list(
        exponential = quote(gee(y ~ x, id = id, data = DATA, family = poisson,
                                corstr = "exponential", time = day)),
        nested = quote(gee(y ~ x, id = id, data = DATA, family = poisson, corstr = "nested",
                           nest = room)))
    for (nm in names(cases)) {
        mem <- eval(do.call(substitute, list(cases[[nm]], list(DATA = quote(d)))))
        sh <- eval(do.call(substitute, list(cases[[nm]], list(DATA = quote(gee_shards(files))))))
        expect_equal(sh$coefficients, mem$coefficients, tolerance = 1e-10, label = nm)
        expect_equal(sh$association$parameters, mem$association$parameters, tolerance = 1e-10,
                     label = nm)
        expect_equal(sh$robust.cov, mem$robust.cov, tolerance = 1e-10, label = nm)
    }
    # repeated times are found shard by shard
    d$day[2] <- d$day[1]
    saveRDS(d[d$part == 1, ], files[1])
    expect_error(gee(y ~ x, id = id, data = gee_shards(files), family = poisson,
                     corstr = "exponential", time = day),
                 "argument 'time' must be distinct within each cluster, but a cluster has two rows at one time: under corstr = \"exponential\" they would have correlation 1",
                 fixed = TRUE)
})
