# Diagnostic plots of a fit, in base graphics. Each panel's data comes from a
# function of its own (panel_data), which the ggplot2 methods share, and is
# returned invisibly so that what is drawn can be checked.
#
# Panels:
#   residuals    Pearson residuals against fitted means, with a lowess smooth;
#                for binary and few-trial binomial responses, with the means
#                of the residuals in bins of equal count by fitted value and
#                +-2 standard error bands instead (see panel_residuals).
#   qq           normal quantile plot of the cluster-level standardized
#                scores s_i = 1' R_i^-1 r_i / sqrt(1' R_i^-1 1), where r_i are
#                the cluster's standardized Pearson residuals and R_i the
#                working correlation at the cluster's waves (its leading
#                block without waves). Under the model
#                Var(r_i) = R_i, so Var(s_i) = 1: s_i is the standardized score
#                of a shift of the cluster's residuals, and its distribution
#                shows whole clusters that do not fit.
#   influence    Cook's distance of each cluster against its leverage
#                tr(Q_ii), from influence().
#   correlation  the empirical correlation of the residuals by pair of waves
#                against the lag, with the working correlation.

.gee_panels <- c("residuals", "qq", "influence", "correlation")

panel_data <- function(fit, panel) {
    switch(panel,
           residuals = panel_residuals(fit),
           qq = panel_qq(fit),
           influence = panel_influence(fit),
           correlation = panel_correlation(fit))
}

# Whether the clusters of a fit allow a panel (the conditions that
# panel_data() states in its errors).
panel_allowed <- function(panel, fit) {
    sizes <- fit$cluster.sizes
    switch(panel,
           residuals = TRUE,
           qq = fit$n.clusters >= 3L,
           influence = fit$n.clusters > length(fit$coefficients),
           correlation = sum(sizes >= 2L) >= 3L)
}

# Binomial responses with at most this many trials per row (by the median)
# get binned residual means instead of a lowess curve.
.gee_binned_trials <- 5

# With few trials the Pearson residual at a fitted probability takes only a
# few values, one of them large and rare; lowess's robustness iterations
# down-weight those rare values as outliers and pull the curve toward the
# common outcome, so it departs from 0 under a correct mean. There the panel
# shows the mean residual in bins of equal count by fitted value (about
# sqrt(N) bins, at most 50) with +-2 standard errors of each mean, sd / sqrt(n)
# within the bin; elsewhere the lowess curve. A bin whose band misses 0 points
# to a mean that does not fit there (the bands ignore the correlation within
# clusters, so they are somewhat narrow when it is positive).
panel_residuals <- function(fit) {
    mu <- unname(fit$fitted.values)
    r <- standardized_pearson(fit) * sqrt(fit$scale)
    points <- data.frame(fitted = mu, residual = r, row = names(fit$fitted.values))
    if (fit$variance == "binomial" && stats::median(fit$prior.weights) <= .gee_binned_trials)
        return(list(points = points, binned = binned_residuals(mu, r)))
    s <- stats::lowess(mu, r)
    list(points = points, smooth = data.frame(fitted = s$x, residual = s$y))
}

# Means of r in bins of about equal count by mu, at the mean fitted value of
# each bin, with their standard errors and +-2 SE bands. Rows with equal
# fitted values share a bin (a bin is where the rank of the last of them
# falls), so a model with a few distinct means, such as a saturated one,
# gets one bin per mean when the groups are large.
binned_residuals <- function(mu, r) {
    n <- length(mu)
    bins <- max(1L, min(50L, floor(sqrt(n))))
    values <- sort(unique(mu))
    group <- match(mu, values)
    last <- cumsum(tabulate(group, length(values)))
    target <- ceiling(last * bins / n)
    bin <- match(target, unique(target))[group]
    count <- tabulate(bin)
    m <- as.vector(rowsum(r, bin, reorder = TRUE)) / count
    ss <- as.vector(rowsum((r - m[bin])^2, bin, reorder = TRUE))
    se <- ifelse(count > 1L, sqrt(ss / (count - 1L) / count), NA_real_)
    data.frame(fitted = as.vector(rowsum(mu, bin, reorder = TRUE)) / count,
               residual = m, se = se, lower = m - 2 * se, upper = m + 2 * se,
               n = count)
}

panel_qq <- function(fit) {
    if (fit$n.clusters < 3L)
        gee_stop(sprintf("the \"qq\" panel needs at least 3 clusters; this fit has %d",
                         fit$n.clusters))
    wc <- fit$working.correlation
    if (is.null(wc))
        gee_stop(sprintf("the \"qq\" panel whitens each cluster's residuals by the working correlation at its waves, a matrix that a fit with corstr = \"%s\" does not have (its correlation differs from cluster to cluster)",
                         fit$corstr))
    lay <- display_layout(fit)
    r <- standardized_pearson(fit)
    s <- numeric(fit$n.clusters)
    wc <- fit$working.correlation
    if (!is.null(fit$cluster.info)) {
        # each cluster's own working correlation
        corr_of <- route_correlation_of(fit)
        for (g in clusters_by_size(lay))
            for (k in seq_along(g$clusters)) {
                rows <- g$rows[k, ]
                w <- solve(corr_of(rows), rep.int(1, g$size))
                s[g$clusters[k]] <- sum(r[rows] * w) / sqrt(sum(w))
            }
    } else for (g in clusters_by_corr_index(fit, lay)) {
        n <- g$size
        w <- if (structure_fact(fit$corstr, "identity")) rep.int(1, n) else
            solve(wc[g$waves, g$waves, drop = FALSE], rep.int(1, n))
        e <- matrix(r[g$rows], ncol = n)
        s[g$clusters] <- drop(e %*% w) / sqrt(sum(w))
    }
    q <- stats::qnorm(stats::ppoints(length(s)))[order(order(s))]
    # the reference line through the quartiles, as qqline() draws it
    qs <- stats::quantile(s, c(0.25, 0.75), names = FALSE)
    qn <- stats::qnorm(c(0.25, 0.75))
    slope <- diff(qs) / diff(qn)
    list(points = data.frame(cluster = lay$labels, size = lay$sizes, score = s,
                             theoretical = q),
         line = c(intercept = qs[1L] - slope * qn[1L], slope = slope))
}

panel_influence <- function(fit) {
    p <- length(fit$coefficients)
    if (fit$n.clusters <= p)
        gee_stop(sprintf("the \"influence\" panel needs more clusters than coefficients; this fit has %d clusters and %d coefficients",
                         fit$n.clusters, p))
    inf <- stats::influence(fit)
    cl <- inf$cluster
    list(points = data.frame(cluster = as.character(cl$id), size = cl$size,
                             leverage = cl$leverage, cooks = cl$cooks))
}

panel_correlation <- function(fit) {
    ec <- tryCatch(empirical_correlation(fit), error = function(e)
        gee_stop(sub("^the empirical correlation", "the \"correlation\" panel",
                     conditionMessage(e))))
    ec
}

plot.gee <- function(x, which = NULL, id.n = 3, one.page = TRUE,
                     ask = !one.page && length(which) > 1L && grDevices::dev.interactive(),
                     ...) {
    if (!is_gee_fit(x))
        return(NextMethod())
    id.n <- check_id_n(id.n)
    if (!is_flag(one.page))
        gee_stop("argument 'one.page' must be TRUE or FALSE")
    if (is.null(which)) {
        # every panel the fit allows; a panel that fails for another reason
        # is left out with a message that says why
        data <- list()
        for (panel in .gee_panels[vapply(.gee_panels, panel_allowed, NA, fit = x)]) {
            d <- tryCatch(panel_data(x, panel), error = function(e) {
                message(sprintf("plot(): the \"%s\" panel is left out: %s", panel,
                                conditionMessage(e)))
                NULL
            })
            if (!is.null(d))
                data[[panel]] <- d
        }
        which <- names(data)
    } else {
        which <- match_panels(which, .gee_panels)
        data <- stats::setNames(lapply(which, panel_data, fit = x), which)
    }
    force(ask)
    if (length(which) > 1L && one.page) {
        op <- graphics::par(mfrow = grDevices::n2mfrow(length(which)))
        on.exit(graphics::par(op), add = TRUE)
    }
    if (ask) {
        old <- grDevices::devAskNewPage(TRUE)
        on.exit(grDevices::devAskNewPage(old), add = TRUE)
    }
    for (panel in which)
        switch(panel,
               residuals = draw_residuals(data[[panel]], id.n, ...),
               qq = draw_qq(data[[panel]], id.n, ...),
               influence = draw_influence(data[[panel]], id.n, ...),
               correlation = if (inherits(data[[panel]], "gee_empirical_levels"))
                                 plot(data[[panel]], ...)
                             else draw_correlation_lag(data[[panel]], ...))
    invisible(data)
}

draw_residuals <- function(d, id.n, ...) {
    pts <- d$points
    graphics::plot(pts$fitted, pts$residual, xlab = "Fitted values",
                   ylab = "Pearson residuals", main = "Residuals vs fitted",
                   col = "grey35", ...)
    graphics::abline(h = 0, lty = 3, col = "grey50")
    if (is.null(d$binned)) {
        graphics::lines(d$smooth$fitted, d$smooth$residual, col = "#c0392b", lwd = 2)
    } else {
        b <- d$binned
        graphics::lines(b$fitted, b$upper, col = "#c0392b", lty = 2)
        graphics::lines(b$fitted, b$lower, col = "#c0392b", lty = 2)
        graphics::lines(b$fitted, b$residual, col = "#c0392b", lwd = 2, type = "o", pch = 19,
                        cex = 0.6)
    }
    big <- largest(pts$residual, id.n)
    if (length(big))
        graphics::text(pts$fitted[big], pts$residual[big], pts$row[big],
                       pos = 4, cex = 0.75, xpd = NA)
}

draw_qq <- function(d, id.n, ...) {
    pts <- d$points
    graphics::plot(pts$theoretical, pts$score, xlab = "Normal quantiles",
                   ylab = "Standardized cluster score",
                   main = "Normal Q-Q of cluster scores", ...)
    graphics::abline(d$line[["intercept"]], d$line[["slope"]], lty = 2, col = "grey40")
    big <- largest(pts$score, id.n)
    if (length(big))
        graphics::text(pts$theoretical[big], pts$score[big], pts$cluster[big],
                       pos = 4, cex = 0.75, xpd = NA)
}

draw_influence <- function(d, id.n, ...) {
    pts <- d$points
    graphics::plot(pts$leverage, pts$cooks, xlab = "Cluster leverage",
                   ylab = "Cook's distance", main = "Cluster influence",
                   ylim = c(0, max(pts$cooks, na.rm = TRUE) * 1.08), ...)
    big <- largest(pts$cooks, id.n, abs = FALSE)
    if (length(big))
        graphics::text(pts$leverage[big], pts$cooks[big], pts$cluster[big],
                       pos = 3, cex = 0.75, xpd = NA)
}
