# Blocks of whole clusters: the unit every pass of the general engine
# works on. A block keeps its rows as given and groups them by wave pattern
# (see general-passes.R for how the passes read the groups); the blocks of
# an in-memory fit are ranges of the whole arrays, cut at cluster bounds.

# Rows per block of an in-memory fit: long vector operations, a bounded copy
# of the design per pass.
.gee_block_rows <- 262144L

# Rows per block on the cluster route (batch_below = Inf): each batch holds
# the n x n working covariances of its clusters, its LDL' factors and its
# whitened columns as vectors over the clusters, some (n^2 + n p) K numbers
# for K clusters of n rows. Small blocks keep them near the processor and
# the memory of a pass small: fits of 20,000 clusters of 15 rows took about
# the same time with blocks of 8192 to 65536 rows (8192 some 5 to 10% more),
# and their peak memory fell with the block (by 45 MB from 65536 to 8192:
# what a pass holds between collections decides how far R lets its heap
# grow).
.gee_route_block_rows <- 8192L

# At most this many blocks on the cluster route (larger blocks for more
# rows): the final pass's per-cluster results (scores, H_i) are stacked
# block after block, each stacking a copy of those before, so the cost of
# the stacking grows with the square of the number of blocks.
.gee_route_max_blocks <- 64L

# Pattern keys as bit sets are exact in a double up to this many waves.
.gee_bitset_waves <- 52L

# Wave patterns of fewer clusters than this are handled together, by their
# number of waves n, instead of one pattern at a time. A pattern's own route
# costs a fixed number of R calls (a gather, an inverse with its checks, a
# few products), some 100 to 200 microseconds whatever its k; the batched
# route factors every cluster's R[w_i, w_i] at once with O(n^2) vector
# operations over the clusters, about n^3 / 6 multiply-adds per cluster
# (some 10 microseconds at n = 20). The break-even is near k = 10 to 20 for
# 10 to 20 waves; timed passes over 60,000 clusters of 8 and of 20 waves with
# random gaps were fastest between 8 and 32 (16 at 20 waves). With many
# waves and random gaps nearly every pattern is below it.
.gee_batch_clusters <- 16L

# A block of whole clusters.
#   x        n x p design (double), y, offset, weights: doubles of length n
#   cluster  the cluster of each row, 1..k, each cluster's rows adjacent
#   wave     the wave index (1..T) of each row, increasing within a cluster;
#            the position in the cluster when the fit has no waves
# The rows stay as given; the block adds their grouping by wave pattern.
gee_block <- function(x, y, offset, weights, cluster, wave) {
    x <- as.matrix(x)
    if (!is.double(x))
        storage.mode(x) <- "double"
    n <- nrow(x)
    for (arg in c("y", "offset", "weights", "cluster", "wave"))
        if (length(get(arg)) != n)
            engine_shape_error(sprintf("'%s' has length %d but 'x' has %d rows",
                                       arg, length(get(arg)), n))
    c(list(x = x, y = as.double(y), offset = as.double(offset),
           weights = as.double(weights)),
      block_layout(weights, cluster, wave))
}

# The grouping of a block's rows by wave pattern: the number of clusters k,
# their sizes (rows of positive weight) and the patterns, each with its
# waves, its size n, its clusters and its rows idx (NULL when one pattern
# holds all the rows in their order).
# `trusted` skips the checks of the order of clusters and waves, for the
# blocks the package cuts from a fit's own layout.
# Patterns of fewer than `batch_below` clusters are also listed by size in
# `batches` (see batch_groups()), and `batched` marks them.
block_layout <- function(weights, cluster, wave, trusted = FALSE,
                         batch_below = .gee_batch_clusters) {
    n <- length(cluster)
    cluster <- as.integer(cluster)
    wave <- as.integer(wave)
    if (!trusted && n && (anyNA(wave) || anyNA(cluster) || any(wave < 1L) || min(cluster) < 1L))
        engine_shape_error("clusters and waves of a block must be whole numbers from 1")
    k <- if (n) cluster[n] else 0L
    if (!trusted && n > 1L) {
        same <- cluster[-1L] == cluster[-n]
        if (any(cluster[-1L] < cluster[-n]) || any(same & wave[-1L] <= wave[-n]))
            stop("gee_block: the rows of a block must be grouped by cluster, in increasing wave order within each cluster",
                 call. = FALSE)
    }
    index <- which(weights > 0)
    if (length(index) == n && n && is.finite(batch_below)) {
        # clusters of one size m at waves 1..m, rows of positive weight: one
        # pattern holding every row in order
        sizes <- tabulate(cluster, k)
        m <- sizes[1L]
        if (all(sizes == m) && identical(wave, rep.int(seq_len(m), k)))
            return(list(n_clusters = k, sizes = sizes,
                        patterns = list(list(clusters = seq_len(k), n = m, k = k,
                                             waves = seq_len(m), idx = NULL)),
                        batches = list(), batched = FALSE))
    }
    if (length(index) < n) {
        cluster <- cluster[index]
        wave <- wave[index]
    }
    sizes <- tabulate(cluster, k)
    present <- which(sizes > 0L)
    # one key per cluster, equal for equal wave sets
    key <- if (!length(wave) || max(wave) <= .gee_bitset_waves)
        rowsum(2^(wave - 1), cluster, reorder = TRUE)[, 1L]
    else
        vapply(split(wave, cluster), paste, "", collapse = " ")
    pattern_of <- match(key, unique(key))
    # clusters keep their order within a pattern, rows their order within a
    # cluster
    by_cluster <- integer(k)
    by_cluster[present] <- pattern_of
    rows <- order(by_cluster[cluster], method = "radix")
    index <- index[rows]
    wave <- wave[rows]
    n_patterns <- max(0L, pattern_of)
    groups <- factor(pattern_of, seq_len(n_patterns))
    members <- split(present, groups)
    k_of <- tabulate(pattern_of, n_patterns)
    first <- match(seq_len(n_patterns), pattern_of)
    n_of <- sizes[present[first]]
    # the clusters in the order of the sorted rows, and the position of each
    # one's first row among them
    in_rows <- present[order(pattern_of, method = "radix")]
    starts <- cumsum(c(0L, sizes[in_rows]))[seq_along(in_rows)]
    pattern_starts <- starts[cumsum(c(1L, k_of))[seq_len(n_patterns)]]
    row_groups <- rep.int(seq_len(n_patterns), k_of * n_of)
    idx_of <- split(index, row_groups)
    patterns <- .mapply(function(clusters, m, kk, at, idx)
        list(clusters = clusters, n = m, k = kk, waves = wave[at + seq_len(m)], idx = idx),
        list(members, n_of, k_of, pattern_starts, idx_of), NULL)
    # one pattern holding every row in order (clusters of one size, no gaps,
    # no weight 0): the passes take the rows as they are, without a gather
    if (n_patterns == 1L && length(index) == n && !is.unsorted(index))
        patterns[[1L]]["idx"] <- list(NULL)
    small <- k_of < batch_below
    list(n_clusters = k, sizes = sizes, patterns = patterns,
         batches = batch_groups(small[pattern_of[order(pattern_of, method = "radix")]],
                                in_rows, starts, sizes, index, wave,
                                rep.int(seq_len(n_patterns), k_of)),
         batched = small)
}

# The clusters of the small patterns grouped by their number of waves n.
# Each group lists its K clusters, the pattern of each, their waves (K x n)
# and their rows idx position by position: the rows at position j of the
# clusters are idx[(j - 1) K + 1..j K], so the gather of a group read as
# K x n has cluster c's rows in row c.
#   small    for each cluster in the order of the sorted rows, whether its
#            pattern is small; in_rows those clusters; starts the position
#            of each one's first row in the sorted rows index and wave
batch_groups <- function(small, in_rows, starts, sizes, index, wave, pattern) {
    chosen <- which(small)
    if (!length(chosen))
        return(list())
    m <- sizes[in_rows[chosen]]
    lapply(split(chosen, m), function(sel) {
        n <- sizes[in_rows[sel[1L]]]
        K <- length(sel)
        at <- rep(starts[sel], n) + rep(seq_len(n), each = K)
        list(n = n, k = K, clusters = in_rows[sel], pattern = pattern[sel],
             waves = matrix(wave[at], K, n), idx = index[at])
    })
}

# The blocks of an in-memory fit: whole clusters, about `rows` rows each
# (by default .gee_block_rows, or on the cluster route .gee_route_block_rows
# and at most .gee_route_max_blocks blocks).
#   runs   the cluster (1..K) of each row, each cluster's rows adjacent and
#          in increasing order; wave the wave index of each row (1..T).
# Each block refers to the arrays themselves and the range of its rows,
# which a pass takes when it runs: the fit keeps no second copy of the data.
# Patterns of fewer than batch_below clusters are handled in batches (all
# of them with batch_below = Inf, as the cluster route needs). `extra` holds
# further row variables (times, inner groups) in the same row order, read
# with block_extra().
general_blocks <- function(x, y, offset, weights, runs, wave, rows = NULL,
                           batch_below = .gee_batch_clusters, extra = NULL) {
    if (is.null(rows))
        rows <- if (is.finite(batch_below)) .gee_block_rows
                else max(.gee_route_block_rows, ceiling(length(y) / .gee_route_max_blocks))
    n <- length(y)
    if (!n)
        return(list())
    if (!is.double(x))
        storage.mode(x) <- "double"
    y <- as.double(y)
    offset <- as.double(offset)
    weights <- as.double(weights)
    cuts <- block_cuts(tabulate(runs), rows)
    lapply(seq_along(cuts$from), function(b) {
        from <- cuts$from[b]
        to <- cuts$to[b]
        r <- from:to
        c(list(x = x, y = y, offset = offset, weights = weights, range = c(from, to),
               first_row = from, extra = extra),
          block_layout(weights[r], runs[r] - cuts$first_cluster[b] + 1L, wave[r], trusted = TRUE,
                       batch_below = batch_below))
    })
}

# Rows cut into blocks of whole clusters of about `rows` rows each, from the
# clusters' sizes (in row order): each block's first and last cluster and
# its first and last row. A block ends with the cluster that holds a
# multiple of `rows`, so only a cluster longer than `rows` makes a longer
# block. Rows without clusters make one empty block.
block_cuts <- function(sizes, rows) {
    if (!length(sizes))
        return(list(first_cluster = 1L, last_cluster = 0L, from = 1L, to = 0L))
    ends <- cumsum(sizes)
    marks <- seq_len(ends[length(ends)] %/% rows) * rows
    last <- unique(c(findInterval(marks - 0.5, ends) + 1L, length(sizes)))
    last <- last[last >= 1L & last <= length(sizes)]
    first <- c(1L, last[-length(last)] + 1L)
    list(first_cluster = first, last_cluster = last,
         from = c(1L, ends[last[-length(last)]] + 1L), to = ends[last])
}

# The rows idx of a vector or matrix; all of them when idx is NULL.
take <- function(v, idx) {
    if (is.null(idx))
        v
    else if (is.matrix(v))
        v[idx, , drop = FALSE]
    else
        v[idx]
}

# The patterns a pass takes one at a time: those not in a batch.
own_patterns <- function(block) {
    if (is.null(block$batched))
        seq_along(block$patterns)
    else
        which(!block$batched)
}
