# The families of categorical responses: ordinal() (cumulative links, the
# proportional-odds model of MASS::polr) and nominal() (baseline-category
# logits, as nnet::multinom). They are not glm families: each observation
# becomes its vector of C - 1 category indicators, and gee() fits them on
# the general engine's cluster route (general-route-categorical.R).
#
# An object holds
#   family      "ordinal" or "nominal"
#   link        the cumulative link ("logit", "probit", "cloglog",
#               "cauchit"); "logit" for nominal()
#   odds.ratio  the global odds ratio between the observations of a cluster
#               used with corstr = "fixed", or NULL
#   linkinv, mu.eta   the link's inverse and its derivative (make.link())

.gee_ordinal_links <- c("logit", "probit", "cloglog", "cauchit")

# Checks a fixed odds ratio: NULL or one positive finite number.
check_odds_ratio <- function(odds.ratio) {
    if (is.null(odds.ratio))
        return(NULL)
    if (!is.numeric(odds.ratio) || length(odds.ratio) != 1L || !is.finite(odds.ratio) ||
        odds.ratio <= 0)
        gee_stop("argument 'odds.ratio' must be NULL or a single positive number, the global odds ratio between two observations of a cluster (1 is independence)")
    as.double(odds.ratio)
}

# The family of an ordinal response by a cumulative link:
#   G^{-1}(P(Y <= k)) = zeta_k - x'beta,  k = 1..C-1.
ordinal <- function(link = "logit", odds.ratio = NULL) {
    if (!is.character(link) || length(link) != 1L || !link %in% .gee_ordinal_links)
        gee_stop(sprintf("argument 'link' of ordinal() must be one of %s",
                         paste0("\"", .gee_ordinal_links, "\"", collapse = ", ")))
    categorical_family_object("ordinal", link, check_odds_ratio(odds.ratio))
}

# The family of a nominal response by baseline-category logits:
#   log(P(Y = k) / P(Y = first level)) = x'beta_k,  k = 2..C.
nominal <- function(odds.ratio = NULL)
    categorical_family_object("nominal", "logit", check_odds_ratio(odds.ratio))

categorical_family_object <- function(type, link, odds.ratio) {
    ml <- stats::make.link(link)
    structure(list(family = type, link = link, odds.ratio = odds.ratio,
                   linkinv = ml$linkinv, mu.eta = ml$mu.eta),
              class = c(paste0("gee_", type), "gee_categorical_family"))
}

print.gee_categorical_family <- function(x, ...) {
    cat("\nFamily:", x$family, "\n")
    cat(if (x$family == "ordinal") "Cumulative link:" else "Link:",
        if (x$family == "ordinal") x$link else "baseline-category logit", "\n")
    if (!is.null(x$odds.ratio))
        cat("Fixed global odds ratio (corstr = \"fixed\"):", format(x$odds.ratio), "\n")
    cat("\n")
    invisible(x)
}

# The categorical family given to gee() as an object, as the function
# ordinal or nominal, or by its name; NULL for any other family.
categorical_family <- function(family, env) {
    if (is.character(family) && length(family) == 1L && family %in% c("ordinal", "nominal"))
        family <- get(family, mode = "function")
    if (is.function(family) && (identical(family, ordinal) || identical(family, nominal)))
        family <- family()
    if (inherits(family, "gee_categorical_family")) family else NULL
}

is_categorical_family <- function(family) inherits(family, "gee_categorical_family")
