# What the diagnostic displays share: where each row of a fit sits (its
# cluster and its position in the cluster, which is the row and column of the
# working correlation it uses), the standardized Pearson residuals, and the
# rows of the clusters of each size gathered into matrices so that every
# per-cluster computation runs once per distinct cluster size.
#
# All row-level vectors here are in the caller's row order after the model
# frame's na.action, the order of fit$y.

# Cluster index (1..K, in the order of fit$cluster.sizes), position within the
# cluster and time of every row. The fit records each row's cluster and the
# order in which the engine took the rows (clusters one after another, rows
# by wave when the fit has waves); a row's position is its rank within its
# cluster in that order, and its time is its wave, or its position without
# waves.
display_layout <- function(fit) {
    id <- fit$id
    n <- length(id)
    k <- fit$n.clusters
    cl <- unname(fit$cluster)
    sizes <- tabulate(cl, k)
    if (length(cl) != n || max(cl) != k ||
        !identical(as.integer(sizes), as.integer(unname(fit$cluster.sizes))))
        gee_stop("the clusters of this fit cannot be recovered from its 'id': refit it with this version of gee()")
    waves <- unname(fit$waves)
    ord <- fit$engine.order
    if (is.null(ord))
        ord <- if (is.null(waves)) order(cl, seq_len(n)) else order(cl, waves, seq_len(n))
    pos <- integer(n)
    pos[ord] <- sequence(sizes)
    list(cluster = cl, position = pos, order = ord, sizes = sizes,
         start = cumsum(c(0L, sizes))[seq_len(k)],
         time = if (is.null(waves)) pos else waves,
         labels = names(fit$cluster.sizes))
}

# Pearson residuals divided by the square root of the scale: under the model
# each has mean 0 and variance 1, and the correlation of two of a cluster is
# the working correlation.
standardized_pearson <- function(fit) {
    mu <- fit$fitted.values
    r <- (fit$y - mu) * sqrt(fit$prior.weights) / sqrt(fit$family$variance(mu))
    unname(r) / sqrt(fit$scale)
}

# Clusters grouped by size: for each distinct size n, the clusters of that
# size and an (number of such clusters) x n matrix of their row indices, one
# cluster per row, columns in position order.
clusters_by_size <- function(layout) {
    sizes <- layout$sizes
    lapply(sort(unique(sizes)), function(n) {
        cls <- which(sizes == n)
        idx <- outer(layout$start[cls], seq_len(n), "+")
        list(size = n, clusters = cls,
             rows = matrix(layout$order[idx], nrow = length(cls), ncol = n))
    })
}

# Clusters grouped by the rows and columns of the working correlation they
# use: for each group, those indices (`waves`), the clusters and their row
# indices as in clusters_by_size(). A fit of the general engine indexes R by
# wave (fit$wave.index, in the engine's row order); otherwise a cluster of n
# rows uses positions 1..n.
clusters_by_corr_index <- function(fit, layout) {
    if (is.null(fit$wave.index))
        return(lapply(clusters_by_size(layout), function(g) c(g, list(waves = seq_len(g$size)))))
    at <- as.integer(fit$wave.index)
    sizes <- layout$sizes
    key <- vapply(seq_along(sizes), function(c)
        paste(at[layout$start[c] + seq_len(sizes[c])], collapse = " "), "")
    lapply(split(seq_along(sizes), factor(key, unique(key))), function(cls) {
        n <- sizes[cls[1L]]
        idx <- outer(layout$start[cls], seq_len(n), "+")
        list(size = n, clusters = cls, waves = at[layout$start[cls[1L]] + seq_len(n)],
             rows = matrix(layout$order[idx], nrow = length(cls), ncol = n))
    })
}

# Working correlation of a fit at positions 1..v: the fitted matrix where it
# reaches. Beyond it (clusters may span more waves than the largest cluster
# has rows) the structures that depend on the lag alone give their value at
# that lag, the exchangeable and independence ones their constant, and the
# others nothing (NA).
working_at_positions <- function(fit, v) {
    wc <- fit$working.correlation
    w <- nrow(wc)
    out <- matrix(NA_real_, v, v)
    lag <- abs(row(out) - col(out))
    shape <- structure_fact(fit$corstr, "shape")
    if (shape == "constant") {
        out[] <- if (structure_fact(fit$corstr, "estimated") && w > 1L) wc[1L, 2L] else 0
    } else if (shape == "lag") {
        inside <- lag < w
        out[inside] <- wc[1L, lag[inside] + 1L]
    } else {
        k <- min(v, w)
        out[seq_len(k), seq_len(k)] <- wc[seq_len(k), seq_len(k)]
    }
    diag(out) <- 1
    out
}

# Choice among panel names, given by name or number, with a message that lists
# the choices.
match_panels <- function(which, panels, name = "which") {
    listing <- paste(sprintf("%d \"%s\"", seq_along(panels), panels), collapse = ", ")
    bad <- function(got)
        gee_stop(sprintf("argument '%s' must name or number panels: %s; got %s",
                         name, listing, got))
    if (is.numeric(which)) {
        if (!length(which) || anyNA(which) || any(which != round(which)) ||
            any(which < 1) || any(which > length(panels)))
            bad(paste(format(which), collapse = ", "))
        return(panels[unique(as.integer(which))])
    }
    if (!is.character(which) || !length(which) || anyNA(which))
        bad(if (length(which)) paste(format(which), collapse = ", ") else "nothing")
    hit <- pmatch(which, panels, duplicates.ok = TRUE)
    if (anyNA(hit))
        bad(quote_list(which[is.na(hit)]))
    panels[unique(hit)]
}

check_id_n <- function(id.n) {
    if (!is.numeric(id.n) || length(id.n) != 1L || is.na(id.n) || id.n < 0 ||
        id.n != round(id.n))
        gee_stop("argument 'id.n' must be a single whole number of at least 0")
    as.integer(id.n)
}
