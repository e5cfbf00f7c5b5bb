# Keeping a shard's blocks between the passes of a fit, in the process that
# built them (the driver, or a worker of a cluster): in memory, in a binary
# file of the process's temporary folder, or not at all (the shard is read
# and its blocks built again in each pass).

# The shards of one process and their blocks.
#   files, formats, labels  of its shards; keep "memory", "disk" or "none"
# Returns functions of the i-th shard:
#   scan(i, task)   reads it and returns gee_worker_scan(); with keep =
#                   "memory", holds its data frame until build() (its blocks
#                   are built from it, without reading the file again)
#   build(i, task)  builds its blocks, keeps them as 'keep' says and returns
#                   their summary
#   pass(i, task)   the task's pass over its blocks, in order (from memory,
#                   streamed from their file one block at a time, or built
#                   anew)
# The recipe of the scan task and the plan of the build task stand for
# those a later task leaves out.
#   close()         frees the blocks and removes their files
# A file of blocks found removed or truncated in a pass is built again from
# its shard, as the design pass built it. A shard file whose size or
# modification time changed since its first reading stops the fit when it
# is read again.
shard_keeper <- function(files, formats, labels, keep) {
    n <- length(files)
    blocks <- vector("list", n)
    data <- vector("list", n)
    cache <- character(n)
    # the size of each block file when written, and the size and time of
    # each shard file when first read: a block file found otherwise is
    # built again from its shard, which must be as it was read
    cache_bytes <- numeric(n)
    stamps <- vector("list", n)
    recipe <- NULL
    plan <- NULL
    folder <- if (keep == "disk") tempfile("gee-blocks-")
    # a task without recipe or plan takes those of the tasks before it:
    # a runner need not send them to a worker with every pass
    complete <- function(task) {
        if (is.null(task$recipe))
            task$recipe <- recipe
        if (is.null(task$plan))
            task$plan <- plan
        task
    }
    # a shard read again must be the shard first read: the sums of a pass
    # over other rows would be added to those of the earlier passes
    read <- function(i) {
        now <- file_stamp(files[i])
        if (is.null(stamps[[i]]))
            stamps[i] <<- list(now)
        else if (!identical(now, stamps[[i]]))
            gee_stop(sprintf("shard file '%s' changed during the fit: a pass that reads it again would not sum the rows of the earlier passes; fit again",
                             labels[i]))
        read_shard(files[i], formats[i], labels[i])
    }
    # the shard's data frame: the one scan() kept, used once, or the file
    rows <- function(i) {
        df <- data[[i]]
        data[i] <<- list(NULL)
        if (is.null(df)) read(i) else df
    }
    # the blocks built and, with keep = "disk", written to their file
    build_blocks <- function(i, task) {
        built <- gee_worker_build(rows(i), task, labels[i])
        if (keep == "memory") {
            blocks[i] <<- list(lapply(built$blocks, without, "eta_start"))
        } else if (keep == "disk") {
            dir.create(folder, showWarnings = FALSE)
            path <- file.path(folder, sprintf("block-%d.bin", i))
            write_block_file(built$blocks, path)
            cache[i] <<- path
            cache_bytes[i] <<- file.size(path)
        }
        built
    }
    # the pass over the blocks kept in file cache[i]; a file removed,
    # truncated or unreadable is built again from the shard (unchanged
    # since it was read, or the fit stops naming it) and the pass runs on
    # the new blocks, so that no pass adds the values of a partial file
    pass_from_file <- function(i, task) {
        path <- cache[i]
        intact <- identical(file.size(path), cache_bytes[i])
        if (intact) {
            values <- tryCatch(each_block_in_file(path, block_pass(task)),
                               error = function(e) NULL)
            if (!is.null(values))
                return(values)
        }
        if (!identical(file_stamp(files[i]), stamps[[i]]))
            gee_stop(sprintf("shard file '%s' changed during the fit, and its kept blocks ('%s') were lost: they cannot be built again from it; fit again",
                             labels[i], path))
        task <- complete(task)
        gee_worker_pass(build_blocks(i, task)$blocks, task)
    }
    list(
        size = function() n,
        scan = function(i, task) {
            recipe <<- task$recipe
            df <- read(i)
            if (keep == "memory")
                data[i] <<- list(df)
            gee_worker_scan(df, task, labels[i])
        },
        build = function(i, task) {
            task <- complete(task)
            recipe <<- task$recipe
            plan <<- task$plan
            build_blocks(i, task)$summary
        },
        pass = function(i, task) {
            if (!is.null(blocks[[i]]))
                return(gee_worker_pass(blocks[[i]], task))
            if (nzchar(cache[i]))
                return(pass_from_file(i, task))
            task <- complete(task)
            gee_worker_pass(gee_worker_build(rows(i), task, labels[i])$blocks, task)
        },
        close = function() {
            blocks <<- vector("list", n)
            data <<- vector("list", n)
            if (!is.null(folder))
                unlink(folder, recursive = TRUE)
        })
}

# The size and modification time of a file, NULL when it is absent.
file_stamp <- function(path) {
    info <- file.info(path, extra_cols = FALSE)
    if (is.na(info$size)) NULL else list(size = info$size, mtime = as.numeric(info$mtime))
}

# A shard's blocks written to one binary file in the machine's own byte
# order, their number first and then each block, and read back one block at
# a time: far quicker than building them again from the shard, and a pass
# holds one block in memory.
write_block_file <- function(blocks, path) {
    con <- file(path, "wb")
    on.exit(close(con))
    serialize(length(blocks), con, xdr = FALSE)
    for (b in blocks)
        serialize(compact_block(b), con, xdr = FALSE)
    invisible(path)
}

# f(block) for each block of a file written by write_block_file(), in order.
each_block_in_file <- function(path, f) {
    con <- file(path, "rb")
    on.exit(close(con))
    n <- unserialize(con)
    out <- vector("list", n)
    for (k in seq_len(n))
        out[k] <- list(f(expand_block(unserialize(con))))
    out
}

# What a block keeps between passes: not the start of the independence fit,
# which only the design pass reads, and an offset of zeros or weights of
# ones as a single number, restored when the block is read back.
compact_block <- function(b) {
    b <- without(b, "eta_start")
    eb <- b$block
    for (v in c("offset", "weights"))
        if (length(eb[[v]]) && all(eb[[v]] == eb[[v]][1L]))
            eb[[v]] <- structure(eb[[v]][1L], rows = length(eb[[v]]))
    b$block <- eb
    b
}

expand_block <- function(b) {
    eb <- b$block
    for (v in c("offset", "weights"))
        if (!is.null(attr(eb[[v]], "rows")))
            eb[[v]] <- rep.int(as.vector(eb[[v]]), attr(eb[[v]], "rows"))
    b$block <- eb
    b
}
