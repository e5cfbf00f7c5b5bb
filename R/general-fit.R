# Which engine fits, and the in-memory fit by the general engine.
#
# The compiled engine reads R by position, takes no prior weights other than
# binomial trials and has four variance functions and six links. A fit that
# needs more goes to the general engine, which indexes R by wave, takes prior
# weights and any family; with gee.control(engine = "auto") the compiled
# engine fits everything it can.

# Why the compiled engine cannot fit, or NULL when it can.
compiled_reason <- function(opt, data, clusters) {
    if (!is.null(opt$family_lacks))
        return(opt$family_lacks)
    if (!is.null(data$weight_reason))
        return(data$weight_reason)
    if (opt$binomial && opt$link == "inverse" && any(data$prior != 1))
        return("the compiled engine takes one trial per row under the inverse link with a binomial variance")
    if (opt$moments == "pairwise")
        return("moments = \"pairwise\" is a moment estimator of the general engine only")
    gap <- clusters$gap
    if (!is.null(gap))
        return(structure(sprintf("cluster '%s' has no row for wave %s, and under corstr = \"%s\" the compiled engine reads a row's position in its cluster as its time",
                                 clusters$names[gap$cluster], format_wave(gap$wave), opt$corstr),
                         gap = TRUE))
    NULL
}

choose_engine <- function(opt, data, clusters) {
    asked <- opt$control$engine
    if (asked == "general")
        return("general")
    reason <- compiled_reason(opt, data, clusters)
    if (is.null(reason))
        return("compiled")
    if (asked == "compiled") {
        message <- sprintf("gee.control(engine = \"compiled\") cannot fit this model: %s; use engine = \"auto\" or \"general\"",
                           reason)
        if (isTRUE(attr(reason, "gap")))
            wave_gap_stop(clusters$gap, clusters$names, message)
        gee_stop(message)
    }
    "general"
}

# The fit by the general engine, from the arrays in engine order (each
# cluster's rows together, by wave). Returns the list of gee_engine_fit().
run_general <- function(engine, clusters, opt, start) {
    control <- opt$control
    model <- gee_model(opt$family, opt$corstr, opt$M, opt$moments, clusters$n_corr,
                       corr.matrix = clusters$corr.matrix, scale = opt$scale)
    blocks <- general_blocks(engine$x, engine$y, engine$offset, engine$trials,
                             clusters$runs, clusters$wave_index)
    eng <- general_engine_fit(in_memory_runner(blocks), model, start, control)
    if (!is.null(opt$scale) && identical(opt$variance, "gaussian"))
        warning(sprintf("Scale parameter fixed at %f with Gaussian variance function",
                        as.double(opt$scale)), call. = FALSE)
    if (eng$status != 0L)
        warning(sprintf("gee: no convergence in %d iterations (tolerance %g on the relative change of the coefficients); the results may be unreliable: raise 'maxit' in gee.control(), give better 'start' values or try a simpler working correlation",
                        eng$iterations, control$tol), call. = FALSE)
    eng
}
