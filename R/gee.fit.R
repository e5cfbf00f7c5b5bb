# The numerical core behind gee(): from a design matrix, a response and a
# cluster identifier to the fitted list. It checks the fitting options and the
# arrays, brings the rows of each cluster together, checks what the working
# structure requires of the clusters, computes start values and calls the
# engine once.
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
                    group.clusters = FALSE, waves = NULL,
                    clusters = c("error", "runs", "ids")) {
    fit_arrays(x, y, id, weights, start, offset, family, corstr, M, corr.matrix, scale,
               moments, control, group.clusters, waves, clusters, parent.frame())
}

# The fit behind gee.fit() and gee(). `env` is where a family given by name
# is looked up; `mustart`, when gee() has it from the family's
# initialization, saves the start values from evaluating that again.
# `progress_elements` is the size of design (rows x coefficients) from which
# the fit reports its stages when progress is on.
fit_arrays <- function(x, y, id, weights, start, offset, family, corstr, M, corr.matrix,
                       scale, moments, control, group.clusters, waves, clusters, env,
                       mustart = NULL, progress_elements = .gee_progress_elements) {
    opt <- fit_options(family, corstr, M, corr.matrix, scale, moments, control,
                       clusters, group.clusters, env)
    data <- fit_data(x, y, id, weights, offset, opt)
    data$waves <- check_waves(waves, data$n)
    start_given <- !is.null(start)
    clusters <- fit_clusters(data, opt)
    opt$engine <- choose_engine(opt, data, clusters)
    clusters <- check_cluster_structure(clusters, opt)
    engine <- if (opt$engine == "compiled") engine_arrays(data, opt)
              else list(x = data$x, y = data$y, offset = data$offset, trials = data$prior)
    report <- fit_progress(opt$control$progress, data$n, data$p, progress_elements)
    report("start values")
    start <- start_values(data, opt, start, mustart)
    if (opt$moments != "pairwise")
        warn_unequal_sizes(opt$corstr, clusters$sizes)

    if (!is.null(clusters$order)) {
        rows <- clusters$order
        engine$x <- engine$x[rows, , drop = FALSE]
        engine$y <- engine$y[rows]
        engine$offset <- engine$offset[rows]
        engine$trials <- engine$trials[rows]
    }
    report(sprintf("fitting %d rows in %d clusters", data$n, clusters$n_clusters))
    run <- if (opt$engine == "compiled") run_engine else run_general
    eng <- tryCatch(run(engine, clusters, opt, start), error = function(e) {
        if (!opt$binomial || !is_divergence_stop(conditionMessage(e)))
            stop(e)
        corr_block <- if (structure_fact(opt$corstr, "user")) {
            v <- clusters$n_corr
            clusters$corr.matrix[seq_len(v), seq_len(v), drop = FALSE]
        }
        gee_stop(divergence_message(conditionMessage(e), data$x, data$y, opt$corstr,
                                    corr_block, start_given))
    })
    report(sprintf("fitted in %d iterations", eng$iterations))
    warn_not_positive_definite(opt$corstr, opt$M, eng$work_corr)
    warn_few_clusters(clusters$n_clusters, data$p)
    fit_result(eng, data, clusters, opt)
}

# Settings of the iterations: the tolerance on the largest relative change of a
# coefficient, the iteration limit, the engine's progress printing, and which
# engine fits: "auto" takes the compiled engine for every fit it can do and
# the general engine (in R) for the others; "compiled" and "general" insist.
gee.control <- function(tol = 1e-6, maxit = 25, trace = FALSE,
                        progress = getOption("gee.progress", interactive()),
                        engine = c("auto", "compiled", "general")) {
    if (!is.numeric(tol) || length(tol) != 1L || !is.finite(tol) || tol <= 0)
        gee_stop("argument 'tol' must be a single positive number")
    if (!is.numeric(maxit) || length(maxit) != 1L || !is.finite(maxit) ||
        maxit < 1 || maxit != round(maxit) || maxit > .Machine$integer.max)
        gee_stop("argument 'maxit' must be a single whole number of at least 1")
    if (!is_flag(trace))
        gee_stop("argument 'trace' must be TRUE or FALSE")
    if (!is_flag(progress))
        gee_stop("argument 'progress' (or option 'gee.progress') must be TRUE or FALSE")
    engine <- if (identical(engine, c("auto", "compiled", "general"))) "auto" else
        match_choice(engine, c("auto", "compiled", "general"), "engine")
    list(tol = as.double(tol), maxit = as.integer(maxit), trace = trace,
         progress = progress, engine = engine)
}

# Resolve a family given as an object, a function or a name. Any family
# with linkinv, mu.eta and variance functions is fitted; `variance` names the
# compiled engine's variance function when the family has one of its four
# (quasi families map by their variance function) and is NA otherwise.
gee_family <- function(family, env) {
    if (is.character(family)) {
        if (length(family) != 1L)
            gee_stop("argument 'family' must be a family object (such as binomial()), a family function or the name of one")
        family <- get0(family, envir = env, mode = "function")
        if (is.null(family))
            gee_stop("argument 'family' must be a family object (such as binomial()), a family function or the name of one")
    }
    if (is.function(family))
        family <- family()
    if (!inherits(family, "family") || !is.character(family$family) ||
        !is.character(family$link))
        gee_stop("argument 'family' must be a family object (such as binomial()), a family function or the name of one")
    missing_fn <- Filter(function(f) !is.function(family[[f]]),
                         c("linkinv", "mu.eta", "variance"))
    if (length(missing_fn))
        gee_stop(sprintf("argument 'family': family '%s' has no %s function: a GEE needs the family's inverse link (linkinv), its derivative (mu.eta) and its variance function (variance), as the family objects of glm() have",
                         family$family, missing_fn[1L]))
    name <- family$family
    variance <- switch(name,
                       gaussian = "gaussian",
                       poisson = , quasipoisson = "poisson",
                       binomial = , quasibinomial = "binomial",
                       Gamma = "Gamma",
                       quasi = switch(as.character(family$varfun)[1L],
                                      constant = "gaussian", mu = "poisson",
                                      "mu(1-mu)" = "binomial", "mu^2" = "Gamma",
                                      NA_character_),
                       NA_character_)
    list(family = family, variance = variance, link = family$link)
}

# What the compiled engine lacks in a family, for the refusal of
# engine = "compiled"; NULL when it has the family.
family_reason <- function(fam) {
    family <- fam$family
    if (is.na(fam$variance)) {
        label <- if (identical(family$family, "quasi"))
            sprintf("quasi(variance = \"%s\")", as.character(family$varfun)[1L])
        else family$family
        return(sprintf("family '%s' has a variance function the compiled engine does not have (it has those of gaussian, poisson, binomial and Gamma)",
                       label))
    }
    if (!(fam$link %in% names(.gee_links)))
        return(sprintf("link '%s' is not one of the compiled engine's links (%s)",
                       fam$link, paste(names(.gee_links), collapse = ", ")))
    NULL
}

# ---- options -------------------------------------------------------------

# The fitting options, checked and resolved: the family with its engine
# codes, the structure, its order M, the fixed matrix, the scale, the moment
# formulas, the iteration settings and whether clusters may be regrouped.
fit_options <- function(family, corstr, M, corr.matrix, scale, moments, control,
                        clusters, group.clusters, env) {
    fam <- gee_family(family, env)
    corstr <- match_structure(corstr)
    moments <- if (identical(moments, c("pooled", "cluster", "pairwise")) ||
                   identical(moments, c("pooled", "cluster"))) "pooled" else
        match_choice(moments, c("pooled", "cluster", "pairwise"), "moments")
    if (!is.null(scale) && (!is.numeric(scale) || length(scale) != 1L ||
                            !is.finite(scale) || scale <= 0))
        gee_stop("argument 'scale' must be NULL (to estimate the scale) or a single positive number (to fix it)")
    clusters <- cluster_choice(clusters, group.clusters)
    control <- do.call("gee.control", as.list(control))
    uses_m <- structure_uses_m(corstr)
    if (uses_m) {
        low <- structure_fact(corstr, "low_m")
        if (!is.numeric(M) || length(M) != 1L || !is.finite(M) ||
            M != round(M) || M < low || M > .Machine$integer.max)
            gee_stop(sprintf("argument 'M' must be a single whole number of at least %d for corstr = \"%s\"",
                             low, corstr))
        M <- as.integer(M)
    }
    user <- structure_fact(corstr, "user")
    if (user && is.null(corr.matrix))
        gee_stop("argument 'corr.matrix' is required with corstr = \"fixed\": give the working correlation matrix")
    if (!user && !is.null(corr.matrix))
        warning(sprintf("argument 'corr.matrix' is ignored with corstr = \"%s\"; it is used only with corstr = \"fixed\"",
                        corstr), call. = FALSE)
    # a variance function the compiled engine lacks goes by the family's name
    variance <- if (is.na(fam$variance)) {
        if (identical(fam$family$family, "quasi")) as.character(fam$family$varfun)[1L]
        else fam$family$family
    } else fam$variance
    list(family = fam$family, link = fam$link, variance = variance,
         binomial = identical(fam$variance, "binomial"),
         family_lacks = family_reason(fam), corstr = corstr,
         uses_m = uses_m, M = if (uses_m) M else NULL,
         corr.matrix = corr.matrix, scale = scale, moments = moments,
         control = control, clusters = clusters)
}

# The descriptive name of a working structure given by a descriptive name, an
# unambiguous abbreviation of one or an exact synonym.
match_structure <- function(corstr) {
    refuse_peer_structure(corstr, .gee_structure_names)
    match_structure_name(corstr, "corstr")
}

# ---- data ------------------------------------------------------------------

check_cluster_id <- function(idv) {
    if (is.null(idv))
        gee_stop("argument 'id' is NULL: name a variable of 'data' or give a vector with one cluster identifier per row")
    if (!is.atomic(idv) || (!is.null(dim(idv)) && NCOL(idv) != 1L))
        gee_stop("argument 'id' must be an atomic vector (numeric, character, factor, ...) with one cluster identifier per row")
}

# Prior weights: finite and non-negative. Each kind of bad value is named
# with its first row.
check_weights <- function(weights) {
    if (is.null(weights))
        return(invisible())
    if (!is.numeric(weights))
        gee_stop(sprintf("argument 'weights' must be a numeric vector of prior weights, not %s",
                         describe_value(weights)))
    first_row <- function(bad) {
        i <- which(bad)[1L]
        if (is.null(names(weights))) as.character(i) else names(weights)[i]
    }
    for (kind in c("missing (NA)", "infinite", "negative")) {
        bad <- switch(kind, "missing (NA)" = is.na(weights),
                      infinite = is.infinite(weights),
                      negative = !is.na(weights) & weights < 0)
        if (any(bad))
            gee_stop(sprintf("argument 'weights' has %d %s value(s) (the first in row '%s'): prior weights must be finite and non-negative",
                             sum(bad), kind, first_row(bad)))
    }
}

# The arrays of a fit, checked: the design x (N x p), the response y, the
# cluster identifiers, the prior weights (numbers of trials under a binomial
# variance, otherwise all 1) and the offset, with the row and coefficient
# names used in messages and results.
fit_data <- function(x, y, id, weights, offset, opt) {
    if (!is.matrix(x) || !(is.numeric(x) || is.logical(x)))
        gee_stop("argument 'x' must be a numeric matrix (the design matrix, one row per observation)")
    n <- nrow(x)
    p <- ncol(x)
    if (n == 0L)
        gee_stop("argument 'x' has no rows: give at least one observation")
    if (!(is.numeric(y) || is.logical(y)) || is.factor(y) ||
        (!is.null(dim(y)) && NCOL(y) != 1L))
        gee_stop(sprintf("argument 'y' must be a numeric or logical vector, not %s",
                         describe_value(y)))
    check_length(y, "y", n)
    check_cluster_id(id)
    check_length(id, "id", n)
    if (anyNA(id))
        gee_stop("argument 'id' must not contain missing values")
    if (is.null(weights))
        weights <- rep.int(1, n)
    check_weights(weights)
    check_length(weights, "weights", n)
    if (is.null(offset))
        offset <- rep.int(0, n)
    check_length(offset, "offset", n)
    if (!is.numeric(offset) || any(!is.finite(offset)))
        input_stop("argument 'offset' must contain only finite values (no NA, NaN or Inf)",
                   "argument 'offset' must contain finite numbers (in the argument and in offset() terms)")

    rows <- rownames(x)
    if (is.null(rows))
        rows <- names(y)
    row_labels <- if (is.null(rows)) as.character(seq_len(n)) else rows
    if (p == 0L)
        input_stop("argument 'x' has no columns: give at least one covariate or an intercept column",
                   "argument 'formula' gives a model without coefficients: include an intercept or a covariate")
    check_finite_design(x, row_labels)

    # y stays without names until the fit is returned: naming it here would
    # copy it while the engine's arrays are made.
    y <- as.double(y)
    prior <- as.double(weights)
    # The compiled engine takes weights only as the trials of a binomial
    # response, and no rows of weight 0; the general engine takes any prior
    # weights and leaves rows of weight 0 out of every sum, as glm() does.
    weight_reason <- NULL
    zero <- prior == 0
    if (any(zero)) {
        if (sum(!zero) <= p)
            gee_stop(sprintf("argument 'weights' leaves %d row(s) of positive weight, but a fit needs more observations than coefficients (%d)",
                             sum(!zero), p))
        weight_reason <- sprintf("'weights' has %d row(s) of weight 0 (the first is row '%s'), which the compiled engine cannot leave out",
                                 sum(zero), row_labels[which(zero)[1L]])
    } else if (!opt$binomial && any(prior != 1)) {
        weight_reason <- sprintf("the compiled engine takes 'weights' only as the numbers of trials of a binomial response, not as prior weights of the %s family",
                                 opt$family$family)
    }
    if (any(!is.finite(y)))
        input_stop("argument 'y' must contain only finite values (no NA, NaN or Inf)",
                   "the response of 'formula' must contain only finite values")

    # full column rank and more observations than coefficients
    aliased <- aliased_columns(x)
    if (length(aliased)) {
        aliased <- paste0("'", column_labels(x)[aliased], "'", collapse = ", ")
        input_stop(sprintf("argument 'x' is rank deficient: coefficient(s) %s cannot be estimated; remove the corresponding columns",
                           aliased),
                   sprintf("the model matrix is rank deficient: coefficient(s) %s cannot be estimated; remove the corresponding terms from 'formula'",
                           aliased))
    }
    if (n <= p)
        input_stop(sprintf("argument 'x' has %d columns but only %d rows: a fit needs more observations than coefficients",
                           p, n),
                   sprintf("the model has %d coefficients but only %d observations: simplify 'formula' or supply more data",
                           p, n))
    list(x = x, y = y, id = id, prior = prior, offset = offset, n = n, p = p,
         rows = rows, row_labels = row_labels, coefnames = colnames(x),
         weight_reason = weight_reason)
}

# A column of the design with NA, NaN or Inf: named, with its first such row.
check_finite_design <- function(x, row_labels) {
    # The sum is finite when every element is (it could overflow, and then
    # the element-wise check below decides).
    if (is.double(x) && is.finite(sum(x)))
        return(invisible())
    bad <- !is.finite(x)
    if (!any(bad))
        return(invisible())
    j <- which(colSums(bad) > 0)[1L]
    rows <- which(bad[, j])
    column <- column_labels(x)[j]
    input_stop(sprintf("argument 'x' has %d non-finite value(s) (NA, NaN or Inf) in column '%s' (the first in row '%s'): correct them or remove those rows",
                       length(rows), column, row_labels[rows[1L]]),
               sprintf("the model matrix has %d non-finite value(s) (NA, NaN or Inf) in column '%s' (the first in row '%s'): correct the data or remove those rows with 'subset'",
                       length(rows), column, row_labels[rows[1L]]))
}

# ---- clusters ----------------------------------------------------------------

# The clusters (see cluster_layout): which rows form each one, and the order
# in which the engine receives them, by wave within each cluster when waves
# are given; the first gap in the waves of a structure that reads positions
# as times (which the compiled engine cannot fit) and each row's wave index.
fit_clusters <- function(data, opt) {
    layout <- cluster_layout(data$id, data$waves, opt$clusters, data$row_labels)
    sizes <- layout$sizes
    n_clusters <- layout$n_clusters
    cluster_names <- layout$names
    order_rows <- layout$order
    runs <- layout$runs
    gap <- NULL
    wave_index <- NULL
    if (!is.null(data$waves)) {
        engine_waves <- if (is.null(order_rows)) data$waves else data$waves[order_rows]
        gap <- first_wave_gap(runs, engine_waves, sizes, opt$corstr)
        wave_index <- engine_waves - min(engine_waves) + 1
    }
    list(order = order_rows, runs = runs, sizes = sizes, n_clusters = n_clusters,
         names = cluster_names, cluster = layout$cluster, grouped = layout$grouped,
         gap = gap, wave_index = wave_index)
}

# What the structure requires of the clusters, by engine. The compiled
# engine reads positions as times, forms lag products in a table of limited
# rows and needs more than M rows in every cluster under the lag structures; the general engine indexes R by wave (the position when
# there are no waves), so R has a row and column for every wave. A fixed
# matrix must be as large as R.
check_cluster_structure <- function(clusters, opt) {
    sizes <- clusters$sizes
    n_clusters <- clusters$n_clusters
    cluster_names <- clusters$names
    corstr <- opt$corstr
    general <- opt$engine == "general"
    if (general) {
        if (is.null(clusters$wave_index))
            clusters$wave_index <- sequence(sizes)
        n_waves <- max(clusters$wave_index)
        if (n_waves * n_waves > .gee_max_elements)
            gee_stop(sprintf("argument 'waves' spans %s waves, but the working correlation has one row and column per wave and can have at most %d: number the waves 1, 2, ... without long empty stretches",
                             format_wave(n_waves), as.integer(floor(sqrt(.gee_max_elements)))))
        clusters$n_corr <- as.integer(n_waves)
    } else {
        clusters$wave_index <- NULL
        clusters$n_corr <- max(sizes)
    }
    # the general engine takes clusters of any size under every structure
    fault <- if (general) NULL else structure_fault(corstr, opt$M, sizes)
    if (!is.null(fault)) {
        M <- opt$M
        if (fault$fault == "small") {
            small <- fault$small
            gee_stop(sprintf("corstr = \"%s\" with M = %d needs more than %d observations in every cluster, but cluster '%s' has %d (%d of %d clusters are too small): %s",
                             corstr, M, M, cluster_names[small[1L]],
                             sizes[small[1L]], length(small), n_clusters,
                             small_cluster_advice(corstr, sizes)))
        }
        large <- fault$large
        gee_stop(sprintf("corstr = \"%s\" allows at most %d observations per cluster, but cluster '%s' has %d (%d of %d clusters are too large): use another structure, such as \"exchangeable\" or \"unstructured\", or split the clusters",
                         corstr, fault$limit, cluster_names[large[1L]],
                         sizes[large[1L]], length(large), n_clusters))
    }
    if (structure_fact(corstr, "user")) {
        largest <- if (general) "the last wave" else cluster_names[which.max(sizes)]
        clusters$corr.matrix <- check_corr_matrix(opt$corr.matrix, clusters$n_corr,
                                                  largest, general)
    }
    clusters
}

# Checks of a fixed working correlation; returns it as a double matrix.
check_corr_matrix <- function(r, v, largest, by_wave = FALSE) {
    if (!is.matrix(r) || !is.numeric(r) || nrow(r) != ncol(r))
        gee_stop("argument 'corr.matrix' must be a square numeric matrix")
    if (any(!is.finite(r)))
        gee_stop("argument 'corr.matrix' must contain only finite values")
    tol <- 1e-8
    asym <- which(abs(r - t(r)) > tol, arr.ind = TRUE)
    if (nrow(asym)) {
        i <- asym[1L, 1L]
        j <- asym[1L, 2L]
        gee_stop(sprintf("argument 'corr.matrix' must be symmetric: element [%d, %d] is %g but element [%d, %d] is %g",
                         i, j, r[i, j], j, i, r[j, i]))
    }
    off <- which(abs(diag(r) - 1) > tol)
    if (length(off))
        gee_stop(sprintf("argument 'corr.matrix' must have a unit diagonal: element [%d, %d] is %g",
                         off[1L], off[1L], r[off[1L], off[1L]]))
    if (nrow(r) < v && by_wave)
        gee_stop(sprintf("argument 'corr.matrix' is %d x %d but the waves span %d: give a matrix at least %d x %d, one row and column per wave",
                         nrow(r), ncol(r), v, v, v))
    if (nrow(r) < v)
        gee_stop(sprintf("argument 'corr.matrix' is %d x %d but the largest cluster ('%s') has %d observations: give a matrix at least %d x %d",
                         nrow(r), ncol(r), largest, v, v, v))
    block <- r[seq_len(v), seq_len(v), drop = FALSE]
    if (inherits(tryCatch(chol(block), error = function(e) e), "error"))
        gee_stop(sprintf("argument 'corr.matrix' must be positive definite, but its leading %d x %d block is not",
                         v, v))
    storage.mode(r) <- "double"
    unname(r)
}

# ---- engine ------------------------------------------------------------------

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

# Start values: those given, or the coefficients of an independence GLM
# iterated only to a loose tolerance (glm_start_values(), start.R): the GEE
# iterations that follow solve the estimating equations to their own.
start_values <- function(data, opt, start, mustart = NULL) {
    p <- data$p
    if (is.null(start)) {
        start <- tryCatch(
            glm_start_values(data$x, data$y, weights = data$prior,
                             offset = data$offset, family = opt$family,
                             mustart = mustart),
            error = function(e)
                gee_stop(sprintf("the independence fit that gives the default start values failed (%s): supply 'start'",
                                 conditionMessage(e))))
        if (any(!is.finite(start)))
            gee_stop("the independence fit that gives the default start values failed: supply 'start'")
    } else {
        if (!is.numeric(start) || length(start) != p || any(!is.finite(start)))
            gee_stop(sprintf("argument 'start' must hold %d finite values, one per coefficient (%s); it has %d",
                             p, paste(column_labels(data$x), collapse = ", "),
                             length(start)))
    }
    as.double(start)
}

# The one engine call. The engine's two iteration-limit warnings are replaced
# by one that says what to try.
run_engine <- function(engine, clusters, opt, start) {
    control <- opt$control
    eng <- withCallingHandlers(
        gee_engine_fit(x = engine$x, y = engine$y, id = clusters$runs, runs = clusters$runs,
                       trials = engine$trials, offset = engine$offset,
                       link = .gee_links[[opt$link]],
                       variance = .gee_variances[[opt$variance]],
                       corstr = structure_code(opt$corstr),
                       m_dep = if (opt$uses_m) opt$M else 1L,
                       beta = start, work_corr = clusters$corr.matrix,
                       tol = control$tol, maxit = control$maxit,
                       quiet = !control$trace, fix_scale = !is.null(opt$scale),
                       phi = if (is.null(opt$scale)) 1 else as.double(opt$scale),
                       moment_mode = opt$moments == "cluster"),
        warning = function(w) {
            if (conditionMessage(w) %in% c("Maximum number of iterations consumed",
                                           "Convergence not achieved; results suspect"))
                invokeRestart("muffleWarning")
        })
    if (eng$status != 0L)
        warning(sprintf("gee: no convergence in %d iterations (tolerance %g on the relative change of the coefficients); the results may be unreliable: raise 'maxit' in gee.control(), give better 'start' values or try a simpler working correlation",
                        eng$iterations, control$tol), call. = FALSE)
    eng
}

# The fitted list, in the caller's row order.
fit_result <- function(eng, data, clusters, opt) {
    coefnames <- data$coefnames
    beta <- stats::setNames(eng$coefficients, coefnames)
    eta <- drop(data$x %*% beta) + data$offset
    mu <- opt$family$linkinv(eta)
    names(eta) <- names(mu) <- data$rows
    dn <- list(coefnames, coefnames)
    scores <- eng$cluster_scores
    dimnames(scores) <- list(clusters$names, coefnames)
    c(fit_estimates(eng, coefnames, opt),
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
         df.residual = sum(data$prior > 0) - data$p,
         family = opt$family,
         control = opt$control,
         grouped = clusters$grouped,
         cluster = stats::setNames(clusters$cluster, data$rows),
         waves = if (!is.null(data$waves)) stats::setNames(data$waves, data$rows),
         engine.order = clusters$order,
         engine = opt$engine,
         wave.index = clusters$wave_index))
}

# The estimates every fit holds, in-memory or over shards: coefficients,
# both covariances, the scale and the working correlation with its settings.
fit_estimates <- function(eng, coefnames, opt) {
    dn <- list(coefnames, coefnames)
    list(coefficients = stats::setNames(eng$coefficients, coefnames),
         naive.cov = `dimnames<-`(eng$naive_cov, dn),
         robust.cov = `dimnames<-`(eng$robust_cov, dn),
         scale = eng$phi,
         scale.fixed = !is.null(opt$scale),
         working.correlation = eng$work_corr,
         corstr = opt$corstr,
         M = opt$M,
         moments = opt$moments)
}
