# A generated campaign of hostile calls, through gee() and through the
# registered routine directly (every array sized by the caller from the same
# run rule the engine applies, every value free to be hostile). Each call must
# either return or stop with an R error whose message is one of the messages
# the package means to give; nothing may crash, hang or write outside an
# argument array (the .C guard bytes are checked, options(CBoundsCheck)).
#
# Case i of a campaign with seed s has a seed of its own (hostile_case_seed),
# so a campaign is reproducible case by case and a single case can be rerun
# alone:
#   hostile_run(hostile_case(i, s))

# ---- run rule of the engine, replicated to size the raw arrays -------------

# Run key of an identifier: truncated toward zero when that fits a 32-bit
# signed integer, otherwise (and for NaN) the smallest 32-bit integer.
hostile_run_key <- function(v) {
    if (is.nan(v) || is.na(v))
        return(-2147483648)
    t <- trunc(v)
    if (t < -2147483648 || t > 2147483647)
        return(-2147483648)
    t
}

# Sizes of the clusters, in order, by the run rule: a row continues the run
# when its identifier equals the run's key; NaN never does.
hostile_cluster_sizes <- function(id) {
    n <- length(id)
    if (n == 0L)
        return(integer())
    sizes <- integer(n)
    k <- 1L
    sizes[1L] <- 1L
    key <- hostile_run_key(id[1L])
    for (i in seq_len(n)[-1L]) {
        if (!is.na(id[i]) && id[i] == key) {
            sizes[k] <- sizes[k] + 1L
        } else {
            k <- k + 1L
            sizes[k] <- 1L
            key <- hostile_run_key(id[i])
        }
    }
    sizes[seq_len(k)]
}

# ---- value pools -----------------------------------------------------------

.hostile_int_max <- .Machine$integer.max
hostile_pick <- function(x) x[[sample.int(length(x), 1L)]]
hostile_chance <- function(p) stats::runif(1L) < p

# Cluster sizes adding up to about n; sometimes one cluster, all singletons or
# a cluster of 31 rows (one more than the lag structures allow).
hostile_sizes <- function(n, shape) {
    switch(shape,
           one = n,
           singletons = rep(1L, n),
           big31 = c(31L, sample(1:4, max(1L, n %/% 3L), replace = TRUE)),
           mixed = {
               s <- integer()
               while (sum(s) < n) s <- c(s, sample(1:8, 1L))
               s
           })
}

# ---- raw .C cases ----------------------------------------------------------

hostile_raw_ids <- function(sizes) {
    id <- rep(seq_along(sizes), sizes) * hostile_pick(list(1, 1, 7, -3, 1e6))
    n <- length(id)
    mode <- hostile_pick(c("plain", "plain", "nan", "inf", "huge", "above31",
                           "int_edges", "fraction", "recurring", "negative"))
    hits <- sample.int(n, max(1L, n %/% 4L), replace = TRUE)
    id[hits] <- switch(mode,
                       plain = id[hits],
                       nan = NaN,
                       inf = sample(c(Inf, -Inf), length(hits), replace = TRUE),
                       huge = sample(c(1e300, -1e300, 1.797e308), length(hits), replace = TRUE),
                       above31 = sample(c(2^31, 3e9, 2^32 + 1, 2^53), length(hits), replace = TRUE),
                       int_edges = sample(c(2^31 - 1, -2^31, -2^31 - 1, -2^31 + 0.5),
                                          length(hits), replace = TRUE),
                       fraction = id[hits] + sample(c(0.5, -0.5, 0.25), length(hits), replace = TRUE),
                       recurring = sample(id, length(hits), replace = TRUE),
                       negative = -id[hits])
    list(id = id, mode = mode)
}

hostile_raw_case <- function() {
    shape <- hostile_pick(c("mixed", "mixed", "mixed", "one", "singletons", "big31"))
    n_target <- hostile_pick(list(1L, 2L, 3L, sample(4:40, 1L), sample(4:40, 1L),
                                  sample(41:160, 1L)))
    sizes <- hostile_sizes(n_target, shape)
    ids <- hostile_raw_ids(sizes)
    id <- ids$id
    n <- length(id)
    p <- sample.int(4L, 1L)
    if (n == 1L && hostile_chance(0.2))
        p <- 1L

    codes <- c(sample.int(6L, 1L), sample.int(4L, 1L), sample.int(7L, 1L))
    if (hostile_chance(0.12))
        codes[sample.int(3L, 1L)] <- hostile_pick(list(0L, -1L, 7L, 8L, 100L, .hostile_int_max,
                                                       -.hostile_int_max, NA_integer_))
    link <- codes[1L]
    variance <- codes[2L]

    x <- matrix(stats::rnorm(n * p), n, p)
    x[, 1L] <- 1
    x_mode <- hostile_pick(c("plain", "plain", "plain", "constant", "collinear", "zero",
                             "nonfinite", "huge", "tiny"))
    if (p >= 2L) {
        x[, 2L] <- switch(x_mode, constant = 3, collinear = 2 * x[, 1L], zero = 0,
                          x[, 2L])
    } else if (x_mode == "zero") {
        x[, 1L] <- 0
    }
    if (x_mode == "nonfinite")
        x[sample.int(n * p, 1L)] <- hostile_pick(list(NaN, Inf, -Inf, NA))
    if (x_mode == "huge")
        x[sample.int(n * p, 1L)] <- hostile_pick(list(1e300, -1e300, 1e154))
    if (x_mode == "tiny")
        x <- x * 1e-300

    trials_mode <- hostile_pick(c("one", "one", "counts", "zero", "negative", "nonfinite",
                                  "huge"))
    trials <- switch(trials_mode,
                     one = rep(1, n),
                     counts = as.double(sample.int(10L, n, replace = TRUE)),
                     zero = replace(rep(1, n), sample.int(n, 1L), 0),
                     negative = replace(rep(2, n), sample.int(n, 1L), -3),
                     nonfinite = replace(rep(1, n), sample.int(n, 1L), hostile_pick(list(NaN, Inf))),
                     huge = rep(1e300, n))

    mu_ok <- switch(as.character(variance), "1" = stats::rnorm(n),
                    "2" = stats::rpois(n, 2), "3" = stats::rbinom(n, pmax(1, pmin(10, round(abs(trials)))),
                                                               0.4),
                    "4" = stats::rgamma(n, 2), stats::rnorm(n))
    mu_ok[!is.finite(mu_ok)] <- 0
    y_mode <- hostile_pick(c("in_range", "in_range", "in_range", "out_of_range", "nonfinite",
                             "huge", "all_zero", "all_one", "constant"))
    y <- switch(y_mode,
                in_range = as.double(mu_ok),
                out_of_range = -abs(mu_ok) - 1 + (if (hostile_chance(0.5)) 2 * (abs(mu_ok) + 12) else 0),
                nonfinite = replace(as.double(mu_ok), sample.int(n, 1L), hostile_pick(list(NaN, Inf, -Inf, NA))),
                huge = replace(as.double(mu_ok), sample.int(n, 1L), hostile_pick(list(1e300, -1e300))),
                all_zero = rep(0, n), all_one = rep(1, n), constant = rep(5, n))

    offset <- switch(hostile_pick(c("zero", "zero", "zero", "random", "nonfinite", "huge")),
                     zero = rep(0, n), random = stats::runif(n, -1, 1),
                     nonfinite = replace(rep(0, n), sample.int(n, 1L), hostile_pick(list(NaN, Inf, -Inf))),
                     huge = rep(hostile_pick(list(700, -700, 1e300)), n))

    sizes_by_rule <- hostile_cluster_sizes(id)
    v <- max(sizes_by_rule)
    m_dep <- if (hostile_chance(0.75)) sample(0:3, 1L) else
        hostile_pick(list(v - 1L, v, v + 1L, -1L, -5L, 1000000L, .hostile_int_max,
                          -.hostile_int_max, NA_integer_))

    beta <- switch(hostile_pick(c("zero", "zero", "small", "small", "nonfinite", "huge")),
                   zero = rep(0, p), small = stats::rnorm(p, sd = 0.2),
                   nonfinite = replace(rep(0, p), sample.int(p, 1L), hostile_pick(list(NaN, Inf, -Inf))),
                   huge = rep(hostile_pick(list(1e300, -1e300, 50)), p))

    tol <- if (hostile_chance(0.8)) hostile_pick(list(1e-6, 1e-3, 1e-10)) else
        hostile_pick(list(0, -1, NaN, Inf, -Inf, 1e-300, NA_real_))
    maxit <- if (hostile_chance(0.8)) sample(1:30, 1L) else
        hostile_pick(list(0L, -5L, -.hostile_int_max, NA_integer_, 1000000L, .hostile_int_max))

    corr_mode <- hostile_pick(c("identity", "exch", "random_pd", "ones", "not_pd", "nonfinite",
                                "asymmetric"))
    work_corr <- switch(corr_mode,
                        identity = diag(v),
                        exch = { r <- matrix(0.3, v, v); diag(r) <- 1; r },
                        random_pd = { a <- matrix(stats::rnorm(v * v), v, v)
                                      s <- crossprod(a) + diag(v); stats::cov2cor(s) },
                        ones = matrix(1, v, v),
                        not_pd = { r <- matrix(-0.9, v, v); diag(r) <- 1; r },
                        nonfinite = replace(diag(v), sample.int(v * v, 1L), hostile_pick(list(NaN, Inf))),
                        asymmetric = { r <- diag(v); r[upper.tri(r)] <- 0.5; r })

    quiet <- if (hostile_chance(0.06) && !is.na(maxit) && maxit <= 30L) 0L else
        hostile_pick(list(1L, 1L, 1L, -1L, 7L))
    fix_scale <- if (hostile_chance(0.2)) hostile_pick(list(1L, -2L)) else 0L
    phi <- hostile_pick(list(1, 1, 2.5, 0, -1, NaN, Inf))
    moment_mode <- hostile_pick(list(0L, 0L, 1L, 5L))
    # A few calls with no rows or no columns: refused before anything is read.
    if (hostile_chance(0.01)) {
        if (hostile_chance(0.5)) {
            x <- matrix(0, 0L, p); y <- id <- trials <- offset <- double()
            sizes_by_rule <- integer()
        } else {
            x <- matrix(0, n, 0L); beta <- double()
        }
    }
    list(layer = "raw", x = x, y = y, id = id, trials = trials, offset = offset,
         codes = as.integer(codes), m_dep = as.integer(m_dep), beta = beta,
         work_corr = work_corr, tol = tol, maxit = as.integer(maxit), quiet = as.integer(quiet),
         fix_scale = as.integer(fix_scale), phi = phi, moment_mode = as.integer(moment_mode),
         cluster_sizes = sizes_by_rule,
         tags = c(id = ids$mode, x = x_mode, y = y_mode, trials = trials_mode, corr = corr_mode))
}

# The call through raw_cgee() (helper-engine.R) with every array of exactly
# the length the engine reads or writes: cluster_scores K x p, work_corr V x V.
hostile_call_raw <- function(case) {
    k <- length(case$cluster_sizes)
    v <- if (k) max(case$cluster_sizes) else 0L
    raw_cgee(case$x, case$y, case$id, trials = case$trials, offset = case$offset,
             codes = case$codes, m_dep = case$m_dep, beta = case$beta,
             work_corr = as.double(case$work_corr)[seq_len(v * v)], tol = case$tol,
             maxit = case$maxit, quiet = case$quiet, fix_scale = case$fix_scale,
             phi = case$phi, moment_mode = case$moment_mode, n_clusters = k, v = v)
}

# What must hold of a call that returned; NULL when it does, else the fault.
hostile_check_raw <- function(case, out) {
    v <- max(case$cluster_sizes)
    limit <- case$maxit
    if (!(out$status %in% c(0L, 104L)))
        return(sprintf("status %d", out$status))
    if (out$max_cluster_size != v)
        return(sprintf("max_cluster_size %d, run rule gives %d", out$max_cluster_size, v))
    if (out$iterations < 1L || (!is.na(limit) && limit >= 1L && out$iterations > limit))
        return(sprintf("iterations %d with limit %d", out$iterations, limit))
    if ((out$status == 0L) != (!is.na(limit) && out$iterations < limit))
        return(sprintf("status %d after %d iterations with limit %d", out$status,
                       out$iterations, limit))
    NULL
}

# ---- front-end cases -------------------------------------------------------

hostile_family <- function(unsupported_family) {
    supported <- list(
        list(quote(gaussian()), "gaussian"), list(quote(gaussian(link = "log")), "gaussian"),
        list(quote(poisson()), "poisson"), list(quote(poisson(link = "identity")), "poisson"),
        list(quote(binomial()), "binomial"), list(quote(binomial(link = "probit")), "binomial"),
        list(quote(binomial(link = "cloglog")), "binomial"),
        list(quote(binomial(link = "log")), "binomial"),
        list(quote(quasibinomial()), "binomial"), list(quote(quasipoisson()), "poisson"),
        list(quote(Gamma()), "Gamma"), list(quote(Gamma(link = "log")), "Gamma"),
        list(quote(quasi(variance = "mu^2", link = "log")), "Gamma"), list("gaussian", "gaussian"))
    unsupported <- list(
        list(quote(poisson(link = "sqrt")), "poisson"),
        list(quote(binomial(link = "cauchit")), "binomial"),
        list(quote(inverse.gaussian()), "Gamma"), list("nonesuch", "gaussian"))
    hostile_pick(if (unsupported_family) unsupported else supported)
}

hostile_frontend_case <- function() {
    # How hostile this call is: a share of the calls is mostly clean so that
    # fits return and their results can be checked.
    level <- hostile_pick(list(0.15, 0.5, 1))
    odd <- function(p) hostile_chance(p * level)
    shape <- hostile_pick(c("mixed", "mixed", "mixed", "one", "singletons", "big31"))
    sizes <- hostile_sizes(sample(c(2L, 3L, 6L, 20L, 40L, 80L), 1L), shape)
    n <- sum(sizes)
    id <- rep(seq_along(sizes), sizes)
    fam <- hostile_family(odd(0.15))
    x1 <- stats::rnorm(n)
    x2 <- factor(sample(c("a", "b", "c"), n, replace = TRUE))
    y <- switch(fam[[2L]],
                gaussian = 1 + 0.5 * x1 + stats::rnorm(n),
                poisson = stats::rpois(n, exp(0.3 + 0.3 * x1)),
                binomial = stats::rbinom(n, 1, stats::plogis(0.2 + 0.5 * x1)),
                Gamma = stats::rgamma(n, 3, 3 / exp(0.2 + 0.2 * x1)))
    d <- data.frame(id = id, y = y, x1 = x1, x2 = x2, xc = 2, xl = 3 * x1 - 1,
                    w = 1, off = 0)

    id_mode <- if (odd(0.6)) hostile_pick(c("nan", "inf", "huge", "above31", "character",
                                            "factor", "recurring", "fraction")) else "plain"
    hits <- sample.int(n, max(1L, n %/% 5L))
    d$id <- switch(id_mode,
                   plain = d$id,
                   nan = replace(d$id, hits, NaN),
                   inf = replace(d$id, hits, Inf),
                   huge = d$id * 1e300,
                   above31 = d$id + 3e9,
                   character = paste0("s", d$id),
                   factor = factor(d$id, levels = rev(unique(d$id))),
                   recurring = d$id %% 3,
                   fraction = d$id / 7)

    y_mode <- if (odd(0.4)) hostile_pick(c("out_of_range", "nonfinite", "constant", "zero")) else
        "plain"
    d$y <- switch(y_mode,
                  plain = d$y,
                  out_of_range = replace(d$y, hits, hostile_pick(list(-1, 2, 1.5, -0.5))),
                  nonfinite = replace(d$y, hits[1L], hostile_pick(list(NaN, Inf, -Inf, NA))),
                  constant = rep(hostile_pick(list(0, 1, 3)), n),
                  zero = replace(d$y, hits, 0))

    formula <- if (odd(0.4))
        hostile_pick(list(y ~ x1 + xc, y ~ x1 + xl, y ~ 0 + xc, y ~ 1))
    else
        hostile_pick(list(y ~ x1, y ~ x1 + x2, y ~ x1 + offset(off)))

    args <- list(formula = formula, id = quote(id), data = d, family = fam[[1L]])

    corstr <- if (odd(0.2))
        hostile_pick(list("banana", "", NA_character_, 3, c("exch", "ind")))
    else
        hostile_pick(list("independence", "exchangeable", "autoregressive", "AR-M",
                          "stationary", "nonstationary", "unstructured", "fixed", "exch"))
    args$corstr <- corstr
    if (hostile_chance(0.5))
        args$M <- if (odd(0.6))
            hostile_pick(list(max(sizes) - 1, max(sizes), max(sizes) + 1, -1, 1.5, NA, 1e10, Inf))
        else
            hostile_pick(list(0, 1, 1, 2))
    if (identical(corstr, "fixed") || odd(0.1)) {
        v <- max(sizes)
        exch <- function(rho) { r <- matrix(rho, v, v); diag(r) <- 1; r }
        args$corr.matrix <- if (odd(0.8))
            hostile_pick(list(diag(max(1L, v - 1L)), matrix(1, v, v), exch(-0.9),
                              { r <- diag(v); r[1L] <- NaN; r }, 1:4))
        else
            hostile_pick(list(diag(v), diag(v + 2), exch(0.4)))
    }
    if (odd(0.3))
        args$control <- hostile_pick(list(
            list(tol = NaN), list(tol = -1), list(tol = 0), list(tol = 1e-300, maxit = 1e9),
            list(maxit = 1), list(maxit = -3), list(maxit = 0), list(maxit = 2.5),
            list(maxit = 1e12), list(tol = 1e-12, maxit = 200), list(trace = NA)))
    if (odd(0.15))
        args$scale <- hostile_pick(list(1, 2, 0, -1, NaN, Inf, "a"))
    if (fam[[2L]] == "binomial" && hostile_chance(0.3)) {
        d$w <- as.double(sample.int(6L, n, replace = TRUE))
        if (odd(0.5))
            d$w[hits[1L]] <- hostile_pick(list(0, -2, Inf))
        d$y <- pmin(round(d$y * d$w), d$w)
        args$formula <- stats::update(formula, cbind(y, w - y) ~ .)
    } else if (odd(0.1)) {
        d$w <- hostile_pick(list(2, 0, -1))
        args$weights <- quote(w)
    }
    args$data <- d
    if (odd(0.2))
        args$start <- hostile_pick(list(0, c(0, 0), c(NaN, 0), c(1e300, 0), c(50, -50)))
    if (hostile_chance(0.1))
        args$group.clusters <- if (odd(0.5)) hostile_pick(list(NA, "yes")) else TRUE
    if (odd(0.1))
        args$na.action <- quote(na.fail)
    if (hostile_chance(0.1))
        args$moments <- if (odd(0.5)) "nope" else "cluster"
    list(layer = "frontend", args = args,
         tags = c(id = id_mode, y = y_mode, shape = shape, family = deparse(fam[[1L]])))
}

# What must hold of a fit that returned; NULL when it does, else the fault.
hostile_check_fit <- function(case, fit) {
    if (!inherits(fit, "gee"))
        return("not a gee object")
    p <- length(fit$coefficients)
    k <- fit$n.clusters
    v <- fit$max.cluster.size
    n <- length(fit$fitted.values)
    frame <- stats::model.frame(fit)
    if (p < 1L || !identical(dim(fit$naive.cov), c(p, p)) ||
        !identical(dim(fit$robust.cov), c(p, p)) || !identical(dim(fit$information), c(p, p)))
        return("covariance shapes")
    if (!identical(dim(fit$cluster.scores), c(k, p)))
        return("cluster score shape")
    if (!identical(dim(fit$working.correlation), c(v, v)))
        return("working correlation shape")
    if (n != nrow(frame) || sum(fit$cluster.sizes) != n || length(fit$cluster.sizes) != k ||
        max(fit$cluster.sizes) != v)
        return("cluster sizes")
    if (!fit$converged && fit$iter < fit$control$maxit)
        return("not converged before the limit")
    NULL
}

# ---- messages --------------------------------------------------------------

`%s%` <- function(a, b) paste0(a, b)

# Every message a hostile call may end with, by class. A message outside this
# table is a fault: an error the package did not mean to give (a failure of
# some internal step, or an unhelpful message from a function it calls).
.hostile_message_classes <- local({
    q <- function(s) gsub("([][{}()+*^$|\\\\?.])", "\\\\\\1", s)
    fe <- function(s) paste0("^", s, "$")
    list(
        "engine: rows or columns" = fe(q("Cgee: n_obs = ") %s% "-?[0-9]+" %s% q(" and n_coef = ") %s%
                                       "-?[0-9]+" %s% q("; both must be at least 1")),
        "engine: unknown code" = fe(paste0("(", paste(q(c("unknown link", "unknown corstr",
                                                          "Cgee: unknown link. Dies.",
                                                          "Cgee: unknown var_mean_rel. Dies.",
                                                          "corstruct not implemented.")),
                                                      collapse = "|"), ")")),
        "engine: order M" = fe(q("Cgee: m_dep = ") %s% "-?[0-9]+" %s%
                               q(" is not a valid order for the ") %s%
                               "(stationary|non-stationary|autoregressive)" %s%
                               q(" working correlation; it must be at least ") %s% "[01]"),
        "engine: M-dependence" = fe(q("cgee: M-dependence, M=") %s% "-?[0-9]+" %s%
                                    q(", but clustsize=") %s% "[0-9]+" %s%
                                    q("\nfatal error for this model")),
        "engine: cluster too large for lags" = fe(q("ZK_GEE_covlag: arg has > MAX_COVLAG rows")),
        "engine: diverging" = fe(paste0("(", paste(q(c(
            "Cgee: error: logistic model for probability has fitted value very close to 1.\nestimates diverging; iteration terminated.",
            "Cgee: estimates diverging; iteration terminated",
            "Cgee: error: cloglog model for probability has fit ted value very close to 1.\nestimates diverging; iteration terminated.")),
            collapse = "|"), ")")),
        "gee: diverging" = paste0("^", q("the binomial fit stopped: "), "(", paste(q(c(
            "Cgee: error: logistic model for probability has fitted value very close to 1.\nestimates diverging; iteration terminated.",
            "Cgee: estimates diverging; iteration terminated",
            "Cgee: error: cloglog model for probability has fit ted value very close to 1.\nestimates diverging; iteration terminated.")),
            collapse = "|"), ")\n(This usually means complete or quasi-complete separation|The fixed working correlation 'corr.matrix' is nearly singular)"),
        "time limit" = fe("reached (elapsed|CPU) time limit"),
        "gee: argument" = "^argument '[A-Za-z.]+'[ :]",
        "gee: model" = fe(paste0("(the model (matrix is rank deficient|matrix has [0-9]+ non-finite value|has [0-9]+ coefficients)",
                                 "|no observations are left).*")),
        "gee: response" = "^the (binomial )?response (of 'formula' )?(has|does not suit|must (be|contain))",
        "gee: lags" = "^corstr = \"[a-z]+\" with M = [0-9]+ estimates the correlation of rows [0-9]",
        "gee: autoregressive correlation" = "^the estimated lag-1 correlation of corstr = \"autoregressive\" is ",
        "gee: start values" = "^the independence fit that gives the default start values failed",
        "gee: engine" = paste0("^", q("gee.control(engine = \"compiled\") cannot fit this model: ")),
        "gee: general engine" = "^gee: the (information matrix|working correlation) (is|at|estimated at)",
        "model frame" = fe(paste0("(", paste(q(c(
            "missing values in object",
            "contrasts can be applied only to factors with 2 or more levels")),
            collapse = "|"), ")")))
})

hostile_message_class <- function(msg) {
    for (cls in names(.hostile_message_classes))
        if (grepl(.hostile_message_classes[[cls]], msg))
            return(cls)
    "UNEXPECTED"
}

# ---- running ---------------------------------------------------------------

# Seeds of different campaigns do not overlap for the first 100003 cases.
hostile_case_seed <- function(i, seed) (seed * 100003 + i) %% .Machine$integer.max

hostile_case <- function(i, seed) {
    set.seed(hostile_case_seed(i, seed))
    layer <- if (stats::runif(1L) < 0.6) "raw" else "frontend"
    case <- if (layer == "raw") hostile_raw_case() else hostile_frontend_case()
    case$index <- i
    case
}

# Runs one case under an elapsed-time limit; returns the outcome, the error
# message and its class, the number of warnings and any fault of a result.
hostile_run <- function(case, time_limit = 2) {
    n_warnings <- 0L
    fault <- NA_character_
    message <- NA_character_
    printed <- NULL
    body <- function() {
        setTimeLimit(elapsed = time_limit, transient = TRUE)
        on.exit(setTimeLimit(elapsed = Inf), add = TRUE)
        if (case$layer == "raw") {
            if (case$quiet == 0L) {
                out <- NULL
                printed <<- utils::capture.output(out <- hostile_call_raw(case))
                out
            } else {
                hostile_call_raw(case)
            }
        } else {
            do.call(gee, case$args)
        }
    }
    result <- tryCatch(
        withCallingHandlers(body(), warning = function(w) {
            n_warnings <<- n_warnings + 1L
            invokeRestart("muffleWarning")
        }),
        error = function(e) e)
    if (inherits(result, "error")) {
        message <- conditionMessage(result)
        outcome <- "error"
        cls <- hostile_message_class(message)
        if (cls == "time limit")
            outcome <- "interrupted"
    } else {
        outcome <- "returned"
        cls <- "returned"
        f <- if (case$layer == "raw") hostile_check_raw(case, result) else
            hostile_check_fit(case, result)
        if (!is.null(f))
            fault <- f
    }
    data.frame(index = case$index, layer = case$layer, outcome = outcome, class = cls,
               message = message, warnings = n_warnings, fault = fault,
               printed_lines = length(printed), stringsAsFactors = FALSE)
}

# The campaign: `calls` cases from `seed`, the .C guard bytes checked.
hostile_campaign <- function(calls, seed, time_limit = 2, progress = FALSE) {
    old <- options(CBoundsCheck = TRUE)
    on.exit(options(old), add = TRUE)
    rows <- vector("list", calls)
    for (i in seq_len(calls)) {
        rows[[i]] <- hostile_run(hostile_case(i, seed), time_limit)
        if (progress && i %% 1000L == 0L)
            message(sprintf("%d calls", i))
    }
    do.call(rbind, rows)
}
