# Records the outputs of the regression batteries, as exact doubles, from
# the package installed in a library folder (default lib/). Run once from a
# trusted build:
#   Rscript tools/make-regression-fixture.R [library] [offsets]
# With "offsets" only the battery of fits with offsets is recorded.
args <- commandArgs(trailingOnly = TRUE)
lib <- if (length(args) >= 1L) args[[1L]] else "lib"
library(gee, lib.loc = lib)
source("tests/testthat/helper-engine.R")
source("tests/testthat/helper-regression-battery.R")
record <- function(runs, file) {
    saveRDS(runs, file, version = 2)
    cat(length(runs), "runs recorded in", file, "of which",
        sum(vapply(runs, function(r) !is.null(r$error), NA)), "end in an error\n")
}
if (!("offsets" %in% args))
    record(regression_battery(), "tests/testthat/fixtures/engine-regression.rds")
record(regression_battery_offsets(), "tests/testthat/fixtures/engine-regression-offsets.rds")
