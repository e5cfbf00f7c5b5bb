# The fitting options: the iteration settings of gee.control(), the family
# with the engine codes of its link and variance, and the structure, its
# order, the fixed matrix, the scale and the moment formulas, checked and
# resolved once for every fit.

# Settings of the iterations: the tolerance on the largest relative change of a
# coefficient, the iteration limit, the engine's progress printing, and which
# engine fits: "auto" takes the compiled engine for every fit it can do and
# the general engine (in R) for the others; "compiled" and "general" insist.
# A checkpoint is a file a fit over shards writes its state to after every
# iteration and resumes from (source-shards.R).
gee.control <- function(tol = 1e-6, maxit = 25, trace = FALSE,
                        progress = getOption("gee.progress", interactive()),
                        engine = c("auto", "compiled", "general"), checkpoint = NULL) {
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
    if (!is.null(checkpoint)) {
        if (!is.character(checkpoint) || length(checkpoint) != 1L || is.na(checkpoint) ||
            !nzchar(checkpoint))
            gee_stop("argument 'checkpoint' must be NULL or the path of a file, a single character string")
        checkpoint <- path.expand(checkpoint)
        if (dir.exists(checkpoint))
            gee_stop(sprintf("argument 'checkpoint' is the folder '%s': give the path of a file in it",
                             checkpoint))
        if (!dir.exists(dirname(checkpoint)))
            gee_stop(sprintf("argument 'checkpoint': the folder '%s' does not exist; the checkpoint file is written there",
                             dirname(checkpoint)))
    }
    list(tol = as.double(tol), maxit = as.integer(maxit), trace = trace,
         progress = progress, engine = engine, checkpoint = checkpoint)
}

# Resolve a family given as an object, a function or a name. Any family
# with linkinv, mu.eta and variance functions is fitted; `variance` names the
# compiled engine's variance function when the family has one of its four
# (quasi families map by their variance function) and is NA otherwise.
gee_family <- function(family, env) {
    if (!is.null(categorical_family(family, env)))
        gee_stop(sprintf("family = %s() needs the formula interface of gee(), which expands each observation into its category indicators; gee.fit() takes the families of glm()",
                         categorical_family(family, env)$family))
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

# The fitting options, checked and resolved: the family with its engine
# codes, the structure, its order M, the fixed matrix, the scale, the moment
# formulas, the iteration settings and whether clusters may be regrouped.
model_options <- function(family, corstr, M, corr.matrix, scale, moments, control,
                        clusters, group.clusters, env, assoc = list()) {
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
    if (corstr == "pattern" && is.null(assoc$pattern))
        gee_stop("argument 'pattern' is required with corstr = \"pattern\": give a square matrix of whole numbers, entry [j, k] the parameter of the correlation of waves j and k (0 for a correlation fixed at 0)")
    if (corstr != "pattern" && !is.null(assoc$pattern))
        gee_stop(sprintf("argument 'pattern' is read only by corstr = \"pattern\", whose correlations are the parameters the matrix assigns to pairs of waves; it is not read by corstr = \"%s\"",
                         corstr))
    if (corstr == "pattern")
        assoc[c("pattern", "n_parameters")] <- check_pattern(assoc$pattern)
    if (identical(corstr, "alr")) {
        check_alr_options(fam, scale)
        # the binary responses' variance mu (1 - mu) leaves no scale to estimate
        scale <- 1
        if (is.null(assoc$pairs))
            assoc$pairs <- pair_covariates(~ 1)
    }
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
         control = control, clusters = clusters,
         route = structure_route(corstr), assoc_options = assoc)
}

# The descriptive name of a working structure given by a descriptive name, an
# unambiguous abbreviation of one or an exact synonym.
match_structure <- function(corstr) {
    refuse_peer_structure(corstr, .gee_structure_names)
    match_structure_name(corstr, "corstr")
}

# What alternating logistic regressions need of the other options: the
# binomial family (any link), and no scale but that of binary responses.
check_alr_options <- function(fam, scale) {
    if (!identical(fam$family$family, "binomial"))
        gee_stop(sprintf("corstr = \"alr\" models binary responses by their pairwise odds ratios: use family = binomial (any link), not %s",
                         fam$family$family))
    if (!is.null(scale) && scale != 1)
        gee_stop("argument 'scale': corstr = \"alr\" fixes the scale at 1, the variance mu (1 - mu) of binary responses; leave 'scale' out")
    invisible()
}

# The row variables that only one structure reads: given with another
# structure they would be ignored, so they are refused.
.gee_row_variable_readers <- list(
    time = list(structure = "exponential",
                what = "whose correlation decays with the time between visits; the visit index of each row is given as 'waves'"),
    nest = list(structure = "nested",
                what = "whose correlation differs within and between the inner groups of a cluster"),
    pairs = list(structure = "alr",
                 what = "whose log odds ratios it models"))

check_row_variables_read <- function(corstr, given) {
    structure <- match_structure(corstr)
    for (arg in names(which(given))) {
        reader <- .gee_row_variable_readers[[arg]]
        if (structure != reader$structure)
            gee_stop(sprintf("argument '%s' is read only by corstr = \"%s\", %s; it is not read by corstr = \"%s\"",
                             arg, reader$structure, reader$what, structure))
    }
}
