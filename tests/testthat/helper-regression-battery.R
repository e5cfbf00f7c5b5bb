# A battery of engine fits whose every output is kept as exact doubles: every
# link, variance function and working correlation, both moment formulas, a
# fixed scale, the iteration limit and non-finite cases. Used to check that
# changes to the engine's internals leave every bit of every result as it was.

regression_data <- function() {
    set.seed(424242)
    sizes <- c(4, 2, 5, 3, 1, 5, 4, 3, 5, 2, 4, 5)
    id <- rep(seq_along(sizes), sizes)
    n <- length(id)
    x <- cbind(1, round(rnorm(n), 3), rbinom(n, 1, 0.4))
    u <- rep(rnorm(length(sizes), sd = 0.5), sizes)
    eta <- drop(x %*% c(0.4, 0.3, -0.2)) + u
    list(x = x, id = id, n = n,
         y = list(gaussian = round(2 + eta + rnorm(n, sd = 0.5), 3),
                  poisson = rpois(n, exp(eta)),
                  binomial = rbinom(n, 3, plogis(eta)),
                  gamma = round(rgamma(n, shape = 3, rate = 3 / (2 + abs(eta))), 4)),
         trials = rep(3, n))
}

# One run through raw_cgee() (helper-engine.R): its outputs, or its error;
# warnings and printed lines alike.
regression_run <- function(x, y, id, codes, m_dep = 1L, beta = c(0.1, 0, 0), trials = NULL,
                           work_corr = NULL, tol = 1e-6, maxit = 20L, fix_scale = 0L,
                           phi = 1, moment_mode = 0L, quiet = 1L, offset = NULL) {
    n <- length(y)
    if (is.null(trials)) trials <- rep(1, n)
    if (is.null(offset)) offset <- rep(0, n)
    v <- max(rle(id)$lengths)
    k <- length(rle(id)$lengths)
    if (is.null(work_corr)) work_corr <- rep(0, v * v)
    warnings <- character()
    printed <- character()
    result <- tryCatch(withCallingHandlers({
        printed <- capture.output(out <- raw_cgee(
            x, y, id, trials = trials, offset = offset, codes = codes, m_dep = m_dep, beta = beta,
            work_corr = work_corr, tol = tol, maxit = maxit, quiet = quiet,
            fix_scale = fix_scale, phi = phi, moment_mode = moment_mode,
            n_clusters = k, v = v))
        # the names under which the outputs were recorded
        stats::setNames(out[c("beta", "naive_cov", "robust_cov", "cluster_scores",
                              "naive_info", "phi", "work_corr", "max_cluster_size",
                              "iterations", "status")],
                        c("", "naive", "robust", "scores", "info", "phi", "work_corr",
                          "v", "iterations", "status"))
    }, warning = function(w) {
        warnings <<- c(warnings, conditionMessage(w))
        invokeRestart("muffleWarning")
    }), error = function(e) list(error = conditionMessage(e)))
    c(result, list(warnings = warnings, printed = printed))
}

regression_battery <- function() {
    d <- regression_data()
    y_for <- c("gaussian", "poisson", "binomial", "gamma")
    runs <- list()
    sub <- d$id != 5 # no single-row cluster, for the lag structures with M = 1
    for (link in 1:6) for (var in 1:4) for (corstr in 1:7) {
        trials <- if (var == 3L) d$trials else NULL
        beta <- if (link == 4L) c(0.3, 0, 0) else if (link == 1L && var > 1L) c(1, 0, 0) else c(0.1, 0, 0)
        v <- 5
        wc <- if (corstr == 2L) as.double(0.4^abs(outer(1:v, 1:v, "-"))) else NULL
        rows <- if (corstr == 6L) sub else rep(TRUE, d$n)
        runs[[sprintf("link%d var%d corstr%d", link, var, corstr)]] <-
            regression_run(d$x[rows, ], d$y[[y_for[var]]][rows], d$id[rows], c(link, var, corstr),
                           m_dep = 0L + (corstr == 6L), beta = beta, trials = trials[rows],
                           work_corr = wc)
    }
    ybin <- d$y$binomial
    for (mode in 0:1) for (corstr in c(3L, 4L, 5L, 6L, 7L)) {
        runs[[sprintf("moment mode %d corstr %d", mode, corstr)]] <-
            regression_run(d$x[sub, ], ybin[sub], d$id[sub], c(3L, 3L, corstr), m_dep = 1L,
                           trials = d$trials[sub], moment_mode = mode)
    }
    runs[["fixed scale gaussian"]] <- regression_run(d$x, d$y$gaussian, d$id, c(1L, 1L, 5L),
                                                     fix_scale = 1L, phi = 2.5)
    runs[["fixed scale poisson"]] <- regression_run(d$x, d$y$poisson, d$id, c(2L, 2L, 7L),
                                                    fix_scale = 1L, phi = 0.7)
    runs[["limit 1"]] <- regression_run(d$x, d$y$poisson, d$id, c(2L, 2L, 5L), maxit = 1L)
    runs[["limit 0"]] <- regression_run(d$x, d$y$poisson, d$id, c(2L, 2L, 4L), maxit = 0L)
    runs[["negative tol"]] <- regression_run(d$x, d$y$gamma, d$id, c(4L, 4L, 5L), beta = c(0.3, 0, 0),
                                             tol = -1, maxit = 6L)
    runs[["printed"]] <- regression_run(d$x, d$y$gaussian, d$id, c(1L, 1L, 6L), quiet = 0L)
    runs[["stationary M 2"]] <- regression_run(d$x[sub, ], d$y$gaussian[sub], d$id[sub],
                                               c(1L, 1L, 3L), m_dep = 1L)
    runs[["AR 2 large clusters"]] <- {
        id2 <- rep(1:5, each = 8)
        regression_run(d$x[1:40, ], d$y$poisson[1:40], id2, c(2L, 2L, 6L), m_dep = 2L)
    }
    runs[["zero trials"]] <- regression_run(d$x, ybin, d$id, c(3L, 3L, 5L),
                                            trials = replace(d$trials, c(2, 9), 0))
    runs[["singular"]] <- regression_run(cbind(d$x[, 1:2], 2 * d$x[, 2]), d$y$gaussian, d$id,
                                         c(1L, 1L, 5L))
    runs[["recip zero eta"]] <- regression_run(d$x, d$y$gamma, d$id, c(4L, 4L, 1L), beta = c(0, 0, 0))
    runs[["nan id"]] <- regression_run(d$x, d$y$gaussian, replace(as.double(d$id), 3, NaN),
                                       c(1L, 1L, 7L))
    runs
}

# Fits with offsets and unequal trial counts, which the battery above (zero
# offsets, three trials per row) leaves out: every link and variance under
# independence, the exchangeable, the autoregressive and the unstructured
# working correlation.
regression_battery_offsets <- function() {
    d <- regression_data()
    set.seed(515)
    offset <- round(rnorm(d$n, sd = 0.3), 2)
    trials <- sample(1:4, d$n, replace = TRUE)
    y <- d$y
    y$binomial <- rbinom(d$n, trials, 0.4)
    y_for <- c("gaussian", "poisson", "binomial", "gamma")
    sub <- d$id != 5 # no single-row cluster, for the autoregressive structure
    runs <- list()
    for (link in 1:6) for (var in 1:4) for (corstr in c(1L, 5L, 6L, 7L)) {
        beta <- if (link == 4L) c(0.3, 0, 0) else if (link == 1L && var > 1L) c(1, 0, 0) else c(0.1, 0, 0)
        rows <- if (corstr == 6L) sub else rep(TRUE, d$n)
        runs[[sprintf("offset link%d var%d corstr%d", link, var, corstr)]] <-
            regression_run(d$x[rows, ], y[[y_for[var]]][rows], d$id[rows], c(link, var, corstr),
                           m_dep = 1L, beta = beta,
                           trials = if (var == 3L) trials[rows] else NULL,
                           offset = offset[rows])
    }
    runs
}
