# The batched route of the passes: the clusters of wave patterns too small
# to be handled one pattern at a time, factored together with vector
# operations across the clusters (LDL' without square roots).

# The factors R[w_i, w_i] = L_i Delta_i L_i' (L_i unit lower triangular,
# Delta_i diagonal) of the K clusters of a batch at once, column by column:
# for column j and the rows i >= j,
#   v_i = R_ij - sum_{m<j} l_im delta_m l_jm,  delta_j = v_j,  l_ij = v_i / delta_j,
# each step an operation on a K x (n - j + 1) matrix. No square roots, so an
# indefinite R[w, w] (an estimated correlation need not be definite on every
# set of waves) is factored too. Returns L (list over columns j of
# K x (n - j + 1) matrices, column c holding l_{j + c - 1, j}), delta (K x n)
# and bad, the clusters with a pivot too small for the factors to be
# trusted.
batch_ldl <- function(R, W) {
    K <- nrow(W)
    n <- ncol(W)
    L <- vector("list", n)
    delta <- matrix(0, K, n)
    bad <- logical(K)
    # R[w_ii, w_ij] by its linear index
    base <- (W - 1L) * nrow(R)
    for (j in seq_len(n)) {
        rows <- j:n
        v <- matrix(R[as.vector(base[, rows, drop = FALSE]) + W[, j]], K)
        for (m in seq_len(j - 1L))
            v <- v - L[[m]][, rows - m + 1L, drop = FALSE] * (L[[m]][, j - m + 1L] * delta[, m])
        dj <- v[, 1L]
        delta[, j] <- dj
        bad <- bad | !(abs(dj) > 1e-8 * abs(R[base[, j] + W[, j]]))
        L[[j]] <- v / dj
    }
    list(L = L, delta = delta, bad = bad)
}

# The whitened rows of a batch: X (K n x q, position by position, as its idx
# gathers them) becomes Z_i = L_i^{-1} X_i and S_i = Delta_i^{-1} Z_i, each a
# list over positions j of K x q matrices, so that
#   X_i' R[w_i, w_i]^{-1} X_i = sum_j S_ij' Z_ij.
# Under independence (no factors) Z = S = X.
batch_whiten <- function(X, K, n, f) {
    q <- ncol(X)
    Z <- lapply(seq_len(n), function(j) X[(j - 1L) * K + seq_len(K), , drop = FALSE])
    if (is.null(f))
        return(list(Z = Z, S = Z))
    for (j in seq_len(n)) {
        for (m in seq_len(j - 1L))
            Z[[j]] <- Z[[j]] - f$L[[m]][, j - m + 1L] * Z[[m]]
    }
    list(Z = Z, S = lapply(seq_len(n), function(j) Z[[j]] / f$delta[, j]))
}

# R[w_i, w_i]^{-1} X_i = L_i'^{-1} S_i by back substitution, stacked as X.
batch_back <- function(S, n, f) {
    if (is.null(f))
        return(do.call(rbind, S))
    Y <- S
    for (j in rev(seq_len(n))) {
        for (m in seq_len(n)[-seq_len(j)])
            Y[[j]] <- Y[[j]] - f$L[[j]][, m - j + 1L] * Y[[m]]
    }
    do.call(rbind, Y)
}

# The batches of a block with their factors at R (NULL factors under
# independence). A cluster whose factors have a tiny pivot leaves its
# batch: its pattern goes back to the route of one pattern at a time, where
# an inverse with pivoting decides whether R[w, w] is singular. Returns the
# batches and the patterns taken one at a time.
batch_factors <- function(block, R, model) {
    own <- own_patterns(block)
    batches <- block$batches
    if (!length(batches) || structure_fact(model$corstr, "identity"))
        return(list(batches = lapply(batches, function(bt) c(bt, list(f = NULL))), own = own))
    batches <- lapply(batches, function(bt) {
        f <- batch_ldl(R, bt$waves)
        if (any(f$bad)) {
            own <<- c(own, unique(bt$pattern[f$bad]))
            keep <- which(!f$bad)
            if (!length(keep))
                return(NULL)
            pos <- rep((seq_len(bt$n) - 1L) * bt$k, each = length(keep)) + keep
            bt <- list(n = bt$n, k = length(keep), clusters = bt$clusters[keep],
                       pattern = bt$pattern[keep], waves = bt$waves[keep, , drop = FALSE],
                       idx = bt$idx[pos])
            f <- batch_ldl(R, bt$waves)
        }
        c(bt, list(f = f))
    })
    list(batches = batches[!vapply(batches, is.null, NA)], own = sort(own))
}
