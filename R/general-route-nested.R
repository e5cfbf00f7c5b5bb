# The nested exchangeable working correlation (corstr = "nested" with
# `nest`): clusters (id) hold inner groups (nest), and two rows of a cluster
# have correlation alpha_within when they are in the same inner group and
# alpha_between when they are not. An inner group is a value of `nest`
# within a cluster: the pair (id, nest) names it, so the labels may restart
# in every cluster (patients 1, 2, ... in each clinic) or run across them.
#
# Moment estimator, with the Pearson residuals e~ and phi = sum e~^2 / (N - p):
#     alpha_within  = sum_{same-group pairs j < k} e~_j e~_k / (phi * their number)
#     alpha_between = sum_{other pairs j < k} e~_j e~_k / (phi * their number).
# The correlation matrix of a cluster whose inner groups have m_1..m_g rows
# has the eigenvalue 1 - alpha_within (within-group contrasts) and those of
# the g x g matrix diag(1 + (m_h - 1) alpha_within - m_h alpha_between)
# + alpha_between sqrt(m) sqrt(m)'. The moments pass tallies the clusters'
# compositions (the sizes of their groups) so that the estimate can say
# whether every cluster's matrix is positive definite.

# The moment sums of the nested structure: the Pearson sums, the sums and
# numbers of the products e~_j e~_k over the pairs j < k in the same inner
# group (within_*) and in different ones (between_*), and the tally of the
# clusters' compositions.
nested_moments <- function(block, beta, model) {
    ps <- route_pearson_sums(block, beta, model)
    out <- ps$sums
    nest <- block_extra(block, "nest")
    within <- c(sum = 0, count = 0)
    between <- c(sum = 0, count = 0)
    compositions <- list()
    for (bt in block$batches) {
        n <- bt$n
        G <- matrix(nest[bt$idx], bt$k, n)
        compositions[[length(compositions) + 1L]] <- composition_keys(G)
        if (n < 2L)
            next
        E <- matrix(ps$e[bt$idx], bt$k, n)
        for (a in seq_len(n - 1L)) {
            later <- (a + 1L):n
            prod <- E[, a] * E[, later, drop = FALSE]
            same <- G[, later, drop = FALSE] == G[, a]
            s <- sum(prod[same])
            m <- sum(same)
            within <- within + c(s, m)
            between <- between + c(sum(prod) - s, length(prod) - m)
        }
    }
    out$within_sum <- within[[1L]]
    out$within_count <- within[[2L]]
    out$between_sum <- between[[1L]]
    out$between_count <- between[[2L]]
    large <- vapply(compositions, is.character, NA)
    out$compositions <- tally_of(unlist(compositions[!large], use.names = FALSE) %||% numeric())
    out$compositions_large <- tally_of(unlist(compositions[large], use.names = FALSE) %||%
                                           character())
    out
}

# For K clusters of n rows (groups G, K x n): each cluster's composition,
# the multiset of its groups' sizes. For n <= 13 it is the number
# sum_groups 14^size (the digit of 14^m counts the groups of m rows, at
# most 13, so distinct compositions of any n <= 13 have distinct numbers,
# exact in doubles); larger clusters give the sorted sizes joined by commas
# ("1,2,2").
.gee_composition_base <- 14

composition_keys <- function(G) {
    n <- ncol(G)
    K <- nrow(G)
    # the size of the group of each row, and whether the row is the first
    # of its group
    size <- matrix(0L, K, n)
    for (a in seq_len(n))
        size[, a] <- rowSums(G == G[, a])
    first <- matrix(TRUE, K, n)
    for (a in seq_len(n)[-1L])
        first[, a] <- rowSums(G[, seq_len(a - 1L), drop = FALSE] == G[, a]) == 0L
    if (n < .gee_composition_base)
        return(rowSums(first * .gee_composition_base^size))
    size[!first] <- NA_integer_
    ord <- order(rep.int(seq_len(K), n), as.vector(size), na.last = TRUE)
    sorted <- matrix(as.vector(size)[ord], K, n, byrow = TRUE)
    keys <- do.call(paste, c(lapply(seq_len(n), function(a) sorted[, a]), sep = ","))
    gsub(",NA", "", keys, fixed = TRUE)
}

# The group sizes of a composition key of composition_keys().
composition_sizes <- function(key) {
    if (is.character(key))
        return(as.numeric(strsplit(key, ",", fixed = TRUE)[[1L]]))
    base <- .gee_composition_base
    sizes <- numeric()
    m <- 0
    while (key > 0) {
        count <- key %% base
        sizes <- c(sizes, rep.int(m, count))
        key <- (key - count) / base
        m <- m + 1
    }
    sizes
}

# The two correlations from the summed moments (or the model's fixed ones),
# with the smallest eigenvalue of the clusters' correlation matrices.
nested_estimate <- function(sums, model) {
    fixed <- model$assoc_options$fixed
    if (!is.null(fixed)) {
        alpha <- c(within = unname(fixed[["within"]]), between = unname(fixed[["between"]]))
    } else {
        if (!sums$within_count)
            gee_stop("corstr = \"nested\" estimates the correlation within inner groups from pairs of rows in the same group, but no inner group ('nest') has two rows; use \"exchangeable\"")
        if (!sums$between_count)
            gee_stop("corstr = \"nested\" estimates the correlation between inner groups from pairs of rows in different groups of a cluster, but no cluster has two inner groups ('nest'); use \"exchangeable\" with the inner groups as 'id'")
        phi <- sums$sum_sq / (sums$n_obs - model$n_coef)
        alpha <- c(within = sums$within_sum / (phi * sums$within_count),
                   between = sums$between_sum / (phi * sums$between_count))
    }
    keys <- c(as.list(unique(sums$compositions$key)), as.list(unique(sums$compositions_large$key)))
    list(parameters = alpha,
         smallest = nested_smallest_eigen(alpha[["within"]], alpha[["between"]], keys))
}

# The smallest eigenvalue of the nested correlation matrices of clusters of
# the given compositions (keys of composition_keys()).
nested_smallest_eigen <- function(aw, ab, keys) {
    if (!all(is.finite(c(aw, ab))))
        return(NaN)
    low <- Inf
    for (key in keys) {
        m <- composition_sizes(key)
        if (sum(m) < 2)
            next
        if (any(m > 1))
            low <- min(low, 1 - aw)
        B <- ab * tcrossprod(sqrt(m))
        diag(B) <- 1 + (m - 1) * aw
        low <- min(low, eigen(B, symmetric = TRUE, only.values = TRUE)$values)
    }
    low
}

# The working correlation of each cluster of the block.
nested_covariances <- function(block, beta, assoc, model) {
    terms <- block_terms(block, beta, model)
    aw <- assoc$parameters[["within"]]
    ab <- assoc$parameters[["between"]]
    nest <- block_extra(block, "nest")
    cov <- lapply(block$batches, function(bt) {
        n <- bt$n
        G <- matrix(nest[bt$idx], bt$k, n)
        out <- vector("list", n * n)
        for (a in seq_len(n)) {
            out[[(a - 1L) * n + a]] <- rep.int(1, bt$k)
            for (c in seq_len(a - 1L))
                out[[(c - 1L) * n + a]] <- out[[(a - 1L) * n + c]] <-
                    ifelse(G[, a] == G[, c], aw, ab)
        }
        out
    })
    list(terms = terms, cov = cov)
}

register_route("nested", list(moments = nested_moments,
                               estimate = nested_estimate,
                               covariances = nested_covariances,
                               display = function(assoc, model) NULL))
