# The general engine's iterations, an R mirror of the compiled engine's
# loop, with every pass over the clusters run by a `run_pass` function.
#
# run_pass(pass, ...) applies pass(block, ...) to every block and returns the
# list of the per-block results in block order; the driver adds them with
# add_sums() in that order, so the result does not depend on where the
# blocks were processed.
#
# Each iteration estimates R from the residuals at the coefficients in force
# at its start, then updates beta <- beta + H^{-1} U. The loop runs at least
# once and stops when max_j |beta_old,j / beta_new,j - 1| is at most tol (a
# measure that is NaN in the first coefficient counts as met; NaN elsewhere is
# passed over) or the limit is reached (status 104). The final pass uses the
# final beta and the R of the last iteration.
#
# iteration_hook(state), when given, is called after every iteration with
# the state that lets a later call go on from there: list(coefficients,
# iterations, work_corr, done), 'done' when the loop has ended. 'resume' is
# such a state: the iterations go on from it (straight to the final pass
# when it is done), and since an iteration depends only on the coefficients
# at its start, the fit has the bits of one never stopped. A source whose
# passes can be resumed (a fit over shards with a checkpoint) gives the two
# with its preparation (source_prepare()).

general_engine_fit <- function(run_pass, model, start, control,
                               iteration_hook = NULL, resume = NULL) {
    beta <- as.double(start)
    p <- length(beta)
    model$n_coef <- p
    tol <- control$tol
    maxit <- control$maxit
    trace <- isTRUE(control$trace)
    iter <- 0L
    R <- NULL
    done <- FALSE
    if (!is.null(resume)) {
        beta <- resume$coefficients
        iter <- resume$iterations
        R <- resume$work_corr
        done <- resume$done
    }
    while (!done) {
        beta_old <- beta
        R_old <- R
        # a route's moments may be formed at the association in force (NULL
        # before the first estimate)
        if (on_cluster_route(model))
            model$association <- R
        moments <- combine_sums(run_pass(pass_moments, beta, model))
        # on the cluster route, R is the association the route's covariances
        # are built from
        R <- if (on_cluster_route(model)) route_association(moments, model)
             else working_corr_from_moments(moments, model)$R
        if (!on_cluster_route(model) && any(!is.finite(R)))
            stop(sprintf("gee: the working correlation estimated at iteration %d is not finite: the estimates are diverging; try other 'start' values, a simpler model or another working correlation",
                         iter + 1L), call. = FALSE)
        est <- combine_sums(run_pass(pass_estimating, beta, R, model))
        step <- tryCatch(solve(est$info, est$score), error = function(e) NULL)
        if (is.null(step) || any(!is.finite(step)))
            stop(sprintf("gee: the information matrix is singular or not finite at iteration %d: the estimates are diverging or the model is not identified; try other 'start' values, a simpler model or another working correlation",
                         iter + 1L), call. = FALSE)
        beta <- beta + drop(step)
        if (trace)
            print_estimates(beta, iter)
        iter <- iter + 1L
        change <- relative_change(beta_old, beta)
        # a route whose association moves by steps toward its root goes on
        # until the association settles too (absolute change at most tol)
        if (on_cluster_route(model) && isTRUE(route_entry(model$route)$iterative))
            change <- max(change, association_change(R_old, R))
        done <- !(!is.na(change) && change > tol && iter < maxit)
        if (!is.null(iteration_hook))
            iteration_hook(list(coefficients = beta, iterations = iter, work_corr = R,
                                done = done))
    }
    final <- combine_sums(run_pass(pass_final, beta, R, model))
    K <- final$n_clusters
    phi <- if (!is.null(model$scale)) as.double(model$scale)
           else if (model$moments == "cluster") final$sum_sq_per_size / K
           else final$sum_sq / (final$n_obs - p)
    hinv <- tryCatch(solve(final$info), error = function(e)
        stop("gee: the information matrix at the estimates is singular: the model is not identified by these data", call. = FALSE))
    hinv <- (hinv + t(hinv)) / 2
    list(coefficients = beta,
         naive_cov = phi * hinv,
         robust_cov = hinv %*% final$meat %*% hinv,
         cluster_scores = final$scores,
         naive_info = final$info,
         phi = phi,
         work_corr = if (on_cluster_route(model)) route_display(R, model)
                     else `attr<-`(R, "parameters", NULL),
         # the parameters of a structure that estimates them (on the wave
         # route, R's attribute "parameters")
         association = if (on_cluster_route(model)) R
                       else if (!is.null(attr(R, "parameters")))
                           list(parameters = attr(R, "parameters"),
                                pattern = model$assoc_options$pattern),
         max_cluster_size = max(0L, final$sizes),
         iterations = iter,
         status = if (iter >= maxit) 104L else 0L,
         n_clusters = nrow(final$scores),
         cluster_sizes = final$sizes,
         cluster_info = final$cluster_info,
         # a route's fit keeps H_i: its working covariance cannot be rebuilt
         # from a matrix by wave
         route_cluster_info = if (on_cluster_route(model)) final$cluster_info)
}

# The largest absolute change of the association's parameters (Inf with no
# earlier association).
association_change <- function(old, new) {
    if (is.null(old))
        return(Inf)
    if (!length(new$parameters))
        return(0)
    max(abs(new$parameters - old$parameters))
}

# The sum of per-block results in block order, as Reduce(add_sums, results)
# gives it: numbers, vectors and matrices added in block order (the same
# additions in the same order), the per-cluster results and tallies joined
# once rather than grown block by block, which would copy them as many
# times as there are blocks.
combine_sums <- function(results) {
    results <- Filter(Negate(is.null), results)
    if (length(results) < 3L)
        return(Reduce(add_sums, results))
    out <- list()
    for (nm in unique(unlist(lapply(results, names), use.names = FALSE))) {
        parts <- Filter(Negate(is.null), lapply(results, `[[`, nm))
        if (!length(parts))
            next
        first <- parts[[1L]]
        out[[nm]] <- if (inherits(first, "gee_tally"))
            structure(list(key = do.call(c, lapply(parts, `[[`, "key")),
                           count = do.call(c, lapply(parts, `[[`, "count"))),
                      class = "gee_tally")
        else if (nm %in% .gee_stacked_sums) {
            if (is.matrix(first)) do.call(rbind, parts) else do.call(c, parts)
        } else Reduce(`+`, parts)
    }
    out
}

# max_j |old_j / new_j - 1|, starting from the first coefficient and taking a
# later one only when it is larger (so NaN counts only in the first place).
relative_change <- function(old, new) {
    d <- abs(old / new - 1)
    if (is.na(d[1L]))
        return(NA_real_)
    d <- d[!is.na(d)]
    max(d)
}

print_estimates <- function(beta, iter) {
    cat("current parameter estimates:\n")
    for (v in beta)
        cat(sprintf(if (abs(v) > 0 && abs(v) < 0.00001) "%.4e\n" else "%.4f\n", v))
    cat(sprintf("completed iteration %d\n", iter))
}

# The run_pass of blocks held in memory.
in_memory_runner <- function(blocks) {
    force(blocks)
    function(pass, ...) lapply(blocks, pass, ...)
}
