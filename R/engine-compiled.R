# The fit by the compiled engine: its arrays, the one engine call, and its
# stops read into conditions.

# The arrays the compiled engine reads. Under a binomial variance its means
# are counts t * p: the response becomes the number of successes and the
# trial counts go with it. The identity and log means ignore the trial counts
# in the engine, so for them t goes into the linear predictor instead; the
# inverse mean cannot take it (choose_engine() sends such fits to the general
# engine).
engine_arrays <- function(data, opt) {
    xe <- data$x
    ye <- data$y
    oe <- data$offset
    prior <- data$prior
    trials <- rep.int(1, data$n)
    if (opt$binomial) {
        trials <- prior
        if (any(prior != 1)) {
            ye <- data$y * prior
            if (opt$link == "identity") {
                xe <- data$x * prior
                oe <- data$offset * prior
            } else if (opt$link == "log") {
                oe <- data$offset + log(prior)
            }
        }
    }
    list(x = xe, y = ye, offset = oe, trials = trials)
}


# The one engine call, on the arrays in engine order with the clusters'
# runs. The engine's two iteration-limit warnings are dropped: the fit
# driver gives one that says what to try. The engine's stop of a diverging
# binomial fit (its messages all say "estimates diverging") becomes a
# "gee_divergence" condition, as the general engine raises it.
fit_compiled <- function(engine, runs, corr.matrix, opt, start) {
    if (!opt$control$trace)
        return(call_compiled(engine, runs, corr.matrix, opt, start, quiet = TRUE))
    without_engine_header(call_compiled(engine, runs, corr.matrix, opt, start, quiet = FALSE))
}

# The engine's printed iterations without its own banner and configuration
# lines, which the trace header of every engine replaces (trace_header()).
# The lines are shown when the engine returns or stops.
without_engine_header <- function(expr) {
    printed <- character()
    con <- textConnection("printed", "w", local = TRUE)
    sink(con)
    on.exit({
        sink()
        close(con)
        writeLines(printed[!startsWith(printed, "@(#) ugee") &
                               !startsWith(printed, "Cgee will use:")])
    })
    expr
}

call_compiled <- function(engine, runs, corr.matrix, opt, start, quiet) {
    control <- opt$control
    withCallingHandlers(
        tryCatch(
            gee_engine_fit(x = engine$x, y = engine$y, id = runs, runs = runs,
                           trials = engine$trials, offset = engine$offset,
                           link = .gee_links[[opt$link]],
                           variance = .gee_variances[[opt$variance]],
                           corstr = structure_code(opt$corstr),
                           m_dep = if (opt$uses_m) opt$M else 1L,
                           beta = start, work_corr = corr.matrix,
                           tol = control$tol, maxit = control$maxit,
                           quiet = quiet, fix_scale = !is.null(opt$scale),
                           phi = if (is.null(opt$scale)) 1 else as.double(opt$scale),
                           moment_mode = opt$moments == "cluster"),
            error = function(e) {
                if (grepl("estimates diverging", conditionMessage(e), fixed = TRUE))
                    divergence_stop(conditionMessage(e))
                stop(e)
            }),
        warning = function(w) {
            if (conditionMessage(w) %in% c("Maximum number of iterations consumed",
                                           "Convergence not achieved; results suspect"))
                invokeRestart("muffleWarning")
        })
}

