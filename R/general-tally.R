# Tallies: distinct values with their counts, as the moment passes of the
# structures built cluster by cluster return them (the gaps between two rows'
# times, the compositions of clusters in inner groups). add_sums() merges
# those of two blocks.

# A tally: distinct keys (increasing) with their counts, added across blocks
# by merging (add_sums()). Formed by sorting, without converting the keys
# to strings.
tally_of <- function(key, count = rep.int(1, length(key))) {
    n <- length(key)
    if (!n)
        return(structure(list(key = key, count = numeric()), class = "gee_tally"))
    o <- order(key, method = "radix")
    key <- key[o]
    starts <- which(c(TRUE, key[-1L] != key[-n]))
    total <- cumsum(count[o])
    ends <- c(starts[-1L] - 1L, n)
    structure(list(key = key[starts], count = total[ends] - c(0, total[ends[-length(ends)]])),
              class = "gee_tally")
}

# The union of two tallies: their entries side by side, a key possibly more
# than once (sorting the growing union at every block would cost the square
# of the number of blocks); tally_of(t$key, t$count) makes it distinct.
merge_tally <- function(a, b)
    structure(list(key = c(a$key, b$key), count = c(a$count, b$count)), class = "gee_tally")
