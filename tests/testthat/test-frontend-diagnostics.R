# What a fit tells its user beyond the estimates: unequal clusters under the
# unstructured structures, working correlations that are not positive
# definite, too few clusters, lag structures with too small clusters, a
# stopped binomial fit, and arguments gee() does not know.

panel <- fe_panel()

# Forty clusters of five rows with a strong first-order autoregressive
# dependence (rho = 0.9): the lag-one correlation is too large for a
# positive definite tridiagonal (M = 1) matrix of five positions, which
# needs rho < 1 / (2 cos(pi / 6)) = 0.577.
lagged <- local({
    set.seed(21)
    d <- data.frame(id = rep(1:40, each = 5), t = rep(1:5, 40), x = round(rnorm(200), 3))
    e <- as.vector(sapply(1:40, function(i)
        stats::filter(rnorm(5, sd = sqrt(1 - 0.81)), 0.9, "recursive", init = rnorm(1))))
    d$y <- 1 + 0.5 * d$x + e
    d
})

test_that("unstructured and nonstationary fits of unequal clusters warn what the estimate means", {
    unequal <- function(corstr, lo, hi, k, top, n_top)
        sprintf("corstr = \"%s\" with clusters of unequal sizes (%d to %d rows): each estimated correlation R[j, k] sums the products of the clusters that have positions j and k but divides by the %d clusters with more than one row, so the correlations of later positions are shrunk toward 0 (those with position %d rest on %d of the %d clusters). The coefficients remain valid; moments = \"pairwise\" divides each correlation by the pairs observed for it instead, or read the working correlation as this average",
                corstr, lo, hi, k, top, n_top, k)
    # fe_panel: 30 clusters of sizes 2, 3, 4, 5 in turn
    expect_identical(fe_warnings(gee(yc ~ x1, id = id, data = panel, corstr = "unstructured")),
                     unequal("unstructured", 2L, 5L, 30L, 5L, 7L))
    expect_identical(fe_warnings(gee(yc ~ x1, id = id, data = panel, corstr = "nonstationary",
                                     M = 2)),
                     unequal("nonstationary", 2L, 5L, 30L, 5L, 7L))
    # equal sizes, or sizes that differ only by clusters of one row: no warning
    mild <- local({
        set.seed(22)
        d <- data.frame(id = rep(1:40, each = 4), x = round(rnorm(160), 3))
        d$y <- d$x + rep(rnorm(40, sd = 0.5), each = 4) + rnorm(160)
        d
    })
    expect_identical(fe_warnings(gee(y ~ x, id = id, data = mild,
                                     corstr = "unstructured")), character())
    singles <- rbind(mild, transform(mild[1, ], id = 99))
    expect_identical(fe_warnings(gee(y ~ x, id = id, data = singles,
                                     corstr = "unstructured")), character())
    # the structures that pool positions do not warn
    for (corstr in c("exchangeable", "autoregressive"))
        expect_identical(fe_warnings(gee(yc ~ x1, id = id, data = panel, corstr = corstr)),
                         character())
})

test_that("the unstructured moment estimate divides by the clusters with more than one row", {
    # at convergence, R[1, 5] = K / (n_multi * sum_i e_i'e_i / n_i) times the
    # sum of e_1 e_5 over the 7 clusters of five rows: every cluster counts in
    # the divisor, whether or not it reaches position 5
    fit <- suppressWarnings(gee(yc ~ x1, id = id, data = panel, corstr = "unstructured",
                                control = fe_tight()))
    e <- residuals(fit, type = "pearson")
    position <- ave(seq_along(panel$id), panel$id, FUN = seq_along)
    size <- ave(panel$id, panel$id, FUN = length)
    per_size <- sum(tapply(e^2, panel$id, sum) / tapply(e, panel$id, length))
    pair <- sum(e[position == 1 & size == 5] * e[position == 5])
    expect_equal(fit$working.correlation[1, 5], 30 / (30 * per_size) * pair,
                 tolerance = 1e-6)
})

test_that("a stationary or nonstationary estimate that is not positive definite warns and is kept", {
    not_pd <- function(label, value)
        sprintf("the estimated working correlation (%s) is not positive definite: its smallest eigenvalue is %s. The results are kept, but such a matrix is no correlation matrix and the estimates may be inefficient or unstable; a structure with fewer parameters (such as \"autoregressive\" or \"exchangeable\") or a smaller M usually avoids this",
                label, value)
    # a strong lag-one correlation: the tridiagonal Toeplitz matrix of five
    # positions is positive definite only for rho < 1 / (2 cos(pi / 6))
    for (case in list(list(corstr = "stationary", M = 1L), list(corstr = "nonstationary", M = 1L))) {
        w <- fe_warnings(fit <- gee(y ~ x, id = id, data = lagged, corstr = case$corstr,
                                    M = case$M))
        smallest <- min(eigen(fit$working.correlation, only.values = TRUE)$values)
        expect_lt(smallest, 0)
        expect_true(not_pd(sprintf("corstr = \"%s\", M = 1", case$corstr),
                           format(smallest, digits = 3)) %in% w, label = case$corstr)
        expect_s3_class(fit, "gee")
        expect_true(all(is.finite(coef(fit))))
    }
    # a positive definite estimate says nothing
    expect_identical(fe_warnings(gee(y ~ x, id = id, data = lagged, corstr = "AR")),
                     character())
})

test_that("the spruce data give the non-positive-definite warnings", {
    skip_if_not_installed("geepack")
    data("spruce", package = "geepack", envir = environment())
    w <- fe_warnings(fit <- gee(logsize ~ ozone + factor(wave), id = id, data = spruce,
                                corstr = "stationary", M = 2))
    expect_length(w, 1L)
    expect_match(w, "^the estimated working correlation \\(corstr = \"stationary\", M = 2\\) is not positive definite: its smallest eigenvalue is -")
    expect_lt(min(eigen(fit$working.correlation, only.values = TRUE)$values), 0)
})

few_warning <- function(k, p)
    sprintf("only %d cluster(s) for %d coefficient(s): the robust (sandwich) covariance has rank at most %d and is singular, so robust standard errors, z values and p-values are meaningless; use the naive covariance, vcov(fit, type = \"naive\"), or data with more clusters",
            k, p, k - 1L)

test_that("no more clusters than coefficients: a warning at fit time and a note in summary", {
    one <- panel
    one$id <- 1
    w <- fe_warnings(fit <- gee(yc ~ x1, id = id, data = one))
    expect_identical(w, few_warning(1L, 2L))
    # the fault the warning names: a sandwich of (numerically) zero
    expect_lt(max(abs(fit$robust.cov)), 1e-12)
    out <- capture.output(print(summary(fit)))
    expect_true("Note: 1 cluster(s) for 2 coefficient(s): the robust covariance is singular and its standard errors and tests are meaningless; rely on the naive ones." %in% out)
    three <- fe_warnings(gee(yc ~ x1 + grp, id = id, data = panel, subset = id <= 3))
    expect_identical(three, few_warning(3L, 4L))
    # one cluster more than coefficients: no warning
    expect_identical(fe_warnings(gee(yc ~ x1, id = id, data = panel, subset = id <= 3)),
                     character())
})

test_that("summary notes few clusters and points to the small-sample corrections", {
    note <- function(k)
        sprintf("Note: with %d clusters the robust standard errors tend to be too small; vcov(fit, type = \"MD\") and reference = \"t\" give small-sample corrections.",
                k)
    fit30 <- gee(yc ~ x1, id = id, data = panel)
    expect_true(note(30L) %in% capture.output(print(summary(fit30))))
    many <- fe_panel(k = 40L)
    out <- capture.output(print(summary(gee(yc ~ x1, id = id, data = many))))
    expect_false(any(startsWith(out, "Note:")))
})

test_that("lag structures on clusters the compiled engine cannot take go to the general engine", {
    singles <- rbind(panel, transform(panel[1:2, ], id = c(31, 32)))
    cases <- list(
        list(data = panel, corstr = "AR", M = 3), list(data = panel, corstr = "stationary", M = 3),
        list(data = singles, corstr = "AR", M = 1), list(data = singles, corstr = "stationary", M = 1))
    for (case in cases) {
        fit <- function(engine) suppressWarnings(
            gee(yc ~ x1, id = id, data = case$data, corstr = case$corstr, M = case$M,
                engine = engine))
        auto <- fit("auto")
        expect_identical(auto$engine, "general")
        expect_identical(coef(auto), coef(fit("general")))
        expect_error(fit("compiled"), "needs more than")
    }
    # a lag that no pair of rows has stops the fit instead of being set to 0
    ones <- transform(panel, id = seq_len(nrow(panel)))
    expect_identical(fe_error(gee(yc ~ x1, id = id, data = ones, corstr = "AR")),
                     "corstr = \"autoregressive\" with M = 1 estimates the correlation of rows 1 position apart, but no cluster has two rows 1 position apart, so that correlation would be 0 by construction, not an estimate: the clusters have a single row each; use \"independence\"")
    expect_identical(fe_error(gee(yc ~ x1, id = id, data = panel, corstr = "stationary", M = 9)),
                     sprintf("corstr = \"stationary\" with M = 9 estimates the correlation of rows 1 to 9 positions apart, but no cluster has two rows %s positions apart, so that correlation would be 0 by construction, not an estimate: use M = %d or less, or a structure such as \"exchangeable\"",
                             paste(max(table(panel$id)):9, collapse = ", "), max(table(panel$id)) - 1L))
})

test_that("waves that hold visit times stop an autoregressive fit that no pair of visits one wave apart supports", {
    skip_if_not_installed("MASS")
    data(bacteria, package = "MASS", envir = environment())
    expect_identical(
        fe_error(gee(y ~ trt + I(week > 2), id = ID, waves = week, data = bacteria,
                     family = binomial, corstr = "AR")),
        "corstr = \"autoregressive\" with M = 1 estimates the correlation of rows 1 wave apart, but no cluster has two rows 1 wave apart, so that correlation would be 0 by construction, not an estimate: 'waves' are visit indices (1, 2, 3, ...), not times: for visit times such as weeks 0, 2, 4, 6, 11 give waves = as.integer(factor(week)); for visits at irregular times use a structure that does not read the time between visits, such as \"exchangeable\" or \"unstructured\"")
    bacteria$visit <- as.integer(factor(bacteria$week))
    fit <- gee(y ~ trt + I(week > 2), id = ID, waves = visit, data = bacteria,
               family = binomial, corstr = "AR")
    expect_gt(fit$working.correlation[1L, 2L], 0)
})

test_that("respiratory with drop-out under AR: \"auto\" fits with the general engine, as geepack does", {
    skip_if_not_installed("geepack")
    data(respiratory, package = "geepack", envir = environment())
    r <- transform(respiratory, id = interaction(center, id, drop = TRUE))
    set.seed(1)
    out <- sample(unique(r$id), 20)
    r <- r[!(r$id %in% out & r$visit > 1), ]
    auto <- gee(outcome ~ treat + visit, id = id, waves = visit, data = r, family = binomial,
                corstr = "AR")
    general <- gee(outcome ~ treat + visit, id = id, waves = visit, data = r, family = binomial,
                   corstr = "AR", engine = "general")
    expect_identical(auto$engine, "general")
    expect_identical(coef(auto), coef(general))
    expect_identical(vcov(auto), vcov(general))
})

# ---- a stopped binomial fit ------------------------------------------------

divergence <- function(engine, rest)
    paste0("the binomial fit stopped: ", engine, "\n", rest)
logit_text <- "Cgee: error: logistic model for probability has fitted value very close to 1.\nestimates diverging; iteration terminated."
usually <- function(start = "the start values are far from the solution")
    sprintf("This usually means complete or quasi-complete separation (a covariate or a combination of covariates predicts the response exactly, so the estimates run off to infinity), or that %s.",
            start)

test_that("a stopped binomial fit keeps the engine's words and names a separating column", {
    set.seed(4)
    d <- data.frame(id = rep(1:20, each = 3), z = round(rnorm(60), 3),
                    g = factor(rep(c("a", "b", "c"), 20)))
    d$y <- rbinom(60, 1, 0.5)
    d$y[d$g == "c"] <- 1          # quasi-complete separation by a factor level
    expect_identical(
        fe_error(gee(y ~ g + z, id = id, data = d, family = binomial)),
        divergence(logit_text, paste(usually(),
                                     "Column 'gc' of the model matrix alone separates the data: the rows with 'gc' = 1 have only successes. Try removing 'gc' (or merging the levels it marks), or a penalized (bias-reduced) fit")))
    # the probit and cloglog texts of the engine are kept as they are
    expect_identical(
        fe_error(gee(y ~ g + z, id = id, data = d, family = binomial(link = "probit"))),
        divergence("Cgee: estimates diverging; iteration terminated",
                   paste(usually(), "Column 'gc' of the model matrix alone separates the data: the rows with 'gc' = 1 have only successes. Try removing 'gc' (or merging the levels it marks), or a penalized (bias-reduced) fit")))
    # quasi-complete separation by a continuous column: failures below 0,
    # successes above, and both at 0
    q <- data.frame(zq = c(seq(-2, -0.1, length.out = 28), 0, 0, seq(0.1, 2, length.out = 30)),
                    y = c(rep(0, 28), 0, 1, rep(1, 30)))
    set.seed(8)
    q$id <- sample(rep(1:20, each = 3))
    q <- q[order(q$id), ]
    expect_identical(
        fe_error(gee(y ~ zq, id = id, data = q, family = binomial)),
        divergence(logit_text, paste(usually(),
            "Column 'zq' of the model matrix alone separates the data: the rows with 'zq' < 0 have only failures and the rows with 'zq' > 0 have only successes. Try removing 'zq' (or merging the levels it marks), or a penalized (bias-reduced) fit")))
})

test_that("without a single separating column, the advice is general; start values are named", {
    # separated by x1 + x2, but by neither alone
    set.seed(3)
    d <- data.frame(id = rep(1:15, each = 4), x1 = rnorm(60), x2 = rnorm(60))
    d$y <- as.numeric(d$x1 + d$x2 > 0)
    expect_null(gee:::separating_column(gee:::separation_summary(cbind(d$x1, d$x2), d$y)))
    expect_identical(fe_error(gee(y ~ x1 + x2, id = id, data = d, family = binomial,
                                  start = c(0, 50, 50))),
                     divergence(logit_text, paste(
                         usually("the 'start' values given are far from the solution"),
                         "Try better 'start' values, a simpler model or working correlation, or check for separation by a combination of covariates")))
})

test_that("a response that is all successes is said to be so", {
    d <- data.frame(id = rep(1:10, each = 3), x = seq_len(30) / 30, y = 1)
    msg <- fe_error(gee(y ~ x, id = id, data = d, family = binomial, start = c(0, 0)))
    expect_identical(msg, divergence(logit_text, paste(
        usually("the 'start' values given are far from the solution"),
        "Every response is a success, so the probability runs to 1: check the response")))
})

test_that("a stop under a nearly singular fixed matrix is not reported as separation", {
    set.seed(1)
    d <- data.frame(id = rep(1:30, each = 3), z = rnorm(90), t = rep(1:3, 30))
    d$y <- rbinom(90, 1, plogis(d$z))
    fixed_r <- function(r12) {
        R <- diag(3)
        R[1, 2] <- R[2, 1] <- r12
        R[1, 3] <- R[3, 1] <- R[2, 3] <- R[3, 2] <- 0.5
        R
    }
    # smallest eigenvalues 1 - r12: 0.001, 0.011 and 0.04 all stop these data
    for (r12 in c(0.999, 0.989, 0.96)) {
        R <- fixed_r(r12)
        smallest <- min(eigen(R, only.values = TRUE)$values)
        expect_equal(smallest, 1 - r12)
        expect_identical(
            fe_error(gee(y ~ z + t, id = id, data = d, family = binomial, corstr = "fixed",
                         corr.matrix = R)),
            divergence(logit_text, sprintf(
                "The fixed working correlation 'corr.matrix' is nearly singular (the smallest eigenvalue of its leading 3 x 3 block is %s): its inverse magnifies small differences between the rows of a cluster and throws the updates off, so this stop need not mean separation. Give a 'corr.matrix' further from singular, or use an estimated structure",
                format(smallest, digits = 3))), label = format(r12))
    }
    # data that a column separates are said to be separated whatever the matrix
    s <- d
    s$y <- as.numeric(s$z > 0)
    expect_identical(
        fe_error(gee(y ~ z + t, id = id, data = s, family = binomial, corstr = "fixed",
                     corr.matrix = fixed_r(0.999))),
        divergence(logit_text, paste(usually(), sprintf(
            "Column 'z' of the model matrix alone separates the data: the rows with 'z' <= %s have only failures and the rows with 'z' >= %s have only successes. Try removing 'z' (or merging the levels it marks), or a penalized (bias-reduced) fit",
            format(max(s$z[s$z <= 0]), digits = 4L), format(min(s$z[s$z > 0]), digits = 4L)))))
    # the data themselves are not separated: other structures fit them
    expect_s3_class(gee(y ~ z + t, id = id, data = d, family = binomial,
                        corstr = "exchangeable"), "gee")
})

# ---- arguments gee() does not know -----------------------------------------

test_that("unknown arguments are refused by name, peers' names mapped to ours", {
    cases <- list(
        list(quote(gee(yc ~ x1, id = id, data = panel, scale.fix = TRUE)),
             "'scale.fix' is not an argument of gee(): to fix the scale use scale = 1 (or another value); scale = NULL estimates it"),
        list(quote(gee(yc ~ x1, id = id, data = panel, std.err = "san.se")),
             "'std.err' is not an argument of gee(): both covariances are always returned: vcov(fit) is the robust one, vcov(fit, type = \"naive\") the model-based one"),
        list(quote(gee(yc ~ x1, id = id, data = panel, zcor = seq_len(354))),
             "'zcor' is not an argument of gee(): a working correlation you specify is given as corstr = \"fixed\" with corr.matrix"),
        list(quote(gee(yc ~ x1, id = id, data = panel, corstruct = "ar1")),
             "'corstruct' is not an argument of gee(): the working correlation structure is corstr"),
        list(quote(gee(yc ~ x1, id = id, data = panel, time = wave)),
             "argument 'time' is read only by corstr = \"exponential\", whose correlation decays with the time between visits; the visit index of each row is given as 'waves'; it is not read by corstr = \"independence\""),
        list(quote(gee(yc ~ x1, id = id, data = panel, corstr = "exch", nest = grp)),
             "argument 'nest' is read only by corstr = \"nested\", whose correlation differs within and between the inner groups of a cluster; it is not read by corstr = \"exchangeable\""),
        list(quote(gee(yc ~ x1, id = id, data = panel, maxiter = 50)),
             "'maxiter' is not an argument of gee(): the iteration limit is maxit"),
        list(quote(gee(yc ~ x1, id = id, data = panel, tolerance = 1e-8)),
             "'tolerance' is not an argument of gee(); did you mean 'tol'?"),
        list(quote(gee(yc ~ x1, id = id, data = panel, wibble = 1)),
             "'wibble' is not an argument of gee() or gee.control()"),
        list(quote(gee(yc ~ x1, id = id, data = panel, scale.fix = TRUE, scale.value = 2)),
             "'scale.fix' is not an argument of gee(): to fix the scale use scale = 1 (or another value); scale = NULL estimates it; 'scale.value' is not an argument of gee(): the value of a fixed scale is given as scale = value")
    )
    for (case in cases)
        expect_identical(fe_error(eval(case[[1]])), case[[2]], label = deparse(case[[1]]))
    # an unnamed argument beyond all of gee()'s own reaches '...'
    own <- setdiff(names(formals(gee)), "...")
    every <- c(list(yc ~ x1), rep(list(1), length(own) - 1L))
    names(every) <- own
    expect_identical(fe_error(do.call(gee, c(every, list(7)))),
                     "gee() was given 1 unnamed argument(s) beyond its own: name every argument after 'formula', 'id' and 'data'")
    # other software's structure names
    structures <- list(
        c("ar1", "corstr = \"autoregressive\" with M = 1"),
        c("userdefined", "corstr = \"fixed\" with corr.matrix, or corstr = \"pattern\" with pattern"),
        c("Exchangeable", "corstr = \"exchangeable\""))
    for (s in structures)
        expect_identical(fe_error(gee(yc ~ x1, id = id, data = panel, corstr = s[1])),
                         sprintf("argument 'corstr': \"%s\" is not a structure name of gee(); use %s",
                                 s[1], s[2]))
    # the settings of gee.control() still pass through
    fit <- gee(yc ~ x1, id = id, data = panel, maxit = 50, tol = 1e-8)
    expect_identical(fit$control$maxit, 50L)
})
