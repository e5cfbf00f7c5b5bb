# The cluster route of the general engine (covariances built cluster by
# cluster, factored across clusters at once) against the wave route: a route
# whose covariances are the wave-indexed working correlation at each
# cluster's waves must give the same fit, corrections and all.

# A route that reuses the wave route's moment estimator and builds
# R[w_i, w_i] for every cluster of a batch from the batch's waves.
wave_copy_route <- function() {
    ns <- asNamespace("gee")
    list(
        moments = function(block, beta, model) {
            m <- model
            m$route <- NULL
            ns$pass_moments(block, beta, m)
        },
        estimate = function(sums, model) {
            m <- model
            m$route <- NULL
            R <- ns$working_corr_from_moments(sums, m)$R
            list(parameters = R[upper.tri(R)], R = R)
        },
        covariances = function(block, beta, assoc, model) {
            terms <- ns$block_terms(block, beta, model)
            cov <- lapply(block$batches, function(bt) {
                n <- bt$n
                out <- vector("list", n * n)
                for (a in seq_len(n)) for (c in seq_len(n))
                    out[[(c - 1L) * n + a]] <- assoc$R[cbind(bt$waves[, a], bt$waves[, c])]
                out
            })
            list(terms = terms, cov = cov)
        },
        display = function(assoc, model) assoc$R)
}

# The same route indexing R by a row variable 'time' (a copy of the waves):
# a row variable out of step with the rows changes the fit.
time_copy_route <- function() {
    route <- wave_copy_route()
    route$covariances <- function(block, beta, assoc, model) {
        terms <- asNamespace("gee")$block_terms(block, beta, model)
        time <- asNamespace("gee")$block_extra(block, "time")
        cov <- lapply(block$batches, function(bt) {
            n <- bt$n
            at <- matrix(time[bt$idx], bt$k, n)
            out <- vector("list", n * n)
            for (a in seq_len(n)) for (c in seq_len(n))
                out[[(c - 1L) * n + a]] <- assoc$R[cbind(at[, a], at[, c])]
            out
        })
        list(terms = terms, cov = cov)
    }
    route
}

# Runs code with every structure on the test route `name`, and 'time' read
# by every structure.
with_test_route <- function(code, name = "wave-copy") {
    ns <- asNamespace("gee")
    saved <- mget(c("route_entry", "structure_route", "check_row_variables_read"), ns)
    for (nm in names(saved))
        unlockBinding(nm, ns)
    assign("route_entry", function(route) switch(route, "wave-copy" = wave_copy_route(),
                                                 "time-copy" = time_copy_route(),
                                                 saved$route_entry(route)), ns)
    assign("structure_route", function(structure) name, ns)
    assign("check_row_variables_read", function(corstr, given) invisible(), ns)
    on.exit(for (nm in names(saved)) {
        assign(nm, saved[[nm]], ns)
        lockBinding(nm, ns)
    })
    force(code)
}
with_wave_copy_route <- function(code) with_test_route(code)

test_that("a route that builds the wave-indexed correlation cluster by cluster gives the wave route's fit", {
    set.seed(7)
    K <- 60
    d <- data.frame(id = rep(seq_len(K), each = 4), wave = rep(1:4, K))
    d$x <- rnorm(nrow(d))
    d$y <- rpois(nrow(d), exp(0.3 + 0.4 * d$x + rep(rnorm(K, 0, 0.4), each = 4)))
    d$w <- round(runif(nrow(d), 0.5, 2), 2)
    # missed visits: unequal sizes and patterns
    d <- d[-c(3, 10, 11, 57, 100, 101, 102, 200), ]
    for (corstr in c("unstructured", "exchangeable")) {
        wave <- gee(y ~ x, id = id, data = d, family = poisson, corstr = corstr, moments = "pairwise",
                    waves = wave, weights = w, control = gee.control(engine = "general"))
        route <- with_wave_copy_route(
            gee(y ~ x, id = id, data = d, family = poisson, corstr = corstr, moments = "pairwise",
                waves = wave, weights = w))
        expect_identical(route$engine, "general")
        expect_equal(route$coefficients, wave$coefficients, tolerance = 1e-12)
        expect_equal(route$working.correlation, wave$working.correlation, tolerance = 1e-12)
        expect_equal(route$association$R, wave$working.correlation, tolerance = 1e-12)
        for (type in c("robust", "naive", "KC", "MD", "FG", "jackknife"))
            expect_equal(vcov(route, type = type), vcov(wave, type = type), tolerance = 1e-10,
                         label = paste(corstr, type))
        expect_identical(dim(route$cluster.info), c(nrow(route$cluster.scores), 4L))
        expect_equal(unname(route$cluster.scores), unname(wave$cluster.scores), tolerance = 1e-10)
    }
})

test_that("a fit on the cluster route refuses the compiled engine and the row-level pieces", {
    set.seed(8)
    d <- data.frame(id = rep(1:30, each = 3), wave = rep(1:3, 30), x = rnorm(90))
    d$y <- d$x + rnorm(90)
    expect_error(with_wave_copy_route(
        gee(y ~ x, id = id, data = d, corstr = "exchangeable",
            control = gee.control(engine = "compiled"))),
        "gee.control(engine = \"compiled\") cannot fit this model: corstr = \"exchangeable\" builds each cluster's working correlation from its own rows, which only the general engine does; use engine = \"auto\" or \"general\"",
        fixed = TRUE)
    fit <- with_wave_copy_route(gee(y ~ x, id = id, data = d, corstr = "exchangeable"))
    expect_error(hatvalues(fit),
                 "the row-level pieces (observation leverages, residual scores) are not available for a fit with corstr = \"exchangeable\"; the cluster-level covariances, corrections, deletion diagnostics and cluster leverages are",
                 fixed = TRUE)
})

test_that("a route reading a row variable fits the same over shards as in memory", {
    set.seed(9)
    K <- 80
    d <- data.frame(id = rep(seq_len(K), each = 4), wave = rep(1:4, K))
    d$x <- rnorm(nrow(d))
    d$y <- d$x + rep(rnorm(K), each = 4) + rnorm(nrow(d))
    d <- d[-c(2, 7, 50, 51, 199), ]
    # the rows of each cluster out of wave order: the row variable must follow
    # its rows into the engine's order
    d <- d[order(d$id, -d$wave), ]
    d$t <- d$wave
    reference <- gee(y ~ x, id = id, data = d, corstr = "unstructured", waves = wave,
                     moments = "pairwise", control = gee.control(engine = "general"))
    memory <- with_test_route(gee(y ~ x, id = id, data = d, corstr = "unstructured",
                                  waves = wave, time = t, moments = "pairwise"), "time-copy")
    expect_equal(memory$coefficients, reference$coefficients, tolerance = 1e-12)
    dir <- tempfile("gee-route-")
    dir.create(dir)
    files <- file.path(dir, c("a.rds", "b.rds"))
    saveRDS(d[d$id <= 40, ], files[1L])
    saveRDS(d[d$id > 40, ], files[2L])
    sharded <- with_test_route(gee(y ~ x, id = id, data = gee_shards(files),
                                   corstr = "unstructured", waves = wave, time = t,
                                   moments = "pairwise"), "time-copy")
    expect_equal(sharded$coefficients, memory$coefficients, tolerance = 1e-12)
    for (type in c("robust", "naive", "KC", "MD"))
        expect_equal(vcov(sharded, type = type), vcov(memory, type = type), tolerance = 1e-10,
                     label = type)
    expect_equal(sharded$association$R, memory$association$R, tolerance = 1e-12)
})

test_that("the blocks' results are joined once, with the sums and bits of adding them block by block", {
    ns <- asNamespace("gee")
    set.seed(5)
    block_result <- function(i) list(
        info = matrix(rnorm(4), 2), scores = matrix(rnorm(6), 3), sizes = 1:3 + i,
        cluster_info = NULL, sum_sq = rnorm(1),
        gaps = structure(list(key = runif(3), count = c(1, 2, 3)), class = "gee_tally"))
    for (blocks in c(1L, 2L, 7L)) {
        results <- lapply(seq_len(blocks), block_result)
        results[[1L]]$only_first <- 2
        expect_identical(ns$combine_sums(results), Reduce(ns$add_sums, results),
                         label = sprintf("%d blocks", blocks))
    }
})

test_that("a route's deletion diagnostics and cluster leverages come from its per-cluster pieces", {
    set.seed(12)
    K <- 40
    d <- data.frame(id = rep(seq_len(K), each = 4), wave = rep(1:4, K))
    d$x <- rnorm(nrow(d))
    d$y <- rpois(nrow(d), exp(0.2 + 0.5 * d$x + rep(rnorm(K, 0, 0.4), each = 4)))
    d <- d[-c(5, 18, 19, 77), ]
    wave <- gee(y ~ x, id = id, data = d, family = poisson, corstr = "unstructured",
                waves = wave, moments = "pairwise", control = gee.control(engine = "general"))
    route <- with_wave_copy_route(gee(y ~ x, id = id, data = d, family = poisson,
                                      corstr = "unstructured", waves = wave,
                                      moments = "pairwise"))
    expect_equal(dfbeta(route), dfbeta(wave), tolerance = 1e-9)
    expect_equal(dfbetas(route), dfbetas(wave), tolerance = 1e-9)
    expect_equal(cooks.distance(route), cooks.distance(wave), tolerance = 1e-9)
    # the cluster leverage tr(H^{-1} H_i) equals the sum of the rows' leverages
    expect_equal(influence(route)$cluster, influence(wave)$cluster, tolerance = 1e-9)
    expect_null(influence(route)$hat)
})
