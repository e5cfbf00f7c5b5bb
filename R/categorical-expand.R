# The categorical response and its expansion into indicator rows.
#
# An observation of C categories becomes q = C - 1 rows, one per indicator,
# in category order:
#   ordinal  row k is I(Y <= level k) with design (e_k, -x) and offset
#            -offset: its linear predictor is zeta_k - x'beta - offset;
#   nominal  row k is I(Y = level k + 1) with x in the columns of category
#            k + 1 and zeros elsewhere: its linear predictor is x'beta_{k+1}.
# Every indicator row keeps its observation's cluster, prior weight and
# visit; the visit w (whole number) of the observation becomes the wave
# (w - min w) q + k of its row k, so that a cluster's rows stay together
# observation by observation and the route reads the observation's visit
# and the category back from the wave index.

# The response as a factor, checked for the family: an ordered factor for
# ordinal() (a factor is taken in its level order), a factor for nominal();
# a logical or 0/1 response is the binary case (levels "0" < "1" or FALSE <
# TRUE). Rows of weight 0 do not count when the categories are checked.
categorical_response <- function(y, family, prior) {
    y <- categorical_response_values(y, family)
    check_categories(levels(y), tabulate(as.integer(y)[prior > 0], nlevels(y)), family$family)
    y
}

# The response as a factor, its kind checked for the family (no count of
# the categories: over shards they are counted shard by shard).
categorical_response_values <- function(y, family) {
    type <- family$family
    binary <- is.logical(y) || (is.numeric(y) && is.null(dim(y)) &&
                                all(y[!is.na(y)] %in% c(0, 1)))
    if (!is.factor(y) && !binary)
        gee_stop(sprintf(if (type == "ordinal")
            "the response of 'formula' must be an ordered factor for family = ordinal() (a factor is taken in its level order; a logical or 0/1 response is a binary one), not %s"
            else "the response of 'formula' must be a factor for family = nominal() (a logical or 0/1 response is a binary one), not %s",
            if (is.numeric(y) && is.null(dim(y))) "a numeric vector with values other than 0 and 1"
            else describe_value(y)))
    if (!is.factor(y))
        y <- if (is.logical(y)) factor(y, levels = c(FALSE, TRUE))
             else factor(y, levels = c(0, 1))
    y
}

# At least two categories, each with an observation of positive weight:
# 'seen' counts them by level.
check_categories <- function(lev, seen, type) {
    if (length(lev) < 2L)
        gee_stop(sprintf("the response of 'formula' has a single category ('%s'): family = %s() needs at least two",
                         lev, type))
    if (any(seen == 0L)) {
        empty <- lev[seen == 0L]
        gee_stop(sprintf("the response of 'formula' has no observation in %s %s (of the levels %s): a category without observations cannot be estimated; drop it with droplevels() or merge it with another",
                         if (length(empty) == 1L) "category" else "categories",
                         paste0("'", empty, "'", collapse = ", "),
                         paste0("'", lev, "'", collapse = ", ")))
    }
    invisible()
}

# The response of the model frame with the levels of the response as the
# data hold it (the model frame drops unused levels).
with_response_levels <- function(y, form, data, env) {
    if (!is.factor(y))
        return(y)
    full <- tryCatch(eval(form[[2L]], data, env), error = function(e) NULL)
    if (!is.factor(full) || !all(levels(y) %in% levels(full)))
        return(y)
    factor(as.character(y), levels = levels(full), ordered = is.ordered(y))
}

# Each observation of a cluster its own wave (the expansion gives each
# indicator row a wave of its own, so a repeated wave would otherwise be
# reported in terms of the indicator rows).
check_categorical_waves <- function(idv, visit, rows) {
    dup <- duplicated(data.frame(idv, visit))
    if (!any(dup))
        return(invisible())
    second <- which(dup)[1L]
    first <- which(idv == idv[second] & visit == visit[second])[1L]
    gee_stop(sprintf("argument 'waves': cluster '%s' has wave %s in two rows ('%s' and '%s'); each row of a cluster must have its own wave",
                     id_label(idv[second]), format(visit[second]), rows[first], rows[second]))
}

# The coefficient names: thresholds "A|B" (adjacent levels joined by "|")
# then the effects for ordinal(), "level:column" grouped by level for
# nominal().
categorical_coef_names <- function(type, lev, columns) {
    q <- length(lev) - 1L
    if (type == "ordinal")
        c(paste(lev[-(q + 1L)], lev[-1L], sep = "|"), columns)
    else paste(rep(lev[-1L], each = length(columns)), columns, sep = ":")
}

# The indicator rows of n observations (see the top of the file): the design,
# the 0/1 response, the offset, the cluster identifiers, the prior weights
# and the waves (NULL without visits), counted from the visit `first` (the
# smallest of all the data's visits). The design is filled column by column
# (each column a vector of n q), and its rows are not named: the messages
# about rows name the observations, which the front end checks before the
# expansion.
categorical_expand <- function(type, y, X, offset, id, prior, visit, coef_names,
                               first = min(visit)) {
    q <- nlevels(y) - 1L
    n <- length(y)
    nq <- n * q
    k <- rep.int(seq_len(q), n)
    yi <- rep(as.integer(y), each = q)
    p_x <- ncol(X)
    if (type == "ordinal") {
        Xe <- matrix(0, nq, q + p_x)
        for (j in seq_len(q))
            Xe[seq.int(j, nq, by = q), j] <- 1
        for (j in seq_len(p_x))
            Xe[, q + j] <- -rep(X[, j], each = q)
        ye <- as.double(yi <= k)
        oe <- -rep(offset, each = q)
    } else {
        Xe <- matrix(0, nq, q * p_x)
        for (j in seq_len(q))
            for (c in seq_len(p_x))
                Xe[seq.int(j, nq, by = q), (j - 1L) * p_x + c] <- X[, c]
        ye <- as.double(yi == k + 1L)
        oe <- rep(offset, each = q)
    }
    colnames(Xe) <- coef_names
    list(x = Xe, y = ye, offset = oe, id = rep(id, each = q), weights = rep(prior, each = q),
         waves = if (!is.null(visit)) (rep(visit, each = q) - first) * q + k)
}

# The category probabilities (n x C) and the indicators' linear predictors
# (n x q) from the expanded linear predictor (observation by observation,
# its q rows together), filled column by column:
#   ordinal  P_1 = F_1, P_k = F_k - F_(k-1), P_C = 1 - F_q, F_k = G(eta_k);
#   nominal  P_1 = 1 / (1 + sum_l exp(eta_l)), P_(k+1) = exp(eta_k) P_1,
#            computed with every exponent shifted by max(0, max_l eta_l).
categorical_probabilities <- function(eta, type, link, lev) {
    q <- length(lev) - 1L
    E <- t(matrix(eta, q))
    P <- matrix(0, nrow(E), q + 1L)
    if (type == "ordinal") {
        linkinv <- stats::make.link(link)$linkinv
        below <- 0
        for (k in seq_len(q)) {
            F <- linkinv(E[, k])
            P[, k] <- F - below
            below <- F
        }
        P[, q + 1L] <- 1 - below
    } else {
        top <- 0
        for (k in seq_len(q))
            top <- pmax(top, E[, k])
        P[, 1L] <- exp(-top)
        total <- P[, 1L]
        for (k in seq_len(q)) {
            P[, k + 1L] <- exp(E[, k] - top)
            total <- total + P[, k + 1L]
        }
        P <- P / total
    }
    list(probabilities = P, linear = E)
}

# The effects' design of an ordinal model: the model matrix without its
# intercept, whose place the thresholds take (its contrasts kept).
categorical_effects_design <- function(X, type) {
    if (type != "ordinal")
        return(X)
    assign <- attr(X, "assign")
    contr <- attr(X, "contrasts")
    keep <- assign != 0L
    X <- X[, keep, drop = FALSE]
    attr(X, "assign") <- assign[keep]
    attr(X, "contrasts") <- contr
    X
}

# The association of a fit as it shows it: the log odds ratios with NA for
# one that no 2 x 2 table informs (a pair of waves no cluster has), and
# their exponentials.
categorical_association <- function(assoc) {
    par <- assoc$parameters
    if (!is.null(assoc$tables))
        par[assoc$tables == 0L] <- NA_real_
    list(parameters = par, odds.ratio = exp(par))
}
