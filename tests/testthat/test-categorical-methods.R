# print, summary, coef, vcov and confint of categorical fits.

methods_data <- function() {
    set.seed(21)
    K <- 50
    d <- data.frame(id = rep(seq_len(K), each = 3), wave = rep(1:3, K))
    d$x <- rnorm(nrow(d))
    lat <- 0.6 * d$x + rep(rnorm(K), each = 3) + rlogis(nrow(d))
    d$y <- cut(lat, c(-Inf, -1, 0.7, Inf), labels = c("none", "some", "much"),
               ordered_result = TRUE)
    d$z <- factor(c("p", "q", "r")[findInterval(lat + rnorm(nrow(d)), c(-0.5, 0.8)) + 1L])
    d
}

test_that("summary shows thresholds and effects in separate tables with the chosen covariance", {
    d <- methods_data()
    fit <- gee(y ~ x, id = id, data = d, family = ordinal(), corstr = "exchangeable", waves = wave)
    expect_s3_class(fit, c("gee_categorical", "gee"), exact = TRUE)
    expect_identical(fit$categorical$thresholds, c("none|some", "some|much"))
    expect_identical(fit$categorical$effects, "x")
    expect_identical(dim(fit$fitted.values), c(nrow(d), 3L))
    expect_equal(unname(rowSums(fit$fitted.values)), rep(1, nrow(d)))
    expect_identical(levels(fit$y), c("none", "some", "much"))
    for (type in c("robust", "naive", "MD", "KC", "FG", "DF", "jackknife")) {
        s <- summary(fit, type = type)
        V <- vcov(fit, type = type)
        expect_identical(rownames(s$thresholds), fit$categorical$thresholds)
        expect_identical(rownames(s$effects), "x")
        se <- sqrt(diag(V))
        expect_equal(s$thresholds[, "Std. Error"], se[1:2], label = type)
        expect_equal(s$effects[, "Std. Error"], se[[3L]], label = type)
        ci <- confint(fit, type = type)
        expect_equal(unname(ci[, 2L] - ci[, 1L]), unname(2 * qnorm(0.975) * se), label = type)
        expect_true(isSymmetric(unname(V)), label = type)
    }
    K <- fit$n.clusters
    p <- length(coef(fit))
    expect_equal(vcov(fit, type = "DF"), vcov(fit) * K / (K - p))
    expect_equal(vcov(fit, type = "jackknife"), vcov(fit, type = "MD") * (K - p) / K)
    expect_false(isTRUE(all.equal(vcov(fit, type = "KC"), vcov(fit))))
    out <- capture.output(print(summary(fit)))
    expect_true(any(out == "Thresholds:") && any(out == "Effects:"))
    expect_true(any(grepl(sprintf("^Association: exchangeable global odds ratio %s \\(log %s\\)$",
                                  format(exp(fit$association$parameters[[1L]]), digits = 4L),
                                  format(fit$association$parameters[[1L]], digits = 4L)), out)))
    out <- capture.output(print(fit))
    expect_true(any(out == "Response: ordinal (cumulative logit), 3 categories: none < some < much"))
})

test_that("a nominal summary groups the effects by category against the reference", {
    d <- methods_data()
    fit <- gee(z ~ x, id = id, data = d, family = nominal(), corstr = "unstructured", waves = wave)
    expect_null(fit$categorical$thresholds)
    expect_identical(names(coef(fit)), c("q:(Intercept)", "q:x", "r:(Intercept)", "r:x"))
    expect_identical(names(fit$association$parameters), c("waves 1 2", "waves 1 3", "waves 2 3"))
    expect_equal(fit$association$odds.ratio, exp(fit$association$parameters))
    out <- capture.output(print(summary(fit)))
    expect_true(all(c("q vs p:", "r vs p:") %in% out))
    expect_true(any(grepl("^Association: unstructured global odds ratios \\(3 pairs of waves\\)$", out)))
    expect_equal(confint(fit, "q:x"), confint(fit)["q:x", , drop = FALSE])
})
