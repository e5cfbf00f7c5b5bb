# Which rows form a cluster, and in what order the engine sees them.
#
# The engine takes a cluster to be a run of adjacent rows with equal
# identifiers, and the position-dependent working correlations read a row's
# position within its cluster as its time: R[j, k] is the correlation of the
# j-th and k-th rows of every cluster. This file decides which rows form a
# cluster when an identifier recurs after rows of other clusters, orders the
# rows of each cluster by their waves (visit indices) when they are given,
# and checks what the structures require of those waves.

# How clusters are formed when an identifier recurs after other clusters:
# refuse, a cluster per run of adjacent rows, or a cluster per identifier.
.gee_cluster_choices <- c("error", "runs", "ids")

# The cluster choice from 'clusters' and the older flag 'group.clusters'
# (TRUE is clusters = "ids").
cluster_choice <- function(clusters, group.clusters) {
    if (!is_flag(group.clusters))
        gee_stop("argument 'group.clusters' must be TRUE or FALSE")
    given <- !identical(clusters, .gee_cluster_choices)
    choice <- if (given) match_choice(clusters, .gee_cluster_choices, "clusters")
              else "error"
    if (group.clusters) {
        if (given && choice != "ids")
            gee_stop(sprintf("arguments 'clusters' and 'group.clusters' disagree: group.clusters = TRUE means clusters = \"ids\", but clusters = \"%s\" was given; give only 'clusters'",
                             choice))
        choice <- "ids"
    }
    choice
}

# The waves, evaluated like the cluster identifier: in 'data' first, then in
# the environment of the formula. Missing values are left to 'na.action'.
waves_variable <- function(expr, data, form) {
    wv <- tryCatch(eval(expr, if (is.null(data)) environment(form) else data,
                        environment(form)),
                   error = function(e)
                       gee_stop(sprintf("argument 'waves' could not be evaluated: %s",
                                        conditionMessage(e))))
    if (is.null(wv))
        gee_stop("argument 'waves' is NULL: name a variable of 'data' or give a vector with the visit index of each row")
    check_waves_type(wv)
    wv
}

check_waves_type <- function(waves) {
    if (!is.numeric(waves) || is.factor(waves) || (!is.null(dim(waves)) && NCOL(waves) != 1L))
        gee_stop(sprintf("argument 'waves' must be a numeric vector of whole numbers, the visit index of each row (1, 2, ...), not %s",
                         describe_value(waves)))
}

# Checks of the waves: one whole number per row, no missing values.
check_waves <- function(waves, n) {
    if (is.null(waves))
        return(NULL)
    check_waves_type(waves)
    if (length(waves) != n)
        gee_stop(sprintf("argument 'waves' must have one value per row (%d); it has %d",
                         n, length(waves)))
    if (anyNA(waves) || any(!is.finite(waves)) || any(waves != round(waves)))
        gee_stop("argument 'waves' must contain whole numbers only, the visit index of each row (1, 2, ...); no NA, NaN, Inf or fractions")
    as.double(as.vector(waves))
}

# The clusters of the rows, in the caller's row order, and the order in which
# the engine receives the rows: the clusters in the order of their first rows,
# and within each cluster the rows in the caller's order or by wave.
#   id          the identifiers (no NA), waves the checked waves or NULL,
#   choice      one of .gee_cluster_choices, row_labels the row names.
# Returns
#   cluster     the cluster number (1..K) of each row, caller order
#   order       the permutation from caller rows to engine rows (engine row i
#               is caller row order[i]), or NULL when they are the same
#   runs        the cluster number of each engine row (adjacent per cluster)
#   sizes, names, n_clusters, grouped (TRUE when "ids" joined separate runs)
cluster_layout <- function(id, waves, choice, row_labels) {
    n <- length(id)
    runs <- cluster_runs(id)
    # first row of each run, from the run lengths
    run_sizes <- tabulate(runs)
    starts <- c(1L, cumsum(run_sizes)[-length(run_sizes)] + 1L)
    labels <- id[starts]
    recur <- duplicated(labels)
    cluster <- runs
    grouped <- FALSE
    if (any(recur)) {
        if (choice == "error")
            gee_stop(recurring_id_message(id, labels, starts, recur, row_labels))
        if (choice == "ids") {
            labels <- labels[!recur]
            cluster <- match(id, labels)
            grouped <- TRUE
        }
    }
    # Clusters in runs already and no waves: the order is the identity, and
    # finding it would cost two N-vectors.
    in_place <- is.null(waves) && !grouped
    order_rows <- if (in_place) seq_len(n)
                  else if (is.null(waves)) order(cluster, method = "radix")
                  else order(cluster, waves, method = "radix")
    engine_runs <- if (in_place) cluster else cluster[order_rows]
    if (!is.null(waves))
        check_repeated_waves(engine_runs, waves[order_rows], order_rows,
                             id_label(labels), row_labels)
    if (in_place || identical(order_rows, seq_len(n)))
        order_rows <- NULL
    sizes <- tabulate(cluster, length(labels))
    list(cluster = cluster, order = order_rows, runs = engine_runs,
         sizes = sizes, names = id_label(labels), n_clusters = length(sizes),
         grouped = grouped)
}

# An identifier that recurs after rows of other clusters has two readings,
# and the data cannot tell which is meant: say both, with the argument value
# that selects each and the number of clusters it gives.
recurring_id_message <- function(id, labels, starts, recur, row_labels) {
    k <- which(recur)[1L]
    first_run <- match(labels[[k]], labels)
    sprintf(paste0(
        "argument 'id': identifier '%s' recurs at row '%s' after rows of other clusters ",
        "(its earlier rows start at row '%s'), so the data do not say which rows form a cluster. ",
        "Choose one reading: clusters = \"runs\" makes every run of adjacent rows with equal identifiers its own cluster ",
        "(here %d clusters; right when identifiers start again, for example in each centre), ",
        "or clusters = \"ids\" makes all rows with equal identifiers one cluster ",
        "(here %d clusters; right when the rows of a cluster are spread through the data). ",
        "An identifier that is unique across the data, such as id = interaction(centre, id), ",
        "or an 'id' given as several variables in that way, avoids the question"),
        id_label(labels[[k]]), row_labels[starts[k]], row_labels[starts[first_run]],
        length(labels), length(unique(id)))
}

# A wave may occur once in a cluster.
check_repeated_waves <- function(runs, waves, order_rows, names, row_labels) {
    n <- length(runs)
    if (n < 2L)
        return(invisible())
    same <- which(runs[-1L] == runs[-n] & waves[-1L] == waves[-n])
    if (!length(same))
        return(invisible())
    i <- same[1L]
    gee_stop(sprintf("argument 'waves': cluster '%s' has wave %s in two rows ('%s' and '%s'); each row of a cluster must have its own wave",
                     names[runs[i]], format_wave(waves[i]),
                     row_labels[order_rows[i]], row_labels[order_rows[i + 1L]]))
}

format_wave <- function(w) format(w, scientific = FALSE, trim = TRUE)

# The compiled engine reads positions as times, so under a structure that
# depends on them a cluster it fits must have a row for every wave from its
# first (lag structures) or from the first wave of the data (the others) up
# to its last: a missing wave would shift every later row of the cluster to
# the position of the wave before it. Returns the first gap as
# list(cluster, wave, waves), or NULL; a fit with a gap goes to the general
# engine, which indexes R by wave.
first_wave_gap <- function(runs, waves, sizes, corstr) {
    # The lag structures use only the differences of positions (lag j - k);
    # the position structures give every position its own row and column of
    # R, so position 1 must be the first wave of the data.
    time <- structure_fact(corstr, "time")
    if (is.null(waves) || time == "none")
        return(NULL)
    position <- sequence(sizes)
    first <- if (time == "lag")
        rep(waves[cumsum(sizes) - sizes + 1L], sizes)
    else
        rep(min(waves), length(waves))
    bad <- which(waves - first + 1 != position)
    if (!length(bad))
        return(NULL)
    i <- bad[1L]
    k <- runs[i]
    list(cluster = k, wave = first[i] + position[i] - 1, waves = waves[runs == k])
}

# The refusal of a fit with a gap, as a condition that carries the cluster
# and the missing wave, so that gee() can add whether the wave's row was
# removed by 'na.action'.
wave_gap_stop <- function(cluster, wave, message) {
    stop(structure(class = c("gee_wave_gap", "error", "condition"),
                   list(message = message, call = NULL, cluster = cluster, wave = wave)))
}

# The message of a gap, with a note when the missing wave's row was in the
# data but removed by 'na.action'.
#   e        the gee_wave_gap condition, mf the model frame,
#   id, wv   the identifiers and waves of every row of the data (before
#            'subset' and 'na.action'), data the data frame or NULL.
gap_message <- function(e, mf, id, wv, data) {
    message <- conditionMessage(e)
    omitted <- attr(mf, "na.action")
    if (is.null(omitted) || is.null(names(omitted)) || length(wv) != length(id))
        return(message)
    all_rows <- if (is.data.frame(data)) rownames(data) else as.character(seq_along(id))
    at <- match(names(omitted), all_rows)
    hit <- which(!is.na(at) & id_label(id[at]) == e$cluster & wv[at] %in% e$wave)
    if (!length(hit))
        return(message)
    sprintf("%s. Its row for wave %s (row '%s') was removed by 'na.action' for a missing value: a removed row leaves a gap like a missed visit",
            message, format_wave(e$wave), names(omitted)[hit[1L]])
}
