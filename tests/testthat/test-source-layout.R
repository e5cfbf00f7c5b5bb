# The R files call one way: from the methods and displays down through gee(),
# gee.fit(), the fit driver, the sources, the engines, the vocabulary and the
# utilities. A function of one file that calls a function of another, in its
# body or in the default of an argument, is an edge between the files; so is
# a generic's dispatch to a method of another file (the generic's file calls
# the method's). The graph must have no cycle, so no two files call each
# other, directly or through others. Runs where the package's sources are at
# hand (the repository), not on an installed copy alone.

# The names a function definition refers to: its body and the defaults of
# its arguments (all.names() does not look into the formals).
referred_names <- function(value) {
    if (is.call(value) && identical(value[[1L]], as.name("function")))
        return(unique(c(all.names(value[[3L]]),
                        unlist(lapply(as.list(value[[2L]]), all.names)))))
    all.names(value)
}

# For each file, the files whose package objects it refers to or whose
# methods its generics dispatch to.
source_edges <- function(dir) {
    files <- list.files(dir, pattern = "\\.R$", full.names = TRUE)
    top_level <- function(f) Filter(function(e) is.call(e) &&
        identical(e[[1L]], as.name("<-")) && is.name(e[[2L]]),
        as.list(parse(f, keep.source = FALSE)))
    defs <- character()
    generics <- character()
    for (f in files)
        for (e in top_level(f)) {
            name <- as.character(e[[2L]])
            defs[[name]] <- basename(f)
            if ("UseMethod" %in% all.names(e[[3L]]))
                generics <- c(generics, name)
        }
    edges <- list()
    add <- function(from, to) {
        to <- setdiff(unique(to), from)
        if (length(to))
            edges[[from]] <<- union(edges[[from]], to)
    }
    for (f in files)
        for (e in top_level(f))
            add(basename(f), defs[intersect(referred_names(e[[3L]]), names(defs))])
    for (g in generics) {
        methods <- names(defs)[startsWith(names(defs), paste0(g, "."))]
        add(defs[[g]], defs[methods])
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

test_that("the edges count argument defaults and a generic's dispatch to its methods", {
    dir <- tempfile("layout-")
    dir.create(dir)
    writeLines(c("f <- function(x) UseMethod(\"f\")", "h <- function(n = g()) n"),
               file.path(dir, "a.R"))
    writeLines(c("f.default <- function(x) x", "g <- function() 1"), file.path(dir, "b.R"))
    writeLines("k <- function() f(1)", file.path(dir, "c.R"))
    edges <- source_edges(dir)
    expect_identical(edges[["a.R"]], "b.R")
    expect_identical(edges[["c.R"]], "a.R")
    expect_null(edges[["b.R"]])
})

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

# The layers of the package, from the bottom: a file may call files of its
# own layer or of the layers below, never above.
.layers <- list(
    base = "^(utils|vocabulary)\\.R$",
    engines = "^(engine|engine-compiled|general-.*|batch-linalg|start|progress|cluster-pieces)\\.R$",
    data = "^(categorical-family|categorical-expand|categorical-shards|data-checks|clusters|model-frame|diagnostics|model-options|engine-choice|fit-object|shards|shards-fit|corrections|runner.*|shard-.*|progress-shards)\\.R$",
    sources = "^source-.*\\.R$",
    driver = "^fit-driver\\.R$",
    front = "^(gee|gee\\.fit|fit-data-source|categorical-fit)\\.R$")

layer_of <- function(file) {
    hit <- which(vapply(.layers, function(re) grepl(re, file), NA))
    if (length(hit)) unname(hit[1L]) else length(.layers) + 1L   # methods and displays
}

test_that("calls between files go down the layers: methods, front end, driver, sources, data, engines, base", {
    src <- test_path("..", "..", "R")
    skip_if_not(dir.exists(src) && file.exists(file.path(src, "vocabulary.R")),
                "the package's R sources are not at hand")
    edges <- source_edges(src)
    upward <- character()
    for (from in names(edges))
        for (to in edges[[from]])
            if (layer_of(to) > layer_of(from))
                upward <- c(upward, sprintf("%s > %s", from, to))
    expect_identical(upward, character())
    expect_identical(layer_of("source-memory.R"), 4L)
    expect_identical(layer_of("plot.R"), length(.layers) + 1L)
})

