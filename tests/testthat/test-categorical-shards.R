# Ordinal and nominal responses fitted over shards: the same rows in memory
# and in two or three RDS files give the same fit (coefficients, every
# covariance, the association), on socket workers to the bit of the fit in
# this process; the categories of all shards count, and what cannot be done
# over shards is refused in words.

# Small categorical data: K clusters of up to 3 visits, some missed, with a
# cluster effect on the latent scale, a covariate and a group; 'w' prior
# weights with two rows of weight 0.
categorical_shard_data <- function(type = "ordinal", seed = 31, K = 45) {
    set.seed(seed)
    d <- data.frame(id = rep(seq_len(K), each = 3), wave = rep(1:3, K))
    d$x <- round(rnorm(nrow(d)), 3)
    d$g <- rbinom(nrow(d), 1, 0.5)
    u <- rep(rnorm(K, 0, 1), each = 3)
    if (type == "ordinal") {
        lat <- 0.7 * d$x - 0.6 * d$g + u + rlogis(nrow(d))
        d$y <- factor(LETTERS[findInterval(lat, c(-1.2, 0, 1.1)) + 1L], levels = LETTERS[1:4],
                      ordered = TRUE)
    } else {
        eta <- cbind(0, 0.3 + 0.8 * d$x + u / 2, -0.2 - 0.5 * d$x - u / 2)
        p <- exp(eta) / rowSums(exp(eta))
        d$y <- factor(c("a", "b", "c")[apply(p, 1L, function(pr) sample(3L, 1L, prob = pr))])
    }
    d$w <- round(runif(nrow(d), 0.5, 2), 2)
    d$w[c(4L, 20L)] <- 0
    # missed visits
    d[-c(5L, 17L, 18L, 40L, 77L, 101L), ]
}

# The rows written as RDS files, the clusters cut at 'cuts' (ids); returns
# the file names.
write_categorical_shards <- function(d, cuts, dir = tempfile("cat-shards-")) {
    dir.create(dir)
    parts <- split(d, findInterval(d$id, cuts, left.open = TRUE))
    vapply(seq_along(parts), function(j) {
        part <- parts[[j]]
        rownames(part) <- NULL
        path <- file.path(dir, sprintf("part-%d.rds", j))
        saveRDS(part, path)
        path
    }, "")
}

test_that("ordinal and nominal fits over shards equal the fits in memory", {
    cases <- list(
        list(type = "ordinal", family = ordinal(), corstr = "exchangeable", weights = TRUE,
             cuts = c(15, 30)),
        list(type = "nominal", family = nominal(), corstr = "independence", weights = FALSE,
             cuts = 22),
        list(type = "ordinal", family = ordinal("probit"), corstr = "unstructured",
             weights = TRUE, cuts = c(10, 33)),
        # a 0/1 response, the clusters' rows in their order (no waves)
        list(type = "ordinal", family = ordinal("cloglog"), corstr = "exchangeable",
             weights = TRUE, cuts = c(12, 30), binary = TRUE, waves = FALSE))
    for (case in cases) {
        d <- categorical_shard_data(case$type)
        if (isTRUE(case$binary))
            d$y <- as.integer(d$y >= "C")
        files <- write_categorical_shards(d, case$cuts)
        fit <- function(data) {
            args <- list(y ~ x + g, id = quote(id), data = data, family = case$family,
                         corstr = case$corstr)
            if (!isFALSE(case$waves))
                args$waves <- quote(wave)
            if (case$weights)
                args$weights <- quote(w)
            do.call(gee, args)
        }
        memory <- fit(d)
        shards <- fit(gee_shards(files))
        label <- paste(case$type, case$corstr)
        expect_s3_class(shards, c("gee_shard_fit", "gee_categorical", "gee"), exact = TRUE)
        expect_same_fit(shards, memory)
        expect_identical(shards$iter, memory$iter, label = label)
        expect_equal(shards$association, memory$association, tolerance = 1e-8, label = label)
        expect_identical(names(shards$association$parameters),
                         names(memory$association$parameters))
        expect_identical(shards$categorical, memory$categorical, label = label)
        for (field in c("corstr", "variance", "df.residual", "cluster.sizes", "max.cluster.size"))
            expect_equal(shards[[field]], unname(memory[[field]]), label = paste(label, field))
        # what needs the rows, shard by shard: the rows of the second shard
        in_second <- rownames(d)[d$id > case$cuts[1L] & d$id <= c(case$cuts, Inf)[2L]]
        expect_equal(unname(fitted(shards, shard = 2)), unname(fitted(memory)[in_second, ]),
                     tolerance = 1e-8)
        expect_identical(colnames(fitted(shards, shard = 2)), memory$categorical$levels)
        expect_equal(unname(residuals(shards, shard = 2)),
                     unname(memory$residuals[in_second, , drop = FALSE]), tolerance = 1e-8)
        expect_identical(dimnames(residuals(shards, shard = 2))[[2L]],
                         colnames(memory$residuals))
        expect_equal(unname(model.matrix(shards, shard = 2)[, , drop = FALSE]),
                     unname(model.matrix(memory)[in_second, , drop = FALSE]))
        # the tables of summary() are those of the fit in memory
        expect_equal(summary(shards)$coefficients, summary(memory)$coefficients,
                     tolerance = 1e-8)
    }
})

test_that("the start values over shards are those of the fit in memory", {
    # after one iteration the estimates still carry the start values
    for (type in c("ordinal", "nominal")) {
        d <- categorical_shard_data(type, seed = 36)
        files <- write_categorical_shards(d, c(12, 30))
        family <- if (type == "ordinal") ordinal("cloglog") else nominal()
        one_step <- function(data) suppressWarnings(
            gee(y ~ x + g, id = id, data = data, family = family, weights = w, waves = wave,
                corstr = "exchangeable", control = gee.control(maxit = 1)))
        memory <- one_step(d)
        shards <- one_step(gee_shards(files))
        expect_identical(shards$iter, 1L)
        b <- coef(memory)
        expect_lt(max(abs(coef(shards) - b) / pmax(abs(b), 1e-3)), 1e-10, label = type)
    }
})

test_that("predictions, marginal means and QIC of a fit over shards are those of the fit in memory", {
    d <- categorical_shard_data("ordinal", seed = 37)
    d$h <- factor(sample(c("u", "v", "z"), nrow(d), replace = TRUE))
    files <- write_categorical_shards(d, c(15, 30))
    fit <- function(data) gee(y ~ x + h, id = id, data = data, family = ordinal(), weights = w,
                              waves = wave, corstr = "exchangeable")
    memory <- fit(d)
    shards <- fit(gee_shards(files))
    newdata <- d[c(1L, 7L, 60L, 99L), ]
    for (type in c("link", "prob", "cumprob", "class"))
        expect_equal(predict(shards, newdata = newdata, type = type),
                     predict(memory, newdata = newdata, type = type), tolerance = 1e-8,
                     label = type)
    expect_equal(predict(shards, newdata = newdata, type = "prob", se.fit = TRUE),
                 predict(memory, newdata = newdata, type = "prob", se.fit = TRUE),
                 tolerance = 1e-8)
    expect_equal(confint(shards), confint(memory), tolerance = 1e-8)
    # QIC: the multinomial log-likelihood of the observations, their
    # information under independence
    expect_equal(QIC(shards), QIC(memory), tolerance = 1e-8)
    keep <- d$w > 0
    p_obs <- fitted(memory)[cbind(which(keep), as.integer(d$y)[keep])]
    expect_equal(QIC(shards)[["QuasiLik"]], sum(d$w[keep] * log(p_obs)), tolerance = 1e-10)
    skip_if_not_installed("emmeans")
    for (mode in c("latent", "prob", "mean.class"))
        expect_equal(as.data.frame(summary(emmeans::emmeans(shards, ~ h, mode = mode))),
                     as.data.frame(summary(emmeans::emmeans(memory, ~ h, mode = mode))),
                     tolerance = 1e-8, label = mode)
})

test_that("a category first seen in a later shard counts, in the order of the rows together", {
    d <- categorical_shard_data("ordinal", seed = 32)
    # scores 1 to 4, the 4s all in the second shard's clusters
    d$score <- as.integer(d$y)
    d$score[d$score == 4L & d$id <= 20] <- 3L
    files <- write_categorical_shards(d, 20)
    expect_false(4L %in% readRDS(files[1L])$score)
    memory <- gee(ordered(score) ~ x, id = id, data = d, family = ordinal(),
                  corstr = "exchangeable", waves = wave)
    shards <- gee(ordered(score) ~ x, id = id, data = gee_shards(files), family = ordinal(),
                  corstr = "exchangeable", waves = wave)
    expect_identical(shards$categorical$levels, c("1", "2", "3", "4"))
    expect_identical(names(coef(shards)), c("1|2", "2|3", "3|4", "x"))
    expect_same_fit(shards, memory, types = c("robust", "naive"))
    # a factor whose first shard does not declare the level: the same
    d$f <- factor(LETTERS[d$score], levels = LETTERS[1:4], ordered = TRUE)
    parts <- lapply(files, readRDS)
    parts[[1L]]$f <- factor(LETTERS[parts[[1L]]$score], levels = LETTERS[1:3], ordered = TRUE)
    parts[[2L]]$f <- factor(LETTERS[parts[[2L]]$score], levels = LETTERS[1:4], ordered = TRUE)
    for (j in 1:2)
        saveRDS(parts[[j]], files[j])
    by_factor <- gee(f ~ x, id = id, data = gee_shards(files), family = ordinal(),
                     corstr = "exchangeable", waves = wave)
    expect_identical(by_factor$categorical$levels, LETTERS[1:4])
    expect_equal(unname(coef(by_factor)), unname(coef(memory)), tolerance = 1e-10)
})

test_that("a category without observations in any shard is refused by name", {
    d <- categorical_shard_data("ordinal", seed = 33)
    d$y <- factor(as.character(d$y), levels = c(LETTERS[1:4], "E"), ordered = TRUE)
    files <- write_categorical_shards(d, 20)
    message <- "the response of 'formula' has no observation in category 'E' (of the levels 'A', 'B', 'C', 'D', 'E'): a category without observations cannot be estimated; drop it with droplevels() or merge it with another"
    expect_error(gee(y ~ x, id = id, data = d, family = ordinal(), waves = wave), message,
                 fixed = TRUE)
    expect_error(gee(y ~ x, id = id, data = gee_shards(files), family = ordinal(), waves = wave),
                 message, fixed = TRUE)
    # observed only in rows of weight 0: not observed
    d <- categorical_shard_data("ordinal", seed = 33)
    d$w[d$y == "D" & d$id > 20] <- 0
    d$y[d$y == "D" & d$id <= 20] <- "C"
    files <- write_categorical_shards(d, 20)
    expect_error(gee(y ~ x, id = id, data = gee_shards(files), family = ordinal(),
                     weights = w),
                 "the response of 'formula' has no observation in category 'D' (of the levels 'A', 'B', 'C', 'D'): a category without observations cannot be estimated; drop it with droplevels() or merge it with another",
                 fixed = TRUE)
})

test_that("CSV shards hold a categorical response as strings: refused as such, fitted as ordered() of them", {
    d <- categorical_shard_data("ordinal", seed = 39)
    dir <- tempfile("cat-csv-")
    dir.create(dir)
    files <- file.path(dir, c("a.csv", "b.csv"))
    write.csv(d[d$id <= 20, ], files[1L], row.names = FALSE)
    write.csv(d[d$id > 20, ], files[2L], row.names = FALSE)
    expect_error(gee(y ~ x, id = id, data = gee_shards(files), family = ordinal()),
                 sprintf("shard file '%s': the response of 'formula' must be an ordered factor for family = ordinal() (a factor is taken in its level order; a logical or 0/1 response is a binary one), not a character vector",
                         files[1L]), fixed = TRUE)
    shards <- gee(ordered(y, levels = c("A", "B", "C", "D")) ~ x, id = id, waves = wave,
                  data = gee_shards(files), family = ordinal(), corstr = "exchangeable")
    memory <- gee(y ~ x, id = id, waves = wave, data = d, family = ordinal(),
                  corstr = "exchangeable")
    expect_same_fit(shards, memory, types = c("robust", "naive"))
})

test_that("what cannot be done over shards is refused in words", {
    d <- categorical_shard_data("nominal", seed = 34)
    d$t <- runif(nrow(d), 1, 2)
    d$n <- as.integer(d$y) + 2L
    files <- write_categorical_shards(d, 20)
    shards <- gee_shards(files)
    expect_error(gee(y ~ x + offset(log(t)), id = id, data = shards, family = nominal()),
                 "an offset is not available with family = nominal(): each category has its own linear predictor; leave the offset out",
                 fixed = TRUE)
    expect_error(gee(n ~ x, id = id, data = shards, family = nominal()),
                 sprintf("shard file '%s': the response of 'formula' must be a factor for family = nominal() (a logical or 0/1 response is a binary one), not a numeric vector with values other than 0 and 1",
                         files[1L]), fixed = TRUE)
    expect_error(gee(y ~ x, id = id, data = shards, family = nominal(), corstr = "autoregressive"),
                 "corstr = \"autoregressive\" is not available with family = nominal(): the association between the observations of a cluster is a global odds ratio, with corstr \"independence\", \"exchangeable\" (one odds ratio), \"unstructured\" (one per pair of waves) or \"fixed\" (the odds ratio given as nominal(odds.ratio = ))",
                 fixed = TRUE)
    d$wave[2L] <- d$wave[1L]
    repeated <- write_categorical_shards(d, 20)
    expect_error(gee(y ~ x, id = id, data = gee_shards(repeated), family = nominal(), waves = wave),
                 sprintf("shard file '%s': argument 'waves': cluster '1' has wave 1 in two rows ('1' and '2'); each row of a cluster must have its own wave",
                         repeated[1L]), fixed = TRUE)
    fit <- gee(y ~ x, id = id, data = shards, family = nominal())
    expect_error(fitted(fit),
                 "fitted values of a fit over shards are computed one shard at a time: give shard = j (1 to 2), or predict(fit, newdata) for any data",
                 fixed = TRUE)
    expect_error(residuals(fit, type = "pearson", shard = 1),
                 "residuals of type \"pearson\" are not defined for an ordinal or nominal fit over shards, whose residuals are the indicators' I - mu (one column per indicator): use type = \"response\"",
                 fixed = TRUE)
    expect_error(weights(fit, type = "working", shard = 1),
                 "weights of type \"working\" of an ordinal or nominal fit are a matrix per observation (the inverse of the indicators' multinomial covariance), not one weight per row: use type = \"prior\"",
                 fixed = TRUE)
    expect_error(gee(y ~ x, id = id, data = shards, family = ordinal(), start = c(1, 0, 0.5)),
                 "argument 'start': its first 2 values are the thresholds (a|b, b|c) and must increase",
                 fixed = TRUE)
})

test_that("socket workers give the bits of the fit in this process", {
    skip_on_cran()
    skip_on_os("windows")
    d <- categorical_shard_data("ordinal", seed = 35)
    files <- write_categorical_shards(d, c(15, 30))
    cl <- parallel::makePSOCKcluster(2L)
    on.exit(parallel::stopCluster(cl), add = TRUE)
    parallel::clusterCall(cl, function(paths) .libPaths(c(paths, .libPaths())), .libPaths())
    fit <- function(workers) gee(y ~ x + g, id = id, data = gee_shards(files), weights = w,
                                 family = ordinal(), corstr = "exchangeable", waves = wave,
                                 workers = workers)
    sequential <- fit(NULL)
    on_workers <- fit(cl)
    expect_same_bits(on_workers, sequential)
    expect_identical(on_workers$association, sequential$association)
})
