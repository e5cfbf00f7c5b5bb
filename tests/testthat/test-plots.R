# Diagnostic displays in base graphics: each is drawn to a file device and the
# data it returns invisibly is checked against a computation made here.

bal <- pl_balanced()
fit_ex <- gee(y ~ x + time, id = id, data = bal, corstr = "exchangeable")
fit_ar <- gee(y ~ x + time, id = id, data = bal, corstr = "AR-M", M = 1)
fit_un <- gee(y ~ x + time, id = id, data = bal, corstr = "unstructured")

# unbalanced: some clusters lose rows at the end, so later pairs have fewer
# clusters behind them
unb <- bal[!(bal$id %% 4 == 0 & bal$time >= 4) & !(bal$id %% 5 == 0 & bal$time == 5), ]
fit_unb <- gee(y ~ x + time, id = id, data = unb, corstr = "exchangeable")

test_that("the empirical correlation equals cor() of the residuals on a balanced panel", {
    for (f in list(fit_ex, fit_ar, fit_un)) {
        ec <- empirical_correlation(f)
        wide <- pl_wide(f)
        expect_equal(unname(ec$empirical), unname(cor(wide)), tolerance = 1e-12)
        expect_true(all(ec$count == nrow(wide)))
        expect_equal(unname(ec$working), unname(f$working.correlation))
    }
})

test_that("with unequal clusters each pair uses the clusters that observed both", {
    ec <- empirical_correlation(fit_unb)
    wide <- pl_wide(fit_unb)
    expect_equal(unname(ec$empirical), unname(cor(wide, use = "pairwise.complete.obs")),
                 tolerance = 1e-12)
    both <- outer(seq_len(5), seq_len(5), Vectorize(function(k, l)
        sum(!is.na(wide[, k]) & !is.na(wide[, l]))))
    expect_equal(unname(unclass(ec$count)), both)
    expect_identical(ec$count["5", "5"], 36L - 9L - 7L + 1L)
    # the pairs table holds the upper triangle, with lags
    p <- ec$pairs
    expect_identical(nrow(p), 10L)
    expect_identical(p$time1, rep(1:4, 4:1))
    expect_identical(p$time2, unlist(lapply(2:5, function(k) k:5)))
    expect_equal(p$lag, p$time2 - p$time1)
    expect_equal(p$empirical, ec$empirical[cbind(p$time1, p$time2)])
    expect_identical(as.data.frame(ec), p)
})

test_that("with waves and missed visits, residuals are paired and lags measured by wave", {
    # visits at months 0, 3, 6, 12 and 24; some clusters miss month 3 or 6,
    # so a row's position in its cluster is not its visit
    months <- c(0, 3, 6, 12, 24)
    gaps <- bal
    gaps$month <- months[gaps$time]
    gaps <- gaps[!(gaps$id %% 3 == 0 & gaps$time == 2) & !(gaps$id %% 5 == 0 & gaps$time == 3), ]
    f <- gee(y ~ x + time, id = id, data = gaps, waves = month, corstr = "exchangeable")
    ec <- empirical_correlation(f)
    # the residuals laid out by wave, by a loop over the rows
    r <- residuals(f, type = "pearson")
    ids <- unique(gaps$id)
    wide <- matrix(NA_real_, length(ids), 5L, dimnames = list(NULL, months))
    for (j in seq_len(nrow(gaps)))
        wide[match(gaps$id[j], ids), match(gaps$month[j], months)] <- r[j]
    expect_equal(unname(ec$empirical), unname(cor(wide, use = "pairwise.complete.obs")),
                 tolerance = 1e-12)
    expect_identical(rownames(ec$empirical), as.character(months))
    expect_identical(ec$by, "wave")
    p <- ec$pairs
    expect_equal(p$time1, months[rep(1:4, 4:1)])
    expect_equal(p$time2, months[unlist(lapply(2:5, function(k) k:5))])
    expect_equal(p$lag, c(3, 6, 12, 24, 3, 9, 21, 6, 18, 12))
    both <- crossprod(!is.na(wide))
    expect_equal(p$n, unname(both[cbind(rep(1:4, 4:1), unlist(lapply(2:5, function(k) k:5)))]))
    expect_equal(p$n[1:4], c(36 - 12, 36 - 7, 36, 36))
    expect_equal(p$working, rep(f$working.correlation[1L, 2L], 10L))
})

test_that("the empirical correlation is printed with the working one and the counts", {
    out <- capture.output(print(empirical_correlation(fit_ar)))
    expect_identical(out[1L], "Correlation of the Pearson residuals by pair of positions (36 clusters)")
    expect_true("Working (autoregressive, M = 1):" %in% out)
    expect_true("Clusters behind each pair:" %in% out)
})

test_that("the correlation plots return their data", {
    ec <- empirical_correlation(fit_un)
    got <- pl_draw(plot(ec))
    expect_false(got$visible)
    expect_identical(got$value, ec$pairs)
    got <- pl_draw(plot(ec, type = "heatmap"), width = 10)
    expect_identical(got$value, ec[c("empirical", "count", "working")])
    expect_identical(fe_error(plot(ec, type = "bars")),
                     "argument 'type' must be one of \"lag\", \"heatmap\"; got \"bars\"")
})

test_that("the semivariogram equals a direct loop over pairs of rows", {
    set.seed(77)
    d <- data.frame(id = rep(1:7, c(3, 4, 2, 5, 3, 1, 4)))
    d$t <- round(runif(nrow(d), 0, 10), 2)
    d$x <- rnorm(nrow(d))
    d$y <- rpois(nrow(d), exp(0.5 + 0.3 * d$x))
    f <- gee(y ~ x, id = id, data = d, family = poisson, corstr = "exchangeable")
    sv <- semivariogram(f, time = t)
    r <- unname(residuals(f, type = "pearson")) / sqrt(f$scale)
    ref <- pl_variogram_loop(r, d$t, d$id)
    o <- order(ref$lag, ref$v)
    got <- sv$pairs[order(sv$pairs$lag, sv$pairs$v), ]
    expect_equal(got$lag, ref$lag[o])
    expect_equal(got$v, ref$v[o], tolerance = 1e-12)
    expect_equal(sv$variance, ref$variance, tolerance = 1e-12)
    # positions as times when no time is given
    pos <- ave(seq_len(nrow(d)), d$id, FUN = seq_along)
    ref_pos <- pl_variogram_loop(r, pos, d$id)
    sp <- semivariogram(f)
    expect_equal(sort(sp$pairs$lag), sort(ref_pos$lag))
    expect_equal(sp$binned$v, as.vector(tapply(ref_pos$v, ref_pos$lag, mean)), tolerance = 1e-12)
    expect_equal(sp$binned$n, as.vector(table(ref_pos$lag)))
    # a time vector for the rows of the data, evaluated in the data, or given
    expect_equal(semivariogram(f, time = d$t)$pairs, sv$pairs)
    got <- pl_draw(plot(sv))
    expect_false(got$visible)
    expect_identical(got$value, unclass(sv)[c("pairs", "binned", "smooth", "variance")])
})

test_that("the semivariogram bins irregular lags into groups of equal numbers of pairs", {
    set.seed(3)
    d <- data.frame(id = rep(1:40, each = 5), t = runif(200, 0, 20), x = rnorm(200))
    d$y <- d$x + rep(rnorm(40), each = 5) + rnorm(200)
    f <- gee(y ~ x, id = id, data = d, corstr = "exchangeable")
    sv <- semivariogram(f, time = t, bins = 8)
    expect_identical(nrow(sv$binned), 8L)
    expect_identical(sum(sv$binned$n), 400L)
    expect_true(all(abs(sv$binned$n - 50) <= 1))
    expect_equal(sum(sv$binned$v * sv$binned$n), sum(sv$pairs$v))
    expect_identical(fe_error(semivariogram(f, time = 1:3)),
                     "argument 'time' has length 3: give one value per row of the fit (200) or of its data")
    expect_identical(fe_error(semivariogram(f, bins = 0)),
                     "argument 'bins' must be a single whole number of at least 1")
})

test_that("plot(fit) draws every panel the fit allows and returns their data", {
    got <- pl_draw(plot(fit_ex, which = c("residuals", "qq", "correlation")))
    expect_false(got$visible)
    d <- got$value
    expect_identical(names(d), c("residuals", "qq", "correlation"))
    r <- residuals(fit_ex, type = "pearson")
    expect_equal(d$residuals$points$residual, unname(r))
    expect_equal(d$residuals$points$fitted, unname(fitted(fit_ex)))
    expect_equal(d$correlation$empirical, empirical_correlation(fit_ex)$empirical)
})

test_that("binary and few-trial responses get binned residual means, with bands, instead of lowess", {
    set.seed(11)
    k <- 300
    d <- data.frame(id = rep(1:k, each = 3), occ = factor(rep(1:3, k)),
                    sex = factor(rep(rbinom(k, 1, 0.5), each = 3)), z = rnorm(3 * k))
    u <- rep(rnorm(k), each = 3)
    d$y <- rbinom(3 * k, 1, plogis(-1.3 + 0.2 * as.integer(d$occ) + 0.3 * (d$sex == 1) + u))
    # a saturated mean model: the mean residual at each fitted value is 0,
    # yet lowess of the residuals runs well below 0
    sat <- gee(y ~ occ * sex, id = id, data = d, family = binomial, corstr = "exchangeable")
    r <- unname(residuals(sat, type = "pearson"))
    mu <- unname(fitted(sat))
    expect_true(max(stats::lowess(mu, r)$y) < -0.03)
    p <- pl_draw(plot(sat, which = "residuals"))$value$residuals
    expect_null(p$smooth)
    # each of the 6 fitted values has 140 or 160 rows, more than N / 30: one
    # bin per fitted value
    b <- p$binned
    expect_equal(b$fitted, sort(unique(mu)))
    expect_equal(b$residual, unname(as.vector(tapply(r, mu, mean))), tolerance = 1e-12)
    expect_true(all(abs(b$residual) < 1e-12))
    se <- as.vector(tapply(r, mu, sd) / sqrt(tabulate(match(mu, sort(unique(mu))))))
    expect_equal(b$se, se)
    expect_equal(b$lower, b$residual - 2 * se)
    expect_equal(b$upper, b$residual + 2 * se)
    expect_identical(b$n, as.integer(table(mu)))
    # distinct fitted values: floor(sqrt(N)) = 30 bins of 30 rows in the
    # order of the fitted values
    cont <- gee(y ~ z + occ, id = id, data = d, family = binomial, corstr = "exchangeable")
    r <- unname(residuals(cont, type = "pearson"))
    mu <- unname(fitted(cont))
    b <- panel_data_of(cont)$binned
    chunks <- rep(1:30, each = 30)
    expect_identical(b$n, rep(30L, 30))
    expect_equal(b$residual, as.vector(tapply(r[order(mu)], chunks, mean)))
    expect_equal(b$fitted, as.vector(tapply(sort(mu), chunks, mean)))
    expect_equal(b$se, as.vector(tapply(r[order(mu)], chunks, sd)) / sqrt(30))
    # binomial counts: few trials are binned, many keep lowess, as do the
    # continuous and count families
    pan <- fe_panel()
    few <- gee(cbind(succ, trials - succ) ~ x1, id = id, data = pan, family = binomial)
    expect_true(median(pan$trials) <= 5)
    expect_false(is.null(panel_data_of(few)$binned))
    pan$many <- pan$trials + 10
    many <- gee(cbind(succ, many - succ) ~ x1, id = id, data = pan, family = binomial)
    for (f in list(many, fit_ex, gee(count ~ x, id = id, data = bal, family = poisson))) {
        got <- panel_data_of(f)
        expect_null(got$binned)
        s <- stats::lowess(unname(fitted(f)), unname(residuals(f, type = "pearson")))
        expect_equal(got$smooth$residual, s$y)
    }
})

test_that("the cluster scores of the Q-Q panel follow the exchangeable closed form", {
    # with R exchangeable, R^-1 1 = 1 / (1 + (n - 1) alpha), so the score is
    # sum(r_i) / sqrt(n (1 + (n - 1) alpha)) of the standardized residuals
    for (f in list(fit_unb, gee(count ~ x, id = id, data = bal[-(1:2), ],
                                family = poisson, corstr = "exchangeable"))) {
        qq <- pl_draw(plot(f, which = "qq"))$value$qq$points
        a <- f$working.correlation[1, 2]
        r <- residuals(f, type = "pearson") / sqrt(f$scale)
        n <- as.vector(table(f$id)[as.character(unique(f$id))])
        s <- as.vector(tapply(r, factor(f$id, unique(f$id)), sum)) / sqrt(n * (1 + (n - 1) * a))
        expect_equal(qq$score, s, tolerance = 1e-12)
        expect_equal(qq$cluster, as.character(unique(f$id)))
        expect_equal(sort(qq$theoretical), qnorm(ppoints(length(s))))
        expect_identical(order(qq$theoretical), order(qq$score))
    }
})

test_that("under a general working correlation the score uses its inverse", {
    qq <- pl_draw(plot(fit_un, which = 2))$value$qq$points
    R <- fit_un$working.correlation
    r <- residuals(fit_un, type = "pearson") / sqrt(fit_un$scale)
    w <- solve(R, rep(1, 5))
    s <- vapply(split(r, fit_un$id), function(ri) sum(w * ri) / sqrt(sum(w)), 0)
    expect_equal(qq$score, unname(s), tolerance = 1e-12)
})

test_that("bad panels and fits that cannot show a panel are refused with clear messages", {
    one <- data.frame(id = 1:12, x = rnorm(12), y = rnorm(12))
    f1 <- gee(y ~ x, id = id, data = one)
    two <- data.frame(id = rep(1:2, each = 4), x = rnorm(8), y = rnorm(8))
    f2 <- suppressWarnings(gee(y ~ x, id = id, data = two))
    cases <- list(
        list(quote(plot(fit_ex, which = "resid2")),
             "argument 'which' must name or number panels: 1 \"residuals\", 2 \"qq\", 3 \"influence\", 4 \"correlation\"; got \"resid2\""),
        list(quote(plot(fit_ex, which = 5)),
             "argument 'which' must name or number panels: 1 \"residuals\", 2 \"qq\", 3 \"influence\", 4 \"correlation\"; got 5"),
        list(quote(plot(fit_ex, which = 1, id.n = -1)),
             "argument 'id.n' must be a single whole number of at least 0"),
        list(quote(plot(f2, which = "qq")),
             "the \"qq\" panel needs at least 3 clusters; this fit has 2"),
        list(quote(plot(f2, which = "influence")),
             "the \"influence\" panel needs more clusters than coefficients; this fit has 2 clusters and 2 coefficients"),
        list(quote(plot(f1, which = "correlation")),
             "the \"correlation\" panel needs clusters of at least 2 observations; every cluster of this fit has 1"),
        list(quote(plot(f2, which = "correlation")),
             "the \"correlation\" panel needs at least 3 clusters of 2 or more observations; this fit has 2"),
        list(quote(empirical_correlation(f1)),
             "the empirical correlation needs clusters of at least 2 observations; every cluster of this fit has 1"),
        list(quote(semivariogram(f1)),
             "the semivariogram needs clusters of at least 2 observations; every cluster of this fit has 1"),
        list(quote(empirical_correlation(lm(y ~ x, data = one))),
             "empirical_correlation() needs a fit made by gee()"))
    for (case in cases)
        expect_identical(pl_draw(fe_error(eval(case[[1]])))$value, case[[2]],
                         label = deparse(case[[1]]))
    # without 'which', the panels that the fit cannot show are left out
    shown <- names(pl_draw(plot(f1))$value)
    expect_true(all(c("residuals", "qq") %in% shown))
    expect_false("correlation" %in% shown)
})

test_that("plot() hands other packages' fits that carry class \"gee\" on unchanged", {
    g <- glm(y ~ x, data = bal)
    class(g) <- c("geeglm", "gee", class(g))
    got <- pl_draw(plot(g, which = 1))
    expect_null(got$value)
})

test_that("the influence panel shows each cluster's Cook's distance against its leverage", {
    got <- pl_draw(plot(fit_unb, which = "influence"))$value$influence$points
    expect_identical(got$cluster, as.character(unique(fit_unb$id)))
    expect_equal(got$cooks, unname(cooks.distance(fit_unb)))
    # the cluster leverage is the sum of its rows' leverages
    expect_equal(got$leverage, as.vector(tapply(hatvalues(fit_unb),
                                                factor(fit_unb$id, unique(fit_unb$id)), sum)))
    expect_identical(got$size, as.integer(table(fit_unb$id)))
})

test_that("without 'which', a panel that cannot be computed is left out with a message", {
    # cluster 8 alone determines the coefficient of g: no deletion diagnostics
    set.seed(2)
    d <- data.frame(id = rep(1:8, each = 3), x = rnorm(24))
    d$g <- as.numeric(d$id == 8)
    d$y <- d$x + d$g + rnorm(24)
    f <- gee(y ~ x + g, id = id, data = d, corstr = "exchangeable")
    why <- fe_error(influence(f))
    expect_false(is.null(why))
    msgs <- character()
    got <- withCallingHandlers(pl_draw(plot(f))$value, message = function(m) {
        msgs <<- c(msgs, conditionMessage(m))
        invokeRestart("muffleMessage")
    })
    expect_identical(names(got), c("residuals", "qq", "correlation"))
    expect_identical(msgs, sprintf("plot(): the \"influence\" panel is left out: %s\n", why))
    # asked for, the same failure is an error
    expect_identical(pl_draw(fe_error(plot(f, which = "influence")))$value, why)
})
