# What a fit tells its user beyond the estimates: warnings about working
# correlations whose estimate means less than it seems, about too few
# clusters for the sandwich, and the explanation of a stopped binomial fit.

# Fewer clusters than this make the sandwich covariance too small: its bias
# is of order 1/K (Mancl and DeRouen 2001), and below about 40 clusters the
# small-sample corrections matter.
.gee_few_clusters <- 40L

# The unstructured and non-stationary moment estimates ("pooled" and
# "cluster") sum each pair of positions (or waves) over the clusters that
# observed it, but divide by the number of clusters with more than one row;
# a position or wave that fewer clusters have gets its correlations shrunk
# toward 0. 'wave_clusters', with waves, counts the clusters of more than one
# row that have each wave.
warn_unequal_sizes <- function(corstr, sizes, wave_clusters = NULL) {
    if (!structure_fact(corstr, "unequal"))
        return(invisible())
    multi <- sizes[sizes > 1L]
    remedy <- "The coefficients remain valid; moments = \"pairwise\" divides each correlation by the pairs observed for it instead, or read the working correlation as this average"
    if (!is.null(wave_clusters)) {
        k <- length(multi)
        if (k < 2L || min(wave_clusters) == k)
            return(invisible())
        w <- which.min(wave_clusters)
        warning(sprintf("corstr = \"%s\" with clusters that lack some waves: each estimated correlation R[j, k] sums the products of the clusters that have waves j and k but divides by the %d clusters with more than one row, so the correlations of waves that fewer clusters have are shrunk toward 0 (those with wave %d rest on %d of the %d clusters). %s",
                        corstr, k, w, wave_clusters[w], k, remedy), call. = FALSE)
        return(invisible())
    }
    if (length(multi) < 2L || min(multi) == max(multi))
        return(invisible())
    v <- max(multi)
    warning(sprintf("corstr = \"%s\" with clusters of unequal sizes (%d to %d rows): each estimated correlation R[j, k] sums the products of the clusters that have positions j and k but divides by the %d clusters with more than one row, so the correlations of later positions are shrunk toward 0 (those with position %d rest on %d of the %d clusters). %s",
                    corstr, min(multi), v, length(multi), v, sum(multi == v),
                    length(multi), remedy), call. = FALSE)
}

# A working correlation estimated by moments need not be positive definite.
# The exchangeable matrix of order V has the eigenvalues 1 + (V - 1) alpha
# and 1 - alpha, so it needs no decomposition (V may be in the thousands);
# the others are tried by a Cholesky factorization first.
warn_not_positive_definite <- function(corstr, M, wc) {
    v <- nrow(wc)
    if (is.null(wc) || !structure_fact(corstr, "estimated") || v < 2L || any(!is.finite(wc)))
        return(invisible())
    if (corstr == "exchangeable") {
        alpha <- wc[1L, 2L]
        smallest <- min(1 - alpha, 1 + (v - 1) * alpha)
    } else {
        if (!inherits(tryCatch(chol(wc), error = function(e) e), "error"))
            return(invisible())
        smallest <- min(eigen(wc, symmetric = TRUE, only.values = TRUE)$values)
    }
    if (smallest > 0)
        return(invisible())
    label <- if (structure_uses_m(corstr))
        sprintf("corstr = \"%s\", M = %d", corstr, M)
    else sprintf("corstr = \"%s\"", corstr)
    advice <- if (corstr == "exchangeable")
        "an exchangeable correlation outside (-1/(n - 1), 1) for clusters of n rows usually means that the iterations have not settled: check the convergence, or use \"independence\""
    else
        "a structure with fewer parameters (such as \"autoregressive\" or \"exchangeable\") or a smaller M usually avoids this"
    warning(sprintf("the estimated working correlation (%s) is not positive definite: its smallest eigenvalue is %s. The results are kept, but such a matrix is no correlation matrix and the estimates may be inefficient or unstable; %s",
                    label, format(smallest, digits = 3L), advice), call. = FALSE)
}

# The association of a structure built cluster by cluster, at its bounds:
# an exponential rho of 0 (the products of residuals of pairs sum to 0 or
# less, so the working correlation is the identity), or nested correlations
# whose matrix is not positive definite for some cluster of the data.
check_association <- function(corstr, assoc) {
    if (is.null(assoc))
        return(invisible())
    if (corstr == "exponential" && identical(unname(assoc$parameters[["rho"]]), 0))
        warning("the estimated rho of corstr = \"exponential\" is 0, its lower bound: the products of the residuals of pairs of rows sum to 0 or less, so the working correlation is the identity and the fit is that of \"independence\"",
                call. = FALSE)
    if (corstr == "nested" && is.finite(assoc$smallest %||% NA) && assoc$smallest <= 0)
        warning(sprintf("the estimated working correlation (corstr = \"nested\", within = %s, between = %s) is not positive definite for every cluster: its smallest eigenvalue over the clusters' compositions is %s. The results are kept, but such a matrix is no correlation matrix and the estimates may be inefficient or unstable; a correlation between groups above the one within them usually means the inner groups do not describe the data: use \"exchangeable\"",
                        format(assoc$parameters[["within"]], digits = 3L),
                        format(assoc$parameters[["between"]], digits = 3L),
                        format(assoc$smallest, digits = 3L)), call. = FALSE)
    invisible()
}

# An autoregressive working correlation of order 1 is rho^|j - k|, a
# correlation matrix only for |rho| < 1. The moment estimate can leave that
# range (a variance function that does not describe the data, or moments
# biased by clusters of unequal sizes); the fit is then no GEE fit with a
# working correlation at all, and it stops.
check_ar_correlation <- function(corstr, M, wc) {
    if (corstr != "autoregressive" || !identical(as.integer(M), 1L) || nrow(wc) < 2L)
        return(invisible())
    rho <- wc[1L, 2L]
    if (is.finite(rho) && abs(rho) < 1)
        return(invisible())
    gee_stop(sprintf("the estimated lag-1 correlation of corstr = \"autoregressive\" is %s, outside (-1, 1), so the working correlation is no correlation matrix and the fit is not kept. The moment estimate leaves (-1, 1) when the variance function does not describe the data (check the family), or when clusters of unequal sizes or missed visits bias the pooled moments (try moments = \"pairwise\"); another structure, such as \"exchangeable\" or \"unstructured\", may suit the data better",
                     format(rho, digits = 3L)))
}

# The cluster contributions U_i sum to zero at the estimate, so the middle
# of the sandwich, sum_i U_i U_i', has rank at most K - 1: with no more
# clusters than coefficients the robust covariance is singular.
warn_few_clusters <- function(n_clusters, p) {
    if (n_clusters > p)
        return(invisible())
    warning(sprintf("only %d cluster(s) for %d coefficient(s): the robust (sandwich) covariance has rank at most %d and is singular, so robust standard errors, z values and p-values are meaningless; use the naive covariance, vcov(fit, type = \"naive\"), or data with more clusters",
                    n_clusters, p, n_clusters - 1L), call. = FALSE)
}

# The note that summary() prints for few clusters, or NULL.
few_clusters_note <- function(n_clusters, p) {
    if (n_clusters <= p)
        sprintf("Note: %d cluster(s) for %d coefficient(s): the robust covariance is singular and its standard errors and tests are meaningless; rely on the naive ones.",
                n_clusters, p)
    else if (n_clusters < .gee_few_clusters)
        sprintf("Note: with %d clusters the robust standard errors tend to be too small; vcov(fit, type = \"MD\") and reference = \"t\" give small-sample corrections.",
                n_clusters)
}

# ---- a stopped binomial fit --------------------------------------------------

# Smallest eigenvalue below which a fixed working correlation counts as
# nearly singular: its inverse then multiplies some contrast of a cluster's
# rows by more than 20, enough to throw the Fisher scoring updates off
# without any separation in the data (a smallest eigenvalue of 0.05 can
# already stop fits of data that the estimated structures fit).
.gee_fixed_min_eigen <- 0.05

# What the explanation of a stopped binomial fit reads of the data, per
# column of the design: its smallest and largest value over all rows, over
# the rows with a success (y > 0) and over those with a failure (y < 1),
# and whether every value is 0 or 1. The summaries of blocks of rows combine
# by min, max and `&` (combine_separation()), so data held in shards are
# explained as data in memory are.
separation_summary <- function(x, y) {
    success <- y > 0
    failure <- y < 1
    p <- ncol(x)
    extremes <- function(rows, f, empty)
        if (any(rows)) apply(x[rows, , drop = FALSE], 2L, f) else rep(empty, p)
    list(any_success = any(success), any_failure = any(failure),
         min = extremes(TRUE, min, Inf), max = extremes(TRUE, max, -Inf),
         success_min = extremes(success, min, Inf), success_max = extremes(success, max, -Inf),
         failure_min = extremes(failure, min, Inf), failure_max = extremes(failure, max, -Inf),
         binary = apply(x, 2L, function(xj) all(xj == 0 | xj == 1)))
}

combine_separation <- function(a, b) {
    for (nm in names(a))
        a[[nm]] <- if (nm %in% c("any_success", "any_failure")) a[[nm]] | b[[nm]]
                   else if (nm == "binary") a[[nm]] & b[[nm]]
                   else if (endsWith(nm, "min")) pmin(a[[nm]], b[[nm]])
                   else pmax(a[[nm]], b[[nm]])
    a
}

# A column of the design that alone separates the rows with successes from
# the rows with failures (completely or quasi-completely): its values among
# rows with a failure all lie at or below (or at or above) its values among
# rows with a success. Constant columns separate nothing. Returns the column
# number, the side of the successes and the two boundary values, or NULL.
separating_column <- function(sm) {
    if (!sm$any_success || !sm$any_failure)
        return(NULL)
    for (j in seq_along(sm$min)) {
        if (sm$min[j] == sm$max[j])
            next
        if (sm$failure_max[j] <= sm$success_min[j])
            return(list(column = j, successes = "above",
                        low = sm$failure_max[j], high = sm$success_min[j]))
        if (sm$success_max[j] <= sm$failure_min[j])
            return(list(column = j, successes = "below",
                        low = sm$success_max[j], high = sm$failure_min[j]))
    }
    NULL
}

# The rows that a separating column puts on each side, in words. With
# complete separation (low < high) every row at or below 'low' has one
# outcome and every row at or above 'high' the other; with quasi-complete
# separation (low == high) the rows at the boundary have both, and only the
# rows strictly on either side are pure (a side without rows is left out).
describe_separation <- function(sep, sm, labels) {
    j <- sep$column
    name <- labels[j]
    binary <- sm$binary[j]
    upper <- if (sep$successes == "above") "successes" else "failures"
    lower <- if (sep$successes == "above") "failures" else "successes"
    side <- function(op, value, outcome) {
        cond <- if (binary) sprintf("'%s' = %s", name, format(value))
                else sprintf("'%s' %s %s", name, op, format(value, digits = 4L))
        sprintf("the rows with %s have only %s", cond, outcome)
    }
    lo <- sep$low
    hi <- sep$high
    parts <- if (lo < hi)
        c(side("<=", lo, lower), side(">=", hi, upper))
    else
        c(if (sm$min[j] < lo) side("<", if (binary) 0 else lo, lower),
          if (sm$max[j] > hi) side(">", if (binary) 1 else hi, upper))
    sprintf("Column '%s' of the model matrix alone separates the data: %s.",
            name, paste(parts, collapse = " and "))
}

# The message of a stopped binomial fit: the engine's own words, then what
# they usually mean and what to try.
divergence_message <- function(engine_text, sm, labels, corstr, corr_block, start_given) {
    head <- sprintf("the binomial fit stopped: %s", engine_text)
    start <- if (start_given) "the 'start' values given are far from the solution"
             else "the start values are far from the solution"
    text <- sprintf("%s\nThis usually means complete or quasi-complete separation (a covariate or a combination of covariates predicts the response exactly, so the estimates run off to infinity), or that %s.",
                    head, start)
    # separation that can be shown is named whatever the working correlation
    if (!sm$any_failure || !sm$any_success)
        return(sprintf("%s Every response is %s, so the probability runs to %s: check the response",
                       text, if (!sm$any_failure) "a success" else "a failure",
                       if (!sm$any_failure) "1" else "0"))
    sep <- separating_column(sm)
    if (!is.null(sep)) {
        name <- labels[sep$column]
        return(sprintf("%s %s Try removing '%s' (or merging the levels it marks), or a penalized (bias-reduced) fit",
                       text, describe_separation(sep, sm, labels), name))
    }
    if (structure_fact(corstr, "user") && !is.null(corr_block)) {
        smallest <- min(eigen(corr_block, symmetric = TRUE, only.values = TRUE)$values)
        if (smallest < .gee_fixed_min_eigen)
            return(sprintf("%s\nThe fixed working correlation 'corr.matrix' is nearly singular (the smallest eigenvalue of its leading %d x %d block is %s): its inverse magnifies small differences between the rows of a cluster and throws the updates off, so this stop need not mean separation. Give a 'corr.matrix' further from singular, or use an estimated structure",
                           head, nrow(corr_block), nrow(corr_block),
                           format(smallest, digits = 3L)))
    }
    sprintf("%s Try better 'start' values, a simpler model or working correlation, or check for separation by a combination of covariates",
            text)
}

# ---- arguments gee() does not know -------------------------------------------

# Structure names of other GEE software (geepack's "ar1" and "userdefined",
# capitalised names such as statsmodels' classes) with ours.
.gee_peer_structures <- c(
    ar1 = "corstr = \"autoregressive\" with M = 1",
    "ar(1)" = "corstr = \"autoregressive\" with M = 1",
    userdefined = "corstr = \"fixed\" with corr.matrix, or corstr = \"pattern\" with pattern")

refuse_peer_structure <- function(corstr, ours) {
    if (!is.character(corstr) || length(corstr) != 1L || is.na(corstr) || corstr %in% ours)
        return(invisible())
    key <- tolower(corstr)
    hint <- if (key %in% names(.gee_peer_structures)) .gee_peer_structures[[key]]
            else if (key %in% ours) sprintf("corstr = \"%s\"", key)
    if (!is.null(hint))
        gee_stop(sprintf("argument 'corstr': \"%s\" is not a structure name of gee(); use %s",
                         corstr, hint))
}

# Arguments that other GEE fitters take (geepack, statsmodels and others),
# with the argument of gee() that does their job.
.gee_peer_arguments <- c(
    scale.fix = "to fix the scale use scale = 1 (or another value); scale = NULL estimates it",
    scale.value = "the value of a fixed scale is given as scale = value",
    std.err = "both covariances are always returned: vcov(fit) is the robust one, vcov(fit, type = \"naive\") the model-based one",
    zcor = "a working correlation you specify is given as corstr = \"fixed\" with corr.matrix",
    R = "a fixed working correlation is given as corr.matrix, with corstr = \"fixed\"",
    b = "start values are given as start",
    etastart = "start values are given as start, for the coefficients",
    mustart = "start values are given as start, for the coefficients",
    maxiter = "the iteration limit is maxit",
    Mv = "the order of the structure is M",
    silent = "the iterations are silent unless trace = TRUE",
    groups = "the cluster identifier is id",
    cluster = "the cluster identifier is id, and the workers of a fit over shards are given as workers",
    cov_struct = "the working correlation structure is corstr",
    corstruct = "the working correlation structure is corstr",
    exposure = "an exposure enters as offset = log(exposure)",
    method = "gee() has one fitting method, the estimating equations of Liang and Zeger")

# Our argument names that a mistyped name probably meant: those within two
# edits of it, and those of three or more letters it begins with ('tolerance'
# for 'tol').
near_names <- function(name, candidates) {
    close <- vapply(candidates, function(cand)
        abs(nchar(cand) - nchar(name)) <= 2L &&
            length(agrep(name, cand, max.distance = 2L)) > 0L, logical(1L))
    begins <- nchar(candidates) >= 3L & startsWith(name, candidates)
    candidates[close | begins]
}
