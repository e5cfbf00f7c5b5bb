# Every output of the battery, bit for bit, as recorded from the reference
# build (tools/make-regression-fixture.R).
test_that("the regression battery reproduces its recorded outputs to the bit", {
    recorded <- readRDS(test_path("fixtures", "engine-regression.rds"))
    runs <- regression_battery()
    expect_identical(names(runs), names(recorded))
    for (name in names(recorded))
        expect_identical(runs[[name]], recorded[[name]], info = name)
})
