# Fits with offsets and unequal trial counts, bit for bit, as recorded from
# the build whose passes worked record by record (tools/make-regression-fixture.R).
test_that("fits with offsets and unequal trial counts reproduce their recorded outputs to the bit", {
    recorded <- readRDS(test_path("fixtures", "engine-regression-offsets.rds"))
    runs <- regression_battery_offsets()
    expect_identical(names(runs), names(recorded))
    for (name in names(recorded))
        expect_identical(runs[[name]], recorded[[name]], info = name)
})
