# Data for the fits over shards: K clusters of 3 to 7 rows (about 5 K rows),
# a binary, a count and a continuous response with a random cluster effect,
# a character factor whose level "c" is absent from the first quarter of the
# clusters and whose level "d" occurs only in the last quarter, an exposure
# for an offset, positive weights and waves with missed visits.
shard_test_data <- function(K = 40000L, seed = 21L) {
    set.seed(seed)
    sizes <- sample(3:7, K, replace = TRUE)
    id <- rep(seq_len(K), sizes)
    n <- length(id)
    quarter <- ceiling(4 * id / K)
    u <- rep(stats::rnorm(K, sd = 0.5), sizes)
    x <- stats::rnorm(n)
    g <- sample(c("a", "b", "c"), n, replace = TRUE)
    g[quarter == 1 & g == "c"] <- "a"
    g[quarter == 4 & stats::runif(n) < 0.1] <- "d"
    t <- stats::runif(n, 1, 3)
    # waves 1..8 with about one visit in six missed
    visit <- unlist(lapply(sizes, function(s) sort(sample.int(8L, s))))
    data.frame(id = id, visit = visit, x = x, g = g,
               y = stats::rbinom(n, 1, stats::plogis(-0.2 + 0.4 * x + 0.3 * (g == "b") + u)),
               count = stats::rpois(n, t * exp(0.1 + 0.2 * x + u / 2)),
               z = 1 + 0.5 * x - 0.3 * (g == "c") + u + stats::rnorm(n),
               t = t, w = stats::runif(n, 0.5, 2),
               shard = quarter, stringsAsFactors = FALSE)
}

# The data written as one file per quarter of the clusters, without the
# column 'shard'; returns the file names.
write_test_shards <- function(d, dir, format, n = max(d$shard)) {
    dir.create(dir, showWarnings = FALSE, recursive = TRUE)
    vapply(seq_len(n), function(j) {
        part <- d[d$shard == j, setdiff(names(d), "shard")]
        rownames(part) <- NULL
        path <- file.path(dir, sprintf("part-%d.%s", j, format))
        switch(format,
               parquet = nanoparquet::write_parquet(part, path),
               rds = saveRDS(part, path),
               csv = utils::write.csv(part, path, row.names = FALSE))
        path
    }, "")
}

# The shard fixture: 1000 clusters (about 5000 rows, some 1250 a shard) at
# the default test level, 40,000 clusters (about 2e5 rows) at the long level.
# Its files are written once per format in a test run.
shard_fixture_clusters <- function() if (long_tests()) 40000L else 1000L

shard_fixture <- local({
    cache <- new.env()
    function(format) {
        if (is.null(cache$data))
            cache$data <- shard_test_data(shard_fixture_clusters())
        if (is.null(cache[[format]]))
            cache[[format]] <- write_test_shards(cache$data,
                                                 file.path(tempdir(), "gee-shard-tests", format),
                                                 format)
        list(data = cache$data, files = cache[[format]])
    }
})

# The fit over shards equals the fit of the same rows in memory: the
# coefficients within 1e-10 relative, the covariances within 1e-8. The
# covariances of the fit over shards come from vcov(), type by type, as a
# user asks for them; those of the fit in memory, the reference, from one
# pass over its clusters for all the types (vcov() of a fit in memory makes
# that pass for each corrected type; the matrices are the same).
expect_same_fit <- function(shard_fit, memory_fit, types = c("robust", "naive", "MD", "KC", "FG", "jackknife")) {
    b <- coef(memory_fit)
    expect_identical(names(coef(shard_fit)), names(b))
    expect_lt(max(abs(coef(shard_fit) - b) / pmax(abs(b), 1e-3)), 1e-10)
    reference <- gee:::gee_vcovs(memory_fit, types)
    for (type in types)
        expect_equal(vcov(shard_fit, type = type), reference[[type]],
                     tolerance = 1e-8, label = sprintf("vcov(type = \"%s\")", type))
    expect_equal(shard_fit$scale, memory_fit$scale, tolerance = 1e-8)
    expect_equal(unname(shard_fit$working.correlation),
                 unname(memory_fit$working.correlation), tolerance = 1e-8)
    expect_identical(shard_fit$n.clusters, memory_fit$n.clusters)
    expect_identical(nobs(shard_fit), nobs(memory_fit))
}

# The fits are the same to the bit.
expect_same_bits <- function(a, b) {
    for (field in c("coefficients", "naive.cov", "robust.cov", "scale",
                    "working.correlation", "information", "cluster.scores", "shard.sums"))
        expect_identical(a[[field]], b[[field]], label = field)
}

skip_without_nanoparquet <- function()
    skip_if_not_installed("nanoparquet")
