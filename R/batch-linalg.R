# Linear algebra of many small matrices at once: K slices of p x p, each
# operation a vector operation of length K across the slices, so that the
# per-cluster work of the corrections costs a few passes over arrays instead
# of K calls of a p x p routine.

# Eigen-decomposition of many small symmetric matrices at once by cyclic
# Jacobi rotations: A is a K x p x p array of symmetric slices. Returns values
# (K x p) and vectors (K x p x p, vectors[i, , j] the j-th eigenvector of
# slice i). Each rotation acts on all slices together, a few vector
# operations of length K; slices whose off-diagonal part has fallen below
# 1e-12 of their norm leave the working set after each sweep.
batch_eigen_sym <- function(A) {
    K <- dim(A)[1L]
    p <- dim(A)[2L]
    at <- function(i, j) (j - 1L) * p + i
    # A and the eigenvectors as lists of columns of length K
    a <- vector("list", p * p)
    v <- vector("list", p * p)
    for (i in seq_len(p)) for (j in seq_len(p)) {
        a[[at(i, j)]] <- (A[, i, j] + A[, j, i]) / 2
        v[[at(i, j)]] <- if (i == j) rep.int(1, K) else numeric(K)
    }
    upper <- which(upper.tri(diag(p)))
    size <- Reduce(`+`, lapply(a, function(x) x * x))
    values <- matrix(0, K, p)
    vectors <- matrix(0, K, p * p)
    active <- seq_len(K)
    sweeps <- 0L
    repeat {
        off <- if (p > 1L) Reduce(`+`, lapply(a[upper], function(x) x * x)) else 0
        done <- off <= 1e-24 * size | sweeps >= 50L
        if (any(done)) {
            rows <- active[done]
            values[rows, ] <- unlist(a[at(seq_len(p), seq_len(p))], use.names = FALSE)[
                rep(done, p)]
            vectors[rows, ] <- matrix(unlist(v, use.names = FALSE), ncol = p * p)[done, ]
            keep <- !done
            active <- active[keep]
            if (!length(active))
                break
            a <- lapply(a, `[`, keep)
            v <- lapply(v, `[`, keep)
            size <- size[keep]
        }
        sweeps <- sweeps + 1L
        for (i in seq_len(p - 1L)) for (j in (i + 1L):p) {
            aij <- a[[at(i, j)]]
            aii <- a[[at(i, i)]]
            ajj <- a[[at(j, j)]]
            # the rotation angle that zeroes a_ij: t = tan(theta), smaller root
            tau <- (ajj - aii) / (2 * aij)
            t <- (1 - 2 * (tau < 0)) / (abs(tau) + sqrt(1 + tau * tau))
            t[!(abs(aij) > 0) | is.nan(t)] <- 0
            c <- 1 / sqrt(1 + t * t)
            s <- t * c
            for (k in seq_len(p)[-c(i, j)]) {
                aki <- a[[at(k, i)]]
                akj <- a[[at(k, j)]]
                a[[at(k, i)]] <- a[[at(i, k)]] <- c * aki - s * akj
                a[[at(k, j)]] <- a[[at(j, k)]] <- s * aki + c * akj
            }
            a[[at(i, i)]] <- aii - t * aij
            a[[at(j, j)]] <- ajj + t * aij
            a[[at(i, j)]] <- a[[at(j, i)]] <- 0 * aij
            for (k in seq_len(p)) {
                vki <- v[[at(k, i)]]
                vkj <- v[[at(k, j)]]
                v[[at(k, i)]] <- c * vki - s * vkj
                v[[at(k, j)]] <- s * vki + c * vkj
            }
        }
    }
    list(values = values, vectors = array(vectors, c(K, p, p)), sweeps = sweeps)
}

# Solve A_i x_i = b_i for many small symmetric positive definite A_i at once
# by Cholesky factorization: A is K x p x p, B is K x p. Returns x (K x p)
# and, per slice, the smallest pivot d_j = l_jj^2 relative to the diagonal
# element it came from (near 0 for a numerically singular slice).
batch_chol_solve <- function(A, B) {
    K <- dim(A)[1L]
    p <- dim(A)[2L]
    L <- vector("list", p * p)
    at <- function(i, j) (j - 1L) * p + i
    ratio <- rep.int(Inf, K)
    for (j in seq_len(p)) {
        d <- A[, j, j]
        for (k in seq_len(j - 1L))
            d <- d - L[[at(j, k)]]^2
        ratio <- pmin(ratio, d / A[, j, j])
        ljj <- sqrt(pmax(d, 0))
        L[[at(j, j)]] <- ljj
        for (i in seq_len(p)[-seq_len(j)]) {
            x <- A[, i, j]
            for (k in seq_len(j - 1L))
                x <- x - L[[at(i, k)]] * L[[at(j, k)]]
            L[[at(i, j)]] <- x / ljj
        }
    }
    # L y = b, then L' x = y
    y <- matrix(0, K, p)
    for (i in seq_len(p)) {
        r <- B[, i]
        for (k in seq_len(i - 1L))
            r <- r - L[[at(i, k)]] * y[, k]
        y[, i] <- r / L[[at(i, i)]]
    }
    x <- matrix(0, K, p)
    for (i in rev(seq_len(p))) {
        r <- y[, i]
        for (k in seq_len(p)[-seq_len(i)])
            r <- r - L[[at(k, i)]] * x[, k]
        x[, i] <- r / L[[at(i, i)]]
    }
    list(x = x, ratio = ratio)
}
