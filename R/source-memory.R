# Data in memory as a source of the fit driver: the design matrix, response,
# cluster identifiers, prior weights, offset and waves of gee.fit() (and of
# gee(), from its model frame). The whole arrays are one block of rows.

# `mustart`, when gee() has it from the family's initialization, saves the
# start values from evaluating that again. `progress_elements` is the size
# of design (rows x coefficients) from which the fit reports its stages when
# progress is on.
# `extra` holds the row variables a cluster-route structure reads (its
# times, its inner groups), by name, in the rows' order.
memory_source <- function(x, y, id, weights, offset, waves, mustart = NULL,
                          progress_elements = .gee_progress_elements, extra = NULL)
    structure(list(x = x, y = y, id = id, weights = weights, offset = offset,
                   waves = waves, mustart = mustart, progress_elements = progress_elements,
                   extra = extra),
              class = "gee_memory_source")

source_prepare.gee_memory_source <- function(source, opt) {
    data <- checked_arrays(source$x, source$y, source$id, source$weights, source$offset, opt)
    data$waves <- check_waves(source$waves, data$n)
    data$extra <- source$extra
    clusters <- cluster_plan(data, opt)
    list(data = data, clusters = clusters,
         n = data$n, p = data$p, n_obs = sum(data$prior > 0),
         coef_labels = column_labels(data$x), xtx = crossprod(data$x),
         sizes = clusters$sizes, n_clusters = clusters$n_clusters,
         cluster_name = function(k) clusters$names[k],
         has_waves = !is.null(data$waves),
         n_waves = if (is.null(clusters$wave_index)) max(clusters$sizes)
                   else max(clusters$wave_index),
         engine_limit = NULL, weight_reason = data$weight_reason,
         trials_vary = any(data$prior != 1), gap = clusters$gap,
         wave_clusters = clusters_per_wave(clusters),
         report = stage_reporter(opt$control$progress, data$n, data$p,
                               source$progress_elements),
         start_cache = new.env(parent = emptyenv()))
}

# The clusters (see cluster_layout): which rows form each one, and the order
# in which the engine receives them, by wave within each cluster when waves
# are given; the first gap in the waves of a structure that reads positions
# as times (which the compiled engine cannot fit) and each row's wave index
# (the position in its cluster without waves).
cluster_plan <- function(data, opt) {
    layout <- cluster_layout(data$id, data$waves, opt$clusters, data$row_labels)
    gap <- NULL
    wave_index <- NULL
    if (!is.null(data$waves)) {
        order_rows <- layout$order
        engine_waves <- if (is.null(order_rows)) data$waves else data$waves[order_rows]
        gap <- first_wave_gap(layout$runs, engine_waves, layout$sizes, opt$corstr)
        wave_index <- engine_waves - min(engine_waves) + 1
    }
    c(layout, list(gap = gap, wave_index = wave_index))
}

# With waves, the number of clusters of more than one row that have each
# wave (1..T, as the general engine indexes R).
clusters_per_wave <- function(clusters) {
    w <- clusters$wave_index
    if (is.null(w))
        return(NULL)
    multi <- clusters$sizes[clusters$runs] > 1L
    tabulate(w[multi], max(w))
}

# The start values' sums over the whole arrays, in the caller's row order,
# with the response and weights of the family's initialization (which may
# set the response of rows of weight 0); the means are checked against the
# family's range once, at the end (source_start_valid()).
source_start_sums.gee_memory_source <- function(source, prep, opt, coef) {
    data <- prep$data
    init <- prep$start_cache$init
    if (is.null(init))
        init <- prep$start_cache$init <- start_init(source, data, opt)
    eta <- if (is.null(coef)) opt$family$linkfun(init$mustart)
           else drop(data$x %*% coef) + data$offset
    irls_sums(data$x, init$y, data$offset, init$weights, eta, opt$family)
}

source_start_valid.gee_memory_source <- function(source, prep, opt, coef) {
    eta <- drop(prep$data$x %*% coef) + prep$data$offset
    isTRUE(opt$family$validmu(opt$family$linkinv(eta))) && isTRUE(opt$family$valideta(eta))
}

# When the quick fit fails, glm.fit() itself.
source_start_fallback.gee_memory_source <- function(source, prep, opt, why) {
    data <- prep$data
    tryCatch(suppressWarnings(stats::glm.fit(data$x, data$y, weights = data$prior,
                                             offset = data$offset, family = opt$family))$coefficients,
             error = function(e)
                 gee_stop(sprintf("the independence fit that gives the default start values failed (%s): supply 'start'",
                                  conditionMessage(e))))
}

# The starting means of the family's initialization, with the response and
# weights it leaves: gee() has them already; gee.fit() evaluates it once.
start_init <- function(source, data, opt) {
    if (!is.null(source$mustart))
        return(list(mustart = source$mustart, y = data$y, weights = data$prior))
    family <- opt$family
    y <- data$y
    weights <- data$prior
    nobs <- NROW(y)
    etastart <- NULL
    mustart <- NULL
    n <- NULL
    tryCatch(family_initialize(family, environment(), binary_response(y)), error = function(e)
        gee_stop(sprintf("the independence fit that gives the default start values failed (%s): supply 'start'",
                         conditionMessage(e))))
    list(mustart = mustart, y = y, weights = weights)
}

# The arrays in engine order (each cluster's rows together, by wave) as the
# engine reads them.
engine_rows <- function(prep, opt) {
    data <- prep$data
    engine <- if (opt$engine == "compiled") engine_arrays(data, opt)
              else list(x = data$x, y = data$y, offset = data$offset, trials = data$prior)
    rows <- prep$clusters$order
    if (!is.null(rows)) {
        engine$x <- engine$x[rows, , drop = FALSE]
        engine$y <- engine$y[rows]
        engine$offset <- engine$offset[rows]
        engine$trials <- engine$trials[rows]
    }
    engine$extra <- if (is.null(rows)) data$extra else lapply(data$extra, `[`, rows)
    engine
}

source_run_pass.gee_memory_source <- function(source, prep, opt) {
    engine <- engine_rows(prep, opt)
    in_memory_runner(general_blocks(engine$x, engine$y, engine$offset, engine$trials,
                                    prep$clusters$runs, prep$clusters$wave_index %||%
                                        sequence(prep$sizes),
                                    batch_below = if (is.null(opt$route)) .gee_batch_clusters
                                                  else Inf,
                                    extra = engine$extra))
}

source_fit_compiled.gee_memory_source <- function(source, prep, opt, start)
    fit_compiled(engine_rows(prep, opt), prep$clusters$runs, prep$corr.matrix, opt, start)

source_separation.gee_memory_source <- function(source, prep)
    separation_summary(prep$data$x, prep$data$y)

source_fit_object.gee_memory_source <- function(source, eng, prep, opt) {
    data <- prep$data
    clusters <- prep$clusters
    coefnames <- data$coefnames
    beta <- stats::setNames(eng$coefficients, coefnames)
    eta <- drop(data$x %*% beta) + data$offset
    mu <- opt$family$linkinv(eta)
    names(eta) <- names(mu) <- data$rows
    dn <- list(coefnames, coefnames)
    scores <- eng$cluster_scores
    dimnames(scores) <- list(clusters$names, coefnames)
    c(estimate_fields(eng, coefnames, opt),
      list(
         fitted.values = mu,
         linear.predictors = eta,
         residuals = data$y - mu,
         y = stats::setNames(data$y, data$rows),
         prior.weights = stats::setNames(data$prior, data$rows),
         offset = data$offset,
         id = data$id,
         n.clusters = clusters$n_clusters,
         cluster.sizes = stats::setNames(clusters$sizes, clusters$names),
         max.cluster.size = eng$max_cluster_size,
         iter = eng$iterations,
         converged = eng$status == 0L,
         cluster.scores = scores,
         information = `dimnames<-`(eng$naive_info, dn),
         variance = opt$variance,
         rank = data$p,
         # rows of weight 0 count as no observation, as in glm()
         df.residual = prep$n_obs - data$p,
         family = opt$family,
         control = opt$control,
         grouped = clusters$grouped,
         cluster = stats::setNames(clusters$cluster, data$rows),
         waves = if (!is.null(data$waves)) stats::setNames(data$waves, data$rows),
         engine.order = clusters$order,
         engine = opt$engine,
         wave.index = if (opt$engine == "general")
             clusters$wave_index %||% sequence(clusters$sizes)),
      if (!is.null(eng$route_cluster_info))
          list(cluster.info = `dimnames<-`(eng$route_cluster_info, list(clusters$names, NULL))))
}
