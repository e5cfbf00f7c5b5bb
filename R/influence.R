# Cluster-deletion diagnostics (Preisser and Qaqish 1996), one-step:
#   DFBETA_i = beta - beta_(i) = H^{-1} D_i' V_i^{-1} (I - Q_ii)^{-1} e_i
#            = (H - H_i)^{-1} U_i,
#   DFBETAS_i = DFBETA_i / (robust standard errors),
#   Cook's distance D_i = DFBETA_i' (phi H^{-1})^{-1} DFBETA_i / p,
#   cluster leverage tr(Q_ii), observation leverage diag(Q_ii),
# with H the unscaled information (see cluster-pieces.R for the pieces and
# corrections.R for the deletions).

# All diagnostics of a fit in one pass over the clusters; without 'deletion'
# only the leverages.
# A fit whose working covariance is built cluster by cluster keeps U_i and
# H_i but no row-level pieces: its deletion diagnostics and cluster
# leverages tr(Q_ii) = tr(H^{-1} H_i) come from those, and it has no
# observation leverages (hat NULL; hatvalues() refuses).
gee_influence <- function(fit, deletion = TRUE, chunks = .gee_chunks) {
    by_cluster <- !is.null(fit$cluster.info) && deletion
    pc <- cluster_pieces(fit, row_pieces = !by_cluster, chunks = chunks)
    p <- ncol(pc$H)
    coefnames <- names(fit$coefficients)
    hinv <- chol2inv(information_factor(pc$H, "the cluster diagnostics"))
    if (by_cluster) {
        hat <- NULL
        # tr(H^{-1} H_i) = vec(H_i)' vec(H^{-1}), H^{-1} symmetric
        leverage <- drop(pc$Hi %*% as.vector(hinv))
    } else {
        # diag(Q_ii) = diag(D~_i H^{-1} D~_i' R_i^{-1}), one value per row
        hat_engine <- rowSums((pc$Dt %*% hinv) * pc$M)
        hat <- numeric(length(hat_engine))
        hat[pc$rows] <- hat_engine
        names(hat) <- names(fit$fitted.values)
        if (!deletion)
            return(list(hat = hat))
        leverage <- as.vector(rowsum(hat_engine, pc$cluster, reorder = FALSE))
    }
    dfbeta <- one_step_deletion(pc, leverage_basis(pc, "the deletion diagnostics"))
    dimnames(dfbeta) <- list(pc$labels, coefnames)
    dfbetas <- sweep(dfbeta, 2L, sqrt(diag(fit$robust.cov)), "/")
    cooks <- rowSums((dfbeta %*% pc$H) * dfbeta) / (p * fit$scale)
    names(cooks) <- pc$labels
    cluster <- data.frame(id = pc$labels, size = pc$sizes, leverage = leverage,
                          cooks = unname(cooks), stringsAsFactors = FALSE)
    list(dfbeta = dfbeta, dfbetas = dfbetas, cluster = cluster, hat = hat)
}

# The observation leverages of the methods follow the fit's na.action as
# residuals() does: under na.exclude a row left out of the fit gets NA.
influence.gee <- function(model, ...) {
    if (!is_gee_fit(model))
        return(NextMethod())
    inf <- gee_influence(model)
    if (!is.null(inf$hat))
        inf$hat <- stats::naresid(model$na.action, inf$hat)
    inf
}

dfbeta.gee <- function(model, ...) {
    if (!is_gee_fit(model))
        return(NextMethod())
    gee_influence(model)$dfbeta
}

dfbetas.gee <- function(model, ...) {
    if (!is_gee_fit(model))
        return(NextMethod())
    gee_influence(model)$dfbetas
}

cooks.distance.gee <- function(model, ...) {
    if (!is_gee_fit(model))
        return(NextMethod())
    inf <- gee_influence(model)
    stats::setNames(inf$cluster$cooks, inf$cluster$id)
}

hatvalues.gee <- function(model, ...) {
    if (!is_gee_fit(model))
        return(NextMethod())
    stats::naresid(model$na.action, gee_influence(model, deletion = FALSE)$hat)
}
