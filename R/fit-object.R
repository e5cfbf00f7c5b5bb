# The pieces of the fit object that every source builds the same way.

# The estimates every fit holds, in-memory or over shards: coefficients,
# both covariances, the scale and the working correlation with its settings.
estimate_fields <- function(eng, coefnames, opt) {
    dn <- list(coefnames, coefnames)
    c(list(coefficients = stats::setNames(eng$coefficients, coefnames),
         naive.cov = `dimnames<-`(eng$naive_cov, dn),
         robust.cov = `dimnames<-`(eng$robust_cov, dn),
         scale = eng$phi,
         scale.fixed = !is.null(opt$scale),
         working.correlation = eng$work_corr,
         corstr = opt$corstr,
         M = opt$M,
         moments = opt$moments),
      if (!is.null(eng$association)) list(association = eng$association))
}

# The "gee" object: the fitted list of gee.fit() with what the formula
# interface adds (the terms, the call, the model frame), its fields in a
# fixed order.
gee_object <- function(fit, X, mf, call, form, model_frame, design) {
    mt <- attr(mf, "terms")
    head <- c("coefficients", "naive.cov", "robust.cov", "scale", "scale.fixed",
              "working.correlation", "corstr", "M", "moments", "fitted.values",
              "linear.predictors", "residuals", "y", "prior.weights", "offset",
              "id", "n.clusters", "cluster.sizes", "max.cluster.size", "iter",
              "converged", "cluster.scores", "information", "variance")
    obj <- c(fit[head],
             list(assign = attr(X, "assign")),
             fit[c("rank", "df.residual", "family")],
             list(call = call,
                  formula = form,
                  terms = mt,
                  contrasts = attr(X, "contrasts"),
                  xlevels = factor_levels(mt, mf),
                  na.action = attr(mf, "na.action")),
             fit[c("control", "grouped", "cluster", "waves", "engine.order", "engine",
                   "wave.index")])
    # the association of a structure built cluster by cluster, and the
    # per-cluster information its corrections read
    for (nm in c("association", "cluster.info"))
        if (!is.null(fit[[nm]]))
            obj[[nm]] <- fit[[nm]]
    if (!is.null(model_frame))
        obj$model <- model_frame
    if (!is.null(design))
        obj$x <- design
    class(obj) <- "gee"
    attr(obj, "gee.made") <- TRUE
    # sandwich's vcovCL() and its relatives take the clusters from this
    # attribute when none are given, instead of one cluster per row
    attr(obj, "cluster") <- obj$cluster
    obj
}
