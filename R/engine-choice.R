# Which engine fits. The compiled engine reads R by position, takes no prior
# weights other than binomial trials, has four variance functions and six
# links, reads arrays in memory, and under the lag structures needs more
# than M rows in every cluster and at most the rows of its lag table. A fit that needs more goes to the
# general engine, which indexes R by wave, takes prior weights and any
# family and runs its passes over any source; with
# gee.control(engine = "auto") the compiled engine fits everything it can.

# Why the compiled engine cannot fit, or NULL when it can.
compiled_reason <- function(opt, prep) {
    if (!is.null(prep$engine_limit))
        return(prep$engine_limit)
    if (!is.null(opt$categorical))
        return(sprintf("family = %s() is fitted by the general engine only", opt$categorical))
    if (!is.null(opt$route))
        return(sprintf("corstr = \"%s\" builds each cluster's working correlation from its own rows, which only the general engine does",
                       opt$corstr))
    if (is.na(structure_code(opt$corstr)))
        return(sprintf("corstr = \"%s\" is a structure of the general engine", opt$corstr))
    if (!is.null(opt$family_lacks))
        return(opt$family_lacks)
    if (!is.null(prep$weight_reason))
        return(prep$weight_reason)
    if (opt$binomial && opt$link == "inverse" && prep$trials_vary)
        return("the compiled engine takes one trial per row under the inverse link with a binomial variance")
    if (opt$moments == "pairwise")
        return("moments = \"pairwise\" is a moment estimator of the general engine only")
    fault <- structure_fault(opt$corstr, opt$M, prep$sizes)
    if (!is.null(fault) && fault$fault == "small") {
        small <- fault$small
        return(sprintf("corstr = \"%s\" with M = %d needs more than %d observations in every cluster of the compiled engine, but cluster '%s' has %d (%d of %d clusters are too small)",
                       opt$corstr, opt$M, opt$M, prep$cluster_name(small[1L]),
                       prep$sizes[small[1L]], length(small), prep$n_clusters))
    }
    if (!is.null(fault) && fault$fault == "large") {
        large <- fault$large
        return(sprintf("corstr = \"%s\" allows at most %d observations per cluster in the compiled engine, but cluster '%s' has %d (%d of %d clusters are too large)",
                       opt$corstr, fault$limit, prep$cluster_name(large[1L]),
                       prep$sizes[large[1L]], length(large), prep$n_clusters))
    }
    gap <- prep$gap
    if (!is.null(gap))
        return(structure(sprintf("cluster '%s' has no row for wave %s, and under corstr = \"%s\" the compiled engine reads a row's position in its cluster as its time",
                                 prep$cluster_name(gap$cluster), format_wave(gap$wave), opt$corstr),
                         gap = TRUE))
    NULL
}

choose_engine <- function(opt, prep) {
    asked <- opt$control$engine
    if (asked == "general")
        return("general")
    reason <- compiled_reason(opt, prep)
    if (is.null(reason))
        return("compiled")
    if (asked == "compiled") {
        message <- sprintf("gee.control(engine = \"compiled\") cannot fit this model: %s; use engine = \"auto\" or \"general\"",
                           reason)
        if (isTRUE(attr(reason, "gap")))
            wave_gap_stop(prep$cluster_name(prep$gap$cluster), prep$gap$wave, message)
        gee_stop(message)
    }
    "general"
}
