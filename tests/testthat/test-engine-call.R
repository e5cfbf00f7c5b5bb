# The internal call into the compiled routine refuses inconsistent input with
# an error that names the argument, before the routine is reached.

test_that("bad arguments are refused with a message naming them", {
    x <- cbind(1, c(0.5, 1.5, 2.5, 3.5))
    y <- c(1, 2, 3, 5)
    id <- c(1, 1, 2, 2)
    call_with <- function(...) {
        args <- modifyList(list(x = x, y = y, id = id), list(...))
        error_message(do.call(gee:::gee_engine_fit, args))
    }
    cases <- list(
        list(args = list(x = c(1, 2, 3, 4)), message = "argument 'x' must be a numeric matrix"),
        list(args = list(x = matrix("a", 4, 2)), message = "argument 'x' must be a numeric matrix"),
        list(args = list(x = matrix(0, 0, 2), y = numeric(), id = numeric()),
             message = "argument 'x' must have at least one row and one column; it is 0 x 2"),
        list(args = list(x = cbind(1, c(1, NA, 3, 4))),
             message = "argument 'x' must contain only finite values (no NA, NaN or Inf)"),
        list(args = list(y = c(1, 2, 3)),
             message = "argument 'y' must have length 4 (one value per row of 'x'); it has length 3"),
        list(args = list(y = c("1", "2", "3", "4")), message = "argument 'y' must be numeric"),
        list(args = list(y = c(1, Inf, 3, 4)),
             message = "argument 'y' must contain only finite values (no NA, NaN or Inf)"),
        list(args = list(trials = c(1, 1)),
             message = "argument 'trials' must have length 4 (one value per row of 'x'); it has length 2"),
        list(args = list(offset = c(0, NaN, 0, 0)),
             message = "argument 'offset' must contain only finite values (no NA, NaN or Inf)"),
        list(args = list(id = c(1, 1, 2)),
             message = "argument 'id' must be an atomic vector of length 4 (one identifier per row of 'x')"),
        list(args = list(id = list(1, 1, 2, 2)),
             message = "argument 'id' must be an atomic vector of length 4 (one identifier per row of 'x')"),
        list(args = list(id = c("a", NA, "b", "b")),
             message = "argument 'id' must not contain missing values"),
        list(args = list(beta = c(0, 0, 0)),
             message = "argument 'beta' must be 2 finite start values (one per column of 'x')"),
        list(args = list(link = 7L),
             message = "argument 'link' must be one of the codes 1, 2, 3, 4, 5, 6 (identity, log, logit, inverse, probit, cloglog); got 7"),
        list(args = list(variance = 0L),
             message = "argument 'variance' must be one of the codes 1, 2, 3, 4 (gaussian, poisson, binomial, Gamma); got 0"),
        list(args = list(corstr = 2.5),
             message = "argument 'corstr' must be a single finite whole number"),
        list(args = list(m_dep = NA), message = "argument 'm_dep' must be a single finite whole number"),
        list(args = list(tol = c(1, 2)), message = "argument 'tol' must be a single finite number"),
        list(args = list(maxit = 3e9), message = "argument 'maxit' must be a single finite whole number"),
        list(args = list(quiet = NA), message = "argument 'quiet' must be TRUE or FALSE"),
        list(args = list(moment_mode = 1), message = "argument 'moment_mode' must be TRUE or FALSE"),
        list(args = list(corstr = 2L),
             message = "argument 'work_corr' must be a square numeric matrix for the fixed working correlation"),
        list(args = list(corstr = 2L, work_corr = diag(1)),
             message = "argument 'work_corr' is 1 x 1 but the largest cluster has 2 rows; it must be at least 2 x 2"),
        list(args = list(corstr = 2L, work_corr = matrix(c(1, NA, NA, 1), 2)),
             message = "argument 'work_corr' must contain only finite values")
    )
    for (case in cases)
        expect_identical(do.call(call_with, case$args), case$message,
                         info = paste(names(case$args), collapse = ","))
})

test_that("identifiers of any atomic type give the same clusters", {
    x <- cbind(1, c(0.5, 1.5, 2.5, 3.5, 1, 2))
    y <- c(1, 2, 3, 5, 2, 2)
    ids <- list(numeric = c(7, 7, 3, 3, 9, 9), character = c("b", "b", "a", "a", "c", "c"),
                factor = factor(c("u", "u", "v", "v", "w", "w")),
                logical = c(TRUE, TRUE, FALSE, FALSE, TRUE, TRUE),
                huge = c(3e10, 3e10, -1e12, -1e12, 0.5, 0.5))
    fits <- lapply(ids, function(id) gee:::gee_engine_fit(x, y, id, corstr = 5L))
    for (name in names(fits)) {
        expect_identical(fits[[name]]$cluster_sizes, c(2L, 2L, 2L), info = name)
        expect_identical(fits[[name]]$coefficients, fits$numeric$coefficients, info = name)
    }
})

test_that("a larger fixed matrix contributes its leading block", {
    x <- cbind(1, c(0.5, 1.5, 2.5, 3.5))
    y <- c(1, 2, 3, 5)
    big <- matrix(0.2, 4, 4) + diag(0.8, 4)
    fit <- gee:::gee_engine_fit(x, y, c(1, 1, 2, 2), corstr = 2L, work_corr = big)
    expect_identical(fit$work_corr, big[1:2, 1:2])
})

test_that("a cluster too large for one working-correlation matrix is refused up front", {
    n <- 16384
    expect_identical(
        error_message(gee:::gee_engine_fit(cbind(rep(1, n)), rep(1, n), rep(1, n))),
        "the largest cluster has 16384 rows, but a cluster can have at most 16383: the working correlation of a larger cluster does not fit in one matrix; split the cluster")
})
