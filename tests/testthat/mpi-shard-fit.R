# A fit over shards on two MPI workers spawned through Rmpi, run as its own
# process by test-shards-cluster.R: an MPI session ends with mpi.quit(),
# which ends R. Writes list(fit, workers, pids, driver) to the file named
# first, or list(cannot_start = why) when the workers cannot start.
#   Rscript mpi-shard-fit.R <result.rds> <shard files...>
args <- commandArgs(trailingOnly = TRUE)
out <- args[1L]
files <- args[-1L]
suppressPackageStartupMessages(library(gee))
cl <- tryCatch({
    suppressPackageStartupMessages(library(Rmpi))
    parallel::makeCluster(2L, type = "MPI")
}, error = function(e) e)
if (inherits(cl, "error")) {
    saveRDS(list(cannot_start = conditionMessage(cl)), out)
    quit(save = "no")
}
result <- tryCatch({
    parallel::clusterCall(cl, function(paths) .libPaths(c(paths, .libPaths())), .libPaths())
    fit <- gee(y ~ x + g, id = id, waves = visit, data = gee_shards(files),
               family = binomial, corstr = "unstructured", workers = cl)
    list(fit = fit, workers = length(cl), driver = Sys.getpid(),
         pids = unlist(parallel::clusterCall(cl, Sys.getpid)))
}, error = function(e) list(error = conditionMessage(e)))
saveRDS(result, out)
# parallel::stopCluster() of a spawned MPI cluster waits forever here;
# closing the spawned workers through Rmpi ends them at once
Rmpi::mpi.close.Rslaves()
Rmpi::mpi.quit()
