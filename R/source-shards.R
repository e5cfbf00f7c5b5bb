# Data in shards of files as a source of the fit driver:
# gee(formula, id, data = gee_shards(...), workers = cl).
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
    out <- if (identical(model$route, "categorical")) {
        # the multinomial log-likelihood of the observations
        categorical_qic_sums(blk, beta, model)
    } else {
        eta <- drop(blk$x %*% beta) + blk$offset
        mu <- family$linkinv(eta)
        t <- blk$weights
        qw <- t * family$mu.eta(eta)^2 / family$variance(mu)
        list(quasi = quasi_likelihood_of(list(variance = variance, family = family),
                                         blk$y, mu, t),
             omega = crossprod(blk$x, blk$x * qw))
    }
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

# ---- the source ----------------------------------------------------------------

# The source: the shards, their model recipe and the runner of the passes;
# an environment, since the first pass fixes the plan that later steps read.
# A categorical response brings its family as `categorical`.
shard_source <- function(shards, call, env, form, opt, contrasts, workers, start_needed,
                         categorical = NULL) {
    source <- new.env(parent = emptyenv())
    source$shards <- shards
    source$call <- call
    source$form <- form
    source$contrasts <- contrasts
    source$start_needed <- start_needed
    source$recipe <- shard_frame_recipe(call, form, env, opt$family, opt$route, categorical)
    keep <- shards$keep
    if (keep == "auto")
        keep <- if (is.null(workers)) "disk" else "memory"
    progress <- shard_progress(opt$control$progress, length(shards$files))
    # the shards as the fit first sees them, for its checkpoint
    source$checkpoint <- opt$control$checkpoint
    if (!is.null(source$checkpoint))
        source$stamps <- lapply(shards$files, file_stamp)
    source$runner <- gee_runner(workers, shards, source$recipe, keep, progress)
    class(source) <- "gee_shard_source"
    source
}

# The first pass fixes the terms, levels and waves and counts the rows and
# clusters; the design pass builds each shard's blocks, sums X'X and, when
# the start values are to be computed, the first iteration of their IRLS.
# A categorical fit reads the categories before the driver runs (its
# options and start values depend on them): the passes are made once.
source_prepare.gee_shard_source <- function(source, opt) {
    if (!is.null(source$prepared))
        return(source$prepared)
    shards <- source$shards
    runner <- source$runner
    # a checkpoint of another fit is refused before any shard is read
    if (!is.null(source$checkpoint)) {
        source$identity <- fit_identity(source, opt)
        saved <- read_checkpoint(source$checkpoint, source$identity, shards$paths)
    }
    scans <- runner$scan(opt$clusters)
    plan <- shard_plan(scans, shards$paths, source$recipe)
    rm(scans)
    # the identifiers and sizes of the clusters stay here: the workers need
    # only the model
    ids <- plan$ids
    sizes <- unlist(plan$sizes, use.names = FALSE)
    plan$ids <- plan$sizes <- NULL
    plan$clusters <- opt$clusters
    plan$contrasts <- source$contrasts
    plan$block_rows <- shards$block_rows %||% .gee_shard_block_rows
    if (source$start_needed)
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
    if (p == 0L)
        gee_stop("argument 'formula' gives a model without coefficients: include an intercept or a covariate")
    count <- function(what) {
        total <- sum(vapply(built, function(s) as.double(s[[what]]), 0))
        if (total <= .Machine$integer.max) as.integer(total) else total
    }
    source$plan <- plan
    source$first <- built[[1L]]
    if (source$start_needed)
        source$first_irls <- sum_in_order(lapply(built, `[[`, "irls"))
    # the name of cluster k, from the shard that holds it
    ends <- cumsum(lengths(ids))
    cluster_name <- function(k) {
        shard <- findInterval(k - 1, ends) + 1L
        id_label(ids[[shard]][k - c(0, ends)[shard]])
    }
    if (!is.null(source$checkpoint)) {
        source$identity$coefficients <- coefnames
        if (!is.null(saved) && !identical(saved$identity$coefficients, coefnames))
            refuse_checkpoint(source$checkpoint, "the coefficient names differ")
        source$resume <- saved$state
    }
    # the clusters and waves of the indicator rows: q rows per observation
    q <- if (!is.null(plan$categorical)) plan$categorical$q else 1L
    sizes <- sizes * q
    source$prepared <- list(n = count("n"),
         # rows of weight 0 are no observations, as in glm()
         n_obs = count("n_obs"), p = p, coef_labels = coefnames,
         xtx = sum_in_order(lapply(built, function(s) list(xtx = s$xtx)))$xtx,
         sizes = sizes, n_clusters = length(sizes), cluster_name = cluster_name,
         has_waves = !is.null(plan$waves),
         wave_clusters = plan$wave_clusters,
         n_waves = if (!is.null(plan$waves)) (plan$waves[2L] - plan$waves[1L] + 1) * q
                   else max(sizes),
         engine_limit = "a fit over shards runs the general engine's passes shard by shard",
         report = function(stage) invisible(),
         # with a checkpoint, the iterations write their state to it and go
         # on from the state it holds (general_engine_fit())
         resume = source$resume,
         iteration_hook = if (!is.null(source$checkpoint)) function(state)
             write_checkpoint(source$checkpoint, source$identity, state))
    source$prepared
}

source_start_sums.gee_shard_source <- function(source, prep, opt, coef) {
    if (is.null(coef))
        return(source$first_irls)
    sum_in_order(source$runner$run(pass_irls, coef, opt$family, whole = TRUE))
}

# Each pass checks the means against the family's range (pass_irls()).
source_start_valid.gee_shard_source <- function(source, prep, opt, coef) TRUE

source_start_fallback.gee_shard_source <- function(source, prep, opt, why)
    gee_stop(sprintf("the independence fit that gives the default start values failed (%s): supply 'start'",
                     why))

# The final pass's scores and sizes per cluster stay where they were
# computed: the fit needs only the sums (the sizes are known from the first
# pass).
source_run_pass.gee_shard_source <- function(source, prep, opt)
    function(pass, ...)
        source$runner$run(pass, ..., drop = c("scores", "sizes", "cluster_info"))

source_separation.gee_shard_source <- function(source, prep)
    Reduce(combine_separation, source$runner$run(pass_separation))

pass_separation <- function(block) separation_summary(block$x, block$y)

source_fit_object.gee_shard_source <- function(source, eng, prep, opt) {
    # on the cluster route the passes read the association, not a matrix by wave
    extras <- sum_extras(source$runner$run(pass_extras, eng$coefficients,
                                           if (on_cluster_route(eng$model)) eng$association
                                           else eng$work_corr,
                                           eng$naive_info, eng$model, opt$variance,
                                           whole = TRUE))
    fit <- shard_fit_object(eng, extras, opt, source$plan, source$first, source$recipe,
                            source$shards, source$call, source$form, prep$coef_labels,
                            prep$n_obs, prep$sizes)
    if (!is.null(source$plan$categorical))
        fit <- categorical_shard_fit(fit, source$plan$categorical, source$recipe$categorical,
                                     opt$assoc_options$structure)
    # the fit is done: its checkpoint has served
    if (!is.null(source$checkpoint))
        unlink(source$checkpoint)
    fit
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
    obj <- c(estimate_fields(eng, coefnames, opt), list(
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

# A categorical fit over shards (class c("gee_shard_fit", "gee_categorical",
# "gee")): the fields of the in-memory fit that have no value per row, the
# counts in observations instead of indicator rows (see categorical-fit.R).
categorical_shard_fit <- function(fit, ct, family, structure) {
    q <- ct$q
    fit$n.obs <- fit$n.obs %/% q
    fit$df.residual <- fit$n.obs - length(fit$coefficients)
    fit$cluster.sizes <- fit$cluster.sizes %/% q
    fit$max.cluster.size <- fit$max.cluster.size %/% q
    fit$variance <- "multinomial"
    fit$family <- family
    fit$corstr <- structure
    fit$association <- categorical_association(fit$association)
    fit$shard.plan$categorical <- ct
    coefnames <- names(fit$coefficients)
    fit$categorical <- list(type = ct$type, link = ct$link, levels = ct$levels, q = q,
                            thresholds = if (ct$type == "ordinal") coefnames[seq_len(q)],
                            effects = if (ct$type == "ordinal") coefnames[-seq_len(q)]
                                      else coefnames)
    class(fit) <- c("gee_shard_fit", "gee_categorical", "gee")
    fit
}

# ---- the checkpoint ------------------------------------------------------------

# A checkpoint file holds list(format, identity, state): 'state' is the
# general engine's state after an iteration, and 'identity' what makes the
# fit this one, so that the state of another model, other data or other
# shards is never taken for its own. Each component of the identity is
# compared with identical(); the formula and the expressions of the call
# go as text, since their environments are those of another session. The
# coefficient names join the identity once the design pass gives them.
fit_identity <- function(source, opt) {
    text <- function(x) if (is.null(x)) NULL else paste(deparse(x), collapse = "\n")
    recipe <- source$recipe
    identity <- list(
        model = list(formula = text(source$form), exprs = lapply(recipe$exprs, text),
                     na.action = text(recipe$na.action), clusters = opt$clusters,
                     contrasts = text(source$contrasts)),
        family = c(opt$family$family, opt$family$link, opt$variance),
        structure = list(corstr = opt$corstr, M = opt$M, corr.matrix = opt$corr.matrix,
                         scale = opt$scale, moments = opt$moments),
        files = source$shards$files,
        stamps = source$stamps,
        iterations = c(opt$control$tol, opt$control$maxit))
    # a categorical response: its type, its association's structure and a
    # fixed odds ratio
    if (!is.null(opt$categorical))
        identity$structure$association <- list(opt$categorical, opt$assoc_options$structure,
                                               opt$assoc_options$log_or)
    identity
}

.gee_checkpoint_format <- "gee checkpoint 1"

# The state written atomically: to a file of the same folder, renamed over
# the checkpoint, so that an interrupt leaves the previous state whole.
write_checkpoint <- function(path, identity, state) {
    tmp <- tempfile(paste0(".", basename(path), "-"), tmpdir = dirname(path))
    on.exit(unlink(tmp), add = TRUE)
    written <- tryCatch({
        saveRDS(list(format = .gee_checkpoint_format, identity = identity, state = state), tmp)
        file.rename(tmp, path)
    }, error = function(e) FALSE, warning = function(w) FALSE)
    if (!written)
        gee_stop(sprintf("the state of the fit cannot be written to checkpoint file '%s': check that its folder is writable and has space, or give another path with gee.control(checkpoint = ...)",
                         path))
    invisible()
}

# What a checkpoint file holds (list(format, identity, state)), NULL when
# there is no file; the file of another fit (by all of 'identity' but the
# coefficient names) is refused, saying what differs.
read_checkpoint <- function(path, identity, labels) {
    if (!file.exists(path))
        return(NULL)
    saved <- tryCatch(readRDS(path), error = function(e) NULL, warning = function(w) NULL)
    state <- if (is.list(saved)) saved$state
    if (!is.list(saved) || !identical(saved$format, .gee_checkpoint_format) ||
        !is.list(state) || !is.double(state$coefficients) ||
        length(state$coefficients) != length(saved$identity$coefficients) ||
        !is.integer(state$iterations) || !is_flag(state$done))
        gee_stop(sprintf("checkpoint file '%s' is not the state of a fit of gee: %s", path,
                         .gee_checkpoint_advice))
    old <- saved$identity
    differs <- function(what) !identical(old[[what]], identity[[what]])
    reasons <- c(
        if (differs("model"))
            "the model differs (formula, identifiers, waves, weights, offset, subset, clusters or contrasts)",
        if (differs("family")) "the family differs",
        if (differs("structure"))
            "the working correlation differs (structure, M, fixed matrix, scale or moments)",
        if (differs("files")) "the shards are other files"
        else if (differs("stamps")) {
            changed <- which(!vapply(seq_along(labels), function(j)
                identical(old$stamps[[j]], identity$stamps[[j]]), NA))[1L]
            sprintf("shard file '%s' has another size or modification time", labels[changed])
        },
        if (differs("iterations")) "the iteration settings differ (tol or maxit)")
    if (length(reasons))
        refuse_checkpoint(path, paste(reasons, collapse = ", "))
    saved
}

.gee_checkpoint_advice <- "remove the file or give another path with gee.control(checkpoint = ...)"

refuse_checkpoint <- function(path, reasons)
    gee_stop(sprintf("checkpoint file '%s' holds the state of another fit: %s; %s",
                     path, reasons, .gee_checkpoint_advice))
