# The runner of workers = NULL: the passes run in this process, one shard
# at a time, so that the memory a pass needs is one block and the sums.

gee_runner.NULL <- function(workers, shards, recipe, keep, progress)
    sequential_runner(shards, recipe, keep, progress)

# Shard files from this size on are collected after the first and design
# passes read them (a shard of 1e6 rows is some 20 to 40 MB as Parquet).
.gee_collect_bytes <- 8 * 2^20

sequential_runner <- function(shards, recipe, keep, progress) {
    n <- length(shards$files)
    keeper <- shard_keeper(shards$files, shards$formats, shards$paths, keep)
    each <- function(label, f, collect = FALSE) {
        progress$start(label)
        pass_hook(label, "sending")
        out <- vector("list", n)
        for (j in seq_len(n)) {
            out[j] <- list(f(j))
            # the shard just read is garbage: collecting it now keeps the
            # memory of the first passes at one shard's, instead of letting
            # R's heap grow before its next collection. A full collection
            # costs a few tenths of a second in a session with many packages
            # loaded, more than reading a small shard: only a large one pays
            if (collect && isTRUE(file.size(shards$files[j]) >= .gee_collect_bytes))
                gc(verbose = FALSE)
            progress$shard(j)
        }
        progress$done()
        out
    }
    list(
        scan = function(clusters) {
            task <- gee_worker_task("scan", recipe, clusters = clusters)
            each("first", function(j) keeper$scan(j, task), collect = TRUE)
        },
        build = function(plan) {
            task <- gee_worker_task("build", recipe, plan = plan)
            each("design", function(j) keeper$build(j, task), collect = TRUE)
        },
        run = function(pass, ..., whole = FALSE, drop = NULL) {
            task <- gee_worker_task("run", recipe, pass = pass, args = list(...),
                                    whole = whole, drop = drop)
            unlist(each(pass_label(pass), function(j) keeper$pass(j, task)),
                   recursive = FALSE)
        },
        close = keeper$close)
}
