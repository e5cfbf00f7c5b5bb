# Every mistake a user can make is refused before the engine is called, with a
# message that names the argument and says how to fix it.

panel <- fe_panel()
small <- data.frame(id = c(1, 1, 2, 2, 3, 3, 3), x = c(0.1, 0.5, 0.2, 0.9, 0.3, 0.4, 0.8),
                    y = c(1.2, 2.1, 0.7, 1.9, 1.1, 1.4, 2.2),
                    k = c(0, 3, 1, 4, 2, 2, 5))
mixed <- small[c(1, 3, 2, 4:7), ]
big_cluster <- data.frame(id = rep(1:2, c(31, 3)), x = seq_len(34) / 34,
                          y = sin(seq_len(34)))
ident3 <- diag(3)
bad_diag <- diag(3)
bad_diag[2, 2] <- 0.9
asym <- diag(3)
asym[1, 2] <- 0.3
not_pd <- matrix(0.9, 3, 3)
not_pd[1, 3] <- not_pd[3, 1] <- -0.9
diag(not_pd) <- 1
with_na <- diag(3)
with_na[1, 2] <- NA

error_cases <- list(
    list(quote(gee(id = id, data = small)),
         "argument 'formula' is missing: give a model formula such as y ~ x"),
    list(quote(gee(42, id = id, data = small)),
         "argument 'formula' must be a model formula such as y ~ x"),
    list(quote(gee(~ x, id = id, data = small)),
         "argument 'formula' has no response: write it as response ~ predictors"),
    list(quote(gee(y ~ 0, id = id, data = small)),
         "argument 'formula' gives a model without coefficients: include an intercept or a covariate"),
    list(quote(gee(y ~ x, data = small)),
         "argument 'id' is missing: give the cluster identifier, for example id = subject"),
    list(quote(gee(y ~ x, id = NULL, data = small)),
         "argument 'id' is NULL: name a variable of 'data' or give a vector with one cluster identifier per row"),
    list(quote(gee(y ~ x, id = subject, data = small)),
         "argument 'id' could not be evaluated: object 'subject' not found"),
    list(quote(gee(y ~ x, id = 1:3, data = small)),
         "argument 'id' has length 3 but the model frame has 7 rows: give one cluster identifier per row"),
    list(quote(gee(y ~ x, id = as.list(small$id), data = small)),
         "argument 'id' must be an atomic vector (numeric, character, factor, ...) with one cluster identifier per row"),
    list(quote(gee(y ~ x, id = cbind(small$id, small$id), data = small)),
         "argument 'id' must be an atomic vector (numeric, character, factor, ...) with one cluster identifier per row"),
    list(quote(gee(y ~ x, id = id, data = mixed)),
         "argument 'id': identifier '1' recurs at row '2' after rows of other clusters (its earlier rows start at row '1'), so the data do not say which rows form a cluster. Choose one reading: clusters = \"runs\" makes every run of adjacent rows with equal identifiers its own cluster (here 5 clusters; right when identifiers start again, for example in each centre), or clusters = \"ids\" makes all rows with equal identifiers one cluster (here 3 clusters; right when the rows of a cluster are spread through the data). An identifier that is unique across the data, such as id = interaction(centre, id), or an 'id' given as several variables in that way, avoids the question"),
    list(quote(gee(y ~ x, id = id, data = small, corstr = "banded")),
         "argument 'corstr' must be one of \"independence\", \"exchangeable\", \"autoregressive\", \"stationary\", \"nonstationary\", \"unstructured\", \"fixed\", \"exponential\", \"nested\", \"pattern\", \"alr\"; got \"banded\""),
    list(quote(gee(y ~ x, id = id, data = small, corstr = 2)),
         "argument 'corstr' must be one of \"independence\", \"exchangeable\", \"autoregressive\", \"stationary\", \"nonstationary\", \"unstructured\", \"fixed\", \"exponential\", \"nested\", \"pattern\", \"alr\""),
    list(quote(gee(y ~ x, id = id, data = small, corstr = "autoregressive", M = 0)),
         "argument 'M' must be a single whole number of at least 1 for corstr = \"autoregressive\""),
    list(quote(gee(y ~ x, id = id, data = small, corstr = "stationary", M = -1)),
         "argument 'M' must be a single whole number of at least 0 for corstr = \"stationary\""),
    list(quote(gee(y ~ x, id = id, data = small, corstr = "nonstationary", M = 1.5)),
         "argument 'M' must be a single whole number of at least 0 for corstr = \"nonstationary\""),
    list(quote(gee(y ~ x, id = id, data = small, corstr = "stationary", M = 2, engine = "compiled")),
         "gee.control(engine = \"compiled\") cannot fit this model: corstr = \"stationary\" with M = 2 needs more than 2 observations in every cluster of the compiled engine, but cluster '1' has 2 (2 of 3 clusters are too small); use engine = \"auto\" or \"general\""),
    list(quote(gee(y ~ x, id = id, data = small, corstr = "autoregressive", M = 2, engine = "compiled")),
         "gee.control(engine = \"compiled\") cannot fit this model: corstr = \"autoregressive\" with M = 2 needs more than 2 observations in every cluster of the compiled engine, but cluster '1' has 2 (2 of 3 clusters are too small); use engine = \"auto\" or \"general\""),
    list(quote(gee(y ~ x, id = id, data = big_cluster, corstr = "AR", engine = "compiled")),
         "gee.control(engine = \"compiled\") cannot fit this model: corstr = \"autoregressive\" allows at most 30 observations per cluster in the compiled engine, but cluster '1' has 31 (1 of 2 clusters are too large); use engine = \"auto\" or \"general\""),
    list(quote(gee(y ~ x, id = id, data = big_cluster, corstr = "stationary", engine = "compiled")),
         "gee.control(engine = \"compiled\") cannot fit this model: corstr = \"stationary\" allows at most 30 observations per cluster in the compiled engine, but cluster '1' has 31 (1 of 2 clusters are too large); use engine = \"auto\" or \"general\""),
    list(quote(gee(y ~ x, id = id, data = small, corstr = "fixed")),
         "argument 'corr.matrix' is required with corstr = \"fixed\": give the working correlation matrix"),
    list(quote(gee(y ~ x, id = id, data = small, corstr = "fixed", corr.matrix = 1:9)),
         "argument 'corr.matrix' must be a square numeric matrix"),
    list(quote(gee(y ~ x, id = id, data = small, corstr = "fixed",
                   corr.matrix = matrix(0, 3, 4))),
         "argument 'corr.matrix' must be a square numeric matrix"),
    list(quote(gee(y ~ x, id = id, data = small, corstr = "fixed", corr.matrix = with_na)),
         "argument 'corr.matrix' must contain only finite values"),
    list(quote(gee(y ~ x, id = id, data = small, corstr = "fixed", corr.matrix = asym)),
         "argument 'corr.matrix' must be symmetric: element [2, 1] is 0 but element [1, 2] is 0.3"),
    list(quote(gee(y ~ x, id = id, data = small, corstr = "fixed", corr.matrix = bad_diag)),
         "argument 'corr.matrix' must have a unit diagonal: element [2, 2] is 0.9"),
    list(quote(gee(y ~ x, id = id, data = small, corstr = "fixed", corr.matrix = diag(2))),
         "argument 'corr.matrix' is 2 x 2 but the largest cluster ('3') has 3 observations: give a matrix at least 3 x 3"),
    list(quote(gee(y ~ x, id = id, data = small, corstr = "fixed", corr.matrix = not_pd)),
         "argument 'corr.matrix' must be positive definite, but its leading 3 x 3 block is not"),
    list(quote(gee(y ~ x, id = id, data = small, family = "nonesuch")),
         "argument 'family' must be a family object (such as binomial()), a family function or the name of one"),
    list(quote(gee(y ~ x, id = id, data = small, family = list(family = "gaussian"))),
         "argument 'family' must be a family object (such as binomial()), a family function or the name of one"),
    list(quote(gee(y ~ x, id = id, data = small, family = structure(
             list(family = "mine", link = "identity", linkinv = identity,
                  mu.eta = function(eta) rep(1, length(eta))), class = "family"))),
         "argument 'family': family 'mine' has no variance function: a GEE needs the family's inverse link (linkinv), its derivative (mu.eta) and its variance function (variance), as the family objects of glm() have"),
    list(quote(gee(y ~ x, id = id, data = small, family = inverse.gaussian, control = gee.control(engine = "compiled"))),
         "gee.control(engine = \"compiled\") cannot fit this model: family 'inverse.gaussian' has a variance function the compiled engine does not have (it has those of gaussian, poisson, binomial and Gamma); use engine = \"auto\" or \"general\""),
    list(quote(gee(y ~ x, id = id, data = small, family = quasi(variance = "mu^3"), control = gee.control(engine = "compiled"))),
         "gee.control(engine = \"compiled\") cannot fit this model: family 'quasi(variance = \"mu^3\")' has a variance function the compiled engine does not have (it has those of gaussian, poisson, binomial and Gamma); use engine = \"auto\" or \"general\""),
    list(quote(gee(k ~ x, id = id, data = small, family = poisson(link = "sqrt"), control = gee.control(engine = "compiled"))),
         "gee.control(engine = \"compiled\") cannot fit this model: link 'sqrt' is not one of the compiled engine's links (identity, log, logit, inverse, probit, cloglog); use engine = \"auto\" or \"general\""),
    list(quote(gee(I(y > 1.5) ~ x, id = id, data = small, family = binomial(link = "cauchit"), control = gee.control(engine = "compiled"))),
         "gee.control(engine = \"compiled\") cannot fit this model: link 'cauchit' is not one of the compiled engine's links (identity, log, logit, inverse, probit, cloglog); use engine = \"auto\" or \"general\""),
    list(quote(gee(k ~ x, id = id, data = small, family = poisson, weights = k + 1, control = gee.control(engine = "compiled"))),
         "gee.control(engine = \"compiled\") cannot fit this model: the compiled engine takes 'weights' only as the numbers of trials of a binomial response, not as prior weights of the poisson family; use engine = \"auto\" or \"general\""),
    list(quote(gee(y ~ x, id = id, data = small, moments = "pairwise", control = gee.control(engine = "compiled"))),
         "gee.control(engine = \"compiled\") cannot fit this model: moments = \"pairwise\" is a moment estimator of the general engine only; use engine = \"auto\" or \"general\""),
    list(quote(gee(y ~ x, id = id, data = small, weights = x - 0.5)),
         "argument 'weights' has 4 negative value(s) (the first in row '1'): prior weights must be finite and non-negative"),
    list(quote(gee(y ~ x, id = id, data = small, weights = ifelse(x > 0.5, NA, 1), na.action = na.pass)),
         "argument 'weights' has 2 missing (NA) value(s) (the first in row '4'): prior weights must be finite and non-negative"),
    list(quote(gee(y ~ x, id = id, data = small, weights = ifelse(x > 0.5, Inf, 1))),
         "argument 'weights' has 2 infinite value(s) (the first in row '4'): prior weights must be finite and non-negative"),
    list(quote(gee(k / 5 ~ x, id = id, data = small, family = binomial, weights = k, control = gee.control(engine = "compiled"))),
         "gee.control(engine = \"compiled\") cannot fit this model: 'weights' has 1 row(s) of weight 0 (the first is row '1'), which the compiled engine cannot leave out; use engine = \"auto\" or \"general\""),
    list(quote(gee(y ~ x, id = id, data = small, control = gee.control(engine = "fast"))),
         "argument 'engine' must be one of \"auto\", \"compiled\", \"general\"; got \"fast\""),
    list(quote(gee(k / 5 ~ x, id = id, data = small, weights = rep(5, 7),
                   family = quasi(link = "inverse", variance = "mu(1-mu)"),
                   control = gee.control(engine = "compiled"))),
         "gee.control(engine = \"compiled\") cannot fit this model: the compiled engine takes one trial per row under the inverse link with a binomial variance; use engine = \"auto\" or \"general\""),
    list(quote(gee(y - 2 ~ x, id = id, data = small, family = poisson)),
         "the response of 'formula' does not suit the poisson family: negative values not allowed for the 'Poisson' family"),
    list(quote(gee(cbind(y, x) ~ x, id = id, data = small)),
         "the response of 'formula' must be a vector; a two-column matrix cbind(successes, failures) suits only the binomial and quasibinomial families, not gaussian"),
    list(quote(gee(cbind(k, 5 - k) ~ x, id = id, data = small,
                   family = quasi(link = "logit", variance = "mu(1-mu)"))),
         "the response of 'formula' must be a vector; a two-column matrix cbind(successes, failures) suits only the binomial and quasibinomial families, not quasi"),
    list(quote(gee(y ~ x + I(2 * x), id = id, data = small)),
         "the model matrix is rank deficient: coefficient(s) 'I(2 * x)' cannot be estimated; remove the corresponding terms from 'formula'"),
    list(quote(gee(y ~ x, id = id, data = small, subset = id == 1)),
         "the model has 2 coefficients but only 2 observations: simplify 'formula' or supply more data"),
    list(quote(gee(y ~ x, id = id, data = small, subset = id > 5)),
         "no observations are left after 'subset' and 'na.action'"),
    list(quote(gee(y ~ x, id = id, data = small, start = c(1, 2, 3))),
         "argument 'start' must hold 2 finite values, one per coefficient ((Intercept), x); it has 3"),
    list(quote(gee(y ~ x, id = id, data = small, start = c(1, NA))),
         "argument 'start' must hold 2 finite values, one per coefficient ((Intercept), x); it has 2"),
    list(quote(gee(y ~ x, id = id, data = small, scale = 0)),
         "argument 'scale' must be NULL (to estimate the scale) or a single positive number (to fix it)"),
    list(quote(gee(y ~ x, id = id, data = small, moments = "median")),
         "argument 'moments' must be one of \"pooled\", \"cluster\", \"pairwise\"; got \"median\""),
    list(quote(gee(y ~ x, id = id, data = small, group.clusters = NA)),
         "argument 'group.clusters' must be TRUE or FALSE"),
    list(quote(gee(y ~ x, id = id, data = small, tol = -1)),
         "argument 'tol' must be a single positive number"),
    list(quote(gee(y ~ x, id = id, data = small, maxit = 2.5)),
         "argument 'maxit' must be a single whole number of at least 1"),
    list(quote(gee(y ~ x, id = id, data = small, trace = "yes")),
         "argument 'trace' must be TRUE or FALSE")
)

test_that("mistakes are refused with messages that name the argument", {
    for (case in error_cases) {
        expect_identical(suppressWarnings(fe_error(eval(case[[1]]))), case[[2]],
                         label = deparse(case[[1]]))
    }
})

test_that("a valid call next to the refused ones fits", {
    # the cases above fail for the stated reason only: these neighbours fit
    expect_s3_class(gee(cbind(k, 5 - k) ~ x, id = id, data = small, family = binomial),
                    "gee")
    expect_s3_class(gee(y ~ x, id = id, data = mixed, group.clusters = TRUE), "gee")
    expect_s3_class(gee(y ~ x, id = id, data = small, corstr = "fixed",
                        corr.matrix = ident3), "gee")
    # (the lag-one correlation of these three clusters is too large for a
    # positive definite stationary matrix: that warning is tested elsewhere)
    expect_s3_class(suppressWarnings(gee(y ~ x, id = id, data = small,
                                         corstr = "stationary", M = 1)),
                    "gee")
    keep30 <- big_cluster[-1, ]
    # two clusters for two coefficients: the few-clusters warning, tested elsewhere
    expect_s3_class(suppressWarnings(gee(y ~ x, id = id, data = keep30, corstr = "AR")),
                    "gee")
})

test_that("the default start values report a failed independence fit", {
    d <- data.frame(id = rep(1:3, each = 2), x = 0:5, y = c(5, 3, 1, 0, 0, 0))
    expect_identical(
        fe_error(gee(y ~ x, id = id, data = d, family = poisson(link = "identity"))),
        "the independence fit that gives the default start values failed (no valid set of coefficients has been found: please supply starting values): supply 'start'")
    fit <- gee(y ~ x, id = id, data = d, family = poisson(link = "identity"),
               start = c(4, -0.5))
    expect_s3_class(fit, "gee")
})

test_that("a correlation matrix for another structure is ignored with a warning", {
    expect_identical(
        fe_warnings(gee(y ~ x, id = id, data = small, corr.matrix = ident3)),
        "argument 'corr.matrix' is ignored with corstr = \"independence\"; it is used only with corstr = \"fixed\"")
})

test_that("errors of the model frame that are not about 'id' pass through", {
    expect_identical(fe_error(gee(y ~ nonesuch, id = id, data = small)),
                     "object 'nonesuch' not found")
})

test_that("methods refuse bad arguments", {
    fit <- gee(y ~ x, id = id, data = small)
    cases <- list(
        list(quote(vcov(fit, type = "sandwich")),
             "argument 'type' must be one of \"robust\", \"naive\", \"MD\", \"KC\", \"FG\", \"DF\", \"jackknife\"; got \"sandwich\""),
        list(quote(confint(fit, level = 95)),
             "argument 'level' must be a single number between 0 and 1"),
        list(quote(confint(fit, parm = "z")),
             "argument 'parm' must name or number coefficients of the fit ((Intercept), x)"),
        list(quote(residuals(fit, type = "partial")),
             "argument 'type' must be one of \"response\", \"pearson\", \"working\", \"deviance\"; got \"partial\""),
        list(quote(predict(fit, type = "terms")),
             "argument 'type' must be one of \"link\", \"response\"; got \"terms\""),
        list(quote(predict(fit, se.fit = "yes")),
             "argument 'se.fit' must be TRUE or FALSE"),
        list(quote(QIC(fit, 3)),
             "every argument of QIC() but 'scale' must be a fit made by gee()"),
        list(quote(anova(fit, 3)),
             "the arguments after the first must be further fits made by gee() to compare"),
        list(quote(anova(gee(y ~ 1, id = id, data = small))),
             "the model has no terms to test: anova() needs a fit with at least one term besides the intercept"),
        list(quote(anova(fit, gee(y ~ I(x^2), id = id, data = small))),
             "models 1 and 2 are not nested: every coefficient of the smaller model must appear in the larger one, which must have more"),
        list(quote(anova(fit, gee(y ~ x + I(x^2), id = id, data = small, subset = -1))),
             "models 1 and 2 are not fitted to the same observations and clusters: fit every model to the same data")
    )
    # the three-coefficient fits of three clusters warn that their sandwich
    # is singular (tested elsewhere); here only the refusals count
    for (case in cases)
        expect_identical(suppressWarnings(fe_error(eval(case[[1]]))), case[[2]],
                         label = deparse(case[[1]]))
})
