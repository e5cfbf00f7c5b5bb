# The rank check of the design agrees with R's QR decomposition (limited
# pivoting, tolerance 1e-7), and does not depend on the units of a column.
test_that("aliased columns are those qr() moves to the end", {
    set.seed(2)
    n <- 50
    a <- rnorm(n)
    b <- rnorm(n)
    g <- factor(sample(letters[1:3], n, TRUE))
    designs <- list(
        full = cbind(1, a, b),
        multiple = cbind(1, a, 2 * a, b),
        sum = cbind(1, a, b, a + b),
        dummies = cbind(1, model.matrix(~ g - 1)),
        zero_column = cbind(1, a, 0, b),
        tiny_units = cbind(1, a * 1e-9, b),
        huge_units = cbind(1, a * 1e9, b * 1e-6),
        near_but_full = cbind(1, a, a + 1e-4 * b)
    )
    for (name in names(designs)) {
        X <- designs[[name]]
        q <- qr(X)
        from_qr <- if (q$rank < ncol(X)) q$pivot[(q$rank + 1L):ncol(X)] else integer()
        expect_identical(gee:::aliased_columns(X), from_qr, info = name)
    }
})
