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

# A column equal to another up to a relative 1e-8 leaves a pivot of about
# 1e-8 in the unit-scaled Cholesky factor: its square, 1e-16, is far below
# the tolerance 1e-7 squared, and the column is aliased, as qr() finds.
test_that("a column equal to another up to 1e-8 is aliased, and the refusal names it", {
    set.seed(12)
    n <- 60
    for (draw in 1:5) {
        a <- rnorm(n)
        b <- rnorm(n)
        for (rel in c(1e-8, 3e-8)) {
            near <- a * (1 + rel * rnorm(n))
            X <- cbind("(Intercept)" = 1, a = a, b = b, near = near)
            q <- qr(X)
            label <- sprintf("draw %d, %g", draw, rel)
            expect_identical(q$rank, 3L, label = label)
            expect_identical(gee:::aliased_columns(X), 4L, label = label)
            d <- data.frame(id = rep(1:12, each = 5), a = a, b = b, near = near,
                            y = a + b + rnorm(n))
            expect_identical(fe_error(gee(y ~ a + b + near, id = id, data = d)),
                             "the model matrix is rank deficient: coefficient(s) 'near' cannot be estimated; remove the corresponding terms from 'formula'",
                             label = label)
        }
    }
    # exactly collinear: a + b
    X <- cbind(1, a, b, a + b)
    expect_identical(gee:::aliased_columns(X), 4L)
})
