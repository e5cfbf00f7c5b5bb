# The fit of the data a source holds: a method per class of 'data'. A data
# frame (or none: the variables in the formula's environment) is read into a
# model frame here; data held elsewhere (files read shard by shard,
# source-shards.R) bring their own method.
fit_data_source <- function(data, ...) UseMethod("fit_data_source")

fit_data_source.default <- function(data, call, env, form, family, corstr, M, corr.matrix,
                                    scale, moments, start, control, contrasts, clusters,
                                    group.clusters, x, workers, model, assoc = list(), ...) {
    if (!is.null(workers))
        gee_stop("argument 'workers' applies to data in shards: give data = gee_shards(files)")
    check_row_variables_read(corstr, assoc$given)
    if (!is_flag(model))
        gee_stop("argument 'model' must be TRUE or FALSE")
    if (!is_flag(x))
        gee_stop("argument 'x' must be TRUE or FALSE")
    idv <- cluster_identifier(call$id, data, form)
    wv <- if ("waves" %in% names(call))
        waves_variable(call$waves, data, form)
    id_all <- idv
    pair_args <- if (!is.null(assoc$pairs)) pair_frame_arguments(assoc$pairs, data)

    mf <- gee_model_frame(call, form, idv, env, wv, extras = pair_args)
    mt <- attr(mf, "terms")
    idv <- mf[["(id)"]]
    if (!is.null(dim(idv)))
        idv <- as.vector(idv)
    X <- stats::model.matrix(mt, mf, contrasts)
    offset <- as.vector(stats::model.offset(mf))
    if (is.null(offset))
        offset <- rep.int(0, nrow(mf))
    if (is_categorical_family(family)) {
        # an ordinal or nominal response: its own expansion into indicators
        visit <- if (!is.null(wv)) check_waves(as.vector(mf[["(waves)"]]), nrow(mf))
        # the model frame drops unused levels; a category without
        # observations is refused by name, so the response's own levels count
        mf[[1L]] <- with_response_levels(mf[[1L]], form, data, env)
        fit <- tryCatch(
            fit_categorical(mf, X, idv, visit, offset, family, corstr, M, corr.matrix, scale,
                            start, control, clusters, group.clusters, env),
            gee_input_error = function(e) gee_stop(e$from_formula))
        return(categorical_object(fit, mf, call, form, if (model) mf, if (x) X))
    }
    response <- model_response(mf, family, start)
    waves_used <- if (!is.null(wv)) as.vector(mf[["(waves)"]])
    # the row variables of the structures built cluster by cluster
    extra <- Filter(Negate(is.null), list(time = mf[["(time)"]], nest = mf[["(nest)"]]))
    if (length(pair_args))
        extra <- c(extra, pair_row_variables(assoc$pairs, mf))

    fit <- tryCatch(
        fit_arrays(X, response$y, idv, response$weights, start, offset, family, corstr, M,
                   corr.matrix, scale, moments, control, group.clusters, waves_used,
                   clusters, env, mustart = response$mustart, extra = extra, assoc = assoc),
        gee_input_error = function(e) gee_stop(e$from_formula),
        gee_wave_gap = function(e) gee_stop(gap_message(e, mf, id_all, wv, data)))
    obj <- gee_object(fit, X, mf, call, form, if (model) mf, if (x) X)
    # the pair covariates' row variables, which the association's standard
    # errors rebuild the pairs from
    if (length(pair_args) && !is.null(obj$association))
        obj$association$rows <- extra[names(pair_args)]
    obj
}

# Data in shards of files: the fit driver over the shards, their passes run
# by the runner of the workers given.
fit_data_source.gee_shards <- function(data, call, env, form, family, corstr, M, corr.matrix,
                                       scale, moments, start, control, contrasts, clusters,
                                       group.clusters, x, workers, assoc = list(), ...) {
    check_row_variables_read(corstr, assoc$given)
    if (isTRUE(x))
        gee_stop("argument 'x': a fit over shards does not hold the model matrix; build it shard by shard with model.matrix(fit, shard = j)")
    if (is_categorical_family(family))
        return(fit_categorical_shards(data, call, env, form, family, corstr, M, corr.matrix,
                                      scale, start, control, contrasts, clusters,
                                      group.clusters, workers))
    opt <- model_options(family, corstr, M, corr.matrix, scale, moments, control,
                       clusters, group.clusters, env, assoc)
    if (identical(opt$corstr, "alr"))
        gee_stop("corstr = \"alr\" is not available for a fit over shards yet: fit the data in memory")
    source <- shard_source(data, call, env, form, opt, contrasts, workers,
                           start_needed = is.null(start))
    on.exit(source$runner$close(), add = TRUE)
    tryCatch(fit_model(source, opt, start),
             gee_input_error = function(e) gee_stop(e$from_formula))
}

# An ordinal or nominal response over shards: the first and design passes
# read the categories and expand each shard's observations into indicator
# rows (categorical-shards.R), which fix the association's settings and
# the start values of the fit in memory; the driver then runs on the
# indicator rows as it does in memory.
fit_categorical_shards <- function(data, call, env, form, family, corstr, M, corr.matrix,
                                   scale, start, control, contrasts, clusters,
                                   group.clusters, workers) {
    structure <- categorical_structure(corstr, family, corr.matrix, scale)
    # the options until the categories are known, for the passes that
    # read them
    opt <- categorical_options(family, structure, 1L, 1, 1, control, clusters,
                               group.clusters, env)
    source <- shard_source(data, call, env, form, opt, contrasts, workers,
                           start_needed = FALSE, categorical = family)
    on.exit(source$runner$close(), add = TRUE)
    tryCatch({
        prep <- source_prepare(source, opt)
        ct <- source$plan$categorical
        waves <- source$plan$waves
        n_visits <- if (is.null(waves)) max(prep$sizes) / ct$q else waves[2L] - waves[1L] + 1
        opt <- categorical_options(family, structure, ct$q, n_visits,
                                   if (is.null(waves)) 1 else waves[1L], control, clusters,
                                   group.clusters, env)
        check_categorical_start(start, ct$type, ct$q, prep$coef_labels)
        if (is.null(start))
            start <- categorical_shard_start(
                function(beta) sum_in_order(source$runner$run(pass_categorical_start, beta,
                                                              ct$link, ct$q, whole = TRUE)),
                ct$type, ct$q, ct$link, source$first$columns, prep$p)
        with_categorical_covariance_message(fit_model(source, opt, start))
    }, gee_input_error = function(e) gee_stop(e$from_formula))
}
