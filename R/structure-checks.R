# Checks of what the structures beyond the wave-indexed ones read: the
# pattern matrix of corstr = "pattern" and the row variables `time`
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

# A row variable of a fit (its times or inner groups), in the fit's rows,
# from the model frame the fit keeps.
row_variable_of <- function(fit, name) {
    v <- fit$model[[sprintf("(%s)", name)]]
    if (is.null(v))
        gee_stop(sprintf("the fit holds no '%s' of its rows: refit it with model = TRUE (the default)",
                         name))
    v
}
