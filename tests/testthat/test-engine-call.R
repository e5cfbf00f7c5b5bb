# The call into the compiled routine: gee.fit() refuses bad arguments with an
# error that names them before the routine is reached; the internal wrapper
# shapes the arrays for any atomic identifier and refuses only arrays of
# inconsistent shapes.

test_that("bad arguments of gee.fit() are refused with a message naming them", {
    x <- cbind(1, c(0.5, 1.5, 2.5, 3.5))
    y <- c(1, 2, 3, 5)
    id <- c(1, 1, 2, 2)
    call_with <- function(...) {
        args <- modifyList(list(x = x, y = y, id = id), list(...))
        fe_error(suppressWarnings(do.call(gee.fit, args)))
    }
    structures <- "\"independence\", \"exchangeable\", \"autoregressive\", \"stationary\", \"nonstationary\", \"unstructured\", \"fixed\", \"exponential\", \"nested\", \"pattern\", \"alr\""
    cases <- list(
        list(args = list(x = c(1, 2, 3, 4)),
             message = "argument 'x' must be a numeric matrix (the design matrix, one row per observation)"),
        list(args = list(x = matrix("a", 4, 2)),
             message = "argument 'x' must be a numeric matrix (the design matrix, one row per observation)"),
        list(args = list(x = matrix(0, 0, 2), y = numeric(), id = numeric()),
             message = "argument 'x' has no rows: give at least one observation"),
        list(args = list(x = matrix(0, 4, 0)),
             message = "argument 'x' has no columns: give at least one covariate or an intercept column"),
        list(args = list(x = cbind(1, c(1, NA, 3, 4))),
             message = "argument 'x' has 1 non-finite value(s) (NA, NaN or Inf) in column '2' (the first in row '2'): correct them or remove those rows"),
        list(args = list(y = c(1, 2, 3)),
             message = "argument 'y' must have one value per row of 'x' (4); it has 3"),
        list(args = list(y = c("1", "2", "3", "4")),
             message = "argument 'y' must be a numeric or logical vector, not a character vector"),
        list(args = list(y = factor(c(1, 2, 3, 4))),
             message = "argument 'y' must be a numeric or logical vector, not a factor"),
        list(args = list(y = c(1, Inf, 3, 4)),
             message = "argument 'y' must contain only finite values (no NA, NaN or Inf)"),
        list(args = list(weights = c(1, 1), family = binomial()),
             message = "argument 'weights' must have one value per row of 'x' (4); it has 2"),
        list(args = list(weights = c(1, -1, 1, 1), family = binomial()),
             message = "argument 'weights' has 1 negative value(s) (the first in row '2'): prior weights must be finite and non-negative"),
        list(args = list(offset = c(0, NaN, 0, 0)),
             message = "argument 'offset' must contain only finite values (no NA, NaN or Inf)"),
        list(args = list(id = c(1, 1, 2)),
             message = "argument 'id' must have one value per row of 'x' (4); it has 3"),
        list(args = list(id = list(1, 1, 2, 2)),
             message = "argument 'id' must be an atomic vector (numeric, character, factor, ...) with one cluster identifier per row"),
        list(args = list(id = c("a", NA, "b", "b")),
             message = "argument 'id' must not contain missing values"),
        list(args = list(start = c(0, 0, 0)),
             message = "argument 'start' must hold 2 finite values, one per coefficient (1, 2); it has 3"),
        list(args = list(family = binomial(link = "cauchit"), y = c(0, 1, 1, 0),
                         control = gee.control(engine = "compiled")),
             message = "gee.control(engine = \"compiled\") cannot fit this model: link 'cauchit' is not one of the compiled engine's links (identity, log, logit, inverse, probit, cloglog); use engine = \"auto\" or \"general\""),
        list(args = list(family = inverse.gaussian(), control = gee.control(engine = "compiled")),
             message = "gee.control(engine = \"compiled\") cannot fit this model: family 'inverse.gaussian' has a variance function the compiled engine does not have (it has those of gaussian, poisson, binomial and Gamma); use engine = \"auto\" or \"general\""),
        list(args = list(corstr = 2.5),
             message = paste0("argument 'corstr' must be one of ", structures)),
        list(args = list(corstr = "AR", M = NA),
             message = "argument 'M' must be a single whole number of at least 1 for corstr = \"autoregressive\""),
        list(args = list(control = list(tol = c(1, 2))),
             message = "argument 'tol' must be a single positive number"),
        list(args = list(control = list(maxit = 3e9)),
             message = "argument 'maxit' must be a single whole number of at least 1"),
        list(args = list(control = list(trace = NA)),
             message = "argument 'trace' must be TRUE or FALSE"),
        list(args = list(moments = 1),
             message = "argument 'moments' must be one of \"pooled\", \"cluster\", \"pairwise\""),
        list(args = list(corstr = "fixed"),
             message = "argument 'corr.matrix' is required with corstr = \"fixed\": give the working correlation matrix"),
        list(args = list(corstr = "fixed", corr.matrix = diag(1)),
             message = "argument 'corr.matrix' is 1 x 1 but the largest cluster ('1') has 2 observations: give a matrix at least 2 x 2"),
        list(args = list(corstr = "fixed", corr.matrix = matrix(c(1, NA, NA, 1), 2)),
             message = "argument 'corr.matrix' must contain only finite values"),
        list(args = list(scale = -1),
             message = "argument 'scale' must be NULL (to estimate the scale) or a single positive number (to fix it)")
    )
    for (case in cases)
        expect_identical(do.call(call_with, case$args), case$message,
                         info = paste(names(case$args), collapse = ","))
})

test_that("the wrapper refuses arrays whose shapes disagree before .C is reached", {
    x <- cbind(1, c(0.5, 1.5, 2.5, 3.5))
    cases <- list(
        list(args = list(x = c(1, 2, 3, 4), y = 1:4, id = 1:4),
             message = "gee_engine_fit: 'x' must be a matrix with at least one row and one column"),
        list(args = list(x = x, y = 1:3, id = 1:4),
             message = "gee_engine_fit: 'y' has length 3 but 'x' has 4 rows"),
        list(args = list(x = x, y = 1:4, id = 1:4, offset = 0),
             message = "gee_engine_fit: 'offset' has length 1 but 'x' has 4 rows"),
        list(args = list(x = x, y = 1:4, id = 1:4, beta = 0),
             message = "gee_engine_fit: 'beta' has length 1 but 'x' has 2 columns"),
        list(args = list(x = x, y = 1:4, id = c(1, 1, 2, 2), corstr = 2L, work_corr = diag(1)),
             message = "gee_engine_fit: 'work_corr' must be a matrix at least 2 x 2 (the largest cluster)"),
        list(args = list(x = x, y = 1:4, id = 1:4, runs = 1:3),
             message = "gee_engine_fit: 'runs' has length 3 but 'x' has 4 rows")
    )
    runs_message <- "gee_engine_fit: 'runs' must number the runs of adjacent rows 1, 2, ..., each code equal to the one before or one more"
    # codes the routine would group into other clusters than 'runs' counts
    bad_runs <- list(repeated = c(1L, 2L, 1L, 2L), skipped = c(1L, 1L, 3L, 3L),
                     not_from_one = c(2L, 2L, 3L, 3L), descending = c(1L, 2L, 2L, 1L),
                     fractional = c(1, 1.5, 2, 2), missing = c(1L, 1L, NA, 2L),
                     infinite = c(1, 1, Inf, Inf), character = c("1", "1", "2", "2"))
    for (name in names(bad_runs))
        cases <- c(cases, list(list(args = list(x = x, y = 1:4, id = c(1, 1, 2, 2),
                                                runs = bad_runs[[name]]),
                                    message = runs_message)))
    for (case in cases)
        expect_identical(fe_error(do.call(engine_fit, case$args)), case$message)
    # ids that repeat in turn: the routine would form 40000 clusters of one
    # row where 'runs' as given counts 1000
    r <- rep(1:1000, 40)
    big <- cbind(1, seq_along(r) / length(r))
    expect_identical(fe_error(engine_fit(big, r / 1000, id = r, runs = r)),
                     runs_message)
    # runs that agree with the routine's own are accepted
    ok <- engine_fit(x, c(1, 2, 3, 5), id = c(9, 9, 4, 4), runs = c(1L, 1L, 2L, 2L))
    expect_identical(ok$cluster_sizes, c(2L, 2L))
})

test_that("identifiers of any atomic type give the same clusters", {
    x <- cbind(1, c(0.5, 1.5, 2.5, 3.5, 1, 2))
    y <- c(1, 2, 3, 5, 2, 2)
    ids <- list(numeric = c(7, 7, 3, 3, 9, 9), character = c("b", "b", "a", "a", "c", "c"),
                factor = factor(c("u", "u", "v", "v", "w", "w")),
                logical = c(TRUE, TRUE, FALSE, FALSE, TRUE, TRUE),
                huge = c(3e10, 3e10, -1e12, -1e12, 0.5, 0.5))
    fits <- lapply(ids, function(id) engine_fit(x, y, id, corstr = 5L))
    for (name in names(fits)) {
        expect_identical(fits[[name]]$cluster_sizes, c(2L, 2L, 2L), info = name)
        expect_identical(fits[[name]]$coefficients, fits$numeric$coefficients, info = name)
    }
})

test_that("a larger fixed matrix contributes its leading block", {
    x <- cbind(1, c(0.5, 1.5, 2.5, 3.5))
    y <- c(1, 2, 3, 5)
    big <- matrix(0.2, 4, 4) + diag(0.8, 4)
    fit <- engine_fit(x, y, c(1, 1, 2, 2), corstr = 2L, work_corr = big)
    expect_identical(fit$work_corr, big[1:2, 1:2])
})

test_that("a cluster too large for one working-correlation matrix is refused up front", {
    n <- 16384
    expect_identical(
        fe_error(gee.fit(cbind(rep(1, n)), rep(1, n), rep(1, n))),
        "the largest cluster has 16384 rows, but a cluster can have at most 16383: the working correlation of a larger cluster does not fit in one matrix; split the cluster")
})
