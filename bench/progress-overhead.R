# What progress reports during a fit would cost.
#
#   Rscript bench/progress-overhead.R [library]
#
# The compiled fitter runs every iteration inside one call and can only print
# its coefficients; R regains control, and could report the iteration and the
# largest relative change, only between calls. The one way to report after
# every iteration is to call the fitter once per iteration, each call starting
# from the previous call's coefficients with an iteration limit of 1, and to
# apply the stopping rule in R. The iterations carry no state but the
# coefficients, so this reproduces the single call bit for bit; but every
# call also repeats the entry (copying the data into the fitter) and the final
# pass (covariances and scale). This script measures that cost against the
# single call, on generated data, and checks that the results are identical.

args <- commandArgs(trailingOnly = TRUE)
lib <- if (length(args)) args[[1L]] else "lib"
if (dir.exists(lib))
    .libPaths(c(lib, .libPaths()))
library(gee)
engine <- gee:::gee_engine_fit

# The stopping rule of the fitter: max_j |b_old_j / b_new_j - 1|, where a NaN
# in the first position ends the loop and later NaNs are passed over.
change_measure <- function(old, new) {
    d <- abs(old / new - 1)
    m <- d[1L]
    for (v in d[-1L]) if (!is.na(v) && !is.na(m) && v > m) m <- v
    m
}

stepwise <- function(args, tol, maxit) {
    beta <- args$beta
    for (i in seq_len(maxit)) {
        res <- suppressWarnings(do.call(engine, c(args[names(args) != "beta"],
                                                  list(beta = beta, tol = tol, maxit = 1L))))
        m <- change_measure(beta, res$coefficients)
        beta <- res$coefficients
        if (!isTRUE(m > tol))
            break
    }
    res$iterations <- i
    res$status <- if (i < maxit) 0L else 104L
    res
}

median_time <- function(f, reps) {
    t <- vapply(seq_len(reps), function(i) system.time(f())[["elapsed"]], 0)
    median(t)
}

configs <- expand.grid(n = c(2e4, 2e5), cluster = c(5L, 20L),
                       corstr = c("exchangeable", "autoregressive"), family = c("binomial", "gaussian"),
                       stringsAsFactors = FALSE)
cat(sprintf("%-8s %-7s %-13s %-9s %5s %9s %9s %8s %s\n", "N", "cluster", "corstr",
            "family", "iter", "single s", "steps s", "overhead", "identical"))
for (i in seq_len(nrow(configs))) {
    cf <- configs[i, ]
    set.seed(20261216)
    k <- cf$n / cf$cluster
    id <- rep(seq_len(k), each = cf$cluster)
    x <- cbind(1, matrix(rnorm(cf$n * 4), cf$n, 4))
    u <- rnorm(k)[id]
    eta <- drop(x %*% c(0.2, 0.5, -0.3, 0.2, 0.1)) + 0.5 * u
    if (cf$family == "binomial") {
        y <- rbinom(cf$n, 1, plogis(eta)); link <- 3L; variance <- 3L
    } else {
        y <- eta + rnorm(cf$n); link <- 1L; variance <- 1L
    }
    corstr <- gee:::structure_code(cf$corstr)
    args <- list(x = x, y = y, id = id, link = link, variance = variance,
                 corstr = corstr, m_dep = 1L, beta = rep(0, 5))
    tol <- 1e-8
    maxit <- 50L
    single <- function() do.call(engine, c(args, list(tol = tol, maxit = maxit)))
    steps <- function() stepwise(args, tol, maxit)
    a <- single()
    b <- steps()
    same <- identical(a[names(a) != "status"], b[names(b) != "status"]) &&
        identical(a$status, b$status)
    reps <- if (cf$n > 1e5) 3L else 5L
    ts <- median_time(single, reps)
    tp <- median_time(steps, reps)
    cat(sprintf("%-8d %-7d %-13s %-9s %5d %9.3f %9.3f %7.0f%% %s\n", as.integer(cf$n),
                cf$cluster, cf$corstr, cf$family, a$iterations, ts, tp,
                100 * (tp / ts - 1), same))
}
