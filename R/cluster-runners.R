# Runners: where the passes of a fit over shards run. A runner reads the
# shards (scan), builds their parts with the model the first pass fixed
# (build) and applies a pass function to every part (run), returning the
# per-part results in shard order and, within a shard, in part order; the
# fit adds them in that order, so the result does not depend on where each
# shard was handled.
#
#   sequential_runner  one shard at a time in this process: the memory a pass
#                      needs is one part's block and the sums
#   cluster_runner     on the workers of a 'parallel' cluster (socket or MPI):
#                      each worker handles a fixed, contiguous set of shards,
#                      keeps their parts between passes and returns only the
#                      sums of each pass
#
# A runner is a list of functions:
#   scan()          the first pass: scan_shard() of every shard, in order
#   build(plan)     builds every shard's parts; their summaries (rows,
#                   clusters, X'X, design columns), in shard order
#   run(pass, ..., whole = FALSE, drop = NULL)
#                   pass(block, ...) for every part's block (the whole part
#                   of shard_unit(), with its cluster identifiers, when
#                   'whole'), without the elements named in 'drop'
#                   (per-cluster results that the fit does not need stay
#                   where they were computed)
#   close()         frees what the runner keeps

# The runner for the workers given: runner(workers, shards, recipe, keep,
# progress) dispatches on the class of 'workers', so that a back end is one
# method.
runner <- function(workers, shards, recipe, keep, progress) UseMethod("runner")

runner.NULL <- function(workers, shards, recipe, keep, progress)
    sequential_runner(shards, recipe, keep, progress)

runner.cluster <- function(workers, shards, recipe, keep, progress)
    cluster_runner(workers, shards, recipe, keep, progress)

runner.default <- function(workers, shards, recipe, keep, progress)
    gee_stop(sprintf("argument 'workers' must be NULL (the passes run in this R process) or a cluster made by parallel::makeCluster(), not %s",
                     describe_value(workers)))

# ---- keeping blocks -----------------------------------------------------------

# A shard's parts written to one binary file in the machine's own byte
# order, their number first and then each part, and read back one part at a
# time: far quicker than building them again from the shard, and a pass
# holds one part in memory.
write_unit_file <- function(parts, path) {
    con <- file(path, "wb")
    on.exit(close(con))
    serialize(length(parts), con, xdr = FALSE)
    for (part in parts)
        serialize(compact_part(part), con, xdr = FALSE)
    invisible(path)
}

# f(part) for each part of a file written by write_unit_file(), in order.
each_part_in_file <- function(path, f) {
    con <- file(path, "rb")
    on.exit(close(con))
    n <- unserialize(con)
    out <- vector("list", n)
    for (k in seq_len(n))
        out[k] <- list(f(expand_part(unserialize(con))))
    out
}

# What a part keeps between passes: not the start of the independence fit,
# which only the design pass reads, and an offset of zeros or weights of
# ones as a single number, restored when the part is read back.
compact_part <- function(part) {
    part <- without(part, "eta_start")
    b <- part$block
    for (v in c("offset", "weights"))
        if (length(b[[v]]) && all(b[[v]] == b[[v]][1L]))
            b[[v]] <- structure(b[[v]][1L], rows = length(b[[v]]))
    part$block <- b
    part
}

expand_part <- function(part) {
    b <- part$block
    for (v in c("offset", "weights"))
        if (!is.null(attr(b[[v]], "rows")))
            b[[v]] <- rep.int(as.vector(b[[v]]), attr(b[[v]], "rows"))
    part$block <- b
    part
}

# What the driver needs of a built shard, with the first iteration of the
# independence fit that gives the start values when the plan asks for it.
unit_summary <- function(unit, plan)
    list(n = unit$n, n_obs = unit$n_obs, n_clusters = unit$n_clusters, xtx = unit$xtx,
         coefnames = unit$coefnames, contrasts = unit$contrasts, assign = unit$assign,
         warnings = unit$warnings,
         irls = if (!is.null(plan$start_family))
             combine_sums(lapply(unit$parts, pass_irls, NULL, plan$start_family)))

# The shards of one process (the driver, or one worker) and their parts.
#   files, formats, labels  of its shards; keep "memory", "disk" or "none"
# Returns build(i, plan), which builds the i-th shard's parts, keeps them as
# 'keep' says and returns their summary, and each_part(i, f), which applies
# f to each of its parts in order (from memory, streamed from their file, or
# built anew).
shard_keeper <- function(files, formats, labels, recipe, keep) {
    n <- length(files)
    parts <- vector("list", n)
    data <- vector("list", n)
    cache <- character(n)
    plan <- NULL
    folder <- if (keep == "disk") tempfile("gee-blocks-")
    make_unit <- function(i) {
        df <- data[[i]]
        if (is.null(df))
            df <- read_shard(files[i], formats[i], labels[i])
        data[i] <<- list(NULL)
        # warnings of the shard (such as the binomial family's about
        # non-integer counts) go back with its summary, so that the fit
        # gives each once, wherever the shard was read
        caught <- character()
        unit <- withCallingHandlers(shard_unit(df, recipe, plan, labels[i]),
                                    warning = function(w) {
                                        caught <<- c(caught, conditionMessage(w))
                                        invokeRestart("muffleWarning")
                                    })
        unit$warnings <- unique(caught)
        unit
    }
    list(
        size = function() n,
        scan = function(i, clusters) {
            s <- scan_shard(files[i], formats[i], labels[i], recipe, clusters,
                            keep_data = keep == "memory")
            data[i] <<- list(s$data)
            s$data <- NULL
            s
        },
        build = function(i, p) {
            plan <<- p
            unit <- make_unit(i)
            if (keep == "memory") {
                parts[i] <<- list(lapply(unit$parts, without, "eta_start"))
            } else if (keep == "disk") {
                dir.create(folder, showWarnings = FALSE)
                path <- file.path(folder, sprintf("block-%d.bin", i))
                write_unit_file(unit$parts, path)
                cache[i] <<- path
            }
            unit_summary(unit, plan)
        },
        each_part = function(i, f) {
            if (!is.null(parts[[i]]))
                lapply(parts[[i]], f)
            else if (nzchar(cache[i]))
                each_part_in_file(cache[i], f)
            else
                lapply(make_unit(i)$parts, f)
        },
        close = function() {
            parts <<- vector("list", n)
            data <<- vector("list", n)
            if (!is.null(folder))
                unlink(folder, recursive = TRUE)
        })
}

# pass(part, ...) (or pass(part$block, ...) unless 'whole') without the
# elements named in 'drop'.
part_pass <- function(pass, args, whole, drop)
    function(part) without(do.call(pass, c(list(if (whole) part else part$block), args)), drop)

without <- function(result, drop) {
    result[intersect(drop, names(result))] <- NULL
    result
}

# The label of a pass for progress messages.
pass_label <- function(pass) {
    passes <- list(moments = "moments", estimating = "estimating", final = "final",
                   irls = "start values", extras = "corrections")
    for (name in names(passes)) {
        f <- get0(paste0("pass_", name), envir = asNamespace("gee"), inherits = FALSE)
        if (!is.null(f) && identical(pass, f))
            return(passes[[name]])
    }
    "a"
}

# ---- progress ------------------------------------------------------------------

# Progress of a fit over shards: a line at the end of each pass and, within a
# long pass run here, one every few seconds with the shards done.
shard_progress <- function(on, n_shards, every = 5) {
    if (!on)
        return(list(start = function(label) invisible(), shard = function(j) invisible(),
                    done = function() invisible()))
    started <- proc.time()[["elapsed"]]
    last <- started
    current <- ""
    now <- function() proc.time()[["elapsed"]]
    list(start = function(label) current <<- label,
         shard = function(j) {
             t <- now()
             if (t - last >= every && j < n_shards) {
                 message(sprintf("gee: %s pass: %d of %d shards (%.1f s)", current, j,
                                 n_shards, t - started))
                 last <<- t
             }
         },
         done = function() {
             t <- now()
             message(sprintf("gee: %s pass over %d shards done (%.1f s)", current, n_shards,
                             t - started))
             last <<- t
         })
}

# ---- in this process -----------------------------------------------------------

sequential_runner <- function(shards, recipe, keep, progress) {
    n <- length(shards$files)
    keeper <- shard_keeper(shards$files, shards$formats, shards$paths, recipe, keep)
    each <- function(label, f, collect = FALSE) {
        progress$start(label)
        out <- vector("list", n)
        for (j in seq_len(n)) {
            out[j] <- list(f(j))
            # the shard just read is garbage: collecting it now keeps the
            # memory of the first passes at one shard's, instead of letting
            # R's heap grow before its next collection
            if (collect)
                gc(verbose = FALSE)
            progress$shard(j)
        }
        progress$done()
        out
    }
    list(
        scan = function(clusters)
            each("first", function(j) keeper$scan(j, clusters), collect = TRUE),
        build = function(plan)
            each("design", function(j) keeper$build(j, plan), collect = TRUE),
        run = function(pass, ..., whole = FALSE, drop = NULL) {
            f <- part_pass(pass, list(...), whole, drop)
            unlist(each(pass_label(pass), function(j) keeper$each_part(j, f)),
                   recursive = FALSE)
        },
        close = keeper$close)
}

# ---- on the workers of a cluster -------------------------------------------------

# A worker's shards live in its global environment, in .gee_shard_store, one
# entry per fit (its token), so that the workers can serve several fits in
# turn and each fit removes only its own.
shard_worker <- function(token, what, ...) {
    store <- get0(".gee_shard_store", envir = globalenv(), inherits = FALSE)
    if (is.null(store)) {
        store <- new.env(parent = emptyenv())
        assign(".gee_shard_store", store, envir = globalenv())
    }
    args <- list(...)
    switch(what,
           scan = {
               keeper <- shard_keeper(args$files, args$formats, args$labels, args$recipe,
                                      args$keep)
               assign(token, list(keeper = keeper), envir = store)
               lapply(seq_along(args$files), function(i) keeper$scan(i, args$clusters))
           },
           build = {
               keeper <- get(token, envir = store)$keeper
               lapply(seq_len(keeper$size()), function(i) keeper$build(i, args$plan))
           },
           run = {
               keeper <- get(token, envir = store)$keeper
               f <- part_pass(args$pass, args$pass_args, args$whole, args$drop)
               unlist(lapply(seq_len(keeper$size()), function(i) keeper$each_part(i, f)),
                      recursive = FALSE)
           },
           close = {
               state <- get0(token, envir = store, inherits = FALSE)
               if (!is.null(state)) {
                   state$keeper$close()
                   rm(list = token, envir = store)
               }
               gc(verbose = FALSE)
               TRUE
           })
}

# Call fun on every worker with its own arguments, in parallel, and collect
# the values in worker order. A worker whose connection fails (it died) does
# not keep the others from being read, so the surviving workers are left in
# step and usable; the call then stops naming the worker. An error raised on
# a worker stops the call with the worker's own message.
cluster_call <- function(cl, fun, args, during) {
    send_call <- utils::getFromNamespace("sendCall", "parallel")
    recv_result <- utils::getFromNamespace("recvResult", "parallel")
    n <- length(cl)
    dead <- integer()
    sent <- logical(n)
    for (w in seq_len(n)) {
        sent[w] <- tryCatch({
            send_call(cl[[w]], fun, args[[w]])
            TRUE
        }, error = function(e) {
            dead <<- c(dead, w)
            FALSE
        })
    }
    values <- vector("list", n)
    for (w in which(sent)) {
        values[w] <- list(tryCatch(recv_result(cl[[w]]), error = function(e) {
            dead <<- c(dead, w)
            NULL
        }))
    }
    if (length(dead)) {
        first <- which.min(dead)
        stop(structure(class = c("gee_worker_died", "error", "condition"),
                       list(message = sprintf("worker %d of the cluster stopped responding during the %s pass: the fit is stopped. The other workers are usable; fit again on them, for example with workers = cl[-%d]",
                                              dead[first], during, dead[first]),
                            call = NULL, workers = sort(dead))))
    }
    failed <- which(vapply(values, inherits, NA, "try-error"))
    if (length(failed))
        gee_stop(sub("^Error[^:]*: *", "", as.character(values[[failed[1L]]])))
    values
}

cluster_runner <- function(cl, shards, recipe, keep, progress) {
    if (!length(cl))
        gee_stop("argument 'workers' is a cluster without workers: make it with parallel::makeCluster(n), n >= 1")
    n <- length(shards$files)
    # contiguous shards per worker, so that the workers' results in worker
    # order are the shards' results in shard order
    assignment <- parallel::splitIndices(n, length(cl))
    if (length(assignment) < length(cl))
        assignment <- c(assignment, rep(list(integer()), length(cl) - length(assignment)))
    loads <- tryCatch(unlist(parallel::clusterEvalQ(cl, suppressWarnings(
        requireNamespace("gee", quietly = TRUE)))), error = function(e)
            gee_stop(sprintf("the workers of the cluster could not be reached: %s",
                             conditionMessage(e))))
    if (!all(loads))
        gee_stop(sprintf("worker %d of the cluster cannot load the package gee: install it in a library the workers use",
                         which(!loads)[1L]))
    token <- sprintf("fit-%d-%s", Sys.getpid(),
                     format(as.numeric(Sys.time()) * 1e6, scientific = FALSE))
    dead <- integer()
    call_workers <- function(what, during, per_worker) {
        args <- lapply(seq_along(cl), function(w) c(list(token, what), per_worker(w)))
        values <- withCallingHandlers(
            cluster_call(cl, shard_worker, args, during),
            gee_worker_died = function(e) dead <<- union(dead, e$workers))
        progress$done()
        unlist(values, recursive = FALSE)
    }
    list(
        scan = function(clusters) {
            progress$start("first")
            call_workers("scan", "first", function(w) {
                idx <- assignment[[w]]
                list(files = shards$files[idx], formats = shards$formats[idx],
                     labels = shards$paths[idx], recipe = recipe, keep = keep,
                     clusters = clusters)
            })
        },
        build = function(plan) {
            progress$start("design")
            call_workers("build", "design", function(w) list(plan = plan))
        },
        run = function(pass, ..., whole = FALSE, drop = NULL) {
            label <- pass_label(pass)
            progress$start(label)
            pass_args <- list(...)
            call_workers("run", label, function(w)
                list(pass = pass, pass_args = pass_args, whole = whole, drop = drop))
        },
        close = function() {
            alive <- setdiff(seq_along(cl), dead)
            if (length(alive))
                try(cluster_call(cl[alive], shard_worker,
                                 rep(list(list(token, "close")), length(alive)), "closing"),
                    silent = TRUE)
        })
}
