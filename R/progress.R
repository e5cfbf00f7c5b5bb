# Progress of a long fit. The compiled fit runs to its end without handing
# control back to R, so a fit reports the stages around it: the start
# values, the call of the engine and its end, each with the seconds elapsed.

# Fits whose design has at least this many elements (rows x coefficients)
# take a few seconds or more; only they report their stages.
.gee_progress_elements <- 1e7

# A reporter of the stages of one fit, or a function that does nothing when
# progress is off or the fit is small.
stage_reporter <- function(on, n, p, threshold = .gee_progress_elements) {
    if (!on || as.double(n) * p < threshold)
        return(function(stage) invisible())
    started <- proc.time()[["elapsed"]]
    function(stage)
        message(sprintf("gee: %s (%.1f s)", stage, proc.time()[["elapsed"]] - started))
}
