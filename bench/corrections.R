# Time and memory of the five corrected covariances (MD, KC, FG, DF and the
# jackknife), computed together in one pass over the clusters (as the
# internal gee_vcovs() does), against the fit they correct.
#
#   Rscript bench/corrections.R [--quick]
#
# Data are generated deterministically: p = 5 coefficients, a binary
# response with a cluster effect, logit link, exchangeable working
# correlation; N = 1e6 rows in clusters of 5 (K = 2e5) and N = 1e5 in
# clusters of 50 (K = 2000); --quick divides N by 10. Each figure is the
# elapsed time of one run, and the memory is R's peak heap use during the
# step (gc "max used" after a reset), which includes the data and the fit
# already held.
args <- commandArgs(trailingOnly = TRUE)
quick <- "--quick" %in% args
library(gee, lib.loc = "lib")

make_data <- function(n, cluster) {
    set.seed(20261216)
    k <- n / cluster
    d <- data.frame(id = rep(seq_len(k), each = cluster),
                    x1 = rnorm(n), x2 = rnorm(n), x3 = runif(n), x4 = rbinom(n, 1, 0.5))
    eta <- -0.2 + 0.3 * d$x1 - 0.2 * d$x2 + 0.4 * d$x3 - 0.3 * d$x4 +
        rep(rnorm(k, sd = 0.4), each = cluster)
    d$y <- rbinom(n, 1, plogis(eta))
    d
}

# Elapsed seconds and peak heap megabytes of an expression.
measure <- function(expr) {
    gc(reset = TRUE)
    t <- system.time(value <- force(expr))[["elapsed"]]
    g <- gc()
    list(value = value, seconds = t, mb = sum(g[, ncol(g)]))
}

types <- c("MD", "KC", "FG", "DF", "jackknife")
configs <- list(c(n = 1e6, cluster = 5), c(n = 1e5, cluster = 50))
cat(sprintf("%-22s %9s %9s %11s %11s %7s\n", "configuration", "fit s", "corr s",
            "fit MB", "corr MB", "ratio"))
for (cfg in configs) {
    n <- cfg[["n"]] / if (quick) 10 else 1
    cluster <- cfg[["cluster"]]
    d <- make_data(n, cluster)
    fit <- measure(gee(y ~ x1 + x2 + x3 + x4, id = id, data = d, family = binomial,
                       corstr = "exchangeable"))
    corr <- measure(gee:::gee_vcovs(fit$value, types))
    cat(sprintf("%-22s %9.2f %9.2f %11.0f %11.0f %7.2f\n",
                sprintf("N = %g, n_i = %d", n, cluster), fit$seconds, corr$seconds,
                fit$mb, corr$mb, corr$seconds / fit$seconds))
    rm(d, fit, corr)
}
