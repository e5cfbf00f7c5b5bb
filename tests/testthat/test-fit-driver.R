# Fits of the same rows in memory and over shards take the same steps: the
# same checks, the same warnings after the fit and the same explanations.

# The rows written as two RDS shards of whole clusters (the first half of
# the clusters, then the rest).
two_shards <- function(d) {
    dir <- tempfile("gee-driver-")
    dir.create(dir)
    half <- d$id <= stats::median(unique(d$id))
    files <- file.path(dir, c("a.rds", "b.rds"))
    saveRDS(d[half, ], files[1L])
    saveRDS(d[!half, ], files[2L])
    gee_shards(files)
}

# The warnings a call gives and its error message, if any.
conditions_of <- function(expr) {
    warnings <- character()
    error <- tryCatch(withCallingHandlers(
        {
            expr
            NA_character_
        },
        warning = function(w) {
            warnings <<- c(warnings, conditionMessage(w))
            invokeRestart("muffleWarning")
        }), error = function(e) conditionMessage(e))
    list(warnings = warnings, error = error)
}

driver_panel <- function(K = 40L, seed = 5L) {
    set.seed(seed)
    d <- data.frame(id = rep(seq_len(K), each = 4), visit = rep(1:4, K))
    d$x <- stats::rnorm(nrow(d))
    d$yc <- 1 + 0.5 * d$x + rep(stats::rnorm(K), each = 4) + stats::rnorm(nrow(d))
    d
}

test_that("over shards, a fit warns and stops as the same rows do in memory", {
    panel <- driver_panel()
    # x separates the outcomes: the explanation names the column
    separated <- data.frame(id = rep(1:30, each = 2), x = c(1:30, 1:30))
    separated$y <- as.numeric(separated$x > 15)
    cases <- list(
        separation = list(data = separated, args = list(y ~ x, family = binomial)),
        fixed_scale = list(data = panel, args = list(yc ~ x, scale = 2)),
        not_positive_definite = list(data = panel,
                                     args = list(yc ~ x, corstr = "exchangeable",
                                                 start = c(0, 0), maxit = 1)))
    for (name in names(cases)) {
        case <- cases[[name]]
        fit_on <- function(data, engine)
            conditions_of(do.call(gee, c(case$args, list(id = quote(id), data = data,
                                                         engine = engine))))
        memory <- fit_on(case$data, "general")
        shards <- fit_on(two_shards(case$data), "general")
        expect_true(length(memory$warnings) > 0L || !is.na(memory$error), label = name)
        expect_identical(shards, memory, label = name)
        # the compiled engine explains and warns alike
        expect_identical(fit_on(case$data, "auto"), memory, label = name)
    }
    expect_match(conditions_of(
        gee(y ~ x, id = id, data = two_shards(separated), family = binomial))$error,
        "Column 'x' of the model matrix alone separates the data", fixed = TRUE)
})

test_that("a fit over shards refuses the compiled engine and a span of waves too wide for R", {
    panel <- driver_panel()
    expect_identical(
        conditions_of(gee(yc ~ x, id = id, data = two_shards(panel), engine = "compiled"))$error,
        "gee.control(engine = \"compiled\") cannot fit this model: a fit over shards runs the general engine's passes shard by shard; use engine = \"auto\" or \"general\"")
    # waves 1 and 20001: R would be 20001 x 20001
    panel$far <- ifelse(panel$visit == 4L, 20001, panel$visit)
    wide <- "argument 'waves' spans 20001 waves, but the working correlation has one row and column per wave and can have at most 16383: number the waves 1, 2, ... without long empty stretches"
    expect_identical(conditions_of(gee(yc ~ x, id = id, waves = far, data = two_shards(panel),
                                       corstr = "unstructured"))$error, wide)
    expect_identical(conditions_of(gee(yc ~ x, id = id, waves = far, data = panel,
                                       corstr = "unstructured"))$error, wide)
})

test_that("the general engine's divergence is a classed condition", {
    d <- data.frame(id = rep(1:6, each = 2), x = c(1:6, 1:6),
                    y = c(0, 0, 0, 1, 1, 1, 0, 0, 0, 1, 1, 1))
    block <- gee:::gee_block(cbind(1, d$x), d$y, rep(0, 12), rep(1, 12), d$id, rep(1:2, 6))
    model <- gee:::gee_model(binomial(), "independence", 1L, "pooled", 2L)
    cond <- tryCatch(gee:::pass_moments(block, c(-400, 100), model), error = function(e) e)
    expect_s3_class(cond, "gee_divergence")
    expect_identical(conditionMessage(cond),
                     "Cgee: error: logistic model for probability has fitted value very close to 1.\nestimates diverging; iteration terminated.")
})

test_that("a diverging fit on workers is explained as it is in this process", {
    separated <- data.frame(id = rep(1:30, each = 2), x = c(1:30, 1:30))
    separated$y <- as.numeric(separated$x > 15)
    shards <- two_shards(separated)
    expected <- conditions_of(gee(y ~ x, id = id, data = shards, family = binomial))$error
    expect_match(expected, "Column 'x' of the model matrix alone separates the data", fixed = TRUE)
    cl <- parallel::makePSOCKcluster(2L)
    on.exit(parallel::stopCluster(cl), add = TRUE)
    parallel::clusterCall(cl, function(paths) .libPaths(c(paths, .libPaths())), .libPaths())
    expect_identical(conditions_of(gee(y ~ x, id = id, data = shards, family = binomial,
                                       workers = cl))$error, expected)
    skip_if_not_installed("future")
    skip_if_not_installed("future.apply")
    old <- future::plan(future::multisession, workers = 2L)
    on.exit(future::plan(old), add = TRUE)
    expect_identical(conditions_of(gee(y ~ x, id = id, data = shards, family = binomial,
                                       workers = future_workers()))$error, expected)
})
