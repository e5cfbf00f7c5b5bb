# emmeans support for categorical fits, with the modes of emmeans' own
# support for MASS::polr (ordinal) and nnet::multinom (nominal).
#
# Ordinal, coefficients theta = (zeta_1..zeta_q, beta):
#   "latent" (default)      the latent variable's mean, x'beta - mean(zeta),
#                           shifted and scaled by 'rescale' (as polr's);
#   "linear.predictor"      zeta_k - x'beta, one per threshold: the factor 'cut';
#   "cum.prob", "exc.prob"  P(Y <= k) and P(Y > k) for each threshold;
#   "prob"                  P(Y = k) for each category (the factor named as the
#                           response);
#   "mean.class"            the expected class number, sum_k k P(Y = k).
# The last four come from the linear predictors through emmeans' own hook for
# cumulative-link models, with delta-method standard errors.
# Nominal, coefficients (beta_2, .., beta_C) stacked by level:
#   "prob" (default)        P(Y = k) for each category (softmax of the
#                           linear predictors);
#   "latent"                the linear predictors centred over the categories,
#                           x'beta_k - mean_j x'beta_j (beta_1 = 0).
# The covariance is the fit's robust one unless vcov.method names another,
# as for "gee" fits; the degrees of freedom follow 'reference'.

emm_basis.gee_categorical <- function(object, trms, xlev, grid, mode, rescale = c(0, 1),
                                      vcov.method = "robust", reference = "normal", ...) {
    shape <- categorical_shape(object)
    modes <- if (shape$type == "ordinal")
        c("latent", "linear.predictor", "cum.prob", "exc.prob", "prob", "mean.class")
    else c("prob", "latent")
    mode <- if (missing(mode)) modes[1L] else match_choice(mode[1L], modes, "mode")
    df <- reference_df(object, match_reference(reference))
    m <- stats::model.frame(trms, grid, na.action = stats::na.pass, xlev = xlev)
    X <- stats::model.matrix(trms, m, contrasts.arg = object$contrasts)
    V <- gee_requested_vcov(object, vcov.method)
    label <- if (is.character(vcov.method)) vcov.method[1L] else "user-supplied"
    bhat <- object$coefficients
    q <- shape$C - 1L
    respname <- deparse(object$formula[[2L]])
    if (shape$type == "ordinal") {
        X <- X[, colnames(X) != "(Intercept)", drop = FALSE]
        if (mode == "latent") {
            # x'beta - mean(zeta), on the scale given by rescale = (shift, scale)
            X <- rescale[2L] * cbind(matrix(-1 / q, nrow(X), q), X)
            bhat[seq_len(q)] <- bhat[seq_len(q)] - rescale[1L] / rescale[2L]
            misc <- list(offset.mult = rescale[2L])
        } else {
            # rows: the grid repeated for each threshold k, zeta_k - x'beta
            X <- cbind(kronecker(diag(1, q), matrix(1, nrow(X), 1L)),
                       kronecker(matrix(-1, q, 1L), X))
            misc <- list(ylevs = list(cut = shape$eta.names), tran = shape$link,
                         inv.lbl = "cumprob", offset.mult = -1)
            if (mode != "linear.predictor") {
                misc$mode <- mode
                misc$postGridHook <- ".clm.postGrid"
            }
        }
        misc$respName <- respname
    } else {
        # rows: the grid repeated for each category c (the reference first),
        # x'beta_c - mean_j x'beta_j with beta_1 = 0
        pat <- (rbind(0, diag(q + 1, q)) - 1) / (q + 1)
        X <- kronecker(pat, X)
        misc <- list(tran = "log", inv.lbl = "e^y",
                     ylevs = stats::setNames(list(shape$levels), respname))
        if (mode == "prob")
            misc$postGridHook <- ".multinom.postGrid"
    }
    misc$initMesg <- paste("Covariance estimate used:", label)
    list(X = X, bhat = unname(bhat), nbasis = matrix(NA), V = V,
         dffun = function(k, dfargs) dfargs$df, dfargs = list(df = df), misc = misc)
}
