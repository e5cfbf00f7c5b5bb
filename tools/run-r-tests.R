# Runs the package's testthat tests against the copy installed in a library
# folder, and writes "passed failed skipped long" to a file for the overall
# summary.
#
#   Rscript tools/run-r-tests.R <library> <test folder> <counts file>
#
# Units: one per expectation that passed, one per expectation that failed,
# and one per test block (or file) that stopped with an error. A skip is
# neither: skips are counted apart and listed with their reasons, those of
# the long test level (a skip whose message names GEE_TEST_LEVEL=long: the
# test runs when GEE_TEST_LEVEL is "long") apart from the others (an
# optional package that is not installed, a facility this machine lacks).
# The level is read from GEE_TEST_LEVEL by the tests' helpers (helper-levels.R).
# A test block without
# a single expectation (testthat reports it as a skip, "empty test") checks
# nothing and counts as failed.

args <- commandArgs(trailingOnly = TRUE)
if (length(args) != 3L)
    stop("usage: Rscript tools/run-r-tests.R <library> <test folder> <counts file>")
lib <- normalizePath(args[[1L]], mustWork = TRUE)
test_path <- normalizePath(args[[2L]], mustWork = TRUE)
counts_file <- args[[3L]]

.libPaths(c(lib, .libPaths()))
Sys.setenv(R_LIBS = paste(.libPaths(), collapse = .Platform$path.sep),
           NOT_CRAN = "true", R_TESTS = "")
options(testthat.progress.max_fails = .Machine$integer.max, warn = 1)

write_counts <- function(passed, failed, skipped = 0L, long = 0L) {
    writeLines(sprintf("%d %d %d %d", as.integer(passed), as.integer(failed),
                       as.integer(skipped), as.integer(long)), counts_file)
}

suppressPackageStartupMessages(library(testthat))
loaded <- tryCatch({
    library("gee", lib.loc = lib, character.only = TRUE)
    TRUE
}, error = function(e) {
    message("R tests: the package does not load: ", conditionMessage(e))
    FALSE
})
if (!loaded) {
    write_counts(0, 1)
    quit(status = 1)
}

test_files <- list.files(test_path, pattern = "^test.*\\.[rR]$")
if (length(test_files) == 0L) {
    cat("R tests: no test files in", test_path, "\n")
    write_counts(0, 0)
    quit(status = 0)
}

# Progress is redrawn in place on a terminal; in a log (CI) one line per file.
update_interval <- if (isatty(stdout())) 0.1 else Inf
results <- tryCatch(
    test_dir(test_path, package = "gee", load_package = "installed",
             reporter = ProgressReporter$new(show_praise = FALSE, update_interval = update_interval),
             stop_on_failure = FALSE, stop_on_warning = FALSE),
    error = function(e) {
        message("R tests: the test run stopped: ", conditionMessage(e))
        NULL
    })
if (is.null(results)) {
    write_counts(0, 1)
    quit(status = 1)
}

# testthat marks a block without expectations by a skip whose reason is
# "empty test" ("Reason: empty test" in testthat 3.1, "Empty test" later).
is_empty_test <- function(r)
    identical(tolower(sub("^Reason: ", "", conditionMessage(r))), "empty test")
is_long_level <- function(r) grepl("GEE_TEST_LEVEL=long", conditionMessage(r), fixed = TRUE)

passed <- failed <- errors <- skipped <- long <- warnings <- 0L
skip_reasons <- long_blocks <- character()
empty <- character()
for (test in results) {
    for (r in test$results) {
        if (inherits(r, "expectation_success")) passed <- passed + 1L
        else if (inherits(r, "expectation_failure")) failed <- failed + 1L
        else if (inherits(r, "expectation_error")) errors <- errors + 1L
        else if (inherits(r, "expectation_skip") && is_empty_test(r)) {
            empty <- c(empty, sprintf("%s: \"%s\"", test$file, test$test))
        }
        else if (inherits(r, "expectation_skip") && is_long_level(r)) {
            long <- long + 1L
            long_blocks <- c(long_blocks, sprintf("%s: \"%s\"", test$file, test$test))
        }
        else if (inherits(r, "expectation_skip")) {
            skipped <- skipped + 1L
            skip_reasons <- c(skip_reasons, sprintf("%s: %s", test$file, conditionMessage(r)))
        }
        else if (inherits(r, "expectation_warning")) warnings <- warnings + 1L
    }
}
cat(sprintf("R tests: %d expectations passed, %d failed, %d errors, %d warnings\n",
            passed, failed, errors, warnings))
for (block in empty)
    cat(sprintf("R tests: no expectation in %s (counted as failed)\n", block))
if (long > 0L) {
    cat(sprintf("R tests: %d skipped at the default test level (GEE_TEST_LEVEL=long runs them)\n",
                long))
    for (block in unique(long_blocks))
        cat(sprintf("  long level: %s\n", block))
}
cat(sprintf("R tests: %d skipped\n", skipped))
for (reason in unique(skip_reasons))
    cat(sprintf("  skipped in %s\n", reason))
bad <- failed + errors + length(empty)
write_counts(passed, bad, skipped, long)
quit(status = if (bad > 0L) 1L else 0L)
