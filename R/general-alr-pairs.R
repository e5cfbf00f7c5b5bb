# The pair covariates of the log odds ratio model of corstr = "alr", given as
# a one-sided formula of pair functions of row variables:
#   same(v)  1 when the two rows of the pair have the same value of v, else 0
#   gap(v)   |v_j - v_k|, v numeric
# and an intercept unless the formula removes it (~ 0 + same(v)). The row
# variables are evaluated like 'time' and 'nest' (in 'data', then in the
# formula's environment), in the model frame, so 'subset' and 'na.action'
# apply to them as to every other variable.

.gee_pair_functions <- c("same", "gap")

# The parsed formula: for each parameter its label, its kind ("intercept",
# "same", "gap"), the expression of its row variable and the name under which
# the variable reaches the blocks ("pair.1", ...; NA for the intercept).
pair_covariates <- function(pairs) {
    form <- tryCatch(stats::as.formula(pairs), error = function(e) NULL)
    if (is.null(form) || length(form) != 2L)
        gee_stop("argument 'pairs' must be a one-sided formula of pair covariates, such as ~ 1 or ~ same(household) + gap(day)")
    tt <- stats::terms(form)
    if (length(attr(tt, "offset")))
        gee_stop("argument 'pairs' cannot hold an offset: write its terms as same(v) or gap(v)")
    labels <- attr(tt, "term.labels")
    exprs <- lapply(labels, function(label) {
        e <- str2lang(label)
        if (!is.call(e) || !is.name(e[[1L]]) ||
            !(as.character(e[[1L]]) %in% .gee_pair_functions) || length(e) != 2L)
            gee_stop(sprintf("argument 'pairs': the term '%s' is not a pair covariate; write same(v) (1 when the two rows share the value of v) or gap(v) (|v_j - v_k| of a numeric v), with v a variable of 'data'",
                             label))
        e
    })
    intercept <- attr(tt, "intercept") == 1L
    if (!intercept && !length(labels))
        gee_stop("argument 'pairs' has no terms: the log odds ratio needs at least an intercept (~ 1)")
    kinds <- vapply(exprs, function(e) as.character(e[[1L]]), "")
    list(label = c(if (intercept) "(Intercept)", labels),
         kind = c(if (intercept) "intercept", kinds),
         expr = c(if (intercept) list(NULL), lapply(exprs, `[[`, 2L)),
         variable = c(if (intercept) NA_character_, sprintf("pair.%d", seq_along(labels))),
         environment = environment(form))
}

# The row variables of the pair covariates, as the extra arguments of the
# model frame (named "pair.1", ...), after checking that every variable they
# name is in 'data' (or, without data, where the formula can see it).
pair_frame_arguments <- function(pairs_model, data) {
    at <- which(!is.na(pairs_model$variable))
    for (t in at) {
        for (v in all.vars(pairs_model$expr[[t]])) {
            known <- if (is.null(data)) exists(v, envir = pairs_model$environment)
                     else v %in% names(data) || exists(v, envir = pairs_model$environment)
            if (!known)
                gee_stop(sprintf("argument 'pairs': the term '%s' refers to '%s', which is not a variable of 'data'",
                                 pairs_model$label[t], v))
        }
    }
    stats::setNames(pairs_model$expr[at], pairs_model$variable[at])
}

# The row variables of the pair covariates from the model frame, as the
# blocks read them: same() compares codes, gap() needs finite numbers.
pair_row_variables <- function(pairs_model, mf) {
    at <- which(!is.na(pairs_model$variable))
    out <- lapply(at, function(t) {
        v <- mf[[sprintf("(%s)", pairs_model$variable[t])]]
        if (pairs_model$kind[t] == "same") {
            if (!is.atomic(v) || !is.null(dim(v)))
                gee_stop(sprintf("argument 'pairs': the variable of '%s' must be a vector, one value per row",
                                 pairs_model$label[t]))
            return(as.double(match(v, unique(v))))
        }
        if (!is.numeric(v) || !is.null(dim(v)) || any(!is.finite(v)))
            gee_stop(sprintf("argument 'pairs': the variable of '%s' must be numeric and finite, one value per row",
                             pairs_model$label[t]))
        as.double(v)
    })
    stats::setNames(out, pairs_model$variable[at])
}
