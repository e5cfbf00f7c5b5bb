# The moment estimators of the working correlation and the scale, as the
# compiled engine computes them (mirrored here, indexed by wave), and the
# pairwise estimator of the general engine.

# The working correlation (T x T, by wave) from the moment sums of a pass
# over every cluster, and the moment estimate of the scale.
#
# "pooled" and "cluster" are the moment estimators of the compiled engine,
# indexed by wave: with K clusters, K_2 of them with more than one row, and
# c = K / (K_2 sum_i e_i'e_i / n_i), R[j, k] = c sum_i e_ij e_ik (unstructured,
# nonstationary within the band), rho_d = c sum_i (mean lag-d product of
# cluster i) (stationary, autoregressive), and the exchangeable alpha
#   pooled:  sum of pair products / (phi (ordered pairs - 2 p)),
#            phi = sum e'e / (N - p)
#   cluster: (sum_i pair mean_i / sum_i e_i'e_i / n_i) K / K_2.
# The common divisor K_2 counts every cluster with two rows, whether or not
# it has the waves j and k.
# "pairwise": every correlation is the mean product over the pairs observed
# for it, divided by phi = sum e'e / (N - p): a missed visit or a small
# cluster lowers only the count of the pairs it lacks.
working_corr_from_moments <- function(sums, model) {
    T_ <- model$n_waves
    p <- model$n_coef
    K <- sums$n_clusters
    N <- sums$n_obs
    phi <- if (model$moments == "cluster") sums$sum_sq_per_size / K
           else sums$sum_sq / (N - p)
    pairwise <- model$moments == "pairwise"
    pooled_scale <- K / (sums$n_multi * sums$sum_sq_per_size)
    if (!is.null(sums$lag_pairs))
        check_lags_observed(sums$lag_pairs, model)
    R <- switch(model$corstr,
        independence = diag(T_),
        fixed = model$corr.matrix,
        exchangeable = {
            alpha <- if (pairwise) (sums$pair_sum / sums$pair_count) / phi
                     else if (model$moments == "cluster")
                         (sums$pair_mean_sum / sums$sum_sq_per_size) * (K / sums$n_multi)
                     else sums$pair_sum / ((sums$sum_sq / (N - p)) * (sums$pair_count - 2 * p))
            R <- matrix(alpha, T_, T_)
            diag(R) <- 1
            R
        },
        unstructured = , nonstationary = {
            R <- if (pairwise) ifelse(sums$wave_count > 0,
                                      sums$wave_prod / pmax(sums$wave_count, 1), 0) / phi
                 else sums$wave_prod * pooled_scale
            if (model$corstr == "nonstationary")
                R[abs(row(R) - col(R)) > model$M] <- 0
            diag(R) <- 1
            R
        },
        pattern = pattern_corr(sums, model),
        stationary = , autoregressive = {
            M <- model$M
            rho <- if (pairwise) ifelse(sums$lag_pairs > 0,
                                        sums$lag_prod / pmax(sums$lag_pairs, 1), 0) / phi
                   else sums$lag_mean_sum * pooled_scale
            rho[1L] <- 1
            lags <- numeric(T_)
            used <- min(M, T_ - 1L)
            lags[seq_len(used + 1L)] <- rho[seq_len(used + 1L)]
            if (model$corstr == "autoregressive" && T_ > M + 1L)
                lags <- yule_walker_extend(rho, M, T_)
            stats::toeplitz(lags)
        },
        stop(sprintf("unknown structure '%s'", model$corstr), call. = FALSE))
    list(R = R, scale = phi)
}

# The working correlation of corstr = "pattern" (T x T): the user's integer
# matrix P maps the pair of waves (j, k) to parameter P[j, k] (0: correlation
# 0), and each parameter is the pooled moment of its pairs,
#     alpha_a = sum_{pairs with P[w_j, w_k] = a} e~_j e~_k / (phi * their number),
# phi = sum e~^2 / (N - p), whatever the `moments` option (the pairs of a
# parameter are counted where they are observed). The estimates ride on R
# as its attribute "parameters" (alpha1, alpha2, ...).
pattern_corr <- function(sums, model) {
    T_ <- model$n_waves
    P <- model$assoc_options$pattern[seq_len(T_), seq_len(T_), drop = FALSE]
    n_par <- max(0L, model$assoc_options$n_parameters)
    off <- row(P) != col(P)
    fixed <- model$assoc_options$fixed
    alpha <- if (!is.null(fixed)) unname(fixed[paste0("alpha", seq_len(n_par))]) else {
        phi <- sums$sum_sq / (sums$n_obs - model$n_coef)
        prod <- vapply(seq_len(n_par), function(a) sum(sums$wave_prod[off & P == a]), 0)
        count <- vapply(seq_len(n_par), function(a) sum(sums$wave_count[off & P == a]), 0)
        if (any(count == 0))
            gee_stop(sprintf("argument 'pattern': no cluster has a pair of waves for parameter %d, so it cannot be estimated; the waves of the data span 1 to %d",
                             which(count == 0)[1L], T_))
        prod / (phi * count)
    }
    R <- matrix(0, T_, T_)
    R[off & P > 0] <- alpha[P[off & P > 0]]
    diag(R) <- 1
    attr(R, "parameters") <- stats::setNames(alpha, paste0("alpha", seq_len(n_par)))
    R
}

# Lags 0..T-1 of an autoregressive process of order M with lags 1..M equal
# to rho[2..M+1]: the coefficients a solve the Yule-Walker equations
# Toeplitz(rho_0..rho_{M-1}) a = (rho_1..rho_M), and rho_j = sum_t a_t rho_{j-t}
# beyond M.
yule_walker_extend <- function(rho, M, T_) {
    a <- solve(stats::toeplitz(rho[seq_len(M)]), rho[1L + seq_len(M)])
    out <- numeric(T_)
    out[seq_len(M + 1L)] <- rho[seq_len(M + 1L)]
    for (j in (M + 1L):(T_ - 1L))
        out[j + 1L] <- sum(a * out[j + 1L - seq_len(M)])
    out
}

# The lag structures estimate the correlation at lags 1..M from the pairs of
# rows at each lag. A lag that no pair of rows has would be estimated as 0
# by construction, whatever the data: a stop, saying what the lags are read
# from. Waves that hold visit times (weeks 0, 2, 4, 6, 11) are the usual
# cause.
check_lags_observed <- function(lag_pairs, model) {
    M <- model$M
    absent <- which(lag_pairs[1L + seq_len(M)] == 0)
    if (!length(absent))
        return(invisible())
    unit <- if (isTRUE(model$has_waves)) "wave" else "position"
    apart <- function(d) sprintf("%s %s%s", paste(d, collapse = ", "), unit,
                                 if (length(d) == 1L && d[1L] == 1L) "" else "s")
    head <- sprintf("corstr = \"%s\" with M = %d estimates the correlation of rows %s apart, but no cluster has two rows %s apart, so that correlation would be 0 by construction, not an estimate",
                    model$corstr, M,
                    if (M == 1L) apart(1L) else sprintf("1 to %s", apart(M)), apart(absent))
    advice <- if (isTRUE(model$has_waves))
        "'waves' are visit indices (1, 2, 3, ...), not times: for visit times such as weeks 0, 2, 4, 6, 11 give waves = as.integer(factor(week)); for visits at irregular times use a structure that does not read the time between visits, such as \"exchangeable\" or \"unstructured\""
    else if (absent[1L] - 1L > structure_fact(model$corstr, "low_m"))
        sprintf("use M = %d or less, or a structure such as \"exchangeable\"", absent[1L] - 1L)
    else if (absent[1L] - 1L == structure_fact(model$corstr, "low_m"))
        sprintf("use M = %d, or a structure such as \"exchangeable\"", absent[1L] - 1L)
    else
        "the clusters have a single row each; use \"independence\""
    gee_stop(sprintf("%s: %s", head, advice))
}

