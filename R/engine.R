# The one call into the compiled fitter. Everything that reaches .C is
# checked and shaped here, so the library never sees inconsistent arrays:
# every array is sized from N, p, K and V, and K and V are derived by the same
# run rule the library applies to the cluster codes.

# Largest number of elements of one matrix of the compiled library.
.gee_max_elements <- 268435455

# Codes of the compiled library (1-based).
.gee_links <- c(identity = 1L, log = 2L, logit = 3L, inverse = 4L, probit = 5L,
                cloglog = 6L)
.gee_variances <- c(gaussian = 1L, poisson = 2L, binomial = 3L, Gamma = 4L)
.gee_corstrs <- c(independence = 1L, fixed = 2L, stat_M_dep = 3L,
                  non_stat_M_dep = 4L, exchangeable = 5L, AR_M = 6L,
                  unstructured = 7L)

# Cluster runs: each maximal stretch of adjacent equal identifiers is one
# cluster, numbered 1..K in order of appearance.
cluster_runs <- function(id) {
    n <- length(id)
    if (n == 0L)
        return(integer())
    starts <- c(TRUE, id[-1L] != id[-n])
    cumsum(starts)
}

check_number <- function(value, name, integer = FALSE, lower = -Inf) {
    ok <- (is.numeric(value) || is.logical(value)) && length(value) == 1L &&
        !is.na(value) && is.finite(value)
    if (ok && integer)
        ok <- value == round(value) && abs(value) <= .Machine$integer.max
    if (!ok)
        stop(sprintf("argument '%s' must be a single finite %s", name,
                     if (integer) "whole number" else "number"), call. = FALSE)
    if (value < lower)
        stop(sprintf("argument '%s' must be at least %s", name, format(lower)),
             call. = FALSE)
    invisible(value)
}

check_code <- function(code, table, name) {
    check_number(code, name, integer = TRUE)
    if (!(code %in% table))
        stop(sprintf("argument '%s' must be one of the codes %s (%s); got %s",
                     name, paste(table, collapse = ", "),
                     paste(names(table), collapse = ", "), format(code)),
             call. = FALSE)
    as.integer(code)
}

check_column <- function(value, name, n) {
    if (!is.numeric(value) && !is.logical(value))
        stop(sprintf("argument '%s' must be numeric", name), call. = FALSE)
    if (length(value) != n)
        stop(sprintf("argument '%s' must have length %d (one value per row of 'x'); it has length %d",
                     name, n, length(value)), call. = FALSE)
    if (any(!is.finite(value)))
        stop(sprintf("argument '%s' must contain only finite values (no NA, NaN or Inf)", name),
             call. = FALSE)
    as.double(value)
}

# Fit by the compiled engine.
#   x          numeric N x p design matrix (no NA), N >= 1, p >= 1
#   y, trials, offset   numeric vectors of length N
#   id         cluster identifiers of any atomic type, rows of a cluster adjacent
#   link, variance, corstr   1-based codes (see .gee_links, .gee_variances, .gee_corstrs)
#   m_dep      order M of the stationary, non-stationary and AR structures
#   beta       start values (length p)
#   work_corr  the fixed working correlation (corstr 2): a square matrix at
#              least V x V; its leading V x V block is used
#   tol, maxit, quiet, fix_scale, phi, moment_mode: the engine's settings
# Returns a named list of the engine's outputs with matrices shaped.
gee_engine_fit <- function(x, y, id, trials = rep(1, NROW(x)),
                           offset = rep(0, NROW(x)), link = 1L, variance = 1L,
                           corstr = 1L, m_dep = 1L, beta = numeric(NCOL(x)),
                           work_corr = NULL, tol = 0.001, maxit = 25L,
                           quiet = TRUE, fix_scale = FALSE, phi = 1,
                           moment_mode = FALSE) {
    if (!is.matrix(x) || !(is.numeric(x) || is.logical(x)))
        stop("argument 'x' must be a numeric matrix", call. = FALSE)
    n <- nrow(x)
    p <- ncol(x)
    if (n < 1L || p < 1L)
        stop(sprintf("argument 'x' must have at least one row and one column; it is %d x %d",
                     n, p), call. = FALSE)
    if (any(!is.finite(x)))
        stop("argument 'x' must contain only finite values (no NA, NaN or Inf)", call. = FALSE)
    y <- check_column(y, "y", n)
    trials <- check_column(trials, "trials", n)
    offset <- check_column(offset, "offset", n)
    if (!is.atomic(id) || is.null(id) || length(id) != n)
        stop(sprintf("argument 'id' must be an atomic vector of length %d (one identifier per row of 'x')",
                     n), call. = FALSE)
    if (anyNA(id))
        stop("argument 'id' must not contain missing values", call. = FALSE)
    if (!is.numeric(beta) || length(beta) != p || any(!is.finite(beta)))
        stop(sprintf("argument 'beta' must be %d finite start values (one per column of 'x')", p),
             call. = FALSE)
    link <- check_code(link, .gee_links, "link")
    variance <- check_code(variance, .gee_variances, "variance")
    corstr <- check_code(corstr, .gee_corstrs, "corstr")
    check_number(m_dep, "m_dep", integer = TRUE)
    check_number(tol, "tol")
    check_number(maxit, "maxit", integer = TRUE)
    check_number(phi, "phi")
    for (flag in c("quiet", "fix_scale", "moment_mode")) {
        value <- get(flag)
        if (!is.logical(value) || length(value) != 1L || is.na(value))
            stop(sprintf("argument '%s' must be TRUE or FALSE", flag), call. = FALSE)
    }

    runs <- cluster_runs(id)
    sizes <- tabulate(runs)
    n_clusters <- length(sizes)
    v <- max(sizes)
    # The working correlation is a V x V matrix of at most .gee_max_elements
    # elements, so V is at most 16383.
    if (as.double(v) * v > .gee_max_elements)
        stop(sprintf("the largest cluster has %d rows, but a cluster can have at most %d: the working correlation of a larger cluster does not fit in one matrix; split the cluster",
                     v, as.integer(floor(sqrt(.gee_max_elements)))), call. = FALSE)

    if (corstr == .gee_corstrs[["fixed"]]) {
        if (!is.matrix(work_corr) || !is.numeric(work_corr) ||
            nrow(work_corr) != ncol(work_corr))
            stop("argument 'work_corr' must be a square numeric matrix for the fixed working correlation",
                 call. = FALSE)
        if (nrow(work_corr) < v)
            stop(sprintf("argument 'work_corr' is %d x %d but the largest cluster has %d rows; it must be at least %d x %d",
                         nrow(work_corr), ncol(work_corr), v, v, v), call. = FALSE)
        if (any(!is.finite(work_corr)))
            stop("argument 'work_corr' must contain only finite values", call. = FALSE)
        corr_in <- as.double(work_corr[seq_len(v), seq_len(v)])
    } else {
        corr_in <- double(v * v)
    }

    out <- .C(C_Cgee,
              x = if (is.double(x)) x else as.double(x), y = y, id = as.double(runs),
              trials = trials,
              offset = offset, n_obs = as.integer(n), n_coef = as.integer(p),
              model_codes = c(link, variance, corstr),
              m_dep = as.integer(m_dep), beta = as.double(beta),
              naive_cov = double(p * p), robust_cov = double(p * p),
              cluster_scores = double(n_clusters * p), naive_info = double(p * p),
              phi = as.double(phi), work_corr = corr_in, tol = as.double(tol),
              max_cluster_size = 0L, iterations = as.integer(maxit),
              quiet = as.integer(quiet), status = 0L,
              fix_scale = as.integer(fix_scale),
              moment_mode = as.integer(moment_mode),
              NAOK = TRUE)

    list(coefficients = out$beta,
         naive_cov = matrix(out$naive_cov, p, p),
         robust_cov = matrix(out$robust_cov, p, p),
         cluster_scores = matrix(out$cluster_scores, n_clusters, p),
         naive_info = matrix(out$naive_info, p, p),
         phi = out$phi,
         work_corr = matrix(out$work_corr, v, v),
         max_cluster_size = out$max_cluster_size,
         iterations = out$iterations,
         status = out$status,
         n_clusters = n_clusters,
         cluster_sizes = sizes)
}
