# Fits over shards on the workers of a 'parallel' cluster: socket workers
# on this machine and MPI workers spawned through Rmpi (long test level) give
# the bits of the fit in this process; a worker that dies stops the fit and
# leaves the others usable.

psock_cluster <- function(n) {
    cl <- parallel::makePSOCKcluster(n)
    parallel::clusterCall(cl, function(paths) .libPaths(c(paths, .libPaths())), .libPaths())
    cl
}

test_that("socket workers give the bits of the sequential fit, with 1, 2 or 4 shards per worker", {
    skip_without_nanoparquet()
    fx <- shard_fixture("parquet")
    # four workers (one shard each) at the long level; two at the default
    n_workers <- if (long_tests()) 4L else 2L
    cl <- psock_cluster(n_workers)
    on.exit(parallel::stopCluster(cl), add = TRUE)
    # (unstructured with unequal cluster sizes warns of its divisor)
    fit <- function(cluster, keep = "auto") suppressWarnings(
        gee(y ~ x + g, id = id, waves = visit, data = gee_shards(fx$files, keep = keep),
            family = binomial, corstr = "unstructured", workers = cluster))
    sequential <- fit(NULL)
    for (workers in Filter(function(w) max(w) <= n_workers, list(1L, 1:2, 1:4)))
        expect_same_bits(fit(cl[workers]), sequential)
    # one shard per worker with two workers: the first two shards
    if (n_workers == 2L) {
        halves <- function(cluster) suppressWarnings(
            gee(y ~ x + g, id = id, waves = visit, data = gee_shards(fx$files[1:2]),
                family = binomial, corstr = "unstructured", workers = cluster))
        expect_same_bits(halves(cl), halves(NULL))
    }
    # re-reading the shards in every pass, and caching them on the workers' disks
    expect_same_bits(fit(cl[1:2], keep = "none"), sequential)
    expect_same_bits(fit(cl[1:2], keep = "disk"), sequential)
    # each fit removed its blocks from the workers
    left <- parallel::clusterEvalQ(cl, length(ls(get0(".gee_shard_store", globalenv(),
                                                       ifnotfound = emptyenv()))))
    expect_identical(unlist(left), rep(0L, n_workers))
})

test_that("an error on a worker stops the fit with the message of the sequential fit", {
    skip_without_nanoparquet()
    fx <- shard_fixture("parquet")
    broken <- tempfile(fileext = ".parquet")
    writeLines("not a parquet file", broken)
    cl <- psock_cluster(2L)
    on.exit(parallel::stopCluster(cl), add = TRUE)
    files <- c(fx$files[1:2], broken)
    sequential <- tryCatch(gee(z ~ x, id = id, data = gee_shards(files)),
                           error = conditionMessage)
    expect_match(sequential, sprintf("shard file '%s' cannot be read as Parquet: ", broken),
                 fixed = TRUE)
    expect_error(gee(z ~ x, id = id, data = gee_shards(files), workers = cl), sequential,
                 fixed = TRUE)
    # the workers are still in step
    expect_identical(unlist(parallel::clusterCall(cl, function() 21L)), c(21L, 21L))
})

test_that("a worker that dies in the first pass leaves its shards to the others; the last one stops the fit", {
    skip_without_nanoparquet()
    skip_on_os("windows")
    fx <- shard_fixture("parquet")
    cl <- psock_cluster(2L)
    on.exit({
        close(cl[[1L]]$con)
        close(cl[[2L]]$con)
    }, add = TRUE)
    pids <- unlist(parallel::clusterCall(cl, Sys.getpid))
    # a covariate transformation that ends the second worker's process when
    # that worker builds its first model frame
    env <- new.env(parent = globalenv())
    env$doomed <- pids[2L]
    local(fatal <- function(x) {
        if (Sys.getpid() == doomed)
            tools::pskill(doomed, tools::SIGKILL)
        x
    }, envir = env)
    form <- stats::as.formula("z ~ fatal(x)", env = env)
    seen <- character()
    fit <- withCallingHandlers(gee(form, id = id, data = gee_shards(fx$files), workers = cl),
                               warning = function(w) {
                                   seen <<- c(seen, conditionMessage(w))
                                   invokeRestart("muffleWarning")
                               })
    expect_identical(seen, "worker 2 of the cluster stopped responding during the first pass: its shards were run again on worker 1")
    expect_identical(parallel::clusterCall(cl[-2L], function() 21L), list(21L))
    env$doomed <- -1L
    expect_same_bits(fit, gee(form, id = id, data = gee_shards(fx$files)))
    # the last worker lost in the first pass: the shards are not read here
    env$doomed <- unlist(parallel::clusterCall(cl[1L], Sys.getpid))
    expect_error(gee(form, id = id, data = gee_shards(fx$files), workers = cl[1L]),
                 "worker 1 of the cluster stopped responding during the first pass: the fit is stopped. The other workers are usable; fit again on them, for example with workers = cl[-1]",
                 fixed = TRUE)
})

test_that("MPI workers spawned through Rmpi give the bits of the sequential fit", {
    skip_unless_long_tests()
    skip_without_nanoparquet()
    skip_if_not_installed("Rmpi")
    skip_if_not_installed("snow")
    fx <- shard_fixture("parquet")
    script <- test_path("mpi-shard-fit.R")
    out <- tempfile(fileext = ".rds")
    log <- tempfile(fileext = ".log")
    old <- Sys.getenv(c("OMPI_ALLOW_RUN_AS_ROOT", "OMPI_ALLOW_RUN_AS_ROOT_CONFIRM",
                        "OMPI_MCA_rmaps_base_oversubscribe", "R_LIBS"), unset = NA)
    on.exit(for (v in names(old))
        if (is.na(old[[v]])) Sys.unsetenv(v) else do.call(Sys.setenv, as.list(old[v])),
        add = TRUE)
    Sys.setenv(OMPI_ALLOW_RUN_AS_ROOT = "1", OMPI_ALLOW_RUN_AS_ROOT_CONFIRM = "1",
               OMPI_MCA_rmaps_base_oversubscribe = "1",
               R_LIBS = paste(.libPaths(), collapse = .Platform$path.sep))
    rscript <- file.path(R.home("bin"), "Rscript")
    status <- system2("timeout", c("300", shQuote(rscript), shQuote(script), shQuote(out),
                                   shQuote(fx$files)), stdout = log, stderr = log)
    if (!file.exists(out)) {
        # the child writes its result, or why the MPI workers could not start
        fail(sprintf("the MPI fit wrote no result (status %d):\n%s", status,
                     paste(readLines(log), collapse = "\n")))
        return(invisible())
    }
    result <- readRDS(out)
    if (!is.null(result$cannot_start))
        skip(sprintf("Rmpi cannot start MPI workers here: %s", result$cannot_start))
    if (!is.null(result$error))
        fail(sprintf("the fit on MPI workers failed: %s", result$error))
    expect_identical(result$workers, 2L)
    expect_false(any(result$pids == result$driver))
    sequential <- suppressWarnings(
        gee(y ~ x + g, id = id, waves = visit, data = gee_shards(fx$files),
            family = binomial, corstr = "unstructured"))
    expect_same_bits(result$fit, sequential)
})
