# The model frame of a fit in memory, as glm() builds it: the formula, the
# cluster identifier and waves evaluated like glm()'s weights, the response
# through the family's own initialization, and the levels of the factors.

# The formula as a two-sided formula, in the caller's environment.
model_formula <- function(formula, env) {
    form <- tryCatch(stats::as.formula(formula, env = env),
                     error = function(e) NULL)
    if (is.null(form))
        gee_stop("argument 'formula' must be a model formula such as y ~ x")
    if (length(form) != 3L)
        gee_stop("argument 'formula' has no response: write it as response ~ predictors")
    form
}

# The cluster identifier, evaluated like glm()'s weights: in 'data' first,
# then in the environment of the formula.
cluster_identifier <- function(expr, data, form) {
    idv <- tryCatch(eval(expr, if (is.null(data)) environment(form) else data,
                         environment(form)),
                    error = function(e)
                        gee_stop(sprintf("argument 'id' could not be evaluated: %s",
                                         conditionMessage(e))))
    check_cluster_id(idv)
    idv
}

# The model frame, as glm() builds it, with the identifier and the waves as
# extra variables; when evaluating it fails, say whether 'id' or 'waves'
# caused it. `extras` are further row variables by name (the pair
# covariates' variables), evaluated like the others.
gee_model_frame <- function(call, form, idv, env, wv = NULL, extras = list()) {
    keep <- match(c("formula", "data", "subset", "weights", "na.action",
                    "offset", "id", "waves", "time", "nest"), names(call), 0L)
    mfcall <- call[c(1L, keep)]
    for (nm in names(extras))
        mfcall[[nm]] <- extras[[nm]]
    mfcall$formula <- form
    mfcall$drop.unused.levels <- TRUE
    mfcall[[1L]] <- quote(stats::model.frame)
    # A standard na.action (na.omit, na.exclude, na.fail, na.pass) leaves a
    # frame without missing values as it is, but na.omit and na.exclude copy
    # every column on the way. So the frame is built with na.pass first, and
    # again with the caller's na.action only when it has missing values.
    if (standard_na_action(call, env)) {
        quick <- mfcall
        quick$na.action <- quote(stats::na.pass)
        mf <- tryCatch(eval(quick, env), error = function(e) NULL)
        if (!is.null(mf) && !any(vapply(mf, function(column)
            is.atomic(column) && anyNA(column), NA))) {
            if (nrow(mf) == 0L)
                gee_stop("no observations are left after 'subset' and 'na.action'")
            return(mf)
        }
    }
    mf <- tryCatch(eval(mfcall, env), error = function(e) {
        plain <- mfcall[c(1L, match(c("formula", "data"), names(mfcall), 0L))]
        plain$na.action <- quote(stats::na.pass)
        frame <- tryCatch(eval(plain, env), error = function(e2) NULL)
        if (!is.null(frame) && NROW(idv) != nrow(frame))
            gee_stop(sprintf("argument 'id' has length %d but the model frame has %d rows: give one cluster identifier per row",
                             NROW(idv), nrow(frame)))
        if (!is.null(frame) && !is.null(wv) && NROW(wv) != nrow(frame))
            gee_stop(sprintf("argument 'waves' has length %d but the model frame has %d rows: give one wave per row",
                             NROW(wv), nrow(frame)))
        stop(e)
    })
    if (nrow(mf) == 0L)
        gee_stop("no observations are left after 'subset' and 'na.action'")
    mf
}

# Whether the model frame's na.action is one of the standard four: the
# na.action argument, or else (as model.frame() takes it) a non-numeric
# "na.action" attribute of the data, or else the option.
standard_na_action <- function(call, env) {
    action <- if ("na.action" %in% names(call)) {
        tryCatch(eval(call$na.action, env), error = function(e) NULL)
    } else {
        if (!is.null(call$data) && !is.name(call$data))
            return(FALSE)
        data <- if (is.null(call$data)) NULL else
            tryCatch(eval(call$data, env), error = function(e) NULL)
        attached <- attr(data, "na.action")
        if (!is.null(attached) && mode(attached) != "numeric")
            return(FALSE)
        getOption("na.action")
    }
    standard <- c("na.omit", "na.exclude", "na.fail", "na.pass")
    if (is.character(action))
        return(length(action) == 1L && action %in% standard)
    if (is.function(action))
        return(any(vapply(standard, function(name)
            identical(action, get(name, envir = asNamespace("stats"))), NA)))
    is.null(action)
}

# The response and the prior weights through the family's own
# initialization, as glm() takes them: a binomial response may be 0/1, a
# factor, cbind(successes, failures) or proportions with the numbers of
# trials as weights; it comes back as proportions with the trials as weights.
model_response <- function(mf, family, start) {
    # model.response() would name every value after its row, in a copy of
    # the response; the fit names the values it returns.
    y <- if (attr(attr(mf, "terms"), "response")) mf[[1L]] else NULL
    if (is.matrix(y) && ncol(y) == 1L)
        dim(y) <- NULL
    if (length(dim(y)) == 1L) {
        nm <- rownames(y)
        dim(y) <- NULL
        if (!is.null(nm))
            names(y) <- nm
    }
    n <- nrow(mf)
    takes_factor <- family$family %in% c("binomial", "quasibinomial")
    if (!(is.numeric(y) || is.logical(y) || (takes_factor && is.factor(y))))
        gee_stop(sprintf("the response of 'formula' must be %s for the %s family, not %s",
                         if (takes_factor) "numeric, logical or a factor" else "numeric or logical",
                         family$family, describe_value(y)))
    if (takes_factor && is.ordered(y) && nlevels(y) > 2L)
        warning(sprintf("the response is an ordered factor with %d levels: the %s family fits the first level ('%s') against the rest; for a model of all %d ordered categories use family = ordinal()",
                        nlevels(y), family$family, levels(y)[1L], nlevels(y)), call. = FALSE)
    weights <- as.vector(stats::model.weights(mf))
    check_weights(weights)
    prior <- if (is.null(weights)) rep.int(1, n) else weights
    init <- new.env(parent = baseenv())
    assign("y", y, init); assign("nobs", n, init); assign("weights", prior, init)
    assign("start", start, init); assign("etastart", NULL, init)
    assign("mustart", NULL, init); assign("family", family, init)
    tryCatch(family_initialize(family, init, binary_response(y)), error = function(e)
        gee_stop(sprintf("the response of 'formula' does not suit the %s family: %s",
                         family$family, conditionMessage(e))))
    y <- get("y", init)
    if (NCOL(y) != 1L || length(y) != n)
        gee_stop(sprintf("the response of 'formula' must be a vector; a two-column matrix cbind(successes, failures) suits only the binomial and quasibinomial families, not %s",
                         family$family))
    list(y = as.double(y), weights = as.double(get("weights", init)),
         mustart = get("mustart", init))
}

# The levels of the factor and character variables of the model frame, as
# .getXlevels() gives them. That function deparses every variable to find
# them, which weighs in a small fit; when no variable is a factor or
# character, its answer is known: NULL without variables, else an empty
# named list.
factor_levels <- function(mt, mf) {
    n_vars <- length(attr(mt, "variables")) - 1L
    vars <- seq_len(n_vars)
    if (attr(mt, "response") > 0)
        vars <- vars[-attr(mt, "response")]
    if (!length(vars))
        return(NULL)
    if (any(vapply(vars, function(j) is.factor(.subset2(mf, j)) || is.character(.subset2(mf, j)), NA)))
        return(stats::.getXlevels(mt, mf))
    stats::setNames(list(), character())
}
