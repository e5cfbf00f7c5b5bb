# Side-by-side benchmark of gee() against geepack's geeglm(), goal by goal.
#
#   Rscript bench/compare-geeglm.R [--quick] [--runs R] [--goals 1,2,3,4,5,6]
#                                  [--ladder 2e6,5e6,1e7]
#
# Run from the repository root after `make install` (the package in lib/).
# geepack must be installed (Debian: r-cran-geepack); nothing else here
# needs it.
#
# Data are generated deterministically: p = 5 coefficients (an intercept and
# four covariates), clusters of 5 (or 20), a binomial response with the logit
# link or a Poisson response with the log link, fitted with the exchangeable
# or the first-order autoregressive working correlation. The goals:
#
#   1. N = 1e6 in clusters of 5, each of the four configurations: the call of
#      gee() at most 1/10 of geeglm()'s on the same in-memory data (aim:
#      1/20); the whole process (R start-up, loading the data, the fit) at
#      most 1/5.
#   2. N = 1e5 in clusters of 5 and of 20: the call at most 1/10.
#   3. 1,000 fits of 500 rows in a loop: at most 1/5 of geeglm's loop.
#   4. Peak memory of the fitting process at N = 1e6: at most 1/2 of geeglm's.
#   5. N = 2e7 (K = 4e6) with peak memory under 8 GB, and the call's time
#      growing at most 22-fold from N = 1e6; geeglm's figures at the largest N
#      it completes within the same 8 GB.
#   6. The engine's regression battery passes; and how far gee()'s
#      coefficients lie from those of a fit started at the fully converged
#      independence GLM, against the convergence tolerance.
#
# Every timing is a median over alternating repetitions: in-memory calls
# alternate gee() and geeglm() in one process (a collection before each
# call, outside the timing); whole processes alternate fresh Rscript runs,
# measured by /usr/bin/time (wall seconds and peak resident memory). The N =
# 2e7 cases run once. Every child process is bounded by a timeout.
#
# --quick shrinks every size by ten (N = 1e5 instead of 1e6, 100 fits in the
# loop, N = 2e6 for goal 5) and runs two repetitions.

args <- commandArgs(trailingOnly = TRUE)
option <- function(name, default) {
    at <- match(name, args)
    if (is.na(at)) default else args[[at + 1L]]
}
quick <- "--quick" %in% args
runs <- as.integer(option("--runs", if (quick) 2L else 3L))
goals <- as.integer(strsplit(option("--goals", "1,2,3,4,5,6"), ",")[[1L]])
scale_n <- if (quick) 0.1 else 1
n_main <- 1e6 * scale_n
n_small <- 1e5 * scale_n
n_big <- 2e7 * scale_n
loop_fits <- as.integer(1000 * scale_n)
loop_rows <- 500L
ladder <- as.numeric(strsplit(option("--ladder", if (quick) "2e5,5e5" else "2e6,5e6,1e7"),
                              ",")[[1L]])
memory_cap_kb <- 8 * 1024^2   # 8 GB, the budget of goal 5
started <- Sys.time()

stopifnot(file.exists("lib/gee"), file.exists("/usr/bin/time"))
if (!requireNamespace("geepack", quietly = TRUE))
    stop("geepack is not installed (Debian: apt-get install r-cran-geepack)")
work <- tempfile("gee-bench-")
dir.create(work)
on.exit(unlink(work, recursive = TRUE), add = TRUE)
# A private copy of the installed package, so that a reinstall meanwhile
# cannot disturb the runs.
lib <- file.path(work, "lib")
dir.create(lib)
stopifnot(file.copy(normalizePath("lib/gee", mustWork = TRUE), lib, recursive = TRUE))

configs <- expand.grid(family = c("binomial", "poisson"), corstr = c("exchangeable", "ar1"),
                       stringsAsFactors = FALSE)
config_label <- function(family, corstr) sprintf("%s-%s %s", family,
                                                 if (family == "binomial") "logit" else "log",
                                                 corstr)

# ---- child processes --------------------------------------------------------

# Runs R code in a fresh Rscript process, bounded in time (and, when asked,
# in address space); returns wall seconds, peak resident kB and success.
run_child <- function(code, timeout = 1800, cap_kb = NULL) {
    script <- tempfile("child-", tmpdir = work, fileext = ".R")
    writeLines(code, script)
    timing <- tempfile("time-", tmpdir = work)
    command <- sprintf("exec /usr/bin/time -f '%%e %%M' -o %s timeout %d Rscript --vanilla %s",
                       shQuote(timing), as.integer(timeout), shQuote(script))
    if (!is.null(cap_kb))
        command <- sprintf("ulimit -v %d; %s", as.integer(cap_kb), command)
    log <- tempfile("log-", tmpdir = work)
    status <- system2("bash", c("-c", shQuote(command)), stdout = log, stderr = log)
    fig <- if (file.exists(timing)) scan(timing, what = "", quiet = TRUE) else character()
    fig <- suppressWarnings(as.numeric(fig[length(fig) - 1:0]))
    if (length(fig) != 2L)
        fig <- c(NA, NA)
    list(ok = status == 0, seconds = fig[1], peak_kb = fig[2],
         log = if (status != 0) tail(readLines(log), 5) else NULL)
}

preamble <- function(packages) {
    loads <- c(gee = sprintf('library(gee, lib.loc = "%s")', lib),
               geeglm = "library(geepack)")
    paste(c("suppressPackageStartupMessages({", loads[packages], "})"), collapse = "\n")
}

# The fitting call of each fitter, on a data frame `d`.
fit_code <- function(fitter, family, corstr, data = "d") {
    if (fitter == "gee")
        sprintf('gee::gee(y ~ x1 + x2 + x3 + x4, id = id, data = %s, family = %s, corstr = "%s", M = 1)',
                data, family, if (corstr == "ar1") "AR-M" else "exchangeable")
    else
        sprintf('geepack::geeglm(y ~ x1 + x2 + x3 + x4, id = id, data = %s, family = %s, corstr = "%s")',
                data, family, corstr)
}

generator_code <- '
make_data <- function(n, cluster, family, seed = 20261216) {
    set.seed(seed)
    k <- n %/% cluster
    d <- data.frame(id = rep(seq_len(k), each = cluster),
                    x1 = rnorm(n), x2 = rnorm(n), x3 = runif(n), x4 = rbinom(n, 1, 0.5))
    eta <- -0.2 + 0.3 * d$x1 - 0.2 * d$x2 + 0.4 * d$x3 - 0.3 * d$x4 +
        rep(rnorm(k, sd = 0.4), each = cluster)
    d$y <- if (family == "binomial") rbinom(n, 1, plogis(eta)) else rpois(n, exp(eta))
    d
}'

# A data file (uncompressed, so loading it is quick), made once per key.
data_file <- function(n, cluster, family) {
    file <- file.path(work, sprintf("data-%g-%d-%s.rds", n, cluster, family))
    if (!file.exists(file)) {
        res <- run_child(c(generator_code,
                           sprintf('saveRDS(make_data(%.0f, %d, "%s"), "%s", compress = FALSE)',
                                   n, cluster, family, file)))
        if (!res$ok)
            stop("data generation failed: ", paste(res$log, collapse = "\n"))
    }
    file
}

median_or_na <- function(x) if (all(is.na(x))) NA_real_ else stats::median(x, na.rm = TRUE)

# Goal 1 and 2: in-memory calls, alternating, in one process per data set.
time_calls <- function(n, cluster, family, corstr) {
    file <- data_file(n, cluster, family)
    out <- tempfile("calls-", tmpdir = work, fileext = ".rds")
    code <- c(preamble(c("gee", "geeglm")), sprintf('
d <- readRDS("%s")
warm <- d[seq_len(500), ]
invisible(%s); invisible(%s)
calls <- list(gee = function() %s, geeglm = function() %s)
seconds <- list(gee = numeric(), geeglm = numeric())
coefs <- list()
for (r in seq_len(%d)) {
    for (fitter in if (r %%%% 2 == 1) names(calls) else rev(names(calls))) {
        invisible(gc())
        t <- system.time(f <- calls[[fitter]]())[["elapsed"]]
        seconds[[fitter]] <- c(seconds[[fitter]], t)
        coefs[[fitter]] <- coef(f)
    }
}
saveRDS(list(seconds = seconds, coefs = coefs), "%s")',
        file, fit_code("gee", family, corstr, "warm"), fit_code("geeglm", family, corstr, "warm"),
        fit_code("gee", family, corstr), fit_code("geeglm", family, corstr), runs, out))
    res <- run_child(code, timeout = 3600)
    if (!res$ok)
        return(list(gee = NA, geeglm = NA, coef_diff = NA, log = res$log))
    r <- readRDS(out)
    list(gee = median(r$seconds$gee), geeglm = median(r$seconds$geeglm),
         coef_diff = max(abs(r$coefs$gee - r$coefs$geeglm)))
}

# Goals 1 and 4: whole processes, alternating; seconds and peak memory.
whole_process_code <- function(fitter, file, family, corstr, seconds_file = NULL) {
    c(preamble(fitter), sprintf('d <- readRDS("%s")', file),
      sprintf("t <- system.time(f <- %s)[['elapsed']]", fit_code(fitter, family, corstr)),
      "stopifnot(length(coef(f)) == 5, all(is.finite(coef(f))))",
      if (!is.null(seconds_file)) sprintf('writeLines(format(t), "%s")', seconds_file))
}

time_processes <- function(n, cluster, family, corstr) {
    file <- data_file(n, cluster, family)
    figures <- list(gee = NULL, geeglm = NULL)
    for (r in seq_len(runs))
        for (fitter in if (r %% 2 == 1) c("gee", "geeglm") else c("geeglm", "gee")) {
            res <- run_child(whole_process_code(fitter, file, family, corstr), timeout = 3600)
            figures[[fitter]] <- rbind(figures[[fitter]],
                                       c(if (res$ok) res$seconds else NA, res$peak_kb))
        }
    lapply(figures, function(f) c(seconds = median_or_na(f[, 1]), peak_mb = median_or_na(f[, 2]) / 1024))
}

# ---- the goals table --------------------------------------------------------

results <- data.frame(goal = character(), case = character(), measure = character(),
                      gee = numeric(), geeglm = numeric(), ratio = numeric(),
                      target = character(), met = character(), stringsAsFactors = FALSE)
add_row <- function(goal, case, measure, gee, geeglm, ratio, target, met) {
    results[nrow(results) + 1L, ] <<- list(goal, case, measure, signif(gee, 4), signif(geeglm, 4),
                                           signif(ratio, 3), target, met)
    cat(sprintf("  goal %-3s %-46s %-15s gee %9.4g  geeglm %9.4g  ratio %8.3g  %-8s %s\n",
                goal, case, measure, gee, geeglm, ratio, target, met))
    flush(stdout())
}
verdict <- function(ratio, limit) if (is.na(ratio)) "failed" else if (ratio <= limit) "met" else "NOT met"
nlabel <- function(n) format(n, scientific = TRUE)

main_calls <- list()
if (1 %in% goals) {
    cat(sprintf("Goal 1: in-memory calls at N = %s, clusters of 5, %d alternating runs\n",
                nlabel(n_main), runs))
    for (g in seq_len(nrow(configs))) {
        cf <- configs[g, ]
        t <- time_calls(n_main, 5L, cf$family, cf$corstr)
        main_calls[[config_label(cf$family, cf$corstr)]] <- t
        ratio <- t$gee / t$geeglm
        add_row("1", sprintf("N=%s K/5 %s", nlabel(n_main), config_label(cf$family, cf$corstr)),
                "call s", t$gee, t$geeglm, ratio, "<= 0.1", verdict(ratio, 0.1))
        add_row("1+", sprintf("N=%s K/5 %s", nlabel(n_main), config_label(cf$family, cf$corstr)),
                "call s (aim)", t$gee, t$geeglm, ratio, "<= 0.05", verdict(ratio, 0.05))
    }
}

if (any(goals %in% c(1, 4))) {
    cat(sprintf("Goals 1 and 4: whole processes at N = %s, clusters of 5, %d alternating runs\n",
                nlabel(n_main), runs))
    for (g in seq_len(nrow(configs))) {
        cf <- configs[g, ]
        t <- time_processes(n_main, 5L, cf$family, cf$corstr)
        case <- sprintf("N=%s K/5 %s", nlabel(n_main), config_label(cf$family, cf$corstr))
        if (1 %in% goals) {
            ratio <- t$gee[["seconds"]] / t$geeglm[["seconds"]]
            add_row("1", case, "process s", t$gee[["seconds"]], t$geeglm[["seconds"]], ratio,
                    "<= 0.2", verdict(ratio, 0.2))
        }
        if (4 %in% goals) {
            ratio <- t$gee[["peak_mb"]] / t$geeglm[["peak_mb"]]
            add_row("4", case, "peak MB", t$gee[["peak_mb"]], t$geeglm[["peak_mb"]], ratio,
                    "<= 0.5", verdict(ratio, 0.5))
        }
    }
}

if (2 %in% goals) {
    cat(sprintf("Goal 2: in-memory calls at N = %s, %d alternating runs\n", nlabel(n_small), runs))
    for (cluster in c(5L, 20L))
        for (g in seq_len(nrow(configs))) {
            cf <- configs[g, ]
            t <- time_calls(n_small, cluster, cf$family, cf$corstr)
            ratio <- t$gee / t$geeglm
            add_row("2", sprintf("N=%s K/%d %s", nlabel(n_small), cluster,
                                 config_label(cf$family, cf$corstr)),
                    "call s", t$gee, t$geeglm, ratio, "<= 0.1", verdict(ratio, 0.1))
        }
}

if (3 %in% goals) {
    cat(sprintf("Goal 3: %d fits of %d rows (clusters of 5) in a loop, %d alternating runs\n",
                loop_fits, loop_rows, runs))
    for (g in c(1L, 4L)) {   # binomial-exchangeable and poisson-ar1
        cf <- configs[g, ]
        out <- tempfile("loop-", tmpdir = work, fileext = ".rds")
        code <- c(preamble(c("gee", "geeglm")), generator_code, sprintf('
sets <- lapply(seq_len(%d), function(s) make_data(%d, 5, "%s", seed = s))
invisible(%s); invisible(%s)
loops <- list(gee = function() for (d in sets) %s,
              geeglm = function() for (d in sets) %s)
seconds <- list(gee = numeric(), geeglm = numeric())
for (r in seq_len(%d))
    for (fitter in if (r %%%% 2 == 1) names(loops) else rev(names(loops))) {
        invisible(gc())
        seconds[[fitter]] <- c(seconds[[fitter]], system.time(loops[[fitter]]())[["elapsed"]])
    }
saveRDS(seconds, "%s")',
            loop_fits, loop_rows, cf$family,
            fit_code("gee", cf$family, cf$corstr, "sets[[1]]"),
            fit_code("geeglm", cf$family, cf$corstr, "sets[[1]]"),
            fit_code("gee", cf$family, cf$corstr), fit_code("geeglm", cf$family, cf$corstr),
            runs, out))
        res <- run_child(code, timeout = 3600)
        s <- if (res$ok) readRDS(out) else list(gee = NA, geeglm = NA)
        ratio <- median(s$gee) / median(s$geeglm)
        add_row("3", sprintf("%d x N=%d K/5 %s", loop_fits, loop_rows,
                             config_label(cf$family, cf$corstr)),
                "loop s", median(s$gee), median(s$geeglm), ratio, "<= 0.2", verdict(ratio, 0.2))
    }
}

if (5 %in% goals) {
    cat(sprintf("Goal 5: N = %s in clusters of 5 (binomial-logit exchangeable), once\n",
                nlabel(n_big)))
    file <- data_file(n_big, 5L, "binomial")
    seconds_file <- tempfile("seconds-", tmpdir = work)
    res <- run_child(whole_process_code("gee", file, "binomial", "exchangeable", seconds_file),
                     timeout = 3600)
    call_s <- if (res$ok) as.numeric(readLines(seconds_file)) else NA
    unlink(file)
    base_label <- config_label("binomial", "exchangeable")
    if (is.null(main_calls[[base_label]]))
        main_calls[[base_label]] <- time_calls(n_main, 5L, "binomial", "exchangeable")
    base <- main_calls[[base_label]]$gee
    add_row("5", sprintf("N=%s K/5 binomial-logit exchangeable", nlabel(n_big)), "peak MB",
            res$peak_kb / 1024, NA, NA, "< 8192", if (res$ok && res$peak_kb < memory_cap_kb)
                "met" else "NOT met")
    growth <- call_s / base
    add_row("5", sprintf("N=%s over N=%s (%.2f s)", nlabel(n_big), nlabel(n_main), base),
            "call growth",
            call_s, NA, growth, "<= 22", verdict(growth, 22))
    # the whole process at N = n_main, for its growth
    small_file <- data_file(n_main, 5L, "binomial")
    small <- median_or_na(vapply(seq_len(runs), function(r)
        run_child(whole_process_code("gee", small_file, "binomial", "exchangeable"))$seconds, 0))
    add_row("5", sprintf("N=%s over N=%s (%.2f s)", nlabel(n_big), nlabel(n_main), small),
            "process growth", res$seconds, NA, res$seconds / small, "", "")
    # geeglm up the ladder within the same memory budget, until it fails
    for (n in ladder) {
        file <- data_file(n, 5L, "binomial")
        seconds_file <- tempfile("seconds-", tmpdir = work)
        res <- run_child(whole_process_code("geeglm", file, "binomial", "exchangeable",
                                            seconds_file),
                         timeout = 1200, cap_kb = memory_cap_kb)
        call_s <- if (res$ok) as.numeric(readLines(seconds_file)) else NA
        cat(sprintf("  geeglm at N = %s within 8 GB: %s; call %s s, process %s s, peak %s MB\n",
                    nlabel(n), if (res$ok) "completed" else "did not complete",
                    format(call_s), format(res$seconds), format(round(res$peak_kb / 1024))))
        add_row("5", sprintf("geeglm N=%s K/5 binomial-logit exch", nlabel(n)), "call s",
                NA, call_s, NA, "", if (res$ok) "completed" else "failed")
        add_row("5", sprintf("geeglm N=%s K/5 binomial-logit exch", nlabel(n)), "peak MB",
                NA, res$peak_kb / 1024, NA, "", "")
        if (!res$ok)
            break
        unlink(file)
    }
}

if (6 %in% goals) {
    cat("Goal 6: the engine's regression battery, and the distance of gee()'s results from a fit\n",
        "       started at the fully converged independence GLM\n")
    res <- run_child(c(sprintf('library(gee, lib.loc = "%s")', lib),
                       'suppressPackageStartupMessages(library(testthat))',
                       'r <- as.data.frame(test_file("tests/testthat/test-engine-regression.R", reporter = "silent"))',
                       'stopifnot(nrow(r) > 0, sum(r$failed) == 0, !any(r$error), sum(r$skipped) == 0)'),
                     timeout = 1800)
    add_row("6", "regression battery", "passes", NA, NA, NA, "passes",
            if (res$ok) "met" else "NOT met")
    out <- tempfile("start-", tmpdir = work, fileext = ".rds")
    cases <- expand.grid(cluster = c(5L, 20L), g = seq_len(nrow(configs)))
    code <- c(preamble("gee"), generator_code, "moved <- list()")
    for (k in seq_len(nrow(cases))) {
        cf <- configs[cases$g[k], ]
        code <- c(code, sprintf('
d <- make_data(%.0f, %d, "%s")
f <- %s
ref_start <- coef(glm(y ~ x1 + x2 + x3 + x4, data = d, family = %s,
                      control = glm.control(epsilon = 1e-14, maxit = 100)))
g <- gee::gee(y ~ x1 + x2 + x3 + x4, id = id, data = d, family = %s,
              corstr = "%s", M = 1, start = ref_start)
moved[[%d]] <- c(rel = max(abs(coef(f) / coef(g) - 1)),
                 se = max(abs(coef(f) - coef(g)) / sqrt(diag(g$robust.cov))),
                 tol = gee::gee.control()$tol)',
            n_small, cases$cluster[k], cf$family, fit_code("gee", cf$family, cf$corstr),
            cf$family, cf$family, if (cf$corstr == "ar1") "AR-M" else "exchangeable", k))
    }
    code <- c(code, sprintf('saveRDS(moved, "%s")', out))
    res <- run_child(code, timeout = 1800)
    if (res$ok) {
        moved <- readRDS(out)
        for (k in seq_len(nrow(cases))) {
            cf <- configs[cases$g[k], ]
            m <- moved[[k]]
            add_row("6", sprintf("N=%s K/%d %s", nlabel(n_small), cases$cluster[k],
                                 config_label(cf$family, cf$corstr)),
                    "max |b/b0 - 1|", m[["rel"]], NA, m[["rel"]] / m[["tol"]],
                    "<= tol", verdict(m[["rel"]], m[["tol"]]))
            cat(sprintf("           largest change in robust standard errors: %.3g\n", m[["se"]]))
        }
    } else {
        add_row("6", "start values", "max |b/b0 - 1|", NA, NA, NA, "<= tol", "failed")
    }
}

cat(sprintf("\nAll goals (medians over %d alternating runs; ratio = gee / geeglm%s):\n", runs,
            if (6 %in% goals) ", for goal 6 the change over the tolerance" else ""))
cat(sprintf("%-4s %-46s %-15s %10s %10s %9s %-8s %s\n", "goal", "case", "measure", "gee",
            "geeglm", "ratio", "target", "verdict"))
for (k in seq_len(nrow(results)))
    with(results[k, ], cat(sprintf("%-4s %-46s %-15s %10.4g %10.4g %9.3g %-8s %s\n", goal, case,
                                   measure, gee, geeglm, ratio, target, met)))
cat(sprintf("\nTotal time of this run: %.1f minutes\n",
            as.numeric(difftime(Sys.time(), started, units = "mins"))))
