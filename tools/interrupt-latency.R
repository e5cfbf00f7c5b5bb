# Interrupt latency of long fits. Each fit, one that never converges, is
# stopped by a user's interrupt (SIGINT) and, separately, by an elapsed-time
# limit, both of which the engine answers at its interrupt checks
# (R_CheckUserInterrupt). Prints, per kind of fit, the median and largest
# latency over several stopping points, and whether the fit that follows the
# interruptions gives the same bits as one before them.
#
#   Rscript tools/interrupt-latency.R [--lib DIR] [--repeats N]
#
# The package is loaded from DIR (default lib/, else the installed one).

args <- commandArgs(trailingOnly = TRUE)
opt <- function(name, default) {
    i <- match(name, args)
    if (is.na(i) || i == length(args)) default else args[[i + 1L]]
}
lib <- opt("--lib", "lib")
repeats <- as.integer(opt("--repeats", "5"))
if (dir.exists(file.path(lib, "gee"))) {
    library(gee, lib.loc = lib)
} else {
    library(gee)
}

# The iteration-limit warnings of these fits are expected and not shown.
fit <- function(d, maxit, tol) {
    n <- NROW(d$x)
    suppressWarnings(gee:::gee_engine_fit(d$x, d$y, d$id, trials = rep(1, n),
                                          offset = rep(0, n), link = d$link,
                                          variance = d$variance, corstr = d$corstr,
                                          m_dep = 1L, beta = numeric(NCOL(d$x)),
                                          work_corr = NULL, tol = tol, maxit = maxit,
                                          quiet = TRUE, fix_scale = FALSE, phi = 1,
                                          moment_mode = FALSE))
}

make_data <- function(k, size, corstr, link = 2L, variance = 2L, seed = 1) {
    set.seed(seed)
    n <- k * size
    id <- rep(seq_len(k), each = size)
    x <- cbind(1, stats::rnorm(n), stats::runif(n))
    u <- stats::rnorm(k, sd = 0.3)[id]
    y <- if (variance == 2L) stats::rpois(n, exp(0.2 + 0.3 * x[, 2] + u)) else
        1 + 0.3 * x[, 2] + u + stats::rnorm(n)
    list(x = x, y = y, id = id, link = link, variance = variance, corstr = corstr,
         label = sprintf("K = %d clusters of %d rows, structure %d", k, size, corstr))
}

# Seconds from a user's interrupt (SIGINT) to the interrupt condition in R,
# for a fit that never converges (negative tolerance, the largest iteration
# limit). A shell started beforehand waits until the fit is about to start
# (forking a large R process can itself take a noticeable time), sleeps
# `delay` seconds, notes the time and sends the signal.
interrupt_latency <- function(d, delay) {
    go <- tempfile()
    stamp <- tempfile()
    on.exit(unlink(c(go, stamp)))
    # the whole sequence in one subshell, which system() puts in the background
    system(sprintf("(while [ ! -e %s ]; do sleep 0.005; done; sleep %.3f; date +%%s.%%N > %s; kill -INT %d)",
                   go, delay, stamp, Sys.getpid()), wait = FALSE)
    outcome <- tryCatch({
        file.create(go)
        fit(d, .Machine$integer.max, -1)
        "returned"
    }, interrupt = function(e) "interrupted")
    caught <- as.numeric(Sys.time())
    if (outcome != "interrupted")
        stop("the fit returned instead of being interrupted")
    while (!file.exists(stamp) || length(sent <- readLines(stamp, warn = FALSE)) == 0L)
        Sys.sleep(0.01)
    caught - as.numeric(sent)
}

# Seconds from an elapsed-time limit to its error. R looks at time limits
# only on some of the interrupt checks, so this is at least the interval of
# several checks.
time_limit_latency <- function(d, limit) {
    start <- proc.time()[["elapsed"]]
    setTimeLimit(elapsed = limit, transient = TRUE)
    message <- tryCatch({
        fit(d, .Machine$integer.max, -1)
        "returned"
    }, error = function(e) conditionMessage(e), finally = setTimeLimit(elapsed = Inf))
    stopped <- proc.time()[["elapsed"]] - start
    if (message != "reached elapsed time limit")
        stop(sprintf("the fit ended with \"%s\" instead of the time limit", message))
    stopped - limit
}

kinds <- list(
    make_data(20L, 4L, 5L),                          # iterations of microseconds
    make_data(50000L, 4L, 5L),                       # passes over many clusters
    make_data(3000L, 30L, 7L),                       # unstructured, 30 x 30 blocks
    make_data(1L, 2000L, 5L, link = 1L, variance = 1L), # one cluster of 2000 rows
    make_data(1L, 2000L, 7L, link = 1L, variance = 1L))

cat(sprintf("%-44s %9s %9s %9s %9s %6s\n", "fit (seconds)", "intr med", "intr max",
            "limit med", "limit max", "same"))
for (d in kinds) {
    reference <- fit(d, 2L, 1e-8)
    points <- seq(0.3, 1.5, length.out = repeats)
    user <- vapply(points, function(l) interrupt_latency(d, l), numeric(1))
    limit <- vapply(points, function(l) time_limit_latency(d, l), numeric(1))
    again <- fit(d, 2L, 1e-8)
    cat(sprintf("%-44s %9.3f %9.3f %9.3f %9.3f %6s\n", d$label, stats::median(user), max(user),
                stats::median(limit), max(limit), identical(reference, again)))
}
