# Support for emmeans (estimated marginal means). emmeans builds a reference
# grid from two methods: recover_data() returns the data the model was fitted
# to, and emm_basis() returns, for the grid's rows, the model matrix X, the
# coefficients b and their covariance V; a marginal mean is then a linear
# function L X b with variance L X V X' L'.
#
# emmeans ships methods for the class "gee" written for another package's
# fits. The ones here replace them for this package's fits and hand any other
# "gee" object to emmeans' own methods, so that those fits are treated as
# before.
#
# The covariance is the fit's robust one by default; vcov.method names any
# type vcov() accepts ("naive", corrected sandwiches), or gives a function of
# the fit or a matrix. reference = "t" gives the grid K - p degrees of
# freedom (K clusters, p coefficients); the default "normal" gives infinite
# ones, as the package's own summary uses.

# The covariance asked for by a 'vcov.method' argument: a type name for
# vcov(), a function of the fit, or a matrix. The names emmeans uses for the
# variance fields of the other package's fits are taken as synonyms.
gee_requested_vcov <- function(fit, method) {
    if (is.function(method))
        return(as.matrix(method(fit)))
    if (is.matrix(method))
        return(method)
    if (is.character(method) && length(method) == 1L &&
        method %in% c("robust.variance", "naive.variance"))
        method <- sub(".variance", "", method, fixed = TRUE)
    stats::vcov(fit, type = method)
}

# What emmeans does with a "gee" object this package did not make. emmeans'
# generics look for a method of the object's classes by name, preferring a
# method from another package for its first two classes, which is how this
# package's methods are reached for, say, geepack's c("geeglm", "gee", ...)
# fits. Without this package emmeans would take the first of its own methods
# found along the class vector, and its default after that; that is what is
# called here.
emmeans_hand_on <- function(generic, object, args) {
    mine <- get(paste0(generic, ".gee"), envir = asNamespace("gee"))
    for (cl in class(object)) {
        found <- utils::getAnywhere(paste(generic, cl, sep = "."))$objs
        found <- Filter(function(f) is.function(f) && !identical(f, mine), found)
        if (length(found))
            return(do.call(found[[1L]], c(list(object), args)))
    }
    fallback <- get(paste0(generic, ".default"), envir = asNamespace("emmeans"))
    do.call(fallback, c(list(object), args))
}

recover_data.gee <- function(object, ...) {
    if (!is_gee_fit(object))
        return(emmeans_hand_on("recover_data", object, list(...)))
    if (inherits(object, "gee_shard_fit"))
        return(shard_grid_data(object, ...))
    emmeans::recover_data(object$call, stats::delete.response(object$terms),
                          object$na.action, frame = object$model, ...)
}

emm_basis.gee <- function(object, trms, xlev, grid, vcov.method = "robust",
                          reference = "normal", ...) {
    if (!is_gee_fit(object)) {
        args <- list(trms, xlev, grid, ...)
        if (!missing(vcov.method))
            args$vcov.method <- vcov.method
        if (!missing(reference))
            args$reference <- reference
        return(emmeans_hand_on("emm_basis", object, args))
    }
    df <- reference_df(object, match_reference(reference))
    m <- stats::model.frame(trms, grid, na.action = stats::na.pass, xlev = xlev)
    X <- stats::model.matrix(trms, m, contrasts.arg = object$contrasts)
    V <- gee_requested_vcov(object, vcov.method)
    label <- if (is.character(vcov.method)) vcov.method[1L] else "user-supplied"
    misc <- emmeans::.std.link.labels(object$family, list())
    misc$initMesg <- paste("Covariance estimate used:", label)
    # gee() refuses rank-deficient designs, so every linear function is
    # estimable; emmeans marks that with a one-element NA matrix
    list(X = X, bhat = object$coefficients, nbasis = matrix(NA),
         V = V, dffun = function(k, dfargs) dfargs$df, dfargs = list(df = df),
         misc = misc)
}

# The rows a reference grid reads, for a fit over shards, which holds none:
# what the first pass kept of them (scan_grid). One row per combination of
# factor values met in the data, with its count as emmeans' '(weights)' (the
# counts emmeans' weights = "proportional" and "cells" use), and each
# numeric predictor at its mean over all rows, which is what emmeans takes
# for a covariate (the mean of the column). The offset enters as its mean,
# as emmeans takes it from a model frame. Rows given by the user (emmeans'
# 'data') are taken instead.
shard_grid_data <- function(object, data = NULL, params = "pi", ...) {
    if (!is.null(data))
        return(emmeans::recover_data(object$call, stats::delete.response(object$terms), NULL,
                                     data = data, params = params))
    grid <- attr(object$terms, "gee.grid")
    # emmeans stops with the message a recover_data() method returns
    if (isTRUE(grid$too_many))
        return(sprintf("emmeans of a fit over shards reads the counts of the combinations of its factors' values, which the fit keeps for at most %d combinations, and this fit has more: fit the clusters of interest in memory with gee() for emmeans",
                         .gee_grid_max_groups))
    groups <- grid$groups
    tbl <- if (is.null(groups)) data.frame(row.names = 1L)
           else groups[setdiff(names(groups), "(weights)")]
    for (v in names(grid$factor_kind))
        if (grid$factor_kind[[v]] == "level" && !is.null(grid$levels[[v]]))
            tbl[[v]] <- factor(tbl[[v]], levels = grid$levels[[v]])
    for (v in names(grid$means))
        tbl[[v]] <- rep.int(grid$means[[v]], nrow(tbl))
    trms <- stats::delete.response(object$terms)
    out <- emmeans::recover_data(object$call, trms, NULL, data = tbl, params = params)
    if (is.character(out))
        return(out)
    if (!is.null(groups))
        out[["(weights)"]] <- groups[["(weights)"]]
    if (!is.null(grid$offset) && grid$offset != 0) {
        out[[".offset."]] <- rep.int(grid$offset, nrow(out))
        attr(out, "predictors") <- union(attr(out, "predictors"), ".offset.")
    }
    out
}
