# The modelling function: builds the model frame the way glm() does, takes
# the response in any of its forms (a vector, cbind(successes, failures) or
# proportions with weights) through the family's own initialization, hands the
# design matrix, response and cluster identifier to gee.fit() and makes a
# "gee" object of the result.

# Fit a marginal model by generalized estimating equations.
gee <- function(formula, id, data, family = gaussian, corstr = "independence",
                M = 1, corr.matrix = NULL, scale = NULL,
                moments = c("pooled", "cluster", "pairwise"), weights, subset, na.action,
                start = NULL, offset, control = gee.control(...),
                contrasts = NULL, waves, time, nest, pattern = NULL, pairs = ~ 1,
                clusters = c("error", "runs", "ids"),
                group.clusters = FALSE, model = TRUE, x = FALSE, workers = NULL, ...) {
    call <- match.call()
    env <- parent.frame()
    check_dot_arguments(match.call(expand.dots = FALSE)$...)
    if (missing(formula))
        gee_stop("argument 'formula' is missing: give a model formula such as y ~ x")
    form <- model_formula(formula, env)
    # ordinal() and nominal() are no glm families: gee_family() would refuse them
    family <- categorical_family(family, env) %||% gee_family(family, env)$family
    if (missing(id))
        gee_stop("argument 'id' is missing: give the cluster identifier, for example id = subject")
    fit_data_source(if (missing(data)) NULL else data, call, env, form, family, corstr, M,
                    corr.matrix, scale, moments, start, control, contrasts, clusters,
                    group.clusters, x, workers, model,
                    assoc = list(pattern = pattern,
                                 given = c(time = !missing(time), nest = !missing(nest),
                                           pairs = !missing(pairs)),
                                 pairs = pair_covariates(pairs)))
}

# Refuses what gee() would otherwise pass on to gee.control(): arguments
# that neither gee() nor gee.control() knows, named, with ours for a peer's.
check_dot_arguments <- function(dots) {
    if (!length(dots))
        return(invisible())
    nms <- names(dots)
    if (is.null(nms))
        nms <- rep("", length(dots))
    if (any(nms == ""))
        gee_stop(sprintf("gee() was given %d unnamed argument(s) beyond its own: name every argument after 'formula', 'id' and 'data'",
                         sum(nms == "")))
    known <- names(formals(gee.control))
    unknown <- setdiff(nms, known)
    if (!length(unknown))
        return(invisible())
    why <- vapply(unknown, function(a) {
        if (a %in% names(.gee_peer_arguments))
            return(sprintf("'%s' is not an argument of gee(): %s", a, .gee_peer_arguments[[a]]))
        near <- near_names(a, setdiff(c(names(formals(gee)), known), "..."))
        if (length(near))
            sprintf("'%s' is not an argument of gee(); did you mean %s?", a,
                    paste0("'", near, "'", collapse = " or "))
        else
            sprintf("'%s' is not an argument of gee() or gee.control()", a)
    }, character(1L))
    gee_stop(paste(why, collapse = "; "))
}

