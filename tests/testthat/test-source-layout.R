# The R files call one way: from the methods and displays down through gee(),
# gee.fit(), the engine boundary, the vocabulary and the utilities. A function
# of one file that calls a function of another is an edge between the files;
# the graph must have no cycle, so no two files call each other, directly or
# through others. Runs where the package's sources are at hand (the
# repository), not on an installed copy alone.

# For each file, the package objects it refers to that another file defines.
source_edges <- function(dir) {
    files <- list.files(dir, pattern = "\\.R$", full.names = TRUE)
    top_level <- function(f) Filter(function(e) is.call(e) &&
        identical(e[[1L]], as.name("<-")) && is.name(e[[2L]]),
        as.list(parse(f, keep.source = FALSE)))
    defs <- character()
    for (f in files)
        for (e in top_level(f))
            defs[[as.character(e[[2L]])]] <- basename(f)
    edges <- list()
    for (f in files)
        for (e in top_level(f)) {
            used <- intersect(all.names(e[[3L]]), names(defs))
            to <- unique(defs[used][defs[used] != basename(f)])
            if (length(to))
                edges[[basename(f)]] <- union(edges[[basename(f)]], to)
        }
    edges
}

# The cycles found by a depth-first search, each as "a > b > ... > a".
source_cycles <- function(edges) {
    state <- list()
    cycles <- character()
    visit <- function(node, path) {
        state[[node]] <<- "open"
        for (next_node in edges[[node]]) {
            if (identical(state[[next_node]], "open"))
                cycles <<- c(cycles, paste(c(path, node, next_node), collapse = " > "))
            else if (is.null(state[[next_node]]))
                visit(next_node, c(path, node))
        }
        state[[node]] <<- "done"
    }
    for (node in names(edges))
        if (is.null(state[[node]]))
            visit(node, character())
    cycles
}

test_that("the cycle search finds a loop between files and passes a one-way graph", {
    expect_identical(source_cycles(list(a.R = "b.R", b.R = "c.R", c.R = "a.R")),
                     "a.R > b.R > c.R > a.R")
    expect_identical(source_cycles(list(a.R = c("b.R", "c.R"), b.R = "c.R")),
                     character())
})

test_that("no two R files call each other, directly or through others", {
    src <- test_path("..", "..", "R")
    skip_if_not(dir.exists(src) && file.exists(file.path(src, "vocabulary.R")),
                "the package's R sources are not at hand")
    edges <- source_edges(src)
    expect_identical(source_cycles(edges), character())
    # the utilities and the vocabulary are the bottom: they call no other file
    # but the utilities
    expect_null(edges[["utils.R"]])
    expect_identical(edges[["vocabulary.R"]], "utils.R")
})
