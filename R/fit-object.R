# The pieces of the fit object that every source builds the same way.

# The estimates every fit holds, in-memory or over shards: coefficients,
# both covariances, the scale and the working correlation with its settings.
fit_estimates <- function(eng, coefnames, opt) {
    dn <- list(coefnames, coefnames)
    list(coefficients = stats::setNames(eng$coefficients, coefnames),
         naive.cov = `dimnames<-`(eng$naive_cov, dn),
         robust.cov = `dimnames<-`(eng$robust_cov, dn),
         scale = eng$phi,
         scale.fixed = !is.null(opt$scale),
         working.correlation = eng$work_corr,
         corstr = opt$corstr,
         M = opt$M,
         moments = opt$moments)
}
