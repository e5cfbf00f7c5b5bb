# QIC of categorical fits (Pan 2001), from the multinomial quasi-likelihood
# under independence
#   Q = sum_j w_j log pi_{j, y_j},
# with Omega_I the multinomial information
#   Omega_I = sum_j w_j sum_c (d pi_jc / d theta)(d pi_jc / d theta)' / pi_jc,
# CIC = trace(Omega_I V_R), QIC = -2 Q + 2 CIC, QICu = -2 Q + 2 p; the scale is 1.

# QIC's values of a categorical fit (the scale is 1 whatever QIC() passes).
qic_values.gee_categorical <- function(fit, phi) {
    shape <- categorical_shape(fit)
    w <- fit$prior.weights
    prob <- fit$fitted.values
    yi <- as.integer(fit$y)
    keep <- w > 0
    q <- sum(w[keep] * log(prob[cbind(which(keep), yi[keep])]))
    d <- categorical_design(fit)
    grads <- categorical_probs(fit, d$X, d$offset, gradient = TRUE)$gradient
    P <- length(fit$coefficients)
    omega <- matrix(0, P, P)
    for (c in seq_len(shape$C)) {
        s <- ifelse(keep, w / prob[, c], 0)
        omega <- omega + crossprod(grads[[c]], grads[[c]] * s)
    }
    cic <- sum(omega * fit$robust.cov)
    c(QIC = -2 * q + 2 * cic, QICu = -2 * q + 2 * P, CIC = cic,
      QuasiLik = q, Parameters = P)
}
