# The fit driver: every fit, whatever holds its data, takes the same steps
#   1. prepare      the source's sizes, waves, X'X and clusters
#                   (source_prepare(), one pass over data held elsewhere);
#   2. the design   full column rank and more observations than coefficients;
#   3. the engine   the compiled engine for what it can fit, the general
#                   engine for the rest (choose_engine());
#   4. the structure what the working structure needs of the clusters and
#                   waves, checked before R is allocated;
#   5. start values one IRLS loop over the source's sums (fit_start_values());
#   6. the engine   run on the source (source_fit_compiled() or the general
#                   engine over source_run_pass()); a diverging binomial fit
#                   is explained from the source's separation summary;
#   7. warnings     after the fit, once;
#   8. the fit      source_fit_object().
# A data source is an object with the source_* methods: arrays in memory
# (source-memory.R) and shards of files (source-shards.R).

source_prepare <- function(source, opt) UseMethod("source_prepare")
source_start_sums <- function(source, prep, opt, coef) UseMethod("source_start_sums")
source_start_valid <- function(source, prep, opt, coef) UseMethod("source_start_valid")
source_start_fallback <- function(source, prep, opt, why) UseMethod("source_start_fallback")
source_run_pass <- function(source, prep, opt) UseMethod("source_run_pass")
source_fit_compiled <- function(source, prep, opt, start) UseMethod("source_fit_compiled")
source_separation <- function(source, prep) UseMethod("source_separation")
source_fit_object <- function(source, eng, prep, opt) UseMethod("source_fit_object")

fit_model <- function(source, opt, start) {
    prep <- source_prepare(source, opt)
    check_design(prep)
    opt$engine <- choose_engine(opt, prep)
    prep <- check_structure(prep, opt)
    # the names of the clusters served the checks; data over shards may have
    # millions of clusters, whose identifiers need not stay for the fit
    prep$cluster_name <- NULL
    prep$report("start values")
    start_given <- !is.null(start)
    # a fit resumed from a checkpoint goes on from the coefficients it holds
    start <- if (!is.null(prep$resume)) prep$resume$coefficients
             else fit_start_values(source, prep, opt, start)
    if (opt$moments != "pairwise")
        warn_unequal_sizes(opt$corstr, prep$sizes,
                           if (opt$engine == "general") prep$wave_clusters)
    prep$report(sprintf("fitting %d rows in %d clusters", prep$n, prep$n_clusters))
    eng <- tryCatch(fit_engine(source, prep, opt, start), gee_divergence = function(e) {
        if (!opt$binomial)
            stop(e)
        corr_block <- if (structure_fact(opt$corstr, "user"))
            prep$corr.matrix[seq_len(prep$n_corr), seq_len(prep$n_corr), drop = FALSE]
        gee_stop(divergence_message(conditionMessage(e), source_separation(source, prep),
                                    prep$coef_labels, opt$corstr, corr_block, start_given))
    })
    prep$report(sprintf("fitted in %d iterations", eng$iterations))
    warn_after_fit(eng, prep, opt)
    source_fit_object(source, eng, prep, opt)
}

# Full column rank (from X'X, see aliased_from_crossprod()) and more
# observations than coefficients.
check_design <- function(prep) {
    aliased <- aliased_from_crossprod(prep$xtx)
    if (length(aliased)) {
        aliased <- paste0("'", prep$coef_labels[aliased], "'", collapse = ", ")
        input_stop(sprintf("argument 'x' is rank deficient: coefficient(s) %s cannot be estimated; remove the corresponding columns",
                           aliased),
                   sprintf("the model matrix is rank deficient: coefficient(s) %s cannot be estimated; remove the corresponding terms from 'formula'",
                           aliased))
    }
    if (prep$n <= prep$p)
        input_stop(sprintf("argument 'x' has %d columns but only %d rows: a fit needs more observations than coefficients",
                           prep$p, prep$n),
                   sprintf("the model has %d coefficients but only %d observations: simplify 'formula' or supply more data",
                           prep$p, prep$n))
    invisible()
}

# The size of R, by engine: the compiled engine reads positions as times,
# so R has a row and column for every position of the largest cluster; the
# general engine indexes R by wave (the position when there are no waves),
# so R has a row and column for every wave, and the span of the waves is
# checked before R is allocated. A fixed matrix must be as large as R. (What
# the lag structures need of the clusters in the compiled engine decides the
# engine, in choose_engine().)
check_structure <- function(prep, opt) {
    corstr <- opt$corstr
    general <- opt$engine == "general"
    if (general) {
        n_waves <- prep$n_waves
        if (n_waves * n_waves > .gee_max_elements && !prep$has_waves)
            gee_stop(sprintf("the largest cluster has %d rows, but a cluster can have at most %d: the working correlation of a larger cluster does not fit in one matrix; split the cluster",
                             as.integer(n_waves), as.integer(floor(sqrt(.gee_max_elements)))))
        if (n_waves * n_waves > .gee_max_elements)
            gee_stop(sprintf("argument 'waves' spans %s waves, but the working correlation has one row and column per wave and can have at most %d: number the waves 1, 2, ... without long empty stretches",
                             format_wave(n_waves), as.integer(floor(sqrt(.gee_max_elements)))))
        prep$n_corr <- as.integer(n_waves)
    } else {
        prep$n_corr <- max(prep$sizes)
    }
    if (structure_fact(corstr, "user"))
        prep$corr.matrix <- check_corr_matrix(opt$corr.matrix, prep$n_corr,
                                              prep$cluster_name(which.max(prep$sizes)),
                                              by_wave = general && prep$has_waves)
    if (!is.null(opt$assoc_options$pattern))
        check_pattern_size(opt$assoc_options$pattern, prep$n_corr,
                           prep$cluster_name(which.max(prep$sizes)), prep$has_waves)
    # the times and inner groups of the structures built cluster by cluster
    check_structure_rows(prep, opt)
}

# Start values: those given, checked, or the coefficients of the
# independence GLM by IRLS over the source's sums (irls_loop()); when that
# fails, the source's fallback.
fit_start_values <- function(source, prep, opt, start) {
    if (!is.null(start)) {
        if (!is.numeric(start) || length(start) != prep$p || any(!is.finite(start)))
            gee_stop(sprintf("argument 'start' must hold %d finite values, one per coefficient (%s); it has %d",
                             prep$p, paste(prep$coef_labels, collapse = ", "), length(start)))
        return(as.double(start))
    }
    coef <- irls_loop(function(coef) source_start_sums(source, prep, opt, coef),
                      function(coef) source_start_valid(source, prep, opt, coef))
    if (is.character(coef))
        coef <- source_start_fallback(source, prep, opt, coef)
    if (any(!is.finite(coef)))
        gee_stop("the independence fit that gives the default start values failed: supply 'start'")
    as.double(coef)
}

# The engine's fit: the compiled engine on the source's arrays, or the
# general engine's iterations over the source's passes.
fit_engine <- function(source, prep, opt, start) {
    if (opt$control$trace)
        cat(trace_header(opt, prep), "\n", sep = "")
    if (opt$engine == "compiled")
        return(source_fit_compiled(source, prep, opt, start))
    model <- gee_model(opt$family, opt$corstr, opt$M, opt$moments, prep$n_corr,
                       corr.matrix = prep$corr.matrix, scale = opt$scale,
                       n_obs = prep$n_obs, n_coef = prep$p)
    model$has_waves <- prep$has_waves
    # a structure built cluster by cluster, and what its covariances read
    model$route <- opt$route
    model$assoc_options <- opt$assoc_options
    eng <- general_engine_fit(source_run_pass(source, prep, opt), model, start, opt$control,
                              iteration_hook = prep$iteration_hook, resume = prep$resume)
    # the description the passes read, for a source's passes at the estimate
    eng$model <- model
    eng
}

# The first line of a traced fit, the same for both engines; the
# iterations follow as "current parameter estimates:", the coefficients and
# "completed iteration k".
trace_header <- function(opt, prep)
    sprintf("gee: the %s engine fits %d coefficients to %d rows in %d clusters: %s link, %s variance, working correlation \"%s\"%s",
            opt$engine, prep$p, prep$n, prep$n_clusters, opt$link, opt$variance, opt$corstr,
            if (opt$uses_m) sprintf(" with M = %d", opt$M) else "")

# The warnings of a finished fit, and the stop of an autoregressive one whose
# correlation is not one. The compiled engine gives the fixed-scale
# warning itself, during its last pass; its two iteration-limit warnings are
# replaced by the one here.
warn_after_fit <- function(eng, prep, opt) {
    if (opt$engine == "general" && !is.null(opt$scale) && identical(opt$variance, "gaussian"))
        warning(sprintf("Scale parameter fixed at %f with Gaussian variance function",
                        as.double(opt$scale)), call. = FALSE)
    if (eng$status != 0L)
        warning(sprintf("gee: no convergence in %d iterations (tolerance %g on the relative change of the coefficients); the results may be unreliable: raise 'maxit' in gee.control(), give better 'start' values or try a simpler working correlation",
                        eng$iterations, opt$control$tol), call. = FALSE)
    check_ar_correlation(opt$corstr, opt$M, eng$work_corr)
    warn_not_positive_definite(opt$corstr, opt$M, eng$work_corr)
    check_association(opt$corstr, eng$association)
    warn_few_clusters(prep$n_clusters, prep$p)
}
