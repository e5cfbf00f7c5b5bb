# Small-sample corrections of the sandwich covariance and the quantities they
# share with the cluster-deletion diagnostics, computed from what a fit holds.
#
# In the Pearson-scaled form the engine works in, cluster i contributes
#   D~_i = W_i D_i,  e~_i = W_i (y_i - mu_i),  W_i = diag(v(mu_ij))^{-1/2},
# (for binomial data the engine's mean is t p, so D~ = sqrt(t) g x / sqrt(p(1-p))
# and e~ = sqrt(t) (y - p) / sqrt(p(1-p))), and with R_i the leading n_i x n_i
# block of the working correlation
#   H_i = D~_i' R_i^{-1} D~_i,  H = sum_i H_i,  U_i = D~_i' R_i^{-1} e~_i.
# H is the unscaled information: with V_i = phi A_i^{1/2} R_i A_i^{1/2} the
# model-based information is H / phi, and phi cancels from the sandwich, from
# the leverage block Q_ii = D_i (H/phi)^{-1} D_i' V_i^{-1} and from every
# correction below.
#
# Leverage. Q_ii = W_i^{-1} (D~_i H^{-1} D~_i' R_i^{-1}) W_i, so diag(Q_ii) is
# the diagonal of D~_i H^{-1} D~_i' R_i^{-1}. Its non-zero eigenvalues are
# those of H^{-1} H_i, or of the symmetric P_i = F^{-1} H_i F^{-T} (H = F F').
# By the push-through identity, for any function f defined on the spectrum,
#   D_i' V_i^{-1} f(I - Q_ii) e_i = F f(I - P_i) F^{-1} U_i,
# so every correction is a p x p computation per cluster whatever its size:
#   MD (Mancl and DeRouen 2001), f(x) = 1/x:  U_i -> H (H - H_i)^{-1} U_i;
#   KC (Kauermann and Carroll 2001), f(x) = x^{-1/2}, the principal root;
#   one-step deletion (Preisser and Qaqish 1996):
#     beta - beta_(i) = H^{-1} F (I - P_i)^{-1} F^{-1} U_i = (H - H_i)^{-1} U_i.
# I - Q_ii is singular exactly when P_i has an eigenvalue 1, that is when the
# cluster alone determines a combination of the coefficients.
#
# Clusters of one size share the inverse of R's leading block, so R_i^{-1} D~_i
# is one matrix product per size; the per-cluster p x p work (a Cholesky solve
# with I - P_i for MD, the jackknife and DFBETA, Jacobi eigen-decompositions
# of P_i for KC) runs over arrays indexed by cluster, in chunks of clusters.

.gee_vcov_types <- c("robust", "naive", "MD", "KC", "FG", "DF", "jackknife")
.gee_references <- c("normal", "t")

# Rows and clusters handled together: large enough for long vector
# operations, small enough to keep the working memory a fraction of the fit's.
.gee_chunk_rows <- 131072L
.gee_chunk_clusters <- 32768L

# I - Q_ii counts as singular when an eigenvalue of P_i is this close to 1, or
# a Cholesky pivot of I - P_i this small relative to its diagonal element:
# the deletion of the cluster would then be inflated by about 1e8 or more.
.gee_leverage_tol <- 1e-8

# Labels of the covariances in headings and column names.
.gee_vcov_labels <- c(robust = "robust", naive = "naive",
                      MD = "Mancl-DeRouen (MD)", KC = "Kauermann-Carroll (KC)",
                      FG = "Fay-Graubard (FG)", DF = "small-sample scaled (DF)",
                      jackknife = "jackknife")
.gee_vcov_columns <- c(robust = "Robust", naive = "Naive", MD = "MD", KC = "KC",
                       FG = "FG", DF = "DF", jackknife = "Jackknife")

match_vcov_type <- function(type)
    match_choice(type[1L], .gee_vcov_types, "type")

match_reference <- function(reference)
    match_choice(reference[1L], .gee_references, "reference")

# Degrees of freedom of the t and F references: clusters minus coefficients.
gee_df <- function(fit) fit$n.clusters - length(fit$coefficients)

# Denominator degrees of freedom of a reference: Inf for the normal (and
# chi-square), K - p for t (and F).
reference_df <- function(fit, reference) {
    if (reference == "normal")
        return(Inf)
    df <- gee_df(fit)
    if (df < 1)
        gee_stop(sprintf("reference = \"t\" needs more clusters than coefficients (its degrees of freedom are clusters minus coefficients), but the fit has %d clusters and %d coefficients",
                         fit$n.clusters, length(fit$coefficients)))
    df
}

check_fg_bound <- function(b) {
    if (!is.numeric(b) || length(b) != 1L || !is.finite(b) || b <= 0 || b >= 1)
        gee_stop("argument 'b' must be a single number strictly between 0 and 1 (the Fay-Graubard bound on the leverage)")
    b
}

# For each row in the engine's order (each cluster's rows together, clusters
# in the order of the fit's cluster scores, rows by wave when waves were
# given), its index in the fit's vectors. The fit records the order when it
# differs from its own.
cluster_rows <- function(fit) {
    order <- fit$engine.order
    if (is.null(order)) seq_along(fit$y) else as.integer(order)
}

# The per-cluster pieces of the estimating equations at linear predictor
# 'eta' with working correlation 'R', for design X (rows in the fit's order).
# Returns per cluster: U (K x p, rows U_i'), Hi (K x p^2, row i = H_i by
# columns); H (p x p); rows (cluster_rows(fit)), sizes and labels; and with
# 'row_pieces', in engine row order: Dt (N x p, D~), M (N x p, R_w^{-1} D~_i
# stacked), e (the Pearson residuals e~) and cluster (the cluster index of
# each row); rows of weight 0 have zeros.
#
# The pieces come from the final pass of the general engine over blocks of
# whole clusters, with eta as the offset and no coefficients: clusters that
# share a wave pattern share the inverse of R[w, w].
cluster_pieces <- function(fit, X = stats::model.matrix(fit),
                           eta = fit$linear.predictors,
                           R = fit$working.correlation,
                           independence = fit$corstr == "independence",
                           row_pieces = FALSE) {
    rows <- cluster_rows(fit)
    in_order <- !is.unsorted(rows)
    pick <- function(v) if (in_order) as.vector(v) else as.vector(v)[rows]
    sizes <- as.integer(fit$cluster.sizes)
    n_clusters <- length(sizes)
    n_rows <- length(rows)
    p <- ncol(X)
    wave <- fit_wave_index(fit)
    model <- gee_model(fit$family, if (independence) "independence" else "unstructured",
                       1L, "pooled", max(nrow(R), wave))
    model$cluster_info <- TRUE
    model$row_pieces <- row_pieces
    blocks <- general_blocks(if (in_order) X else X[rows, , drop = FALSE],
                             pick(fit$y), pick(eta), pick(fit$prior.weights),
                             rep.int(seq_len(n_clusters), sizes), wave,
                             rows = .gee_chunk_rows)
    U <- matrix(0, n_clusters, p)
    Hi <- matrix(0, n_clusters, p * p)
    if (row_pieces)
        Dt_all <- M_all <- matrix(0, n_rows, p)
    e_all <- numeric(n_rows)
    done <- 0L
    for (block in blocks) {
        pieces <- tryCatch(pass_final(block, numeric(p), R, model), error = function(err)
            gee_stop(sub("^gee: ", "", conditionMessage(err))))
        ks <- done + seq_len(block$n_clusters)
        U[ks, ] <- pieces$scores
        Hi[ks, ] <- pieces$cluster_info
        if (row_pieces) {
            at <- block$first_row - 1L + seq_len(nrow(pieces$Dt))
            Dt_all[at, ] <- pieces$Dt
            M_all[at, ] <- pieces$M
            e_all[at] <- pieces$e
        }
        done <- done + block$n_clusters
    }
    H <- matrix(colSums(Hi), p, p)
    H <- (H + t(H)) / 2
    out <- list(U = U, Hi = Hi, H = H, rows = rows, sizes = sizes,
                labels = rownames(fit$cluster.scores))
    if (row_pieces) {
        out$Dt <- Dt_all
        out$M <- M_all
        out$e <- e_all
        out$cluster <- rep.int(seq_len(n_clusters), sizes)
    }
    out
}

# The row and column of R of each row in the engine's order: its wave index
# for a fit of the general engine, its position in its cluster otherwise.
fit_wave_index <- function(fit) {
    if (!is.null(fit$wave.index))
        return(as.integer(fit$wave.index))
    sequence(as.integer(fit$cluster.sizes))
}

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

# Upper Cholesky factor of the model-based information H. H is positive
# definite whenever the working correlation is; an estimated correlation that
# is not (see the fit's warning) can make it indefinite, and then no inverse
# of H, correction or diagnostic exists. 'what' names the result in the error.
information_factor <- function(H, what)
    tryCatch(chol(H), error = function(err)
        gee_stop(sprintf("%s cannot be computed: the information matrix of the fit is not positive definite; its working correlation may not be positive definite: refit with a structure such as \"exchangeable\" or \"autoregressive\"",
                         what)))

# What the leverage corrections share: H = F F' (F = t(upper)), so that
# P_i = F^{-1} H_i F^{-T}. 'what' names the result in errors.
leverage_basis <- function(pc, what) {
    p <- ncol(pc$H)
    upper <- information_factor(pc$H, what)
    uinv <- backsolve(upper, diag(p))
    list(upper = upper, uinv = uinv, kron = kronecker(uinv, uinv), what = what)
}

# P_i = uinv' H_i uinv for the clusters ks (length(ks) x p x p), all at once:
# vec(P_i)' = vec(H_i)' (uinv %x% uinv).
leverage_blocks <- function(pc, basis, ks) {
    p <- ncol(pc$H)
    P <- pc$Hi[ks, , drop = FALSE] %*% basis$kron
    dim(P) <- c(length(ks), p, p)
    P
}

# Apply f to the clusters in chunks; f(ks) returns a length(ks) x p matrix.
by_cluster_chunks <- function(K, p, f) {
    out <- matrix(0, K, p)
    for (ks in split(seq_len(K), (seq_len(K) - 1L) %/% .gee_chunk_clusters))
        out[ks, ] <- f(ks)
    out
}

singular_cluster <- function(pc, basis, bad) {
    if (length(bad))
        gee_stop(sprintf("%s cannot be computed: cluster '%s' alone determines a combination of the coefficients (its matrix I - Q_ii is singular)",
                         basis$what, pc$labels[bad[1L]]))
}

# beta - beta_(i) = (H - H_i)^{-1} U_i = F^{-T} (I - P_i)^{-1} F^{-1} U_i for
# every cluster (K x p).
one_step_deletion <- function(pc, basis) {
    p <- ncol(pc$U)
    w <- by_cluster_chunks(nrow(pc$U), p, function(ks) {
        I_minus_P <- -leverage_blocks(pc, basis, ks)
        for (j in seq_len(p))
            I_minus_P[, j, j] <- 1 + I_minus_P[, j, j]
        sol <- batch_chol_solve(I_minus_P, pc$U[ks, , drop = FALSE] %*% basis$uinv)
        singular_cluster(pc, basis, ks[!(sol$ratio > .gee_leverage_tol)])
        sol$x
    })
    w %*% t(basis$uinv)
}

# Kauermann-Carroll scores F (I - P_i)^{-1/2} F^{-1} U_i (K x p), the
# principal root. A cluster whose P_i is small (Frobenius norm, a bound on
# its largest eigenvalue, below .gee_series_norm; with many clusters nearly
# all are) takes it from the binomial series; the others from the
# eigen-decomposition P_i = G diag(lambda) G'.
kc_scores <- function(pc, basis) {
    p <- ncol(pc$U)
    w <- by_cluster_chunks(nrow(pc$U), p, function(ks) {
        P <- leverage_blocks(pc, basis, ks)
        k <- length(ks)
        ut <- pc$U[ks, , drop = FALSE] %*% basis$uinv
        back <- matrix(0, k, p)
        Pm <- matrix(P, k, p * p)
        small <- sqrt(rowSums(Pm * Pm)) < .gee_series_norm
        if (any(small))
            back[small, ] <- inverse_root_series(Pm[small, , drop = FALSE],
                                                 ut[small, , drop = FALSE])
        big <- which(!small)
        if (length(big)) {
            eig <- batch_eigen_sym(P[big, , , drop = FALSE])
            lambda_max <- do.call(pmax, as.data.frame(eig$values))
            singular_cluster(pc, basis, ks[big][!(lambda_max < 1 - .gee_leverage_tol)])
            G <- eig$vectors
            kb <- length(big)
            z <- matrix(0, kb, p)
            for (j in seq_len(p))
                z[, j] <- rowSums(matrix(G[, , j], kb, p) * ut[big, , drop = FALSE])
            z <- z / sqrt(1 - eig$values)
            for (a in seq_len(p))
                back[big, a] <- rowSums(matrix(G[, a, ], kb, p) * z)
        }
        back
    })
    w %*% basis$upper
}

# Clusters whose P_i has a Frobenius norm below this take (I - P_i)^{-1/2}
# from its series, each term then at most a tenth of the one before.
.gee_series_norm <- 0.1

# (I - P_i)^{-1/2} v_i for every row of v (k x p), P (k x p^2, row i = P_i by
# columns) of norm below 1: sum_m c_m P_i^m v_i with c_0 = 1 and
# c_m = c_{m-1} (2m - 1) / (2m), summed until every row's term is below the
# rounding of its sum.
inverse_root_series <- function(P, v) {
    p <- ncol(v)
    acc <- term <- v
    coef <- 1
    rows <- seq_len(nrow(v))      # the rows whose sum is still moving
    for (m in seq_len(200L)) {
        Pw <- P[rows, , drop = FALSE]
        nxt <- matrix(0, length(rows), p)
        for (a in seq_len(p))
            nxt[, a] <- rowSums(Pw[, a + p * (seq_len(p) - 1L), drop = FALSE] * term)
        coef <- coef * (2 * m - 1) / (2 * m)
        acc[rows, ] <- acc[rows, , drop = FALSE] + coef * nxt
        moving <- coef * rowSums(abs(nxt)) > 1e-17 * rowSums(abs(acc[rows, , drop = FALSE]))
        if (!any(moving))
            break
        rows <- rows[moving]
        term <- nxt[moving, , drop = FALSE]
    }
    acc
}

# Sandwich from scores: H^{-1} (sum_i U_i U_i') H^{-1}.
sandwich_from_scores <- function(hinv, U) {
    a <- U %*% hinv
    crossprod(a)
}

needs_more_clusters <- function(K, p, type) {
    if (K <= p)
        gee_stop(sprintf("type = \"%s\" needs more clusters than coefficients, but the fit has %d clusters and %d coefficients",
                         type, K, p))
}

# Covariances of the coefficients by type (a named list), from the
# per-cluster pieces 'pc'; the leverage decomposition and the one-step
# deletions are formed once for all the types that need them. The score test
# evaluates the pieces away from the estimate, so 'robust' and 'naive' are
# formed from them too.
corrected_covs <- function(pc, types, b = 0.75, phi = NA_real_) {
    p <- ncol(pc$H)
    K <- nrow(pc$U)
    hinv <- chol2inv(information_factor(
        pc$H, paste0("type = ", paste0("\"", types, "\"", collapse = ", "))))
    basis <- NULL
    deletion <- NULL
    get_basis <- function(type) {
        if (is.null(basis))
            basis <<- leverage_basis(pc, sprintf("type = \"%s\"", type))
        basis
    }
    get_deletion <- function(type) {
        if (is.null(deletion))
            deletion <<- one_step_deletion(pc, get_basis(type))
        deletion
    }
    out <- lapply(types, function(type) {
        if (type %in% c("DF", "jackknife"))
            needs_more_clusters(K, p, type)
        switch(type,
               naive = phi * hinv,
               robust = sandwich_from_scores(hinv, pc$U),
               DF = sandwich_from_scores(hinv, pc$U) * K / (K - p),
               FG = {
                   # diag(H_i H^{-1})_j, capped at b
                   lev <- matrix(0, K, p)
                   for (j in seq_len(p))
                       lev[, j] <- pc$Hi[, j + p * (seq_len(p) - 1L), drop = FALSE] %*% hinv[, j]
                   sandwich_from_scores(hinv, pc$U / sqrt(1 - pmin(b, lev)))
               },
               MD = crossprod(get_deletion(type)),
               KC = sandwich_from_scores(hinv, kc_scores(pc, get_basis(type))),
               jackknife = crossprod(get_deletion(type)) * (K - p) / K)
    })
    names(out) <- types
    out
}

corrected_cov <- function(pc, type, b = 0.75, phi = NA_real_)
    corrected_covs(pc, type, b = b, phi = phi)[[1L]]

# Covariances of a fit by type, a named list; several corrected types share
# one pass over the clusters.
gee_vcovs <- function(fit, types, b = 0.75) {
    types <- vapply(types, match_vcov_type, character(1L), USE.NAMES = FALSE)
    K <- fit$n.clusters
    p <- length(fit$coefficients)
    for (type in intersect(types, c("DF", "jackknife")))
        needs_more_clusters(K, p, type)
    if ("FG" %in% types)
        check_fg_bound(b)
    dn <- list(names(fit$coefficients), names(fit$coefficients))
    own <- c("robust", "naive", "DF")
    computed <- setdiff(types, own)
    extra <- if (length(computed))
        corrected_covs(cluster_pieces(fit), computed, b = b)
    out <- lapply(types, function(type) {
        if (type == "robust")
            return(fit$robust.cov)
        if (type == "naive")
            return(fit$naive.cov)
        V <- if (type == "DF") fit$robust.cov * K / (K - p) else extra[[type]]
        V <- (V + t(V)) / 2
        dimnames(V) <- dn
        V
    })
    names(out) <- types
    out
}

# Covariance of the coefficients of a fit by type; the one place every method
# asks for a covariance.
gee_vcov <- function(fit, type = "robust", b = 0.75)
    gee_vcovs(fit, match_vcov_type(type), b = b)[[1L]]
