# Benchmark of alternating logistic regressions and of the association's
# robust standard errors.
#
#   Rscript bench/alr.R [--n 1e6] [--runs 3] [--se-n 1e5] [--lib lib] [--part fits|se]
#
# Fits: corstr = "alr" with the log odds ratio ~ 1 and ~ same(group) against
# the general engine's first-order autoregressive fit (waves given) on the
# same rows. Goal: ALR in at most 3 times the AR-1 time.
#
# Standard errors: association_table() (the stacked sandwich behind the
# Association table of summary() and confint(parm = "association")) of the
# exchangeable (compiled engine), AR-1 (general engine), exponential, nested
# and ALR fits at --se-n rows, each against the time of its own fit.
#
# Data as in association-structures.R: K = n / 5 clusters of 5 visits,
# binomial logit with p = 5 coefficients and a random cluster effect,
# irregular visit times, two inner groups per cluster (rows 1-2 and 3-5).
# The calls alternate in one process, with a garbage collection before each
# call outside its timing; the medians are printed. Run from the repository
# root after `make install` (the package in lib/; --lib names another
# library, to time another build).

args <- commandArgs(trailingOnly = TRUE)
option <- function(name, default) {
    at <- match(name, args)
    if (is.na(at)) default else args[[at + 1L]]
}
n <- as.numeric(option("--n", "1e6"))
se_n <- as.numeric(option("--se-n", "1e5"))
runs <- as.integer(option("--runs", "3"))
part <- option("--part", "both")

.libPaths(c(option("--lib", "lib"), .libPaths()))
suppressPackageStartupMessages(library(gee))

make_data <- function(n) {
    set.seed(23)
    K <- as.integer(n / 5)
    d <- data.frame(id = rep(seq_len(K), each = 5L), wave = rep(1:5, K))
    N <- nrow(d)
    for (j in 1:4)
        d[[paste0("x", j)]] <- round(rnorm(N), 3)
    u <- rep(rnorm(K, sd = 0.8), each = 5L)
    d$y <- rbinom(N, 1, plogis(-0.3 + 0.4 * d$x1 - 0.2 * d$x2 + 0.1 * d$x3 + u))
    d$day <- ave(runif(N, 1, 10), d$id, FUN = cumsum)
    d$group <- rep(c(1L, 1L, 2L, 2L, 2L), K)
    d
}

form <- y ~ x1 + x2 + x3 + x4
fitters <- list(
    "autoregressive (general)" = function(d)
        gee(form, id = id, data = d, family = binomial, corstr = "autoregressive", M = 1,
            waves = wave, control = gee.control(engine = "general")),
    "alr ~ 1" = function(d)
        gee(form, id = id, data = d, family = binomial, corstr = "alr"),
    "alr ~ same(group)" = function(d)
        gee(form, id = id, data = d, family = binomial, corstr = "alr", pairs = ~ same(group)),
    "exchangeable (compiled)" = function(d)
        gee(form, id = id, data = d, family = binomial, corstr = "exchangeable"),
    exponential = function(d)
        gee(form, id = id, data = d, family = binomial, corstr = "exponential", time = day),
    nested = function(d)
        gee(form, id = id, data = d, family = binomial, corstr = "nested", nest = group))

timed <- function(f) {
    gc()
    t0 <- proc.time()[["elapsed"]]
    value <- f()
    list(seconds = proc.time()[["elapsed"]] - t0, value = value)
}

# --- the fits at n rows -------------------------------------------------
run_fits <- function() {
    d <- make_data(n)
    fit_calls <- fitters[1:3]
    times <- matrix(NA_real_, runs, length(fit_calls), dimnames = list(NULL, names(fit_calls)))
    iters <- integer(length(fit_calls))
    for (r in seq_len(runs)) {
        for (s in seq_along(fit_calls)) {
            t <- timed(function() fit_calls[[s]](d))
            times[r, s] <- t$seconds
            iters[s] <- t$value$iter
            rm(t)
        }
    }
    med <- apply(times, 2L, stats::median)
    cat(sprintf("Fits: N = %s rows, K = %s clusters of 5, p = 5, binomial logit; median of %d runs\n\n",
                format(nrow(d), big.mark = ","), format(nrow(d) / 5, big.mark = ",", scientific = FALSE), runs))
    cat(sprintf("%-26s %9s %6s %12s %s\n", "structure", "seconds", "iter", "x AR-1", "goal (<= 3)"))
    for (s in seq_along(fit_calls))
        cat(sprintf("%-26s %9.2f %6d %12.2f %s\n", names(fit_calls)[s], med[s], iters[s],
                    med[s] / med[1L], if (s == 1L) "" else if (med[s] / med[1L] <= 3) "met" else "NOT met"))
    rm(d)
}

# --- the association's standard errors at se_n rows ---------------------
run_se <- function() {
    d <- make_data(se_n)
    se_calls <- fitters[c("exchangeable (compiled)", "autoregressive (general)", "exponential",
                          "nested", "alr ~ 1", "alr ~ same(group)")]
    fit_t <- se_t <- matrix(NA_real_, runs, length(se_calls), dimnames = list(NULL, names(se_calls)))
    for (r in seq_len(runs)) {
        for (s in seq_along(se_calls)) {
            t <- timed(function() se_calls[[s]](d))
            fit_t[r, s] <- t$seconds
            fit <- t$value
            se_t[r, s] <- timed(function() association_table(fit))$seconds
            rm(fit, t)
        }
    }
    fm <- apply(fit_t, 2L, stats::median)
    sm <- apply(se_t, 2L, stats::median)
    cat(sprintf("\nAssociation standard errors (association_table()): N = %s rows; median of %d runs\n\n",
                format(nrow(d), big.mark = ","), runs))
    cat(sprintf("%-26s %12s %12s %12s\n", "structure", "fit seconds", "SE seconds", "SE / fit"))
    for (s in seq_along(se_calls))
        cat(sprintf("%-26s %12.3f %12.3f %12.2f\n", names(se_calls)[s], fm[s], sm[s], sm[s] / fm[s]))
}

if (part != "se")
    run_fits()
if (part != "fits")
    run_se()
