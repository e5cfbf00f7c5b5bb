# Which rows form a cluster, and the positions of the rows within it.

# Two centres whose patient ids both start at 1; each patient's two rows are
# adjacent. Read by runs there are six patients, read by ids only three.
restart <- local({
    set.seed(11)
    d <- data.frame(centre = rep(c("A", "B"), each = 6), id = rep(rep(1:3, each = 2), 2),
                    x = round(runif(12), 3))
    d$y <- d$x + rep(rnorm(6, sd = 0.3), each = 2) + rnorm(12, sd = 0.3)
    d
})

recurring_message <- function(row, earlier, runs, ids)
    sprintf("argument 'id': identifier '1' recurs at row '%s' after rows of other clusters (its earlier rows start at row '%s'), so the data do not say which rows form a cluster. Choose one reading: clusters = \"runs\" makes every run of adjacent rows with equal identifiers its own cluster (here %d clusters; right when identifiers start again, for example in each centre), or clusters = \"ids\" makes all rows with equal identifiers one cluster (here %d clusters; right when the rows of a cluster are spread through the data). An identifier that is unique across the data, such as id = interaction(centre, id), or an 'id' given as several variables in that way, avoids the question",
            row, earlier, runs, ids)

test_that("restarting ids stop with both readings, and neither is guessed", {
    expect_identical(fe_error(gee(y ~ x, id = id, data = restart, corstr = "exchangeable")),
                     recurring_message("7", "1", 6L, 3L))
    # the same through gee.fit()
    expect_identical(fe_error(gee.fit(cbind(1, restart$x), restart$y, restart$id)),
                     recurring_message("7", "1", 6L, 3L))
})

test_that("clusters = \"runs\" makes each run a cluster, as an interaction id does", {
    runs <- gee(y ~ x, id = id, data = restart, corstr = "exchangeable", clusters = "runs")
    both <- gee(y ~ x, id = interaction(centre, id), data = restart, corstr = "exchangeable")
    expect_identical(runs$n.clusters, 6L)
    expect_identical(unname(runs$cluster.sizes), rep(2L, 6))
    expect_identical(coef(runs), coef(both))
    expect_identical(vcov(runs), vcov(both))
    expect_identical(unname(runs$cluster), rep(1:6, each = 2))
    expect_null(runs$engine.order)
    expect_false(runs$grouped)
    # id given as several variables pasted together reads the same way
    pasted <- gee(y ~ x, id = paste(centre, id), data = restart, corstr = "exchangeable")
    expect_identical(coef(pasted), coef(both))
})

test_that("clusters = \"ids\" joins the rows of each id, keeping their order, results in row order", {
    ids <- gee(y ~ x, id = id, data = restart, corstr = "exchangeable", clusters = "ids")
    expect_identical(ids$n.clusters, 3L)
    expect_identical(unname(ids$cluster.sizes), rep(4L, 3))
    sorted <- restart[order(restart$id, method = "radix"), ]
    ref <- gee(y ~ x, id = id, data = sorted, corstr = "exchangeable")
    expect_equal(coef(ids), coef(ref), tolerance = 1e-12)
    expect_equal(unname(fitted(ids)[rownames(sorted)]), unname(fitted(ref)), tolerance = 1e-12)
    expect_identical(names(fitted(ids)), rownames(restart))
    expect_identical(ids$engine.order, order(restart$id, method = "radix"))
    expect_true(ids$grouped)
    # the older flag means the same
    flag <- gee(y ~ x, id = id, data = restart, corstr = "exchangeable", group.clusters = TRUE)
    expect_identical(coef(flag), coef(ids))
})

test_that("the cluster arguments are checked", {
    cases <- list(
        list(quote(gee(y ~ x, id = id, data = restart, clusters = "pairs")),
             "argument 'clusters' must be one of \"error\", \"runs\", \"ids\"; got \"pairs\""),
        list(quote(gee(y ~ x, id = id, data = restart, clusters = "runs", group.clusters = TRUE)),
             "arguments 'clusters' and 'group.clusters' disagree: group.clusters = TRUE means clusters = \"ids\", but clusters = \"runs\" was given; give only 'clusters'"),
        list(quote(gee(y ~ x, id = id, data = restart, group.clusters = "yes")),
             "argument 'group.clusters' must be TRUE or FALSE")
    )
    for (case in cases)
        expect_identical(fe_error(eval(case[[1]])), case[[2]], label = deparse(case[[1]]))
    # adjacent clusters are read the same under every choice
    ok <- lapply(c("error", "runs", "ids"), function(ch)
        coef(gee(y ~ x, id = interaction(centre, id), data = restart, clusters = ch)))
    expect_identical(ok[[2]], ok[[1]])
    expect_identical(ok[[3]], ok[[1]])
})

test_that("geepack's respiratory data: 111 patients by runs, 56 pooled ids", {
    skip_if_not_installed("geepack")
    data("respiratory", package = "geepack", envir = environment())
    expect_identical(fe_error(gee(outcome ~ treat, id = id, data = respiratory,
                                  family = binomial)),
                     recurring_message("225", "1", 111L, 56L))
    runs <- gee(outcome ~ treat, id = id, data = respiratory, family = binomial,
                corstr = "exchangeable", clusters = "runs")
    ids <- gee(outcome ~ treat, id = id, data = respiratory, family = binomial,
               corstr = "exchangeable", clusters = "ids")
    both <- gee(outcome ~ treat, id = interaction(center, id), data = respiratory,
                family = binomial, corstr = "exchangeable")
    expect_identical(c(runs$n.clusters, ids$n.clusters), c(111L, 56L))
    expect_identical(coef(runs), coef(both))
})

# ---- waves -----------------------------------------------------------------

# Twenty subjects seen at waves 1 to 4, a trend in time and an AR(1)
# dependence.
visits <- local({
    set.seed(5)
    d <- data.frame(id = rep(1:20, each = 4), wave = rep(1:4, 20))
    d$x <- round(rnorm(80), 3)
    e <- as.vector(sapply(1:20, function(i) stats::filter(rnorm(4), 0.4, "recursive")))
    d$y <- 1 + 0.5 * d$x + 0.3 * d$wave + e
    d
})

test_that("waves order the rows of each cluster, and results come back in the caller's order", {
    set.seed(9)
    # rows of each subject kept together, but in a random order within it
    perm <- unlist(lapply(split(seq_len(80), visits$id), function(r) r[sample(4)]))
    shuffled <- visits[perm, ]
    for (corstr in c("autoregressive", "unstructured", "nonstationary", "stationary")) {
        ref <- gee(y ~ x + wave, id = id, data = visits, corstr = corstr, M = 1)
        fit <- gee(y ~ x + wave, id = id, data = shuffled, waves = wave, corstr = corstr, M = 1)
        expect_equal(coef(fit), coef(ref), tolerance = 1e-12, label = corstr)
        expect_equal(fit$working.correlation, ref$working.correlation, tolerance = 1e-12,
                     label = corstr)
        expect_equal(fitted(fit), fitted(ref)[rownames(shuffled)], tolerance = 1e-12)
        expect_equal(residuals(fit, type = "pearson"),
                     residuals(ref, type = "pearson")[rownames(shuffled)], tolerance = 1e-12)
        # without waves the scrambled positions give another, wrong, fit
        wrong <- gee(y ~ x + wave, id = id, data = shuffled, corstr = corstr, M = 1)
        expect_false(isTRUE(all.equal(wrong$working.correlation, ref$working.correlation)))
    }
    fit <- gee(y ~ x + wave, id = id, data = shuffled, waves = wave, corstr = "AR")
    expect_identical(fit$waves, setNames(as.double(shuffled$wave), rownames(shuffled)))
    # engine row i is caller row engine.order[i]: subjects in order, waves 1..4
    expect_identical(shuffled$wave[fit$engine.order], rep(1:4, 20))
    expect_identical(shuffled$id[fit$engine.order], rep(1:20, each = 4))
    expect_null(gee(y ~ x, id = id, data = visits, corstr = "AR")$waves)
    # waves already in order need no reordering
    expect_null(gee(y ~ x, id = id, data = visits, waves = wave, corstr = "AR")$engine.order)
})

test_that("waves reorder a binomial response's trial counts with its rows", {
    set.seed(19)
    d <- visits
    d$trials <- sample(1:9, nrow(d), replace = TRUE)
    d$succ <- rbinom(nrow(d), d$trials, plogis(-0.2 + 0.8 * d$x))
    perm <- unlist(lapply(split(seq_len(80), d$id), function(r) r[sample(4)]))
    shuffled <- d[perm, ]
    for (corstr in c("independence", "exchangeable", "autoregressive")) {
        ref <- gee(cbind(succ, trials - succ) ~ x, id = id, data = d, family = binomial,
                   corstr = corstr, control = fe_tight())
        fit <- gee(cbind(succ, trials - succ) ~ x, id = id, data = shuffled, waves = wave,
                   family = binomial, corstr = corstr, control = fe_tight())
        expect_false(is.null(fit$engine.order))
        expect_equal(coef(fit), coef(ref), tolerance = 1e-10, label = corstr)
        expect_equal(fit$robust.cov, ref$robust.cov, tolerance = 1e-10, label = corstr)
        expect_equal(fit$scale, ref$scale, tolerance = 1e-10, label = corstr)
        expect_equal(fitted(fit), fitted(ref)[rownames(shuffled)], tolerance = 1e-10,
                     label = corstr)
    }
})

test_that("a wave given twice in a cluster is refused", {
    d <- visits
    d$wave[6] <- 1
    expect_identical(fe_error(gee(y ~ x, id = id, data = d, waves = wave)),
                     "argument 'waves': cluster '2' has wave 1 in two rows ('5' and '6'); each row of a cluster must have its own wave")
})

gap_message <- function(cluster, wave, corstr)
    sprintf("gee.control(engine = \"compiled\") cannot fit this model: cluster '%s' has no row for wave %s, and under corstr = \"%s\" the compiled engine reads a row's position in its cluster as its time; use engine = \"auto\" or \"general\"",
            cluster, wave, corstr)

test_that("a missed visit is fitted under the five structures that read positions by the general engine, which the compiled one refuses", {
    missed <- visits[-c(7, 10), ]     # subject 2 misses wave 3, subject 3 wave 2
    fixed4 <- 0.5^abs(outer(1:4, 1:4, "-"))
    for (corstr in c("autoregressive", "stationary", "nonstationary", "unstructured", "fixed")) {
        fit <- suppressWarnings(gee(y ~ x, id = id, data = missed, waves = wave, corstr = corstr,
                                    corr.matrix = if (corstr == "fixed") fixed4))
        expect_identical(fit$engine, "general", label = corstr)
        expect_identical(dim(fit$working.correlation), c(4L, 4L), label = corstr)
        expect_identical(
            fe_error(gee(y ~ x, id = id, data = missed, waves = wave, corstr = corstr,
                         corr.matrix = if (corstr == "fixed") fixed4,
                         control = gee.control(engine = "compiled"))),
            gap_message("2", "3", corstr), label = corstr)
    }
    # the structures that do not read positions stay with the compiled engine
    # and fit as they do without waves
    for (corstr in c("independence", "exchangeable")) {
        fit <- gee(y ~ x, id = id, data = missed, waves = wave, corstr = corstr)
        expect_identical(fit$engine, "compiled")
        plain <- gee(y ~ x, id = id, data = missed, corstr = corstr)
        expect_equal(coef(fit), coef(plain), tolerance = 1e-12, label = corstr)
        expect_equal(fit$working.correlation, plain$working.correlation, tolerance = 1e-12)
        expect_identical(unname(fit$cluster.sizes[2:3]), c(3L, 3L))
        expect_identical(fit$waves, setNames(as.double(missed$wave), rownames(missed)))
    }
})

test_that("a late first visit is a gap for the position structures but not for the lag ones", {
    late <- visits[-1, ]     # subject 1 is seen at waves 2, 3, 4
    ar <- gee(y ~ x, id = id, data = late, waves = wave, corstr = "AR")
    expect_identical(ar$engine, "compiled")
    # a lag structure reads only the differences of the positions, which the
    # late start leaves as they are: the fit without waves is the same
    plain <- gee(y ~ x, id = id, data = late, corstr = "AR")
    expect_equal(coef(ar), coef(plain), tolerance = 1e-12)
    expect_equal(ar$working.correlation, plain$working.correlation, tolerance = 1e-12)
    expect_identical(unname(ar$cluster.sizes[1]), 3L)
    un <- suppressWarnings(gee(y ~ x, id = id, data = late, waves = wave, corstr = "unstructured"))
    expect_identical(un$engine, "general")
    expect_identical(fe_error(gee(y ~ x, id = id, data = late, waves = wave,
                                  corstr = "unstructured", control = list(engine = "compiled"))),
                     gap_message("1", "1", "unstructured"))
    # dropping out early leaves no gap
    dropout <- visits[-c(79, 80), ]
    un <- suppressWarnings(gee(y ~ x, id = id, data = dropout, waves = wave,
                               corstr = "unstructured"))
    expect_identical(un$engine, "compiled")
    plain <- suppressWarnings(gee(y ~ x, id = id, data = dropout, corstr = "unstructured"))
    expect_equal(coef(un), coef(plain), tolerance = 1e-12)
    expect_equal(un$working.correlation, plain$working.correlation, tolerance = 1e-12)
    expect_identical(unname(un$cluster.sizes[20]), 2L)
    expect_identical(dim(un$working.correlation), c(4L, 4L))
})

test_that("a row removed by na.action counts as a gap, and the compiled engine's refusal says so", {
    d <- visits
    d$x[10] <- NA      # subject 3, wave 2
    expect_identical(gee(y ~ x, id = id, data = d, waves = wave, corstr = "AR")$engine, "general")
    expect_identical(fe_error(gee(y ~ x, id = id, data = d, waves = wave, corstr = "AR",
                                  control = list(engine = "compiled"))),
                     paste0(gap_message("3", "2", "autoregressive"),
                            ". Its row for wave 2 (row '10') was removed by 'na.action' for a missing value: a removed row leaves a gap like a missed visit"))
    # a missing wave removes its row too
    d <- visits
    d$wave[10] <- NA
    expect_identical(fe_error(gee(y ~ x, id = id, data = d, waves = wave, corstr = "AR",
                                  control = list(engine = "compiled"))),
                     gap_message("3", "2", "autoregressive"))
    # under exchangeable the fit goes on, with results padded under na.exclude
    d <- visits
    d$x[10] <- NA
    fit <- gee(y ~ x, id = id, data = d, waves = wave, corstr = "exchangeable",
               na.action = na.exclude)
    expect_length(fitted(fit), 80L)
    expect_true(is.na(fitted(fit)[10]))
    expect_length(fit$waves, 79L)
    # a missing wave drops its row from a model frame rebuilt from the call
    d <- visits
    d$wave[10] <- NA
    lean <- gee(y ~ x, id = id, data = d, waves = wave, corstr = "exchangeable",
                model = FALSE)
    expect_identical(nrow(model.matrix(lean)), 79L)
    expect_length(predict(lean, se.fit = TRUE)$se.fit, 79L)
})

test_that("waves are evaluated in data like id and checked", {
    cases <- list(
        list(quote(gee(y ~ x, id = id, data = visits, waves = visit)),
             "argument 'waves' could not be evaluated: object 'visit' not found"),
        list(quote(gee(y ~ x, id = id, data = visits, waves = NULL)),
             "argument 'waves' is NULL: name a variable of 'data' or give a vector with the visit index of each row"),
        list(quote(gee(y ~ x, id = id, data = visits, waves = factor(wave))),
             "argument 'waves' must be a numeric vector of whole numbers, the visit index of each row (1, 2, ...), not a factor"),
        list(quote(gee(y ~ x, id = id, data = visits, waves = 1:4)),
             "argument 'waves' has length 4 but the model frame has 80 rows: give one wave per row"),
        list(quote(gee(y ~ x, id = id, data = visits, waves = wave / 2)),
             "argument 'waves' must contain whole numbers only, the visit index of each row (1, 2, ...); no NA, NaN, Inf or fractions"),
        list(quote(gee.fit(cbind(1, visits$x), visits$y, visits$id, waves = 1:3)),
             "argument 'waves' must have one value per row (80); it has 3")
    )
    for (case in cases)
        expect_identical(fe_error(eval(case[[1]])), case[[2]], label = deparse(case[[1]]))
    # a vector outside data works as well
    w <- visits$wave
    expect_identical(coef(gee(y ~ x, id = id, data = visits, waves = w, corstr = "AR")),
                     coef(gee(y ~ x, id = id, data = visits, corstr = "AR")))
})
