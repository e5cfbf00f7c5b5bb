# The plot of a categorical fit: the observed proportion of each category
# at each wave against the mean fitted probability of that category over the
# same observations, both weighted by the prior weights:
#   observed_wc = sum_j w_j I(y_j = c) / sum_j w_j,
#   fitted_wc   = sum_j w_j pi_jc / sum_j w_j,
# the sums over the observations of positive weight at wave w. The waves are
# those of the fit ('waves'), or the position of the observation within its
# cluster; a missed visit leaves its wave with fewer observations.

categorical_proportions <- function(fit) {
    shape <- categorical_shape(fit)
    w <- as.vector(fit$prior.weights)
    wave <- fit$waves
    if (is.null(wave)) {
        cl <- as.vector(fit$cluster)
        wave <- stats::ave(seq_along(cl), cl, FUN = seq_along)
    }
    wave <- as.vector(wave)
    keep <- w > 0
    waves <- sort(unique(wave[keep]))
    g <- match(wave[keep], waves)
    wk <- w[keep]
    total <- as.vector(rowsum(wk, g, reorder = TRUE))
    ind <- outer(as.integer(fit$y)[keep], seq_len(shape$C), "==")
    obs <- rowsum(ind * wk, g, reorder = TRUE) / total
    fitted <- rowsum(fit$fitted.values[keep, , drop = FALSE] * wk, g, reorder = TRUE) / total
    data.frame(wave = rep(waves, shape$C),
               category = factor(rep(shape$levels, each = length(waves)), levels = shape$levels),
               observed = as.vector(obs), fitted = as.vector(fitted),
               n = rep(as.vector(tabulate(g, length(waves))), shape$C))
}

plot.gee_categorical <- function(x, col = NULL, legend = TRUE, ...) {
    if (!is_gee_fit(x))
        return(NextMethod())
    if (!is_flag(legend))
        gee_stop("argument 'legend' must be TRUE or FALSE")
    d <- categorical_proportions(x)
    lev <- levels(d$category)
    if (is.null(col))
        col <- grDevices::hcl.colors(length(lev), "Dark 3")
    col <- rep_len(col, length(lev))
    graphics::plot(range(d$wave), c(0, max(c(d$observed, d$fitted), 0.05)), type = "n",
                   xlab = "Wave", ylab = "Proportion", xaxt = "n",
                   main = "Observed (points) and fitted (lines) category proportions", ...)
    graphics::axis(1L, at = unique(d$wave))
    for (k in seq_along(lev)) {
        s <- d[d$category == lev[k], ]
        graphics::lines(s$wave, s$fitted, col = col[k], lwd = 2)
        graphics::points(s$wave, s$observed, col = col[k], pch = 19)
    }
    if (legend)
        graphics::legend("topright", legend = lev, col = col, lwd = 2, pch = 19,
                         bty = "n", cex = 0.8)
    invisible(d)
}

autoplot.gee_categorical <- function(object, ...) {
    if (!is_gee_fit(object))
        return(NextMethod())
    need_ggplot2()
    d <- categorical_proportions(object)
    ggplot2::ggplot(d, gg_aes(x = "wave", colour = "category")) +
        ggplot2::geom_line(gg_aes(y = "fitted")) +
        ggplot2::geom_point(gg_aes(y = "observed")) +
        ggplot2::scale_x_continuous(breaks = unique(d$wave)) +
        ggplot2::labs(x = "Wave", y = "Proportion", colour = NULL,
                      title = "Observed (points) and fitted (lines) category proportions")
}
