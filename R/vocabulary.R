# The package's vocabulary, each piece defined once: the links, the variance
# functions, the working-correlation structures and the covariance types of
# the coefficients. Every other file reads these tables; adding a structure or
# a covariance type is one entry here plus the function it names.

# ---- links -------------------------------------------------------------------

# Engine codes of the links (1-based).
.gee_links <- c(identity = 1L, log = 2L, logit = 3L, inverse = 4L, probit = 5L,
                cloglog = 6L)

# ---- variance functions --------------------------------------------------------

# x log(y) with the convention 0 log(0) = 0.
xlogy <- function(x, y) {
    out <- x * log(y)
    out[x == 0] <- 0
    out
}

# The variance functions of the compiled engine. Each has
#   code   the engine's code (1-based)
#   v      v(mu), the variance of one observation (of one trial for the
#          binomial) divided by the scale
#   quasi  the quasi-likelihood Q(y; mu) = int_y^mu t (y - u) / v(u) du summed
#          over observations, up to a term free of mu, with t the prior
#          weight of each row (the trials of a binomial proportion)
.gee_variance_table <- list(
    gaussian = list(code = 1L, v = function(mu) 1,
                    quasi = function(y, mu, t) -sum(t * (y - mu)^2) / 2),
    poisson = list(code = 2L, v = function(mu) mu,
                   quasi = function(y, mu, t) sum(t * (xlogy(y, mu) - mu))),
    binomial = list(code = 3L, v = function(mu) mu * (1 - mu),
                    quasi = function(y, mu, t)
                        sum(t * (xlogy(y, mu) + xlogy(1 - y, 1 - mu)))),
    Gamma = list(code = 4L, v = function(mu) mu * mu,
                 quasi = function(y, mu, t) sum(t * (-y / mu - log(mu)))))

.gee_variances <- vapply(.gee_variance_table, `[[`, integer(1L), "code")

# The entry of any other variance function, which the general engine fits,
# from the family object: its variance function, and as quasi-likelihood
# minus half its deviance, sum_j t_j d(y_j, mu_j) / 2 with d / 2 =
# int_mu^y (y - u) / v(u) du, which differs from Q by a term free of mu.
family_variance_entry <- function(family)
    list(code = NA_integer_, v = family$variance,
         quasi = function(y, mu, t) -sum(family$dev.resids(y, mu, t)) / 2)

# The variance function of a fit: an engine variance's entry by its name, or
# the family's own.
variance_entry <- function(fit) {
    entry <- .gee_variance_table[[fit$variance]]
    if (is.null(entry)) family_variance_entry(fit$family) else entry
}

# The quasi-likelihood of a fit's responses y at the means mu, t trials a row.
quasi_likelihood_of <- function(fit, y, mu, t) variance_entry(fit)$quasi(y, mu, t)

# ---- working-correlation structures -----------------------------------------------

# The working-correlation structures, one row each, in the order messages
# list them:
#   code       the engine's code
#   synonyms   exact alternative names corstr accepts ("|"-separated)
#   low_m      the lowest order M, or NA for a structure without an order
#   lag_limit  largest cluster the lag structures accept (the engine forms
#              lagged cross-products in a table of this many rows), or NA
#   time       how the structure reads a row's place in its cluster: "none"
#              (not at all), "lag" (only differences of positions, j - k) or
#              "position" (every position its own row and column of R)
#   shape      how its matrix is printed and extended past the fitted size:
#              "constant" (one value off the diagonal), "lag" (a value per
#              lag) or "block" (a value per pair of positions)
#   identity   whether R is the identity (nothing to invert)
#   user       whether R is the user's matrix (corr.matrix)
#   estimated  whether the correlation is estimated by moments
#   unequal    whether its moment estimates change with unequal cluster sizes
#              (pairs of positions summed over the clusters that have them
#              but divided by all clusters with more than one row)
#   route      the route that builds its covariance cluster by cluster
#              (general-cluster-route.R), NA for one indexed by wave
# The compiled engine fits the structures with a code; "exponential" (rho
# to the power of the time between two rows), "nested" (one correlation
# within inner groups, one between them) and "pattern" (the user's map of
# pairs of waves to parameters) and "alr" (alternating logistic regressions:
# binary responses with the pairwise log odds ratio a linear model in pair
# covariates, 'pairs') are the general engine's.
.gee_structure_table <- data.frame(
    structure = c("independence", "exchangeable", "autoregressive", "stationary",
                  "nonstationary", "unstructured", "fixed", "exponential", "nested",
                  "pattern", "alr"),
    code = c(1L, 5L, 6L, 3L, 4L, 7L, 2L, NA, NA, NA, NA),
    synonyms = c("", "", "AR|AR-M|AR_M", "stat_M_dep", "non_stat_M_dep", "", "", "", "",
                 "", ""),
    low_m = c(NA, NA, 1L, 0L, 0L, NA, NA, NA, NA, NA, NA),
    lag_limit = c(NA, NA, 30L, 30L, NA, NA, NA, NA, NA, NA, NA),
    time = c("none", "none", "lag", "lag", "position", "position", "position", "none", "none",
             "position", "none"),
    shape = c("constant", "constant", "lag", "lag", "block", "block", "block", "constant",
              "constant", "block", "constant"),
    identity = c(TRUE, FALSE, FALSE, FALSE, FALSE, FALSE, FALSE, FALSE, FALSE, FALSE, FALSE),
    user = c(FALSE, FALSE, FALSE, FALSE, FALSE, FALSE, TRUE, FALSE, FALSE, FALSE, FALSE),
    # alternating logistic regressions estimate their odds ratios by a
    # logistic regression, not by moments
    estimated = c(FALSE, TRUE, TRUE, TRUE, TRUE, TRUE, FALSE, TRUE, TRUE, TRUE, FALSE),
    unequal = c(FALSE, FALSE, FALSE, FALSE, TRUE, TRUE, FALSE, FALSE, FALSE, FALSE, FALSE),
    route = c(NA, NA, NA, NA, NA, NA, NA, "exponential", "nested", NA, "alr"),
    stringsAsFactors = FALSE)
rownames(.gee_structure_table) <- .gee_structure_table$structure

# Every name corstr accepts and the structure it names. The descriptive names
# are matched partially; the synonyms exactly.
.gee_structure_names <- .gee_structure_table$structure
.gee_structure_synonyms <- local({
    syn <- strsplit(.gee_structure_table$synonyms, "|", fixed = TRUE)
    stats::setNames(rep(.gee_structure_table$structure, lengths(syn)), unlist(syn))
})

# A fact of a structure (a column of the table).
structure_fact <- function(structure, fact) .gee_structure_table[structure, fact]

structure_code <- function(structure) structure_fact(structure, "code")

# The route that builds a structure's covariance cluster by cluster
# (general-cluster-route.R), or NULL for a structure indexed by wave.
structure_route <- function(structure) {
    route <- structure_fact(structure, "route")
    if (is.na(route)) NULL else route
}

# Whether the structure has an order M.
structure_uses_m <- function(structure) !is.na(structure_fact(structure, "low_m"))

# The descriptive name of a structure given by a descriptive name, an
# unambiguous abbreviation of one or an exact synonym; `name` is the argument
# named in the refusal.
match_structure_name <- function(value, name)
    match_choice(value, .gee_structure_names, name, .gee_structure_synonyms)

# Whether a structure may be fitted to clusters of these sizes with order M:
# NULL when it may, else the first fault as a list with `fault` one of
#   "order"  M is below the structure's lowest order (list(low))
#   "small"  clusters with at most M rows (list(small = their indices))
#   "large"  clusters beyond the lag table (list(large, limit))
structure_fault <- function(structure, M, sizes) {
    low <- structure_fact(structure, "low_m")
    if (is.na(low))
        return(NULL)
    if (M < low)
        return(list(fault = "order", low = low))
    # the lag structures need more than M rows per cluster, and at most the
    # rows of the lag table
    limit <- structure_fact(structure, "lag_limit")
    if (is.na(limit))
        return(NULL)
    small <- which(sizes <= M)
    if (length(small))
        return(list(fault = "small", small = small))
    large <- which(sizes > limit)
    if (length(large))
        return(list(fault = "large", large = large, limit = limit))
    NULL
}

# ---- covariance types ------------------------------------------------------------

# The covariances of the coefficients. Each type has
#   label   its name in headings
#   column  its name in column names
#   stored  the fit's covariance it is taken from ("robust.cov", "naive.cov"),
#           or NA when it is computed from the cluster pieces
#   compose how the covariance is made from the cluster pieces: "model"
#           (phi H^{-1}), "sandwich" (H^{-1} sum_i U~_i U~_i' H^{-1} with the
#           adjusted scores U~_i) or "deletion" (sum_i d_i d_i' over the
#           one-step deletions d_i = beta - beta_(i))
#   scores  the adjustment U_i -> U~_i of the sandwich (see corrections.R)
#   scale   the factor applied to the composed covariance, as a function
#           of it, of the number of clusters K and of coefficients p; NULL
#           for none
#   needs_k whether it needs more clusters than coefficients
.gee_vcov_table <- list(
    robust = list(label = "robust", column = "Robust", stored = "robust.cov",
                  compose = "sandwich", scores = "plain", scale = NULL,
                  needs_k = FALSE),
    naive = list(label = "naive", column = "Naive", stored = "naive.cov",
                 compose = "model", scores = NA_character_, scale = NULL, needs_k = FALSE),
    MD = list(label = "Mancl-DeRouen (MD)", column = "MD", stored = NA_character_,
              compose = "deletion", scores = NA_character_, scale = NULL, needs_k = FALSE),
    KC = list(label = "Kauermann-Carroll (KC)", column = "KC", stored = NA_character_,
              compose = "sandwich", scores = "KC", scale = NULL, needs_k = FALSE),
    FG = list(label = "Fay-Graubard (FG)", column = "FG", stored = NA_character_,
              compose = "sandwich", scores = "FG", scale = NULL, needs_k = FALSE),
    DF = list(label = "small-sample scaled (DF)", column = "DF",
              stored = "robust.cov", compose = "sandwich", scores = "plain",
              scale = function(V, K, p) V * K / (K - p), needs_k = TRUE),
    jackknife = list(label = "jackknife", column = "Jackknife", stored = NA_character_,
                     compose = "deletion", scores = NA_character_,
                     scale = function(V, K, p) V * (K - p) / K, needs_k = TRUE))

.gee_vcov_types <- names(.gee_vcov_table)
.gee_vcov_labels <- vapply(.gee_vcov_table, `[[`, "", "label")
.gee_vcov_columns <- vapply(.gee_vcov_table, `[[`, "", "column")

match_vcov_type <- function(type)
    match_choice(type[1L], .gee_vcov_types, "type")

# The references of tests and intervals.
.gee_references <- c("normal", "t")

match_reference <- function(reference)
    match_choice(reference[1L], .gee_references, "reference")
