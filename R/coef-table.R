# The coefficient table behind summary(), confint(), tidy(), the insight and
# parameters methods and compare_structures(): estimates, standard errors
# from a covariance V, Wald statistics b / se, two-sided p-values and, for a
# level, intervals b + q_{a} se and b + q_{1-a} se, a = (1 - level) / 2, all
# from the reference with df denominator degrees of freedom (Inf for the
# normal, K - p for t).
coef_table <- function(fit, V, df = Inf, level = NULL) {
    b <- fit$coefficients
    se <- sqrt(diag(V))
    statistic <- b / se
    out <- list(estimate = b, se = se, statistic = statistic,
                p.value = 2 * stats::pt(-abs(statistic), df), df = df)
    if (!is.null(level)) {
        a <- (1 - level) / 2
        q <- stats::qt(c(a, 1 - a), df)
        out$lower <- b + q[1L] * se
        out$upper <- b + q[2L] * se
        out$probabilities <- c(a, 1 - a)
    }
    out
}
