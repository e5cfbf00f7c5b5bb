# The one call into the compiled fitter. Its callers (gee.fit()) check every
# value; this wrapper shapes the arrays so the library never sees inconsistent
# ones: every array is sized from N, p, K and V, and K and V are derived by
# the same run rule the library applies to the cluster codes.

# Largest number of elements of one matrix of the compiled library.
.gee_max_elements <- 268435455

# The codes of the links, variance functions and structures are in
# vocabulary.R.

# Cluster runs: each maximal stretch of adjacent equal identifiers is one
# cluster, numbered 1..K in order of appearance.
cluster_runs <- function(id) {
    n <- length(id)
    if (n < 2L)
        return(seq_len(n))
    # positive ranges: negative subscripts would build index vectors of N
    starts <- c(TRUE, id[2:n] != id[1:(n - 1L)])
    cumsum(starts)
}

# The values as doubles. .C copies its arguments' values whatever their
# attributes, so a double vector goes as it is, names and all, instead of
# being copied once more to drop them.
as_double <- function(value) if (is.double(value)) value else as.double(value)

# An inconsistency between the arrays handed to the engine: a fault of the
# calling code, never of a user's argument.
engine_shape_error <- function(what)
    stop(sprintf("gee_engine_fit: %s", what), call. = FALSE)

# Fit by the compiled engine.
#   x          numeric N x p design matrix (no NA), N >= 1, p >= 1
#   y, trials, offset   numeric vectors of length N
#   id         cluster identifiers of any atomic type, rows of a cluster adjacent
#   link, variance, corstr   1-based codes (see vocabulary.R)
#   m_dep      order M of the stationary, non-stationary and AR structures
#   beta       start values (length p)
#   work_corr  the fixed working correlation (corstr 2): a square matrix at
#              least V x V; its leading V x V block is used
#   tol, maxit, quiet, fix_scale, phi, moment_mode: the engine's settings
#   runs       cluster_runs(id), when the caller has it already
# Returns a named list of the engine's outputs with matrices shaped.
gee_engine_fit <- function(x, y, id, trials, offset, link, variance, corstr, m_dep,
                           beta, work_corr, tol, maxit, quiet, fix_scale, phi,
                           moment_mode, runs = cluster_runs(id)) {
    # The callers have checked every value; what is checked here is only what
    # keeps .C inside its arrays: the lengths the routine reads and the size
    # of the matrices it writes.
    if (!is.matrix(x) || nrow(x) < 1L || ncol(x) < 1L)
        engine_shape_error("'x' must be a matrix with at least one row and one column")
    n <- nrow(x)
    p <- ncol(x)
    for (arg in c("y", "trials", "offset", "id"))
        if (length(get(arg)) != n)
            engine_shape_error(sprintf("'%s' has length %d but 'x' has %d rows",
                                       arg, length(get(arg)), n))
    if (length(beta) != p)
        engine_shape_error(sprintf("'beta' has length %d but 'x' has %d columns",
                                   length(beta), p))

    # The routine forms its clusters from the codes it is given, as runs of
    # adjacent equal values, while the arrays it writes are sized from
    # 'runs' here: anything but 1, 2, ... numbering adjacent runs (each code
    # equal to the one before or one more) would let it write past them.
    if (length(runs) != n)
        engine_shape_error(sprintf("'runs' has length %d but 'x' has %d rows",
                                   length(runs), n))
    steps <- if (n > 1L && is.numeric(runs)) runs[2:n] - runs[1:(n - 1L)] else 0
    if (!is.numeric(runs) || !all(is.finite(runs)) || runs[1L] != 1 ||
        any(steps != 0 & steps != 1))
        engine_shape_error("'runs' must number the runs of adjacent rows 1, 2, ..., each code equal to the one before or one more")
    sizes <- tabulate(runs)
    n_clusters <- length(sizes)
    v <- max(sizes)
    # The working correlation is a V x V matrix of at most .gee_max_elements
    # elements, so V is at most 16383.
    if (as.double(v) * v > .gee_max_elements)
        stop(sprintf("the largest cluster has %d rows, but a cluster can have at most %d: the working correlation of a larger cluster does not fit in one matrix; split the cluster",
                     v, as.integer(floor(sqrt(.gee_max_elements)))), call. = FALSE)

    if (corstr == structure_code("fixed")) {
        if (!is.matrix(work_corr) || nrow(work_corr) < v || ncol(work_corr) < v)
            engine_shape_error(sprintf("'work_corr' must be a matrix at least %d x %d (the largest cluster)",
                                       v, v))
        corr_in <- as.double(work_corr[seq_len(v), seq_len(v)])
    } else {
        corr_in <- double(v * v)
    }

    out <- .C(C_Cgee,
              x = as_double(x), y = as_double(y), id = as.double(runs),
              trials = as_double(trials), offset = as_double(offset), n_obs = as.integer(n), n_coef = as.integer(p),
              model_codes = as.integer(c(link, variance, corstr)),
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
