# The hostile campaign: generated calls through gee() and through the
# registered routine Cgee directly (arrays sized correctly, values hostile),
# deterministic by seed. Every call must return a well-formed result or stop
# with one of the package's known messages; the .C guard bytes are checked
# on every raw call. Prints a summary and exits with status 1 when a call
# ended with an unexpected message or returned a malformed result.
#
#   Rscript tools/hostile-campaign.R [--calls N] [--seed S] [--lib DIR]
#                                    [--time-limit SECONDS]
#
# Run from the repository root. The generator lives with the tests
# (tests/testthat/helper-hostile.R), whose short form runs the same cases.

args <- commandArgs(trailingOnly = TRUE)
opt <- function(name, default) {
    i <- match(name, args)
    if (is.na(i) || i == length(args)) default else args[[i + 1L]]
}
calls <- as.integer(opt("--calls", "10000"))
seed <- as.integer(opt("--seed", "1"))
lib <- opt("--lib", "lib")
time_limit <- as.numeric(opt("--time-limit", "2"))
if (dir.exists(file.path(lib, "gee"))) {
    library(gee, lib.loc = lib)
} else {
    library(gee)
}
source("tests/testthat/helper-engine.R")
source("tests/testthat/helper-hostile.R")

start <- proc.time()[["elapsed"]]
runs <- hostile_campaign(calls, seed, time_limit, progress = TRUE)
elapsed <- proc.time()[["elapsed"]] - start

line <- function(label, value) cat(sprintf("  %-44s %8s\n", label, value))
cat(sprintf("hostile campaign: seed %d\n", seed))
line("calls", nrow(runs))
for (layer in c("raw", "frontend"))
    line(sprintf("  through %s", if (layer == "raw") ".C(\"Cgee\")" else "gee()"),
         sum(runs$layer == layer))
line("returned", sum(runs$outcome == "returned"))
line("  with a malformed result", sum(!is.na(runs$fault)))
line("stopped with an error", sum(runs$outcome == "error"))
classes <- table(runs$class[runs$outcome == "error"])
for (cls in names(classes))
    line(sprintf("  %s", cls), classes[[cls]])
line("interrupted by the time limit", sum(runs$outcome == "interrupted"))
line("calls that raised warnings", sum(runs$warnings > 0L))
line("calls that printed (quiet = 0)", sum(runs$printed_lines > 0L))
line("elapsed seconds", sprintf("%.1f", elapsed))

bad <- runs[runs$class == "UNEXPECTED" | !is.na(runs$fault), ]
if (nrow(bad)) {
    cat("\nfaults (rerun one with hostile_run(hostile_case(index, seed))):\n")
    for (i in seq_len(nrow(bad)))
        cat(sprintf("  case %d (%s): %s\n", bad$index[i], bad$layer[i],
                    if (is.na(bad$fault[i])) encodeString(bad$message[i]) else bad$fault[i]))
    quit(status = 1)
}
