# emmeans on gee fits: marginal means against the hand computation from coef
# and vcov, and other packages' "gee" objects treated as emmeans treats them.

panel <- fe_panel()
fit <- gee(ycount ~ x1 + grp, id = id, data = panel, family = poisson,
           corstr = "exchangeable")

# The reference grid averages nothing here: one row per level of grp with x1
# at its mean.
emm_by_hand <- function(fit, V) {
    L <- cbind(1, mean(panel$x1), c(0, 1, 0), c(0, 0, 1))
    est <- drop(L %*% coef(fit))
    list(est = est, se = sqrt(rowSums((L %*% V) * L)))
}

test_that("emmeans gives marginal means with the robust covariance by default", {
    skip_if_not_installed("emmeans")
    s <- summary(emmeans::emmeans(fit, ~ grp))
    ref <- emm_by_hand(fit, vcov(fit))
    expect_equal(s$emmean, ref$est, tolerance = 1e-12)
    expect_equal(s$SE, ref$se, tolerance = 1e-12)
    expect_equal(s$df, rep(Inf, 3))
    expect_equal(s$asymp.LCL, ref$est - qnorm(0.975) * ref$se, tolerance = 1e-12)
})

test_that("emmeans back-transforms to the response scale", {
    skip_if_not_installed("emmeans")
    s <- summary(emmeans::emmeans(fit, ~ grp, type = "response"))
    ref <- emm_by_hand(fit, vcov(fit))
    expect_equal(s$rate, exp(ref$est), tolerance = 1e-12)
    expect_equal(s$SE, exp(ref$est) * ref$se, tolerance = 1e-12)
    expect_equal(s$asymp.UCL, exp(ref$est + qnorm(0.975) * ref$se), tolerance = 1e-12)
})

test_that("emmeans takes another covariance and the t reference on request", {
    skip_if_not_installed("emmeans")
    naive <- emm_by_hand(fit, vcov(fit, type = "naive"))
    expect_equal(summary(emmeans::emmeans(fit, ~ grp, vcov.method = "naive"))$SE,
                 naive$se, tolerance = 1e-12)
    # the field name emmeans uses for other packages' fits is a synonym
    expect_equal(summary(emmeans::emmeans(fit, ~ grp,
                                          vcov.method = "naive.variance"))$SE,
                 naive$se, tolerance = 1e-12)
    doubled <- emmeans::emmeans(fit, ~ grp, vcov.method = function(f) 2 * vcov(f))
    expect_equal(summary(doubled)$SE, sqrt(2) * emm_by_hand(fit, vcov(fit))$se,
                 tolerance = 1e-12)
    s <- summary(emmeans::emmeans(fit, ~ grp, reference = "t"))
    ref <- emm_by_hand(fit, vcov(fit))
    expect_equal(s$df, rep(30 - 4, 3))
    expect_equal(s$lower.CL, ref$est - qt(0.975, 26) * ref$se, tolerance = 1e-12)
    # pairwise differences carry the same covariance
    pr <- summary(emmeans::contrast(emmeans::emmeans(fit, ~ grp), "pairwise"))
    V <- vcov(fit)
    expect_equal(pr$estimate[1], -coef(fit)[["grpb"]], tolerance = 1e-12)
    expect_equal(pr$SE[3], sqrt(V["grpb", "grpb"] + V["grpc", "grpc"] -
                                    2 * V["grpb", "grpc"]), tolerance = 1e-12)
})

test_that("emmeans uses each corrected covariance and the t reference together", {
    skip_if_not_installed("emmeans")
    for (type in c("MD", "KC", "FG", "DF", "jackknife")) {
        s <- summary(emmeans::emmeans(fit, ~ grp, vcov.method = type,
                                      reference = "t"))
        ref <- emm_by_hand(fit, vcov(fit, type = type))
        expect_equal(s$SE, ref$se, tolerance = 1e-12, label = type)
        expect_equal(s$upper.CL, ref$est + qt(0.975, 26) * ref$se,
                     tolerance = 1e-12, label = type)
    }
})

test_that("emmeans refuses an unknown covariance or reference by name", {
    skip_if_not_installed("emmeans")
    # the message is vcov()'s own
    msg <- eco_error(vcov(fit, type = "bogus"))
    expect_match(msg, "^argument 'type' must be one of \"robust\", \"naive\".*; got \"bogus\"$")
    expect_identical(eco_error(emmeans::emmeans(fit, ~ grp, vcov.method = "bogus")), msg)
    expect_identical(eco_error(emmeans::emmeans(fit, ~ grp, reference = "z")),
                     "argument 'reference' must be one of \"normal\", \"t\"; got \"z\"")
})

test_that("emmeans handles offsets and fits with a subset", {
    skip_if_not_installed("emmeans")
    f2 <- gee(ycount ~ x1 + grp + offset(off), id = id, data = panel,
              family = poisson, subset = x1 > 0.2)
    s <- summary(emmeans::emmeans(f2, ~ grp))
    sub <- panel[panel$x1 > 0.2, ]
    L <- cbind(1, mean(sub$x1), c(0, 1, 0), c(0, 0, 1))
    expect_equal(s$emmean, drop(L %*% coef(f2)) + mean(sub$off), tolerance = 1e-12)
})

test_that("other packages' gee objects reach emmeans' own methods", {
    skip_if_not_installed("emmeans")
    # emmeans' method for the class "gee" reads the field robust.variance
    foreign <- eco_foreign_gee(fit)
    s <- summary(emmeans::emmeans(foreign, ~ grp))
    expect_equal(s$SE, 2 * emm_by_hand(fit, vcov(fit))$se, tolerance = 1e-12)
    s <- summary(emmeans::emmeans(foreign, ~ grp, vcov.method = "naive"))
    expect_equal(s$SE, 3 * emm_by_hand(fit, vcov(fit, type = "naive"))$se,
                 tolerance = 1e-12)
    skip_if_not_installed("geepack")
    eco_with_geepack({
        g <- geepack::geeglm(ycount ~ x1 + grp, id = id, data = panel,
                             family = poisson, corstr = "exchangeable")
        e <- emmeans::emmeans(g, ~ grp)
        # emmeans' geeglm method: geepack's vbeta, named in the message
        expect_equal(summary(e)$SE, emm_by_hand(g, g$geese$vbeta)$se,
                     tolerance = 1e-12)
        expect_true(any(grepl("Covariance estimate used: vbeta",
                              capture.output(print(e)), fixed = TRUE)))
    })
})
