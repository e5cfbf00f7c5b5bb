# Sample semivariogram of the standardized Pearson residuals (Diggle 1988).
# For every pair of rows j < k of one cluster, at times t_j and t_k,
#   u = |t_j - t_k|,   v = (r_j - r_k)^2 / 2.
# For a stationary process with variance s2 and correlation rho(u),
# E(v) = s2 (1 - rho(u)); the total variance s2 is estimated by the mean of
# (r_a - r_b)^2 / 2 over all pairs of rows from different clusters. That mean
# needs no loop over the pairs: over all pairs of a set of N values,
#   sum_{a < b} (r_a - r_b)^2 = N sum r^2 - (sum r)^2,
# and the within-cluster pairs are subtracted by the same identity per cluster.
#
# Diggle, P. J. (1988). An approach to the analysis of repeated measurements.
# Biometrics 44, 959-971.

semivariogram <- function(fit, time = NULL, data = NULL, bins = NULL) {
    check_fit(fit, "semivariogram()")
    lay <- display_layout(fit)
    expr <- substitute(time)
    # an exponential fit has its own times
    own_time <- is.null(expr) && identical(fit$corstr, "exponential")
    tm <- if (own_time) as.numeric(row_variable_of(fit, "time"))
          else if (is.null(expr)) lay$time
          else semivariogram_time(fit, expr, data, parent.frame())
    if (max(lay$sizes) < 2L)
        gee_stop("the semivariogram needs clusters of at least 2 observations; every cluster of this fit has 1")
    if (fit$n.clusters < 2L)
        gee_stop("the semivariogram needs at least 2 clusters to estimate the total variance; this fit has 1")
    r <- standardized_pearson(fit)

    # pairs within clusters, one block of equal-size clusters at a time
    u <- v <- list()
    cl <- list()
    for (g in clusters_by_size(lay)) {
        if (g$size < 2L)
            next
        pr <- utils_combn2(g$size)
        a <- g$rows[, pr[, 1L], drop = FALSE]
        b <- g$rows[, pr[, 2L], drop = FALSE]
        u[[length(u) + 1L]] <- as.vector(abs(tm[a] - tm[b]))
        v[[length(v) + 1L]] <- as.vector((r[a] - r[b])^2 / 2)
        cl[[length(cl) + 1L]] <- rep.int(g$clusters, nrow(pr))
    }
    pairs <- data.frame(lag = unlist(u), v = unlist(v), cluster = unlist(cl))
    pairs <- pairs[order(pairs$lag, pairs$cluster), , drop = FALSE]
    rownames(pairs) <- NULL

    # total variance from the pairs of rows in different clusters
    n <- length(r)
    all_pairs <- n * sum(r^2) - sum(r)^2
    s1 <- as.vector(rowsum(r, lay$cluster, reorder = TRUE))
    s2 <- as.vector(rowsum(r^2, lay$cluster, reorder = TRUE))
    within <- sum(lay$sizes * s2 - s1^2)
    n_between <- (n * (n - 1) - sum(lay$sizes * (lay$sizes - 1L))) / 2
    variance <- (all_pairs - within) / 2 / n_between

    binned <- semivariogram_bins(pairs, bins)
    smooth <- semivariogram_smooth(pairs)
    out <- list(pairs = pairs, binned = binned, smooth = smooth,
                variance = variance, n.clusters = fit$n.clusters,
                time = if (own_time) paste(deparse(fit$call$time), collapse = " ")
                       else if (is.null(expr)) (if (is.null(fit$waves)) "position" else "wave")
                       else paste(deparse(expr), collapse = " "),
                fitted = exponential_semivariogram(fit, pairs$lag))
    class(out) <- "gee_semivariogram"
    out
}

# The semivariogram of an exponential fit's standardized residuals under its
# working model, at lags 0..the largest lag: the Pearson residuals have
# semivariogram phi (1 - rho^u), and divided by sqrt(phi) that is
# 1 - rho^u. NULL for the other structures.
exponential_semivariogram <- function(fit, lag) {
    if (!identical(fit$corstr, "exponential") || !length(lag))
        return(NULL)
    rho <- fit$association$parameters[["rho"]]
    u <- seq(0, max(lag), length.out = 201L)
    structure(data.frame(lag = u, v = 1 - rho^u), rho = rho)
}

# Pairs (j, k), j < k, of 1..n as a two-column matrix.
utils_combn2 <- function(n) {
    j <- rep.int(seq_len(n - 1L), (n - 1L):1L)
    k <- sequence((n - 1L):1L) + j
    cbind(j, k)
}

# A time per row: an expression evaluated in 'data' (the fit's data when not
# given), or a vector with one value per row of the fit or per row of 'data'.
semivariogram_time <- function(fit, expr, data, env) {
    if (is.null(data) && !is.null(fit$call$data))
        data <- tryCatch(eval(fit$call$data, environment(fit$formula)),
                         error = function(e) NULL)
    value <- tryCatch(eval(expr, if (is.null(data)) env else data, env),
                      error = function(e)
                          gee_stop(sprintf("argument 'time' could not be evaluated: %s",
                                           conditionMessage(e))))
    n <- length(fit$y)
    if (!is.numeric(value) && !inherits(value, c("Date", "POSIXt")))
        gee_stop("argument 'time' must be numeric (or dates), one value per row")
    value <- as.numeric(value)
    if (length(value) != n) {
        if (!is.null(data) && length(value) == nrow(data))
            value <- value[match(names(fit$y), rownames(data))]
        else
            gee_stop(sprintf("argument 'time' has length %d: give one value per row of the fit (%d) or of its data",
                             length(value), n))
    }
    if (anyNA(value) || any(!is.finite(value)))
        gee_stop("argument 'time' must contain only finite values for the rows of the fit")
    value
}

# Mean of v by lag: at each distinct lag when there are at most 'bins' of them
# (20 by default), otherwise in 'bins' intervals of equal numbers of pairs.
semivariogram_bins <- function(pairs, bins) {
    if (is.null(bins))
        bins <- 20L
    if (!is.numeric(bins) || length(bins) != 1L || is.na(bins) || bins < 1 ||
        bins != round(bins))
        gee_stop("argument 'bins' must be a single whole number of at least 1")
    lag <- pairs$lag
    if (length(unique(lag)) <= bins) {
        key <- lag
    } else {
        br <- unique(stats::quantile(lag, seq(0, 1, length.out = bins + 1L),
                                     names = FALSE, type = 1))
        key <- findInterval(lag, br, rightmost.closed = TRUE, all.inside = TRUE)
    }
    data.frame(lag = as.vector(tapply(lag, key, mean)),
               v = as.vector(tapply(pairs$v, key, mean)),
               n = as.vector(tapply(lag, key, length)))
}

# Locally weighted smooth of v against the lag, without robustness
# iterations: v is skewed (a scaled chi-square on 1 degree of freedom under
# normality), and the robust fit would follow its median instead of its
# mean. Beyond 20000 pairs it is
# fitted to an evenly spaced subset of the pairs in lag order, which keeps
# it fast and the same from run to run.
semivariogram_smooth <- function(pairs) {
    if (length(unique(pairs$lag)) < 2L)
        return(data.frame(lag = numeric(), v = numeric()))
    keep <- if (nrow(pairs) > 20000L)
        unique(round(seq(1, nrow(pairs), length.out = 20000L))) else seq_len(nrow(pairs))
    s <- stats::lowess(pairs$lag[keep], pairs$v[keep], iter = 0L)
    data.frame(lag = s$x, v = s$y)[!duplicated(s$x), , drop = FALSE]
}

print.gee_semivariogram <- function(x, digits = 3L, ...) {
    cat(sprintf("Semivariogram of the standardized Pearson residuals against %s\n",
                x$time))
    cat(sprintf("%d pairs within %d clusters; total variance %s\n\n",
                nrow(x$pairs), x$n.clusters, format(x$variance, digits = digits)))
    b <- x$binned
    b$lag <- signif(b$lag, digits)
    b$v <- signif(b$v, digits)
    b$correlation <- signif(1 - x$binned$v / x$variance, digits)
    print(b, row.names = FALSE)
    if (!is.null(x$fitted))
        cat(sprintf("\nUnder the fit's exponential working correlation: 1 - rho^lag, rho = %s\n",
                    format(attr(x$fitted, "rho"), digits = digits)))
    invisible(x)
}

plot.gee_semivariogram <- function(x, points = nrow(x$pairs) <= 5000L,
                                   main = "Semivariogram of residuals", ...) {
    # the cloud of pairs is long-tailed: the axis reaches its 99th percentile
    top <- if (points) stats::quantile(x$pairs$v, 0.99, names = FALSE) else 0
    yr <- c(0, 1.15 * max(x$variance, x$binned$v, x$smooth$v, x$fitted$v, top, na.rm = TRUE))
    graphics::plot(x$binned$lag, x$binned$v, type = "n", ylim = yr,
                   xlim = range(x$pairs$lag), xlab = sprintf("Lag (%s)", x$time),
                   ylab = "Half squared difference", main = main, ...)
    if (points)
        graphics::points(x$pairs$lag, x$pairs$v, pch = ".", col = "grey60", cex = 2)
    graphics::points(x$binned$lag, x$binned$v, pch = 19)
    if (nrow(x$smooth))
        graphics::lines(x$smooth$lag, x$smooth$v, col = "#c0392b", lwd = 2)
    graphics::abline(h = x$variance, lty = 2)
    fitted <- !is.null(x$fitted)
    if (fitted)
        graphics::lines(x$fitted$lag, x$fitted$v, col = "#1f5fa8", lwd = 2)
    graphics::legend("top", legend = c("mean by lag", "smooth", "total variance",
                                       if (fitted) "fitted exponential"),
                     pch = c(19, NA, NA, if (fitted) NA), lty = c(NA, 1, 2, if (fitted) 1),
                     lwd = c(NA, 2, 1, if (fitted) 2),
                     col = c("black", "#c0392b", "black", if (fitted) "#1f5fa8"), bty = "n",
                     cex = 0.8, horiz = TRUE)
    invisible(x[c("pairs", "binned", "smooth", "variance")])
}
