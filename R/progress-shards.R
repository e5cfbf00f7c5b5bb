# Progress of a fit over shards: the label of each pass and the lines that
# report it.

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
