# Tables and tests of categorical fits (ordinal() and nominal()).
#
# Terms: the thresholds of an ordinal model are no term (they stand for the
# intercept, as in MASS::polr); each effect column belongs to its term, and
# in a nominal model each of the C - 1 coefficients "level:column" of a
# column belongs to the column's term, so a term is tested jointly over the
# categories.

# The fit with the coefficients' terms in 'assign', which the term tests of
# "gee" fits read.
with_coefficient_terms <- function(object) {
    object$assign <- categorical_assign(object)
    object
}

anova.gee_categorical <- function(object, ..., test = c("Wald", "score"), type = "robust",
                                  reference = "normal") {
    if (!is_gee_fit(object))
        return(NextMethod())
    test <- match_choice(test[1L], c("Wald", "score"), "test")
    dots <- list(...)
    if (test == "Wald") {
        if (length(dots))
            return(anova.gee(object, ..., type = type, reference = reference))
        return(anova.gee(with_coefficient_terms(object), type = type, reference = reference))
    }
    type <- match_vcov_type(type)
    reference <- match_reference(reference)
    if (length(dots)) {
        if (!all(vapply(dots, inherits, NA, "gee_categorical")))
            gee_stop("the arguments after the first must be further categorical fits made by gee() to compare")
        return(categorical_score_models(c(list(object), dots), type, reference))
    }
    labels <- attr(object$terms, "term.labels")
    if (!length(labels))
        gee_stop("the model has no terms to test: anova() needs a fit with at least one term besides the thresholds or intercepts")
    categorical_score_terms(object, labels, type, reference,
                            sprintf("%s score tests: each term against the model without it\n",
                                    capitalize(.gee_vcov_labels[[type]])))
}

drop1.gee_categorical <- function(object, scope, test = c("Wald", "score"), type = "robust",
                                  reference = "normal", ...) {
    if (!is_gee_fit(object))
        return(NextMethod())
    test <- match_choice(test[1L], c("Wald", "score"), "test")
    if (test == "Wald")
        return(drop1.gee(with_coefficient_terms(object), scope, type = type,
                         reference = reference, ...))
    type <- match_vcov_type(type)
    reference <- match_reference(reference)
    labels <- attr(object$terms, "term.labels")
    if (missing(scope)) {
        scope <- stats::drop.scope(object$terms)
    } else {
        if (!is.character(scope))
            scope <- attr(stats::terms(stats::update.formula(stats::formula(object$terms), scope)),
                          "term.labels")
        unknown <- setdiff(scope, labels)
        if (length(unknown))
            gee_stop(sprintf("argument 'scope' names term(s) not in the model: %s",
                             paste0("'", unknown, "'", collapse = ", ")))
    }
    if (!length(scope))
        gee_stop("the model has no terms to drop: drop1() needs a fit with at least one term besides the thresholds or intercepts")
    categorical_score_terms(object, scope, type, reference,
                            sprintf("Single term deletions: %s score tests, each term against the model without it\n",
                                    .gee_vcov_labels[[type]]))
}

# broom's tables. Ordinal: one row per coefficient, with coef.type
# "intercept" for the thresholds and "coefficient" for the effects (as
# broom's tidy of polr); nominal: y.level and term (the column) for each
# coefficient "level:column" (as broom's tidy of multinom).
tidy.gee_categorical <- function(x, conf.int = FALSE, conf.level = 0.95, exponentiate = FALSE,
                                 type = "robust", reference = "normal", ...) {
    if (!is_gee_fit(x))
        return(NextMethod())
    out <- as.data.frame(tidy.gee(x, conf.int = conf.int, conf.level = conf.level,
                                  exponentiate = exponentiate, type = type,
                                  reference = reference))
    shape <- categorical_shape(x)
    if (shape$type == "ordinal") {
        out$coef.type <- rep(c("intercept", "coefficient"),
                             c(shape$n.thresholds, nrow(out) - shape$n.thresholds))
    } else {
        p <- nrow(out) / (shape$C - 1L)
        out <- cbind(data.frame(y.level = rep(shape$levels[-1L], each = p),
                                stringsAsFactors = FALSE),
                     out)
        out$term <- rep(colnames(x$x) %||% substring(out$term[seq_len(p)],
                                                     nchar(shape$levels[2L]) + 2L),
                        shape$C - 1L)
    }
    as_tidy_table(out)
}

glance.gee_categorical <- function(x, ...) {
    if (!is_gee_fit(x))
        return(NextMethod())
    out <- as.data.frame(glance.gee(x))
    shape <- categorical_shape(x)
    out$scale <- NULL
    out$n.categories <- shape$C
    as_tidy_table(out)
}

# broom's augment(): the rows (the model frame, the data given or newdata)
# with the most probable category (.fitted, type.predict = "class") or each
# category's probability (.fitted.<level>, with .se.fit.<level> when se_fit
# is TRUE, type.predict = "prob").
augment.gee_categorical <- function(x, data = NULL, newdata = NULL,
                                    type.predict = c("class", "prob"), se_fit = FALSE,
                                    type = "robust", ...) {
    if (!is_gee_fit(x))
        return(NextMethod())
    type.predict <- match_choice(type.predict[1L], c("class", "prob"), "type.predict")
    if (!is_flag(se_fit))
        gee_stop("argument 'se_fit' must be TRUE or FALSE")
    if (se_fit && type.predict == "class")
        gee_stop("se_fit = TRUE needs type.predict = \"prob\": the most probable category has no standard error")
    n <- nrow(x$fitted.values)
    if (!is.null(newdata)) {
        out <- newdata
        p <- stats::predict(x, newdata, type = type.predict, se.fit = se_fit, vcov.type = type)
    } else {
        out <- augment_rows(x, data, n)
        p <- stats::predict(x, type = type.predict, se.fit = se_fit, vcov.type = type,
                            na.action = stats::na.omit)
        # predict() pads the rows that na.exclude removed; these rows have none
        unpad <- function(v) {
            if (NROW(v) == n)
                return(v)
            if (is.matrix(v)) v[-as.integer(x$na.action), , drop = FALSE]
            else v[-as.integer(x$na.action)]
        }
        p <- if (se_fit) lapply(p, unpad) else unpad(p)
    }
    if (type.predict == "class") {
        out$.fitted <- unname(p)
    } else {
        fit <- if (se_fit) p$fit else p
        for (k in colnames(fit))
            out[[paste0(".fitted.", k)]] <- unname(fit[, k])
        if (se_fit)
            for (k in colnames(fit))
                out[[paste0(".se.fit.", k)]] <- unname(p$se.fit[, k])
    }
    as_tidy_table(out)
}
