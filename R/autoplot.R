# ggplot2 versions of the diagnostic displays. They draw the same data as the
# base-graphics methods (panel_data() and the objects of
# empirical_correlation(), semivariogram() and compare_structures()); ggplot2
# is only suggested, so each method checks that it is installed. The methods
# are registered for ggplot2's autoplot() generic when ggplot2 is loaded.

need_ggplot2 <- function() {
    if (!requireNamespace("ggplot2", quietly = TRUE))
        gee_stop("autoplot() needs the ggplot2 package: install it with install.packages(\"ggplot2\")")
}

# Aesthetics from column names, so that no column name appears as a free
# variable in this package's code.
gg_aes <- function(...) {
    cols <- list(...)
    do.call(ggplot2::aes, lapply(cols, as.name))
}

autoplot.gee <- function(object, which = "residuals", id.n = 3, ...) {
    if (!is_gee_fit(object))
        return(NextMethod())
    need_ggplot2()
    id.n <- check_id_n(id.n)
    which <- match_panels(which, .gee_panels)
    plots <- lapply(which, function(panel) {
        d <- panel_data(object, panel)
        switch(panel,
               residuals = gg_residuals(d, id.n),
               qq = gg_qq(d, id.n),
               influence = gg_influence(d, id.n),
               correlation = gg_correlation(d))
    })
    if (length(plots) == 1L)
        return(plots[[1L]])
    stats::setNames(plots, which)
}

gg_labels <- function(pts, idx, x, y, label, vjust = 0.5) {
    if (!length(idx))
        return(NULL)
    ggplot2::geom_text(data = pts[idx, , drop = FALSE], mapping = gg_aes(x = x, y = y, label = label),
                       hjust = -0.2, vjust = vjust, size = 3)
}

# The curve is the lowess smooth, or the binned means with their +-2 SE band
# (see panel_residuals()).
gg_residuals <- function(d, id.n) {
    pts <- d$points
    curve <- if (is.null(d$binned))
        list(ggplot2::geom_line(data = d$smooth, colour = "#c0392b", linewidth = 1))
    else
        list(ggplot2::geom_ribbon(data = d$binned, mapping = gg_aes(ymin = "lower", ymax = "upper"),
                                  fill = "#c0392b", alpha = 0.2),
             ggplot2::geom_line(data = d$binned, colour = "#c0392b", linewidth = 1),
             ggplot2::geom_point(data = d$binned, colour = "#c0392b", size = 1.5))
    ggplot2::ggplot(pts, gg_aes(x = "fitted", y = "residual")) +
        ggplot2::geom_hline(yintercept = 0, linetype = 3, colour = "grey50") +
        ggplot2::geom_point(colour = "grey35", shape = 1) +
        curve +
        gg_labels(pts, largest(pts$residual, id.n), "fitted", "residual", "row") +
        ggplot2::labs(x = "Fitted values", y = "Pearson residuals",
                      title = "Residuals vs fitted")
}

gg_qq <- function(d, id.n) {
    pts <- d$points
    ggplot2::ggplot(pts, gg_aes(x = "theoretical", y = "score")) +
        ggplot2::geom_abline(intercept = d$line[["intercept"]], slope = d$line[["slope"]],
                             linetype = 2, colour = "grey40") +
        ggplot2::geom_point(shape = 1) +
        gg_labels(pts, largest(pts$score, id.n), "theoretical", "score", "cluster") +
        ggplot2::labs(x = "Normal quantiles", y = "Standardized cluster score",
                      title = "Normal Q-Q of cluster scores")
}

gg_influence <- function(d, id.n) {
    pts <- d$points
    ggplot2::ggplot(pts, gg_aes(x = "leverage", y = "cooks")) +
        ggplot2::geom_point(shape = 1) +
        gg_labels(pts, largest(pts$cooks, id.n, abs = FALSE), "leverage", "cooks",
                  "cluster", vjust = -0.3) +
        ggplot2::expand_limits(y = 0) +
        ggplot2::labs(x = "Cluster leverage", y = "Cook's distance",
                      title = "Cluster influence")
}

gg_correlation <- function(x) {
    if (inherits(x, "gee_empirical_levels"))
        return(gg_correlation_levels(x))
    p <- x$pairs
    shown <- p[!is.na(p$empirical), , drop = FALSE]
    curve <- correlation_lag_means(p)
    g <- ggplot2::ggplot(shown, gg_aes(x = "lag", y = "empirical")) +
        ggplot2::geom_hline(yintercept = 0, linetype = 3, colour = "grey50") +
        ggplot2::geom_point(gg_aes(size = "n"), shape = 1) +
        ggplot2::geom_point(data = p[!is.na(p$working), , drop = FALSE],
                            mapping = gg_aes(x = "lag", y = "working"),
                            shape = 4, colour = "#1f5fa8")
    if (nrow(curve))
        g <- g + ggplot2::geom_line(data = curve, mapping = gg_aes(x = "lag", y = "working"),
                                    colour = "#1f5fa8", linewidth = 1)
    g + ggplot2::scale_size_area(name = "clusters", max_size = 5) +
        ggplot2::expand_limits(y = c(0, 1)) +
        ggplot2::labs(x = sprintf("Lag (%s)", if (x$by == "wave") "waves" else "positions"),
                      y = "Correlation of Pearson residuals",
                      title = "Working vs empirical correlation",
                      subtitle = sprintf("circles: empirical\ncrosses and line: working (%s)",
                                         x$structure))
}

# The empirical and working correlations of an exponential fit by time
# difference, or of a nested fit by level.
gg_correlation_levels <- function(x) {
    p <- x$pairs
    at <- if (x$by == "level") "level" else "lag"
    g <- ggplot2::ggplot(p, gg_aes(x = at, y = "empirical")) +
        ggplot2::geom_hline(yintercept = 0, linetype = 3, colour = "grey50") +
        ggplot2::geom_point(gg_aes(size = "n"), shape = 1) +
        ggplot2::geom_point(mapping = gg_aes(x = at, y = "working"), shape = 4,
                            colour = "#1f5fa8", size = 3)
    if (at == "lag")
        g <- g + ggplot2::geom_line(mapping = gg_aes(x = "lag", y = "working"),
                                    colour = "#1f5fa8", linewidth = 1)
    g + ggplot2::scale_size_area(name = "pairs", max_size = 5) +
        ggplot2::expand_limits(y = c(0, 1)) +
        ggplot2::labs(x = if (at == "lag") "Time difference" else "Pairs of rows",
                      y = "Correlation of Pearson residuals",
                      title = "Working vs empirical correlation",
                      subtitle = sprintf("circles: empirical\ncrosses: working (%s)", x$structure))
}

autoplot.gee_empirical_levels <- function(object, ...) {
    need_ggplot2()
    gg_correlation_levels(object)
}

autoplot.gee_empirical_correlation <- function(object, type = c("lag", "heatmap"), ...) {
    need_ggplot2()
    type <- match_choice(type[1L], c("lag", "heatmap"), "type")
    if (type == "lag")
        return(gg_correlation(object))
    # the diagonal (always 1) is left blank, as in the base-graphics heat map
    long <- function(m, what) {
        diag(m) <- NA
        g <- expand.grid(row = seq_len(nrow(m)), col = seq_len(ncol(m)))
        data.frame(matrix = what, time1 = factor(rownames(m)[g$row], levels = rownames(m)),
                   time2 = factor(colnames(m)[g$col], levels = rev(colnames(m))),
                   value = m[cbind(g$row, g$col)])
    }
    d <- rbind(long(object$empirical, "empirical"),
               long(object$working, sprintf("working: %s", object$structure)))
    d$label <- ifelse(is.na(d$value), "", formatC(d$value, format = "f", digits = 2))
    ggplot2::ggplot(d, gg_aes(x = "time1", y = "time2", fill = "value")) +
        ggplot2::geom_tile() +
        ggplot2::geom_text(gg_aes(label = "label"), size = 2.5) +
        ggplot2::facet_wrap(~matrix) +
        ggplot2::scale_fill_gradient2(limits = c(-1, 1), low = "#1f5fa8", high = "#c0392b",
                                      name = "correlation", na.value = "grey92") +
        ggplot2::labs(x = object$by, y = object$by) +
        ggplot2::coord_equal()
}

autoplot.gee_semivariogram <- function(object, points = nrow(object$pairs) <= 5000L, ...) {
    need_ggplot2()
    g <- ggplot2::ggplot(object$binned, gg_aes(x = "lag", y = "v"))
    if (points)
        g <- g + ggplot2::geom_point(data = object$pairs, colour = "grey60", size = 0.4)
    if (nrow(object$smooth))
        g <- g + ggplot2::geom_line(data = object$smooth, colour = "#c0392b", linewidth = 1)
    # as in plot(): the axis reaches the 99th percentile of the pairs
    top <- if (points) stats::quantile(object$pairs$v, 0.99, names = FALSE) else 0
    top <- 1.15 * max(object$variance, object$binned$v, object$smooth$v, top, na.rm = TRUE)
    g + ggplot2::geom_point(size = 2) +
        ggplot2::geom_hline(yintercept = object$variance, linetype = 2) +
        ggplot2::coord_cartesian(ylim = c(0, top)) +
        ggplot2::labs(x = sprintf("Lag (%s)", object$time), y = "Half squared difference",
                      title = "Semivariogram of residuals",
                      subtitle = "points: mean by lag; line: smooth; dashed: total variance")
}

autoplot.gee_structures <- function(object, type = "robust", level = 0.95, ...) {
    need_ggplot2()
    d <- structure_intervals(object, type, level)
    d$structure <- factor(d$structure, levels = rev(levels(d$structure)))
    # the fits that cannot be chosen (not converged, or a working correlation
    # that is not positive definite) have a class of their own
    d$QIC <- factor(ifelse(d$chosen, "preferred", ifelse(d$eligible, "other", "not eligible")),
                    levels = c("preferred", "other", "not eligible"))
    ggplot2::ggplot(d, gg_aes(x = "estimate", y = "structure", xmin = "lower",
                              xmax = "upper", shape = "QIC", colour = "QIC",
                              linetype = "QIC")) +
        ggplot2::geom_errorbarh(height = 0.2) +
        ggplot2::geom_point(size = 2) +
        ggplot2::scale_shape_manual(values = c(preferred = 19, other = 1, "not eligible" = 4),
                                    drop = FALSE) +
        ggplot2::scale_colour_manual(values = c(preferred = "black", other = "black",
                                                "not eligible" = "grey55"), drop = FALSE) +
        ggplot2::scale_linetype_manual(values = c(preferred = 1, other = 1,
                                                  "not eligible" = 2), drop = FALSE) +
        ggplot2::facet_wrap(~term, scales = "free_x") +
        ggplot2::labs(x = "Estimate", y = NULL,
                      title = "Coefficients across working correlations")
}
