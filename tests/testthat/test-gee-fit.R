# gee.fit(), the core behind gee(): on the model matrix, response and
# identifier of a formula it gives gee()'s fit to the bit, and the refusals of
# a design or response that cannot be fitted say what is wrong in the words
# of the function the user called.

panel <- fe_panel()

test_that("gee.fit() on the model matrix equals gee() on the formula, to the bit", {
    d <- panel
    d$x1na <- replace(d$x1, c(5, 40), NA)
    shuffled <- d[c(3, 1, 2, 4:nrow(d)), ]
    wc <- 0.3^abs(outer(1:5, 1:5, "-"))
    cases <- list(
        list(f = yc ~ x1 + grp, family = gaussian(), corstr = "exchangeable"),
        list(f = yc ~ x1 + offset(off), family = gaussian(link = "log"), corstr = "AR", M = 1),
        list(f = ycount ~ x1 + grp, family = poisson(), corstr = "unstructured", scale = 1),
        list(f = ycount ~ x1, family = quasipoisson(), corstr = "nonstationary", M = 2,
             moments = "cluster"),
        list(f = ybin ~ x1 + grp, family = binomial(), corstr = "stationary", M = 1),
        list(f = cbind(succ, trials - succ) ~ x1, family = binomial(link = "log"),
             corstr = "exchangeable", offset = "off"),
        list(f = cbind(succ, trials - succ) ~ x1, family = binomial(link = "identity")),
        list(f = succ / trials ~ x1 + grp, family = binomial(link = "probit"), weights = "trials"),
        list(f = yg ~ x1, family = Gamma(), corstr = "fixed", corr.matrix = wc),
        list(f = yc ~ x1, family = gaussian(), corstr = "exchangeable", data = shuffled,
             group.clusters = TRUE),
        list(f = yc ~ x1na, family = gaussian(), corstr = "exchangeable", na = TRUE)
    )
    for (case in cases) {
        data <- if (is.null(case$data)) d else case$data
        label <- paste(deparse(case$f), case$family$family, case$family$link, case$corstr)
        data$w <- if (is.null(case$weights)) 1 else data[[case$weights]]
        data$o <- if (is.null(case$offset)) 0 else data[[case$offset]]
        opts <- case[intersect(names(case), c("family", "corstr", "M", "corr.matrix",
                                              "scale", "moments", "group.clusters"))]
        # (unstructured and nonstationary fits of unequal clusters warn; the
        # warnings are tested elsewhere)
        formula_fit <- suppressWarnings(
            do.call(gee, c(list(case$f, id = quote(id), data = quote(data),
                                weights = quote(w), offset = quote(o)), opts)))
        # the same fit, its arrays made here: the model frame, the response as
        # proportions with the numbers of trials as weights, the offsets
        mf <- model.frame(case$f, data = data, weights = w, offset = o, id = id)
        X <- model.matrix(case$f, mf)
        y <- model.response(mf)
        trials <- model.weights(mf)
        if (is.matrix(y)) {
            trials <- rowSums(y)
            y <- y[, 1] / trials
        }
        offset <- model.offset(mf)
        core <- suppressWarnings(
            do.call(gee.fit, c(list(X, unname(y), mf[["(id)"]], weights = trials,
                                    offset = offset), opts)))
        for (field in names(core))
            expect_identical(core[[field]], formula_fit[[field]],
                             label = paste(label, field))
        expect_true(all(names(core) %in% names(formula_fit)), label = label)
    }
})

test_that("a non-finite covariate is reported by its column and first row", {
    d <- data.frame(id = c(1, 1, 2, 2, 3, 3, 3), x = c(0.1, 0.5, 0.2, 0.9, 0.3, 0.4, 0.8),
                    y = c(1.2, 2.1, 0.7, 1.9, 1.1, 1.4, 2.2))
    d$xinf <- replace(d$x^2, c(3, 6), c(Inf, -Inf))
    expect_identical(
        fe_error(gee(y ~ x + xinf, id = id, data = d)),
        "the model matrix has 2 non-finite value(s) (NA, NaN or Inf) in column 'xinf' (the first in row '3'): correct the data or remove those rows with 'subset'")
    # a non-finite value made by a term of the formula, under a subset: the
    # row is named as in the data (the fifth row is the fourth one kept)
    expect_identical(
        fe_error(gee(y ~ I(1 / (x - 0.3)), id = id, data = d, subset = x > 0.15)),
        "the model matrix has 1 non-finite value(s) (NA, NaN or Inf) in column 'I(1/(x - 0.3))' (the first in row '5'): correct the data or remove those rows with 'subset'")
    X <- cbind(one = 1, xinf = d$xinf)
    rownames(X) <- letters[1:7]
    expect_identical(
        fe_error(gee.fit(X, d$y, d$id)),
        "argument 'x' has 2 non-finite value(s) (NA, NaN or Inf) in column 'xinf' (the first in row 'c'): correct them or remove those rows")
    # the same rows without the non-finite values fit (three clusters for
    # three coefficients: the few-clusters warning is tested elsewhere)
    expect_s3_class(suppressWarnings(gee(y ~ x + xinf, id = id, data = d,
                                         subset = is.finite(xinf))), "gee")
})

test_that("a response of the wrong type is refused in words that name the family", {
    d <- data.frame(id = c(1, 1, 2, 2, 3, 3, 3), x = c(0.1, 0.5, 0.2, 0.9, 0.3, 0.4, 0.8),
                    y = c(1.2, 2.1, 0.7, 1.9, 1.1, 1.4, 2.2),
                    yes = factor(c("n", "y", "y", "n", "y", "n", "y")))
    d$ych <- as.character(d$y)
    cases <- list(
        list(quote(gee(ych ~ x, id = id, data = d, family = poisson)),
             "the response of 'formula' must be numeric or logical for the poisson family, not a character vector"),
        list(quote(gee(ych ~ x, id = id, data = d)),
             "the response of 'formula' must be numeric or logical for the gaussian family, not a character vector"),
        list(quote(gee(ych ~ x, id = id, data = d, family = binomial)),
             "the response of 'formula' must be numeric, logical or a factor for the binomial family, not a character vector"),
        list(quote(gee(yes ~ x, id = id, data = d, family = Gamma)),
             "the response of 'formula' must be numeric or logical for the Gamma family, not a factor"),
        list(quote(gee(ych ~ x, id = id, data = d, family = quasibinomial)),
             "the response of 'formula' must be numeric, logical or a factor for the quasibinomial family, not a character vector"),
        list(quote(gee.fit(cbind(1, d$x), d$ych, d$id)),
             "argument 'y' must be a numeric or logical vector, not a character vector")
    )
    for (case in cases)
        expect_identical(fe_error(eval(case[[1]])), case[[2]], label = deparse(case[[1]]))
    # a factor suits the binomial family: its first level is failure, as in glm()
    as_factor <- gee(yes ~ x, id = id, data = d, family = binomial)
    as_01 <- gee(I(yes == "y") ~ x, id = id, data = d, family = binomial)
    expect_identical(coef(as_factor), setNames(coef(as_01), names(coef(as_factor))))
})

test_that("refusals of the design name the formula in gee() and 'x' in gee.fit()", {
    d <- data.frame(id = c(1, 1, 2, 2, 3, 3, 3), x = c(0.1, 0.5, 0.2, 0.9, 0.3, 0.4, 0.8),
                    y = c(1.2, 2.1, 0.7, 1.9, 1.1, 1.4, 2.2), k = c(0, 3, 1, 4, 2, 2, 5))
    X <- cbind(a = 1, b = d$x, c = 2 * d$x)
    cases <- list(
        list(quote(gee.fit(X, d$y, d$id)),
             "argument 'x' is rank deficient: coefficient(s) 'c' cannot be estimated; remove the corresponding columns"),
        list(quote(gee.fit(X[1:2, 1:2], d$y[1:2], d$id[1:2])),
             "argument 'x' has 2 columns but only 2 rows: a fit needs more observations than coefficients"),
        list(quote(gee.fit(X[, 1:2], d$y, d$id, weights = c(0, 0, 0, 0, 0, 1, 1))),
             "argument 'weights' leaves 2 row(s) of positive weight, but a fit needs more observations than coefficients (2)"),
        list(quote(gee.fit(X[, 1:2], d$y, d$id, weights = rep(2, 7),
                           control = gee.control(engine = "compiled"))),
             "gee.control(engine = \"compiled\") cannot fit this model: the compiled engine takes 'weights' only as the numbers of trials of a binomial response, not as prior weights of the gaussian family; use engine = \"auto\" or \"general\""),
        list(quote(gee.fit(X[, 1:2], d$y, c(1, 2, 1, 2, 3, 3, 3))),
             "argument 'id': identifier '1' recurs at row '3' after rows of other clusters (its earlier rows start at row '1'), so the data do not say which rows form a cluster. Choose one reading: clusters = \"runs\" makes every run of adjacent rows with equal identifiers its own cluster (here 5 clusters; right when identifiers start again, for example in each centre), or clusters = \"ids\" makes all rows with equal identifiers one cluster (here 3 clusters; right when the rows of a cluster are spread through the data). An identifier that is unique across the data, such as id = interaction(centre, id), or an 'id' given as several variables in that way, avoids the question")
    )
    for (case in cases)
        expect_identical(fe_error(eval(case[[1]])), case[[2]], label = deparse(case[[1]]))
})

test_that("gee.fit() takes the family as an object, a function or a name", {
    x <- cbind(1, panel$x1)
    by_object <- gee.fit(x, panel$ycount, panel$id, family = poisson())
    expect_identical(gee.fit(x, panel$ycount, panel$id, family = poisson), by_object)
    expect_identical(gee.fit(x, panel$ycount, panel$id, family = "poisson"), by_object)
    # a plain matrix and vectors: results without names, in the given row order
    expect_null(names(by_object$coefficients))
    expect_identical(by_object$cluster.sizes, setNames(tabulate(panel$id), 1:30))
})
