# The short form of the hostile campaign (tools/hostile-campaign.R runs the
# long one): generated calls through gee() and through the registered routine
# with correctly sized arrays and hostile values.

test_that("every hostile call returns a well-formed result or stops with a known message", {
    runs <- hostile_campaign(calls = 300L, seed = 20240611L, time_limit = 0.5)
    expect_setequal(unique(runs$layer), c("raw", "frontend"))
    expect_true(all(runs$outcome %in% c("returned", "error", "interrupted")))

    failed <- runs[runs$outcome != "returned", ]
    expect_true(all(!is.na(failed$message) & nzchar(failed$message)))
    unexpected <- failed[failed$class == "UNEXPECTED", c("index", "layer", "message")]
    expect_identical(unexpected$message, character(0))

    returned <- runs[runs$outcome == "returned", ]
    faults <- returned[!is.na(returned$fault), c("index", "layer", "fault")]
    expect_identical(faults$fault, character(0))

    # the mix reaches both ends on both layers
    for (layer in c("raw", "frontend"))
        expect_setequal(intersect(runs$outcome[runs$layer == layer], c("returned", "error")),
                        c("returned", "error"))
})

test_that("the run rule used to size the raw arrays is the engine's", {
    ids <- list(c(1, 1, 2, 2, 2, 1), c(2.5, 2.5), c(2.7, 2.0), c(-1.5, -1.0),
                c(1, NaN, NaN, 1), c(NaN, -2147483648), c(1, 3e9, 3e9),
                c(Inf, Inf, -Inf), c(2^31 - 1, 2147483647.5, -2^31 - 1, -2^31 - 1))
    for (id in ids) {
        sizes <- hostile_cluster_sizes(id)
        out <- raw_cgee(matrix(1, length(id), 1), seq_along(id), id, maxit = 5L)
        expect_identical(out$max_cluster_size, max(sizes))
        expect_identical(sum(!is.nan(out$cluster_scores)), length(sizes))
    }
})

test_that("a write past an argument array is caught by the guard the campaign relies on", {
    # .C with CBoundsCheck compares guard bytes around every array; the raw
    # calls depend on it to see an overrun, so show that it sees one: a
    # cluster_scores array one cluster short makes the engine write past it.
    old <- options(CBoundsCheck = TRUE)
    on.exit(options(old))
    case <- list(x = cbind(1, c(0.1, 0.4, 0.3, 0.9)), y = c(1, 2, 3, 4), id = c(1, 1, 2, 2),
                 trials = rep(1, 4), offset = rep(0, 4), codes = c(1L, 1L, 1L), m_dep = 1L,
                 beta = c(0, 0), work_corr = diag(2), tol = 1e-8, maxit = 5L, quiet = 1L,
                 fix_scale = 0L, phi = 1, moment_mode = 0L, cluster_sizes = c(2L, 2L))
    expect_identical(hostile_call_raw(case)$status, 0L)
    case$cluster_sizes <- 2L  # sizes the scores for one cluster of two
    expect_identical(fe_error(hostile_call_raw(case)),
                     "array over-run in .C(\"Cgee\") in double argument 13\n")
})
