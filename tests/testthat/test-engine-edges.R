# Edges of the engines where a slip of one index or one flag changes a result
# without stopping anything: rows the front end puts in engine order, the
# last row of a cluster, clusters set aside from a batch, a block size that
# ends a cluster, the choice of engine and the fixed-scale warning.

edge_types <- c("robust", "naive", "MD", "KC", "FG", "DF", "jackknife")

# ---- rows reordered by wave within clusters --------------------------------------

test_that("the corrected covariances of a weighted fit do not depend on the order of the rows within clusters", {
    panel <- fe_panel()
    panel$wave <- ave(panel$id, panel$id, FUN = seq_along)
    set.seed(31)
    panel$w <- round(runif(nrow(panel), 0.5, 2), 2)
    # the same rows, each cluster's in a scrambled order: the front end puts
    # them back in wave order for the engine
    scrambled <- panel[order(panel$id, runif(nrow(panel))), ]
    expect_true(any(diff(scrambled$wave)[diff(scrambled$id) == 0] < 0))
    cases <- list(
        list(formula = ycount ~ x1 + grp, family = poisson, weights = quote(w),
             corstr = "exchangeable", engine = "auto", fits = "general"),
        list(formula = yc ~ x1 + grp, family = gaussian, weights = quote(w),
             corstr = "AR-M", engine = "general", fits = "general"),
        list(formula = succ / trials ~ x1 + grp, family = binomial, weights = quote(trials),
             corstr = "exchangeable", engine = "compiled", fits = "compiled"),
        list(formula = succ / trials ~ x1 + grp, family = binomial, weights = quote(trials),
             corstr = "unstructured", engine = "general", fits = "general"))
    for (case in cases) {
        label <- paste(deparse(case$formula), case$corstr, case$engine)
        fit_to <- function(d)
            suppressWarnings(do.call(gee, list(
                case$formula, id = quote(id), data = d, waves = quote(wave),
                weights = case$weights, family = case$family, corstr = case$corstr,
                control = gee.control(engine = case$engine, tol = 1e-12, maxit = 100))))
        a <- fit_to(panel)
        b <- fit_to(scrambled)
        expect_identical(c(a$engine, b$engine), rep(case$fits, 2L), label = label)
        expect_null(a$engine.order)
        expect_false(is.null(b$engine.order))
        for (type in edge_types)
            expect_equal(vcov(b, type = type), vcov(a, type = type), tolerance = 1e-10,
                         label = paste(label, type))
    }
})

# ---- the divergence guard reads every row of a cluster ----------------------------

test_that("separation by a level that the last row of every cluster holds stops either engine with the same explanation", {
    set.seed(5)
    d <- data.frame(id = rep(1:20, each = 4), wave = rep(1:4, 20))
    d$last <- as.numeric(d$wave == 4)
    d$x <- round(rnorm(nrow(d)), 2)
    d$y <- ifelse(d$last == 1, 1, rbinom(nrow(d), 1, 0.4))
    expected <- paste0(
        "the binomial fit stopped: Cgee: error: logistic model for probability has fitted value very close to 1.\n",
        "estimates diverging; iteration terminated.\n",
        "This usually means complete or quasi-complete separation (a covariate or a combination of covariates predicts the response exactly, so the estimates run off to infinity), or that the start values are far from the solution. ",
        "Column 'last' of the model matrix alone separates the data: the rows with 'last' = 1 have only successes. ",
        "Try removing 'last' (or merging the levels it marks), or a penalized (bias-reduced) fit")
    # one wave pattern of 20 clusters (taken whole), and missed visits that
    # leave patterns of few clusters (taken in batches)
    gaps <- d[!(d$wave == 2 & d$id %% 3 == 0) & !(d$wave == 1 & d$id %% 4 == 0), ]
    for (data in list(d, gaps)) for (engine in c("compiled", "general"))
        expect_identical(
            fe_error(gee(y ~ x + last, id = id, data = data, waves = wave, family = binomial,
                         corstr = "exchangeable", control = gee.control(engine = engine))),
            expected, label = paste(nrow(data), "rows,", engine))
})

# ---- batches with clusters set aside ------------------------------------------------

test_that("clusters set aside from a batch for a tiny pivot leave the others' sums as one pattern at a time gives them", {
    # five waves; clusters of four rows, each missing one wave. Waves 1 and 2
    # are all but perfectly correlated, so the clusters seen at both have a
    # pivot near 5e-9 (below 1e-8) and leave their batch; those missing wave
    # 1 or 2 stay
    S <- 0.5^abs(outer(1:5, 1:5, "-"))
    S[2, ] <- S[1, ]
    S[, 2] <- S[, 1]
    R <- (1 - 2.5e-9) * S + 2.5e-9 * diag(5)
    K <- 30
    # the missed wave of each cluster: good and set-aside patterns alternate
    # in the order the batch lists them
    missed <- rep(c(1, 5, 2, 4, 3), length.out = K)
    set.seed(17)
    d <- data.frame(id = rep(seq_len(K), each = 5), wave = rep(1:5, K))
    d <- d[d$wave != missed[d$id], ]
    d$x <- round(rnorm(nrow(d)), 3)
    d$z <- rbinom(nrow(d), 1, 0.4)
    d$w <- round(runif(nrow(d), 0.5, 2), 2)
    d$y <- rpois(nrow(d), exp(0.3 + 0.4 * d$x - 0.3 * d$z + rep(rnorm(K, sd = 0.4), each = 4)))
    # a set-aside cluster's rows at waves 1 and 2 are alike, which keeps its
    # terms along the near-null direction of R[w, w] at zero
    both <- missed[d$id] > 2
    second <- which(both & d$wave == 2)
    d[second, c("x", "z", "w", "y")] <- d[second - 1L, c("x", "z", "w", "y")]
    blocks <- function(below)
        gee:::general_blocks(cbind(1, d$x, d$z), d$y, rep(0, nrow(d)), d$w,
                             gee:::cluster_runs(d$id), d$wave, rows = 1e6, batch_below = below)
    one <- blocks(0)[[1]]
    batched <- blocks(16)[[1]]
    model <- gee:::gee_model(poisson(), "fixed", 1L, "pooled", 5L, corr.matrix = R)
    # every pattern is in the one batch of four waves, and batch_ldl sets
    # aside the clusters seen at waves 1 and 2, here and there in the batch
    expect_length(batched$batches, 1L)
    expect_true(all(batched$batched))
    bt <- batched$batches[[1]]
    bad <- gee:::batch_ldl(R, bt$waves)$bad
    expect_identical(bad, missed[bt$clusters] > 2)
    expect_identical(rle(bad)$values, c(FALSE, TRUE, FALSE, TRUE))
    routes <- gee:::batch_factors(batched, R, model)
    expect_identical(routes$batches[[1]]$clusters, bt$clusters[!bad])
    good <- missed <= 2
    beta <- c(0.2, 0.3, -0.2)
    model$cluster_info <- TRUE
    model$row_pieces <- TRUE
    a <- gee:::pass_final(one, beta, R, model)
    b <- gee:::pass_final(batched, beta, R, model)
    # the kept clusters one by one, then every sum
    expect_equal(b$scores[good, ], a$scores[good, ], tolerance = 1e-10)
    expect_equal(b$cluster_info[good, ], a$cluster_info[good, ], tolerance = 1e-10)
    for (nm in c("info", "meat", "scores", "cluster_info", "M", "Dt", "e", "sum_sq",
                 "sum_sq_per_size", "n_multi"))
        expect_equal(b[[nm]], a[[nm]], tolerance = 1e-10, label = nm)
    expect_equal(gee:::pass_estimating(batched, beta, R, model),
                 gee:::pass_estimating(one, beta, R, model), tolerance = 1e-10)
    # and the fit. R[w, w] of the set-aside clusters has a condition number
    # near 1e9, so their terms carry rounding that moves with the last bits
    # of beta: the two fits agree to about 1e-8, and an index slip in the
    # batch moves them by far more
    fit_with <- function(block)
        gee:::general_engine_fit(gee:::in_memory_runner(list(block)), model, c(0, 0, 0),
                                 list(tol = 1e-10, maxit = 50L))
    f1 <- fit_with(one)
    fb <- fit_with(batched)
    for (nm in c("coefficients", "robust_cov", "naive_cov", "cluster_scores", "phi"))
        expect_equal(fb[[nm]], f1[[nm]], tolerance = 1e-6, label = nm)
})

# ---- blocks cut where a cluster ends at a multiple of the block size ---------------

test_that("a cluster that ends at a multiple of the block size closes its block", {
    cut <- function(first, last, from, to)
        list(first_cluster = as.integer(first), last_cluster = as.integer(last),
             from = as.integer(from), to = as.integer(to))
    cases <- list(
        # rows 4 and 8 end clusters 2 and 4
        list(c(2, 2, 3, 1), 4, cut(c(1, 3), c(2, 4), c(1, 5), c(4, 8))),
        # every cluster the size of a block
        list(c(4, 4, 4), 4, cut(1:3, 1:3, c(1, 5, 9), c(4, 8, 12))),
        list(rep(1, 6), 2, cut(c(1, 3, 5), c(2, 4, 6), c(1, 3, 5), c(2, 4, 6))),
        # rows 3, 6 and 12 end clusters; row 9 falls inside cluster 4
        list(c(3, 3, 2, 4), 3, cut(1:3, c(1, 2, 4), c(1, 4, 7), c(3, 6, 12))),
        # row 8 ends cluster 2, row 4 falls inside it
        list(c(3, 5, 1), 4, cut(c(1, 3), c(2, 3), c(1, 9), c(8, 9))),
        # blocks of one row
        list(c(2, 1), 1, cut(1:2, 1:2, c(1, 3), c(2, 3))),
        list(c(1, 1, 1), 1, cut(1:3, 1:3, 1:3, 1:3)))
    for (case in cases)
        expect_identical(gee:::block_cuts(as.integer(case[[1]]), as.integer(case[[2]])), case[[3]],
                         label = paste(paste(case[[1]], collapse = " "), "by", case[[2]]))
})

test_that("a fit over blocks cut where clusters end at multiples of the block size equals the fit in one block", {
    d <- shard_test_data(K = 40L, seed = 8L)
    # clusters of four rows: every multiple of 4 and 8 ends a cluster
    d <- d[ave(d$visit, d$id, FUN = seq_along) <= 4 & ave(d$visit, d$id, FUN = length) >= 4, ]
    d$id <- match(d$id, unique(d$id))
    rownames(d) <- NULL
    runs <- gee:::cluster_runs(d$id)
    expect_true(all(tabulate(runs) == 4L))
    x <- cbind(1, d$x)
    model <- gee:::gee_model(binomial(), "unstructured", 1L, "pooled", 8L)
    blocks_of <- function(rows)
        gee:::general_blocks(x, d$y, rep(0, nrow(d)), d$w, runs, d$visit, rows = rows)
    fit_in <- function(rows)
        gee:::general_engine_fit(gee:::in_memory_runner(blocks_of(rows)), model, c(0, 0),
                                 list(tol = 1e-10, maxit = 50L))
    whole <- fit_in(1e6)
    for (rows in c(4, 8, 12)) {
        # each block ends at the multiple of the block size that ends a cluster
        ends <- vapply(blocks_of(rows), function(b) b$range[2L], 0)
        expect_identical(ends, unique(c(seq(rows, nrow(d), by = rows), nrow(d))),
                         label = paste(rows, "rows"))
        cut <- fit_in(rows)
        for (nm in c("coefficients", "robust_cov", "work_corr", "cluster_scores"))
            expect_equal(cut[[nm]], whole[[nm]], tolerance = 1e-12, label = paste(rows, nm))
    }
    # over shards, read in blocks of as many rows
    dir <- file.path(tempdir(), "gee-edge-shards")
    d$shard <- 1L + (d$id > 20)
    files <- write_test_shards(d, dir, "rds")
    # (the note on waves that some clusters lack is not the matter here)
    in_memory <- suppressWarnings(
        gee(y ~ x, id = id, data = d, waves = visit, weights = w, family = binomial,
            corstr = "unstructured", control = gee.control(tol = 1e-10)))
    for (rows in c(4, 8)) {
        over <- suppressWarnings(
            gee(y ~ x, id = id, waves = visit, weights = w, family = binomial,
                corstr = "unstructured", control = gee.control(tol = 1e-10),
                data = gee_shards(files, keep = "memory", block_rows = rows)))
        expect_equal(coef(over), coef(in_memory), tolerance = 1e-10, label = paste(rows, "rows"))
        expect_equal(vcov(over), vcov(in_memory), tolerance = 1e-8, label = paste(rows, "rows"))
    }
})

# ---- which engine fits -----------------------------------------------------------

test_that("a binomial fit under the inverse link with trials of 1 and more goes to the general engine", {
    set.seed(9)
    d <- data.frame(id = rep(1:25, each = 3), x = round(runif(75), 2))
    d$n <- sample(1:4, 75, replace = TRUE)
    d$s <- rbinom(75, d$n, 1 / (1.6 + 0.8 * d$x))
    expect_true(any(d$n == 1) && any(d$n > 1))
    fit_by <- function(engine, formula = s / n ~ x)
        do.call(gee, list(formula, id = quote(id), data = d,
                          weights = if (identical(formula[[2]][[1]], as.name("/"))) quote(n),
                          family = binomial(link = "inverse"), corstr = "exchangeable",
                          control = gee.control(engine = engine)))
    general <- fit_by("general")
    for (formula in list(s / n ~ x, cbind(s, n - s) ~ x)) {
        auto <- fit_by("auto", formula)
        expect_identical(auto$engine, "general")
        expect_equal(coef(auto), coef(general), tolerance = 1e-12)
        expect_identical(
            fe_error(fit_by("compiled", formula)),
            "gee.control(engine = \"compiled\") cannot fit this model: the compiled engine takes one trial per row under the inverse link with a binomial variance; use engine = \"auto\" or \"general\"")
    }
})

# ---- the fixed-scale warning ------------------------------------------------------

test_that("a fixed scale warns under the Gaussian variance only, in either engine", {
    panel <- fe_panel()
    cases <- list(
        list(yc ~ x1, gaussian(), TRUE),
        list(yc ~ x1, quasi(variance = "constant"), TRUE),
        list(ycount ~ x1, poisson(), FALSE),
        list(yg ~ x1, Gamma(link = "log"), FALSE))
    for (case in cases) for (engine in c("compiled", "general")) {
        label <- paste(case[[2]]$family, if (!is.null(case[[2]]$varfun)) case[[2]]$varfun, engine)
        warned <- fe_warnings(fit <- gee(case[[1]], id = id, data = panel, family = case[[2]],
                                         scale = 2, corstr = "exchangeable",
                                         control = gee.control(engine = engine)))
        expect_identical(fit$engine, engine, label = label)
        expect_identical(fit$scale, 2, label = label)
        expect_identical(warned, if (case[[3]]) "Scale parameter fixed at 2.000000 with Gaussian variance function"
                                 else character(), label = label)
    }
})
