# The runner of workers = future_workers(): every pass is one future per
# shard, through future.apply under the plan the user set (multisession,
# cluster, a batch scheduler through future.batchtools...). The futures
# hold nothing between passes: each reads its shard, builds its blocks with
# the plan of the fit and applies the pass (gee_worker_step()), so 'keep'
# does not apply. future_lapply() returns the values in shard order, and
# within a shard they are in block order: the fit has the bits of the fit in
# this process.

# The workers of the current future plan (future::plan()).
future_workers <- function() {
    need_future()
    structure(list(), class = "gee_future_workers")
}

need_future <- function() {
    absent <- c("future", "future.apply")[!c(requireNamespace("future", quietly = TRUE),
                                             requireNamespace("future.apply", quietly = TRUE))]
    if (length(absent))
        gee_stop(sprintf("workers = future_workers() needs the package%s %s: install %s with install.packages(%s)",
                         if (length(absent) > 1L) "s" else "", quote_list(absent),
                         if (length(absent) > 1L) "them" else "it",
                         paste(deparse(absent), collapse = "")))
}

gee_runner.gee_future_workers <- function(workers, shards, recipe, keep, progress) {
    need_future()
    sources <- lapply(seq_along(shards$files), function(j)
        list(file = shards$files[j], format = shards$formats[j], label = shards$paths[j]))
    plan <- NULL
    each <- function(task, label) {
        progress$start(label)
        pass_hook(label, "sending")
        out <- tryCatch(
            future.apply::future_lapply(sources, future_shard_step, task = task,
                                        future.packages = "gee",
                                        # the steps draw no random numbers:
                                        # future reports a formula that does
                                        future.seed = FALSE),
            FutureError = function(e)
                gee_stop(sprintf("the %s pass could not run on the workers of the future plan: %s",
                                 label, conditionMessage(e))))
        progress$done()
        out
    }
    list(
        scan = function(clusters)
            each(gee_worker_task("scan", recipe, clusters = clusters), "first"),
        build = function(p) {
            plan <<- p
            each(gee_worker_task("build", recipe, plan = p), "design")
        },
        run = function(pass, ..., whole = FALSE, drop = NULL) {
            # the start of the independence fit is in the summaries of the
            # design pass: a pass has no use for it
            task <- gee_worker_task("run", recipe, plan = without(plan, "start_family"),
                                    pass = pass, args = list(...), whole = whole, drop = drop)
            unlist(each(task, pass_label(pass)), recursive = FALSE)
        },
        close = function() invisible())
}

# One future's work: the shard read from its file and the task's step.
future_shard_step <- function(source, task) {
    df <- read_shard(source$file, source$format, source$label)
    gee_worker_step(df, task, source$label)
}
