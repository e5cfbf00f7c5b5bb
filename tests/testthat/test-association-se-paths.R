# The association's standard errors take U_i from a closed form of R_i^{-1}
# (exchangeable, Markov in waves or times, nested) where every row has a
# positive weight, and from the general factored pass otherwise: both routes
# must give the same table.

with_general_scores <- function(code) {
    ns <- asNamespace("gee")
    saved <- get("closed_form_scores", ns)
    unlockBinding("closed_form_scores", ns)
    assign("closed_form_scores", function(...) NULL, ns)
    on.exit({
        assign("closed_form_scores", saved, ns)
        lockBinding("closed_form_scores", ns)
    })
    force(code)
}

test_that("the closed-form scores give the general pass's association table", {
    set.seed(44)
    K <- 60
    d <- data.frame(id = rep(seq_len(K), each = 5), wave = rep(1:5, K))
    d$x <- rnorm(nrow(d))
    d$y <- rpois(nrow(d), exp(0.3 + 0.4 * d$x + rep(rnorm(K, 0, 0.5), each = 5)))
    d$t <- d$wave * 1.5 + round(runif(nrow(d), 0, 0.9), 2)
    d$g <- rep(c(1, 1, 2, 2, 2), K)
    # missed visits and rows out of wave order within their clusters
    d <- d[-c(3, 14, 15, 77, 150), ]
    d <- d[order(d$id, -d$wave), ]
    fits <- list(
        exchangeable = gee(y ~ x, id = id, data = d, family = poisson, corstr = "exchangeable",
                           waves = wave),
        ar1 = gee(y ~ x, id = id, data = d, family = poisson, corstr = "AR-M", waves = wave,
                  moments = "pairwise"),
        exponential = gee(y ~ x, id = id, data = d, family = poisson, corstr = "exponential",
                          time = t),
        nested = gee(y ~ x, id = id, data = d, family = poisson, corstr = "nested", nest = g))
    for (nm in names(fits)) {
        closed <- association_table(fits[[nm]])
        general <- with_general_scores(association_table(fits[[nm]]))
        expect_equal(closed, general, tolerance = 1e-9, label = nm)
        expect_true(all(closed$std.error > 0), label = nm)
    }
})
