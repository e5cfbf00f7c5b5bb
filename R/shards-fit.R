# A fit over shards: gee(formula, id, data = gee_shards(...), workers = cl).
#
# Every pass of the fit is a sum over clusters, computed shard by shard and
# added in shard order:
#   1. the first pass fixes the terms, levels and waves and counts (shards.R);
#   2. the design pass builds each shard's parts (blocks of whole clusters)
#      and sums X'X, whose unit-scaled Cholesky factor finds aliased columns;
#   3. the start values: the independence GLM by iteratively reweighted
#      least squares on the normal equations, (sum X'WX) b = sum X'Wz;
#   4. the iterations of the general engine (moment, estimating and final
#      passes);
#   5. one pass at the estimate with the information H known: the sums of
#      the corrected sandwiches, which are sums over clusters given H^{-1},
#      and the independence quasi-likelihood and information QIC reads.
# Only these p x p sums and the moment sums leave the process that holds a
# shard, so a fit needs the memory of one block wherever it runs, and its
# result does not depend on how the shards were spread over workers.

# Sum of per-shard results, elementwise, in shard order.
sum_in_order <- function(results) {
    out <- results[[1L]]
    for (r in results[-1L])
        for (name in names(out))
            out[[name]] <- out[[name]] + r[[name]]
    out
}

# ---- start values --------------------------------------------------------------

# The independence GLM's coefficients by IRLS over the shards, iterated as
# glm_start_values() does in memory (at most 25 iterations, until no
# coefficient moves by more than 5% of its size plus 0.1); `first` holds the
# sums of the first iteration, which the design pass computes.
shard_start_values <- function(run, family, first, maxit = 25L, epsilon = 0.05) {
    fail <- function(why)
        gee_stop(sprintf("the independence fit that gives the default start values failed (%s): supply 'start'",
                         why))
    coef <- NULL
    for (iter in seq_len(maxit)) {
        s <- if (iter == 1L) first
             else sum_in_order(run(pass_irls, coef, family, whole = TRUE))
        if (s$bad > 0)
            fail("a weight, a working response or a mean is not valid")
        previous <- coef
        coef <- tryCatch(drop(solve(s$xtwx, s$xtwz)), error = function(e)
            fail(conditionMessage(e)))
        if (any(!is.finite(coef)))
            fail("its coefficients are not finite")
        if (!is.null(previous) && all(abs(coef - previous) <= epsilon * (abs(coef) + 0.1)))
            break
    }
    coef
}

# ---- the pass at the estimate ---------------------------------------------------

# Sums at the estimate beta with working correlation R and information H
# (p x p, unscaled, from the final pass): the quasi-likelihood and the
# independence information X' diag(t mu.eta^2 / v(mu)) X that QIC reads, and
# the corrected sandwiches MD, KC and FG (bound b). Each correction is a sum
# over clusters of outer products of per-cluster vectors formed from U_i, H_i
# and the global H, so the shards' sums add up to the fit's. A correction
# that cannot be formed (a cluster alone determines a combination of the
# coefficients) gives its message instead of a matrix.
pass_extras <- function(part, beta, R, H, model, variance, b = 0.75) {
    blk <- part$block
    family <- model$family
    eta <- drop(blk$x %*% beta) + blk$offset
    mu <- family$linkinv(eta)
    t <- blk$weights
    qw <- t * family$mu.eta(eta)^2 / family$variance(mu)
    out <- list(quasi = fit_quasi_likelihood(list(variance = variance, family = family),
                                             blk$y, mu, t),
                omega = crossprod(blk$x, blk$x * qw))
    model$cluster_info <- TRUE
    pieces <- pass_final(blk, beta, R, model)
    # the per-cluster pieces as the corrections read them: U (k x p) and
    # H_i by columns (k x p^2), with the information of all the shards
    pc <- list(U = pieces$scores, Hi = pieces$cluster_info, H = H,
               labels = id_label(part$ids), chunk_clusters = .gee_chunks[["clusters"]])
    # the three together share the leverage decomposition; when one cannot
    # be formed, each on its own says which
    types <- c("MD", "KC", "FG")
    covs <- tryCatch(corrected_covs(pc, types, b = b), error = function(e) NULL)
    if (is.null(covs))
        covs <- lapply(stats::setNames(types, types), function(type)
            tryCatch(corrected_cov(pc, type, b = b), error = function(e) conditionMessage(e)))
    c(out, covs)
}

# Sum of the extras: a correction that failed on any shard is its first
# message.
sum_extras <- function(results) {
    out <- list(quasi = 0, omega = 0)
    for (r in results) {
        out$quasi <- out$quasi + r$quasi
        out$omega <- out$omega + r$omega
    }
    for (type in c("MD", "KC", "FG")) {
        values <- lapply(results, `[[`, type)
        failed <- which(vapply(values, is.character, NA))
        out[[type]] <- if (length(failed)) values[[failed[1L]]][1L] else Reduce(`+`, values)
    }
    out
}

# ---- the fit -------------------------------------------------------------------

fit_data_source.gee_shards <- function(shards, call, env, form, family, corstr, M, corr.matrix,
                            scale, moments, start, control, contrasts, clusters,
                            group.clusters, x, workers) {
    if (is.null(call$id))
        gee_stop("argument 'id' is missing: give the cluster identifier, for example id = subject")
    if (isTRUE(x))
        gee_stop("argument 'x': a fit over shards does not hold the model matrix; build it shard by shard with model.matrix(fit, shard = j)")
    opt <- fit_options(family, corstr, M, corr.matrix, scale, moments, control,
                       clusters, group.clusters, env)
    recipe <- shard_frame_recipe(call, form, env, opt$family)
    keep <- shards$keep
    if (keep == "auto")
        keep <- if (is.null(workers)) "disk" else "memory"
    n_shards <- length(shards$files)
    progress <- shard_progress(opt$control$progress, n_shards)
    runner <- runner(workers, shards, recipe, keep, progress)
    on.exit(runner$close(), add = TRUE)

    scans <- runner$scan(opt$clusters)
    plan <- shard_plan(scans, shards$paths, recipe)
    rm(scans)
    # the identifiers and sizes of the clusters stay here: the workers need
    # only the model
    ids <- plan$ids
    sizes <- unlist(plan$sizes, use.names = FALSE)
    plan$ids <- plan$sizes <- NULL
    plan$clusters <- opt$clusters
    plan$block_rows <- shards$block_rows %||% .gee_part_rows
    plan$contrasts <- contrasts
    # the design pass also runs the first iteration of the start values
    if (is.null(start))
        plan$start_family <- opt$family
    built <- runner$build(plan)
    for (w in unique(unlist(lapply(built, `[[`, "warnings"))))
        warning(w, call. = FALSE)
    for (j in seq_along(built)[-1L])
        if (!identical(built[[j]]$coefnames, built[[1L]]$coefnames))
            gee_stop(sprintf("shard file '%s' gives the model matrix columns %s, but shard file '%s' gives %s",
                             shards$paths[j], quote_list(built[[j]]$coefnames),
                             shards$paths[1L], quote_list(built[[1L]]$coefnames)))
    coefnames <- built[[1L]]$coefnames
    p <- length(coefnames)
    count <- function(what) {
        total <- sum(vapply(built, function(s) as.double(s[[what]]), 0))
        if (total <= .Machine$integer.max) as.integer(total) else total
    }
    n <- count("n")
    # rows of weight 0 are no observations, as in glm()
    n_obs <- count("n_obs")
    n_clusters <- length(sizes)
    if (p == 0L)
        gee_stop("argument 'formula' gives a model without coefficients: include an intercept or a covariate")
    xtx <- sum_in_order(lapply(built, function(s) list(xtx = s$xtx)))$xtx
    aliased <- aliased_from_crossprod(xtx)
    if (length(aliased))
        gee_stop(sprintf("the model matrix is rank deficient: coefficient(s) %s cannot be estimated; remove the corresponding terms from 'formula'",
                         paste0("'", coefnames[aliased], "'", collapse = ", ")))
    if (n <= p)
        gee_stop(sprintf("the model has %d coefficients but only %d observations: simplify 'formula' or supply more data",
                         p, n))
    n_waves <- if (!is.null(plan$waves)) as.integer(plan$waves[2L] - plan$waves[1L] + 1)
               else max(sizes)
    corr <- NULL
    if (opt$corstr == "fixed") {
        largest <- which.max(sizes)
        shard <- findInterval(largest - 1, cumsum(lengths(ids))) + 1L
        at <- largest - sum(lengths(ids)[seq_len(shard - 1L)])
        corr <- check_corr_matrix(opt$corr.matrix, n_waves, id_label(ids[[shard]][at]))
    }
    rm(ids)

    if (is.null(start)) {
        start <- shard_start_values(runner$run, opt$family,
                                    sum_in_order(lapply(built, `[[`, "irls")))
    } else if (!is.numeric(start) || length(start) != p || any(!is.finite(start))) {
        gee_stop(sprintf("argument 'start' must hold %d finite values, one per coefficient (%s); it has %d",
                         p, paste(coefnames, collapse = ", "), length(start)))
    }
    model <- gee_model(opt$family, opt$corstr, opt$M, opt$moments, n_waves,
                       corr.matrix = corr, scale = opt$scale, n_obs = n_obs, n_coef = p)
    # the final pass's scores and sizes per cluster stay on the workers: the
    # fit needs only the sums (the sizes are known from the first pass)
    eng <- general_engine_fit(function(pass, ...)
        runner$run(pass, ..., drop = c("scores", "sizes", "cluster_info")),
        model, as.double(start), opt$control)
    if (eng$status != 0L)
        warning(sprintf("gee: no convergence in %d iterations (tolerance %g on the relative change of the coefficients); the results may be unreliable: raise 'maxit' in gee.control(), give better 'start' values or try a simpler working correlation",
                        eng$iterations, opt$control$tol), call. = FALSE)
    extras <- sum_extras(runner$run(pass_extras, eng$coefficients, eng$work_corr,
                                    eng$naive_info, model, opt$variance, whole = TRUE))
    if (opt$moments != "pairwise")
        warn_unequal_sizes(opt$corstr, sizes)
    warn_few_clusters(n_clusters, p)
    shard_fit_object(eng, extras, opt, plan, built[[1L]], recipe, shards, call, form,
                     coefnames, n_obs, sizes)
}

# The fit object: what an in-memory fit holds, less what has a value per row
# (fitted values, residuals, the response, the identifiers), which
# 'fitted(fit, shard = j)' and its kin compute shard by shard.
shard_fit_object <- function(eng, extras, opt, plan, first, recipe, shards, call, form,
                             coefnames, n, sizes) {
    p <- length(coefnames)
    dn <- list(coefnames, coefnames)
    terms <- plan$terms
    predictors <- setdiff(names(plan$xlev),
                          if (attr(terms, "response")) deparse(attr(terms, "variables")[[2L]]))
    xlevels <- if (length(predictors)) plan$xlev[predictors] else
        if (length(attr(terms, "term.labels"))) stats::setNames(list(), character())
    obj <- c(fit_estimates(eng, coefnames, opt), list(
                n.obs = n,
                n.clusters = length(sizes),
                cluster.sizes = sizes,
                max.cluster.size = max(sizes),
                iter = eng$iterations,
                converged = eng$status == 0L,
                information = `dimnames<-`(eng$naive_info, dn),
                variance = opt$variance,
                assign = first$assign,
                rank = p,
                df.residual = n - p,
                family = opt$family,
                call = call,
                formula = form,
                terms = terms,
                contrasts = first$contrasts,
                xlevels = xlevels,
                control = opt$control,
                engine = "general",
                shards = shards,
                shard.frame = recipe,
                shard.plan = plan[c("terms", "xlev", "waves", "clusters", "contrasts")],
                shard.sums = list(quasi = extras$quasi,
                                  omega = `dimnames<-`(extras$omega, dn),
                                  corrected = extras[c("MD", "KC", "FG")], b = 0.75)))
    class(obj) <- c("gee_shard_fit", "gee")
    attr(obj, "gee.made") <- TRUE
    obj
}

# Corrected covariances of a fit over shards, from the sums of its last
# pass: MD, KC and FG (at the bound it was computed with); the jackknife is
# the one-step deletions' sum, as MD, with its own scale.
fit_corrected_covs.gee_shard_fit <- function(fit, types, b, chunks) {
    sums <- fit$shard.sums
    K <- fit$n.clusters
    p <- length(fit$coefficients)
    lapply(stats::setNames(types, types), function(type) {
        entry <- .gee_vcov_table[[type]]
        if (type == "FG" && !isTRUE(all.equal(b, sums$b)))
            gee_stop(sprintf("type = \"FG\" of a fit over shards is computed with the bound b = %g during the fit; other bounds need a pass over the shards: refit, or use b = %g",
                             sums$b, sums$b))
        V <- sums$corrected[[if (entry$compose == "deletion") "MD" else type]]
        if (is.character(V))
            gee_stop(V)
        if (is.null(entry$scale)) V else entry$scale(V, K, p)
    })
}

# QIC's quasi-likelihood and independence information from the sums of the
# last pass over the shards.
qic_values.gee_shard_fit <- function(fit, phi) {
    q <- fit$shard.sums$quasi / phi
    cic <- sum(fit$shard.sums$omega / phi * fit$robust.cov)
    p <- length(fit$coefficients)
    c(QIC = -2 * q + 2 * cic, QICu = -2 * q + 2 * p, CIC = cic,
      QuasiLik = q, Parameters = p)
}

# ---- what needs the rows -------------------------------------------------------

# One shard's rows under the fit: its model frame (the fit's levels), and
# from it the design, response, weights and offset.
shard_rows <- function(object, shard) {
    n_shards <- length(object$shards$files)
    if (!is.numeric(shard) || length(shard) != 1L || !is.finite(shard) ||
        shard != round(shard) || shard < 1 || shard > n_shards)
        gee_stop(sprintf("argument 'shard' must be the number of one of the fit's %d shards",
                         n_shards))
    label <- object$shards$paths[shard]
    in_shard(label, {
        df <- read_shard(object$shards$files[shard], object$shards$formats[shard], label)
        plan <- object$shard.plan
        mf <- shard_model_frame(df, object$shard.frame, terms = plan$terms, xlev = plan$xlev)
        X <- stats::model.matrix(plan$terms, mf, plan$contrasts)
        offset <- as.vector(stats::model.offset(mf))
        if (is.null(offset))
            offset <- rep.int(0, nrow(X))
        response <- model_response(mf, object$family, NULL)
        eta <- drop(X %*% object$coefficients) + offset
        names(eta) <- rownames(mf)
        list(mf = mf, X = X, y = stats::setNames(response$y, rownames(mf)),
             weights = response$weights, eta = eta)
    })
}

# The refusal of a per-row quantity asked for the whole fit.
needs_shard <- function(what, object)
    gee_stop(sprintf("%s of a fit over shards are computed one shard at a time: give shard = j (1 to %d), or predict(fit, newdata) for any data",
                     what, length(object$shards$files)))

needs_rows <- function(what)
    gee_stop(sprintf("%s need every cluster's rows at once, which a fit over shards does not hold: fit the clusters of interest in memory with gee() for them",
                     what))

fitted.gee_shard_fit <- function(object, shard = NULL, ...) {
    if (is.null(shard))
        needs_shard("fitted values", object)
    rows <- shard_rows(object, shard)
    object$family$linkinv(rows$eta)
}

residuals.gee_shard_fit <- function(object, type = c("response", "pearson", "working"),
                                    shard = NULL, ...) {
    type <- match_choice(type[1L], c("response", "pearson", "working"), "type")
    if (is.null(shard))
        needs_shard("residuals", object)
    rows <- shard_rows(object, shard)
    fam <- object$family
    mu <- fam$linkinv(rows$eta)
    switch(type,
           response = rows$y - mu,
           pearson = (rows$y - mu) * sqrt(rows$weights) / sqrt(fam$variance(mu)),
           working = (rows$y - mu) / fam$mu.eta(rows$eta))
}

model.frame.gee_shard_fit <- function(formula, shard = NULL, ...) {
    if (is.null(shard))
        needs_shard("model frames", formula)
    shard_rows(formula, shard)$mf
}

model.matrix.gee_shard_fit <- function(object, shard = NULL, ...) {
    if (is.null(shard))
        needs_shard("model matrices", object)
    shard_rows(object, shard)$X
}

predict.gee_shard_fit <- function(object, newdata, ...) {
    if (missing(newdata) || is.null(newdata))
        gee_stop(sprintf("predictions of a fit over shards need 'newdata': give predict(fit, newdata), for example with a shard's data, or fitted(fit, shard = j) (1 to %d)",
                         length(object$shards$files)))
    NextMethod()
}

nobs.gee_shard_fit <- function(object, ...) object$n.obs

weights.gee_shard_fit <- function(object, type = c("prior", "working"), shard = NULL, ...) {
    type <- match_choice(type[1L], c("prior", "working"), "type")
    if (is.null(shard))
        needs_shard("weights", object)
    rows <- shard_rows(object, shard)
    if (type == "prior")
        return(rows$weights)
    fam <- object$family
    rows$weights * fam$mu.eta(rows$eta)^2 / fam$variance(fam$linkinv(rows$eta))
}

influence.gee_shard_fit <- function(model, ...) needs_rows("cluster-deletion diagnostics")
dfbeta.gee_shard_fit <- function(model, ...) needs_rows("cluster-deletion diagnostics")
dfbetas.gee_shard_fit <- function(model, ...) needs_rows("cluster-deletion diagnostics")
cooks.distance.gee_shard_fit <- function(model, ...) needs_rows("cluster-deletion diagnostics")
hatvalues.gee_shard_fit <- function(model, ...) needs_rows("leverages")
plot.gee_shard_fit <- function(x, ...) needs_rows("diagnostic plots")
