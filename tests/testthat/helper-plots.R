# Fixtures and reference computations for the diagnostic displays.

# Balanced panel: k clusters observed at waves 1..waves, a cluster effect
# (exchangeable part) plus an autoregressive error, so the correlation decays
# with the lag.
pl_balanced <- function(k = 36L, waves = 5L, seed = 1406L) {
    set.seed(seed)
    d <- data.frame(id = rep(seq_len(k), each = waves), time = rep(seq_len(waves), k))
    e <- as.vector(apply(matrix(rnorm(k * (waves + 20L)), k), 1L, function(z)
        as.vector(stats::filter(z, 0.7, "recursive"))[-(1:20)]))
    d$x <- rnorm(nrow(d))
    d$y <- 1 + 0.5 * d$x + 0.2 * d$time + rep(rnorm(k, sd = 0.6), each = waves) + e
    d$count <- rpois(nrow(d), exp(0.3 + 0.3 * d$x + rep(rnorm(k, sd = 0.4), each = waves)))
    d
}

# The Pearson residuals of a fit laid out one cluster per row, one position
# per column (NA where a cluster is shorter), built by a loop over the rows.
pl_wide <- function(fit) {
    r <- residuals(fit, type = "pearson")
    id <- fit$id
    ids <- unique(id)
    out <- matrix(NA_real_, length(ids), max(table(id)))
    for (i in seq_along(ids)) {
        rows <- which(id == ids[i])
        out[i, seq_along(rows)] <- r[rows]
    }
    out
}

# Semivariogram by loops: every pair of rows within a cluster, and the mean
# half squared difference over every pair of rows in different clusters.
pl_variogram_loop <- function(r, time, id) {
    lag <- v <- numeric()
    between <- 0
    nb <- 0
    n <- length(r)
    for (a in seq_len(n - 1L)) for (b in (a + 1L):n) {
        h <- (r[a] - r[b])^2 / 2
        if (id[a] == id[b]) {
            lag <- c(lag, abs(time[a] - time[b]))
            v <- c(v, h)
        } else {
            between <- between + h
            nb <- nb + 1
        }
    }
    list(lag = lag, v = v, variance = between / nb)
}

# Draw to a file device and return what the expression returns.
pl_draw <- function(expr, width = 7, height = 7) {
    path <- tempfile(fileext = ".pdf")
    grDevices::pdf(path, width = width, height = height)
    on.exit({ grDevices::dev.off(); unlink(path) })
    value <- withVisible(expr)
    list(value = value$value, visible = value$visible)
}

# Growth curves fitted by a straight line, compared across the default
# structures: the lag structures' moment estimates are no correlation
# matrices, and the stationary one has the smallest QIC of all.
pl_growth_comparison <- function() {
    set.seed(4)
    k <- 40
    d <- data.frame(id = rep(1:k, each = 8), time = rep(1:8, k))
    slope <- rep(rnorm(k, 1, 0.4), each = 8)
    d$g <- rep(rbinom(k, 1, 0.5), each = 8)
    d$y <- 5 + slope * d$time + 0.08 * d$time^2 * (1 + d$g) + rep(rnorm(k), each = 8) +
        rnorm(k * 8, sd = 0.5)
    suppressWarnings(compare_structures(gee(y ~ time + g, id = id, data = d),
                                        progress = FALSE))
}

# The data of the residuals panel, as plot() draws it.
panel_data_of <- function(fit)
    pl_draw(plot(fit, which = "residuals"))$value$residuals
