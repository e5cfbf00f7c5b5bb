# Fits over shards against the fit of the same rows in memory, the first
# pass's refusals, and what a fit over shards answers without its rows.

test_that("every structure over Parquet shards equals the in-memory fit by either engine", {
    skip_without_nanoparquet()
    fx <- shard_fixture("parquet")
    sh <- gee_shards(fx$files)
    fixed <- matrix(0.2, 7, 7) + diag(0.8, 7)
    cases <- list(
        list(corstr = "independence"),
        list(corstr = "exchangeable"),
        list(corstr = "AR-M", M = 1),
        list(corstr = "stat_M_dep", M = 2),
        list(corstr = "non_stat_M_dep", M = 2),
        list(corstr = "unstructured"),
        list(corstr = "fixed", corr.matrix = fixed))
    for (case in cases) {
        args <- c(list(y ~ x + g, id = quote(id), family = binomial), case)
        over_shards <- suppressWarnings(do.call(gee, c(args, list(data = sh))))
        for (engine in c("compiled", "general")) {
            in_memory <- suppressWarnings(do.call(gee, c(args, list(
                data = fx$data, control = gee.control(engine = engine)))))
            expect_same_fit(over_shards, in_memory)
            expect_equal(QIC(over_shards), QIC(in_memory), tolerance = 1e-8)
        }
    }
})

test_that("RDS and CSV shards give the in-memory fit of their rows", {
    skip_without_nanoparquet()
    for (format in c("rds", "csv")) {
        fx <- shard_fixture(format)
        over_shards <- gee(z ~ x + g, id = id, data = gee_shards(fx$files),
                           corstr = "exchangeable")
        # a CSV file holds 15 significant digits: compare with the rows as read
        rows <- if (format == "csv")
            do.call(rbind, lapply(fx$files, utils::read.csv, stringsAsFactors = FALSE))
        else fx$data
        expect_same_fit(over_shards, gee(z ~ x + g, id = id, data = rows,
                                         corstr = "exchangeable"))
    }
})

test_that("waves with missed visits, weights, an offset and a subset fit as in memory", {
    skip_without_nanoparquet()
    fx <- shard_fixture("parquet")
    sh <- gee_shards(fx$files)
    d <- fx$data
    # a missing covariate in the first shard and in the second
    d$x[c(5L, which(d$shard == 2)[10L])] <- NA
    sh_na <- gee_shards(write_test_shards(d, tempfile(), "parquet"))
    cases <- list(
        list(f = count ~ x + g + offset(log(t)), family = poisson, corstr = "AR-M",
             waves = quote(visit), data = sh, memory = fx$data),
        list(f = z ~ x * g, family = gaussian, corstr = "unstructured",
             waves = quote(visit), weights = quote(w), data = sh, memory = fx$data),
        list(f = count ~ x, family = poisson, corstr = "exchangeable",
             subset = quote(g != "b"), moments = "pairwise", waves = quote(visit),
             data = sh, memory = fx$data),
        list(f = y ~ x + g, family = binomial, corstr = "exchangeable",
             data = sh_na, memory = d),
        # rows of weight 0 are no observations
        list(f = z ~ x, family = gaussian, corstr = "exchangeable",
             weights = quote(w * (x > -1.5)), data = sh, memory = fx$data))
    for (case in cases) {
        args <- case[setdiff(names(case), c("data", "memory", "f"))]
        args <- c(list(case$f, id = quote(id)), args)
        over_shards <- suppressWarnings(do.call(gee, c(args, list(data = case$data))))
        in_memory <- suppressWarnings(do.call(gee, c(args, list(data = case$memory))))
        if (!is.null(case$waves))
            expect_identical(in_memory$engine, "general")
        expect_same_fit(over_shards, in_memory)
    }
})

test_that("a warning raised in every shard is given once", {
    skip_without_nanoparquet()
    fx <- shard_fixture("parquet")
    seen <- character()
    withCallingHandlers(
        # proportions with numbers of trials that make no whole successes
        gee(I(0.25 + y / 2) ~ x, id = id, weights = w, data = gee_shards(fx$files),
            family = binomial),
        warning = function(w) {
            seen <<- c(seen, conditionMessage(w))
            invokeRestart("muffleWarning")
        })
    expect_identical(seen, "non-integer #successes in a binomial glm!")
})

test_that("a factor level absent from some shards keeps its column and its place", {
    skip_without_nanoparquet()
    fx <- shard_fixture("parquet")
    # "c" is absent from the first shard, "d" present only in the last; a
    # first shard alone has neither column
    fit <- gee(z ~ g, id = id, data = gee_shards(fx$files))
    expect_identical(names(coef(fit)), c("(Intercept)", "gb", "gc", "gd"))
    expect_identical(fit$xlevels, list(g = c("a", "b", "c", "d")))
    first <- gee(z ~ g, id = id, data = gee_shards(fx$files[1L]))
    expect_identical(names(coef(first)), c("(Intercept)", "gb"))
    # levels that read as numbers are ordered as numbers, as factor() orders them
    d <- fx$data[fx$data$id <= 400, ]
    d$visit[d$id <= 200] <- d$visit[d$id <= 200] + 8
    d$shard <- ifelse(d$id <= 200, 1, 2)
    files <- write_test_shards(d, tempfile(), "rds")
    fit <- gee(z ~ factor(visit), id = id, data = gee_shards(files))
    expect_identical(fit$xlevels[["factor(visit)"]], as.character(sort(unique(d$visit))))
    expect_same_fit(fit, gee(z ~ factor(visit), id = id, data = d),
                    types = c("robust", "naive"))
})

test_that("a binomial response with one level in a shard takes the levels of all shards", {
    set.seed(3)
    d <- data.frame(id = rep(1:300, each = 3), x = stats::rnorm(900))
    d$resp <- ifelse(stats::runif(900) < stats::plogis(d$x), "yes", "no")
    d$resp[d$id <= 100] <- "yes"
    d$shard <- ceiling(d$id / 100)
    files <- write_test_shards(d, tempfile(), "rds")
    over_shards <- gee(resp ~ x, id = id, data = gee_shards(files), family = binomial)
    d$resp <- factor(d$resp)
    expect_same_fit(over_shards, gee(resp ~ x, id = id, data = d, family = binomial),
                    types = c("robust", "naive", "MD"))
})

test_that("the blocks kept in memory, on disk or rebuilt in every pass give the same bits", {
    skip_without_nanoparquet()
    fx <- shard_fixture("parquet")
    fits <- lapply(c("memory", "disk", "none"), function(keep)
        gee(y ~ x + g, id = id, data = gee_shards(fx$files, keep = keep),
            family = binomial, corstr = "exchangeable"))
    expect_same_bits(fits[[1L]], fits[[2L]])
    expect_same_bits(fits[[1L]], fits[[3L]])
})

test_that("rows are cut into blocks of whole clusters at the multiples of the block size", {
    cuts <- gee:::block_cuts
    # rows 4, 8 and 12 end the blocks in clusters 2, 3 and 4
    expect_identical(cuts(c(3L, 4L, 2L, 5L), 4L),
                     list(first_cluster = c(1L, 3L, 4L), last_cluster = c(2L, 3L, 4L),
                          from = c(1L, 8L, 10L), to = c(7L, 9L, 14L)))
    # a cluster longer than a block is one block; a remainder is the last
    expect_identical(cuts(c(10L, 1L, 1L), 4L),
                     list(first_cluster = c(1L, 2L), last_cluster = c(1L, 3L),
                          from = c(1L, 11L), to = c(10L, 12L)))
    expect_identical(cuts(c(2L, 2L), 4L),
                     list(first_cluster = 1L, last_cluster = 2L, from = 1L, to = 4L))
    expect_identical(cuts(integer(), 4L),
                     list(first_cluster = 1L, last_cluster = 0L, from = 1L, to = 0L))
})

test_that("the fit does not depend on the size of the parts a shard is cut into", {
    skip_without_nanoparquet()
    fx <- shard_fixture("parquet")
    cases <- list(
        list(count ~ x + g, family = poisson, corstr = "AR-M", waves = quote(visit),
             weights = quote(w * (x > -1.5))),
        list(y ~ x, family = binomial, corstr = "unstructured", waves = quote(visit),
             moments = "pairwise"))
    for (case in cases) {
        fit_with <- function(rows)
            do.call(gee, c(case, list(id = quote(id),
                                      data = gee_shards(fx$files, keep = "memory",
                                                        block_rows = rows))))
        # 53 rows: many parts per shard, most with a few clusters of a wave
        # pattern; 1e9 rows: each shard whole
        small <- fit_with(53L)
        whole <- fit_with(1000000000L)
        expect_same_fit(small, whole)
        expect_equal(small$shard.sums, whole$shard.sums, tolerance = 1e-8)
    }
})

test_that("summary, confint, anova, predict and QIC of a fit over shards are those of the in-memory fit", {
    skip_without_nanoparquet()
    fx <- shard_fixture("parquet")
    over_shards <- gee(y ~ x + g, id = id, data = gee_shards(fx$files), family = binomial,
                       corstr = "exchangeable")
    in_memory <- gee(y ~ x + g, id = id, data = fx$data, family = binomial,
                     corstr = "exchangeable")
    expect_equal(summary(over_shards, type = "MD", reference = "t")$coefficients,
                 summary(in_memory, type = "MD", reference = "t")$coefficients, tolerance = 1e-8)
    expect_equal(confint(over_shards, type = "KC"), confint(in_memory, type = "KC"),
                 tolerance = 1e-8)
    expect_equal(anova(over_shards, type = "FG"), anova(in_memory, type = "FG"),
                 tolerance = 1e-8)
    n <- nrow(fx$data)
    newdata <- fx$data[c(1L, n %/% 4L, n - n %/% 200L), ]
    expect_equal(predict(over_shards, newdata, type = "response", se.fit = TRUE),
                 predict(in_memory, newdata, type = "response", se.fit = TRUE),
                 tolerance = 1e-8)
    expect_equal(QIC(over_shards), QIC(in_memory), tolerance = 1e-8)
    expect_output(print(over_shards), sprintf("Observations: %d in %d clusters of size 3 to 7",
                                              n, max(fx$data$id)), fixed = TRUE)
    # values per row, one shard at a time, in the shard's rows
    rows <- which(fx$data$shard == 3)
    expect_equal(fitted(over_shards, shard = 3), unname(fitted(in_memory)[rows]),
                 tolerance = 1e-10, ignore_attr = TRUE)
    expect_equal(residuals(over_shards, type = "pearson", shard = 3),
                 unname(residuals(in_memory, type = "pearson")[rows]), tolerance = 1e-10,
                 ignore_attr = TRUE)
    expect_equal(model.matrix(over_shards, shard = 3), model.matrix(in_memory)[rows, ],
                 ignore_attr = TRUE)
})

test_that("what needs every row stops with a message that says how to get it", {
    skip_without_nanoparquet()
    fx <- shard_fixture("parquet")
    fit <- gee(z ~ x, id = id, data = gee_shards(fx$files))
    per_shard <- "of a fit over shards are computed one shard at a time: give shard = j (1 to 4), or predict(fit, newdata) for any data"
    expect_error(fitted(fit), paste("fitted values", per_shard), fixed = TRUE)
    expect_error(residuals(fit), paste("residuals", per_shard), fixed = TRUE)
    expect_error(model.matrix(fit), paste("model matrices", per_shard), fixed = TRUE)
    expect_error(predict(fit),
                 "predictions of a fit over shards need 'newdata': give predict(fit, newdata), for example with a shard's data, or fitted(fit, shard = j) (1 to 4)",
                 fixed = TRUE)
    deletion <- "cluster-deletion diagnostics need every cluster's rows at once, which a fit over shards does not hold: fit the clusters of interest in memory with gee() for them"
    expect_error(influence(fit), deletion, fixed = TRUE)
    expect_error(cooks.distance(fit), deletion, fixed = TRUE)
    expect_error(plot(fit), "diagnostic plots need every cluster's rows at once, which a fit over shards does not hold: fit the clusters of interest in memory with gee() for them",
                 fixed = TRUE)
    expect_error(fitted(fit, shard = 5),
                 "argument 'shard' must be the number of one of the fit's 4 shards", fixed = TRUE)
    expect_error(vcov(fit, type = "FG", b = 0.5),
                 "type = \"FG\" of a fit over shards is computed with the bound b = 0.75 during the fit; other bounds need a pass over the shards: refit, or use b = 0.75",
                 fixed = TRUE)
})

test_that("a shard that cannot be read, has other columns or repeats a cluster stops naming the files", {
    skip_without_nanoparquet()
    fx <- shard_fixture("parquet")
    dir <- tempfile()
    dir.create(dir)
    broken <- file.path(dir, "broken.parquet")
    writeLines("not a parquet file", broken)
    d <- fx$data[fx$data$shard == 2, setdiff(names(fx$data), "shard")]
    renamed <- file.path(dir, "renamed.rds")
    saveRDS(stats::setNames(d, sub("^x$", "x1", names(d))), renamed)
    # the first five clusters of the second shard, again
    overlap <- file.path(dir, "overlap.rds")
    repeated <- min(fx$data$id[fx$data$shard == 2])
    saveRDS(fx$data[fx$data$id %in% (repeated + 0:4), setdiff(names(fx$data), "shard")], overlap)
    not_frame <- file.path(dir, "vector.rds")
    saveRDS(1:10, not_frame)
    fit_on <- function(files) gee(z ~ x, id = id, data = gee_shards(files))
    read_error <- tryCatch(nanoparquet::read_parquet(broken), error = conditionMessage)
    cases <- list(
        list(files = c(fx$files[1L], broken),
             message = sprintf("shard file '%s' cannot be read as Parquet: %s", broken, read_error)),
        list(files = c(fx$files[1L], renamed),
             message = sprintf("shard file '%s' has other columns than shard file '%s'; it lacks \"x\"; it adds \"x1\"",
                               renamed, fx$files[1L])),
        list(files = c(fx$files[1:2], overlap),
             message = sprintf("cluster '%d' has rows in shard file '%s' and in shard file '%s': the rows of a cluster must all be in one shard",
                               repeated, fx$files[2L], overlap)),
        list(files = c(fx$files[1L], not_frame),
             message = sprintf("shard file '%s' does not hold a data frame but an object of class 'integer'",
                               not_frame)))
    for (case in cases)
        expect_error(fit_on(case$files), case$message, fixed = TRUE)
    # errors within a shard name the file
    expect_error(gee(z ~ x, id = id, data = gee_shards(fx$files[1:2]), waves = rep(1, 3)),
                 sprintf("shard file '%s': ", fx$files[1L]), fixed = TRUE)
    expect_error(gee_shards(file.path(dir, "absent.rds")),
                 sprintf("shard file '%s' does not exist", file.path(dir, "absent.rds")), fixed = TRUE)
    expect_error(gee_shards(c(fx$files[1L], fx$files[1L])),
                 sprintf("shard file '%s' is given twice", fx$files[1L]), fixed = TRUE)
    other <- file.path(dir, "part.txt")
    file.create(other)
    expect_error(gee_shards(other),
                 sprintf("the format of shard file '%s' is not known from its name: give format = \"parquet\", \"rds\" or \"csv\"", other),
                 fixed = TRUE)
    expect_error(gee(z ~ x, id = id, data = fx$data, workers = 1),
                 "argument 'workers' applies to data in shards: give data = gee_shards(files)", fixed = TRUE)
})

test_that("progress reports each pass of a fit over shards", {
    skip_without_nanoparquet()
    fx <- shard_fixture("parquet")
    lines <- character()
    fit <- withCallingHandlers(
        gee(z ~ x, id = id, data = gee_shards(fx$files), corstr = "exchangeable",
            control = gee.control(progress = TRUE)),
        message = function(m) {
            lines <<- c(lines, sub("\\([0-9.]+ s\\)", "(s)", conditionMessage(m)))
            invokeRestart("muffleMessage")
        })
    done <- function(pass) sprintf("gee: %s pass over 4 shards done (s)\n", pass)
    # the start values of a Gaussian fit take two iterations (the second confirms
    # the first), and the design pass runs the first
    expect_identical(lines, c(done("first"), done("design"), done("start values"),
                              rep(c(done("moments"), done("estimating")), fit$iter),
                              done("final"), done("corrections")))
    quiet <- gee(z ~ x, id = id, data = gee_shards(fx$files), corstr = "exchangeable",
                 control = gee.control(progress = FALSE))
    expect_silent(gee(z ~ x, id = id, data = gee_shards(fx$files), corstr = "exchangeable",
                      control = gee.control(progress = FALSE)))
    expect_same_bits(fit, quiet)
})
