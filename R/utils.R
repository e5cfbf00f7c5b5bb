# Utilities every other file may use, and that use nothing of the package:
# conditions, argument matching and checks, labels for messages, the
# reference distributions' degrees of freedom. They sit at the bottom of the
# package's call graph.

# ---- conditions --------------------------------------------------------------

gee_stop <- function(...) stop(..., call. = FALSE)

# A refusal of an array that gee.fit() receives: `message` names gee.fit()'s
# argument, `from_formula` says the same in terms of gee()'s formula, for gee()
# to report when the array is one it built. The check is made once, in
# gee.fit(); the words are those of the function the user called.
input_stop <- function(message, from_formula) {
    stop(structure(class = c("gee_input_error", "error", "condition"),
                   list(message = message, call = NULL, from_formula = from_formula)))
}

# ---- arguments -----------------------------------------------------------------

quote_list <- function(x) paste0("\"", x, "\"", collapse = ", ")

# Partial matching of a character choice with a message that names the argument.
match_choice <- function(value, choices, name, aliases = character()) {
    if (!is.character(value) || length(value) != 1L || is.na(value))
        gee_stop(sprintf("argument '%s' must be one of %s", name, quote_list(choices)))
    if (value %in% names(aliases))
        return(aliases[[value]])
    hit <- pmatch(value, choices)
    if (is.na(hit))
        gee_stop(sprintf("argument '%s' must be one of %s; got \"%s\"", name,
                         quote_list(choices), value))
    choices[[hit]]
}

is_flag <- function(value)
    is.logical(value) && length(value) == 1L && !is.na(value)

# A confidence level: one number strictly between 0 and 1.
check_level <- function(level, name = "level") {
    if (!is.numeric(level) || length(level) != 1L || !is.finite(level) ||
        level <= 0 || level >= 1)
        gee_stop(sprintf("argument '%s' must be a single number between 0 and 1", name))
}

check_length <- function(value, name, n) {
    if (NROW(value) != n || length(value) != n)
        gee_stop(sprintf("argument '%s' must have one value per row of 'x' (%d); it has %d",
                         name, n, length(value)))
}

# True for a fit made by this package. Other packages' fits (geepack's among
# them) may carry "gee" in their class vector; every method hands those on
# unchanged (NextMethod) so that loading this package changes nothing for
# them.
is_gee_fit <- function(x) inherits(x, "gee") && isTRUE(attr(x, "gee.made"))

check_fit <- function(x, what) {
    if (!is_gee_fit(x))
        gee_stop(sprintf("%s needs a fit made by gee()", what))
}

# ---- labels ----------------------------------------------------------------------

# Label of a cluster identifier for messages and names.
id_label <- function(value) as.character(value)

# What a value is, for messages that refuse it.
describe_value <- function(value) {
    if (is.factor(value))
        "a factor"
    else if (is.character(value))
        if (is.matrix(value)) "a character matrix" else "a character vector"
    else if (!is.null(dim(value)) && (is.numeric(value) || is.logical(value)))
        sprintf("a matrix of %d columns", NCOL(value))
    else
        sprintf("an object of class '%s'", class(value)[1L])
}

# Names of the columns of x for messages: its column names, or their numbers.
column_labels <- function(x) {
    labels <- colnames(x)
    if (is.null(labels)) as.character(seq_len(ncol(x))) else labels
}

capitalize <- function(x) paste0(toupper(substring(x, 1L, 1L)), substring(x, 2L))

# The indices of the id.n largest values of x (by absolute value when abs).
largest <- function(x, id.n, abs = TRUE) {
    if (id.n <= 0L || !length(x))
        return(integer())
    key <- if (abs) -base::abs(x) else -x
    utils_head(order(key), id.n)
}

utils_head <- function(x, n) x[seq_len(min(n, length(x)))]

# ---- reference distributions ------------------------------------------------------

# Degrees of freedom of the t and F references: clusters minus coefficients.
gee_df <- function(fit) fit$n.clusters - length(fit$coefficients)

# Denominator degrees of freedom of a reference: Inf for the normal (and
# chi-square), K - p for t (and F).
reference_df <- function(fit, reference) {
    if (reference == "normal")
        return(Inf)
    df <- gee_df(fit)
    if (df < 1)
        gee_stop(sprintf("reference = \"t\" needs more clusters than coefficients (its degrees of freedom are clusters minus coefficients), but the fit has %d clusters and %d coefficients",
                         fit$n.clusters, length(fit$coefficients)))
    df
}

# a, or b when a is NULL.
`%||%` <- function(a, b) if (is.null(a)) b else a

# A binomial fit whose fitted probabilities run to 0 or 1.
divergence_stop <- function(message)
    stop(structure(class = c("gee_divergence", "error", "condition"),
                   list(message = message, call = NULL)))
