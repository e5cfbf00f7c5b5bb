# The correlation in the data against the working correlation of a fit.
#
# Each cluster's Pearson residuals are laid out by wave (or by position in the
# cluster, without waves) in a K x T matrix with NA where a cluster has no row.
# For the pair of waves (k, l) the empirical correlation is the Pearson
# correlation of columns k and l over the clusters that observed both,
#   r_kl = S_kl / sqrt(S_kk S_ll),
#   S_kl = sum_i (e_ik - m_k)(e_il - m_l),
# with m_k and m_l the means over those same clusters. This is what
# cor(use = "pairwise.complete.obs") returns; the sums are formed for all pairs
# at once by cross-products of the residual matrix and its indicator of
# observed entries.
#
# The structures built cluster by cluster are compared by what their
# correlation depends on: an exponential fit by the time between two rows
# (the pairs in `bins` groups of gaps, or each gap when there are no more),
# a nested fit by level (pairs in the same inner group, in different ones).
# For each group of pairs the empirical correlation is the mean product of
# the standardized Pearson residuals r_j r_k (residuals of variance 1 under
# the model) and the working one the mean of the working correlations of
# those pairs.

empirical_correlation <- function(fit, bins = 10L) {
    check_fit(fit, "empirical_correlation()")
    if (identical(fit$corstr, "alr"))
        gee_stop("empirical_correlation() sets the correlations of the residuals against the working correlation, which corstr = \"alr\" does not model: its association is the pairwise log odds ratio, whose estimates and standard errors association_table() gives")
    if (inherits(fit, "gee_shard_fit"))
        gee_stop("the empirical correlation needs the residuals of every cluster by wave, which a fit over shards does not hold: fit the clusters in memory with gee() (all of them, or a sample of whole clusters) and call empirical_correlation() on that fit")
    lay <- display_layout(fit)
    if (max(lay$sizes) < 2L)
        gee_stop("the empirical correlation needs clusters of at least 2 observations; every cluster of this fit has 1")
    multi <- sum(lay$sizes >= 2L)
    if (multi < 3L)
        gee_stop(sprintf("the empirical correlation needs at least 3 clusters of 2 or more observations; this fit has %d",
                         multi))
    r <- standardized_pearson(fit)
    # rows of weight 0 are in no sum of the fit
    r[fit$prior.weights == 0] <- NA_real_
    if (fit$corstr %in% c("exponential", "nested"))
        return(empirical_by_level(fit, lay, r, bins))
    times <- sort(unique(lay$time))
    col <- match(lay$time, times)
    tt <- length(times)
    wide <- matrix(NA_real_, fit$n.clusters, tt)
    wide[cbind(lay$cluster, col)] <- r
    seen <- !is.na(wide)
    x0 <- wide
    x0[!seen] <- 0
    o <- seen + 0
    count <- crossprod(o)
    sx <- crossprod(x0, o)        # [k, l]: sum of column k over clusters with both
    sxx <- crossprod(x0^2, o)
    sxy <- crossprod(x0)
    cov <- sxy - sx * t(sx) / count
    vx <- sxx - sx^2 / count
    vy <- t(vx)
    emp <- cov / sqrt(vx * vy)
    emp[count < 2 | !(vx > 0) | !(vy > 0)] <- NA_real_
    diag(emp)[!is.na(diag(emp))] <- 1
    storage.mode(count) <- "integer"

    # The working correlation at the same waves: waves index the positions of
    # the working matrix in increasing order.
    work <- if (!is.null(fit$wave.index)) {
        # a fit of the general engine has R by wave
        at <- if (is.null(fit$waves)) times else times - min(fit$waves) + 1
        fit$working.correlation[at, at, drop = FALSE]
    } else working_at_positions(fit, tt)
    labels <- format(times, trim = TRUE)
    dimnames(emp) <- dimnames(count) <- dimnames(work) <- list(labels, labels)

    up <- which(upper.tri(emp), arr.ind = TRUE)
    pairs <- data.frame(time1 = times[up[, 1L]], time2 = times[up[, 2L]],
                        lag = times[up[, 2L]] - times[up[, 1L]],
                        empirical = emp[up], n = count[up], working = work[up])
    pairs <- pairs[order(pairs$time1, pairs$time2), , drop = FALSE]
    pairs <- pairs[pairs$n > 0L, , drop = FALSE]
    rownames(pairs) <- NULL
    out <- list(empirical = emp, count = count, working = work, pairs = pairs,
                times = times, by = if (is.null(fit$waves)) "position" else "wave",
                structure = describe_corr(fit), n.clusters = fit$n.clusters)
    class(out) <- "gee_empirical_correlation"
    out
}

print.gee_empirical_correlation <- function(x, digits = 3L, ...) {
    cat(sprintf("Correlation of the Pearson residuals by pair of %ss (%d clusters)\n\n",
                x$by, x$n.clusters))
    cat("Empirical:\n")
    print(round(x$empirical, digits), na.print = "NA")
    cat(sprintf("\nWorking (%s):\n", x$structure))
    print(round(x$working, digits), na.print = "NA")
    cat("\nClusters behind each pair:\n")
    print(x$count)
    invisible(x)
}

# The pairs j < k of every cluster (rows of the fit) with the products of
# their standardized residuals, grouped by gap or by level.
empirical_by_level <- function(fit, lay, r, bins) {
    if (!is.numeric(bins) || length(bins) != 1L || is.na(bins) || bins < 1 ||
        bins != round(bins))
        gee_stop("argument 'bins' must be a single whole number of at least 1")
    a <- b <- list()
    for (g in clusters_by_size(lay)) {
        if (g$size < 2L)
            next
        pr <- utils_combn2(g$size)
        a[[length(a) + 1L]] <- as.vector(g$rows[, pr[, 1L], drop = FALSE])
        b[[length(b) + 1L]] <- as.vector(g$rows[, pr[, 2L], drop = FALSE])
    }
    a <- unlist(a)
    b <- unlist(b)
    prod <- r[a] * r[b]
    keep <- !is.na(prod)
    a <- a[keep]
    b <- b[keep]
    prod <- prod[keep]
    par <- fit$association$parameters
    if (fit$corstr == "exponential") {
        tm <- as.numeric(row_variable_of(fit, "time"))
        gap <- abs(tm[a] - tm[b])
        working <- par[["rho"]]^gap
        key <- if (length(unique(gap)) <= bins) gap else {
            br <- unique(stats::quantile(gap, seq(0, 1, length.out = bins + 1L),
                                         names = FALSE, type = 1))
            findInterval(gap, br, rightmost.closed = TRUE, all.inside = TRUE)
        }
        table <- data.frame(lag = as.vector(tapply(gap, key, mean)),
                            empirical = as.vector(tapply(prod, key, mean)),
                            working = as.vector(tapply(working, key, mean)),
                            n = as.vector(tapply(gap, key, length)))
        by <- "time difference"
    } else {
        nest <- row_variable_of(fit, "nest")
        same <- nest[a] == nest[b]
        level <- factor(ifelse(same, "within", "between"), c("within", "between"))
        table <- data.frame(level = levels(level),
                            empirical = as.vector(tapply(prod, level, mean)),
                            working = unname(par[c("within", "between")]),
                            n = as.vector(table(level)))
        by <- "level"
    }
    out <- list(pairs = table, by = by, structure = describe_corr(fit),
                n.clusters = fit$n.clusters)
    class(out) <- "gee_empirical_levels"
    out
}

print.gee_empirical_levels <- function(x, digits = 3L, ...) {
    cat(sprintf("Correlation of the Pearson residuals by %s (%d clusters)\n",
                x$by, x$n.clusters))
    cat(sprintf("Working: %s\n\n", x$structure))
    shown <- x$pairs
    for (nm in intersect(c("lag", "empirical", "working"), names(shown)))
        shown[[nm]] <- signif(shown[[nm]], digits)
    names(shown)[names(shown) == "n"] <- "pairs"
    print(shown, row.names = FALSE)
    invisible(x)
}

as.data.frame.gee_empirical_levels <- function(x, row.names = NULL, optional = FALSE, ...)
    x$pairs

# The empirical and working correlations against the time difference
# (exponential) or by level (nested).
plot.gee_empirical_levels <- function(x, main = "Working vs empirical correlation", ...) {
    p <- x$pairs
    at <- if (x$by == "level") seq_len(nrow(p)) else p$lag
    yr <- range(c(0, 1, p$empirical, p$working), na.rm = TRUE)
    size <- 0.6 + 1.6 * sqrt(p$n / max(p$n))
    graphics::plot(at, p$empirical, ylim = yr, cex = size,
                   xlim = if (x$by == "level") c(0.5, nrow(p) + 0.5) else range(0, at),
                   xlab = if (x$by == "level") "Pairs of rows" else "Time difference",
                   ylab = "Correlation of Pearson residuals", main = main,
                   xaxt = if (x$by == "level") "n" else "s", ...)
    if (x$by == "level")
        graphics::axis(1, at = at, labels = sprintf("%s groups", p$level))
    graphics::abline(h = 0, lty = 3, col = "grey50")
    graphics::points(at, p$working, pch = 4, col = "#1f5fa8", cex = 1.4)
    if (x$by != "level")
        graphics::lines(at, p$working, col = "#1f5fa8", lwd = 2)
    graphics::legend("topright", legend = c("empirical (area: pairs)",
                                            sprintf("working: %s", x$structure)),
                     pch = c(1, 4), col = c("black", "#1f5fa8"), bty = "n", cex = 0.8)
    invisible(p)
}

as.data.frame.gee_empirical_correlation <- function(x, row.names = NULL,
                                                    optional = FALSE, ...)
    x$pairs

# Two displays: the off-diagonal entries against the lag, empirical as
# circles whose area grows with the number of clusters behind the pair and
# working as crosses joined by their mean at each lag; or the two matrices
# as heat maps on one colour scale.
plot.gee_empirical_correlation <- function(x, type = c("lag", "heatmap"), ...) {
    type <- match_choice(type[1L], c("lag", "heatmap"), "type")
    if (type == "lag") {
        draw_correlation_lag(x, ...)
        return(invisible(x$pairs))
    }
    op <- graphics::par(mfrow = c(1L, 2L), mar = c(4, 4, 3, 1))
    on.exit(graphics::par(op))
    draw_heatmap(x$empirical, x$by, "Empirical correlation", x$count)
    draw_heatmap(x$working, x$by, sprintf("Working: %s", x$structure))
    invisible(x[c("empirical", "count", "working")])
}

correlation_lag_means <- function(pairs) {
    ok <- !is.na(pairs$working)
    if (!any(ok))
        return(data.frame(lag = numeric(), working = numeric()))
    m <- tapply(pairs$working[ok], pairs$lag[ok], mean)
    data.frame(lag = as.numeric(names(m)), working = as.vector(m))
}

draw_correlation_lag <- function(x, main = "Working vs empirical correlation", ...) {
    p <- x$pairs
    shown <- p[!is.na(p$empirical), , drop = FALSE]
    curve <- correlation_lag_means(p)
    yr <- range(c(0, 1, shown$empirical, p$working), na.rm = TRUE)
    size <- if (nrow(shown)) 0.6 + 1.6 * sqrt(shown$n / max(shown$n)) else numeric()
    lags <- sort(unique(p$lag))
    whole <- all(lags == round(lags)) && length(lags) <= 20L
    graphics::plot(shown$lag, shown$empirical, xlim = range(p$lag), ylim = yr,
                   cex = size, xlab = sprintf("Lag (%s)", if (x$by == "wave") "waves" else "positions"),
                   ylab = "Correlation of Pearson residuals", main = main,
                   xaxt = if (whole) "n" else "s", ...)
    if (whole)
        graphics::axis(1, at = lags)
    graphics::abline(h = 0, lty = 3, col = "grey50")
    graphics::points(p$lag, p$working, pch = 4, col = "#1f5fa8")
    if (nrow(curve))
        graphics::lines(curve$lag, curve$working, col = "#1f5fa8", lwd = 2)
    graphics::legend("topright", legend = c("empirical (area: clusters)",
                                            sprintf("working: %s", x$structure)),
                     pch = c(1, 4), lty = c(NA, 1), col = c("black", "#1f5fa8"),
                     bty = "n", cex = 0.8)
}

# The diagonal (always 1) is left blank so that the colour scale shows the
# off-diagonal entries.
draw_heatmap <- function(m, by, main, count = NULL) {
    tt <- nrow(m)
    pal <- grDevices::hcl.colors(41L, "Blue-Red 3")
    shown <- m
    diag(shown) <- NA
    graphics::image(seq_len(tt), seq_len(tt), t(shown)[, tt:1, drop = FALSE],
                    zlim = c(-1, 1), col = pal, axes = FALSE,
                    xlab = by, ylab = by, main = main)
    labs <- rownames(m)
    graphics::axis(1, at = seq_len(tt), labels = labs)
    graphics::axis(2, at = seq_len(tt), labels = rev(labs), las = 1)
    graphics::box()
    if (tt <= 12L) {
        g <- expand.grid(row = seq_len(tt), col = seq_len(tt))
        v <- shown[cbind(g$row, g$col)]
        graphics::text(g$col, tt + 1 - g$row,
                       ifelse(is.na(v), "", formatC(v, format = "f", digits = 2)),
                       cex = 0.7)
    }
}
