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
# is one matrix product per size; the per-cluster p x p work runs over arrays
# indexed by cluster.

.gee_vcov_types <- c("robust", "naive", "MD", "KC", "FG", "DF", "jackknife")
.gee_references <- c("normal", "t")

# An eigenvalue of P_i this close to 1 makes I - Q_ii singular: the deletion
# of the cluster then inflates by more than 1e8 and is not meaningful.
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
# in the order of the fit's cluster scores), its index in the fit's vectors.
# Without group.clusters the engine took the rows as given; with it, clusters
# in order of first appearance, rows in their order within each cluster.
cluster_rows <- function(fit) {
    n <- length(fit$y)
    if (!isTRUE(fit$grouped))
        return(seq_len(n))
    order(match(fit$id, unique(fit$id)), method = "radix")
}

# The per-cluster pieces of the estimating equations at linear predictor
# 'eta' with working correlation 'R', for design X (rows in the fit's order).
# Returns, rows in engine order: Dt (N x p, D~), M (N x p, R_i^{-1} D~_i
# stacked), e (e~), cluster (cluster index of each row); per cluster: U (K x p,
# rows U_i'), Hi (K x p x p array, Hi[i, , ] = H_i); and H (p x p) and rows
# (cluster_rows(fit)).
cluster_pieces <- function(fit, X = stats::model.matrix(fit),
                           eta = fit$linear.predictors,
                           R = fit$working.correlation,
                           independence = fit$corstr == "independence") {
    rows <- cluster_rows(fit)
    sizes <- as.integer(fit$cluster.sizes)
    n_clusters <- length(sizes)
    p <- ncol(X)
    X <- X[rows, , drop = FALSE]
    attr(X, "assign") <- NULL
    attr(X, "contrasts") <- NULL
    eta <- as.vector(eta)[rows]
    y <- as.vector(fit$y)[rows]
    fam <- fit$family
    mu <- fam$linkinv(eta)
    # variance of one trial; the binomial count has t times it
    v <- switch(fit$variance, gaussian = 1, poisson = mu,
                binomial = mu * (1 - mu), Gamma = mu * mu)
    trials <- if (fit$variance == "binomial") as.vector(fit$prior.weights)[rows] else 1
    w <- sqrt(trials / v)
    Dt <- X * (w * fam$mu.eta(eta))
    e <- w * (y - mu)
    M <- Dt
    if (!independence) {
        first <- cumsum(sizes) - sizes
        for (n in setdiff(unique(sizes), 1L)) {
            ks <- which(sizes == n)
            idx <- as.vector(outer(seq_len(n), first[ks], "+"))
            block <- R[seq_len(n), seq_len(n), drop = FALSE]
            rinv <- tryCatch(solve(block), error = function(err)
                gee_stop(sprintf("the leading %d x %d block of the working correlation is singular",
                                 n, n)))
            # one product for every cluster of size n: columns are (cluster, coefficient)
            M[idx, ] <- rinv %*% matrix(Dt[idx, , drop = FALSE], nrow = n)
        }
    }
    cluster <- rep.int(seq_len(n_clusters), sizes)
    U <- rowsum(M * e, cluster, reorder = FALSE)
    Hi <- array(0, c(n_clusters, p, p))
    for (a in seq_len(p))
        Hi[, a, ] <- rowsum(M[, a] * Dt, cluster, reorder = FALSE)
    H <- colSums(Hi)
    H <- (H + t(H)) / 2
    dimnames(U) <- NULL
    list(Dt = Dt, M = M, e = e, cluster = cluster, U = U, Hi = Hi, H = H,
         rows = rows, sizes = sizes, labels = rownames(fit$cluster.scores))
}

# Eigen-decomposition of many small symmetric matrices at once by cyclic
# Jacobi rotations: A is a K x p x p array of symmetric slices. Returns values
# (K x p) and vectors (K x p x p, vectors[i, , j] the j-th eigenvector of
# slice i). Each rotation acts on all slices together, so the work is a few
# vector operations of length K per rotation.
batch_eigen_sym <- function(A) {
    K <- dim(A)[1L]
    p <- dim(A)[2L]
    # A and the eigenvectors held as lists of columns of length K
    a <- vector("list", p * p)
    v <- vector("list", p * p)
    at <- function(i, j) (j - 1L) * p + i
    for (i in seq_len(p)) for (j in seq_len(p)) {
        a[[at(i, j)]] <- (A[, i, j] + A[, j, i]) / 2
        v[[at(i, j)]] <- if (i == j) rep.int(1, K) else numeric(K)
    }
    size <- Reduce(`+`, lapply(a, function(x) x * x))
    off_sq <- function() {
        s <- numeric(K)
        for (i in seq_len(p - 1L)) for (j in (i + 1L):p)
            s <- s + a[[at(i, j)]]^2
        s
    }
    sweeps <- 0L
    while (p > 1L && any(off_sq() > 1e-28 * size) && sweeps < 50L) {
        sweeps <- sweeps + 1L
        for (i in seq_len(p - 1L)) for (j in (i + 1L):p) {
            aij <- a[[at(i, j)]]
            aii <- a[[at(i, i)]]
            ajj <- a[[at(j, j)]]
            tau <- (ajj - aii) / (2 * aij)
            t <- ifelse(tau >= 0, 1, -1) / (abs(tau) + sqrt(1 + tau * tau))
            t[aij == 0 | !is.finite(t)] <- 0
            c <- 1 / sqrt(1 + t * t)
            s <- t * c
            for (k in seq_len(p)[-c(i, j)]) {
                aki <- a[[at(k, i)]]
                akj <- a[[at(k, j)]]
                new_i <- c * aki - s * akj
                new_j <- s * aki + c * akj
                a[[at(k, i)]] <- a[[at(i, k)]] <- new_i
                a[[at(k, j)]] <- a[[at(j, k)]] <- new_j
            }
            a[[at(i, i)]] <- aii - t * aij
            a[[at(j, j)]] <- ajj + t * aij
            a[[at(i, j)]] <- a[[at(j, i)]] <- numeric(K)
            for (k in seq_len(p)) {
                vki <- v[[at(k, i)]]
                vkj <- v[[at(k, j)]]
                v[[at(k, i)]] <- c * vki - s * vkj
                v[[at(k, j)]] <- s * vki + c * vkj
            }
        }
    }
    values <- matrix(unlist(a[at(seq_len(p), seq_len(p))]), K, p)
    vectors <- array(unlist(v), c(K, p, p))
    list(values = values, vectors = vectors)
}

# Apply F f(I - P_i) F^{-1} to every U_i, given the eigen-decomposition of the
# P_i; 'scale' holds f(1 - lambda) (K x p). Returns K x p.
apply_leverage_function <- function(del, U, scale) {
    Q <- del$eigen$vectors
    p <- ncol(U)
    ut <- U %*% del$uinv                       # rows F^{-1} U_i
    z <- matrix(0, nrow(U), p)
    for (j in seq_len(p))
        z[, j] <- rowSums(matrix(Q[, , j], nrow(U), p) * ut)
    z <- z * scale
    back <- matrix(0, nrow(U), p)
    for (a in seq_len(p))
        back[, a] <- rowSums(matrix(Q[, a, ], nrow(U), p) * z)
    back %*% del$chol                          # rows F w
}

# The decomposition shared by MD, KC, the jackknife and the deletion
# diagnostics: P_i = F^{-1} H_i F^{-T} for all clusters and its eigenvalues,
# with a clear error for a cluster whose I - Q_ii is singular. 'what' names
# the result in that error.
deletion_parts <- function(pc, what) {
    p <- ncol(pc$H)
    K <- nrow(pc$U)
    upper <- tryCatch(chol(pc$H), error = function(err)
        gee_stop(sprintf("%s cannot be computed: the information matrix of the fit is not positive definite",
                         what)))
    uinv <- backsolve(upper, diag(p))
    # P_i = uinv' H_i uinv, with H = upper' upper
    y1 <- array(matrix(pc$Hi, K * p, p) %*% uinv, c(K, p, p))
    P <- array(matrix(aperm(y1, c(1L, 3L, 2L)), K * p, p) %*% uinv, c(K, p, p))
    eig <- batch_eigen_sym(P)
    bad <- which(apply(eig$values, 1L, max) >= 1 - .gee_leverage_tol)
    if (length(bad))
        gee_stop(sprintf("%s cannot be computed: cluster '%s' alone determines a combination of the coefficients (its matrix I - Q_ii is singular)",
                         what, pc$labels[bad[1L]]))
    list(chol = upper, uinv = uinv, eigen = eig)
}

# beta - beta_(i) for every cluster (K x p): the one-step deletion.
one_step_deletion <- function(pc, del) {
    w <- apply_leverage_function(del, pc$U, 1 / (1 - del$eigen$values))
    # (H - H_i)^{-1} U_i = H^{-1} F (I - P_i)^{-1} F^{-1} U_i
    w %*% chol2inv(del$chol)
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

# Covariance of the coefficients by type, from the per-cluster pieces 'pc'.
# 'robust' and 'naive' are the fit's own unless pieces are given (the score
# test evaluates them away from the estimate).
corrected_cov <- function(pc, type, b = 0.75, phi = NA_real_) {
    p <- ncol(pc$H)
    K <- nrow(pc$U)
    hinv <- chol2inv(chol(pc$H))
    switch(type,
           naive = phi * hinv,
           robust = sandwich_from_scores(hinv, pc$U),
           DF = {
               needs_more_clusters(K, p, type)
               sandwich_from_scores(hinv, pc$U) * K / (K - p)
           },
           FG = {
               # diag(H_i H^{-1})_j, capped at b
               lev <- matrix(0, K, p)
               for (j in seq_len(p))
                   lev[, j] <- matrix(pc$Hi[, j, ], K, p) %*% hinv[, j]
               sandwich_from_scores(hinv, pc$U / sqrt(1 - pmin(b, lev)))
           },
           MD = {
               del <- deletion_parts(pc, "type = \"MD\"")
               d <- one_step_deletion(pc, del)
               crossprod(d)
           },
           KC = {
               del <- deletion_parts(pc, "type = \"KC\"")
               u <- apply_leverage_function(del, pc$U,
                                            1 / sqrt(1 - del$eigen$values))
               sandwich_from_scores(hinv, u)
           },
           jackknife = {
               needs_more_clusters(K, p, type)
               del <- deletion_parts(pc, "type = \"jackknife\"")
               d <- one_step_deletion(pc, del)
               crossprod(d) * (K - p) / K
           })
}

# Covariance of the coefficients of a fit by type; the one place every method
# asks for a covariance.
gee_vcov <- function(fit, type = "robust", b = 0.75) {
    type <- match_vcov_type(type)
    dn <- list(names(fit$coefficients), names(fit$coefficients))
    if (type == "robust")
        return(fit$robust.cov)
    if (type == "naive")
        return(fit$naive.cov)
    K <- fit$n.clusters
    p <- length(fit$coefficients)
    if (type %in% c("DF", "jackknife"))
        needs_more_clusters(K, p, type)
    if (type == "DF")
        return(fit$robust.cov * K / (K - p))
    if (type == "FG")
        check_fg_bound(b)
    V <- corrected_cov(cluster_pieces(fit), type, b = b)
    V <- (V + t(V)) / 2
    dimnames(V) <- dn
    V
}
