# Which engine fits. The compiled engine reads R by position, takes no prior
# weights other than binomial trials, has four variance functions and six
# links, and reads arrays in memory. A fit that needs more goes to the
# general engine, which indexes R by wave, takes prior weights and any
# family and runs its passes over any source; with
# gee.control(engine = "auto") the compiled engine fits everything it can.

# Why the compiled engine cannot fit, or NULL when it can.
compiled_reason <- function(opt, prep) {
    if (!is.null(prep$engine_limit))
        return(prep$engine_limit)
    if (!is.null(opt$family_lacks))
        return(opt$family_lacks)
    if (!is.null(prep$weight_reason))
        return(prep$weight_reason)
    if (opt$binomial && opt$link == "inverse" && prep$trials_vary)
        return("the compiled engine takes one trial per row under the inverse link with a binomial variance")
    if (opt$moments == "pairwise")
        return("moments = \"pairwise\" is a moment estimator of the general engine only")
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
