# The per-cluster pieces of the estimating equations, recomputed from what a
# fit holds: the quantities the corrected covariances, the deletion
# diagnostics, the score tests and the estimating functions share.
#
# In the Pearson-scaled form the engine works in, cluster i contributes
#   D~_i = W_i D_i,  e~_i = W_i (y_i - mu_i),  W_i = diag(t_ij / v(mu_ij))^{1/2},
# with t the prior weights (for binomial
# data the engine's mean is t p, so D~ = sqrt(t) g x / sqrt(p(1-p)) and
# e~ = sqrt(t) (y - p) / sqrt(p(1-p))), and with R_i the rows and columns of
# the working correlation at the cluster's waves (its leading n_i x n_i block
# for a fit of the compiled engine)
#   H_i = D~_i' R_i^{-1} D~_i,  H = sum_i H_i,  U_i = D~_i' R_i^{-1} e~_i.
# Clusters of one wave pattern share the inverse of R_i, so R_i^{-1} D~_i is
# one matrix product per pattern.

# Rows handled together when the pieces are formed, and clusters handled
# together in the per-cluster p x p work of the corrections: large enough for
# long vector operations, small enough to keep the working memory a fraction
# of the fit's.
.gee_chunks <- c(rows = 131072L, clusters = 32768L)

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
                           independence = structure_fact(fit$corstr, "identity"),
                           row_pieces = FALSE, chunks = .gee_chunks) {
    rows <- cluster_rows(fit)
    if (!is.null(fit$cluster.info)) {
        # at another linear predictor and association (a score test's
        # smaller model), the pieces are formed anew on the fit's route
        # where it reads only its rows and a row variable (exponential,
        # nested); a route whose working covariance depends on more (the
        # pairs of alternating logistic regressions) refuses
        if (is.list(R) && !is.null(R$parameters) && fit$corstr %in% c("exponential", "nested"))
            return(route_pieces_at(fit, X, eta, R, rows, chunks))
        if (!identical(eta, fit$linear.predictors))
            gee_stop(sprintf("score tests evaluate the estimating functions at the fit without the tested terms, which a fit with corstr = \"%s\" does not rebuild: use test = \"Wald\"",
                             fit$corstr))
        return(route_cluster_pieces(fit, rows, row_pieces, chunks))
    }
    in_order <- !is.unsorted(rows)
    # c(use.names = FALSE) drops the names without copying them, as
    # as.vector() would
    pick <- function(v) {
        v <- c(v, use.names = FALSE)
        if (in_order) v else v[rows]
    }
    sizes <- as.integer(fit$cluster.sizes)
    n_clusters <- length(sizes)
    n_rows <- length(rows)
    p <- ncol(X)
    wave <- wave_index_of(fit)
    model <- gee_model(fit$family, if (independence) "independence" else "unstructured",
                       1L, "pooled", max(nrow(R), wave))
    model$cluster_info <- TRUE
    model$row_pieces <- row_pieces
    blocks <- general_blocks(if (in_order) X else X[rows, , drop = FALSE],
                             pick(fit$y), pick(eta), pick(fit$prior.weights),
                             rep.int(seq_len(n_clusters), sizes), wave,
                             rows = chunks[["rows"]])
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
                labels = rownames(fit$cluster.scores),
                chunk_clusters = chunks[["clusters"]])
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
wave_index_of <- function(fit) {
    if (!is.null(fit$wave.index))
        return(as.integer(fit$wave.index))
    sequence(as.integer(fit$cluster.sizes))
}

# The pieces of a fit whose working covariance is built cluster by cluster
# (general-cluster-route.R): U_i and H_i as its final pass left them.
route_cluster_pieces <- function(fit, rows, row_pieces, chunks) {
    if (row_pieces)
        gee_stop(sprintf("the row-level pieces (observation leverages, residual scores) are not available for a fit with corstr = \"%s\"; the cluster-level covariances, corrections, deletion diagnostics and cluster leverages are",
                         fit$corstr))
    H <- unname(fit$information)
    list(U = unname(fit$cluster.scores), Hi = unname(fit$cluster.info), H = (H + t(H)) / 2,
         rows = rows, sizes = as.integer(fit$cluster.sizes),
         labels = rownames(fit$cluster.scores), chunk_clusters = chunks[["clusters"]])
}

# What a fit's pieces are formed with: its working correlation by wave, or
# the association of a structure built cluster by cluster.
working_of <- function(fit)
    if (!is.null(fit$cluster.info)) fit$association else fit$working.correlation

# The pieces U_i and H_i of a route's fit for design X at linear predictor
# eta and association assoc (as the route's estimate() returns it), from
# the route's final pass over blocks of the fit's clusters with eta as the
# offset and no coefficients.
route_pieces_at <- function(fit, X, eta, assoc, rows, chunks) {
    sizes <- as.integer(fit$cluster.sizes)
    n_clusters <- length(sizes)
    p <- ncol(X)
    model <- gee_model(fit$family, fit$corstr, 1L, "pooled", 1L)
    model$route <- structure_route(fit$corstr)
    model$cluster_info <- TRUE
    reads <- c(exponential = "time", nested = "nest")[[fit$corstr]]
    v <- row_variable_of(fit, reads)
    v <- if (reads == "time") as.double(v) else match(v, unique(v))
    blocks <- general_blocks(X[rows, , drop = FALSE], c(fit$y, use.names = FALSE)[rows],
                             c(eta, use.names = FALSE)[rows],
                             c(fit$prior.weights, use.names = FALSE)[rows],
                             rep.int(seq_len(n_clusters), sizes), sequence(sizes),
                             rows = chunks[["rows"]], batch_below = Inf,
                             extra = stats::setNames(list(v[rows]), reads))
    U <- matrix(0, n_clusters, p)
    Hi <- matrix(0, n_clusters, p * p)
    done <- 0L
    for (block in blocks) {
        pieces <- tryCatch(route_final(block, numeric(p), assoc, model), error = function(err)
            gee_stop(sub("^gee: ", "", conditionMessage(err))))
        ks <- done + seq_len(block$n_clusters)
        U[ks, ] <- pieces$scores
        Hi[ks, ] <- pieces$cluster_info
        done <- done + block$n_clusters
    }
    H <- matrix(colSums(Hi), p, p)
    list(U = U, Hi = Hi, H = (H + t(H)) / 2, rows = rows, sizes = sizes,
         labels = rownames(fit$cluster.scores), chunk_clusters = chunks[["clusters"]])
}

# A row variable of a fit (its times or inner groups), in the fit's rows,
# from the model frame the fit keeps.
row_variable_of <- function(fit, name) {
    v <- fit$model[[sprintf("(%s)", name)]]
    if (is.null(v))
        gee_stop(sprintf("the fit holds no '%s' of its rows: refit it with model = TRUE (the default)",
                         name))
    v
}

# The working correlations of the clusters of a fit built cluster by cluster,
# as a function of their rows (K x n, in the fit's row order) giving K x n x n.
route_correlation_of <- function(fit) {
    par <- fit$association$parameters
    # corr(a, b) for the K clusters whose rows at positions a and b are the
    # vectors ra and rb
    pair <- if (fit$corstr == "exponential") {
        time <- as.numeric(row_variable_of(fit, "time"))
        function(ra, rb) par[["rho"]]^abs(time[ra] - time[rb])
    } else {
        nest <- row_variable_of(fit, "nest")
        function(ra, rb) ifelse(nest[ra] == nest[rb], par[["within"]], par[["between"]])
    }
    function(rows) {
        n <- ncol(rows)
        R <- array(1, c(nrow(rows), n, n))
        for (a in seq_len(n)) for (b in seq_len(n)[-a])
            R[, a, b] <- pair(rows[, a], rows[, b])
        R
    }
}
