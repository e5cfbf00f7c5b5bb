# The modelling function: builds the model frame the way glm() does, maps the
# family onto the compiled engine's link and variance codes, checks everything
# a cluster structure requires, calls the engine and assembles a "gee" object.
#
# The estimating equations (Liang and Zeger 1986) are
#   sum_i D_i' V_i^{-1} (y_i - mu_i) = 0,  V_i = A_i^{1/2} R A_i^{1/2},
# with D_i = d mu_i / d beta, A_i the diagonal of variance-function values and
# R the working correlation. The engine returns the model-based covariance
# phi H^{-1} and the sandwich H^{-1} (sum_i U_i U_i') H^{-1}.

# Working-correlation structures: user-facing name -> engine code name.
.gee_structures <- c(independence = "independence", exchangeable = "exchangeable",
                     autoregressive = "AR_M", stationary = "stat_M_dep",
                     nonstationary = "non_stat_M_dep", unstructured = "unstructured",
                     fixed = "fixed")

# Names accepted as exact synonyms of the descriptive names.
.gee_structure_aliases <- c(AR = "autoregressive", "AR-M" = "autoregressive",
                            AR_M = "autoregressive",
                            stat_M_dep = "stationary",
                            non_stat_M_dep = "nonstationary")

# Largest cluster the stationary and autoregressive structures accept: the
# engine forms lagged cross-products in a table of this many rows.
.gee_max_lag_cluster <- 30L

gee_stop <- function(...) stop(..., call. = FALSE)

quote_list <- function(x) paste0("\"", x, "\"", collapse = ", ")

# Partial matching of a character choice with a message that names the argument.
match_choice <- function(value, choices, name, aliases = character()) {
    if (!is.character(value) || length(value) != 1L || is.na(value))
        gee_stop(sprintf("argument '%s' must be one of %s", name, quote_list(choices)))
    if (value %in% names(aliases))
        return(aliases[[value]])
    hit <- pmatch(value, choices)
    if (is.na(hit))
        gee_stop(sprintf("argument '%s' must be one of %s; got \"%s\"", name,
                         quote_list(choices), value))
    choices[[hit]]
}

is_flag <- function(value)
    is.logical(value) && length(value) == 1L && !is.na(value)

# Settings of the iterations: the tolerance on the largest relative change of a
# coefficient, the iteration limit and the engine's progress printing.
gee.control <- function(tol = 1e-6, maxit = 25, trace = FALSE) {
    if (!is.numeric(tol) || length(tol) != 1L || !is.finite(tol) || tol <= 0)
        gee_stop("argument 'tol' must be a single positive number")
    if (!is.numeric(maxit) || length(maxit) != 1L || !is.finite(maxit) ||
        maxit < 1 || maxit != round(maxit) || maxit > .Machine$integer.max)
        gee_stop("argument 'maxit' must be a single whole number of at least 1")
    if (!is_flag(trace))
        gee_stop("argument 'trace' must be TRUE or FALSE")
    list(tol = as.double(tol), maxit = as.integer(maxit), trace = trace)
}

# Resolve a family given as an object, a function or a name, and map it onto
# the engine's link and variance codes. Quasi families map by their variance
# function.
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
    if (is.na(variance)) {
        label <- if (identical(name, "quasi"))
            sprintf("quasi(variance = \"%s\")", as.character(family$varfun)[1L])
        else name
        gee_stop(sprintf("argument 'family': family '%s' is not supported; use gaussian, poisson, binomial, Gamma, quasipoisson, quasibinomial or quasi with variance \"constant\", \"mu\", \"mu(1-mu)\" or \"mu^2\"",
                         label))
    }
    if (!(family$link %in% names(.gee_links)))
        gee_stop(sprintf("argument 'family': link '%s' is not supported; use one of %s",
                         family$link, paste(names(.gee_links), collapse = ", ")))
    list(family = family, variance = variance, link = family$link)
}

# Label of a cluster identifier for messages and names.
id_label <- function(value) as.character(value)

# Evaluate the model frame; when it fails, say whether 'id' caused it.
gee_model_frame <- function(mfcall, idv, env) {
    tryCatch(eval(mfcall, env), error = function(e) {
        plain <- mfcall[c(1L, match(c("formula", "data"), names(mfcall), 0L))]
        plain$na.action <- quote(stats::na.pass)
        frame <- tryCatch(eval(plain, env), error = function(e2) NULL)
        if (!is.null(frame) && NROW(idv) != nrow(frame))
            gee_stop(sprintf("argument 'id' has length %d but the model frame has %d rows: give one cluster identifier per row",
                             NROW(idv), nrow(frame)))
        stop(e)
    })
}

# Fit a marginal model by generalized estimating equations.
gee <- function(formula, id, data, family = gaussian, corstr = "independence",
                M = 1, corr.matrix = NULL, scale = NULL,
                moments = c("pooled", "cluster"), weights, subset, na.action,
                start = NULL, offset, control = gee.control(...),
                contrasts = NULL, group.clusters = FALSE, model = TRUE,
                x = FALSE, ...) {
    call <- match.call()
    env <- parent.frame()

    # formula
    if (missing(formula))
        gee_stop("argument 'formula' is missing: give a model formula such as y ~ x")
    form <- tryCatch(stats::as.formula(formula, env = env),
                     error = function(e) NULL)
    if (is.null(form))
        gee_stop("argument 'formula' must be a model formula such as y ~ x")
    if (length(form) != 3L)
        gee_stop("argument 'formula' has no response: write it as response ~ predictors")

    # model choices
    fam <- gee_family(family, env)
    family <- fam$family
    corstr <- match_choice(corstr, names(.gee_structures), "corstr",
                           .gee_structure_aliases)
    moments <- if (identical(moments, c("pooled", "cluster"))) "pooled" else
        match_choice(moments, c("pooled", "cluster"), "moments")
    if (!is.null(scale) && (!is.numeric(scale) || length(scale) != 1L ||
                            !is.finite(scale) || scale <= 0))
        gee_stop("argument 'scale' must be NULL (to estimate the scale) or a single positive number (to fix it)")
    if (!is_flag(group.clusters))
        gee_stop("argument 'group.clusters' must be TRUE or FALSE")
    if (!is_flag(model))
        gee_stop("argument 'model' must be TRUE or FALSE")
    if (!is_flag(x))
        gee_stop("argument 'x' must be TRUE or FALSE")
    control <- do.call("gee.control", as.list(control))
    uses_m <- corstr %in% c("autoregressive", "stationary", "nonstationary")
    if (uses_m) {
        low <- if (corstr == "autoregressive") 1L else 0L
        if (!is.numeric(M) || length(M) != 1L || !is.finite(M) ||
            M != round(M) || M < low || M > .Machine$integer.max)
            gee_stop(sprintf("argument 'M' must be a single whole number of at least %d for corstr = \"%s\"",
                             low, corstr))
        M <- as.integer(M)
    }
    if (corstr == "fixed" && is.null(corr.matrix))
        gee_stop("argument 'corr.matrix' is required with corstr = \"fixed\": give the working correlation matrix")
    if (corstr != "fixed" && !is.null(corr.matrix))
        warning(sprintf("argument 'corr.matrix' is ignored with corstr = \"%s\"; it is used only with corstr = \"fixed\"",
                        corstr), call. = FALSE)

    # cluster identifier: evaluated like glm()'s weights, in 'data' first
    if (missing(id))
        gee_stop("argument 'id' is missing: give the cluster identifier, for example id = subject")
    idv <- tryCatch(eval(call$id, if (missing(data)) environment(form) else data,
                         environment(form)),
                    error = function(e)
                        gee_stop(sprintf("argument 'id' could not be evaluated: %s",
                                         conditionMessage(e))))
    if (is.null(idv))
        gee_stop("argument 'id' is NULL: name a variable of 'data' or give a vector with one cluster identifier per row")
    if (!is.atomic(idv) || (!is.null(dim(idv)) && NCOL(idv) != 1L))
        gee_stop("argument 'id' must be an atomic vector (numeric, character, factor, ...) with one cluster identifier per row")

    # model frame, as glm() builds it, with the identifier as an extra variable
    mfcall <- match.call(expand.dots = FALSE)
    keep <- match(c("formula", "data", "subset", "weights", "na.action",
                    "offset", "id"), names(mfcall), 0L)
    mfcall <- mfcall[c(1L, keep)]
    mfcall$formula <- form
    mfcall$drop.unused.levels <- TRUE
    mfcall[[1L]] <- quote(stats::model.frame)
    mf <- gee_model_frame(mfcall, idv, env)
    mt <- attr(mf, "terms")
    n <- nrow(mf)
    if (n == 0L)
        gee_stop("no observations are left after 'subset' and 'na.action'")
    idv <- mf[["(id)"]]
    if (!is.null(dim(idv)))
        idv <- as.vector(idv)

    y <- stats::model.response(mf, "any")
    if (length(dim(y)) == 1L) {
        nm <- rownames(y)
        dim(y) <- NULL
        if (!is.null(nm))
            names(y) <- nm
    }
    X <- stats::model.matrix(mt, mf, contrasts)
    p <- ncol(X)
    if (p == 0L)
        gee_stop("argument 'formula' gives a model without coefficients: include an intercept or a covariate")
    weights <- as.vector(stats::model.weights(mf))
    if (!is.null(weights) && (!is.numeric(weights) || any(!is.finite(weights)) ||
                              any(weights < 0)))
        gee_stop("argument 'weights' must contain finite non-negative numbers (the numbers of trials of a binomial response)")
    offset <- as.vector(stats::model.offset(mf))
    if (is.null(offset))
        offset <- rep.int(0, n)
    if (!is.numeric(offset) || any(!is.finite(offset)))
        gee_stop("argument 'offset' must contain finite numbers (in the argument and in offset() terms)")

    # response and trial counts through the family's own initialization, as glm()
    prior <- if (is.null(weights)) rep.int(1, n) else weights
    init <- new.env(parent = baseenv())
    assign("y", y, init); assign("nobs", n, init); assign("weights", prior, init)
    assign("start", start, init); assign("etastart", NULL, init)
    assign("mustart", NULL, init); assign("family", family, init)
    tryCatch(eval(family$initialize, init), error = function(e)
        gee_stop(sprintf("the response of 'formula' does not suit the %s family: %s",
                         family$family, conditionMessage(e))))
    y <- get("y", init)
    if (NCOL(y) != 1L || length(y) != n)
        gee_stop(sprintf("the response of 'formula' must be a vector; a two-column matrix cbind(successes, failures) suits only the binomial and quasibinomial families, not %s",
                         family$family))
    y <- as.double(y)
    prior <- as.double(get("weights", init))
    names(y) <- rownames(mf)
    binomial_var <- fam$variance == "binomial"
    if (binomial_var) {
        if (any(prior == 0)) {
            first <- which(prior == 0)[1L]
            gee_stop(sprintf("the binomial response has %d row(s) with zero trials (the first is row '%s'): remove them with 'subset'",
                             sum(prior == 0), rownames(mf)[first]))
        }
    } else if (any(prior != 1)) {
        gee_stop(sprintf("argument 'weights' applies only to binomial responses, as numbers of trials; the %s family takes no prior weights: remove 'weights'",
                         family$family))
    }
    if (any(!is.finite(y)))
        gee_stop("the response of 'formula' must contain only finite values")

    # design: full column rank and more observations than coefficients
    aliased <- aliased_columns(X)
    if (length(aliased)) {
        aliased <- colnames(X)[aliased]
        gee_stop(sprintf("the model matrix is rank deficient: coefficient(s) %s cannot be estimated; remove the corresponding terms from 'formula'",
                         paste0("'", aliased, "'", collapse = ", ")))
    }
    if (n <= p)
        gee_stop(sprintf("the model has %d coefficients but only %d observations: simplify 'formula' or supply more data",
                         p, n))

    # clusters: the rows of each cluster must be adjacent
    runs <- cluster_runs(idv)
    starts <- which(c(TRUE, runs[-1L] != runs[-n]))
    labels <- idv[starts]
    recur <- duplicated(labels)
    order_rows <- NULL
    if (any(recur)) {
        if (!group.clusters) {
            k <- which(recur)[1L]
            gee_stop(sprintf("argument 'id': the rows of cluster '%s' are not adjacent (the cluster resumes at row '%s' after rows of another cluster); sort the data so that each cluster's rows are together, or set group.clusters = TRUE",
                             id_label(labels[[k]]), rownames(mf)[starts[k]]))
        }
        # stable: rows keep their order within each cluster
        order_rows <- order(match(idv, labels[!recur]), method = "radix")
        runs <- cluster_runs(idv[order_rows])
        starts <- which(c(TRUE, runs[-1L] != runs[-n]))
        labels <- idv[order_rows][starts]
    }
    sizes <- tabulate(runs)
    n_clusters <- length(sizes)
    v <- max(sizes)
    cluster_names <- id_label(labels)

    # requirements of the working structure, checked before fitting
    if (corstr %in% c("stationary", "autoregressive")) {
        small <- which(sizes <= M)
        if (length(small))
            gee_stop(sprintf("corstr = \"%s\" with M = %d needs more than %d observations in every cluster, but cluster '%s' has %d (%d of %d clusters are too small): lower 'M' or remove the small clusters",
                             corstr, M, M, cluster_names[small[1L]],
                             sizes[small[1L]], length(small), n_clusters))
        large <- which(sizes > .gee_max_lag_cluster)
        if (length(large))
            gee_stop(sprintf("corstr = \"%s\" allows at most %d observations per cluster, but cluster '%s' has %d (%d of %d clusters are too large): use another structure, such as \"exchangeable\" or \"unstructured\", or split the clusters",
                             corstr, .gee_max_lag_cluster, cluster_names[large[1L]],
                             sizes[large[1L]], length(large), n_clusters))
    }
    if (corstr == "fixed")
        corr.matrix <- check_corr_matrix(corr.matrix, v,
                                         cluster_names[which.max(sizes)])

    # engine arrays; binomial means are counts t * p
    xe <- X
    ye <- y
    oe <- offset
    trials <- rep.int(1, n)
    if (binomial_var) {
        trials <- prior
        ye <- y * prior
        if (any(prior != 1)) {
            # identity, log and inverse means ignore the trial counts in the
            # engine: put t into the linear predictor so the mean is t * p
            if (fam$link == "identity") {
                xe <- X * prior
                oe <- offset * prior
            } else if (fam$link == "log") {
                oe <- offset + log(prior)
            } else if (fam$link == "inverse") {
                gee_stop("the inverse link with a binomial variance needs one trial per row: give a 0/1 response without 'weights', or use another link")
            }
        }
    }

    # start values: the independence GLM by default
    if (is.null(start)) {
        start <- tryCatch(
            glm_start_values(X, y, weights = prior, offset = offset, family = family),
            error = function(e)
                gee_stop(sprintf("the independence fit that gives the default start values failed (%s): supply 'start'",
                                 conditionMessage(e))))
        if (any(!is.finite(start)))
            gee_stop("the independence fit that gives the default start values failed: supply 'start'")
    } else {
        if (!is.numeric(start) || length(start) != p || any(!is.finite(start)))
            gee_stop(sprintf("argument 'start' must hold %d finite values, one per coefficient (%s); it has %d",
                             p, paste(colnames(X), collapse = ", "), length(start)))
    }

    if (!is.null(order_rows)) {
        xe <- xe[order_rows, , drop = FALSE]
        ye <- ye[order_rows]
        oe <- oe[order_rows]
        trials <- trials[order_rows]
    }
    eng <- withCallingHandlers(
        gee_engine_fit(x = unname(xe), y = ye, id = runs, trials = trials,
                       offset = oe, link = .gee_links[[fam$link]],
                       variance = .gee_variances[[fam$variance]],
                       corstr = .gee_corstrs[[.gee_structures[[corstr]]]],
                       m_dep = if (uses_m) M else 1L,
                       beta = as.double(start), work_corr = corr.matrix,
                       tol = control$tol, maxit = control$maxit,
                       quiet = !control$trace, fix_scale = !is.null(scale),
                       phi = if (is.null(scale)) 1 else as.double(scale),
                       moment_mode = moments == "cluster"),
        warning = function(w) {
            # replaced below by one warning that says what to try
            if (conditionMessage(w) %in% c("Maximum number of iterations consumed",
                                           "Convergence not achieved; results suspect"))
                invokeRestart("muffleWarning")
        })
    converged <- eng$status == 0L
    if (!converged)
        warning(sprintf("gee: no convergence in %d iterations (tolerance %g on the relative change of the coefficients); the results may be unreliable: raise 'maxit' in gee.control(), give better 'start' values or try a simpler working correlation",
                        eng$iterations, control$tol), call. = FALSE)

    # results in the caller's row order
    coefnames <- colnames(X)
    beta <- stats::setNames(eng$coefficients, coefnames)
    eta <- drop(X %*% beta) + offset
    mu <- family$linkinv(eta)
    names(eta) <- names(mu) <- rownames(mf)
    dn <- list(coefnames, coefnames)
    scores <- eng$cluster_scores
    dimnames(scores) <- list(cluster_names, coefnames)
    wc <- eng$work_corr
    fit <- list(coefficients = beta,
                naive.cov = `dimnames<-`(eng$naive_cov, dn),
                robust.cov = `dimnames<-`(eng$robust_cov, dn),
                scale = eng$phi,
                scale.fixed = !is.null(scale),
                working.correlation = wc,
                corstr = corstr,
                M = if (uses_m) M else NULL,
                moments = moments,
                fitted.values = mu,
                linear.predictors = eta,
                residuals = y - mu,
                y = y,
                prior.weights = stats::setNames(prior, rownames(mf)),
                offset = offset,
                id = idv,
                n.clusters = n_clusters,
                cluster.sizes = stats::setNames(sizes, cluster_names),
                max.cluster.size = eng$max_cluster_size,
                iter = eng$iterations,
                converged = converged,
                cluster.scores = scores,
                information = `dimnames<-`(eng$naive_info, dn),
                variance = fam$variance,
                assign = attr(X, "assign"),
                rank = p,
                df.residual = n - p,
                family = family,
                call = call,
                formula = form,
                terms = mt,
                contrasts = attr(X, "contrasts"),
                xlevels = stats::.getXlevels(mt, mf),
                na.action = attr(mf, "na.action"),
                control = control,
                grouped = !is.null(order_rows))
    if (model)
        fit$model <- mf
    if (x)
        fit$x <- X
    class(fit) <- "gee"
    attr(fit, "gee.made") <- TRUE
    fit
}

# Checks of a fixed working correlation; returns it as a double matrix.
check_corr_matrix <- function(r, v, largest) {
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
