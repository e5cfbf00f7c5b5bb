# corstr = "nested": alpha_within for pairs in the same inner group of a
# cluster, alpha_between for pairs in different ones, each the pooled moment
# of its pairs.

nested_data <- function(seed = 21, K = 30) {
    set.seed(seed)
    rows <- list()
    for (k in seq_len(K)) {
        g <- sample(1:3, 1)
        m <- sample(1:3, g, replace = TRUE)
        # patients numbered 1, 2, ... in every clinic
        rows[[k]] <- data.frame(clinic = k, patient = rep(seq_len(g), m))
    }
    d <- do.call(rbind, rows)
    d$id <- d$clinic
    d$x <- rnorm(nrow(d))
    u <- rnorm(K, 0, 0.6)[d$clinic]
    v <- rnorm(nrow(d), 0, 0.8)[match(paste(d$clinic, d$patient), unique(paste(d$clinic, d$patient)))]
    d$y <- 1 + 0.5 * d$x + u + v + rnorm(nrow(d))
    # rows of a clinic's patients interleaved
    d[order(d$clinic, sample(nrow(d))), ]
}

test_that("the nested fit solves its estimating equations, with the moments and the sandwich rebuilt from the definition", {
    d <- nested_data()
    fit <- gee(y ~ x, id = id, data = d, corstr = "nested", nest = patient, tol = 1e-12,
               maxit = 50)
    a <- fit$association$parameters
    expect_identical(names(a), c("within", "between"))
    corr_of <- function(r) {
        R <- ifelse(outer(d$patient[r], d$patient[r], "=="), a[["within"]], a[["between"]])
        diag(R) <- 1
        R
    }
    rb <- structure_rebuild(fit, d, corr_of)
    expect_lt(max(abs(rb$score)), 1e-8 * max(abs(diag(rb$H))))
    expect_equal(unname(fit$robust.cov), unname(rb$robust), tolerance = 1e-9)
    expect_equal(unname(fit$naive.cov), unname(rb$naive), tolerance = 1e-9)
    same <- function(j, k) d$patient[j] == d$patient[k]
    moment <- function(keep) pairs_over(rb$groups, function(j, k) keep(j, k) * rb$e[j] * rb$e[k]) /
        (rb$phi * pairs_over(rb$groups, function(j, k) keep(j, k)))
    expect_equal(a[["within"]], moment(same), tolerance = 1e-8)
    expect_equal(a[["between"]], moment(function(j, k) !same(j, k)), tolerance = 1e-8)
    expect_true(a[["within"]] > a[["between"]])
    for (type in c("MD", "KC", "FG", "jackknife"))
        expect_true(all(is.finite(vcov(fit, type = type))), label = type)
    expect_match(paste(capture.output(summary(fit)), collapse = "\n"),
                 sprintf("Working correlation: nested, within = %s, between = %s",
                         format(a[["within"]], digits = 4L), format(a[["between"]], digits = 4L)),
                 fixed = TRUE)
})

test_that("inner groups are read within clusters: labels that restart in every cluster and labels unique overall give one fit", {
    d <- nested_data(22)
    fit <- gee(y ~ x, id = id, data = d, corstr = "nested", nest = patient)
    d$label <- paste0("c", d$clinic, "-p", d$patient)
    fit2 <- gee(y ~ x, id = id, data = d, corstr = "nested", nest = label)
    expect_equal(fit2$coefficients, fit$coefficients, tolerance = 1e-12)
    expect_equal(fit2$association, fit$association, tolerance = 1e-12)
})

test_that("with equal within and between correlations fixed, the nested fit is the exchangeable one", {
    d <- nested_data(23)
    X <- cbind("(Intercept)" = 1, x = d$x)
    fit <- fit_at_association(X, d$y, d$id, "nested", c(within = 0.3, between = 0.3),
                              nest = d$patient)
    ex <- gee(y ~ x, id = id, data = d, corstr = "fixed", tol = 1e-12, maxit = 100,
              corr.matrix = matrix(0.3, 9, 9) + diag(0.7, 9),
              control = gee.control(engine = "general"))
    expect_equal(unname(fit$coefficients), unname(ex$coefficients), tolerance = 1e-9)
    expect_equal(unname(fit$robust.cov), unname(ex$robust.cov), tolerance = 1e-9)
})

test_that("the smallest eigenvalue over the compositions is that of the clusters' matrices, and a matrix that is not positive definite is flagged", {
    smallest <- gee:::nested_smallest_eigen
    keys <- c("1,1,3", "2,2", "1")
    full <- function(m, aw, ab) {
        g <- rep(seq_along(m), m)
        R <- ifelse(outer(g, g, "=="), aw, ab)
        diag(R) <- 1
        min(eigen(R, symmetric = TRUE, only.values = TRUE)$values)
    }
    for (al in list(c(0.5, 0.2), c(0.1, 0.6), c(-0.2, 0.1))) {
        want <- min(full(c(1, 1, 3), al[1], al[2]), full(c(2, 2), al[1], al[2]))
        expect_equal(smallest(al[1], al[2], keys), want, tolerance = 1e-12)
    }
    # compositions by number up to 13 rows, by their sizes beyond
    keys <- gee:::composition_keys(matrix(c(5, 7, 7, 5, 2, 2, 9, 9, 9, 1, 2, 3), 4, byrow = TRUE))
    expect_identical(keys[1], keys[2])
    expect_identical(lapply(keys, gee:::composition_sizes), list(c(1, 2), c(1, 2), 3, c(1, 1, 1)))
    expect_identical(gee:::composition_keys(matrix(c(rep(1:2, 7), rep(1, 14)), 2, byrow = TRUE)),
                     c("7,7", "14"))
    expect_equal(smallest(0.5, 0.2, list(gee:::composition_keys(matrix(c(1, 1, 2, 2), 1)), "7,7")),
                 min(full(c(2, 2), 0.5, 0.2), full(c(7, 7), 0.5, 0.2)), tolerance = 1e-12)
    expect_warning(gee:::check_association("nested", list(parameters = c(within = 0.1, between = 0.8),
                                                           smallest = -0.25)),
                   "the estimated working correlation (corstr = \"nested\", within = 0.1, between = 0.8) is not positive definite for every cluster: its smallest eigenvalue over the clusters' compositions is -0.25. The results are kept, but such a matrix is no correlation matrix and the estimates may be inefficient or unstable; a correlation between groups above the one within them usually means the inner groups do not describe the data: use \"exchangeable\"",
                   fixed = TRUE)
})

test_that("inner groups that give no pairs, missing inner groups and a missing 'nest' are refused with exact messages", {
    d <- nested_data(24, K = 8)
    d$single <- seq_len(nrow(d))
    d$one <- 1
    cases <- list(
        list(quote(gee(y ~ x, id = id, data = d, corstr = "nested")),
             "argument 'nest' is required with corstr = \"nested\": give each row's inner group within its cluster (for example nest = patient with id = clinic)"),
        list(quote(gee(y ~ x, id = id, data = d, corstr = "nested", nest = single)),
             "corstr = \"nested\" estimates the correlation within inner groups from pairs of rows in the same group, but no inner group ('nest') has two rows; use \"exchangeable\""),
        list(quote(gee(y ~ x, id = id, data = d, corstr = "nested", nest = one)),
             "corstr = \"nested\" estimates the correlation between inner groups from pairs of rows in different groups of a cluster, but no cluster has two inner groups ('nest'); use \"exchangeable\" with the inner groups as 'id'"),
        list(quote(gee.fit(cbind(1, d$x), d$y, d$id, corstr = "nested",
                           nest = replace(d$patient, 5, NA))),
             sprintf("argument 'nest' has missing values: a row of cluster '%s' has no inner group", d$id[5])))
    for (case in cases)
        expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, label = deparse(case[[1]])[1])
})
