# The numerical core behind gee(): from a design matrix, a response and a
# cluster identifier to the fitted list, through the fit driver
# (fit-driver.R) with the arrays as its source.
#
# The estimating equations (Liang and Zeger 1986) are
#   sum_i D_i' V_i^{-1} (y_i - mu_i) = 0,  V_i = A_i^{1/2} R A_i^{1/2},
# with D_i = d mu_i / d beta, A_i the diagonal of variance-function values and
# R the working correlation. The engine returns the model-based covariance
# phi H^{-1} and the sandwich H^{-1} (sum_i U_i U_i') H^{-1}.

gee.fit <- function(x, y, id, weights = NULL, start = NULL, offset = NULL,
                    family = gaussian(), corstr = "independence", M = 1,
                    corr.matrix = NULL, scale = NULL,
                    moments = c("pooled", "cluster", "pairwise"), control = gee.control(),
                    group.clusters = FALSE, waves = NULL, time = NULL, nest = NULL,
                    pattern = NULL, clusters = c("error", "runs", "ids")) {
    check_row_variables_read(corstr, c(time = !is.null(time), nest = !is.null(nest)))
    extra <- Filter(Negate(is.null), list(time = time, nest = nest))
    fit_arrays(x, y, id, weights, start, offset, family, corstr, M, corr.matrix, scale,
               moments, control, group.clusters, waves, clusters, parent.frame(),
               extra = extra, assoc = list(pattern = pattern))
}

# The fit behind gee.fit() and gee(). `env` is where a family given by name
# is looked up; `mustart` and `progress_elements` as for memory_source().
fit_arrays <- function(x, y, id, weights, start, offset, family, corstr, M, corr.matrix,
                       scale, moments, control, group.clusters, waves, clusters, env,
                       mustart = NULL, progress_elements = .gee_progress_elements,
                       extra = NULL, assoc = list()) {
    opt <- model_options(family, corstr, M, corr.matrix, scale, moments, control,
                       clusters, group.clusters, env, assoc)
    if (!is.null(opt$control$checkpoint))
        gee_stop("gee.control(checkpoint = ) applies to fits over shards (data = gee_shards(files)); a fit in memory is not checkpointed: leave 'checkpoint' out")
    fit_model(memory_source(x, y, id, weights, offset, waves, mustart, progress_elements,
                            extra = if (length(extra)) extra),
              opt, start)
}
