# Benchmark of the working correlations built from each cluster's own rows
# or from the user's pattern, against the general engine's first-order
# autoregressive fit (waves given) on the same rows. Goal: each new
# structure fits in at most 3 times the time of that AR-1 fit.
#
#   Rscript bench/association-structures.R [--n 1e6] [--runs 3]
#
# Data: K = n / 5 clusters of 5 visits, binomial logit with p = 5
# coefficients and a random cluster effect; visit times irregular (days
# apart drawn uniformly from 1 to 10), two inner groups per cluster (rows
# 1-2 and 3-5), and a pattern of two parameters on the five waves. The
# calls alternate in one process, with a garbage collection before each
# call outside its timing; the medians are printed with the ratios.
# Run from the repository root after `make install` (the package in lib/).

args <- commandArgs(trailingOnly = TRUE)
option <- function(name, default) {
    at <- match(name, args)
    if (is.na(at)) default else args[[at + 1L]]
}
n <- as.numeric(option("--n", "1e6"))
runs <- as.integer(option("--runs", "3"))

.libPaths(c("lib", .libPaths()))
suppressPackageStartupMessages(library(gee))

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
pattern <- matrix(1L, 5, 5)
pattern[4:5, ] <- pattern[, 4:5] <- 2L

form <- y ~ x1 + x2 + x3 + x4
calls <- list(
    "autoregressive (general)" = function()
        gee(form, id = id, data = d, family = binomial, corstr = "autoregressive", M = 1,
            waves = wave, control = gee.control(engine = "general")),
    exponential = function()
        gee(form, id = id, data = d, family = binomial, corstr = "exponential", time = day),
    nested = function()
        gee(form, id = id, data = d, family = binomial, corstr = "nested", nest = group),
    pattern = function()
        gee(form, id = id, data = d, family = binomial, corstr = "pattern",
            pattern = pattern, waves = wave))

times <- matrix(NA_real_, runs, length(calls), dimnames = list(NULL, names(calls)))
iters <- integer(length(calls))
for (r in seq_len(runs)) {
    for (s in seq_along(calls)) {
        gc()
        t0 <- proc.time()[["elapsed"]]
        fit <- calls[[s]]()
        times[r, s] <- proc.time()[["elapsed"]] - t0
        iters[s] <- fit$iter
        rm(fit)
    }
}
med <- apply(times, 2L, stats::median)
cat(sprintf("N = %s rows, K = %s clusters of 5, p = 5, binomial logit; median of %d runs\n\n",
            format(N, big.mark = ","), format(K, big.mark = ","), runs))
cat(sprintf("%-26s %9s %6s %12s %s\n", "structure", "seconds", "iter", "x AR-1", "goal (<= 3)"))
for (s in seq_along(calls))
    cat(sprintf("%-26s %9.2f %6d %12.2f %s\n", names(calls)[s], med[s], iters[s],
                med[s] / med[1L], if (s == 1L) "" else if (med[s] / med[1L] <= 3) "met" else "NOT met"))
