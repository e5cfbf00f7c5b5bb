# emmeans over a categorical fit over shards. emmeans looks for a method of
# recover_data() from another package among the first two classes of a fit
# only, and a categorical fit over shards is c("gee_shard_fit",
# "gee_categorical", "gee"): this method hands it to the one of "gee" fits,
# which builds the reference grid from what the first pass over the shards
# kept of the rows (shard_grid_data()).
recover_data.gee_shard_fit <- function(object, ...) recover_data.gee(object, ...)
