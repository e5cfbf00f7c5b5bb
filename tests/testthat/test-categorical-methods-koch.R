# geepack's ordgee on its koch data (72 patients, 4 visits, a response of 3
# ordered categories), fitted with the same model as ours. ordgee writes the
# model as logit P(Y > k) = alpha_k + x'beta: its intercepts are minus our
# thresholds (logit P(Y <= k) = zeta_k - x'beta) and its effects have our
# signs. Its estimates are not those of the likelihood even under
# independence, where ours are polr's: ordgee solves other estimating
# equations, and polr's estimate is no root of them (one ordgee iteration
# started there moves away). Its log odds ratio comes from its own
# second-order estimating equations, ours from the pooled 2 x 2 tables.

koch_data <- function() {
    env <- new.env()
    utils::data("koch", package = "geepack", envir = env)
    d <- env$koch
    d$yo <- ordered(d$y)
    d$day <- factor(d$day)
    d
}

test_that("ordgee on koch: the same parameterisation up to the intercepts' sign, other equations", {
    skip_if_not_installed("geepack")
    skip_if_not_installed("MASS")
    d <- koch_data()
    ours0 <- gee(yo ~ trt + day, id = id, data = d, family = ordinal())
    pm <- MASS::polr(yo ~ trt + day, data = d)
    expect_equal(unname(coef(ours0)), unname(c(pm$zeta, coef(pm))), tolerance = 1e-4)
    og0 <- geepack::ordgee(yo ~ trt + day, id = id, data = d, corstr = "independence")
    flip <- c(-1, -1, 1, 1, 1, 1)
    theirs0 <- flip * unname(og0$beta)
    # the same signs throughout, and the intercepts within 0.1 of minus our
    # thresholds; the day-14 effect, the largest, differs by more than 0.5
    expect_identical(sign(theirs0), sign(unname(coef(ours0))))
    expect_lt(max(abs(theirs0[1:3] - coef(ours0)[1:3])), 0.1)
    expect_gt(abs(theirs0[6] - coef(ours0)[6]), 0.5)
    # polr's estimate is no root of ordgee's equations
    step <- geepack::ordgee(yo ~ trt + day, id = id, data = d, corstr = "independence",
                            mean.start = flip * c(pm$zeta, coef(pm)),
                            control = geepack::geese.control(maxit = 1))
    expect_gt(max(abs(flip * unname(step$beta) - c(pm$zeta, coef(pm)))), 0.1)

    ours <- gee(yo ~ trt + day, id = id, data = d, family = ordinal(), corstr = "exchangeable")
    og <- geepack::ordgee(yo ~ trt + day, id = id, data = d, corstr = "exchangeable")
    theirs <- flip * unname(og$beta)
    expect_identical(sign(theirs), sign(unname(coef(ours))))
    # thresholds, treatment and the day-7 and day-10 effects within 0.16
    expect_lt(max(abs(theirs[1:5] - coef(ours)[1:5])), 0.16)
    # a positive association in both, the log odds ratios within 0.3
    lor <- unname(ours$association$parameters)
    expect_gt(lor, 0)
    expect_gt(unname(og$alpha), 0)
    expect_lt(abs(lor - unname(og$alpha)), 0.3)
})
