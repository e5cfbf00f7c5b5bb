# Progress of a long fit: the stages around the compiled fit, reported only
# for large designs and only when asked, never changing a result.

test_that("the reporter speaks only for a large design with progress on", {
    quiet_cases <- list(list(on = FALSE, n = 1e7, p = 5),  # off
                        list(on = TRUE, n = 1e5, p = 5))   # small: 5e5 elements
    for (case in quiet_cases) {
        report <- gee:::stage_reporter(case$on, case$n, case$p)
        expect_silent(report("start values"))
    }
    report <- gee:::stage_reporter(TRUE, 2e6, 5)             # 1e7 elements
    expect_message(report("start values"), "^gee: start values \\([0-9]+\\.[0-9] s\\)\\n$")
})

test_that("a fit reports its three stages in order, and progress changes no result", {
    panel <- fe_panel()
    X <- model.matrix(~ x1 + grp, panel)
    # the fit behind gee(), with the size at which a fit counts as large
    fit_with <- function(progress, threshold) {
        msgs <- character()
        fit <- withCallingHandlers(
            gee:::fit_arrays(X, panel$ycount, panel$id, NULL, NULL, NULL, poisson(),
                             "exchangeable", 1, NULL, NULL, "pooled",
                             gee.control(progress = progress), FALSE, NULL, "error",
                             environment(), progress_elements = threshold),
            message = function(m) {
                msgs <<- c(msgs, conditionMessage(m))
                invokeRestart("muffleMessage")
            })
        list(fit = fit, msgs = msgs)
    }
    loud <- fit_with(TRUE, 1)
    quiet <- fit_with(FALSE, 1)
    default <- fit_with(TRUE, 1e7)
    stages <- sub(" \\([0-9]+\\.[0-9] s\\)\\n$", "", loud$msgs)
    expect_identical(stages, c("gee: start values",
                               sprintf("gee: fitting %d rows in 30 clusters", nrow(panel)),
                               sprintf("gee: fitted in %d iterations", loud$fit$iter)))
    expect_identical(quiet$msgs, character())
    expect_identical(default$msgs, character())
    for (field in c("coefficients", "naive.cov", "robust.cov", "scale",
                    "working.correlation", "cluster.scores", "fitted.values", "iter"))
        expect_identical(loud$fit[[field]], quiet$fit[[field]], label = field)
})

test_that("a progress setting that is not TRUE or FALSE is refused", {
    msg <- "argument 'progress' (or option 'gee.progress') must be TRUE or FALSE"
    expect_identical(fe_error(gee.control(progress = NA)), msg)
    old <- options(gee.progress = "yes")
    on.exit(options(old))
    expect_identical(fe_error(gee.control()), msg)
})
