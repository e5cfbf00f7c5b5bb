# Benchmark of fits over shards: time and peak resident memory of
#   - the in-memory gee() fit of N rows (the shards read and bound together
#     first; the time is that of the gee() call),
#   - the out-of-core fit of the same rows in shards of 1e6 rows,
#   - the fit on 1 and on 2 local socket (PSOCK) workers holding their shards,
#   - the out-of-core fit of N_big rows in 100 Parquet shards,
# with the largest differences of the shard fits from the in-memory fit. The
# model: p = 5 (an intercept and four covariates), clusters of 5 rows,
# binomial logit with a random cluster effect, exchangeable working
# correlation. Each fit runs in a fresh R process, whose peak resident set
# (VmHWM) is its memory figure; a socket fit adds its workers' peaks.
#
#   Rscript bench/shards.R [--rows 1e7] [--big 1e8] [--shard-rows 1e6] [--dir DIR] [--lib LIB]
#                          [--pairs 3] [--skip-big] [--skip-memory]
#
# The shards are written once into DIR (default: a folder in tempdir()) and
# reused when present. Goals: at N = 1e7, out of core at most 3x the
# in-memory fit and 2 workers at least 1.6x faster than 1; at 1e8 out of
# core a peak below 2 GB and a time at most 11x that at 1e7.
#
# On a shared machine the speed of a process drifts by 20% and more from
# one minute to the next, so the fits on 1 and 2 workers run as --pairs
# pairs, one right after the other, and the ratio reported is the median
# of the pairs' ratios.

args <- commandArgs(trailingOnly = TRUE)
option <- function(name, default) {
    at <- match(name, args)
    if (is.na(at)) default else args[at + 1L]
}
flag <- function(name) name %in% args

rows_per_shard <- as.numeric(option("--shard-rows", "1e6"))

child_mode <- option("--child", NULL)
lib <- option("--lib", "lib")
if (dir.exists(lib))
    .libPaths(c(normalizePath(lib), .libPaths()))

peak_mb <- function(pid = "self") {
    status <- readLines(sprintf("/proc/%s/status", pid))
    as.numeric(sub("[^0-9]*([0-9]+).*", "\\1", grep("^VmHWM", status, value = TRUE))) / 1024
}

# ---- one fit, in its own process ----------------------------------------------

if (!is.null(child_mode)) {
    suppressPackageStartupMessages(library(gee))
    files <- readLines(option("--files", NULL))
    out <- option("--out", NULL)
    model <- function(data, ...)
        gee(y ~ x1 + x2 + x3 + x4, id = id, data = data, family = binomial,
            corstr = "exchangeable", control = gee.control(progress = FALSE), ...)
    result <- switch(child_mode,
        memory = {
            d <- do.call(rbind, lapply(files, nanoparquet::read_parquet))
            d <- as.data.frame(d)
            gc()
            t <- system.time(fit <- model(d))[["elapsed"]]
            # a fit over shards forms the corrected covariances during the
            # fit; in memory they are formed on request
            t_corrected <- system.time(gee:::gee_vcovs(fit, c("MD", "KC", "FG")))[["elapsed"]]
            list(time = t, time_corrected = t_corrected, peak = peak_mb(), fit = fit)
        },
        shards = {
            t <- system.time(fit <- model(gee_shards(files)))[["elapsed"]]
            list(time = t, peak = peak_mb(), fit = fit)
        },
        workers = {
            n <- as.integer(option("--workers", "2"))
            cl <- parallel::makePSOCKcluster(n)
            on.exit(parallel::stopCluster(cl))
            parallel::clusterCall(cl, function(p) .libPaths(c(p, .libPaths())), .libPaths())
            t <- system.time(fit <- model(gee_shards(files), workers = cl))[["elapsed"]]
            pids <- unlist(parallel::clusterCall(cl, Sys.getpid))
            list(time = t, peak = peak_mb() + sum(vapply(pids, peak_mb, 0)), fit = fit)
        })
    result$fit <- list(coefficients = coef(result$fit), robust = vcov(result$fit),
                       naive = result$fit$naive.cov, iter = result$fit$iter)
    saveRDS(result, out)
    quit(save = "no")
}

# ---- the data ------------------------------------------------------------------

n_rows <- as.numeric(option("--rows", "1e7"))
n_big <- as.numeric(option("--big", "1e8"))
dir <- option("--dir", file.path(tempdir(), "gee-shards-bench"))
suppressPackageStartupMessages(library(gee))

# Shard j of a data set: rows_per_shard rows in clusters of 5, its own seed.
write_shard <- function(path, j, n) {
    set.seed(1000 + j)
    k <- n / 5
    first <- (j - 1) * rows_per_shard / 5
    id <- rep(first + seq_len(k), each = 5L)
    u <- rep(stats::rnorm(k, sd = 0.7), each = 5L)
    x <- matrix(stats::rnorm(4 * n), n, 4)
    eta <- -0.3 + drop(x %*% c(0.5, -0.25, 0.2, 0.1)) + u
    d <- data.frame(id = id, x1 = x[, 1], x2 = x[, 2], x3 = x[, 3], x4 = x[, 4],
                    y = stats::rbinom(n, 1, stats::plogis(eta)))
    nanoparquet::write_parquet(d, path)
}

shard_files <- function(total, folder) {
    n_shards <- ceiling(total / rows_per_shard)
    dir.create(folder, recursive = TRUE, showWarnings = FALSE)
    files <- file.path(folder, sprintf("part-%03d.parquet", seq_len(n_shards)))
    for (j in seq_len(n_shards))
        if (!file.exists(files[j]))
            write_shard(files[j], j, min(rows_per_shard, total - (j - 1) * rows_per_shard))
    files
}

run_child <- function(mode, files, ...) {
    list_file <- tempfile(fileext = ".txt")
    writeLines(files, list_file)
    out <- tempfile(fileext = ".rds")
    status <- system2(file.path(R.home("bin"), "Rscript"),
                      c("bench/shards.R", "--child", mode, "--files", list_file, "--out", out,
                        "--lib", lib, ...))
    if (status != 0L || !file.exists(out))
        stop(sprintf("the %s fit failed (status %d)", mode, status))
    readRDS(out)
}

largest_difference <- function(a, b) {
    c(coefficients = max(abs(a$coefficients - b$coefficients) / abs(b$coefficients)),
      robust = max(abs(a$robust - b$robust)) / max(abs(b$robust)))
}

cat(sprintf("Writing (or reusing) the shards in %s\n", dir))
t_write <- system.time(files <- shard_files(n_rows, file.path(dir, sprintf("n%.0e", n_rows))))
cat(sprintf("%d shards of %.0e rows (%.1f s)\n\n", length(files), rows_per_shard, t_write[["elapsed"]]))

results <- list()
if (!flag("--skip-memory"))
    results$memory <- run_child("memory", files)
results$shards <- run_child("shards", files)
n_pairs <- as.integer(option("--pairs", "3"))
pairs <- lapply(seq_len(n_pairs), function(k)
    list(one = run_child("workers", files, "--workers", "1"),
         two = run_child("workers", files, "--workers", "2")))
pair_ratios <- vapply(pairs, function(pr) pr$one$time / pr$two$time, 0)
# the pair of the median ratio stands for the workers in the table
middle <- order(pair_ratios)[ceiling(n_pairs / 2)]
results$one_worker <- pairs[[middle]]$one
results$two_workers <- pairs[[middle]]$two

cat(sprintf("N = %.0e rows, %d shards\n", n_rows, length(files)))
cat(sprintf("%-24s %10s %12s %28s\n", "fit", "time (s)", "peak (MB)", "largest rel. difference"))
for (name in names(results)) {
    r <- results[[name]]
    diff <- if (!is.null(results$memory) && name != "memory")
        largest_difference(r$fit, results$memory$fit) else c(NA, NA)
    cat(sprintf("%-24s %10.1f %12.0f %14.1e %13.1e\n", name, r$time, r$peak, diff[1], diff[2]))
}
if (!is.null(results$memory))
    cat(sprintf("\nout of core / in memory: %.2f (goal: at most 3); / in memory with its corrected covariances (%.1f s more): %.2f\n",
                results$shards$time / results$memory$time, results$memory$time_corrected,
                results$shards$time / (results$memory$time + results$memory$time_corrected)))
cat(sprintf("1 worker / 2 workers, %d pairs: %s s / %s s, ratios %s; median %.2f (goal: at least 1.6)\n",
            n_pairs,
            paste(sprintf("%.1f", vapply(pairs, function(pr) pr$one$time, 0)), collapse = ", "),
            paste(sprintf("%.1f", vapply(pairs, function(pr) pr$two$time, 0)), collapse = ", "),
            paste(sprintf("%.2f", pair_ratios), collapse = ", "), stats::median(pair_ratios)))
cat(sprintf("every fit on workers and the out-of-core fit give the same bits: %s\n",
            all(vapply(pairs, function(pr) identical(pr$one$fit, results$shards$fit) &&
                                           identical(pr$two$fit, results$shards$fit), NA))))

if (!flag("--skip-big")) {
    cat(sprintf("\nWriting (or reusing) %.0e rows of shards\n", n_big))
    t_write <- system.time(big <- shard_files(n_big, file.path(dir, sprintf("n%.0e", n_big))))
    cat(sprintf("%d shards (%.1f s)\n", length(big), t_write[["elapsed"]]))
    r <- run_child("shards", big)
    cat(sprintf("N = %.0e out of core: %.1f s, peak %.0f MB (goal: below 2048)\n",
                n_big, r$time, r$peak))
    cat(sprintf("time at %.0e / time at %.0e: %.2f (goal: at most %.0f)\n", n_big, n_rows,
                r$time / results$shards$time, 1.1 * n_big / n_rows))
}
