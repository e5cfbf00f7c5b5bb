# Fits over shards through other runners: the workers of a future plan, a
# back end of data frames written against the worker-side functions, and
# the cluster runner without parallel's unexported functions. Each gives
# the bits of the fit in this process.

# 300 clusters in four RDS shards (the quarters of the clusters).
small_shards <- local({
    cache <- NULL
    function() {
        if (is.null(cache)) {
            d <- shard_test_data(K = 300L, seed = 5L)
            cache <<- list(data = d,
                           files = write_test_shards(d, file.path(tempdir(), "gee-future-tests"),
                                                     "rds"))
        }
        cache
    }
})

skip_without_future <- function() {
    skip_if_not_installed("future")
    skip_if_not_installed("future.apply")
}

# The fits compared: unequal clusters with waves and a factor whose levels
# differ across shards; an offset with prior weights; blocks of a few
# clusters each, and fixed start values (no start-value passes).
future_cases <- list(
    list(name = "binomial, unstructured, waves",
         fit = function(files, workers) suppressWarnings(
             gee(y ~ x + g, id = id, waves = visit, family = binomial,
                 corstr = "unstructured", data = gee_shards(files), workers = workers))),
    list(name = "poisson, exchangeable, offset and weights, blocks of 40 rows",
         fit = function(files, workers)
             gee(count ~ x + g + offset(log(t)), id = id, weights = w, family = poisson,
                 corstr = "exchangeable", data = gee_shards(files, block_rows = 40L),
                 workers = workers)),
    list(name = "gaussian, AR-1, start values given",
         fit = function(files, workers)
             gee(z ~ x + g, id = id, waves = visit, corstr = "AR-M", M = 1,
                 start = c(1, 0.5, 0, -0.3, 0), data = gee_shards(files), workers = workers)))

test_that("the workers of a multisession plan give the bits of the sequential fit", {
    skip_without_future()
    fx <- small_shards()
    old <- future::plan(future::multisession, workers = 2L)
    on.exit(future::plan(old), add = TRUE)
    for (case in future_cases) {
        sequential <- case$fit(fx$files, NULL)
        expect_same_bits(case$fit(fx$files, future_workers()), sequential)
    }
})

test_that("an error in a future stops the fit with the message of the sequential fit", {
    skip_without_future()
    fx <- small_shards()
    old <- future::plan(future::multisession, workers = 2L)
    on.exit(future::plan(old), add = TRUE)
    # a file that cannot be read fails the first pass; a covariate that is
    # not finite fails the design pass, where the blocks are built
    broken <- tempfile(fileext = ".rds")
    writeLines("not an RDS file", broken)
    infinite <- tempfile(fileext = ".rds")
    d <- readRDS(fx$files[3L])
    d$x[5L] <- Inf
    saveRDS(d, infinite)
    for (files in list(c(fx$files[1:2], broken), c(fx$files[1:2], infinite, fx$files[4L]))) {
        sequential <- tryCatch(gee(z ~ x, id = id, data = gee_shards(files)),
                               error = conditionMessage)
        expect_match(sequential, sprintf("shard file '%s'", files[3L]), fixed = TRUE)
        expect_error(gee(z ~ x, id = id, data = gee_shards(files), workers = future_workers()),
                     sequential, fixed = TRUE)
    }
})

test_that("a future whose worker dies stops the fit naming the pass", {
    skip_without_future()
    skip_on_os("windows")
    fx <- small_shards()
    old <- future::plan(future::multisession, workers = 2L)
    on.exit(future::plan(old), add = TRUE)
    # a covariate transformation that ends any process but this one
    env <- new.env(parent = globalenv())
    env$driver <- Sys.getpid()
    local(fatal <- function(x) {
        if (Sys.getpid() != driver)
            tools::pskill(Sys.getpid(), tools::SIGKILL)
        x
    }, envir = env)
    form <- stats::as.formula("z ~ fatal(x)", env = env)
    expect_error(gee(form, id = id, data = gee_shards(fx$files), workers = future_workers()),
                 "^the first pass could not run on the workers of the future plan: ")
})

test_that("a back end of data frames written with the worker-side functions gives the same bits", {
    fx <- small_shards()
    frames <- lapply(fx$files, readRDS)
    keys <- sprintf("s%d", seq_along(frames))
    # a stateless back end: every step sends each shard's rows and the task
    # to gee_worker_step(), packs the values as a back end of data frames
    # returns them, in an order of its own, and unpacks them in shard order
    steps <- 0L
    gee_runner.gee_test_frames <- function(workers, shards, recipe, keep, progress) {
        plan <- NULL
        each <- function(task) {
            steps <<- steps + 1L
            packed <- do.call(rbind, lapply(rev(seq_along(frames)), function(j)
                gee_worker_pack(gee_worker_step(frames[[j]], task, shards$paths[j]), keys[j])))
            gee_worker_unpack(packed, keys)
        }
        list(scan = function(clusters) each(gee_worker_task("scan", recipe, clusters = clusters)),
             build = function(p) {
                 plan <<- p
                 each(gee_worker_task("build", recipe, plan = p))
             },
             run = function(pass, ..., whole = FALSE, drop = NULL)
                 unlist(each(gee_worker_task("run", recipe, plan = plan, pass = pass,
                                             args = list(...), whole = whole, drop = drop)),
                        recursive = FALSE),
             close = function() invisible())
    }
    assign("gee_runner.gee_test_frames", gee_runner.gee_test_frames, envir = globalenv())
    on.exit(rm("gee_runner.gee_test_frames", envir = globalenv()), add = TRUE)
    workers <- structure(list(), class = "gee_test_frames")
    for (case in future_cases[1:2]) {
        steps <- 0L
        expect_same_bits(case$fit(fx$files, workers), case$fit(fx$files, NULL))
        # scan, build, and at least the start values and one iteration
        expect_gt(steps, 5L)
    }
})

test_that("the worker-side steps refuse a task of another step and packed values that do not match the shards", {
    fx <- small_shards()
    df <- readRDS(fx$files[1L])
    recipe <- list(formula = z ~ x, exprs = list(id = quote(id)), na.action = "na.omit",
                   family = gaussian(), has_waves = FALSE)
    scan <- gee_worker_task("scan", recipe, clusters = "error")
    expect_identical(gee_worker_scan(df, scan, "one")$ids, unique(df$id))
    errors <- list(
        list(quote(gee_worker_build(df, scan, "one")),
             "argument 'task' is a \"scan\" task; this function takes a \"build\" or \"run\" task"),
        list(quote(gee_worker_pass(list(), scan)),
             "argument 'task' is a \"scan\" task; this function takes a \"run\" task"),
        list(quote(gee_worker_step(df, list(step = "scan"), "one")),
             "argument 'task' must be made by gee_worker_task(), not an object of class 'list'"),
        list(quote(gee_worker_build(df, gee_worker_task("build", recipe), "one")),
             "argument 'task' has no plan: give plan = the model of the first pass"),
        list(quote(gee_worker_task("run", recipe)),
             "argument 'pass' must be a pass function for step = \"run\""),
        list(quote(gee_worker_scan(as.matrix(df), scan, "one")),
             "shard file 'one' does not hold a data frame but a character matrix"),
        list(quote(gee_worker_unpack(rbind(gee_worker_pack(1, "a"), gee_worker_pack(2, "a")),
                                     c("a", "b"))),
             "shard 'a' has 2 packed values: each shard must have exactly one"),
        list(quote(gee_worker_unpack(gee_worker_pack(1, "a"), c("a", "b"))),
             "shard 'b' has 0 packed values: each shard must have exactly one"),
        list(quote(gee_worker_unpack(rbind(gee_worker_pack(1, "a"), gee_worker_pack(2, "c")), "a")),
             "packed values of shard 'c', which is not among 'keys'"),
        list(quote(gee(z ~ x, id = id, data = gee_shards(fx$files), workers = 2)),
             "argument 'workers' must be NULL (the passes run in this R process), a cluster made by parallel::makeCluster() or future_workers(), not an object of class 'numeric'"))
    for (case in errors)
        expect_error(eval(case[[1L]]), case[[2L]], fixed = TRUE, label = deparse(case[[1L]]))
    # packing keeps every bit, in the order of the shards asked for
    values <- list(a = c(pi, 1 / 3, -0, .Machine$double.xmin), b = list(m = diag(2) / 7))
    packed <- rbind(gee_worker_pack(values$b, "b"), gee_worker_pack(values$a, "a"))
    expect_identical(gee_worker_unpack(packed, c("a", "b")), unname(values))
})

test_that("without parallel's internals, a call on the workers gives the same values and the workers' messages", {
    cl <- parallel::makePSOCKcluster(2L)
    on.exit(parallel::stopCluster(cl), add = TRUE)
    call <- gee:::cluster_call
    args <- list(list(2), list(5))
    expect_identical(call(cl, sqrt, args, "a", internals = NULL), list(sqrt(2), sqrt(5)))
    expect_identical(call(cl, sqrt, args, "a"), list(sqrt(2), sqrt(5)))
    fail <- function(x) if (x > 3) stop("too large: ", x) else x
    for (internals in list(NULL, gee:::parallel_internals()))
        expect_error(call(cl, fail, args, "a", internals = internals), "too large: 5",
                     fixed = TRUE)
    # the workers are in step after the error
    expect_identical(unlist(parallel::clusterCall(cl, function() 21L)), c(21L, 21L))
})
