# Side-by-side timing of gee() against geepack's geeglm() on generated data.
#
#   Rscript bench/compare-geeglm.R [--quick] [--runs R]
#
# Every configuration is run in a fresh R process per fitter and repetition,
# alternating the two fitters, so that each figure is a whole fit (front end
# included) and peak memory is the fitting process's own (from
# /usr/bin/time). Data are generated deterministically from the seed; the
# same file feeds both fitters. geepack must be installed (Debian:
# r-cran-geepack); it is not needed for anything else in this repository.
args <- commandArgs(trailingOnly = TRUE)
quick <- "--quick" %in% args
runs <- if ("--runs" %in% args) as.integer(args[which(args == "--runs") + 1L]) else 3L
work <- tempfile("gee-bench-")
dir.create(work)
# A private copy of the installed package, so a reinstall meanwhile cannot
# disturb the runs.
lib <- file.path(work, "lib")
dir.create(lib)
stopifnot(file.copy(normalizePath("lib/gee", mustWork = TRUE), lib, recursive = TRUE))

sizes <- if (quick) c(1e4, 1e5) else c(5e2, 1e4, 1e5, 1e6)
grid <- expand.grid(n = sizes, cluster = c(5L, 20L), family = c("binomial", "poisson"),
                    corstr = c("exchangeable", "ar1"), stringsAsFactors = FALSE)
grid <- grid[!(grid$n == 5e2 & grid$cluster == 20L), ]

make_data <- function(n, cluster, family, file) {
    set.seed(20261216)
    k <- n / cluster
    d <- data.frame(id = rep(seq_len(k), each = cluster),
                    x1 = rnorm(n), x2 = rnorm(n), x3 = runif(n), x4 = rbinom(n, 1, 0.5))
    eta <- -0.2 + 0.3 * d$x1 - 0.2 * d$x2 + 0.4 * d$x3 - 0.3 * d$x4 +
        rep(rnorm(k, sd = 0.4), each = cluster)
    d$y <- if (family == "binomial") rbinom(n, 1, plogis(eta)) else rpois(n, exp(eta))
    saveRDS(d, file)
}

fit_script <- function(fitter, data_file, family, corstr) {
    if (fitter == "gee") {
        cs <- if (corstr == "ar1") "AR-M" else "exchangeable"
        body <- sprintf('library(gee, lib.loc = "%s"); d <- readRDS("%s")
f <- gee(y ~ x1 + x2 + x3 + x4, id = id, data = d, family = %s, corstr = "%s", M = 1)
stopifnot(length(coef(f)) == 5)', lib, data_file, family, cs)
    } else {
        body <- sprintf('library(geepack); d <- readRDS("%s")
f <- geeglm(y ~ x1 + x2 + x3 + x4, id = id, data = d, family = %s, corstr = "%s")
stopifnot(length(coef(f)) == 5)', data_file, family, corstr)
    }
    file <- tempfile(paste0(fitter, "-"), tmpdir = work, fileext = ".R")
    writeLines(body, file)
    file
}

# Wall seconds and peak resident kilobytes of one process.
time_process <- function(script) {
    out <- tempfile(tmpdir = work)
    status <- system2("/usr/bin/time", c("-f", "'%e %M'", "-o", out, "Rscript", script),
                      stdout = FALSE, stderr = FALSE)
    fig <- scan(out, quiet = TRUE, what = "")
    fig <- as.numeric(fig[length(fig) - 1:0])
    c(seconds = if (status == 0) fig[1] else NA, peak_kb = fig[2])
}

rows <- list()
for (g in seq_len(nrow(grid))) {
    cfg <- grid[g, ]
    data_file <- file.path(work, sprintf("data-%d.rds", g))
    make_data(cfg$n, cfg$cluster, cfg$family, data_file)
    scripts <- c(gee = fit_script("gee", data_file, cfg$family, cfg$corstr),
                 geeglm = fit_script("geeglm", data_file, cfg$family, cfg$corstr))
    figures <- list(gee = NULL, geeglm = NULL)
    for (r in seq_len(runs))
        for (fitter in names(scripts))
            figures[[fitter]] <- rbind(figures[[fitter]], time_process(scripts[[fitter]]))
    med <- lapply(figures, function(f) apply(f, 2, median))
    rows[[g]] <- data.frame(n = format(cfg$n, scientific = TRUE), cluster = cfg$cluster,
                            family = cfg$family, corstr = cfg$corstr,
                            gee_s = med$gee[["seconds"]], geeglm_s = med$geeglm[["seconds"]],
                            time_ratio = round(med$gee[["seconds"]] / med$geeglm[["seconds"]], 3),
                            gee_MB = round(med$gee[["peak_kb"]] / 1024),
                            geeglm_MB = round(med$geeglm[["peak_kb"]] / 1024))
    print(rows[[g]], row.names = FALSE)
    flush.console()
}
table <- do.call(rbind, rows)
cat("\nMedians over", runs, "alternating runs per fitter (whole process: R start-up,",
    "data load, fit):\n")
print(table, row.names = FALSE)
big <- table[table$n == "1e+06", ]
if (nrow(big) > 0) {
    gee_1e5 <- table[table$n == "1e+05", ]
    key <- function(t) paste(t$cluster, t$family, t$corstr)
    growth <- big$gee_s / gee_1e5$gee_s[match(key(big), key(gee_1e5))]
    cat("\nGrowth of gee's time from 1e5 to 1e6 rows:", paste(round(growth, 2), collapse = ", "), "\n")
}
