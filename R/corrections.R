# The covariances of the coefficients by type: the sandwich, its small-sample
# corrections and the quantities they share with the cluster-deletion
# diagnostics, computed from the cluster pieces (cluster-pieces.R). What a
# type is (its label, how its scores are adjusted, how it is composed and
# scaled) is its entry in .gee_vcov_table.
#
# In the Pearson-scaled form the engine works in, cluster i contributes
#   D~_i = W_i D_i,  e~_i = W_i (y_i - mu_i),  W_i = diag(v(mu_ij))^{-1/2},
# (for binomial data the engine's mean is t p, so D~ = sqrt(t) g x / sqrt(p(1-p))
# and e~ = sqrt(t) (y - p) / sqrt(p(1-p)); prior weights t multiply W_i^2 by t),
# and with R_i the rows and columns of the working correlation at the
# cluster's waves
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
# Clusters of one wave pattern share the inverse of R_i, so R_i^{-1} D~_i is
# one matrix product per pattern; the per-cluster p x p work (a Cholesky solve
# with I - P_i for MD, the jackknife and DFBETA; for KC the binomial series
# of (I - P_i)^{-1/2} for the clusters of small leverage, a Jacobi
# eigen-decomposition of P_i for the others) runs over arrays indexed by
# cluster, in chunks of clusters.

# I - Q_ii counts as singular when an eigenvalue of P_i is this close to 1, or
# a Cholesky pivot of I - P_i this small relative to its diagonal element:
# the deletion of the cluster would then be inflated by about 1e8 or more.
.gee_leverage_tol <- 1e-8

check_fg_bound <- function(b) {
    if (!is.numeric(b) || length(b) != 1L || !is.finite(b) || b <= 0 || b >= 1)
        gee_stop("argument 'b' must be a single number strictly between 0 and 1 (the Fay-Graubard bound on the leverage)")
    b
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
by_cluster_chunks <- function(K, p, f, chunk) {
    out <- matrix(0, K, p)
    for (ks in split(seq_len(K), (seq_len(K) - 1L) %/% chunk))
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
    }, pc$chunk_clusters)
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
            back[small, ] <- binomial_series(Pm[small, , drop = FALSE],
                                             ut[small, , drop = FALSE], 1 / 2)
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
    }, pc$chunk_clusters)
    w %*% basis$upper
}

# Clusters whose P_i has a Frobenius norm below this take (I - P_i)^{-1/2}
# from its series, each term then at most a tenth of the one before.
.gee_series_norm <- 0.1

# (I - P_i)^{-a} v_i for every row of v (k x p), P (k x p^2, row i = P_i by
# columns) of norm below 1: the binomial series sum_m c_m P_i^m v_i with
# c_0 = 1 and c_m = c_{m-1} (a + m - 1) / m, summed until every row's term
# is below the rounding of its sum.
binomial_series <- function(P, v, a) {
    p <- ncol(v)
    acc <- term <- v
    coef <- 1
    rows <- seq_len(nrow(v))      # the rows whose sum is still moving
    for (m in seq_len(200L)) {
        Pw <- P[rows, , drop = FALSE]
        nxt <- matrix(0, length(rows), p)
        for (j in seq_len(p))
            nxt[, j] <- rowSums(Pw[, j + p * (seq_len(p) - 1L), drop = FALSE] * term)
        coef <- coef * (a + m - 1) / m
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

# The adjustments U_i -> U~_i of the cluster scores in a sandwich, by the
# name in a type's entry: ctx holds the inverse information hinv, the
# Fay-Graubard bound b and basis(), the leverage basis formed on first use.
.gee_score_adjustments <- list(
    plain = function(pc, ctx) pc$U,
    # U_i / sqrt(1 - min(b, diag(H_i H^{-1})_j)), coefficient by coefficient
    FG = function(pc, ctx) {
        K <- nrow(pc$U)
        p <- ncol(pc$U)
        lev <- matrix(0, K, p)
        for (j in seq_len(p))
            lev[, j] <- pc$Hi[, j + p * (seq_len(p) - 1L), drop = FALSE] %*% ctx$hinv[, j]
        pc$U / sqrt(1 - pmin(ctx$b, lev))
    },
    KC = function(pc, ctx) kc_scores(pc, ctx$basis()))

# Covariances of the coefficients by type (a named list), from the
# per-cluster pieces 'pc', each composed and scaled as its entry in
# .gee_vcov_table says; the leverage decomposition and the one-step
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
    type_now <- NULL
    get_basis <- function() {
        if (is.null(basis))
            basis <<- leverage_basis(pc, sprintf("type = \"%s\"", type_now))
        basis
    }
    get_deletion <- function() {
        if (is.null(deletion))
            deletion <<- one_step_deletion(pc, get_basis())
        deletion
    }
    ctx <- list(hinv = hinv, b = b, basis = get_basis)
    out <- lapply(types, function(type) {
        entry <- .gee_vcov_table[[type]]
        if (entry$needs_k)
            needs_more_clusters(K, p, type)
        type_now <<- type
        V <- switch(entry$compose,
                    model = phi * hinv,
                    sandwich = sandwich_from_scores(
                        hinv, .gee_score_adjustments[[entry$scores]](pc, ctx)),
                    deletion = crossprod(get_deletion()))
        if (is.null(entry$scale)) V else entry$scale(V, K, p)
    })
    names(out) <- types
    out
}

corrected_cov <- function(pc, type, b = 0.75, phi = NA_real_)
    corrected_covs(pc, type, b = b, phi = phi)[[1L]]

# Covariances of a fit by type, a named list. The types a fit stores (or
# scales from what it stores) come from the fit; the others share one pass
# over the clusters.
gee_vcovs <- function(fit, types, b = 0.75, chunks = .gee_chunks) {
    types <- vapply(types, match_vcov_type, character(1L), USE.NAMES = FALSE)
    K <- fit$n.clusters
    p <- length(fit$coefficients)
    entries <- .gee_vcov_table[types]
    for (type in types[vapply(entries, `[[`, NA, "needs_k")])
        needs_more_clusters(K, p, type)
    if ("FG" %in% types)
        check_fg_bound(b)
    dn <- list(names(fit$coefficients), names(fit$coefficients))
    computed <- types[is.na(vapply(entries, `[[`, "", "stored"))]
    extra <- if (length(computed))
        corrected_covs_of(fit, computed, b = b, chunks = chunks)
    out <- lapply(types, function(type) {
        entry <- .gee_vcov_table[[type]]
        if (!is.na(entry$stored) && is.null(entry$scale))
            return(fit[[entry$stored]])
        V <- if (is.na(entry$stored)) extra[[type]]
             else entry$scale(fit[[entry$stored]], K, p)
        V <- (V + t(V)) / 2
        dimnames(V) <- dn
        V
    })
    names(out) <- types
    out
}

# The corrected covariances of a fit from its per-cluster pieces; a fit that
# does not hold its rows brings its own method.
corrected_covs_of <- function(fit, types, b, chunks) UseMethod("corrected_covs_of")

corrected_covs_of.default <- function(fit, types, b, chunks)
    corrected_covs(cluster_pieces(fit, chunks = chunks), types, b = b)

# Covariance of the coefficients of a fit by type; the one place every method
# asks for a covariance.
gee_vcov <- function(fit, type = "robust", b = 0.75)
    gee_vcovs(fit, match_vcov_type(type), b = b)[[1L]]
