# ggplot2 versions of the displays draw the same data as the base-graphics
# ones; snapshots of both where vdiffr is installed.

bal <- pl_balanced()
fit_ex <- gee(y ~ x + time, id = id, data = bal, corstr = "exchangeable")
fit_ar <- gee(y ~ x + time, id = id, data = bal, corstr = "AR-M", M = 1)
bal$high <- as.numeric(bal$y > median(bal$y))
fit_bin <- gee(high ~ x + time, id = id, data = bal, family = binomial, corstr = "exchangeable")

test_that("autoplot() draws the panels' own data", {
    skip_if_not_installed("ggplot2")
    d <- pl_draw(plot(fit_ex, which = c("residuals", "qq", "correlation")))$value
    g <- ggplot2::autoplot(fit_ex)
    expect_s3_class(g, "ggplot")
    pts <- ggplot2::layer_data(g, 2L)
    expect_equal(pts$x, d$residuals$points$fitted)
    expect_equal(pts$y, d$residuals$points$residual)
    smooth <- ggplot2::layer_data(g, 3L)
    expect_equal(smooth$y[order(smooth$x)], d$residuals$smooth$residual[order(d$residuals$smooth$fitted)])
    both <- ggplot2::autoplot(fit_ex, which = c("qq", "correlation"))
    expect_identical(names(both), c("qq", "correlation"))
    qq <- ggplot2::layer_data(both$qq, 2L)
    expect_equal(qq$x, d$qq$points$theoretical)
    expect_equal(qq$y, d$qq$points$score)
    emp <- ggplot2::layer_data(both$correlation, 2L)
    shown <- d$correlation$pairs[!is.na(d$correlation$pairs$empirical), ]
    expect_equal(emp$y, shown$empirical)
    expect_equal(emp$x, shown$lag)
    inf <- ggplot2::layer_data(ggplot2::autoplot(fit_ex, which = "influence"), 1L)
    expect_equal(inf$x, as.vector(tapply(hatvalues(fit_ex), fit_ex$id, sum)))
    expect_equal(inf$y, unname(cooks.distance(fit_ex)))
    expect_identical(fe_error(ggplot2::autoplot(fit_ex, which = "leverage")),
                     "argument 'which' must name or number panels: 1 \"residuals\", 2 \"qq\", 3 \"influence\", 4 \"correlation\"; got \"leverage\"")
})

test_that("autoplot() of a binary fit draws the binned means and their band", {
    skip_if_not_installed("ggplot2")
    b <- pl_draw(plot(fit_bin, which = "residuals"))$value$residuals$binned
    expect_identical(nrow(b), as.integer(floor(sqrt(nrow(bal)))))
    g <- ggplot2::autoplot(fit_bin)
    band <- ggplot2::layer_data(g, 3L)
    expect_equal(band$x, b$fitted)
    expect_equal(band$ymin, b$lower)
    expect_equal(band$ymax, b$upper)
    means <- ggplot2::layer_data(g, 4L)
    expect_equal(means$x, b$fitted)
    expect_equal(means$y, b$residual)
})

test_that("autoplot() of the correlation, semivariogram and comparison objects", {
    skip_if_not_installed("ggplot2")
    ec <- empirical_correlation(fit_ar)
    heat <- ggplot2::autoplot(ec, type = "heatmap")$data
    off <- as.vector(row(ec$empirical) != col(ec$empirical))
    expect_equal(heat$value[heat$matrix == "empirical"][off], as.vector(ec$empirical)[off])
    expect_equal(heat$value[heat$matrix != "empirical"][off], as.vector(ec$working)[off])
    expect_true(all(is.na(heat$value[rep(!off, 2L)])))
    sv <- semivariogram(fit_ar)
    g <- ggplot2::autoplot(sv)
    binned <- ggplot2::layer_data(g, 3L)
    expect_equal(binned$y, sv$binned$v)
    expect_equal(binned$x, sv$binned$lag)
    cs <- compare_structures(gee(y ~ x + time, id = id, data = bal),
                             structures = c("independence", "exchangeable"), progress = FALSE)
    g <- ggplot2::autoplot(cs)
    bars <- ggplot2::layer_data(g, 1L)
    # each bar is the interval of its own structure and coefficient
    ci <- t(vapply(seq_len(nrow(g$data)), function(i)
        confint(attr(cs, "fits")[[as.character(g$data$structure[i])]])[
            as.character(g$data$term[i]), ], numeric(2L)))
    expect_identical(nrow(bars), 6L)
    expect_equal(bars$xmin, unname(ci[, 1]))
    expect_equal(bars$xmax, unname(ci[, 2]))
    expect_identical(levels(g$data$term)[bars$PANEL], as.character(g$data$term))
})

test_that("autoplot() of a comparison marks the structure the print chooses, and flags the others that cannot be chosen", {
    skip_if_not_installed("ggplot2")
    cs <- pl_growth_comparison()
    choice <- attr(cs, "choice")
    marked <- unique(sub(" .*", "", grep("^\\S+ \\*", capture.output(print(cs)), value = TRUE)))
    expect_identical(marked, choice)
    g <- ggplot2::autoplot(cs)
    d <- g$data
    expect_identical(unique(as.character(d$structure[d$QIC == "preferred"])), marked)
    ok <- cs$converged & cs$positive.definite
    flagged <- rownames(cs)[!ok]
    expect_true(length(flagged) > 0L)
    expect_setequal(unique(as.character(d$structure[d$QIC == "not eligible"])), flagged)
    # drawn as they are classed: filled for the choice, crosses dashed in grey
    # for the fits that cannot be chosen
    pts <- ggplot2::layer_data(g, 2L)
    cls <- as.character(d$QIC)
    expect_identical(pts$shape, unname(c(preferred = 19, other = 1, "not eligible" = 4)[cls]))
    bars <- ggplot2::layer_data(g, 1L)
    expect_identical(as.numeric(bars$linetype), unname(c(preferred = 1, other = 1, "not eligible" = 2)[cls]))
    expect_identical(bars$colour, unname(c(preferred = "black", other = "black",
                                           "not eligible" = "grey55")[cls]))
})

test_that("an object of another package that carries class \"gee\" goes to the next method", {
    skip_if_not_installed("ggplot2")
    g <- glm(y ~ x, data = bal)
    class(g) <- c("geeglm", "gee", class(g))
    # ggplot2's default method answers: it supports no such object
    msg <- fe_error(ggplot2::autoplot(g))
    expect_match(msg, "geeglm")
    expect_match(msg, "not supported by autoplot")
})

# One block per snapshot, so that a failure in one display leaves the
# others' snapshots alone.
snapshot_cases <- list(
    "residuals panel" = function() plot(fit_ex, which = "residuals"),
    "binned residuals panel" = function() plot(fit_bin, which = "residuals"),
    "qq panel" = function() plot(fit_ex, which = "qq"),
    "influence panel" = function() plot(fit_ex, which = "influence"),
    "correlation panel" = function() plot(fit_ex, which = "correlation"),
    "correlation heatmap" = function() plot(empirical_correlation(fit_ar), type = "heatmap"),
    "semivariogram" = function() plot(semivariogram(fit_ar)),
    "ggplot residuals" = function() ggplot2::autoplot(fit_ex),
    "ggplot binned residuals" = function() ggplot2::autoplot(fit_bin),
    "ggplot correlation" = function() ggplot2::autoplot(fit_ex, which = "correlation"),
    "ggplot semivariogram" = function() ggplot2::autoplot(semivariogram(fit_ar)))
for (name in names(snapshot_cases)) {
    test_that(sprintf("snapshot: %s", name), {
        skip_if_not_installed("vdiffr")
        skip_if_not_installed("ggplot2")
        draw <- snapshot_cases[[name]]
        figure <- if (startsWith(name, "ggplot")) draw() else draw
        vdiffr::expect_doppelganger(name, figure)
    })
}
