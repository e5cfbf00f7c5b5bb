# Reference fits from statsmodels (Python), an independent implementation of
# GEE, for ordinal and nominal responses with a global odds-ratio association
# and for the continuous-time exponential, nested and user-defined
# correlation structures.
#
# Run from the repository root (re-runnable; it rewrites every file):
#   Rscript tools/make-statsmodels-fixtures.R [python]
# python defaults to /usr/bin/python3, which must import statsmodels (Debian's
# python3-statsmodels, 0.13.5 when these files were made; tools/install-deps.sh
# installs it). R makes the data sets below with base R and a fixed seed, plus
# geepack's koch data, and writes them as CSV into
# tests/testthat/fixtures/statsmodels/; tools/statsmodels-fixtures.py then
# fits every model and writes one CSV per fit next to the data, in long form
#   section,row,col,value
# with every number as Python's repr() of the double (it reads back exactly).
# tests/testthat/helper-statsmodels.R reads a fit back as a list.
#
# Every fit: GEE.fit(maxiter = 100, ctol = 1e-8, cov_type = "robust"),
# params_niter = 1, the scale as statsmodels sets it by default (1 for the
# binomial and multinomial families; Pearson X2 / (N - p) for the gaussian).
# Each fit with an association parameter has a twin ("-fixed") with that
# parameter held at a stated value: the model is made with update_dep = False
# and the value is written into cov_struct.dep_params after the model is made
# and before fit(); the twin's own file says so (section "setting", rows
# "dep_fixed" and "dep_fixed_how"). Fixing it at statsmodels' own estimate
# gives back the free fit's coefficients (checked by the Python script), so
# the fixed value is the one the fit uses.
#
# Parameterizations, as found by fitting (test-statsmodels-fixtures.R checks
# the first two against MASS::polr and nnet::multinom):
#
# a, b. OrdinalGEE (ordinal response with levels 1 < ... < K). statsmodels
#   expands each observation into K - 1 binary indicators I(y > k),
#   k = 1..K-1, and fits logit P(Y > k) = a_k + x'b with one intercept per cut
#   point (params named "I(y>k)"-style, first in the order) followed by the
#   covariates. polr's convention is logit P(Y <= k) = zeta_k - x'beta, i.e.
#   logit P(Y > k) = -zeta_k + x'beta, so
#       zeta_k = -a_k,   beta = b,
#   and the covariance maps by the same sign change of the cut-point rows and
#   columns. No intercept column is given to statsmodels (the cut points are
#   the intercepts). GlobalOddsRatio("ordinal") has one parameter, the global
#   odds ratio (on the odds-ratio scale, not its log) of the indicators
#   I(Y_j > k), I(Y_l > k') of two observations of a cluster, common to all
#   pairs of cut points (Heagerty and Zeger 1996; exchangeable).
#   Case a: geepack's koch data, y (1 < 2 < 3) ~ trt + factor(day) (day 3 the
#   reference), clustered by id: the model of geepack's example for koch.
#   Case b: simulated, 4 levels, 300 clusters of 1 to 4 visits (visits
#   missing at random), covariates trt (binary, per cluster) and x
#   (continuous, per visit).
# c. NominalGEE (levels 1..J). statsmodels uses the indicators I(y == j) for
#   j = 1..J-1, i.e. the LAST level is the reference:
#       log P(Y = j) / P(Y = J) = c_j + x'd_j,
#   params ordered by category then covariate (intercept of level 1, slopes of
#   level 1, intercept of level 2, ...). A first-level reference (as
#   nnet::multinom) follows by differences:
#       g_j = c_j - c_1 (j = 2..J-1),  g_J = -c_1,  and the same for slopes;
#   that is a linear map M of the params, and the covariances map as M V M'.
#   The design includes an intercept column (given explicitly).
#   GlobalOddsRatio("nominal"): one odds ratio common to all pairs of
#   categories, of the indicators I(Y_j == c), I(Y_l == c').
# d. Autoregressive(grid = False) with time = the visit times: the working
#   correlation of two visits of a cluster is rho^|t_j - t_l|. Exchangeable and
#   Independence are fitted on the same data. Gaussian, identity link.
# e. Nested() with dep_data = the inner group: statsmodels models the
#   covariance of a cluster as s_1 (the whole cluster) + s_2 (within an inner
#   group) + the residual variance, with dep_params = (s_1, s_2) and scale the
#   residual variance; as correlations, with v = s_1 + s_2 + scale:
#       within an inner group  (s_1 + s_2) / v,   between groups  s_1 / v.
# f. Equivalence(pairs = ...), pairs built from the wave pattern P below:
#   class 0 holds the diagonal (a common variance), class 1 the pairs of
#   adjacent waves, class 2 every other pair. With return_cov = False the
#   working matrix is a correlation matrix, and dep_params is the covariance
#   matrix of the last cluster (statsmodels' choice); the fit's file records
#   the pattern matrix in section "pattern" (0 on the diagonal, which holds
#   variances, not correlations).

fixture_dir <- file.path("tests", "testthat", "fixtures", "statsmodels")
args <- commandArgs(trailingOnly = TRUE)
python <- if (length(args) >= 1L) args[[1L]] else "/usr/bin/python3"
dir.create(fixture_dir, recursive = TRUE, showWarnings = FALSE)

# Numbers are written with 6 significant digits: the CSV is the data set
# (tests read it, they do not regenerate it), so rounding changes nothing.
write_data <- function(d, name) {
    for (v in names(d))
        if (is.double(d[[v]]))
            d[[v]] <- signif(d[[v]], 6)
    utils::write.csv(d, file.path(fixture_dir, paste0(name, ".csv")),
                     row.names = FALSE, quote = FALSE)
    invisible(d)
}

## a. geepack's koch data ---------------------------------------------------
koch <- local({
    e <- new.env()
    utils::data("koch", package = "geepack", envir = e)
    e$koch
})
koch <- koch[order(koch$id, koch$day), ]
write_data(data.frame(id = koch$id, day = koch$day, y = koch$y, trt = koch$trt,
                      day7 = as.integer(koch$day == 7),
                      day10 = as.integer(koch$day == 10),
                      day14 = as.integer(koch$day == 14)),
           "koch")

## b. ordinal, 4 levels, unequal cluster sizes -------------------------------
# Latent y* = 0.8 trt + 0.6 x + b_i + logistic error, b_i ~ N(0, 1), cut at
# (-1, 0.5, 1.8); each of 4 visits is missing with probability 0.25, and a
# cluster keeps at least its first visit.
set.seed(20240611)
ordinal <- local({
    m <- 300L
    rows <- lapply(seq_len(m), function(i) {
        visit <- 1:4
        keep <- runif(4) > 0.25
        keep[1L] <- keep[1L] || !any(keep)
        trt <- as.integer(i %% 2L == 0L)
        x <- round(rnorm(4), 3)
        b <- rnorm(1)
        ystar <- 0.8 * trt + 0.6 * x + b + rlogis(4)
        y <- findInterval(ystar, c(-1, 0.5, 1.8)) + 1L
        data.frame(id = i, visit = visit, y = y, trt = trt, x = x)[keep, ]
    })
    do.call(rbind, rows)
})
write_data(ordinal, "ordinal")

## c. nominal, 3 levels, clusters of 3 or 4 --------------------------------
# Baseline-category logits (level 1 the baseline) with a shared cluster
# effect on each non-baseline logit:
#   log P(2)/P(1) = -0.2 + 0.7 trt - 0.5 x + u_i,
#   log P(3)/P(1) =  0.3 - 0.4 trt + 0.8 x + 0.8 u_i,   u_i ~ N(0, 1).
set.seed(20240612)
nominal <- local({
    m <- 300L
    rows <- lapply(seq_len(m), function(i) {
        n <- sample(3:4, 1L)
        trt <- as.integer(runif(1) < 0.5)
        x <- round(rnorm(n), 3)
        u <- rnorm(1)
        eta2 <- -0.2 + 0.7 * trt - 0.5 * x + u
        eta3 <- 0.3 - 0.4 * trt + 0.8 * x + 0.8 * u
        p <- cbind(1, exp(eta2), exp(eta3))
        p <- p / rowSums(p)
        y <- apply(p, 1L, function(pr) sample.int(3L, 1L, prob = pr))
        data.frame(id = i, y = y, trt = trt, x = x)
    })
    do.call(rbind, rows)
})
write_data(nominal, "nominal")

## d. gaussian, irregular times ----------------------------------------------
# 2 to 6 visits at times t_1 = U(0, 1), t_{k+1} = t_k + U(0.2, 2); errors of
# a stationary Gaussian process with corr(e_j, e_l) = 0.6^|t_j - t_l| (an
# Ornstein-Uhlenbeck process sampled at the visits), sd 1.5.
set.seed(20240613)
ar_times <- local({
    m <- 300L
    rows <- lapply(seq_len(m), function(i) {
        n <- sample(2:6, 1L)
        time <- round(cumsum(c(runif(1), runif(n - 1L, 0.2, 2))), 3)
        e <- numeric(n)
        e[1L] <- rnorm(1)
        for (k in seq_len(n)[-1L]) {
            r <- 0.6^(time[k] - time[k - 1L])
            e[k] <- r * e[k - 1L] + sqrt(1 - r^2) * rnorm(1)
        }
        x <- round(rnorm(n), 3)
        trt <- as.integer(i %% 3L == 0L)
        y <- 1 + 0.5 * trt + 0.3 * x - 0.2 * time + 1.5 * e
        data.frame(id = i, time = time, y = y, trt = trt, x = x)
    })
    do.call(rbind, rows)
})
write_data(ar_times, "ar_times")

## e. gaussian, nested groups ------------------------------------------------
# 100 clusters, each of 2 to 4 inner groups of 2 or 3 rows:
#   y = 2 + 0.5 x + u_i + v_ig + e,  sd(u) = 1, sd(v) = 0.7, sd(e) = 1.
set.seed(20240614)
nested <- local({
    m <- 100L
    rows <- lapply(seq_len(m), function(i) {
        g <- sample(2:4, 1L)
        sizes <- sample(2:3, g, replace = TRUE)
        group <- rep(seq_len(g), sizes)
        n <- length(group)
        x <- round(rnorm(n), 3)
        y <- 2 + 0.5 * x + rnorm(1) + rnorm(g, sd = 0.7)[group] + rnorm(n)
        data.frame(id = i, group = group, y = y, x = x)
    })
    do.call(rbind, rows)
})
write_data(nested, "nested")

## f. gaussian, 4 waves, a user-defined pattern -------------------------------
# 200 clusters over waves 1..4, each wave missing with probability 0.15
# (a cluster keeps at least 2 waves); errors with correlation 0.5 between
# adjacent waves and 0.25 otherwise (a valid correlation matrix), sd 1.2.
set.seed(20240615)
pattern <- matrix(c(0L, 1L, 2L, 2L,
                    1L, 0L, 1L, 2L,
                    2L, 1L, 0L, 1L,
                    2L, 2L, 1L, 0L), 4L, 4L, byrow = TRUE)
waves <- local({
    m <- 200L
    R <- ifelse(pattern == 1L, 0.5, 0.25)
    diag(R) <- 1
    L <- t(chol(R))
    rows <- lapply(seq_len(m), function(i) {
        keep <- runif(4) > 0.15
        if (sum(keep) < 2L)
            keep[1:2] <- TRUE
        x <- round(rnorm(4), 3)
        e <- 1.2 * drop(L %*% rnorm(4))
        wave <- 1:4
        y <- 0.5 + 0.4 * x + 0.1 * wave + e
        data.frame(id = i, wave = wave, y = y, x = x)[keep, ]
    })
    do.call(rbind, rows)
})
write_data(waves, "waves")
utils::write.csv(pattern, file.path(fixture_dir, "waves-pattern.csv"),
                 row.names = FALSE, quote = FALSE)

## fits ---------------------------------------------------------------------
script <- file.path("tools", "statsmodels-fixtures.py")
status <- system2(python, c(script, fixture_dir))
if (status != 0L)
    stop(sprintf("%s %s failed with status %d", python, script, status), call. = FALSE)
