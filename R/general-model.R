# The description of a fit that every pass of the general engine reads, and
# the link functions it uses. The six links of the compiled engine are
# mirrored here with its own formulas, so that both engines agree to the
# last digits.

# The description of a fit that every pass reads.
#   family       a family object (linkinv, mu.eta, variance)
#   corstr       a structure name of .gee_structures (descriptive)
#   M            its order (lag structures and the band of "nonstationary")
#   moments      "pooled", "cluster" or "pairwise"
#   n_waves      T, the number of rows and columns of R
#   corr.matrix  the fixed working correlation (at least T x T)
#   scale        a fixed scale, or NULL to estimate it
gee_model <- function(family, corstr, M, moments, n_waves, corr.matrix = NULL,
                      scale = NULL, n_obs = NA_real_, n_coef = NA_integer_) {
    link <- family$link
    exact <- if (is.character(link) && link %in% names(.gee_links)) link else NA_character_
    guard <- family$family %in% c("binomial", "quasibinomial") &&
        identical(exact %in% c("logit", "probit", "cloglog"), TRUE)
    if (!is.null(corr.matrix))
        corr.matrix <- corr.matrix[seq_len(n_waves), seq_len(n_waves), drop = FALSE]
    list(family = family, link = exact, guard = guard, corstr = corstr,
         M = if (is.null(M)) 1L else as.integer(M), moments = moments,
         n_waves = as.integer(n_waves), corr.matrix = corr.matrix, scale = scale,
         n_obs = n_obs, n_coef = n_coef, n_clusters = NA_integer_,
         cluster_info = FALSE)
}

# Mean and d mu / d eta. The six links of the compiled engine use its
# formulas, without the clamps at the boundaries that the stats families
# apply, so both engines agree there too; other links use the family's own.
link_terms <- function(eta, model) {
    switch(model$link %|na|% "",
           identity = list(mu = eta, g = rep.int(1, length(eta))),
           log = {
               e <- exp(eta)
               list(mu = e, g = e)
           },
           logit = {
               e <- exp(eta)
               mu <- e / (1 + e)
               list(mu = mu, g = mu * (1 - mu))
           },
           inverse = {
               r <- 1 / eta
               list(mu = r, g = -(r * r))
           },
           probit = list(mu = stats::pnorm(eta), g = stats::dnorm(eta)),
           cloglog = {
               f <- -expm1(-exp(eta))
               list(mu = f, g = exp(eta) * (1 - f))
           },
           list(mu = model$family$linkinv(eta), g = model$family$mu.eta(eta)))
}

`%|na|%` <- function(a, b) if (is.na(a)) b else a
