# The runner of workers = a cluster of the parallel package (socket or MPI
# workers): each worker takes a fixed, contiguous set of shards, keeps their
# blocks between passes (as 'keep' says) and answers each pass with the
# values of its blocks; only those values travel back.
#
# Lost workers. A worker that does not answer when the fit starts is left
# out. One that stops responding during the design pass or a later pass
# costs the fit nothing but time: its shards go to the workers still
# answering (to this process when none is left), which build their blocks
# again (their design pass) and run the pass on them. Every value is put in
# its shard's place wherever it was computed, so the fit keeps its bits; a
# warning names the worker. In the first pass, the first reading of every
# shard, the shards of a lost worker move only to other workers, never to
# this process: a shard that ends the process reading it (one too large
# for a worker's memory, a file that crashes its reader) must not end the
# session. With no worker left then, the fit stops.

gee_runner.cluster <- function(workers, shards, recipe, keep, progress)
    cluster_runner(workers, shards, recipe, keep, progress)

# A worker's shards live in its global environment, in .gee_shard_store, one
# host (shard_host()) per fit, under the fit's token, so that the workers
# can serve several fits in turn and each fit removes only its own.
#   what     "scan", "build", "run" or "close"
#   shards   the numbers in the fit of the shards the step is for
#   task     the step's gee_worker_task()
#   take     shards the worker takes over: list(sources, keep), sources as
#            made by shard_sources()
#   rebuild  the build task (recipe and plan) of the shards taken over after
#            the first pass: their blocks are built before the step
# Returns the step's value for each shard in 'shards', in that order.
shard_worker <- function(token, what, shards = integer(), task = NULL, take = NULL,
                         rebuild = NULL) {
    store <- get0(".gee_shard_store", envir = globalenv(), inherits = FALSE)
    if (is.null(store)) {
        store <- new.env(parent = emptyenv())
        assign(".gee_shard_store", store, envir = globalenv())
    }
    host <- get0(token, envir = store, inherits = FALSE)
    if (what == "close") {
        if (!is.null(host)) {
            host$close()
            rm(list = token, envir = store)
        }
        gc(verbose = FALSE)
        return(TRUE)
    }
    if (is.null(host)) {
        host <- shard_host()
        assign(token, host, envir = store)
    }
    host_step(host, what, shards, task, take, rebuild)
}

# The shards one process holds for a fit, by their numbers in the fit: a
# keeper (shard_keeper()) for each, so that shards taken over from a lost
# worker join those the process holds already.
shard_host <- function() {
    keepers <- list()
    keeper <- function(j) keepers[[as.character(j)]]
    list(
        take = function(sources, keep)
            for (s in sources)
                keepers[[as.character(s$shard)]] <<- shard_keeper(s$file, s$format, s$label,
                                                                  keep),
        scan = function(j, task) keeper(j)$scan(1L, task),
        build = function(j, task) keeper(j)$build(1L, task),
        pass = function(j, task) keeper(j)$pass(1L, task),
        close = function() {
            for (k in keepers)
                k$close()
            keepers <<- list()
        })
}

# One step on the shards of a host, after it takes the shards in 'take' and
# builds them with 'rebuild' (see shard_worker()). A shard built so in the
# design pass gives that build's summary.
host_step <- function(host, what, shards, task, take = NULL, rebuild = NULL) {
    built <- list()
    if (!is.null(take)) {
        host$take(take$sources, take$keep)
        if (!is.null(rebuild))
            for (s in take$sources)
                built[[as.character(s$shard)]] <- host$build(s$shard, rebuild)
    }
    lapply(shards, function(j)
        switch(what,
               scan = host$scan(j, task),
               build = built[[as.character(j)]] %||% host$build(j, task),
               run = host$pass(j, task)))
}

# The sources of shards j for a host: their number in the fit, file, format
# and the label their errors give.
shard_sources <- function(shards, j)
    lapply(j, function(k) list(shard = k, file = shards$files[k], format = shards$formats[k],
                               label = shards$paths[k]))

# Places of the code where a test can stop or disturb a fit at a known
# point: .gee_hooks$pass, when set, is called with the label of each pass
# of a fit over shards and the moment, "sending" (before the pass starts)
# or "sent" (once a cluster's workers have the pass). It costs a lookup per
# pass when unset.
.gee_hooks <- new.env(parent = emptyenv())

pass_hook <- function(label, when) {
    hook <- .gee_hooks$pass
    if (!is.null(hook))
        hook(label, when)
    invisible()
}

# Call fun on every worker with its own arguments, in parallel, and collect
# the values in worker order. A worker whose connection fails (it died) does
# not keep the others from being read, so the surviving workers are left in
# step and usable; the call then stops naming the worker. An error raised on
# a worker stops the call with the worker's own message.
cluster_call <- function(cl, fun, args, during, internals = parallel_internals()) {
    if (is.null(internals))
        return(cluster_call_plain(cl, fun, args, during))
    got <- cluster_exchange(cl, fun, args, during, internals)
    if (length(got$dead))
        stop_worker_died(got$dead, during)
    worker_values(got$values)
}

stop_worker_died <- function(dead, during) {
    first <- min(dead)
    stop(structure(class = c("gee_worker_died", "error", "condition"),
                   list(message = sprintf("worker %d of the cluster stopped responding during the %s pass: the fit is stopped. The other workers are usable; fit again on them, for example with workers = cl[-%d]",
                                          first, during, first),
                        call = NULL, workers = sort(dead))))
}

# fun(args[[w]]) sent to every worker before any is read: the values in
# worker order (a worker's error as its "try-error"), and the workers whose
# connection failed. Every worker sent a call is read before this returns,
# also when an error or an interrupt ends the wait: a result left unread
# would be taken by the next call as its own. With wrap = FALSE, fun is
# sent as it is, for a call that must not need this package on the worker.
cluster_exchange <- function(cl, fun, args, during, internals, wrap = TRUE) {
    n <- length(cl)
    dead <- integer()
    unread <- logical(n)
    on.exit(for (w in which(unread))
        try(internals$recv(cl[[w]]), silent = TRUE), add = TRUE)
    for (w in seq_len(n)) {
        unread[w] <- tryCatch({
            if (wrap)
                internals$send(cl[[w]], call_on_worker, list(args[[w]], fun))
            else
                internals$send(cl[[w]], fun, args[[w]])
            TRUE
        }, error = function(e) {
            dead <<- c(dead, w)
            FALSE
        })
    }
    pass_hook(during, "sent")
    values <- vector("list", n)
    for (w in which(unread)) {
        values[w] <- list(tryCatch(internals$recv(cl[[w]]), error = function(e) {
            dead <<- c(dead, w)
            NULL
        }))
        unread[w] <- FALSE
    }
    list(values = values, dead = sort(dead))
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
    internals <- parallel_internals()
    n <- length(shards$files)
    alive <- reachable_workers(cl, internals)
    # contiguous shards per worker (owner[j], 0 for this process), so that
    # the workers' values in worker order are the shards' values in shard
    # order; taken[j] is FALSE until the owner has the shard
    owner <- spread_shards(seq_len(n), alive)
    taken <- logical(n)
    here <- NULL
    here_keep <- if (identical(shards$keep, "auto")) "disk" else keep
    plan <- NULL
    token <- sprintf("fit-%d-%s", Sys.getpid(),
                     format(as.numeric(Sys.time()) * 1e6, scientific = FALSE))
    # the request of a step to worker w: the shards still to do that it
    # owns, and those it takes over, built first after the first pass
    request <- function(w, what, todo, task) {
        fresh <- which(owner == w & !taken)
        list(token, what, shards = todo[owner[todo] == w], task = task,
             take = if (length(fresh)) list(sources = shard_sources(shards, fresh), keep = keep),
             rebuild = if (length(fresh) && what != "scan")
                 gee_worker_task("build", recipe, plan = plan))
    }
    # the step on every shard: the value of shard j in values[[j]]. The
    # shards of a worker lost on the way go to the others, until every
    # shard has its value
    step <- function(what, during, task) {
        values <- vector("list", n)
        todo <- seq_len(n)
        while (length(todo)) {
            hosts <- sort(unique(owner[todo]))
            remote <- hosts[hosts > 0L]
            lost <- integer()
            if (length(remote)) {
                args <- lapply(remote, request, what, todo, task)
                if (is.null(internals)) {
                    got <- list(values = cluster_call_plain(cl[remote], shard_worker, args, during),
                                dead = integer())
                } else {
                    got <- cluster_exchange(cl[remote], shard_worker, args, during, internals)
                    worker_values(got$values)
                }
                lost <- remote[got$dead]
                for (k in setdiff(seq_along(remote), got$dead)) {
                    w <- remote[k]
                    values[todo[owner[todo] == w]] <- got$values[[k]]
                    taken[owner == w] <<- TRUE
                }
            }
            if (0L %in% hosts) {
                if (is.null(here))
                    here <<- shard_host()
                fresh <- which(owner == 0L & !taken)
                mine <- todo[owner[todo] == 0L]
                values[mine] <- host_step(here, what, mine, complete_here(task),
                                          if (length(fresh))
                                              list(sources = shard_sources(shards, fresh),
                                                   keep = here_keep),
                                          if (length(fresh) && what != "scan")
                                              gee_worker_task("build", recipe, plan = plan))
                taken[owner == 0L] <<- TRUE
            }
            if (!length(lost))
                break
            alive <<- setdiff(alive, lost)
            # a shard that ends the process reading it would end this one
            # too: the first reading of a shard moves only to a worker
            if (what == "scan" && !length(alive))
                stop_worker_died(lost, during)
            moved <- which(owner %in% lost)
            owner[moved] <<- spread_shards(moved, alive)
            taken[moved] <<- FALSE
            warning(sprintf("%s of the cluster stopped responding during the %s pass: %s shards were run again on %s",
                            worker_list(lost), during,
                            if (length(lost) > 1L) "their" else "its", worker_list(alive)),
                    call. = FALSE)
            todo <- intersect(moved, todo)
        }
        progress$done()
        values
    }
    # the recipe of the first pass, which the workers keep, goes with the
    # shards this process takes then
    complete_here <- function(task) {
        if (task$step == "scan" || !is.null(task$recipe))
            return(task)
        task$recipe <- recipe
        task
    }
    list(
        scan = function(clusters) {
            progress$start("first")
            pass_hook("first", "sending")
            step("scan", "first", gee_worker_task("scan", recipe, clusters = clusters))
        },
        build = function(p) {
            plan <<- p
            progress$start("design")
            pass_hook("design", "sending")
            # the workers keep the recipe of the scan task
            step("build", "design", gee_worker_task("build", NULL, plan = p))
        },
        run = function(pass, ..., whole = FALSE, drop = NULL) {
            label <- pass_label(pass)
            progress$start(label)
            pass_hook(label, "sending")
            # and the plan of the build task: neither is sent again
            task <- gee_worker_task("run", NULL, pass = pass, args = list(...),
                                    whole = whole, drop = drop)
            unlist(step("run", label, task), recursive = FALSE)
        },
        close = function() {
            if (!is.null(here))
                here$close()
            if (length(alive) && !is.null(internals))
                cluster_exchange(cl[alive], shard_worker,
                                 rep(list(list(token, "close")), length(alive)), "closing",
                                 internals)
            else if (length(alive))
                try(cluster_call_plain(cl[alive], shard_worker,
                                       rep(list(list(token, "close")), length(alive)), "closing"),
                    silent = TRUE)
            invisible()
        })
}

# The workers of the cluster that answer and have the package: a warning
# names those that do not answer. Without parallel's internals a worker
# that does not answer stops the fit.
reachable_workers <- function(cl, internals) {
    load <- function() suppressWarnings(requireNamespace("gee", quietly = TRUE))
    environment(load) <- globalenv()
    if (is.null(internals)) {
        loads <- tryCatch(unlist(parallel::clusterCall(cl, load)), error = function(e)
            gee_stop(sprintf("the workers of the cluster could not be reached: %s",
                             conditionMessage(e))))
        dead <- integer()
    } else {
        got <- cluster_exchange(cl, load, rep(list(list()), length(cl)), "start", internals,
                                wrap = FALSE)
        dead <- got$dead
        loads <- vapply(got$values, isTRUE, NA)
        loads[dead] <- TRUE
    }
    if (!all(loads))
        gee_stop(sprintf("worker %d of the cluster cannot load the package gee: install it in a library the workers use",
                         which(!loads)[1L]))
    alive <- setdiff(seq_along(cl), dead)
    if (length(dead))
        warning(sprintf("%s of the cluster %s not respond: the fit runs on %s",
                        worker_list(dead), if (length(dead) > 1L) "do" else "does",
                        worker_list(alive)), call. = FALSE)
    alive
}

# Shards j spread over the workers w in contiguous runs, in order; all to
# this process (0) when there is no worker.
spread_shards <- function(j, w) {
    if (!length(w))
        return(rep.int(0L, length(j)))
    parts <- parallel::splitIndices(length(j), length(w))
    owner <- integer(length(j))
    for (k in seq_along(parts))
        owner[parts[[k]]] <- w[k]
    owner
}

# "worker 2", "workers 1 and 3", "workers 1, 3 and 4"; "this R process"
# for none.
worker_list <- function(w) {
    if (!length(w))
        return("this R process")
    if (length(w) == 1L)
        return(sprintf("worker %d", w))
    sprintf("workers %s and %d", paste(w[-length(w)], collapse = ", "), w[length(w)])
}
