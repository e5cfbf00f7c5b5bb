# Test levels, chosen by the environment variable GEE_TEST_LEVEL:
#   unset, empty or "default"  every behaviour on small fixtures (make test)
#   "long"                     the same tests on the large fixtures, and the
#                              cross-checks that only the large fixtures or
#                              many workers make worth their time (make
#                              test-long; CI runs this level)
# Any other value stops the run, so that a misspelt level does not quietly
# run the default one.
test_level <- function() {
    level <- Sys.getenv("GEE_TEST_LEVEL")
    if (!nzchar(level))
        level <- "default"
    if (!level %in% c("default", "long"))
        stop(sprintf("GEE_TEST_LEVEL must be \"default\" or \"long\", not \"%s\"", level),
             call. = FALSE)
    level
}

long_tests <- function() identical(test_level(), "long")

# The skip message names the variable that runs the test; the test runner
# (tools/run-r-tests.R) counts these skips apart from those of optional
# packages by that name.
skip_unless_long_tests <- function()
    if (!long_tests())
        skip("long test level only: run with GEE_TEST_LEVEL=long (make test-long)")
