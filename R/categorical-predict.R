# Predictions of categorical fits (family = ordinal() or nominal()).
#
# Ordinal, cumulative link G with inverse F and density f = F':
#   eta_k = zeta_k - x'beta - offset,  gamma_k = P(Y <= k) = F(eta_k),
#   pi_1 = gamma_1,  pi_k = gamma_k - gamma_{k-1},  pi_C = 1 - gamma_{C-1},
# with theta = (zeta_1..zeta_{C-1}, beta), so that
#   d gamma_k / d theta = f(eta_k) (e_k, -x)   and   d pi_k = d gamma_k - d gamma_{k-1}.
# Nominal, baseline-category logits with the first level as reference:
#   eta_k = x'beta_k (k = 2..C),  pi_k = exp(eta_k) / (1 + sum_j exp(eta_j)),
# with theta = (beta_2, .., beta_C) stacked by level, so that
#   d pi_c / d beta_j = pi_c ([c = j] - pi_j) x.
# Standard errors are by the delta method: for a prediction g(theta) with
# gradient J (one row per observation), se = sqrt(diag(J V J')), V a
# covariance of the coefficients (robust by default, or any type vcov()
# accepts).

# What a categorical fit's methods read of its model: the kind ("ordinal" or
# "nominal"), the link, the response's levels, the names of the linear
# predictors (the thresholds "A|B", or the non-reference levels) and the
# number of coefficients before the effects (the thresholds of an ordinal
# model, none for a nominal one).
categorical_shape <- function(object) {
    ct <- object$categorical
    C <- length(ct$levels)
    ml <- stats::make.link(ct$link)
    list(type = ct$type, link = ct$link, levels = ct$levels, C = C,
         linkinv = ml$linkinv, mu.eta = ml$mu.eta,
         eta.names = if (ct$type == "ordinal") names(object$coefficients)[seq_len(C - 1L)]
                     else ct$levels[-1L],
         n.thresholds = if (ct$type == "ordinal") C - 1L else 0L)
}

# The term of each coefficient (0 for the thresholds and the intercepts):
# the thresholds of an ordinal model are no term, and each of the C - 1
# coefficients "level:column" of a nominal model belongs to its column's term.
categorical_assign <- function(object) {
    shape <- categorical_shape(object)
    if (shape$type == "ordinal")
        c(rep.int(0L, shape$n.thresholds), object$assign)
    else rep(object$assign, shape$C - 1L)
}

# The model matrix of the effects for the rows of 'newdata' (the fit's own
# rows when NULL), with its offset and na.action: the columns of the fit's
# model matrix, without the intercept for an ordinal model (the thresholds
# take its place).
categorical_design <- function(object, newdata = NULL, na.action = stats::na.pass) {
    Terms <- stats::delete.response(object$terms)
    if (is.null(newdata)) {
        m <- stats::model.frame(object)
        nas <- object$na.action
    } else {
        if (!is.data.frame(newdata))
            gee_stop("argument 'newdata' must be a data frame")
        # a variable of the formula that newdata lacks is refused rather than
        # taken from the formula's environment, unless it is a single value
        # there (a constant such as a cut-off in I(x > cut))
        env <- environment(Terms) %||% globalenv()
        absent <- Filter(function(v) !(exists(v, envir = env) &&
                                       length(get(v, envir = env)) == 1L),
                         setdiff(all.vars(Terms), names(newdata)))
        if (length(absent))
            gee_stop(sprintf("argument 'newdata' lacks the predictor(s) %s of the fit",
                             paste0("'", absent, "'", collapse = ", ")))
        m <- stats::model.frame(Terms, newdata, na.action = na.action,
                                xlev = object$xlevels)
        if (!is.null(classes <- attr(Terms, "dataClasses")))
            stats::.checkMFClasses(classes, m)
        nas <- attr(m, "na.action")
    }
    X <- stats::model.matrix(Terms, m, contrasts.arg = object$contrasts)
    shape <- categorical_shape(object)
    if (shape$type == "ordinal")
        X <- X[, colnames(X) != "(Intercept)", drop = FALSE]
    offset <- stats::model.offset(m)
    if (is.null(offset))
        offset <- numeric(nrow(X))
    if (is.null(newdata)) {
        # the offsets of the formula and of the 'offset' argument together
        if (!is.null(object$offset))
            offset <- object$offset
    } else if (!is.null(object$call$offset)) {
        extra <- tryCatch(eval(object$call$offset, newdata, environment(object$formula)),
                          error = function(e) NULL)
        if (length(extra) != nrow(X))
            gee_stop(sprintf("argument 'newdata' must supply the offset of the fit (%s) for each of its %d rows",
                             deparse(object$call$offset), nrow(X)))
        offset <- offset + extra
    }
    list(X = X, offset = as.vector(offset), rows = rownames(m), na.action = nas)
}

# The linear predictors (n x (C - 1)) and, with 'gradient', the gradient of
# each with respect to the coefficients (a list of n x P matrices).
categorical_eta <- function(object, X, offset, gradient = FALSE) {
    shape <- categorical_shape(object)
    beta <- object$coefficients
    K <- shape$C - 1L
    n <- nrow(X)
    if (shape$type == "ordinal") {
        zeta <- beta[seq_len(K)]
        xb <- drop(X %*% beta[-seq_len(K)]) + offset
        eta <- outer(-xb, zeta, "+")
    } else {
        B <- matrix(beta, ncol = K)
        eta <- X %*% B + offset
    }
    dimnames(eta) <- list(NULL, shape$eta.names)
    if (!gradient)
        return(list(eta = eta))
    P <- length(beta)
    grad <- lapply(seq_len(K), function(k) {
        G <- matrix(0, n, P)
        if (shape$type == "ordinal") {
            G[, k] <- 1
            G[, -seq_len(K)] <- -X
        } else {
            G[, (k - 1L) * ncol(X) + seq_len(ncol(X))] <- X
        }
        G
    })
    list(eta = eta, gradient = grad)
}

# Category probabilities (n x C) from the linear predictors, and with
# 'gradient' the gradient of each column (a list of C matrices n x P).
categorical_probs <- function(object, X, offset, gradient = FALSE) {
    shape <- categorical_shape(object)
    le <- categorical_eta(object, X, offset, gradient)
    eta <- le$eta
    C <- shape$C
    n <- nrow(eta)
    if (shape$type == "ordinal") {
        gam <- cbind(0, matrix(shape$linkinv(eta), n), 1)
        prob <- gam[, -1L, drop = FALSE] - gam[, -(C + 1L), drop = FALSE]
    } else {
        # softmax with the largest linear predictor taken out, which keeps
        # exp() finite for any eta
        full <- cbind(0, eta)
        top <- full[cbind(seq_len(n), max.col(full, ties.method = "first"))]
        ex <- exp(full - top)
        prob <- ex / rowSums(ex)
    }
    dimnames(prob) <- list(NULL, shape$levels)
    if (!gradient)
        return(list(prob = prob, eta = eta))
    if (shape$type == "ordinal") {
        dens <- matrix(shape$mu.eta(eta), n)
        dg <- lapply(seq_len(C - 1L), function(k) dens[, k] * le$gradient[[k]])
        zero <- matrix(0, n, length(object$coefficients))
        dg <- c(list(zero), dg, list(zero))
        grad <- lapply(seq_len(C), function(c) dg[[c + 1L]] - dg[[c]])
    } else {
        grad <- lapply(seq_len(C), function(c) {
            G <- 0
            for (j in 2:C)
                G <- G + (prob[, c] * ((c == j) - prob[, j])) * le$gradient[[j - 1L]]
            G
        })
    }
    list(prob = prob, eta = eta, gradient = grad)
}

.gee_categorical_predict_types <- c("prob", "link", "cumprob", "class")

predict.gee_categorical <- function(object, newdata = NULL,
                                    type = c("prob", "link", "cumprob", "class"),
                                    se.fit = FALSE, na.action = stats::na.pass,
                                    vcov.type = "robust", ...) {
    if (!is_gee_fit(object))
        return(NextMethod())
    type <- match_choice(type[1L], .gee_categorical_predict_types, "type")
    if (!is_flag(se.fit))
        gee_stop("argument 'se.fit' must be TRUE or FALSE")
    shape <- categorical_shape(object)
    if (type == "cumprob" && shape$type != "ordinal")
        gee_stop("type = \"cumprob\" needs an ordinal fit: the categories of a nominal response have no order")
    if (type == "class" && se.fit)
        gee_stop("type = \"class\" has no standard errors: use type = \"prob\" for the probabilities with their standard errors")
    if (se.fit)
        vcov.type <- match_vcov_type(vcov.type)
    d <- categorical_design(object, newdata, na.action)
    pad <- function(v) {
        if (!is.matrix(v))
            return(stats::napredict(d$na.action, v))
        out <- stats::napredict(d$na.action, v)
        if (is.null(rownames(out)) && nrow(out) == length(d$rows))
            rownames(out) <- d$rows
        out
    }
    name_rows <- function(m) {
        rownames(m) <- d$rows
        m
    }
    if (type == "link") {
        le <- categorical_eta(object, d$X, d$offset, gradient = se.fit)
        fit <- name_rows(le$eta)
        if (!se.fit)
            return(pad(fit))
        se <- delta_se(le$gradient, gee_vcov(object, vcov.type))
        dimnames(se) <- dimnames(fit)
        return(list(fit = pad(fit), se.fit = pad(se)))
    }
    cp <- categorical_probs(object, d$X, d$offset, gradient = se.fit)
    if (type == "class") {
        cls <- factor(shape$levels[max.col(cp$prob, ties.method = "first")],
                      levels = shape$levels)
        names(cls) <- d$rows
        return(pad(cls))
    }
    if (type == "cumprob") {
        le <- categorical_eta(object, d$X, d$offset, gradient = se.fit)
        fit <- matrix(shape$linkinv(le$eta), nrow(le$eta))
        dimnames(fit) <- list(d$rows, shape$levels[-shape$C])
        if (!se.fit)
            return(pad(fit))
        dens <- matrix(shape$mu.eta(le$eta), nrow(le$eta))
        grad <- lapply(seq_len(shape$C - 1L), function(k) dens[, k] * le$gradient[[k]])
        se <- delta_se(grad, gee_vcov(object, vcov.type))
        dimnames(se) <- dimnames(fit)
        return(list(fit = pad(fit), se.fit = pad(se)))
    }
    fit <- name_rows(cp$prob)
    if (!se.fit)
        return(pad(fit))
    se <- delta_se(cp$gradient, gee_vcov(object, vcov.type))
    dimnames(se) <- dimnames(fit)
    list(fit = pad(fit), se.fit = pad(se))
}

# sqrt(diag(J V J')) for each gradient J in 'grads', as the columns of a matrix.
delta_se <- function(grads, V) {
    n <- nrow(grads[[1L]])
    matrix(vapply(grads, function(J) sqrt(pmax(rowSums((J %*% V) * J), 0)), numeric(n)),
           nrow = n)
}
