# Reads a reference fit of statsmodels recorded by
# tools/make-statsmodels-fixtures.R (see its header for each model's
# parameterization). A fit is a CSV in long form (section, row, col, value);
# the numbers are repr() of doubles and read back exactly.
#
# read_statsmodels_fixture("koch-gor") returns a list:
#   data        the data set the fit used (a data frame)
#   params      named coefficients, in statsmodels' order and with its names
#   cov_robust  sandwich covariance, named rows and columns
#   cov_naive   model-based covariance
#   dep_params  dependence parameters, named by index or label (numeric(0)
#               for independence)
#   scale, n_iter
#   settings    named character vector: model, cov_struct, response, exog
#               (space-separated column names), groups, time, dep_data,
#               maxiter, ctol, cov_type, converged, dep_fixed, ...
#   pattern     the wave pattern matrix, for fits that have one (else NULL)
statsmodels_fixture_dir <- function()
    testthat::test_path("fixtures", "statsmodels")

read_statsmodels_fixture <- function(name) {
    dir <- statsmodels_fixture_dir()
    file <- file.path(dir, paste0(name, ".csv"))
    if (!file.exists(file))
        stop(sprintf("no statsmodels fixture \"%s\" in %s", name, dir), call. = FALSE)
    long <- utils::read.csv(file, colClasses = "character", na.strings = character(0))
    part <- function(section) long[long$section == section, , drop = FALSE]
    vec <- function(section) {
        p <- part(section)
        stats::setNames(as.numeric(p$value), p$row)
    }
    mat <- function(section, numeric_names = FALSE) {
        p <- part(section)
        if (nrow(p) == 0L)
            return(NULL)
        rows <- unique(p$row)
        cols <- unique(p$col)
        m <- matrix(as.numeric(p$value), length(rows), length(cols), byrow = TRUE,
                    dimnames = list(rows, cols))
        if (numeric_names)
            dimnames(m) <- NULL
        m
    }
    set <- part("setting")
    settings <- stats::setNames(set$value, set$row)
    pattern <- mat("pattern", numeric_names = TRUE)
    if (!is.null(pattern))
        storage.mode(pattern) <- "integer"
    list(data = utils::read.csv(file.path(dir, settings[["data"]])),
         params = vec("params"),
         cov_robust = mat("cov_robust"),
         cov_naive = mat("cov_naive"),
         dep_params = vec("dep_params"),
         scale = unname(vec("scale")),
         n_iter = as.integer(vec("n_iter")),
         settings = settings,
         pattern = pattern)
}

# The covariate columns of a fixture's design, in statsmodels' order.
statsmodels_exog <- function(fixture)
    strsplit(fixture$settings[["exog"]], " ", fixed = TRUE)[[1L]]

# The design statsmodels was given: the exog columns of the data, "const"
# a column of ones.
statsmodels_design <- function(fixture) {
    d <- fixture$data
    cols <- statsmodels_exog(fixture)
    vapply(cols, function(v) if (v == "const") rep(1, nrow(d)) else as.numeric(d[[v]]),
           numeric(nrow(d)))
}

# OrdinalGEE -> polr: statsmodels fits logit P(Y > k) = a_k + x'b with the
# K - 1 cut-point intercepts first; polr has logit P(Y <= k) = zeta_k - x'beta,
# so zeta = -a and beta = b. Returns zeta, beta and the covariances of
# (zeta, beta) under the sign change.
statsmodels_ordinal_as_polr <- function(fixture) {
    p <- length(fixture$params)
    k <- p - length(statsmodels_exog(fixture))
    sign <- c(rep(-1, k), rep(1, p - k))
    flip <- function(v) v * outer(sign, sign)
    list(zeta = -unname(fixture$params[seq_len(k)]),
         beta = fixture$params[-seq_len(k)],
         cov_robust = flip(fixture$cov_robust),
         cov_naive = flip(fixture$cov_naive))
}

# NominalGEE -> first-level reference: statsmodels has
# log P(Y = j) / P(Y = J) = x'd_j, j = 1..J-1 (the last level the reference),
# params ordered level by level. With level 1 the reference,
# g_j = d_j - d_1 (j = 2..J-1) and g_J = -d_1. Returns the coefficients as a
# (J-1) x q matrix (rows: levels 2..J) as nnet::multinom's coef() lays them
# out, the linear map M (vec of rows of g = M params) and the covariances
# M V M'.
statsmodels_nominal_first_reference <- function(fixture) {
    q <- length(statsmodels_exog(fixture))
    ncat <- length(fixture$params) / q          # J - 1
    d <- matrix(fixture$params, ncat, q, byrow = TRUE)
    # Level differences on the level index: row j of A gives level (j + 1)
    # against level 1 as a combination of d_1..d_{J-1}.
    A <- matrix(0, ncat, ncat)
    for (j in seq_len(ncat)) {
        A[j, 1L] <- -1
        if (j < ncat)
            A[j, j + 1L] <- A[j, j + 1L] + 1
    }
    M <- kronecker(A, diag(q))
    g <- matrix(M %*% fixture$params, ncat, q, byrow = TRUE)
    list(coef = g, map = M,
         cov_robust = M %*% fixture$cov_robust %*% t(M),
         cov_naive = M %*% fixture$cov_naive %*% t(M))
}
