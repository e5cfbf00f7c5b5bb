# Packages that come from CRAN only (not installed by the project's install
# script): each test skips when its package is absent.

panel <- fe_panel()
fit <- gee(ycount ~ x1 + grp, id = id, data = panel, family = poisson,
           corstr = "exchangeable")
b <- coef(fit)
se <- sqrt(diag(vcov(fit)))

test_that("modelsummary tabulates the estimates, robust errors and the fit summary", {
    skip_if_not_installed("modelsummary")
    modelsummary <- getExportedValue("modelsummary", "modelsummary")
    tab <- modelsummary(fit, output = "data.frame", statistic = "std.error",
                        fmt = function(x) sprintf("%.10f", x))
    est <- tab[tab$part == "estimates" & tab$statistic == "estimate", ]
    err <- tab[tab$part == "estimates" & tab$statistic == "std.error", ]
    expect_identical(est$term, names(b))
    expect_equal(as.numeric(est[["(1)"]]), unname(b), tolerance = 1e-9)
    expect_equal(as.numeric(gsub("[()]", "", err[["(1)"]])), unname(se),
                 tolerance = 1e-9)
    gof <- tab[tab$part == "gof", ]
    expect_identical(gof[["(1)"]][gof$term == "n.clusters"], "30")
    expect_equal(as.numeric(gof[["(1)"]][gof$term == "QIC"]),
                 unname(QIC(fit)["QIC"]), tolerance = 1e-6)
})

# marginaleffects lists the classes it accepts; a class outside the list is
# accepted through its option marginaleffects_model_classes, and is then
# served by the fit's coef(), vcov() and predict().
test_that("marginaleffects' predictions and average slopes follow from coef and vcov", {
    skip_if_not_installed("marginaleffects")
    old <- options(marginaleffects_model_classes = "gee")
    on.exit(options(old))
    predictions <- getExportedValue("marginaleffects", "predictions")
    avg_slopes <- getExportedValue("marginaleffects", "avg_slopes")
    p <- predictions(fit)
    ref <- predict(fit, type = "response", se.fit = TRUE)
    expect_equal(p$estimate, unname(ref$fit), tolerance = 1e-8)
    expect_equal(p$std.error, unname(ref$se.fit), tolerance = 1e-5)
    # under the log link d mu / d x1 = b_x1 mu; its average and, by the delta
    # method, the standard error of the average
    s <- avg_slopes(fit, variables = "x1")
    X <- model.matrix(fit)
    mu <- fitted(fit)
    expect_equal(s$estimate, b[["x1"]] * mean(mu), tolerance = 1e-6)
    grad <- mean(mu) * (seq_along(b) == 2) + b[["x1"]] * colMeans(X * mu)
    expect_equal(s$std.error, sqrt(drop(t(grad) %*% vcov(fit) %*% grad)),
                 tolerance = 1e-4)
})
