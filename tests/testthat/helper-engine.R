# Calls the registered routine directly with every array sized by the caller,
# as a host would: inputs may be hostile, array lengths are always right.
# `n_clusters` sizes cluster_scores; it defaults to N so any run count fits,
# and unwritten entries keep the NaN sentinel.
raw_cgee <- function(x, y, id, trials = rep(1, length(y)), offset = rep(0, length(y)),
                     codes = c(1L, 1L, 1L), m_dep = 1L, beta = rep(0, NCOL(x)),
                     work_corr = NULL, tol = 1e-8, maxit = 25L, quiet = 1L,
                     fix_scale = 0L, phi = 1, moment_mode = 0L,
                     n_clusters = length(y), v = length(y)) {
    x <- as.matrix(x)
    n <- nrow(x)
    p <- ncol(x)
    if (is.null(work_corr))
        work_corr <- rep(NaN, v * v)
    .C(gee:::C_Cgee,
       x = as.double(x), y = as.double(y), id = as.double(id),
       trials = as.double(trials), offset = as.double(offset),
       n_obs = as.integer(n), n_coef = as.integer(p),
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

# The error message of an expression, exactly as raised.
error_message <- function(expr) {
    tryCatch({ force(expr); NA_character_ }, error = function(e) conditionMessage(e))
}

# Every warning message an expression raises, in order.
warning_messages <- function(expr) {
    found <- character()
    withCallingHandlers(force(expr), warning = function(w) {
        found <<- c(found, conditionMessage(w))
        invokeRestart("muffleWarning")
    })
    found
}
