# The modelling function: builds the model frame the way glm() does, takes
# the response in any of its forms (a vector, cbind(successes, failures) or
# proportions with weights) through the family's own initialization, hands the
# design matrix, response and cluster identifier to gee.fit() and makes a
# "gee" object of the result.

gee_stop <- function(...) stop(..., call. = FALSE)

quote_list <- function(x) paste0("\"", x, "\"", collapse = ", ")

# Partial matching of a character choice with a message that names the argument.
match_choice <- function(value, choices, name, aliases = character()) {
    if (!is.character(value) || length(value) != 1L || is.na(value))
        gee_stop(sprintf("argument '%s' must be one of %s", name, quote_list(choices)))
    if (value %in% names(aliases))
        return(aliases[[value]])
    hit <- pmatch(value, choices)
    if (is.na(hit))
        gee_stop(sprintf("argument '%s' must be one of %s; got \"%s\"", name,
                         quote_list(choices), value))
    choices[[hit]]
}

is_flag <- function(value)
    is.logical(value) && length(value) == 1L && !is.na(value)

# Settings of the iterations: the tolerance on the largest relative change of a
# coefficient, the iteration limit, the engine's progress printing, and which
# engine fits: "auto" takes the compiled engine for every fit it can do and
# the general engine (in R) for the others; "compiled" and "general" insist.
gee.control <- function(tol = 1e-6, maxit = 25, trace = FALSE,
                        progress = getOption("gee.progress", interactive()),
                        engine = c("auto", "compiled", "general")) {
    if (!is.numeric(tol) || length(tol) != 1L || !is.finite(tol) || tol <= 0)
        gee_stop("argument 'tol' must be a single positive number")
    if (!is.numeric(maxit) || length(maxit) != 1L || !is.finite(maxit) ||
        maxit < 1 || maxit != round(maxit) || maxit > .Machine$integer.max)
        gee_stop("argument 'maxit' must be a single whole number of at least 1")
    if (!is_flag(trace))
        gee_stop("argument 'trace' must be TRUE or FALSE")
    if (!is_flag(progress))
        gee_stop("argument 'progress' (or option 'gee.progress') must be TRUE or FALSE")
    engine <- if (identical(engine, c("auto", "compiled", "general"))) "auto" else
        match_choice(engine, c("auto", "compiled", "general"), "engine")
    list(tol = as.double(tol), maxit = as.integer(maxit), trace = trace,
         progress = progress, engine = engine)
}

# Resolve a family given as an object, a function or a name. Any family
# with linkinv, mu.eta and variance functions is fitted; `variance` names the
# compiled engine's variance function when the family has one of its four
# (quasi families map by their variance function) and is NA otherwise, and
# `compiled` says whether the compiled engine has both the link and the
# variance.
gee_family <- function(family, env) {
    if (is.character(family)) {
        if (length(family) != 1L)
            gee_stop("argument 'family' must be a family object (such as binomial()), a family function or the name of one")
        family <- get0(family, envir = env, mode = "function")
        if (is.null(family))
            gee_stop("argument 'family' must be a family object (such as binomial()), a family function or the name of one")
    }
    if (is.function(family))
        family <- family()
    if (!inherits(family, "family") || !is.character(family$family) ||
        !is.character(family$link))
        gee_stop("argument 'family' must be a family object (such as binomial()), a family function or the name of one")
    missing_fn <- Filter(function(f) !is.function(family[[f]]),
                         c("linkinv", "mu.eta", "variance"))
    if (length(missing_fn))
        gee_stop(sprintf("argument 'family': family '%s' has no %s function: a GEE needs the family's inverse link (linkinv), its derivative (mu.eta) and its variance function (variance), as the family objects of glm() have",
                         family$family, missing_fn[1L]))
    name <- family$family
    variance <- switch(name,
                       gaussian = "gaussian",
                       poisson = , quasipoisson = "poisson",
                       binomial = , quasibinomial = "binomial",
                       Gamma = "Gamma",
                       quasi = switch(as.character(family$varfun)[1L],
                                      constant = "gaussian", mu = "poisson",
                                      "mu(1-mu)" = "binomial", "mu^2" = "Gamma",
                                      NA_character_),
                       NA_character_)
    list(family = family, variance = variance, link = family$link,
         compiled = !is.na(variance) && family$link %in% names(.gee_links))
}

# What the compiled engine lacks in a family, for the refusal of
# engine = "compiled"; NULL when it has the family.
family_reason <- function(fam) {
    family <- fam$family
    if (is.na(fam$variance)) {
        label <- if (identical(family$family, "quasi"))
            sprintf("quasi(variance = \"%s\")", as.character(family$varfun)[1L])
        else family$family
        return(sprintf("family '%s' has a variance function the compiled engine does not have (it has those of gaussian, poisson, binomial and Gamma)",
                       label))
    }
    if (!(fam$link %in% names(.gee_links)))
        return(sprintf("link '%s' is not one of the compiled engine's links (%s)",
                       fam$link, paste(names(.gee_links), collapse = ", ")))
    NULL
}

# Label of a cluster identifier for messages and names.
id_label <- function(value) as.character(value)

# A refusal of an array that gee.fit() receives: `message` names gee.fit()'s
# argument, `from_formula` says the same in terms of gee()'s formula, for gee()
# to report when the array is one it built. The check is made once, in
# gee.fit(); the words are those of the function the user called.
input_stop <- function(message, from_formula) {
    stop(structure(class = c("gee_input_error", "error", "condition"),
                   list(message = message, call = NULL, from_formula = from_formula)))
}

# What a value is, for messages that refuse it.
describe_value <- function(value) {
    if (is.factor(value))
        "a factor"
    else if (is.character(value))
        if (is.matrix(value)) "a character matrix" else "a character vector"
    else if (!is.null(dim(value)) && (is.numeric(value) || is.logical(value)))
        sprintf("a matrix of %d columns", NCOL(value))
    else
        sprintf("an object of class '%s'", class(value)[1L])
}

check_cluster_id <- function(idv) {
    if (is.null(idv))
        gee_stop("argument 'id' is NULL: name a variable of 'data' or give a vector with one cluster identifier per row")
    if (!is.atomic(idv) || (!is.null(dim(idv)) && NCOL(idv) != 1L))
        gee_stop("argument 'id' must be an atomic vector (numeric, character, factor, ...) with one cluster identifier per row")
}

# Prior weights: finite and non-negative. Each kind of bad value is named
# with its first row.
check_weights <- function(weights) {
    if (is.null(weights))
        return(invisible())
    if (!is.numeric(weights))
        gee_stop(sprintf("argument 'weights' must be a numeric vector of prior weights, not %s",
                         describe_value(weights)))
    first_row <- function(bad) {
        i <- which(bad)[1L]
        if (is.null(names(weights))) as.character(i) else names(weights)[i]
    }
    for (kind in c("missing (NA)", "infinite", "negative")) {
        bad <- switch(kind, "missing (NA)" = is.na(weights),
                      infinite = is.infinite(weights),
                      negative = !is.na(weights) & weights < 0)
        if (any(bad))
            gee_stop(sprintf("argument 'weights' has %d %s value(s) (the first in row '%s'): prior weights must be finite and non-negative",
                             sum(bad), kind, first_row(bad)))
    }
}

# Fit a marginal model by generalized estimating equations.
gee <- function(formula, id, data, family = gaussian, corstr = "independence",
                M = 1, corr.matrix = NULL, scale = NULL,
                moments = c("pooled", "cluster", "pairwise"), weights, subset, na.action,
                start = NULL, offset, control = gee.control(...),
                contrasts = NULL, waves, clusters = c("error", "runs", "ids"),
                group.clusters = FALSE, model = TRUE, x = FALSE, cluster = NULL, ...) {
    call <- match.call()
    env <- parent.frame()
    check_dot_arguments(match.call(expand.dots = FALSE)$...)
    if (missing(formula))
        gee_stop("argument 'formula' is missing: give a model formula such as y ~ x")
    form <- model_formula(formula, env)
    family <- gee_family(family, env)$family
    if (!missing(data) && inherits(data, "gee_shards"))
        return(gee_over_shards(call, env, data, form, family, corstr, M, corr.matrix,
                               scale, moments, start, control, contrasts, clusters,
                               group.clusters, x, cluster))
    if (!is.null(cluster))
        gee_stop("argument 'cluster' applies to data in shards: give data = gee_shards(files)")
    if (!is_flag(model))
        gee_stop("argument 'model' must be TRUE or FALSE")
    if (!is_flag(x))
        gee_stop("argument 'x' must be TRUE or FALSE")
    if (missing(id))
        gee_stop("argument 'id' is missing: give the cluster identifier, for example id = subject")
    idv <- cluster_identifier(call$id, if (missing(data)) NULL else data, form)
    wv <- if (!missing(waves))
        waves_variable(call$waves, if (missing(data)) NULL else data, form)
    id_all <- idv
    data_arg <- if (missing(data)) NULL else data

    mf <- gee_model_frame(call, form, idv, env, wv)
    mt <- attr(mf, "terms")
    idv <- mf[["(id)"]]
    if (!is.null(dim(idv)))
        idv <- as.vector(idv)
    X <- stats::model.matrix(mt, mf, contrasts)
    offset <- as.vector(stats::model.offset(mf))
    if (is.null(offset))
        offset <- rep.int(0, nrow(mf))
    response <- model_response(mf, family, start)
    waves_used <- if (!is.null(wv)) as.vector(mf[["(waves)"]])

    fit <- tryCatch(
        fit_arrays(X, response$y, idv, response$weights, start, offset, family, corstr, M,
                   corr.matrix, scale, moments, control, group.clusters, waves_used,
                   clusters, env, mustart = response$mustart),
        gee_input_error = function(e) gee_stop(e$from_formula),
        gee_wave_gap = function(e) gee_stop(gap_message(e, mf, id_all, wv, data_arg)))
    gee_object(fit, X, mf, call, form, if (model) mf, if (x) X)
}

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
# caused it.
gee_model_frame <- function(call, form, idv, env, wv = NULL) {
    keep <- match(c("formula", "data", "subset", "weights", "na.action",
                    "offset", "id", "waves"), names(call), 0L)
    mfcall <- call[c(1L, keep)]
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
    weights <- as.vector(stats::model.weights(mf))
    check_weights(weights)
    prior <- if (is.null(weights)) rep.int(1, n) else weights
    init <- new.env(parent = baseenv())
    assign("y", y, init); assign("nobs", n, init); assign("weights", prior, init)
    assign("start", start, init); assign("etastart", NULL, init)
    assign("mustart", NULL, init); assign("family", family, init)
    tryCatch(eval(family$initialize, init), error = function(e)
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

# The "gee" object: the fitted list of gee.fit() with what the formula
# interface adds (the terms, the call, the model frame), its fields in a
# fixed order.
gee_object <- function(fit, X, mf, call, form, model_frame, design) {
    mt <- attr(mf, "terms")
    head <- c("coefficients", "naive.cov", "robust.cov", "scale", "scale.fixed",
              "working.correlation", "corstr", "M", "moments", "fitted.values",
              "linear.predictors", "residuals", "y", "prior.weights", "offset",
              "id", "n.clusters", "cluster.sizes", "max.cluster.size", "iter",
              "converged", "cluster.scores", "information", "variance")
    obj <- c(fit[head],
             list(assign = attr(X, "assign")),
             fit[c("rank", "df.residual", "family")],
             list(call = call,
                  formula = form,
                  terms = mt,
                  contrasts = attr(X, "contrasts"),
                  xlevels = factor_levels(mt, mf),
                  na.action = attr(mf, "na.action")),
             fit[c("control", "grouped", "cluster", "waves", "engine.order", "engine",
                   "wave.index")])
    if (!is.null(model_frame))
        obj$model <- model_frame
    if (!is.null(design))
        obj$x <- design
    class(obj) <- "gee"
    attr(obj, "gee.made") <- TRUE
    # sandwich's vcovCL() and its relatives take the clusters from this
    # attribute when none are given, instead of one cluster per row
    attr(obj, "cluster") <- obj$cluster
    obj
}
