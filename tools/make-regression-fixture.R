# Records the outputs of the regression battery, as exact doubles, from the
# package installed in lib/. Run once from a trusted build:
#   Rscript tools/make-regression-fixture.R
library(gee, lib.loc = "lib")
source("tests/testthat/helper-engine.R")
source("tests/testthat/helper-regression-battery.R")
runs <- regression_battery()
saveRDS(runs, "tests/testthat/fixtures/engine-regression.rds", version = 2)
cat(length(runs), "runs recorded;", sum(vapply(runs, function(r) !is.null(r$error), NA)),
    "of them end in an error\n")
