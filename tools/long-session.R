# A long session: 1,000 consecutive fits in one R process, cycling through
# the families and working correlations, some of them stopped by an error or
# an interrupt, as a user's script would meet them. Prints the resident size
# of the process (VmRSS from /proc/self/status) after 10, 100 and 1,000 fits;
# a flat memory keeps the last two close.
#
#   Rscript tools/long-session.R [--lib DIR] [--fits N]

args <- commandArgs(trailingOnly = TRUE)
opt <- function(name, default) {
    i <- match(name, args)
    if (is.na(i) || i == length(args)) default else args[[i + 1L]]
}
lib <- opt("--lib", "lib")
fits <- as.integer(opt("--fits", "1000"))
if (dir.exists(file.path(lib, "gee"))) {
    library(gee, lib.loc = lib)
} else {
    library(gee)
}

resident_mb <- function() {
    line <- grep("^VmRSS:", readLines("/proc/self/status"), value = TRUE)
    as.numeric(gsub("[^0-9]", "", line)) / 1024
}

set.seed(42)
k <- 150L
sizes <- rep(2:6, length.out = k)
id <- rep(seq_len(k), sizes)
n <- length(id)
u <- stats::rnorm(k, sd = 0.4)[id]
panel <- data.frame(id = id, x = stats::rnorm(n), g = factor(sample(letters[1:3], n, TRUE)))
panel$yc <- 1 + 0.5 * panel$x + u + stats::rnorm(n)
panel$yp <- stats::rpois(n, exp(0.2 + 0.4 * panel$x + u))
panel$yb <- stats::rbinom(n, 1, stats::plogis(-0.2 + 0.8 * panel$x + u))
panel$yg <- stats::rgamma(n, 4, 4 / exp(0.3 + 0.2 * panel$x + u))

models <- list(
    list(yc ~ x + g, gaussian, "independence"),
    list(yp ~ x, poisson, "exchangeable"),
    list(yb ~ x + g, binomial, "exchangeable"),
    list(yg ~ x, Gamma(link = "log"), "unstructured"),
    list(yp ~ x + g, poisson, "autoregressive"),
    list(yb ~ x, binomial(link = "probit"), "stationary"),
    list(yc ~ x, gaussian, "nonstationary"))

one_fit <- function(i) {
    m <- models[[(i - 1L) %% length(models) + 1L]]
    if (i %% 50L == 0L) {
        # an error: the order is too large for the clusters of two rows
        return(tryCatch(gee(m[[1]], id = id, data = panel, family = m[[2]],
                            corstr = "autoregressive", M = 3),
                        error = function(e) NULL))
    }
    if (i %% 50L == 25L) {
        # an interrupt, by an elapsed-time limit, of a fit that would run on
        f <- function() {
            setTimeLimit(elapsed = 0.05, transient = TRUE)
            on.exit(setTimeLimit(elapsed = Inf))
            n <- nrow(panel)
            tryCatch(gee:::gee_engine_fit(cbind(1, panel$x), panel$yc, panel$id,
                                          trials = rep(1, n), offset = rep(0, n),
                                          link = 1L, variance = 1L, corstr = 5L, m_dep = 1L,
                                          beta = c(0, 0), work_corr = NULL, tol = -1,
                                          maxit = .Machine$integer.max, quiet = TRUE,
                                          fix_scale = FALSE, phi = 1, moment_mode = FALSE),
                     error = function(e) NULL)
        }
        return(f())
    }
    suppressWarnings(gee(m[[1]], id = id, data = panel, family = m[[2]], corstr = m[[3]]))
}

start <- proc.time()[["elapsed"]]
marks <- c(10L, 100L, 1000L, fits)
marks <- sort(unique(marks[marks <= fits]))
cat(sprintf("%8s %12s %10s\n", "fits", "VmRSS MB", "elapsed s"))
for (i in seq_len(fits)) {
    one_fit(i)
    if (i %in% marks) {
        invisible(gc())
        cat(sprintf("%8d %12.1f %10.1f\n", i, resident_mb(), proc.time()[["elapsed"]] - start))
    }
}
