# Checks of the arrays of an in-memory fit (the design, the response, the
# cluster identifiers, prior weights and offset) and of a fixed working
# correlation. Each bad value is named with its first row.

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
# names used in messages and results. The rank of x is checked by the fit
# driver, from X'X.
checked_arrays <- function(x, y, id, weights, offset, opt) {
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
    check_response_support(y, opt$family, row_labels)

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

# A response of 0s and 1s (numbers, logicals or a factor): its weights are
# prior weights (inverse-probability weights, say), not numbers of trials.
binary_response <- function(y)
    is.factor(y) || is.logical(y) ||
        (is.numeric(y) && is.null(dim(y)) && all(y == 0 | y == 1, na.rm = TRUE))

# The family's initialization in the environment 'init'. glm()'s binomial
# family warns of "non-integer #successes" whenever weights times response
# are not whole numbers; for a 0/1 response with prior weights that is no
# fault, and the warning is dropped.
family_initialize <- function(family, init, binary) {
    noise <- gettext("non-integer #successes in a binomial glm!", domain = "R-stats")
    withCallingHandlers(eval(family$initialize, init), warning = function(w) {
        if (binary && identical(conditionMessage(w), noise))
            invokeRestart("muffleWarning")
    })
}

# Responses where the family's variance function is not defined (NaN or
# negative): a Tweedie or inverse Gaussian response below 0, say. Named
# before the start values would fail on them.
check_response_support <- function(y, family, row_labels) {
    v <- suppressWarnings(family$variance(y))
    bad <- !is.finite(v) | v < 0
    if (!any(bad))
        return(invisible())
    first <- which(bad)[1L]
    row <- row_labels[first]
    if (all(y[bad] < 0))
        input_stop(sprintf("argument 'y' must be >= 0 for the %s family, whose variance function is not defined for negative values, but %d value(s) are negative (the first in row '%s')",
                           family$family, sum(bad), row),
                   sprintf("the response of 'formula' must be >= 0 for the %s family, whose variance function is not defined for negative values, but %d value(s) are negative (the first in row '%s')",
                           family$family, sum(bad), row))
    input_stop(sprintf("argument 'y' has %d value(s) where the variance function of the %s family is not defined (the first, %s, in row '%s')",
                       sum(bad), family$family, format(y[first]), row),
               sprintf("the response of 'formula' has %d value(s) where the variance function of the %s family is not defined (the first, %s, in row '%s')",
                       sum(bad), family$family, format(y[first]), row))
}

# ---- what the structures beyond the wave-indexed ones read ----------------------
# The pattern matrix of corstr = "pattern" and the row variables `time`
# (corstr = "exponential") and `nest` (corstr = "nested").

# The pattern matrix: square, whole numbers of at least 0 off the diagonal
# (the diagonal is not read), symmetric, and parameters numbered 1, 2, ...
# without gaps. Returns list(pattern = the integer matrix, n_parameters).
check_pattern <- function(P) {
    if (!is.matrix(P) || !(is.numeric(P) || is.logical(P)))
        gee_stop("argument 'pattern' must be a numeric matrix: entry [j, k] numbers the parameter of the correlation of waves j and k (0 for a correlation fixed at 0)")
    if (nrow(P) != ncol(P))
        gee_stop(sprintf("argument 'pattern' must be square, one row and column per wave; it is %d x %d",
                         nrow(P), ncol(P)))
    off <- row(P) != col(P)
    at <- function(i) arrayInd(i, dim(P))
    bad <- which(off & !is.finite(P))
    if (length(bad)) {
        ij <- at(bad[1L])
        gee_stop(sprintf("argument 'pattern' must hold a parameter number off the diagonal: element [%d, %d] is %s",
                         ij[1L], ij[2L], format(P[bad[1L]])))
    }
    bad <- which(off & P != round(P))
    if (length(bad)) {
        ij <- at(bad[1L])
        gee_stop(sprintf("argument 'pattern' must hold whole numbers (parameter numbers, 0 for a correlation fixed at 0): element [%d, %d] is %s",
                         ij[1L], ij[2L], format(P[bad[1L]])))
    }
    bad <- which(off & P < 0)
    if (length(bad)) {
        ij <- at(bad[1L])
        gee_stop(sprintf("argument 'pattern' must hold numbers of at least 0 (0 for a correlation fixed at 0): element [%d, %d] is %s",
                         ij[1L], ij[2L], format(P[bad[1L]])))
    }
    bad <- which(off & P != t(P))
    if (length(bad)) {
        ij <- at(bad[1L])
        gee_stop(sprintf("argument 'pattern' must be symmetric: element [%d, %d] is %s but element [%d, %d] is %s",
                         ij[1L], ij[2L], format(P[bad[1L]]), ij[2L], ij[1L],
                         format(P[ij[2L], ij[1L]])))
    }
    used <- sort(unique(P[off & P > 0]))
    n_par <- length(used)
    if (n_par && used[n_par] != n_par) {
        skipped <- setdiff(seq_len(used[n_par]), used)
        gee_stop(sprintf("argument 'pattern' numbers its parameters %s but not %s: number them 1, 2, ... without gaps",
                         paste(used, collapse = ", "), paste(skipped, collapse = ", ")))
    }
    out <- matrix(0L, nrow(P), ncol(P))
    out[off] <- as.integer(P[off])
    list(pattern = out, n_parameters = n_par)
}

# The pattern is as large as the working correlation (v rows and columns: the
# span of the waves, or the largest cluster without waves).
check_pattern_size <- function(P, v, largest, by_wave) {
    if (nrow(P) >= v)
        return(invisible())
    if (by_wave)
        gee_stop(sprintf("argument 'pattern' is %d x %d but the waves span %d: give a matrix at least %d x %d, one row and column per wave",
                         nrow(P), ncol(P), v, v, v))
    gee_stop(sprintf("argument 'pattern' is %d x %d but the largest cluster ('%s') has %d observations: give a matrix at least %d x %d, one row and column per wave (give 'waves' when clusters miss visits)",
                     nrow(P), ncol(P), largest, v, v, v))
}

# The row variable the structure reads, checked on the rows of the data
# (prep$data$extra, caller order, with the cluster number of each row in
# prep$clusters$cluster): `time` finite numbers distinct within each
# cluster; `nest` without missing values, replaced by integer codes (equal
# labels, equal codes: within a cluster they name its inner groups). A row
# variable given to a structure that does not read it was refused before
# (check_row_variables_read()). Data in shards are read shard by shard: the
# passes check their times there (exponential_moments()).
check_structure_rows <- function(prep, opt) {
    reads <- c(exponential = "time", nested = "nest")
    wanted <- unname(reads[opt$corstr])
    if (is.na(wanted))
        return(prep)
    in_memory <- !is.null(prep$data)
    v <- if (in_memory) prep$data$extra[[wanted]]
    given <- if (in_memory) !is.null(v) else isTRUE(opt$assoc_options$given[[wanted]])
    if (!given)
        gee_stop(switch(wanted,
            time = "argument 'time' is required with corstr = \"exponential\": give each row's time as a number (for example time = day, the days since the first visit)",
            nest = "argument 'nest' is required with corstr = \"nested\": give each row's inner group within its cluster (for example nest = patient with id = clinic)"))
    if (!in_memory)
        return(prep)
    if (length(v) != prep$n)
        gee_stop(sprintf("argument '%s' must have one value per row (%d); it has %d",
                         wanted, prep$n, length(v)))
    cluster <- prep$clusters$cluster
    name <- prep$cluster_name
    if (wanted == "time") {
        if (!is.numeric(v) || is.object(v))
            gee_stop("argument 'time' must be numeric (each row's time, for example days since the first visit); convert dates with as.numeric()")
        bad <- which(!is.finite(v))
        if (length(bad))
            gee_stop(sprintf("argument 'time' must be finite, but cluster '%s' has a time of %s",
                             name(cluster[bad[1L]]), format(v[bad[1L]])))
        o <- order(cluster, v)
        tie <- which(diff(v[o]) == 0 & diff(cluster[o]) == 0)
        if (length(tie)) {
            r <- o[tie[1L]]
            gee_stop(sprintf("argument 'time' must be distinct within each cluster, but cluster '%s' has two rows at time %s: under corstr = \"exponential\" two rows at one time would have correlation 1; give each row its own time, or use corstr = \"nested\" with the times as 'nest'",
                             name(cluster[r]), format(v[r])))
        }
        prep$data$extra$time <- as.double(v)
    } else {
        if (!is.atomic(v) || !is.null(dim(v)))
            gee_stop("argument 'nest' must be a vector or factor of inner-group labels, one per row")
        bad <- which(is.na(v))
        if (length(bad))
            gee_stop(sprintf("argument 'nest' has missing values: a row of cluster '%s' has no inner group",
                             name(cluster[bad[1L]])))
        prep$data$extra$nest <- match(v, unique(v))
    }
    prep
}
