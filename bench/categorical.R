# Benchmark of the ordinal fit with an exchangeable global odds ratio
# against its peers: statsmodels' OrdinalGEE with GlobalOddsRatio("ordinal")
# and geepack's ordgee, on the same data, each fit in a fresh process under
# /usr/bin/time -v, which gives its wall time and peak resident memory.
#
#   Rscript bench/categorical.R             1e5 rows: ours, statsmodels, ordgee;
#                                           then ours at 1e6 rows
#   Rscript bench/categorical.R --no-peers  ours only
#
# The data: clusters of 5 visits, a response of 4 ordered categories from a
# logistic latent variable with a cluster effect (so the visits of a cluster
# are associated), a continuous covariate, a treatment and the visit number.
# The package is loaded from GEE_LIB (default "lib", the worktree's
# library). The figures are the process's: reading the data and loading the
# packages are in the wall time; the fit's own time is printed by each child.

args <- commandArgs(trailingOnly = TRUE)
lib <- Sys.getenv("GEE_LIB", "lib")

make_data <- function(n, path, seed = 26L) {
    set.seed(seed)
    k <- n / 5
    d <- data.frame(id = rep(seq_len(k), each = 5L), time = rep(1:5, k))
    d$x <- rnorm(n)
    d$trt <- rep(rbinom(k, 1L, 0.5), each = 5L)
    lat <- 0.5 * d$x + 0.7 * d$trt + 0.2 * d$time + rep(rnorm(k, sd = 1.2), each = 5L) +
        rlogis(n)
    d$y <- as.integer(cut(lat, c(-Inf, 0, 1.2, 2.4, Inf)))
    utils::write.csv(d, path, row.names = FALSE)
}

read_data <- function(path) {
    d <- utils::read.csv(path)
    d$y <- factor(d$y, levels = 1:4, ordered = TRUE)
    d
}

if (length(args) >= 2L && args[1L] == "--child") {
    who <- args[2L]
    d <- read_data(args[3L])
    if (who == "ours") {
        .libPaths(c(lib, .libPaths()))
        suppressPackageStartupMessages(library(gee))
        t0 <- proc.time()[["elapsed"]]
        f <- gee(y ~ x + trt + time, id = id, data = d, family = ordinal(),
                 corstr = "exchangeable")
        t1 <- proc.time()[["elapsed"]]
        est <- c(coef(f), log.or = unname(f$association$parameters))
    } else {
        suppressPackageStartupMessages(library(geepack))
        t0 <- proc.time()[["elapsed"]]
        f <- geepack::ordgee(y ~ x + trt + time, id = d$id, data = d,
                             corstr = "exchangeable")
        t1 <- proc.time()[["elapsed"]]
        est <- c(f$beta, log.or = unname(f$alpha))
    }
    cat(sprintf("FIT %.3f\n", t1 - t0))
    cat("EST", format(est, digits = 6L), "\n")
    quit(save = "no")
}

statsmodels_script <- '
import sys, time
import numpy as np, pandas as pd
from statsmodels.genmod.generalized_estimating_equations import OrdinalGEE
from statsmodels.genmod.cov_struct import GlobalOddsRatio
d = pd.read_csv(sys.argv[1])
t0 = time.time()
m = OrdinalGEE(d["y"].values, d[["x", "trt", "time"]].values, d["id"].values,
               cov_struct=GlobalOddsRatio("ordinal"))
r = m.fit()
print("FIT %.3f" % (time.time() - t0))
print("EST", " ".join("%.6g" % v for v in r.params), "log.or %.6g" % np.log(m.cov_struct.dep_params))
'

# Runs a command under /usr/bin/time -v; returns wall seconds, peak MB, the
# child's fit seconds and its estimates line.
timed <- function(cmd, cmd_args) {
    out <- tempfile()
    status <- system2("/usr/bin/time", c("-v", cmd, cmd_args), stdout = out, stderr = out)
    lines <- readLines(out)
    if (status != 0L) {
        cat(lines, sep = "\n")
        stop("the run failed: ", cmd)
    }
    field <- function(pattern) sub(".*: ", "", grep(pattern, lines, value = TRUE)[1L])
    wall <- field("Elapsed \\(wall clock\\)")
    parts <- as.numeric(strsplit(wall, ":")[[1L]])
    secs <- sum(parts * 60^(rev(seq_along(parts)) - 1L))
    list(wall = secs, peak = as.numeric(field("Maximum resident set size")) / 1024,
         fit = as.numeric(sub("FIT ", "", grep("^FIT", lines, value = TRUE))),
         est = grep("^EST", lines, value = TRUE))
}

script <- normalizePath(sub("--file=", "", grep("^--file=", commandArgs(), value = TRUE)))
rscript <- file.path(R.home("bin"), "Rscript")
peers <- !("--no-peers" %in% args)

run_size <- function(n, who) {
    path <- tempfile(fileext = ".csv")
    make_data(n, path)
    on.exit(unlink(path))
    res <- list()
    for (w in who) {
        res[[w]] <- if (w == "statsmodels") {
            py <- tempfile(fileext = ".py")
            writeLines(statsmodels_script, py)
            timed("/usr/bin/python3", c(py, path))
        } else {
            timed(rscript, c(script, "--child", w, path))
        }
    }
    res
}

report <- function(n, res) {
    cat(sprintf("\nN = %g rows, %g clusters of 5, 4 categories, exchangeable global odds ratio\n",
                n, n / 5))
    cat(sprintf("%-12s %10s %10s %10s\n", "fit", "fit (s)", "wall (s)", "peak (MB)"))
    for (w in names(res))
        cat(sprintf("%-12s %10.2f %10.2f %10.0f\n", w, res[[w]]$fit, res[[w]]$wall,
                    res[[w]]$peak))
    for (w in names(res))
        cat(sprintf("%-12s %s\n", w, res[[w]]$est))
}

small <- run_size(1e5, c("ours", if (peers) c("statsmodels", "ordgee")))
report(1e5, small)
if (peers) {
    others <- small[setdiff(names(small), "ours")]
    faster <- names(others)[which.min(vapply(others, `[[`, 0, "wall"))]
    cat(sprintf("\nours / %s (the faster peer): wall time %.3f (goal: at most 0.1), peak memory %.3f (goal: at most 0.5)\n",
                faster, small$ours$wall / others[[faster]]$wall,
                small$ours$peak / others[[faster]]$peak))
}
big <- run_size(1e6, "ours")
report(1e6, big)
cat(sprintf("\nat 1e6: peak %.0f MB (goal: below 2048); fit time at 1e6 / at 1e5: %.2f (goal: at most 12)\n",
            big$ours$peak, big$ours$fit / small$ours$fit))
