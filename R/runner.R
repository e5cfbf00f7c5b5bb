# Runners: where the passes of a fit over shards run. gee(..., workers =)
# calls gee_runner(workers, shards, recipe, keep, progress), a generic on the
# class of 'workers', so that a back end is one method:
#
#   NULL                  runner-sequential.R: one shard at a time in this
#                         process
#   a parallel cluster    runner-cluster.R: each worker keeps a contiguous
#                         set of shards between passes
#   future_workers()      runner-future.R: one future per shard and pass,
#                         which reads the shard and builds its blocks anew
#
# A runner is a list of functions:
#   scan(clusters)  the first pass: gee_worker_scan() of every shard, in
#                   shard order
#   build(plan)     builds every shard's blocks with the plan; their
#                   summaries (gee_worker_build()), in shard order
#   run(pass, ..., whole = FALSE, drop = NULL)
#                   the values of the pass for every block: those of the
#                   first shard in block order, then those of the second,
#                   and so on (gee_worker_pass() of a gee_worker_task("run",
#                   ...) on each shard's blocks)
#   close()         frees what the runner keeps; called once, also after an
#                   error
# 'progress' (shard_progress()) is told when each pass starts and ends.
#
# The fit adds the values of each pass in the order run() returns them, and
# a shard's blocks depend only on its rows and the plan: a runner that keeps
# that order gives the bits of the fit in this process.

gee_runner <- function(workers, shards, recipe, keep, progress) UseMethod("gee_runner")

gee_runner.default <- function(workers, shards, recipe, keep, progress)
    gee_stop(sprintf("argument 'workers' must be NULL (the passes run in this R process), a cluster made by parallel::makeCluster() or future_workers(), not %s",
                     describe_value(workers)))
