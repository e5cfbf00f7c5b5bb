# The one call of the registered routine used by every test and tool that
# reaches it directly, as a host would: inputs may be hostile, array lengths
# are the caller's. `n_clusters` and `v` size cluster_scores (K x p) and
# work_corr (V x V); they default to N so any run count fits, and unwritten
# entries keep the NaN sentinel. `n_obs` and `n_coef` default to the shape of
# `x` and may be set apart from it to pass the routine inconsistent counts.
raw_cgee <- function(x, y, id, trials = rep(1, length(y)), offset = rep(0, length(y)),
                     codes = c(1L, 1L, 1L), m_dep = 1L, beta = rep(0, NCOL(x)),
                     work_corr = NULL, tol = 1e-8, maxit = 25L, quiet = 1L,
                     fix_scale = 0L, phi = 1, moment_mode = 0L,
                     n_clusters = length(y), v = length(y),
                     n_obs = NROW(x), n_coef = NCOL(x)) {
    x <- as.matrix(x)
    p <- ncol(x)
    if (is.null(work_corr))
        work_corr <- rep(NaN, v * v)
    .C(gee:::C_Cgee,
       x = as.double(x), y = as.double(y), id = as.double(id),
       trials = as.double(trials), offset = as.double(offset),
       n_obs = as.integer(n_obs), n_coef = as.integer(n_coef),
       model_codes = as.integer(codes), m_dep = as.integer(m_dep),
       beta = as.double(beta), naive_cov = rep(NaN, p * p),
       robust_cov = rep(NaN, p * p), cluster_scores = rep(NaN, n_clusters * p),
       naive_info = rep(NaN, p * p), phi = as.double(phi),
       work_corr = as.double(work_corr), tol = as.double(tol),
       max_cluster_size = -1L, iterations = as.integer(maxit),
       quiet = as.integer(quiet), status = -1L,
       fix_scale = as.integer(fix_scale), moment_mode = as.integer(moment_mode),
       NAOK = TRUE)
}

# The engine call with the settings of a plain fit for whatever is not
# given: identity link, Gaussian variance, independence, start at zero.
engine_fit <- function(x, y, id, trials = rep(1, NROW(x)), offset = rep(0, NROW(x)),
                       link = 1L, variance = 1L, corstr = 1L, m_dep = 1L,
                       beta = numeric(NCOL(x)), work_corr = NULL, tol = 0.001,
                       maxit = 25L, quiet = TRUE, fix_scale = FALSE, phi = 1,
                       moment_mode = FALSE, runs = gee:::cluster_runs(id))
    gee:::gee_engine_fit(x, y, id, trials = trials, offset = offset, link = link,
                         variance = variance, corstr = corstr, m_dep = m_dep, beta = beta,
                         work_corr = work_corr, tol = tol, maxit = maxit, quiet = quiet,
                         fix_scale = fix_scale, phi = phi, moment_mode = moment_mode,
                         runs = runs)
