# The worker side of a fit over shards: what is done with one shard's rows,
# given as a data frame, wherever they are. Three steps, each a function of
# the data (or of its blocks) and a task, a small list the driver makes once
# per pass and any back end can ship to its workers:
#
#   gee_worker_scan(data, task, label)   the first pass: what the shard
#                                        contributes to the model fixed
#                                        across shards (scan_frame)
#   gee_worker_build(data, task, label)  its blocks of whole clusters, built
#                                        with that model, and their summary
#   gee_worker_pass(blocks, task)        a pass applied to each block, in
#                                        block order
#
# gee_worker_step(data, task, label) is the one function a stateless worker
# needs (a future, a Spark task): the step the task names, building the
# blocks from the data when the step is a pass. gee_worker_pack() and
# gee_worker_unpack() carry a step's value through a back end that returns
# data frames, exactly (the bits of every double), and put the values back
# in shard order.
#
# A fit adds the per-block values in shard order and, within a shard, in
# block order; blocks depend only on the shard's rows and the model, so the
# fit is the same to the bit wherever each shard was handled.

.gee_worker_steps <- c("scan", "build", "run")

# The description of a step for the workers.
#   step      "scan", "build" or "run"
#   recipe    what a shard's model frame is built from (the runner's recipe)
#   clusters  how clusters are formed (scan)
#   plan      the model fixed by the first pass (build; run, when the blocks
#             are built anew from the data)
#   pass, args, whole, drop
#             the pass function and its further arguments (run): pass(b,
#             ...) for each block's engine block b, or for the whole block
#             (with its cluster identifiers) when 'whole'; the elements
#             named in 'drop' are removed from each value
gee_worker_task <- function(step, recipe, clusters = NULL, plan = NULL, pass = NULL,
                            args = list(), whole = FALSE, drop = NULL) {
    step <- match_choice(step, .gee_worker_steps, "step")
    if (step == "run" && !is.function(pass))
        gee_stop("argument 'pass' must be a pass function for step = \"run\"")
    structure(list(step = step, recipe = recipe, clusters = clusters, plan = plan,
                   pass = pass, args = args, whole = isTRUE(whole), drop = drop),
              class = "gee_worker_task")
}

check_task <- function(task, step = NULL) {
    if (!inherits(task, "gee_worker_task"))
        gee_stop(sprintf("argument 'task' must be made by gee_worker_task(), not %s",
                         describe_value(task)))
    if (!is.null(step) && !(task$step %in% step))
        gee_stop(sprintf("argument 'task' is a \"%s\" task; this function takes a %s task",
                         task$step, paste0("\"", step, "\"", collapse = " or ")))
    invisible(task)
}

# One shard's first pass; every error names the shard by 'label'.
gee_worker_scan <- function(data, task, label) {
    check_task(task, "scan")
    in_shard(label, {
        data <- shard_frame(data, label)
        scan_frame(data, task$recipe, task$clusters)
    })
}

# One shard's blocks and their summary. The summary is what the driver
# needs: the counts, X'X, the design's columns, contrasts and assignment,
# the warnings raised while building (such as the binomial family's about
# non-integer counts: they go back with the summary, so that the fit gives
# each once, wherever the shard was built) and, for a "build" task whose
# plan has a start_family, the sums of the first iteration of the
# independence fit that gives the start values. A "run" task builds the
# blocks anew for its pass: its summary has no such sums.
gee_worker_build <- function(data, task, label) {
    check_task(task, c("build", "run"))
    if (is.null(task$plan))
        gee_stop("argument 'task' has no plan: give plan = the model of the first pass")
    plan <- task$plan
    caught <- character()
    built <- withCallingHandlers(
        in_shard(label, {
            data <- shard_frame(data, label)
            shard_blocks(data, task$recipe, plan)
        }),
        warning = function(w) {
            caught <<- c(caught, conditionMessage(w))
            invokeRestart("muffleWarning")
        })
    blocks <- built$blocks
    built$blocks <- NULL
    built$warnings <- unique(caught)
    built$irls <- if (task$step == "build" && !is.null(plan$start_family))
        combine_sums(lapply(blocks, pass_irls, NULL, plan$start_family))
    list(blocks = blocks, summary = built)
}

# A pass over blocks: the values of the task's pass for each block, in
# block order.
gee_worker_pass <- function(blocks, task) {
    check_task(task, "run")
    lapply(blocks, block_pass(task))
}

# The task's pass as a function of one block.
block_pass <- function(task) {
    pass <- task$pass
    args <- task$args
    whole <- task$whole
    drop <- task$drop
    function(b) without(do.call(pass, c(list(if (whole) b else b$block), args)), drop)
}

without <- function(result, drop) {
    result[intersect(drop, names(result))] <- NULL
    result
}

# The step a task names for one shard's data, holding nothing between
# steps: the scan; the summary of the blocks; or the values of the pass on
# the blocks built anew (their warnings were given with the summary).
gee_worker_step <- function(data, task, label) {
    check_task(task)
    switch(task$step,
           scan = gee_worker_scan(data, task, label),
           build = gee_worker_build(data, task, label)$summary,
           run = gee_worker_pass(gee_worker_build(data, task, label)$blocks, task))
}

# ---- values through a back end of data frames -----------------------------------

# A step's value as a one-row data frame: the shard's key and the value
# serialized (XDR, so every double keeps its bits) as a string of hex digits.
gee_worker_pack <- function(value, shard) {
    if (length(shard) != 1L || is.na(shard))
        gee_stop("argument 'shard' must be one key (a number or a name) of the shard")
    bytes <- serialize(value, NULL, xdr = TRUE)
    data.frame(shard = shard, value = paste(as.character(bytes), collapse = ""),
               stringsAsFactors = FALSE)
}

# The values of packed rows in the order of 'keys' (the shards' keys in
# shard order); stops when a shard has no row or more than one.
gee_worker_unpack <- function(packed, keys) {
    if (!is.data.frame(packed) || !all(c("shard", "value") %in% names(packed)))
        gee_stop("argument 'packed' must be a data frame of rows made by gee_worker_pack(), with columns 'shard' and 'value'")
    got <- as.character(packed$shard)
    wanted <- as.character(keys)
    counts <- table(factor(got, levels = wanted))
    wrong <- names(counts)[counts != 1L]
    if (length(wrong))
        gee_stop(sprintf("shard '%s' has %d packed values: each shard must have exactly one",
                         wrong[1L], counts[[wrong[1L]]]))
    extra <- setdiff(got, wanted)
    if (length(extra))
        gee_stop(sprintf("packed values of shard '%s', which is not among 'keys'", extra[1L]))
    lapply(packed$value[match(wanted, got)], function(hex) {
        n <- nchar(hex)
        unserialize(as.raw(strtoi(substring(hex, seq.int(1L, n, 2L), seq.int(2L, n, 2L)),
                                  16L)))
    })
}
