# Every output of the regression batteries, bit for bit, as recorded from the
# reference build (tools/make-regression-fixture.R): the main battery, and
# fits with offsets and unequal trial counts recorded from the build whose
# passes worked record by record.
batteries <- list(
    list(fixture = "engine-regression.rds", run = regression_battery,
         what = "the regression battery"),
    list(fixture = "engine-regression-offsets.rds", run = regression_battery_offsets,
         what = "fits with offsets and unequal trial counts"))

test_that("the regression batteries reproduce their recorded outputs to the bit", {
    for (battery in batteries) {
        recorded <- readRDS(test_path("fixtures", battery$fixture))
        runs <- battery$run()
        expect_identical(names(runs), names(recorded), label = battery$what)
        for (name in names(recorded))
            expect_identical(runs[[name]], recorded[[name]],
                             info = paste(battery$what, name, sep = ": "))
    }
})
