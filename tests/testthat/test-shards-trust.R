# Fits over shards that agree with the fit of the rows bound together: the
# levels of factors, identifiers across file formats, what needs the rows,
# terms whose basis depends on the data, and waves, weights, offset and QIC.

# Each data frame of 'parts' saved as an RDS file (or CSV where 'formats'
# says so) in a new folder; returns the file names.
save_parts <- function(parts, formats = rep("rds", length(parts))) {
    dir <- tempfile("trust-")
    dir.create(dir)
    vapply(seq_along(parts), function(j) {
        path <- file.path(dir, sprintf("part-%d.%s", j, formats[j]))
        if (formats[j] == "csv") utils::write.csv(parts[[j]], path, row.names = FALSE)
        else saveRDS(parts[[j]], path)
        path
    }, "")
}

bound_rows <- function(files)
    do.call(rbind, lapply(files, function(f)
        if (grepl("csv$", f)) utils::read.csv(f) else readRDS(f)))

message_of <- function(expr) tryCatch(expr, error = conditionMessage)

# Every warning an expression gives, in order.
warnings_of <- function(expr) {
    seen <- character()
    withCallingHandlers(expr, warning = function(w) {
        seen <<- c(seen, conditionMessage(w))
        invokeRestart("muffleWarning")
    })
    seen
}

# 30 clusters of 4 to 6 rows: a continuous response, a covariate, a
# three-level factor whose reference level is "placebo", and weights.
trust_data <- function(K = 30L, seed = 5L) {
    set.seed(seed)
    sizes <- sample(4:6, K, replace = TRUE)
    id <- rep(seq_len(K), sizes)
    n <- length(id)
    arm <- rep(sample(c("placebo", "drug", "drug+"), K, replace = TRUE), sizes)
    x <- stats::rnorm(n)
    data.frame(id = id, arm = factor(arm, levels = c("placebo", "drug", "drug+")), x = x,
               z = 1 + 0.5 * x + 0.4 * (arm == "drug") + rep(stats::rnorm(K), sizes) +
                   stats::rnorm(n),
               w = stats::runif(n, 0.5, 2))
}

test_that("factor levels of shards saved after droplevels() keep the order rbind() gives", {
    b <- MASS::bacteria
    b$infected <- as.integer(b$y == "y")
    # the first shard holds the placebo and drug arms, the second the drug+ arm:
    # sorted levels would make "drug" the reference
    files <- save_parts(list(droplevels(b[b$trt != "drug+", ]),
                             droplevels(b[b$trt == "drug+", ])))
    over_shards <- gee(infected ~ trt + week, id = ID, data = gee_shards(files),
                       family = binomial, corstr = "exchangeable")
    in_memory <- gee(infected ~ trt + week, id = ID, data = bound_rows(files),
                     family = binomial, corstr = "exchangeable")
    expect_identical(over_shards$xlevels, list(trt = c("placebo", "drug", "drug+")))
    expect_identical(over_shards$xlevels, in_memory$xlevels)
    expect_same_fit(over_shards, in_memory, types = c("robust", "naive"))

    # the first shard declares "drug+" before "drug" without using it, and
    # the second declares "none", which no row uses: the order of rbind(),
    # less the level no shard uses
    d <- trust_data()
    first <- d[d$arm != "drug+", ]
    first$arm <- factor(as.character(first$arm), levels = c("placebo", "drug+", "drug"))
    second <- d[d$arm == "drug+", ]
    second$arm <- factor(as.character(second$arm), levels = c("none", "drug+"))
    files <- save_parts(list(first, second))
    over_shards <- gee(z ~ arm + x, id = id, data = gee_shards(files))
    in_memory <- gee(z ~ arm + x, id = id, data = bound_rows(files))
    expect_identical(over_shards$xlevels, list(arm = c("placebo", "drug+", "drug")))
    expect_identical(over_shards$xlevels, in_memory$xlevels)
    expect_same_fit(over_shards, in_memory, types = c("robust", "naive"))
})

test_that("identifiers are compared as strings across file formats", {
    d <- trust_data()
    first <- d[d$id <= 15, ]
    first$id <- factor(first$id)
    files <- save_parts(list(first, d[d$id > 15, ]), c("rds", "csv"))
    over_shards <- gee(z ~ x, id = id, data = gee_shards(files), corstr = "exchangeable")
    in_memory <- gee(z ~ x, id = id, data = d, corstr = "exchangeable")
    expect_same_fit(over_shards, in_memory, types = c("robust", "naive"))
    # a cluster of the first shard (a factor) again in the second (integers)
    again <- save_parts(list(first, d[d$id >= 15, ]), c("rds", "csv"))
    expect_identical(message_of(gee(z ~ x, id = id, data = gee_shards(again))),
                     sprintf("cluster '15' has rows in shard file '%s' and in shard file '%s': the rows of a cluster must all be in one shard",
                             again[1L], again[2L]))
})

test_that("shards with variables of other kinds are named as the user wrote them", {
    d <- trust_data()
    second <- d[d$id > 15, ]
    second$w <- NA
    files <- save_parts(list(d[d$id <= 15, ], second))
    expect_identical(message_of(gee(z ~ x, id = id, weights = w, data = gee_shards(files))),
                     sprintf("shard file '%s': argument 'weights = w' has all values missing, but is numeric in shard file '%s'",
                             files[2L], files[1L]))
    first <- d[d$id <= 15, ]
    first$x <- NA
    files <- save_parts(list(first, d[d$id > 15, ]))
    expect_identical(message_of(gee(z ~ x, id = id, data = gee_shards(files))),
                     sprintf("shard file '%s': variable 'x' is numeric, but has all values missing in shard file '%s'",
                             files[2L], files[1L]))
    second <- d[d$id > 15, ]
    second$w <- as.character(second$w)
    files <- save_parts(list(d[d$id <= 15, ], second))
    expect_identical(message_of(gee(z ~ x, id = id, weights = w, data = gee_shards(files))),
                     sprintf("shard file '%s': argument 'weights = w' is factor or character, but is numeric in shard file '%s'",
                             files[2L], files[1L]))
    # errors of the model frame name the arguments as written
    files <- save_parts(list(d[d$id <= 15, ], d[d$id > 15, ]))
    cases <- list(
        list(call = quote(gee(z ~ x, id = rep(1, 3), data = gee_shards(files))),
             message = "variable lengths differ (found for 'id = rep(1, 3)')"),
        list(call = quote(gee(z ~ x, id = id, weights = rep(1, 4), data = gee_shards(files))),
             message = "variable lengths differ (found for 'weights = rep(1, 4)')"),
        list(call = quote(gee(z ~ x, id = list(1), data = gee_shards(files))),
             message = "invalid type (list) for variable 'id = list(1)'"))
    for (case in cases)
        expect_identical(message_of(eval(case$call)),
                         sprintf("shard file '%s': %s", files[1L], case$message))
})

test_that("a basis computed from the data is said to come from the first shard", {
    d <- trust_data()
    files <- save_parts(list(d[d$id <= 10, ], d[d$id > 10 & d$id <= 20, ], d[d$id > 20, ]))
    seen <- warnings_of(gee(z ~ splines::ns(x, df = 3) + scale(w) + arm, id = id,
                            data = gee_shards(files)))
    expect_identical(seen, sprintf("the bases of \"splines::ns(x, df = 3)\", \"scale(w)\" depend on the data and are taken from the first shard, '%s', alone, not from the rows of all shards: give their parameters explicitly (such as the knots and Boundary.knots of ns() and bs()), or compute the basis beforehand and store its columns in the shards",
                                   files[1L]))
    seen <- warnings_of(gee(z ~ poly(x, 2), id = id, data = gee_shards(files)))
    expect_identical(seen, sprintf("the basis of \"poly(x, 2)\" depends on the data and is taken from the first shard, '%s', alone, not from the rows of all shards: give its parameters explicitly (such as the knots and Boundary.knots of ns() and bs()), or compute the basis beforehand and store its columns in the shards",
                                   files[1L]))
    # parameters given explicitly are those of every shard: the fit is that
    # of the rows together, without a warning
    explicit <- z ~ splines::ns(x, knots = c(-0.5, 0.5), Boundary.knots = c(-4, 4)) + arm
    seen <- warnings_of(over_shards <- gee(explicit, id = id, data = gee_shards(files)))
    expect_identical(seen, character())
    expect_same_fit(over_shards, gee(explicit, id = id, data = d), types = c("robust", "naive"))
})

test_that("what a fit over shards cannot do says so and how to get it", {
    d <- trust_data()
    files <- save_parts(list(d[d$id <= 15, ], d[d$id > 15, ]))
    fit <- gee(z ~ x + arm, id = id, data = gee_shards(files), corstr = "exchangeable")
    smaller <- gee(z ~ x, id = id, data = gee_shards(files), corstr = "exchangeable")
    score <- "score tests need every cluster's rows at the fit without the tested terms, which a fit over shards does not hold: use test = \"Wald\", or fit the clusters in memory with gee() for score tests"
    cases <- list(
        list(call = quote(drop1(fit, test = "score")), message = score),
        list(call = quote(anova(fit, test = "score")), message = score),
        list(call = quote(anova(smaller, fit, test = "score")), message = score),
        list(call = quote(empirical_correlation(fit)),
             message = "the empirical correlation needs the residuals of every cluster by wave, which a fit over shards does not hold: fit the clusters in memory with gee() (all of them, or a sample of whole clusters) and call empirical_correlation() on that fit"),
        list(call = quote(generics::augment(fit)),
             message = "augment() of a fit over shards needs 'newdata' (a shard's rows, for example): the fit does not hold its rows, and fitted(fit, shard = j) and residuals(fit, shard = j) give their values one shard at a time (1 to 2)"))
    for (case in cases)
        expect_identical(message_of(eval(case$call)), case$message,
                         label = deparse(case$call))
    # Wald tests of terms and of nested fits work
    in_memory <- gee(z ~ x + arm, id = id, data = d, corstr = "exchangeable")
    expect_equal(drop1(fit), drop1(in_memory), tolerance = 1e-8)
    expect_equal(anova(smaller, fit),
                 anova(gee(z ~ x, id = id, data = d, corstr = "exchangeable"), in_memory),
                 tolerance = 1e-8)
})

test_that("compare_structures() fits each structure over the same shards", {
    d <- trust_data()
    files <- save_parts(list(d[d$id <= 15, ], d[d$id > 15, ]))
    structures <- c("independence", "exchangeable", "AR-M")
    over_shards <- compare_structures(gee(z ~ x + arm, id = id, data = gee_shards(files)),
                                      structures, progress = FALSE)
    in_memory <- compare_structures(gee(z ~ x + arm, id = id, data = d), structures,
                                    progress = FALSE)
    expect_equal(as.data.frame(unclass(over_shards)[names(over_shards)]),
                 as.data.frame(unclass(in_memory)[names(in_memory)]), tolerance = 1e-8)
    expect_identical(attr(over_shards, "choice"), attr(in_memory, "choice"))
})

test_that("emmeans of a fit over shards equals that of the fit in memory", {
    skip_if_not_installed("emmeans")
    d <- trust_data()
    d$t <- stats::runif(nrow(d), 1, 2)
    d$count <- stats::rpois(nrow(d), d$t * exp(0.2 + 0.3 * d$x))
    d$visit <- sequence(rle(d$id)$lengths)
    files <- save_parts(list(d[d$id <= 15, ], d[d$id > 15, ]))
    cases <- list(
        list(formula = z ~ x + arm, family = gaussian, means = ~ arm, weights = "equal"),
        list(formula = z ~ x * arm + factor(visit), family = gaussian, means = ~ visit,
             weights = "proportional"),
        list(formula = count ~ log(t + x^2) + arm + offset(log(t)), family = poisson,
             means = ~ arm, weights = "cells"))
    for (case in cases) {
        fits <- list(gee(case$formula, id = id, data = gee_shards(files), family = case$family,
                         corstr = "exchangeable"),
                     gee(case$formula, id = id, data = d, family = case$family,
                         corstr = "exchangeable"))
        means <- lapply(fits, function(fit)
            as.data.frame(emmeans::emmeans(fit, case$means, weights = case$weights)))
        expect_equal(means[[1L]], means[[2L]], tolerance = 1e-8,
                     label = paste(deparse(case$formula), collapse = ""))
    }
    # a character predictor with more values than the fit keeps
    # combinations: 600 in each shard, 1200 together
    set.seed(2)
    d <- data.frame(id = rep(1:300, each = 4), x = stats::rnorm(1200),
                    code = sprintf("c%d", seq_len(1200)))
    d$z <- d$x + stats::rnorm(1200)
    files <- save_parts(list(d[d$id <= 150, ], d[d$id > 150, ]))
    fit <- gee(z ~ x + nchar(code), id = id, data = gee_shards(files))
    expect_identical(message_of(emmeans::emmeans(fit, ~ x)),
                     "emmeans of a fit over shards reads the counts of the combinations of its factors' values, which the fit keeps for at most 1000 combinations, and this fit has more: fit the clusters of interest in memory with gee() for emmeans")
})

test_that("glance() counts the observations nobs() counts", {
    skip_if_not_installed("generics")
    d <- trust_data()
    # rows of weight 0 are no observations
    d$w[d$x < -0.5] <- 0
    files <- save_parts(list(d[d$id <= 15, ], d[d$id > 15, ]))
    for (data in list(gee_shards(files), d)) {
        fit <- gee(z ~ x, id = id, weights = w, data = data)
        expect_identical(generics::glance(fit)$nobs, sum(d$w > 0))
        expect_identical(nobs(fit), sum(d$w > 0))
    }
})

test_that("waves from 0, a first shard at fewer waves, weights and an offset fit and give QIC as in memory", {
    set.seed(8)
    K <- 45L
    # the clusters of the first shard are seen at waves 0 to 3, the others
    # at waves 0 to 7
    waves <- lapply(seq_len(K), function(i)
        if (i <= 15L) sort(sample(0:3, sample(2:4, 1L))) else sort(sample(0:7, sample(3:7, 1L))))
    sizes <- lengths(waves)
    d <- data.frame(id = rep(seq_len(K), sizes), wave = unlist(waves))
    n <- nrow(d)
    d$x <- stats::rnorm(n)
    d$t <- stats::runif(n, 0, 2)
    d$w <- stats::runif(n, 0.5, 3)
    d$z <- 2 + 0.5 * d$x + d$t + rep(stats::rnorm(K), sizes) + stats::rnorm(n, sd = 2)
    files <- save_parts(list(d[d$id <= 15, ], d[d$id > 15 & d$id <= 30, ], d[d$id > 30, ]))
    for (corstr in c("unstructured", "AR-M")) {
        # unstructured warns of clusters of unequal sizes
        fits <- suppressWarnings(lapply(list(gee_shards(files), d), function(data)
            gee(z ~ x, id = id, waves = wave, weights = w, offset = t, data = data,
                family = gaussian, corstr = corstr)))
        expect_lt(max(abs(coef(fits[[1L]]) - coef(fits[[2L]]))), 1e-10)
        expect_equal(fits[[1L]]$working.correlation, fits[[2L]]$working.correlation,
                     tolerance = 1e-8, ignore_attr = TRUE)
        expect_equal(QIC(fits[[1L]]), QIC(fits[[2L]]), tolerance = 1e-8)
    }
})
