# Living beside geepack, whose fits carry "gee" in their class vector and
# which exports a QIC() generic of its own: loading this package must not
# change any geepack result, and QIC() must work for both packages' fits
# whichever package was attached last. Each arrangement runs in a fresh R
# process, since attach order and loaded namespaces cannot be undone.

peer_script <- '
args <- commandArgs(trailingOnly = TRUE)
out <- args[[1L]]
.libPaths(strsplit(args[[2L]], "\\n", fixed = TRUE)[[1L]])
steps <- if (length(args) > 2L) strsplit(args[[3L]], ",", fixed = TRUE)[[1L]] else character()
for (s in steps)
    suppressPackageStartupMessages(library(s, character.only = TRUE))
# value, printed output, warnings and error of one expression
record <- function(expr) {
    warns <- character()
    value <- NULL
    printed <- utils::capture.output(
        value <- tryCatch(withCallingHandlers(expr, warning = function(w) {
            warns <<- c(warns, conditionMessage(w))
            invokeRestart("muffleWarning")
        }), error = function(e) structure(conditionMessage(e), class = "recorded_error")))
    list(value = value, printed = printed, warnings = warns)
}
res <- list()
if ("geepack" %in% loadedNamespaces()) {
    gg <- geepack::geeglm
    d <- warpbreaks
    d$breaks[c(4, 30)] <- NA
    g <- gg(breaks ~ tension, id = wool, data = d, family = poisson,
            corstr = "exchangeable", na.action = na.exclude)
    g2 <- gg(breaks ~ tension + wool, id = wool, data = d, family = poisson,
             corstr = "exchangeable", na.action = na.exclude)
    b <- gg(I(breaks > 25) ~ tension, id = wool, data = warpbreaks,
            family = binomial)
    nd <- data.frame(tension = c("L", "H"), wool = c("A", "B"))
    qic <- geepack::QIC
    for (m in list(list("g", g), list("b", b))) {
        f <- m[[2L]]
        res[[paste0(m[[1L]], ".print")]] <- record(print(f))
        res[[paste0(m[[1L]], ".summary")]] <- record(print(summary(f)))
        for (fn in c("coef", "vcov", "confint", "fitted", "residuals", "predict",
                     "nobs", "family", "formula", "model.frame", "model.matrix",
                     "deviance", "weights", "sigma", "anova", "df.residual",
                     "logLik", "AIC", "terms"))
            res[[paste(m[[1L]], fn, sep = ".")]] <- record(get(fn)(f))
        res[[paste0(m[[1L]], ".QIC")]] <- record(qic(f))
        res[[paste0(m[[1L]], ".QIC.search")]] <- record(QIC(f))
        res[[paste0(m[[1L]], ".residuals.pearson")]] <- record(residuals(f, type = "pearson"))
        res[[paste0(m[[1L]], ".predict.new")]] <- record(predict(f, newdata = nd, type = "response", se.fit = TRUE))
        res[[paste0(m[[1L]], ".update")]] <- record(coef(update(f, . ~ . - tension)))
    }
    res$g.anova2 <- record(anova(g, g2))
    res$g.QIC2 <- record(QIC(g, g2))
}
if ("gee" %in% loadedNamespaces()) {
    w <- warpbreaks
    w$unit <- rep(1:18, each = 3)
    f <- gee::gee(breaks ~ tension, id = unit, data = w, family = poisson,
                  corstr = "exchangeable")
    f2 <- gee::gee(breaks ~ tension + wool, id = unit, data = w,
                   family = poisson, corstr = "exchangeable")
    res$ours.QIC <- record(QIC(f))
    res$ours.QIC2 <- record(QIC(f, f2))
    res$ours.confint <- record(confint(f))
    res$ours.residuals <- record(residuals(f))
}
saveRDS(res, out)
'

run_arrangement <- function(steps) {
    script <- tempfile(fileext = ".R")
    out <- tempfile(fileext = ".rds")
    on.exit(unlink(c(script, out)))
    writeLines(peer_script, script)
    libs <- paste(normalizePath(.libPaths()), collapse = "\n")
    log <- suppressWarnings(system2(file.path(R.home("bin"), "Rscript"),
                                    c("--vanilla", shQuote(script), shQuote(out),
                                      shQuote(libs), shQuote(paste(steps, collapse = ","))),
                                    stdout = TRUE, stderr = TRUE))
    if (!file.exists(out))
        stop("the R process of arrangement '", paste(steps, collapse = ","),
             "' failed:\n", paste(log, collapse = "\n"))
    readRDS(out)
}

# Each arrangement is run once and shared by the tests below.
arrangements <- new.env()
arrangement <- function(steps) {
    key <- paste(steps, collapse = ",")
    if (is.null(arrangements[[key]]))
        arrangements[[key]] <- run_arrangement(steps)
    arrangements[[key]]
}

test_that("geepack's results are the same with and without this package, in either attach order", {
    skip_if_not_installed("geepack")
    alone <- arrangement("geepack")
    # the arrangement covers the generics where geepack relies on glm's methods
    expect_true(all(c("g.confint", "g.fitted", "g.predict", "g.QIC", "g.QIC2",
                      "b.residuals", "g.anova2") %in% names(alone)))
    expect_identical(alone$g.QIC.search, alone$g.QIC)
    expect_false(inherits(alone$g.QIC2$value, "recorded_error"))
    for (steps in list(c("gee", "geepack"), c("geepack", "gee"))) {
        beside <- arrangement(steps)
        peer <- beside[names(alone)]
        for (k in names(alone))
            expect_identical(peer[[k]], alone[[k]],
                             label = sprintf("%s with %s", k, paste(steps, collapse = " then ")))
    }
})

test_that("QIC() of our fits is the same whether or not geepack is attached, before or after", {
    skip_if_not_installed("geepack")
    ours <- arrangement("gee")
    expect_true(is.numeric(ours$ours.QIC$value))
    expect_identical(rownames(ours$ours.QIC2$value), c("f", "f2"))
    for (steps in list(c("gee", "geepack"), c("geepack", "gee"))) {
        beside <- arrangement(steps)
        for (k in c("ours.QIC", "ours.QIC2", "ours.confint", "ours.residuals"))
            expect_identical(beside[[k]], ours[[k]],
                             label = sprintf("%s with %s", k, paste(steps, collapse = " then ")))
    }
})

test_that("geepack's QIC generic answers for our fits once its namespace is loaded", {
    skip_if_not_installed("geepack")
    fit <- gee(breaks ~ tension, id = rep(1:18, each = 3), data = warpbreaks, family = poisson,
               corstr = "exchangeable")
    requireNamespace("geepack", quietly = TRUE)
    expect_identical(geepack::QIC(fit), QIC(fit))
})

test_that("our QIC generic refuses an object that neither package fits", {
    fit <- gee(breaks ~ tension, id = rep(1:18, each = 3), data = warpbreaks, family = poisson)
    foreign <- fit
    attr(foreign, "gee.made") <- NULL
    # with or without geepack loaded: it has no method for these either
    for (loaded in c(FALSE, TRUE)) {
        if (loaded) {
            skip_if_not_installed("geepack")
            requireNamespace("geepack", quietly = TRUE)
        }
        expect_identical(fe_error(QIC(foreign)),
                         "QIC() needs a fit made by gee(); got an object of class \"gee\"")
        expect_identical(fe_error(QIC(lm(breaks ~ tension, data = warpbreaks))),
                         "QIC() needs a fit made by gee(); got an object of class \"lm\"")
    }
})

test_that("every method hands an object that only looks like our fit to the next method", {
    fit <- gee(breaks ~ tension, id = rep(1:18, each = 3), data = warpbreaks, family = poisson)
    g <- glm(breaks ~ tension, data = warpbreaks, family = poisson)
    # a glm fit with "gee" in its class vector, as other packages make them
    lookalike <- g
    class(lookalike) <- c("gee", class(g))
    expect_identical(vcov(lookalike), vcov(g))
    expect_identical(fitted(lookalike), fitted(g))
    expect_identical(residuals(lookalike, type = "pearson"), residuals(g, type = "pearson"))
    expect_identical(predict(lookalike, type = "response"), predict(g, type = "response"))
    expect_identical(nobs(lookalike), nobs(g))
    expect_identical(family(lookalike), family(g))
    expect_identical(formula(lookalike), formula(g))
    expect_identical(model.frame(lookalike), model.frame(g))
    expect_identical(model.matrix(lookalike), model.matrix(g))
    expect_identical(deviance(lookalike), deviance(g))
    expect_identical(weights(lookalike), weights(g))
    expect_identical(sigma(lookalike), sigma(g))
    expect_identical(coef(summary(lookalike)), coef(summary(g)))
    expect_identical(capture.output(print(lookalike)), capture.output(print(g)))
    expect_identical(anova(lookalike)$Deviance, anova(g)$Deviance)
    # and our own fit is not taken for somebody else's
    expect_identical(vcov(fit), fit$robust.cov)
    s <- summary(fit)
    other_summary <- structure(list(note = "not ours"), class = "summary.gee")
    expect_identical(capture.output(print(other_summary)),
                     capture.output(print.default(other_summary)))
    expect_true(any(grepl("^Coefficients", capture.output(print(s)))))
})
