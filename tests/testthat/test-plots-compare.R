# compare_structures(): the same fits as made one by one, the table computed
# from them, structures the data do not allow skipped with a note.

bal <- pl_balanced()
fit_in <- gee(y ~ x + time, id = id, data = bal)
cs <- compare_structures(fit_in, progress = FALSE)

# Each fit with the warnings it gives (the stationary and nonstationary
# estimates of this fixture are not positive definite).
with_warnings <- function(expr) {
    msgs <- character()
    value <- withCallingHandlers(expr, warning = function(w) {
        msgs <<- c(msgs, conditionMessage(w))
        invokeRestart("muffleWarning")
    })
    list(fit = value, warnings = msgs)
}
made <- list(
    independence = with_warnings(fit_in),
    exchangeable = with_warnings(gee(y ~ x + time, id = id, data = bal, corstr = "exchangeable")),
    "autoregressive(1)" = with_warnings(gee(y ~ x + time, id = id, data = bal, corstr = "autoregressive", M = 1)),
    "stationary(1)" = with_warnings(gee(y ~ x + time, id = id, data = bal, corstr = "stationary", M = 1)),
    "nonstationary(1)" = with_warnings(gee(y ~ x + time, id = id, data = bal, corstr = "nonstationary", M = 1)),
    unstructured = with_warnings(gee(y ~ x + time, id = id, data = bal, corstr = "unstructured")))
one_by_one <- lapply(made, `[[`, "fit")

test_that("every structure the data allow is fitted, exactly as one by one", {
    expect_identical(rownames(cs), names(one_by_one))
    fits <- attr(cs, "fits")
    for (s in names(one_by_one)) {
        expect_identical(coef(fits[[s]]), coef(one_by_one[[s]]), label = s)
        expect_identical(fits[[s]]$robust.cov, one_by_one[[s]]$robust.cov, label = s)
        expect_identical(fits[[s]]$working.correlation, one_by_one[[s]]$working.correlation)
    }
    # the fits' warnings, each prefixed by its structure
    warned <- unlist(lapply(names(made), function(s)
        if (length(made[[s]]$warnings)) paste0(s, ": ", made[[s]]$warnings)))
    expect_identical(attr(cs, "notes"), warned)
    # the fit given serves for its own structure
    expect_identical(fits$independence, fit_in)
})

test_that("the table holds QIC() of all fits together and the changes from independence", {
    q <- do.call(QIC, unname(one_by_one))
    expect_equal(cs$QIC, q$QIC)
    expect_equal(cs$QICu, q$QICu)
    expect_equal(cs$CIC, q$CIC)
    b0 <- coef(fit_in)
    se0 <- sqrt(diag(fit_in$robust.cov))
    md0 <- sqrt(diag(vcov(fit_in, type = "MD")))
    for (i in seq_along(one_by_one)) {
        f <- one_by_one[[i]]
        expect_equal(cs$coef.change[i], max(abs(coef(f) - b0) / se0))
        rel <- sqrt(diag(f$robust.cov)) / se0 - 1
        expect_equal(cs$robust.se.change[i], unname(rel[which.max(abs(rel))]))
        relmd <- sqrt(diag(vcov(f, type = "MD"))) / md0 - 1
        expect_equal(cs$corrected.se.change[i], unname(relmd[which.max(abs(relmd))]))
        expect_identical(cs$converged[i], f$converged)
        expect_identical(cs$positive.definite[i],
                         min(eigen(f$working.correlation, only.values = TRUE)$values) > 0)
    }
    ok <- cs$converged & cs$positive.definite
    expect_identical(attr(cs, "choice"), names(one_by_one)[ok][which.min(q$QIC[ok])])
})

cs_growth <- pl_growth_comparison()

test_that("a fit whose working correlation is no correlation matrix, or that did not converge, is never the choice", {
    fits <- attr(cs_growth, "fits")
    smallest <- vapply(fits, function(f)
        min(eigen(f$working.correlation, only.values = TRUE)$values), numeric(1L))
    converged <- vapply(fits, `[[`, NA, "converged")
    # the fault this guards against: the smallest QIC overall is a fit that
    # is not positive definite
    lowest <- rownames(cs_growth)[which.min(cs_growth$QIC)]
    expect_identical(lowest, "stationary(1)")
    expect_true(smallest[[lowest]] < 0)
    ok <- converged & smallest > 0
    expect_identical(cs_growth$positive.definite, unname(smallest > 0))
    choice <- names(fits)[ok][which.min(cs_growth$QIC[ok])]
    expect_identical(attr(cs_growth, "choice"), choice)
    # the print marks the choice with *, the others that cannot be chosen with !
    out <- capture.output(print(cs_growth))
    labels <- sub(" .*", "", out[4:9])
    marks <- substring(out[4:9], nchar(labels) + 2L, nchar(labels) + 2L)
    expect_identical(labels, rownames(cs_growth))
    expect_identical(marks, ifelse(rownames(cs_growth) == choice, "*", ifelse(ok, " ", "!")))
    expect_true(sprintf("* smallest QIC: %s", choice) %in% out)
    why <- ifelse(converged, "", ifelse(smallest > 0, "not converged", "not converged; "))
    why <- paste0(why, ifelse(smallest > 0, "", "working correlation not positive definite"))
    at <- match("! not chosen whatever its QIC:", out)
    expect_identical(out[at + seq_len(sum(!ok))],
                     sprintf("  %s: %s", names(fits)[!ok], why[!ok]))
    # the base plot draws the choice filled, the flagged fits dashed
    d <- pl_draw(plot(cs_growth), width = 10)$value
    expect_identical(unique(as.character(d$structure[d$chosen])), choice)
    expect_identical(c(tapply(d$eligible, d$structure, unique))[names(fits)], ok)
})

test_that("with no fit that can be chosen there is no choice", {
    f <- suppressWarnings(gee(y ~ x + time, id = id, data = bal, corstr = "exchangeable",
                              control = gee.control(maxit = 1)))
    got <- compare_structures(f, structures = c("independence", "exchangeable"),
                              progress = FALSE)
    expect_identical(attr(got, "choice"), NA_character_)
    out <- capture.output(print(got))
    expect_true("* smallest QIC: none (no fit qualifies)" %in% out)
    expect_identical(out[match("! not chosen whatever its QIC:", out) + 1:2],
                     c("  independence: not converged", "  exchangeable: not converged"))
    expect_false(any(pl_draw(plot(got))$value$chosen))
})

test_that("for Poisson and binomial fits QIC takes the scale as 1, as QIC() of each fit does", {
    pan <- fe_panel()
    pan$yb <- as.numeric(pan$ycount > 2)
    cases <- list(
        poisson = gee(ycount ~ x1 + grp, id = id, data = pan, family = poisson),
        binomial = gee(cbind(succ, trials - succ) ~ x1, id = id, data = pan, family = binomial),
        binary = gee(yb ~ x1, id = id, data = pan, family = binomial))
    for (name in names(cases)) {
        f <- cases[[name]]
        # an estimated scale far enough from 1 to tell the two apart
        expect_true(abs(f$scale - 1) > 0.02, label = name)
        got <- suppressWarnings(compare_structures(
            f, structures = c("independence", "exchangeable", "unstructured"), progress = FALSE))
        expect_identical(attr(got, "scale"), 1, label = name)
        fits <- attr(got, "fits")
        one <- t(vapply(fits, function(g) QIC(g)[c("QIC", "QICu", "CIC")], numeric(3L)))
        expect_equal(got$QIC, unname(one[, "QIC"]), label = name)
        expect_equal(got$QICu, unname(one[, "QICu"]), label = name)
        expect_equal(got$CIC, unname(one[, "CIC"]), label = name)
        # the coefficients of each fit are those made one by one
        ex <- gee(formula(f), id = id, data = pan, family = f$family, corstr = "exchangeable")
        expect_identical(coef(fits$exchangeable), coef(ex), label = name)
    }
})

test_that("print marks the structure with the smallest QIC", {
    out <- capture.output(print(cs))
    choice <- attr(cs, "choice")
    expect_identical(out[1L], "Working correlation structures compared")
    expect_true(sprintf("* smallest QIC: %s", choice) %in% out)
    marked <- grep("\\*  ", out, value = TRUE)
    expect_identical(length(marked), 1L)
    expect_true(startsWith(marked, paste(choice, "*")))
})

test_that("lag structures on clusters the compiled engine cannot take are fitted by the general engine", {
    # one cluster of a single row: the compiled engine has no lag structure
    # of order 1 for it, the general engine has
    d <- rbind(bal, data.frame(id = 99, time = 1, x = 0, y = 1, count = 1))
    f <- gee(y ~ x + time, id = id, data = d)
    got <- compare_structures(f, progress = FALSE)
    expect_identical(rownames(got), c("independence", "exchangeable", "autoregressive(1)",
                                      "stationary(1)", "nonstationary(1)", "unstructured"))
    expect_identical(grep("skipped", attr(got, "notes"), value = TRUE), character())
    ar <- gee(y ~ x + time, id = id, data = d, corstr = "AR", engine = "general")
    expect_identical(coef(attr(got, "fits")[["autoregressive(1)"]]), coef(ar))
    expect_identical(attr(got, "fits")[["autoregressive(1)"]]$engine, "general")
    # a cluster larger than the compiled engine's lag table
    big <- data.frame(id = rep(1:4, c(31, 5, 6, 5)))
    big$x <- rnorm(nrow(big))
    big$y <- big$x + rnorm(nrow(big))
    fb <- gee(y ~ x, id = id, data = big)
    got <- compare_structures(fb, structures = c("independence", "AR", "stationary"),
                              progress = FALSE)
    expect_identical(rownames(got), c("independence", "autoregressive(1)", "stationary(1)"))
    # clusters of one row each: nothing but independence
    single <- data.frame(id = 1:10, x = rnorm(10), y = rnorm(10))
    got <- compare_structures(gee(y ~ x, id = id, data = single),
                              structures = c("independence", "exchangeable"), progress = FALSE)
    expect_identical(attr(got, "notes"),
                     "exchangeable skipped: every cluster has one observation, so there is no correlation to model")
})

test_that("structures are named as in gee(), with orders and fixed matrices as lists", {
    R <- 0.3^abs(outer(1:5, 1:5, "-"))
    got <- compare_structures(fit_in, progress = FALSE, structures = list(
        "exch", ar2 = list(corstr = "AR-M", M = 2), list(corstr = "fixed", corr.matrix = R)))
    expect_identical(rownames(got), c("independence", "exchangeable", "ar2", "fixed"))
    ar2 <- gee(y ~ x + time, id = id, data = bal, corstr = "autoregressive", M = 2)
    expect_identical(coef(attr(got, "fits")$ar2), coef(ar2))
    fx <- gee(y ~ x + time, id = id, data = bal, corstr = "fixed", corr.matrix = R)
    expect_identical(coef(attr(got, "fits")$fixed), coef(fx))
    cases <- list(
        list(quote(compare_structures(fit_in, structures = c("exchangeable", "toeplitz"))),
             "argument 'structures': unknown working correlation \"toeplitz\"; use one or more of \"independence\", \"exchangeable\", \"autoregressive\", \"stationary\", \"nonstationary\", \"unstructured\", \"fixed\", \"exponential\", \"nested\", \"pattern\", \"alr\""),
        list(quote(compare_structures(fit_in, structures = "fixed")),
             "argument 'structures': \"fixed\" needs its matrix: give it as list(corstr = \"fixed\", corr.matrix = R)"),
        list(quote(compare_structures(fit_in, structures = list(list(corstr = "exchangeable", scale = 2)))),
             "argument 'structures': only 'corstr', 'M' and 'corr.matrix' can be set per structure; got \"scale\""),
        list(quote(compare_structures(fit_in, structures = c("exchangeable", "exch"))),
             "argument 'structures' names \"exchangeable\" more than once"),
        list(quote(compare_structures(fit_in, progress = NA)),
             "argument 'progress' (or option 'gee.progress') must be TRUE or FALSE"),
        list(quote(compare_structures(fit_in, corrected = "HC3")),
             "argument 'corrected' must be one of \"robust\", \"naive\", \"MD\", \"KC\", \"FG\", \"DF\", \"jackknife\"; got \"HC3\""),
        list(quote(compare_structures(bal)),
             "compare_structures() needs a fit made by gee()"))
    for (case in cases)
        expect_identical(fe_error(eval(case[[1]])), case[[2]], label = deparse(case[[1]]))
})

test_that("fits that do not converge are marked and their warnings kept out of the way", {
    f <- suppressWarnings(gee(y ~ x + time, id = id, data = bal, corstr = "exchangeable",
                              control = gee.control(maxit = 1)))
    expect_silent(got <- compare_structures(f, structures = c("independence", "exchangeable"),
                                            progress = FALSE))
    expect_identical(got$converged, c(FALSE, FALSE))
    expect_identical(coef(attr(got, "fits")$exchangeable), coef(f))
})

test_that("progress names each fit as it starts and says how it ended", {
    msgs <- character()
    withCallingHandlers(
        compare_structures(fit_in, structures = c("independence", "exchangeable"),
                           progress = TRUE),
        message = function(m) { msgs <<- c(msgs, conditionMessage(m)); invokeRestart("muffleMessage") })
    expect_identical(msgs[c(1L, 3L)], c("[1/2] fitting independence ... ",
                                        "[2/2] fitting exchangeable ... "))
    expect_match(msgs[4L], sprintf("^%d iterations, [0-9.]+ s\n$", one_by_one$exchangeable$iter))
    old <- options(gee.progress = FALSE)
    on.exit(options(old))
    expect_silent(compare_structures(fit_in, structures = "exchangeable"))
})

test_that("the coefficient plot draws the robust intervals of every fit", {
    got <- pl_draw(plot(cs), width = 10)
    expect_false(got$visible)
    d <- got$value
    for (s in names(one_by_one)) {
        ci <- confint(one_by_one[[s]])
        rows <- d[d$structure == s, ]
        expect_equal(rows$lower, unname(ci[, 1]))
        expect_equal(rows$upper, unname(ci[, 2]))
        expect_equal(rows$estimate, unname(coef(one_by_one[[s]])))
    }
    expect_identical(unique(as.character(d$structure[d$chosen])), attr(cs, "choice"))
    expect_identical(fe_error(plot(cs, level = 2)),
                     "argument 'level' must be a single number between 0 and 1")
})

test_that("a structure's warnings are kept as notes, prefixed by its label", {
    unb <- bal[!(bal$id %% 4 == 0 & bal$time >= 4), ]
    f <- gee(y ~ x + time, id = id, data = unb)
    expect_silent(got <- compare_structures(f, structures = "exchangeable",
                                            progress = FALSE))
    expect_identical(attr(got, "notes"), character())
    direct <- fe_warnings(gee(y ~ x + time, id = id, data = unb, corstr = "unstructured"))
    # non-convergence shows in the table, not among the notes
    stalled <- startsWith(direct, "gee: no convergence")
    direct <- direct[!stalled]
    expect_true(length(direct) >= 1L)
    expect_silent(got <- compare_structures(f, structures = "unstructured", progress = FALSE))
    expect_identical(rownames(got), c("independence", "unstructured"))
    expect_identical(got$converged[2L], !any(stalled))
    notes <- attr(got, "notes")
    expect_identical(notes[seq_along(direct)], paste0("unstructured: ", direct))
    # a corrected covariance that cannot be computed leaves NA and says why
    md <- fe_error(vcov(attr(got, "fits")$unstructured, type = "MD"))
    if (is.null(md)) {
        expect_false(is.na(got$corrected.se.change[2L]))
    } else {
        expect_true(is.na(got$corrected.se.change[2L]))
        expect_identical(notes[length(direct) + 1L],
                         sprintf("unstructured: no MD standard errors: %s", md))
    }
})
