# The runner of workers = a cluster of the parallel package (socket or MPI
# workers): each worker takes a fixed, contiguous set of shards, keeps their
# blocks between passes (as 'keep' says) and answers each pass with the
# values of its blocks; only those values travel back.

gee_runner.cluster <- function(workers, shards, recipe, keep, progress)
    cluster_runner(workers, shards, recipe, keep, progress)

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
               keeper <- shard_keeper(args$files, args$formats, args$labels, args$keep)
               assign(token, list(keeper = keeper), envir = store)
               lapply(seq_along(args$files), function(i) keeper$scan(i, args$task))
           },
           build = {
               keeper <- get(token, envir = store)$keeper
               lapply(seq_len(keeper$size()), function(i) keeper$build(i, args$task))
           },
           run = {
               keeper <- get(token, envir = store)$keeper
               unlist(lapply(seq_len(keeper$size()), function(i) keeper$pass(i, args$task)),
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
cluster_call <- function(cl, fun, args, during, internals = parallel_internals()) {
    if (is.null(internals))
        return(cluster_call_plain(cl, fun, args, during))
    n <- length(cl)
    dead <- integer()
    sent <- logical(n)
    for (w in seq_len(n)) {
        sent[w] <- tryCatch({
            internals$send(cl[[w]], call_on_worker, list(args[[w]], fun))
            TRUE
        }, error = function(e) {
            dead <<- c(dead, w)
            FALSE
        })
    }
    values <- vector("list", n)
    for (w in which(sent)) {
        values[w] <- list(tryCatch(internals$recv(cl[[w]]), error = function(e) {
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
    worker_values(values)
}

# The values of the workers, or the first worker's error as the error of
# this process (a worker returns an error as a "try-error" string). An error
# of a class of this package (a diverging binomial fit) keeps its class, so
# that the fit explains it as it explains the same error raised here.
worker_values <- function(values) {
    failed <- which(vapply(values, inherits, NA, "try-error"))
    if (length(failed)) {
        value <- values[[failed[1L]]]
        message <- sub("^Error[^:]*: *", "", as.character(value))
        classes <- attr(value, "condition_class")
        if (any(startsWith(classes, "gee_")))
            stop(structure(class = classes, list(message = message, call = NULL)))
        gee_stop(message)
    }
    values
}

# parallel's sendCall() and recvResult(), which it does not export: sending
# to every worker before reading any lets cluster_call() read the surviving
# workers when one has died. NULL when this version of parallel lacks them.
parallel_internals <- function() {
    ns <- asNamespace("parallel")
    send <- get0("sendCall", envir = ns, inherits = FALSE)
    recv <- get0("recvResult", envir = ns, inherits = FALSE)
    if (is.function(send) && is.function(recv))
        list(send = send, recv = recv)
}

# cluster_call() through parallel's exported clusterApply(): the same values
# and the workers' own error messages, but a worker that dies stops the call
# with parallel's message, and the other workers may be left out of step.
cluster_call_plain <- function(cl, fun, args, during) {
    values <- tryCatch(parallel::clusterApply(cl, args, call_on_worker, fun),
                       error = function(e)
                           gee_stop(sprintf("the workers of the cluster failed during the %s pass: %s",
                                            during, conditionMessage(e))))
    worker_values(values)
}

# fun(args) on a worker, its error returned as parallel's workers return
# one, so that the call is not stopped before every worker is read.
call_on_worker <- function(args, fun)
    tryCatch(do.call(fun, args, quote = TRUE), error = function(e)
        structure(conditionMessage(e), class = c("snow-try-error", "try-error"),
                  condition_class = class(e)))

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
            task <- gee_worker_task("scan", recipe, clusters = clusters)
            call_workers("scan", "first", function(w) {
                idx <- assignment[[w]]
                list(files = shards$files[idx], formats = shards$formats[idx],
                     labels = shards$paths[idx], keep = keep, task = task)
            })
        },
        build = function(plan) {
            progress$start("design")
            # the workers keep the recipe of the scan task
            task <- gee_worker_task("build", NULL, plan = plan)
            call_workers("build", "design", function(w) list(task = task))
        },
        run = function(pass, ..., whole = FALSE, drop = NULL) {
            label <- pass_label(pass)
            progress$start(label)
            # and the plan of the build task: neither is sent again
            task <- gee_worker_task("run", NULL, pass = pass, args = list(...),
                                    whole = whole, drop = drop)
            call_workers("run", label, function(w) list(task = task))
        },
        close = function() {
            alive <- setdiff(seq_along(cl), dead)
            if (length(alive))
                try(cluster_call(cl[alive], shard_worker,
                                 rep(list(list(token, "close")), length(alive)), "closing"),
                    silent = TRUE)
        })
}
