# One model under several working correlations. Each structure is fitted by
# evaluating the fit's own call with 'corstr' (and 'M') replaced, so the fits
# are exactly those a user would make one by one. The table holds QIC, QICu
# and CIC on one common scale (as QIC() of all the fits together), and how far
# each fit moves from the independence fit:
#   coef.change  max_j |b_j - b_j(I)| / se_j(I), the largest change of a
#                coefficient in robust standard errors of the independence fit;
#   se.change    the relative change se_j / se_j(I) - 1 of largest size, for
#                the robust and for a corrected standard error.
# Structures the data do not allow are skipped with a note.
#
# The choice is the smallest QIC among the fits that converged and whose
# working correlation is positive definite: a moment estimate that is no
# correlation matrix, or a fit stopped at the iteration limit, can have a
# small QIC for no good reason. Such fits stay in the table, flagged.

# The arguments of gee() that a structure reads beyond corstr and M.
.gee_structure_arguments <- c(exponential = "time", nested = "nest", pattern = "pattern")

# The structures compared by default: all but those that need the user's
# matrix, and those that read an argument (time, nest, pattern) only when
# the fit's call gives it.
default_structures <- function(call = NULL) {
    s <- .gee_structure_names[!structure_fact(.gee_structure_names, "user")]
    needs <- .gee_structure_arguments[s]
    s[is.na(needs) | needs %in% names(call)]
}

# Whether a fit in memory has binary responses, one trial a row.
binary_fit <- function(fit)
    identical(fit$family$family, "binomial") && !is.null(fit$y) &&
        all(fit$y %in% c(0, 1)) && all(fit$prior.weights %in% c(0, 1))

compare_structures <- function(fit, structures = NULL, M = 1, corrected = "MD",
                               progress = getOption("gee.progress", interactive()),
                               envir = parent.frame()) {
    check_fit(fit, "compare_structures()")
    if (!is_flag(progress))
        gee_stop("argument 'progress' (or option 'gee.progress') must be TRUE or FALSE")
    if (!is.numeric(M) || length(M) != 1L || !is.finite(M) || M != round(M) || M < 0)
        gee_stop("argument 'M' must be a single whole number of at least 0")
    if (!is.character(corrected) || length(corrected) != 1L || is.na(corrected))
        gee_stop(sprintf("argument 'corrected' must be one of %s", quote_list(.gee_vcov_types)))
    corrected <- match_choice(corrected, .gee_vcov_types, "corrected")
    candidates <- structure_candidates(if (is.null(structures)) default_structures(fit$call)
                                       else structures, M)
    # alternating logistic regressions model binary responses only
    if (is.null(structures) && !binary_fit(fit))
        candidates <- candidates[vapply(candidates, `[[`, "", "corstr") != "alr"]
    if (!("independence" %in% vapply(candidates, `[[`, "", "corstr")))
        candidates <- c(list(independence = list(corstr = "independence")), candidates)
    # a fit over shards holds its clusters' sizes, not its rows; each
    # structure is then fitted over the same shards
    sizes <- if (inherits(fit, "gee_shard_fit")) as.integer(unname(fit$cluster.sizes))
             else display_layout(fit)$sizes

    fits <- list()
    notes <- character()
    n_candidates <- length(candidates)
    for (i in seq_len(n_candidates)) {
        label <- names(candidates)[i]
        candidate <- candidates[[i]]
        why <- structure_not_allowed(candidate, sizes, label, fit$call)
        if (!is.null(why)) {
            notes <- c(notes, why)
            if (progress)
                message(sprintf("[%d/%d] %s: skipped", i, n_candidates, label))
            next
        }
        if (progress)
            message(sprintf("[%d/%d] fitting %s ... ", i, n_candidates, label), appendLF = FALSE)
        started <- proc.time()[["elapsed"]]
        res <- refit_structure(fit, candidate, envir)
        if (!is.null(res$error)) {
            if (candidate$corstr == "independence")
                gee_stop(sprintf("the independence fit failed: %s", res$error))
            notes <- c(notes, sprintf("%s skipped: %s", label, res$error))
            if (progress)
                message("skipped")
            next
        }
        notes <- c(notes, if (length(res$warnings))
            sprintf("%s: %s", label, res$warnings))
        fits[[label]] <- res$fit
        if (progress)
            message(sprintf("%d iterations, %.2f s", res$fit$iter,
                            proc.time()[["elapsed"]] - started))
    }

    ref_label <- names(fits)[vapply(fits, function(f) f$corstr, "") == "independence"][1L]
    ref <- fits[[ref_label]]
    known <- fit$family$family %in% c("poisson", "binomial")
    phi <- if (known) 1 else ref$scale
    qic <- t(vapply(fits, function(f) QIC(f, scale = phi)[c("QIC", "QICu", "CIC")],
                    numeric(3L)))
    b0 <- ref$coefficients
    se0 <- sqrt(diag(stats::vcov(ref, type = "robust")))
    # a corrected covariance can fail where the robust one does not (a
    # working correlation that is not positive definite can leave the
    # information indefinite): that fit's change is NA, with a note
    corrected_se <- lapply(names(fits), function(s) tryCatch(
        sqrt(diag(stats::vcov(fits[[s]], type = corrected))), error = function(e) {
            notes <<- c(notes, sprintf("%s: no %s standard errors: %s", s, corrected,
                                       conditionMessage(e)))
            NULL
        }))
    cse0 <- corrected_se[[match(ref_label, names(fits))]]
    largest_rel <- function(a, b) {
        if (is.null(a) || is.null(b))
            return(NA_real_)
        d <- a / b - 1
        d[which.max(abs(d))]
    }
    table <- data.frame(
        QIC = qic[, "QIC"], QICu = qic[, "QICu"], CIC = qic[, "CIC"],
        coef.change = vapply(fits, function(f)
            max(abs(f$coefficients - b0) / se0), numeric(1L)),
        robust.se.change = vapply(fits, function(f)
            largest_rel(sqrt(diag(stats::vcov(f, type = "robust"))), se0), numeric(1L)),
        corrected.se.change = vapply(corrected_se, largest_rel, numeric(1L), b = cse0),
        converged = vapply(fits, function(f) f$converged, logical(1L)),
        positive.definite = vapply(fits, working_positive_definite, logical(1L)),
        iterations = vapply(fits, function(f) f$iter, integer(1L)),
        row.names = names(fits))
    eligible <- table$converged & table$positive.definite & is.finite(table$QIC)
    attr(table, "fits") <- fits
    attr(table, "notes") <- notes
    attr(table, "choice") <- if (any(eligible))
        rownames(table)[eligible][which.min(table$QIC[eligible])] else NA_character_
    attr(table, "corrected") <- corrected
    attr(table, "scale") <- phi
    class(table) <- c("gee_structures", "data.frame")
    table
}

# Whether a fit's working correlation is a correlation matrix (positive
# definite). The exchangeable matrix of order V has the eigenvalues
# 1 + (V - 1) alpha and 1 - alpha; the others are tried by a Cholesky
# factorization. Only a matrix estimated by moments can fail: the identity
# is one, and the user's matrix was checked when the fit was made.
working_positive_definite <- function(fit) {
    # the structures built cluster by cluster: rho in [0, 1) is always one;
    # the nested matrix was checked on the compositions of the clusters
    if (fit$corstr == "exponential")
        return(TRUE)
    if (fit$corstr == "nested")
        return(isTRUE(fit$association$smallest > 0))
    wc <- fit$working.correlation
    v <- nrow(wc)
    if (!structure_fact(fit$corstr, "estimated") || v < 2L)
        return(TRUE)
    if (any(!is.finite(wc)))
        return(FALSE)
    if (fit$corstr == "exchangeable") {
        alpha <- wc[1L, 2L]
        return(1 - alpha > 0 && 1 + (v - 1) * alpha > 0)
    }
    !inherits(tryCatch(chol(wc), error = function(e) e), "error")
}

# The structures to compare as a named list of gee() arguments. A character
# vector names structures (M applies to those with a dependence order); a list
# may also hold lists of arguments, such as list(corstr = "autoregressive",
# M = 2) or list(corstr = "fixed", corr.matrix = R).
structure_candidates <- function(structures, M) {
    choices <- .gee_structure_names
    synonyms <- .gee_structure_synonyms
    unknown <- function(x)
        gee_stop(sprintf("argument 'structures': unknown working correlation %s; use one or more of %s",
                         quote_list(x), quote_list(choices)))
    if (is.null(structures))
        structures <- as.list(default_structures())
    else if (is.character(structures))
        structures <- as.list(structures)
    else if (!is.list(structures) || !length(structures))
        gee_stop("argument 'structures' must be a character vector of structure names or a list of gee() arguments such as list(corstr = \"autoregressive\", M = 2)")
    given <- names(structures)
    candidates <- lapply(structures, function(s) {
        if (is.character(s) && length(s) == 1L && !is.na(s))
            s <- list(corstr = s)
        if (!is.list(s) || !is.character(s$corstr) || length(s$corstr) != 1L)
            gee_stop("argument 'structures': each element must be a structure name or a list of gee() arguments with 'corstr'")
        if (!(s$corstr %in% names(synonyms)) && is.na(pmatch(s$corstr, choices)))
            unknown(s$corstr)
        s$corstr <- match_structure_name(s$corstr, "structures")
        extra <- setdiff(names(s), c("corstr", "M", "corr.matrix"))
        if (length(extra))
            gee_stop(sprintf("argument 'structures': only 'corstr', 'M' and 'corr.matrix' can be set per structure; got %s",
                             quote_list(extra)))
        if (structure_fact(s$corstr, "user") && is.null(s$corr.matrix))
            gee_stop("argument 'structures': \"fixed\" needs its matrix: give it as list(corstr = \"fixed\", corr.matrix = R)")
        if (structure_uses_m(s$corstr)) {
            if (is.null(s$M))
                s$M <- M
        } else {
            s$M <- NULL
        }
        s
    })
    labels <- vapply(candidates, function(s)
        if (is.null(s$M)) s$corstr else sprintf("%s(%d)", s$corstr, as.integer(s$M)), "")
    if (!is.null(given))
        labels[nzchar(given)] <- given[nzchar(given)]
    if (anyDuplicated(labels))
        gee_stop(sprintf("argument 'structures' names %s more than once",
                         quote_list(labels[duplicated(labels)][1L])))
    stats::setNames(candidates, labels)
}

# Why the clusters do not allow a structure (NULL when they do), in the terms
# that gee() itself uses.
structure_not_allowed <- function(candidate, sizes, label, call = NULL) {
    s <- candidate$corstr
    if (structure_fact(s, "identity"))
        return(NULL)
    needs <- .gee_structure_arguments[s]
    if (!is.na(needs) && !(needs %in% names(call)))
        return(sprintf("%s skipped: it needs argument '%s', which the fit's call does not give",
                       label, needs))
    if (max(sizes) < 2L)
        return(sprintf("%s skipped: every cluster has one observation, so there is no correlation to model",
                       label))
    # clusters too small or too large for the compiled engine's lag
    # structures go to the general engine, which fits them
    fault <- structure_fault(s, candidate$M, sizes)
    if (is.null(fault) || fault$fault != "order")
        return(NULL)
    sprintf("%s skipped: M must be at least %d", label, fault$low)
}

# Evaluate the fit's call with the structure's arguments. Returns the fit and
# the warnings it gave (non-convergence is shown by the 'converged' column and
# is not repeated), or the error message.
refit_structure <- function(fit, candidate, envir) {
    cl <- fit$call
    same <- identical(candidate$corstr, fit$corstr) &&
        identical(as.integer(candidate$M), as.integer(fit$M)) && is.null(candidate$corr.matrix)
    if (same)
        return(list(fit = fit, warnings = character()))
    cl$corstr <- candidate$corstr
    cl$M <- candidate$M
    # the arguments only other structures read
    others <- .gee_structure_arguments[names(.gee_structure_arguments) != candidate$corstr]
    cl <- cl[!(names(cl) %in% others)]
    cl$corr.matrix <- candidate$corr.matrix
    # the pair covariates are read by alternating logistic regressions only
    if (!identical(candidate$corstr, "alr"))
        cl$pairs <- NULL
    warns <- character()
    out <- tryCatch(withCallingHandlers(eval(cl, envir), warning = function(w) {
        msg <- conditionMessage(w)
        if (!startsWith(msg, "gee: no convergence"))
            warns <<- c(warns, msg)
        invokeRestart("muffleWarning")
    }), error = function(e) e)
    if (inherits(out, "error"))
        return(list(error = conditionMessage(out)))
    list(fit = out, warnings = warns)
}

print.gee_structures <- function(x, digits = 4L, ...) {
    tab <- as.data.frame(unclass(x)[names(x)], row.names = rownames(x))
    choice <- attr(x, "choice")
    chosen <- rownames(x) %in% choice
    flagged <- !(tab$converged & tab$positive.definite)
    show <- data.frame(
        QIC = format(tab$QIC, digits = digits), QICu = format(tab$QICu, digits = digits),
        CIC = format(tab$CIC, digits = digits),
        "coef change" = format(round(tab$coef.change, 3L), nsmall = 3L),
        "robust SE" = sprintf("%+.1f%%", 100 * tab$robust.se.change),
        corrected = ifelse(is.na(tab$corrected.se.change), "NA",
                           sprintf("%+.1f%%", 100 * tab$corrected.se.change)),
        converged = ifelse(tab$converged, "yes", "NO"),
        check.names = FALSE,
        row.names = paste(rownames(tab), ifelse(chosen, "*", ifelse(flagged, "!", " "))))
    names(show)[6L] <- sprintf("%s SE", attr(x, "corrected"))
    cat("Working correlation structures compared\n\n")
    print(show, right = TRUE)
    cat(sprintf("\n* smallest QIC: %s\n", if (is.na(choice)) "none (no fit qualifies)" else choice))
    if (any(flagged)) {
        why <- ifelse(tab$converged[flagged], "",
                      ifelse(tab$positive.definite[flagged], "not converged", "not converged; "))
        why <- paste0(why, ifelse(tab$positive.definite[flagged], "",
                                  "working correlation not positive definite"))
        cat("! not chosen whatever its QIC:\n")
        cat(sprintf("  %s: %s\n", rownames(tab)[flagged], why), sep = "")
    }
    cat("coef change: largest change of a coefficient from the independence fit,\n",
        "  in robust standard errors of that fit\n",
        "SE: largest relative change of a standard error from the independence fit\n",
        sep = "")
    notes <- attr(x, "notes")
    if (length(notes)) {
        cat("\nNotes:\n")
        cat(paste0("  ", notes, "\n"), sep = "")
    }
    invisible(x)
}

# Estimates with intervals under each structure, one panel per coefficient,
# the structure chosen by QIC drawn filled and bold, the fits that cannot be
# chosen (not converged, or a working correlation that is not positive
# definite) drawn dashed in grey.
structure_intervals <- function(x, type, level) {
    check_level(level)
    fits <- attr(x, "fits")
    rows <- lapply(names(fits), function(s) {
        tab <- coef_table(fits[[s]], stats::vcov(fits[[s]], type = type), Inf, level)
        data.frame(structure = s, term = names(tab$estimate),
                   estimate = unname(tab$estimate), lower = unname(tab$lower),
                   upper = unname(tab$upper))
    })
    out <- do.call(rbind, rows)
    out$structure <- factor(out$structure, levels = names(fits))
    out$term <- factor(out$term, levels = names(fits[[1L]]$coefficients))
    out$chosen <- as.character(out$structure) %in% attr(x, "choice")
    ok <- x$converged & x$positive.definite
    out$eligible <- ok[match(as.character(out$structure), rownames(x))]
    out
}

plot.gee_structures <- function(x, type = "robust", level = 0.95, ...) {
    d <- structure_intervals(x, type, level)
    terms <- levels(d$term)
    k <- nlevels(d$structure)
    op <- graphics::par(mfrow = rev(grDevices::n2mfrow(length(terms))),
                        mar = c(4, 9, 2.5, 1))
    on.exit(graphics::par(op))
    for (tm in terms) {
        s <- d[d$term == tm, , drop = FALSE]
        y <- k + 1L - as.integer(s$structure)
        colour <- ifelse(s$eligible, "black", "grey55")
        graphics::plot(s$estimate, y, xlim = range(s$lower, s$upper), ylim = c(0.5, k + 0.5),
                       yaxt = "n", pch = ifelse(s$chosen, 19, ifelse(s$eligible, 1, 4)),
                       col = colour, xlab = "Estimate", ylab = "", main = tm, ...)
        graphics::segments(s$lower, y, s$upper, y, lwd = ifelse(s$chosen, 2, 1),
                           lty = ifelse(s$eligible, 1, 2), col = colour)
        graphics::axis(2, at = y, labels = as.character(s$structure), las = 1, cex.axis = 0.8)
    }
    invisible(d)
}
