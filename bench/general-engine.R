# Benchmark of the general engine (the fitter in R that takes missed visits,
# prior weights and any family), with the figures it must meet:
#
#   1. N = 1e6 rows (K = 2e5 clusters of 5 waves, 10% of the visits missing
#      at random, prior weights, binomial logit, AR-1, waves given): the call
#      of gee() at most 1/5 of the time of geeglm() on the same data with
#      waves and weights, and the peak memory of the fitting process at most
#      1/2 of geeglm's.
#   2. The same design without gaps and weights: the general engine at most
#      3 times the compiled engine's time.
#   3. The five corrected covariances (MD, KC, FG, DF, jackknife) of the fit
#      of 1 together at most the time of that fit.
#   4. K = 2e5 clusters of 20 waves with 10% of the visits missing at random,
#      so that nearly every cluster has a wave pattern of its own: the time
#      of the fit (blocks and iterations) with every pattern taken one at a
#      time, and with the patterns of few clusters in batches (the default).
#
#   Rscript bench/general-engine.R [--quick] [--runs R] [--only 4]
#
# Run from the repository root after `make install` (the package in lib/).
# geepack must be installed. Every fit of goal 1 runs in a fresh Rscript
# process measured by /usr/bin/time (peak resident memory) that reports the
# time of the call itself; the processes alternate gee() and geeglm(), and
# the medians are compared. Goals 2 and 3 alternate the calls in one
# process. --quick divides N by ten.

args <- commandArgs(trailingOnly = TRUE)
option <- function(name, default) {
    at <- match(name, args)
    if (is.na(at)) default else args[[at + 1L]]
}

bench_data <- function(n, gaps = TRUE, weights = TRUE, seed = 19L) {
    set.seed(seed)
    K <- as.integer(n / 5)
    d <- data.frame(id = rep(seq_len(K), each = 5L), wave = rep(1:5, K))
    N <- nrow(d)
    for (j in 1:4)
        d[[paste0("x", j)]] <- round(rnorm(N), 3)
    u <- rep(rnorm(K, sd = 0.8), each = 5L)
    eta <- -0.2 + 0.4 * d$x1 - 0.3 * d$x2 + 0.2 * d$x3 + 0.1 * d$x4 + u
    d$y <- rbinom(N, 1L, plogis(eta))
    d$w <- if (weights) round(runif(N, 0.5, 2), 2) else 1
    if (gaps)
        d <- d[runif(N) > 0.1, ]
    rownames(d) <- NULL
    d
}

form <- y ~ x1 + x2 + x3 + x4

fit_gee <- function(d, engine = "auto", weights = TRUE)
    suppressWarnings(if (weights)
        gee(form, id = id, data = d, family = binomial, corstr = "AR", waves = wave,
            weights = w, control = gee.control(engine = engine, progress = FALSE))
    else
        gee(form, id = id, data = d, family = binomial, corstr = "AR", waves = wave,
            control = gee.control(engine = engine, progress = FALSE)))

fit_geeglm <- function(d)
    suppressWarnings(geepack::geeglm(form, id = id, data = d, family = binomial,
                                     corstr = "ar1", waves = wave, weights = w))

# ---- child: one fit in a fresh process, which reports the time of the call
child <- option("--child", NA)
if (!is.na(child)) {
    suppressPackageStartupMessages(library(gee, lib.loc = "lib"))
    d <- bench_data(as.numeric(option("--n", "1e6")))
    invisible(gc())
    seconds <- system.time(fit <- if (child == "gee") fit_gee(d) else fit_geeglm(d))[["elapsed"]]
    cat(sprintf("CALL %.3f %s\n", seconds,
                if (child == "gee") fit$engine else "geeglm"))
    quit(save = "no")
}

quick <- "--quick" %in% args
runs <- as.integer(option("--runs", if (quick) 2L else 3L))
n <- if (quick) 1e5 else 1e6
stopifnot(file.exists("lib/gee"), file.exists("/usr/bin/time"))

# ---- 4. many wave patterns -------------------------------------------------------------
many_patterns <- function() {
    suppressPackageStartupMessages(library(gee, lib.loc = "lib"))
    ns <- asNamespace("gee")
    K <- if (quick) 2e4 else 2e5
    waves <- 20L
    set.seed(23)
    N <- K * waves
    id <- rep(seq_len(K), each = waves)
    wave <- rep(seq_len(waves), K)
    x <- cbind(1, matrix(round(rnorm(N * 4), 3), N))
    eta <- drop(x %*% c(-0.2, 0.4, -0.3, 0.2, 0.1)) + rep(rnorm(K, sd = 0.8), each = waves)
    y <- rbinom(N, 1L, plogis(eta))
    w <- round(runif(N, 0.5, 2), 2)
    seen <- runif(N) > 0.1
    x <- x[seen, ]
    y <- y[seen]
    w <- w[seen]
    id <- id[seen]
    wave <- wave[seen]
    runs_of <- ns$cluster_runs(id)
    model <- ns$gee_model(binomial(), "autoregressive", 1L, "pooled", waves)
    fit_with <- function(below) {
        blocks <- ns$general_blocks(x, y, numeric(length(y)), w, runs_of, wave,
                                    batch_below = below)
        ns$general_engine_fit(ns$in_memory_runner(blocks), model, numeric(5),
                              list(tol = 1e-6, maxit = 25L))
    }
    blocks <- ns$general_blocks(x, y, numeric(length(y)), w, runs_of, wave)
    n_patterns <- sum(vapply(blocks, function(b) length(b$patterns), 0L))
    rm(blocks)
    one <- batched <- numeric()
    for (r in seq_len(runs)) {
        invisible(gc())
        one <- c(one, system.time(a <- fit_with(0))[["elapsed"]])
        invisible(gc())
        batched <- c(batched, system.time(b <- fit_with(ns$.gee_batch_clusters))[["elapsed"]])
    }
    cat(sprintf("4. K = %g clusters of %d waves, 10%% of visits missing at random: %d wave patterns (%.2f clusters each), binomial logit, AR-1, %d iterations\n",
                K, waves, n_patterns, K / n_patterns, b$iterations))
    cat(sprintf("   one pattern at a time %.2f s per fit, patterns of fewer than %d clusters in batches %.2f s: %.1f times faster\n",
                stats::median(one), ns$.gee_batch_clusters, stats::median(batched),
                stats::median(one) / stats::median(batched)))
    cat(sprintf("   largest relative difference of the coefficients %.1e\n\n",
                max(abs(b$coefficients / a$coefficients - 1))))
}
if (identical(option("--only", NA), "4")) {
    many_patterns()
    quit(save = "no")
}
if (!requireNamespace("geepack", quietly = TRUE))
    stop("geepack is not installed (Debian: apt-get install r-cran-geepack)")
suppressPackageStartupMessages(library(gee, lib.loc = "lib"))

# One child process: the time of the call and the peak memory in MB.
run_child <- function(what) {
    log <- tempfile()
    out <- system2("/usr/bin/time", c("-f", shQuote("PEAK %M"), "Rscript", "bench/general-engine.R",
                                      "--child", what, "--n", format(n, scientific = FALSE)),
                   stdout = TRUE, stderr = log)
    err <- readLines(log)
    unlink(log)
    call <- as.numeric(strsplit(grep("^CALL", out, value = TRUE), " ")[[1L]][2L])
    peak <- as.numeric(sub("PEAK ", "", grep("^PEAK", err, value = TRUE))) / 1024
    c(call = call, peak = peak)
}

cat(sprintf("N = %g rows (K = %g clusters of 5 waves), binomial logit, AR-1, %d runs\n\n",
            n, n / 5, runs))

# ---- 1. against geeglm, with gaps and weights -------------------------------------
ours <- theirs <- NULL
for (r in seq_len(runs)) {
    ours <- rbind(ours, run_child("gee"))
    theirs <- rbind(theirs, run_child("geeglm"))
}
med <- function(m, col) stats::median(m[, col])
cat("1. 10% of visits missing, prior weights, waves\n")
cat(sprintf("   gee() (general engine): call %.2f s, peak memory %.0f MB\n",
            med(ours, "call"), med(ours, "peak")))
cat(sprintf("   geeglm():               call %.2f s, peak memory %.0f MB\n",
            med(theirs, "call"), med(theirs, "peak")))
cat(sprintf("   ratio of times %.3f (goal at most 0.2); ratio of peak memory %.3f (goal at most 0.5)\n\n",
            med(ours, "call") / med(theirs, "call"), med(ours, "peak") / med(theirs, "peak")))

# ---- 2. general against compiled, no gaps, no weights -------------------------------
full <- bench_data(n, gaps = FALSE, weights = FALSE)
compiled <- general <- numeric()
for (r in seq_len(runs)) {
    invisible(gc())
    compiled <- c(compiled, system.time(a <- fit_gee(full, "compiled", weights = FALSE))[["elapsed"]])
    invisible(gc())
    general <- c(general, system.time(b <- fit_gee(full, "general", weights = FALSE))[["elapsed"]])
}
cat("2. no gaps, no weights\n")
cat(sprintf("   compiled engine %.2f s, general engine %.2f s: ratio %.2f (goal at most 3)\n",
            stats::median(compiled), stats::median(general),
            stats::median(general) / stats::median(compiled)))
cat(sprintf("   largest relative difference of the coefficients %.1e\n\n",
            max(abs(b$coefficients / a$coefficients - 1))))
rm(full, a, b)

# ---- 3. corrections of the fit of 1 ----------------------------------------------------
d <- bench_data(n)
fit_time <- corr_time <- numeric()
for (r in seq_len(runs)) {
    invisible(gc())
    fit_time <- c(fit_time, system.time(fit <- fit_gee(d))[["elapsed"]])
    invisible(gc())
    corr_time <- c(corr_time, system.time(
        vcov(fit, type = c("MD", "KC", "FG", "DF", "jackknife")))[["elapsed"]])
}
cat("3. the five corrected covariances of the fit of 1\n")
cat(sprintf("   fit %.2f s, corrections %.2f s: ratio %.2f (goal at most 1)\n",
            stats::median(fit_time), stats::median(corr_time),
            stats::median(corr_time) / stats::median(fit_time)))

many_patterns()
