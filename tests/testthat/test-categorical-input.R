# What gee() refuses or warns about with categorical responses, and the
# binary case of ordinal() and nominal().

small_ordinal <- function() {
    set.seed(3)
    d <- data.frame(id = rep(1:30, each = 3), wave = rep(1:3, 30), x = rnorm(90))
    d$y <- factor(sample(c("lo", "mid", "hi"), 90, TRUE), levels = c("lo", "mid", "hi"),
                  ordered = TRUE)
    d
}

test_that("bad categorical responses and arguments are refused with exact messages", {
    d <- small_ordinal()
    empty <- d
    empty$y <- factor(as.character(d$y), levels = c("lo", "mid", "hi", "top"), ordered = TRUE)
    one <- d
    one$y <- factor(rep("lo", 90), ordered = TRUE)
    numeric_y <- d
    numeric_y$y <- as.numeric(d$y)
    text_y <- d
    text_y$y <- as.character(d$y)
    cases <- list(
        list(quote(gee(y ~ x, id = id, data = empty, family = ordinal())),
             "the response of 'formula' has no observation in category 'top' (of the levels 'lo', 'mid', 'hi', 'top'): a category without observations cannot be estimated; drop it with droplevels() or merge it with another"),
        list(quote(gee(y ~ x, id = id, data = one, family = nominal())),
             "the response of 'formula' has a single category ('lo'): family = nominal() needs at least two"),
        list(quote(gee(y ~ x, id = id, data = numeric_y, family = ordinal())),
             "the response of 'formula' must be an ordered factor for family = ordinal() (a factor is taken in its level order; a logical or 0/1 response is a binary one), not a numeric vector with values other than 0 and 1"),
        list(quote(gee(y ~ x, id = id, data = text_y, family = "nominal")),
             "the response of 'formula' must be a factor for family = nominal() (a logical or 0/1 response is a binary one), not a character vector"),
        list(quote(gee(y ~ x, id = id, data = d, family = ordinal, corstr = "AR-M")),
             "corstr = \"autoregressive\" is not available with family = ordinal(): the association between the observations of a cluster is a global odds ratio, with corstr \"independence\", \"exchangeable\" (one odds ratio), \"unstructured\" (one per pair of waves) or \"fixed\" (the odds ratio given as ordinal(odds.ratio = ))"),
        list(quote(gee(y ~ x, id = id, data = d, family = nominal(), corstr = "fixed")),
             "corstr = \"fixed\" with family = nominal() needs the odds ratio: give it in the family, for example family = nominal(odds.ratio = 2)"),
        list(quote(gee(y ~ x, id = id, data = d, family = ordinal, scale = 2)),
             "argument 'scale' does not apply to family = ordinal(): the scale of a categorical response is 1, its variance the multinomial one"),
        list(quote(gee(y ~ x, id = id, data = d, family = ordinal, corr.matrix = diag(3))),
             "argument 'corr.matrix' does not apply to family = ordinal(): the association is an odds ratio; give a fixed one as ordinal(odds.ratio = ) with corstr = \"fixed\""),
        list(quote(gee(y ~ x + offset(x), id = id, data = d, family = nominal)),
             "an offset is not available with family = nominal(): each category has its own linear predictor; leave the offset out"),
        list(quote(gee(y ~ x, id = id, data = d, family = ordinal,
                       control = gee.control(engine = "compiled"))),
             "gee.control(engine = \"compiled\") cannot fit this model: family = ordinal() is fitted by the general engine only; use engine = \"auto\" or \"general\""),
        list(quote(gee(y ~ x, id = id, data = d, family = ordinal, start = c(1, -1, 0))),
             "argument 'start': its first 2 values are the thresholds (lo|mid, mid|hi) and must increase"),
        list(quote(gee(y ~ x, id = id, data = d, family = ordinal(link = "log"))),
             "argument 'link' of ordinal() must be one of \"logit\", \"probit\", \"cloglog\", \"cauchit\""),
        list(quote(gee(y ~ x, id = id, data = d, family = ordinal(odds.ratio = 0))),
             "argument 'odds.ratio' must be NULL or a single positive number, the global odds ratio between two observations of a cluster (1 is independence)"))
    for (case in cases)
        expect_error(eval(case[[1L]]), case[[2L]], fixed = TRUE, label = deparse(case[[1L]]))
    expect_error(gee.fit(cbind(1, d$x), as.integer(d$y), d$id, family = ordinal()),
                 "family = ordinal() needs the formula interface of gee(), which expands each observation into its category indicators; gee.fit() takes the families of glm()",
                 fixed = TRUE)
    expect_warning(gee(y ~ x, id = id, data = d, family = ordinal(odds.ratio = 2)),
                   "argument 'odds.ratio' of ordinal() is ignored with corstr = \"independence\"; it is used only with corstr = \"fixed\"",
                   fixed = TRUE)
})

test_that("an ordered factor of more than two levels given to binomial warns what is fitted", {
    d <- small_ordinal()
    expect_warning(fit <- gee(y ~ x, id = id, data = d, family = binomial),
                   "the response is an ordered factor with 3 levels: the binomial family fits the first level ('lo') against the rest; for a model of all 3 ordered categories use family = ordinal()",
                   fixed = TRUE)
    expect_equal(unname(fit$y), as.numeric(d$y != "lo"))
    # two levels: the binary model, no warning
    d$y2 <- factor(d$y == "hi", ordered = TRUE)
    expect_silent(gee(y2 ~ x, id = id, data = d, family = binomial))
})

test_that("fitted probabilities that leave (0, 1) and thresholds that cross stop with an explanation", {
    set.seed(9)
    d <- data.frame(id = rep(1:40, each = 2), x = rnorm(80))
    # 'hi' exactly when x > 0.5: the effect grows without bound
    d$y <- factor(ifelse(d$x > 0.5, "hi", "lo"), levels = c("lo", "hi"), ordered = TRUE)
    d$z <- factor(ifelse(d$x > 0.5, "c", sample(c("a", "b"), 80, TRUE)))
    diverging <- "gee: fitted category probabilities came within 1e-10 of 0 or 1 at the current estimates: the estimates are diverging (a category may be predicted perfectly by the covariates); merge sparse categories or simplify the model"
    expect_error(gee(y ~ x, id = id, data = d, family = ordinal(), control = gee.control(maxit = 200)),
                 diverging, fixed = TRUE)
    expect_error(gee(z ~ x, id = id, data = d, family = nominal(), control = gee.control(maxit = 200)),
                 diverging, fixed = TRUE)
    expect_error(gee:::check_thresholds(c(-1, 0.5, 0.25)),
                 "gee: the thresholds of the ordinal model are not increasing at the current estimates (-1, 0.5, 0.25), so some category would have a probability of 0 or less: the iterations have left the model's range; give 'start' values with increasing thresholds, or merge sparse categories",
                 fixed = TRUE)
})

test_that("a binary response under ordinal() or nominal() is the logistic model, with an odds-ratio association on request", {
    d <- small_ordinal()
    d$b <- as.numeric(d$y == "hi")
    glm_fit <- gee(b ~ x, id = id, data = d, family = binomial, control = gee.control(tol = 1e-10))
    ord <- gee(b ~ x, id = id, data = d, family = ordinal(), control = gee.control(tol = 1e-10))
    # logit P(Y <= 0) = zeta - x'beta: zeta is minus the intercept
    expect_identical(names(coef(ord)), c("0|1", "x"))
    expect_equal(unname(coef(ord)), unname(coef(glm_fit)) * c(-1, 1), tolerance = 1e-8)
    nom <- gee(b ~ x, id = id, data = d, family = nominal(), control = gee.control(tol = 1e-10))
    expect_identical(names(coef(nom)), c("1:(Intercept)", "1:x"))
    expect_equal(unname(coef(nom)), unname(coef(glm_fit)), tolerance = 1e-8)
    expect_equal(unname(vcov(nom)), unname(vcov(glm_fit)), tolerance = 1e-8)
    # a logical response is the same binary one
    d$l <- d$b == 1
    expect_equal(coef(gee(l ~ x, id = id, data = d, family = nominal())), coef(nom),
                 tolerance = 1e-8, ignore_attr = TRUE)
    exch <- gee(b ~ x, id = id, data = d, family = ordinal(), corstr = "exchangeable")
    expect_named(exch$association$parameters, "log odds ratio")
    expect_false(isTRUE(all.equal(coef(exch), coef(ord))))
})

test_that("waves repeated in a cluster are named by the data's rows, and pairs of waves without data get no odds ratio", {
    d <- small_ordinal()
    d$wave[2] <- 1
    expect_error(gee(y ~ x, id = id, data = d, family = ordinal(), waves = wave,
                     corstr = "unstructured"),
                 "argument 'waves': cluster '1' has wave 1 in two rows ('1' and '2'); each row of a cluster must have its own wave",
                 fixed = TRUE)
    d$wave[2] <- 2
    # one cluster has a visit at wave 5: the pairs (1, 5) and (3, 5) have
    # one observation pair each, too few for any 2 x 2 table without an
    # empty cell; (2, 4), ... have none
    d$wave[5] <- 5
    fit <- gee(y ~ x, id = id, data = d, family = ordinal(), waves = wave, corstr = "unstructured")
    par <- fit$association$parameters
    expect_identical(names(par)[1:4], c("waves 1 2", "waves 1 3", "waves 1 4", "waves 1 5"))
    expect_true(all(is.finite(par[c("waves 1 2", "waves 1 3", "waves 2 3")])))
    expect_true(all(is.na(par[setdiff(names(par), c("waves 1 2", "waves 1 3", "waves 2 3"))])))
    expect_output(print(summary(fit)), "waves 1 4 +NA +NA")
})

test_that("a nominal odds ratio that gives no valid working covariance stops with an explanation", {
    # one category far more likely than the others in some clusters: one
    # odds ratio for every pair of indicators is then no joint distribution
    set.seed(2)
    K <- 40
    d <- data.frame(id = rep(1:K, each = 4),
                    x = rep(c(-2.6, -1.8, -0.9, 0.1), K) + rnorm(4 * K, 0, 0.2))
    eta <- cbind(0, 1 + d$x, 2.2 + 0.3 * d$x)
    p <- exp(eta) / rowSums(exp(eta))
    d$y <- factor(apply(p, 1, function(pr) sample(c("a", "b", "c"), 1, prob = pr)))
    expect_error(gee(y ~ x, id = id, data = d, family = nominal(), corstr = "exchangeable"),
                 "gee: the working covariance of the indicators of some cluster is not positive definite at the current global odds ratio: one odds ratio for every pair of indicators need not give a joint distribution of the cluster's observations (most often with a nominal response whose categories are far from equally likely); use corstr = \"independence\", or an odds ratio nearer 1 with corstr = \"fixed\"",
                 fixed = TRUE)
    expect_s3_class(gee(y ~ x, id = id, data = d, family = nominal()), "gee_categorical")
})
