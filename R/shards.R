# Data split over files, each holding whole clusters: the description of the
# files (gee_shards), their reading (Parquet, RDS, CSV), the first pass that
# fixes the model across them, and the building of one shard's blocks.
#
# Every sum of a GEE fit is a sum over clusters, so a fit over shards is the
# fit of their rows together when no cluster is split: the first pass reads
# each shard's model frame once and fixes what must be common to all of them
# (the terms, the levels of every factor, the contrasts, the waves), checks
# the columns and that every cluster lies in one shard, and counts rows and
# clusters. Later passes build each shard's design matrix with those levels,
# so each shard's columns are the columns of the whole design.

.gee_shard_formats <- c("parquet", "rds", "csv")
.gee_shard_keep <- c("auto", "memory", "disk", "none")

# Format of a file from its name.
shard_format_of <- function(path) {
    name <- tolower(basename(path))
    if (grepl("\\.(parquet|pq)$", name))
        return("parquet")
    if (grepl("\\.rds$", name))
        return("rds")
    if (grepl("\\.csv(\\.gz|\\.bz2|\\.xz)?$", name))
        return("csv")
    NA_character_
}

# Data held in files, each with whole clusters.
#   paths   the files, in the order their clusters are to be taken, or one
#           folder (its .parquet, .pq, .rds and .csv files, sorted by name)
#   format  "auto" (from each file's extension), "parquet", "rds" or "csv"
#   keep    what a fit keeps of a shard between its passes: "memory" (the
#           block in the memory of the process that reads it), "disk" (the
#           block in a binary file of that process's temporary folder, read
#           back in each pass), "none" (the shard read and its block built
#           again in each pass, for the least memory); "auto" is "memory" on
#           a cluster of workers and "disk" otherwise. The workers of a
#           future plan keep nothing: for them it does not apply
#   block_rows  rows per block: each shard is cut into blocks of whole
#           clusters of about this many rows, and a pass holds one block
gee_shards <- function(paths, format = "auto", keep = "auto", block_rows = 32768L) {
    if (!is.character(paths) || !length(paths) || anyNA(paths) || any(!nzchar(paths)))
        gee_stop("argument 'paths' must be a character vector of file names, one per shard, or the name of a folder of shards")
    if (length(paths) == 1L && dir.exists(paths)) {
        folder <- paths
        paths <- sort(list.files(folder, full.names = TRUE))
        paths <- paths[!is.na(vapply(paths, shard_format_of, ""))]
        if (!length(paths))
            gee_stop(sprintf("folder '%s' holds no shard files (.parquet, .pq, .rds or .csv)", folder))
    }
    absent <- paths[!file.exists(paths) | dir.exists(paths)]
    if (length(absent))
        gee_stop(sprintf("shard file '%s' does not exist", absent[1L]))
    files <- normalizePath(paths)
    twice <- which(duplicated(files))
    if (length(twice))
        gee_stop(sprintf("shard file '%s' is given twice", paths[twice[1L]]))
    if (!is.character(format) || !(length(format) %in% c(1L, length(paths))) || anyNA(format))
        gee_stop("argument 'format' must be \"auto\", \"parquet\", \"rds\" or \"csv\", or one of them per file")
    format <- rep_len(vapply(format, match_choice, "", c("auto", .gee_shard_formats), "format",
                             USE.NAMES = FALSE), length(paths))
    auto <- format == "auto"
    format[auto] <- vapply(paths[auto], shard_format_of, "", USE.NAMES = FALSE)
    unknown <- which(is.na(format))
    if (length(unknown))
        gee_stop(sprintf("the format of shard file '%s' is not known from its name: give format = \"parquet\", \"rds\" or \"csv\"",
                         paths[unknown[1L]]))
    keep <- match_choice(keep, .gee_shard_keep, "keep")
    if (!is.numeric(block_rows) || length(block_rows) != 1L || !is.finite(block_rows) ||
        block_rows < 1 || block_rows != round(block_rows))
        gee_stop("argument 'block_rows' must be a single whole number of at least 1: the rows of each block a shard is cut into")
    if (any(format == "parquet"))
        need_nanoparquet()
    structure(list(paths = paths, files = files, formats = format, keep = keep,
                   block_rows = as.double(block_rows)),
              class = "gee_shards")
}

need_nanoparquet <- function() {
    if (!requireNamespace("nanoparquet", quietly = TRUE))
        gee_stop("reading Parquet shards needs the package 'nanoparquet': install it with install.packages(\"nanoparquet\")")
}

print.gee_shards <- function(x, ...) {
    n <- length(x$paths)
    bytes <- sum(file.size(x$files))
    cat(sprintf("Shards: %d file%s (%s), %s; kept between passes: %s\n", n,
                if (n == 1L) "" else "s", paste(unique(x$formats), collapse = ", "),
                format(structure(bytes, class = "object_size"), units = "auto"), x$keep))
    shown <- utils::head(x$paths, 6L)
    cat(paste0("  ", shown, collapse = "\n"), "\n", sep = "")
    if (n > length(shown))
        cat(sprintf("  ... and %d more\n", n - length(shown)))
    invisible(x)
}

# ---- reading -------------------------------------------------------------------

# One shard as a data frame; a file that cannot be read stops with its name.
read_shard <- function(file, format, label = file) {
    df <- tryCatch(switch(format,
                          parquet = nanoparquet::read_parquet(file),
                          rds = readRDS(file),
                          csv = utils::read.csv(file, stringsAsFactors = FALSE,
                                                check.names = FALSE)),
                   error = function(e)
                       gee_stop(sprintf("shard file '%s' cannot be read as %s: %s", label,
                                        format_label(format), conditionMessage(e))))
    shard_frame(df, label)
}

# A shard's rows as the fit takes them: a plain data frame (a tibble's
# subsetting differs from model.frame()'s expectations).
shard_frame <- function(df, label) {
    if (!is.data.frame(df))
        gee_stop(sprintf("shard file '%s' does not hold a data frame but %s", label,
                         describe_value(df)))
    if (!identical(class(df), "data.frame"))
        df <- as.data.frame(df, stringsAsFactors = FALSE)
    df
}

format_label <- function(format)
    switch(format, parquet = "Parquet", rds = "RDS", csv = "CSV")

# Run 'expr' for one shard: every error names the file.
in_shard <- function(label, expr)
    withCallingHandlers(expr, error = function(e) {
        msg <- conditionMessage(e)
        if (inherits(e, "gee_input_error"))
            msg <- e$from_formula
        if (!startsWith(msg, "shard file '"))
            gee_stop(sprintf("shard file '%s': %s", label, msg))
    })

# ---- model frames --------------------------------------------------------------

# What every shard's model frame is built from: the formula (or, once fixed,
# its terms), the expressions of 'id', 'waves', 'weights', 'offset' and
# 'subset' (evaluated in each shard's data, then in the formula's
# environment, as gee() does), the na.action and the family.
# A structure built cluster by cluster (`route`) reads its row variables
# ('time', 'nest') from every shard, and its blocks hold every cluster in a
# batch (general-cluster-route.R). A categorical response (ordinal(),
# nominal()) brings its family as `categorical`: each shard's observations
# become indicator rows (categorical-shards.R).
shard_frame_recipe <- function(call, form, env, family, route = NULL, categorical = NULL) {
    na_action <- if (!is.null(call$na.action)) eval(call$na.action, env)
                 else getOption("na.action", "na.omit")
    exprs <- as.list(call)[intersect(c("subset", "weights", "offset", "id", "waves", "time",
                                       "nest"), names(call))]
    list(formula = form, exprs = exprs, na.action = na_action, family = family,
         has_waves = !is.null(call$waves), route = route, categorical = categorical,
         extra = intersect(c("time", "nest"), names(call)))
}

# The model frame of one shard's data. With 'xlev', the factors take those
# levels (the levels of the whole data) and no level is dropped; without it,
# unused levels are dropped unless 'drop_unused' is FALSE.
shard_model_frame <- function(df, recipe, terms = NULL, xlev = NULL,
                              drop_unused = is.null(xlev)) {
    mfcall <- as.call(c(list(quote(stats::model.frame),
                             formula = if (is.null(terms)) recipe$formula else terms,
                             data = quote(.gee_shard_data)),
                        recipe$exprs))
    if (!is.null(recipe$na.action))
        mfcall$na.action <- recipe$na.action
    mfcall$drop.unused.levels <- drop_unused
    if (!is.null(xlev))
        mfcall$xlev <- xlev
    env <- new.env(parent = environment(recipe$formula) %||% globalenv())
    assign(".gee_shard_data", df, envir = env)
    # The standard na.actions leave a frame without missing values as it
    # is, but na.omit copies every column on the way: the frame is built
    # with na.pass first, and again only when it has missing values.
    mf <- NULL
    if (is_standard_na_action(recipe$na.action)) {
        quick <- mfcall
        quick$na.action <- stats::na.pass
        mf <- eval(quick, env)
        if (any(vapply(mf, function(v) is.atomic(v) && anyNA(v), NA)))
            mf <- NULL
    }
    if (is.null(mf))
        mf <- eval(mfcall, env)
    if (!is.null(recipe$exprs$id) && !("(id)" %in% names(mf)))
        gee_stop("argument 'id' gives no identifier")
    mf
}

is_standard_na_action <- function(action) {
    standard <- c("na.omit", "na.exclude", "na.fail", "na.pass")
    if (is.character(action))
        return(length(action) == 1L && action %in% standard)
    is.function(action) && any(vapply(standard, function(name)
        identical(action, get(name, envir = asNamespace("stats"))), NA))
}

# Variables of a model frame whose levels must agree across shards: the
# factors and character variables, the response among them (a factor
# response of a binomial fit counts its first level as failure).
frame_factor_vars <- function(mf) {
    vars <- names(mf)[vapply(mf, function(v) is.factor(v) || is.character(v), NA)]
    setdiff(vars, c("(id)", "(waves)", "(weights)", "(offset)"))
}

# The expressions of a model frame's variables, named as its columns (the
# variables come first, in the order of the terms, then '(weights)' and the
# other arguments).
frame_expressions <- function(mf) {
    exprs <- as.list(attr(attr(mf, "terms"), "variables"))[-1L]
    names(exprs) <- names(mf)[seq_along(exprs)]
    exprs
}

# Whether each variable of a model frame takes its levels from a factor of
# the data, its own or one it is computed from (factor(g), relevel(g, "b")):
# such levels keep the order the data declare, where levels made from
# strings or numbers (a character column, factor(visit)) are sorted.
frame_level_origins <- function(mf, df)
    vapply(frame_expressions(mf), function(e)
        any(vapply(all.vars(e), function(v) is.factor(df[[v]]), NA)), NA)

# Kind of a variable for comparing shards: a CSV column of whole numbers is
# read as integers in one file and as doubles in another; a column whose
# values are all missing is read as logical, whatever it holds elsewhere
# (after na.omit, it has no rows). Such a column agrees with a logical one.
.gee_all_missing <- "all values missing"

variable_kind <- function(v) {
    if (is.logical(v) && !any(!is.na(v))) .gee_all_missing
    else if (is.factor(v) || is.character(v)) "factor or character"
    else if (is.numeric(v)) if (is.matrix(v)) sprintf("a %d-column matrix", ncol(v)) else "numeric"
    else if (is.logical(v)) "logical"
    else class(v)[1L]
}

# ---- the first pass ------------------------------------------------------------

# What the first pass learns of one shard's data frame: its columns, the
# kind of each model-frame variable, the levels of its factors (all declared
# levels, unused ones included, those used, and whether the order is the
# data's), the identifiers of its clusters in order of first appearance with
# their sizes, its waves' range, its row count and what a reference grid
# reads of its rows (scan_grid). A model frame that cannot be built is
# returned as 'error' beside the columns: shard_plan() reports it after
# comparing the columns of all shards, which tells the likelier cause.
scan_frame <- function(df, recipe, clusters) {
    mf <- tryCatch(shard_model_frame(df, recipe, drop_unused = FALSE), error = function(e) e)
    if (inherits(mf, "error"))
        return(list(columns = names(df), error = mf))
    idv <- mf[["(id)"]]
    if (!is.null(dim(idv)))
        idv <- as.vector(idv)
    if (anyNA(idv))
        gee_stop("argument 'id' must not contain missing values")
    wv <- if (recipe$has_waves) check_waves(as.vector(mf[["(waves)"]]), nrow(mf))
    data_order <- frame_level_origins(mf, df)
    categorical <- if (!is.null(recipe$categorical)) {
        if (!is.null(wv))
            check_categorical_waves(idv, wv, shard_row_labels(mf))
        categorical_scan(mf, recipe$categorical, data_order[1L])
    }
    layout <- cluster_layout(idv, wv, clusters, shard_row_labels(mf))
    vars <- frame_factor_vars(mf)
    levels <- lapply(stats::setNames(vars, vars), function(v) {
        x <- mf[[v]]
        if (is.factor(x)) {
            list(declared = levels(x), used = levels(droplevels(x)),
                 data_order = isTRUE(data_order[v]))
        } else {
            u <- sort(unique(x))
            list(declared = u, used = u, data_order = FALSE)
        }
    })
    list(columns = names(df),
         kinds = vapply(mf, variable_kind, ""),
         levels = levels,
         ids = idv[match(seq_len(layout$n_clusters), layout$cluster)],
         sizes = layout$sizes,
         waves = if (!is.null(wv)) range(wv),
         wave_clusters = if (!is.null(wv)) clusters_by_wave(wv, layout),
         n = nrow(mf),
         terms = attr(mf, "terms"),
         grid = scan_grid(mf, df),
         categorical = categorical)
}

shard_row_labels <- function(mf) {
    rows <- attr(mf, "row.names")
    if (is.character(rows)) rows else as.character(seq_len(nrow(mf)))
}

# The model fixed across shards from their scans (in shard order): the
# terms of the first shard, the levels of each factor (see merge_levels),
# the range of the waves over all shards, and the counts. Stops on a shard
# with other columns, a variable of another kind, or a cluster met in two
# shards; warns of terms whose basis is taken from the first shard. The
# terms carry, as attribute "gee.grid", what a reference grid reads of the
# rows (merge_grids).
shard_plan <- function(scans, labels, recipe) {
    first <- scans[[1L]]
    for (j in seq_along(scans)[-1L]) {
        s <- scans[[j]]
        if (!identical(sort(s$columns), sort(first$columns))) {
            missing_cols <- setdiff(first$columns, s$columns)
            extra <- setdiff(s$columns, first$columns)
            gee_stop(sprintf("shard file '%s' has other columns than shard file '%s'%s%s",
                             labels[j], labels[1L],
                             if (length(missing_cols)) sprintf("; it lacks %s", quote_list(missing_cols)) else "",
                             if (length(extra)) sprintf("; it adds %s", quote_list(extra)) else ""))
        }
        if (!is.null(s$error) || !is.null(first$error))
            next
        # identifiers are compared as strings (check_whole_clusters)
        common <- setdiff(intersect(names(first$kinds), names(s$kinds)), "(id)")
        same <- first$kinds[common] == s$kinds[common] |
            (first$kinds[common] %in% c("logical", .gee_all_missing) &
             s$kinds[common] %in% c("logical", .gee_all_missing))
        differ <- common[!same]
        if (length(differ)) {
            v <- differ[1L]
            gee_stop(sprintf("shard file '%s': %s %s, but %s in shard file '%s'",
                             labels[j], frame_variable_label(v, recipe),
                             kind_phrase(s$kinds[[v]]), kind_phrase(first$kinds[[v]]),
                             labels[1L]))
        }
    }
    for (j in seq_along(scans))
        if (!is.null(scans[[j]]$error))
            in_shard(labels[j], stop(error_as_written(scans[[j]]$error, recipe)))
    check_whole_clusters(lapply(scans, `[[`, "ids"), labels)
    vars <- unique(unlist(lapply(scans, function(s) names(s$levels))))
    xlev <- lapply(stats::setNames(vars, vars), function(v)
        merge_levels(lapply(scans, function(s) s$levels[[v]])))
    waves <- if (recipe$has_waves) {
        r <- do.call(rbind, lapply(scans, `[[`, "waves"))
        c(min(r[, 1L]), max(r[, 2L]))
    }
    bases <- data_dependent_terms(lapply(scans, `[[`, "terms"))
    if (length(bases))
        warning(sprintf("%s %s on the data and %s taken from the first shard, '%s', alone, not from the rows of all shards: give %s parameters explicitly (such as the knots and Boundary.knots of ns() and bs()), or compute the basis beforehand and store its columns in the shards",
                        if (length(bases) == 1L) "the basis of" else "the bases of",
                        paste0(quote_list(bases), if (length(bases) == 1L) " depends" else " depend"),
                        if (length(bases) == 1L) "is" else "are", labels[1L],
                        if (length(bases) == 1L) "its" else "their"),
                call. = FALSE)
    categorical <- if (!is.null(recipe$categorical)) {
        ct <- categorical_plan(scans, recipe$categorical, merge_levels)
        # a factor response takes every category of all shards
        response <- names(first$kinds)[1L]
        if (!is.null(xlev[[response]]))
            xlev[[response]] <- ct$levels
        ct$first <- waves[1L]
        ct
    }
    terms <- first$terms
    attr(terms, "gee.grid") <- merge_grids(lapply(scans, `[[`, "grid"), xlev)
    list(terms = terms, xlev = xlev, waves = waves, categorical = categorical,
         wave_clusters = if (!is.null(waves))
             merge_wave_counts(lapply(scans, `[[`, "wave_clusters"), waves),
         n_rows = vapply(scans, `[[`, 0L, "n"),
         sizes = lapply(scans, `[[`, "sizes"),
         ids = lapply(scans, `[[`, "ids"))
}

# The clusters of more than one row that have each wave, by the wave's
# value (for the unequal-sizes warning, which counts them over all shards).
clusters_by_wave <- function(wv, layout) {
    multi <- layout$sizes[layout$cluster] > 1L
    counts <- table(wv[multi])
    stats::setNames(as.vector(counts), names(counts))
}

# The counts of the shards added up by wave value, as a vector over the
# waves first..last of the data (the general engine's wave index).
merge_wave_counts <- function(per_shard, waves) {
    out <- numeric(waves[2L] - waves[1L] + 1)
    for (counts in per_shard) {
        at <- as.numeric(names(counts)) - waves[1L] + 1
        out[at] <- out[at] + counts
    }
    out
}

# How a message names a variable of a model frame: the arguments 'id',
# 'waves', 'weights' and 'offset' as the user wrote them ('weights = w').
frame_variable_label <- function(v, recipe) {
    arg <- sub("^\\((.*)\\)$", "\\1", v)
    if (arg != v && !is.null(recipe$exprs[[arg]]))
        sprintf("argument '%s'", argument_as_written(arg, recipe))
    else sprintf("variable '%s'", v)
}

argument_as_written <- function(arg, recipe)
    sprintf("%s = %s", arg, paste(deparse(recipe$exprs[[arg]]), collapse = " "))

# An error of model.frame() names the arguments 'id', 'waves', 'weights'
# and 'offset' by their columns in the frame ('(id)'): named as the user
# wrote them instead.
error_as_written <- function(e, recipe) {
    if (inherits(e, "gee_input_error"))
        return(e)
    msg <- conditionMessage(e)
    for (arg in intersect(names(recipe$exprs), c("id", "waves", "weights", "offset")))
        msg <- gsub(sprintf("'(%s)'", arg), sprintf("'%s'", argument_as_written(arg, recipe)),
                    msg, fixed = TRUE)
    e$message <- msg
    e
}

kind_phrase <- function(kind)
    if (identical(kind, .gee_all_missing)) "has all values missing" else paste("is", kind)

# Every cluster in one shard: the identifiers of all shards together have
# no duplicate. Identifiers compare as numbers when every shard holds
# numbers and as strings otherwise (a factor in one file format, integers in
# another), numbers written in full (100000, not 1e+05). Stops naming the
# cluster and the two files.
check_whole_clusters <- function(ids, labels) {
    all_ids <- unlist(ids, use.names = FALSE)
    if (!all(vapply(ids, is.numeric, NA)))
        all_ids <- unlist(lapply(ids, function(x)
            if (is.numeric(x)) trimws(formatC(x, digits = 15L, format = "fg"))
            else as.character(x)), use.names = FALSE)
    dup <- anyDuplicated(all_ids)
    if (dup == 0L)
        return(invisible())
    shard <- rep.int(seq_along(ids), lengths(ids))
    first <- shard[match(all_ids[dup], all_ids)]
    gee_stop(sprintf("cluster '%s' has rows in shard file '%s' and in shard file '%s': the rows of a cluster must all be in one shard",
                     id_label(all_ids[dup]), labels[first], labels[shard[dup]]))
}

# The levels of one variable over all shards, in the order a fit of the
# rows together (rbind() of the shards) gives them. Levels that come from a
# factor of the data keep the order in which the shards declare them, each
# new level after those of the shards before it: rbind() of data frames
# unions factor levels so. Levels made from strings or numbers (a character
# column, factor(visit)) are sorted as the rows together sort them: levels
# that all read as numbers as numbers, others as factor() sorts strings
# (shards that declare the same levels keep them). Levels used by no shard
# are dropped, as a fit of the rows together drops them.
merge_levels <- function(per_shard) {
    per_shard <- Filter(Negate(is.null), per_shard)
    declared <- lapply(per_shard, function(l) as.character(l$declared))
    used <- unique(unlist(lapply(per_shard, function(l) as.character(l$used))))
    all_levels <- unique(unlist(declared))
    same <- all(vapply(declared, identical, NA, declared[[1L]]))
    if (!same && !isTRUE(per_shard[[1L]]$data_order)) {
        as_numbers <- suppressWarnings(as.numeric(all_levels))
        all_levels <- if (!anyNA(as_numbers)) all_levels[order(as_numbers)]
                      else sort(all_levels)
    }
    all_levels[all_levels %in% used]
}

# Variables whose parameters are computed from the data (ns(x, df = 3),
# poly(x, 2), scale(x)): model.frame() records the parameters in the terms'
# predvars, which then differ from the variables. Every shard's design
# takes them from the first shard's terms; a variable is named when another
# shard's data give other parameters (given explicitly, as ns(x, knots =,
# Boundary.knots =), they are the same in every shard).
data_dependent_terms <- function(terms) {
    predvars <- lapply(terms, function(tt) as.list(attr(tt, "predvars"))[-1L])
    vars <- as.list(attr(terms[[1L]], "variables"))[-1L]
    if (!length(predvars[[1L]]))
        return(character())
    carries <- which(!mapply(identical, predvars[[1L]], vars))
    differ <- Filter(function(k)
        any(vapply(predvars[-1L], function(pv) !identical(pv[[k]], predvars[[1L]][[k]]), NA)),
        carries)
    vapply(vars[differ], function(e) paste(deparse(e), collapse = " "), "")
}

# ---- what a reference grid reads of the rows -------------------------------------

# emmeans builds its reference grid from the rows a model was fitted to: the
# mean of each numeric predictor (and of the offset), the levels of the
# factors and the count of each combination of factor values. These are sums
# over rows, so the first pass keeps them and a fit over shards answers
# without its rows. A predictor is a variable of the right-hand side as the
# data hold it (x of log(x)); factor-like are factors, character columns and
# numbers made factors in the formula (visit of factor(visit)).
# The combinations are kept up to a number that keeps the plan, which every
# pass ships to the workers, small.
.gee_grid_max_groups <- 1000L

scan_grid <- function(mf, df) {
    tt <- attr(mf, "terms")
    exprs <- frame_expressions(mf)
    response <- if (attr(tt, "response")) all.vars(exprs[[1L]])
    rhs <- if (attr(tt, "response")) exprs[-1L] else exprs
    preds <- unique(unlist(lapply(rhs, all.vars)))
    made_factors <- unique(unlist(lapply(rhs[vapply(names(rhs), function(v)
        is.factor(mf[[v]]) || is.character(mf[[v]]), NA)], all.vars)))
    rows <- NULL
    value_of <- function(v) {
        if (v %in% names(mf))
            return(mf[[v]])
        if (is.null(df[[v]]))
            return(NULL)
        if (is.null(rows))
            rows <<- match(rownames(mf), rownames(df))
        df[[v]][rows]
    }
    covariates <- list()
    factors <- list()
    for (v in setdiff(preds, response)) {
        x <- value_of(v)
        if (is.null(x) || !is.null(dim(x)))
            next
        if (is.factor(x) || is.character(x) || (is.numeric(x) && v %in% made_factors))
            factors[[v]] <- if (is.factor(x)) as.character(x) else x
        else if (is.numeric(x))
            covariates[[v]] <- sum(x)
    }
    offset <- stats::model.offset(mf)
    groups <- NULL
    if (length(factors)) {
        key <- do.call(paste, c(unname(lapply(factors, as.character)), sep = "\r"))
        first <- !duplicated(key)
        if (sum(first) <= .gee_grid_max_groups) {
            groups <- as.data.frame(lapply(factors, `[`, first), stringsAsFactors = FALSE,
                                    optional = TRUE)
            groups[["(weights)"]] <- tabulate(match(key, key[first]), sum(first))
        }
    }
    list(n = nrow(mf), covariates = covariates,
         offset = if (!is.null(offset)) sum(offset),
         factors = names(factors),
         factor_kind = vapply(factors, function(x) if (is.numeric(x)) "number" else "level", ""),
         groups = groups, too_many = length(factors) && is.null(groups))
}

# The shards' grids as one: the covariates' means and the offset's over all
# rows, and the counts of the combinations of factor values in order of
# first appearance.
merge_grids <- function(grids, xlev) {
    n <- sum(vapply(grids, `[[`, 0, "n"))
    sum_of <- function(name) Reduce(`+`, lapply(grids, function(g) g$covariates[[name]]))
    covariates <- names(grids[[1L]]$covariates)
    out <- list(means = lapply(stats::setNames(covariates, covariates), function(v) sum_of(v) / n),
                offset = if (!is.null(grids[[1L]]$offset))
                    Reduce(`+`, lapply(grids, `[[`, "offset")) / n,
                factor_kind = grids[[1L]]$factor_kind,
                levels = xlev)
    if (any(vapply(grids, `[[`, NA, "too_many")))
        return(c(out, list(groups = NULL, too_many = TRUE)))
    groups <- do.call(rbind, lapply(grids, `[[`, "groups"))
    if (!is.null(groups)) {
        key <- do.call(paste, c(unname(lapply(groups[names(groups) != "(weights)"], as.character)),
                                sep = "\r"))
        first <- !duplicated(key)
        counts <- vapply(split(groups[["(weights)"]], factor(key, levels = unique(key))), sum, 0)
        groups <- groups[first, , drop = FALSE]
        groups[["(weights)"]] <- unname(counts)
        rownames(groups) <- NULL
        if (nrow(groups) > .gee_grid_max_groups)
            return(c(out, list(groups = NULL, too_many = TRUE)))
    }
    c(out, list(groups = groups, too_many = FALSE))
}

# ---- blocks --------------------------------------------------------------------

# Rows of the blocks a shard is cut into. A pass over a block makes a few
# dozen temporaries the size of its rows; at 32768 rows (1.3 MB for a
# design of five columns) the allocator serves them from memory the process
# already holds, where a pass over a whole shard of 1e6 rows maps fresh pages
# for each temporary and runs about five times slower.
.gee_shard_block_rows <- 32768L

# One shard's rows built with the model fixed by the first pass: the design
# with every factor's global levels, the response, prior weights and offset
# as gee() takes them, the rows of each cluster together and by wave, the
# clusters numbered in order of first appearance; cut into blocks of whole
# clusters of about `block_rows` rows. Each block is a list of
#   block      the general engine's block (x, y, offset, weights and the
#              layout of its clusters and waves)
#   ids        the identifiers of its clusters, in order
#   eta_start  the start of the independence fit's first iteration (the
#              family's initial means on the link scale)
#   category   with a categorical response, the category of each indicator
#              row (the rows are then the indicators, categorical-shards.R)
# Also the counts of the shard and the cross-product X'X, from which the
# design pass finds aliased columns.
shard_blocks <- function(df, recipe, plan, block_rows = plan$block_rows) {
    mf <- shard_model_frame(df, recipe, terms = plan$terms, xlev = plan$xlev)
    X <- stats::model.matrix(plan$terms, mf, plan$contrasts)
    n <- nrow(X)
    rows <- shard_row_labels(mf)
    check_finite_design(X, rows)
    offset <- as.vector(stats::model.offset(mf))
    if (is.null(offset))
        offset <- rep.int(0, n)
    if (any(!is.finite(offset)))
        gee_stop("argument 'offset' must contain finite numbers (in the argument and in offset() terms)")
    ct <- plan$categorical
    if (is.null(ct)) {
        response <- model_response(mf, recipe$family, NULL)
        if (any(!is.finite(response$y)))
            gee_stop("the response of 'formula' must contain only finite values")
        check_response_support(response$y, recipe$family, rows)
    }
    idv <- mf[["(id)"]]
    if (!is.null(dim(idv)))
        idv <- as.vector(idv)
    wv <- if (recipe$has_waves) check_waves(as.vector(mf[["(waves)"]]), n)
    # the first visit of the waves the engine indexes
    wave_base <- plan$waves[1L]
    category <- NULL
    if (!is.null(ct)) {
        # each observation its q indicator rows, their waves counted from 1
        ex <- categorical_shard_rows(mf, X, offset, idv, wv, ct, wave_base, rows)
        X <- ex$x
        attr(X, "contrasts") <- ex$contrasts
        attr(X, "assign") <- ex$assign
        response <- list(y = ex$y, weights = ex$weights)
        offset <- ex$offset
        idv <- ex$id
        wv <- ex$waves
        wave_base <- 1
        rows <- ex$rows
        category <- ex$category
        n <- nrow(X)
    }
    layout <- cluster_layout(idv, wv, plan$clusters, rows)
    o <- layout$order
    pick <- function(v) if (is.null(o)) v else v[o]
    coefnames <- colnames(X)
    contrasts <- attr(X, "contrasts")
    assign <- attr(X, "assign")
    # the blocks need no row names: dropped in place, before X is shared
    dimnames(X) <- NULL
    x <- if (is.null(o)) X else X[o, , drop = FALSE]
    rm(X)
    if (!is.double(x))
        storage.mode(x) <- "double"
    wave <- if (recipe$has_waves) as.integer(pick(wv) - wave_base + 1)
            else sequence(layout$sizes)
    y <- as.double(pick(response$y))
    offset <- as.double(pick(offset))
    weights <- as.double(pick(response$weights))
    eta_start <- if (is.null(ct)) recipe$family$linkfun(pick(response$mustart))
    if (!is.null(category))
        category <- pick(category)
    extra <- lapply(stats::setNames(nm = recipe$extra), function(v) {
        column <- mf[[sprintf("(%s)", v)]]
        pick(if (is.null(dim(column))) column else as.vector(column))
    })
    batch_below <- if (is.null(recipe$route)) .gee_batch_clusters else Inf
    ids <- idv[match(seq_len(layout$n_clusters), layout$cluster)]
    cuts <- block_cuts(layout$sizes, block_rows)
    span <- function(from, to) seq_len(to - from + 1L) + (from - 1L)
    blocks <- lapply(seq_along(cuts$from), function(b) {
        r <- span(cuts$from[b], cuts$to[b])
        first <- cuts$first_cluster[b]
        list(block = c(list(x = x[r, , drop = FALSE], y = y[r], offset = offset[r],
                            weights = weights[r],
                            extra = if (length(extra)) lapply(extra, `[`, r)),
                       block_layout(weights[r], layout$runs[r] - first + 1L, wave[r],
                                    trusted = TRUE, batch_below = batch_below)),
             ids = ids[span(first, cuts$last_cluster[b])],
             eta_start = eta_start[r],
             category = category[r])
    })
    list(blocks = blocks,
         n = n, n_obs = sum(response$weights > 0), n_clusters = layout$n_clusters,
         xtx = crossprod(x),
         coefnames = coefnames, contrasts = contrasts, assign = assign,
         columns = if (!is.null(ct)) ex$columns)
}

# One iteration of the independence fit on one block of a shard: X'WX and X'Wz
# with w = sqrt(prior) mu.eta / sqrt(v(mu)), z = eta - offset +
# (y - mu) / mu.eta, at beta (or, with beta NULL, at the family's initial
# means). 'ok' is FALSE when a weight or working response is not finite or
# a mean leaves the family's range.
pass_irls <- function(shard_block, beta, family) {
    b <- shard_block$block
    eta <- if (is.null(beta)) shard_block$eta_start else drop(b$x %*% beta) + b$offset
    irls_sums(b$x, b$y, b$offset, b$weights, eta, family, check_means = TRUE)
}
