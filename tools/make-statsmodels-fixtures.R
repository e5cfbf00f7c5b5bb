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
# Every fit: GEE.fit(maxiter = 500, ctol = 1e-8, cov_type = "robust",
# params_niter = 1), the scale as statsmodels sets it by default (1 for the
# binomial and multinomial families; Pearson X2 / (N - p) for the gaussian).
# The number of iterations is the length of fit_history["params"].
# Each fit with an association parameter has a twin ("-fixed") with that
# parameter held at a stated value: model.update_dep = False and
# model.cov_struct.dep_params = value, both set on the built model before
# fit() (the constructor's update_dep does not reach OrdinalGEE and
# NominalGEE). Held at statsmodels' own estimate, each twin gives back the
# free fit's coefficients (the Python script checks it), so the preset value
# is the one the fit uses. The twin's file says so (settings "dep_fixed",
# "dep_fixed_how"). Nested cannot be held fixed this way (see e).
#
# Parameterizations, as found by fitting (test-statsmodels-fixtures.R checks
# each of them):
#
# a, b. OrdinalGEE (levels 1 < ... < K), with its default structure
#   OrdinalIndependence (the indicators of one observation are correlated as
#   their means imply, those of different observations are not); plain
#   Independence() would treat the indicators as independent binaries, which
#   is not the cumulative-logit likelihood. Each observation becomes K - 1
#   indicators I(y > k), k = 1..K-1, with
#       logit P(Y > k) = a_k + x'b,
#   one intercept per cut point first (named "I(y>k)"), then the covariates;
#   no intercept column is given. polr's logit P(Y <= k) = zeta_k - x'beta
#   is logit P(Y > k) = -zeta_k + x'beta, so
#       zeta_k = -a_k,   beta = b,
#   and the covariances change sign in the rows and columns of the cut
#   points. The independence fits equal polr's to 1e-8, and their naive and
#   robust covariances the inverse expected information and the sandwich of
#   the cumulative-logit scores.
#   GlobalOddsRatio("ordinal"): dep_params is one global odds ratio (the
#   ratio, not its log) of I(Y_j > k), I(Y_l > k') for two observations of a
#   cluster, common to all pairs (j, l) and (k, k') (exchangeable). Its
#   starting value is the crude pooled odds ratio of the data: one 2 x 2
#   table per pair of cut points k <= k', pooling I(Y_j > k), I(Y_l > k')
#   over the pairs j < l of every cluster (in data order), and the exp of
#   the inverse-variance weighted mean (weights 1 / (1/a + 1/b + 1/c + 1/d))
#   of the tables' log odds ratios (4.4447 for koch, 2.0359 for case b,
#   reproduced in R to 1e-9). The fitted value then moves away from it
#   (3.8651, 2.0416): the update uses the fitted marginal means.
#   Case a: geepack's koch data, y (1 < 2 < 3) ~ trt + factor(day), day 3 the
#   reference (day7, day10, day14 are the indicators), clustered by id: the
#   model of geepack's example for koch. Case b: simulated, 4 levels, 300
#   clusters of 1 to 4 visits (visits missing at random), covariates trt
#   (binary, per cluster) and x (continuous, per visit).
# c. NominalGEE (levels 1..J; default structure NominalIndependence) uses
#   I(y == j) for j = 1..J-1: the LAST level is the reference,
#       log P(Y = j) / P(Y = J) = x'd_j,
#   params level by level (names "const[1.0]", "trt[1.0]", ..., the
#   intercept column "const" given explicitly). nnet::multinom's first-level
#   reference follows by g_j = d_j - d_1 (j = 2..J-1), g_J = -d_1: a linear
#   map M of the params, and covariances M V M'.
#   statsmodels 0.13.5 takes d p_j / d beta_j = p_j (1 - p_j) x and drops the
#   cross terms -p_j p_k x, so its nominal estimates solve
#   sum D' V^-1 (y - p) = 0 with that D: they are not the multinomial
#   maximum likelihood (0.02 to 0.06 from multinom here) and converge slowly
#   (173 iterations). "nominal-jacobian-indep" refits with the full Jacobian
#   (a subclass overriding mean_deriv): it equals multinom. With the full
#   Jacobian the global odds-ratio fit alternates between two points and does
#   not converge (also with the odds ratio held fixed), so only statsmodels'
#   own GlobalOddsRatio("nominal") fit is recorded: one odds ratio of
#   I(Y_j == c), I(Y_l == c') common to all pairs.
# d. Autoregressive(grid = False) with time = the visit times, gaussian,
#   identity link. statsmodels 0.13.5 estimates rho from pairs of residuals
#   at their distance in time (scaling the times by 2 turns rho into about
#   sqrt(rho)), but its working matrix is rho^|j - k| with j, k the visits'
#   positions in the cluster, not rho^|t_j - t_k|: the fit is not a
#   continuous-time AR-1 fit, and the test reproduces it with positions.
#   The estimate is the fixed point of a weighted nonlinear least squares
#   over every pair j < k of a cluster, d = t_k - t_j, r the residuals:
#       rho = argmin sum w_jk (r_k - rho^d r_j)^2,  w_jk = 1 / (1 - rho0^(2 d)),
#   rho0 the previous estimate (the variance of r_k given r_j); at the
#   recorded rho this argmin is the recorded rho to 1e-8.
#   Exchangeable and Independence are fitted on the same data.
# e. Nested() with dep_data = the inner group: dep_params = (s_1, s_2), the
#   variances of the cluster effect and of the inner-group effect, and scale
#   the TOTAL variance (residual variance = scale - s_1 - s_2). As
#   correlations:
#       within an inner group  (s_1 + s_2) / scale,   between groups  s_1 / scale.
#   With update_dep = False Nested fails at the first iteration (its working
#   matrix needs values that only its update sets): no fixed twin.
# f. Equivalence(pairs = ...), pairs built from the wave pattern P
#   (waves-pattern.csv, also in the fit's section "pattern"): label 0 holds
#   the diagonal (a common variance), label P[w_a, w_b] a pair of distinct
#   waves (1 adjacent, 2 the others). With return_cov = False, dep_params
#   are correlations by label (label 0 is 1). The indices in pairs are rows of
#   the whole data set.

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
