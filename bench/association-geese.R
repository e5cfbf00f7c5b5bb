# The association's estimates and robust standard errors against geepack's
# geese on its respiratory and ohio data (exchangeable and AR-1, binomial
# logit), with each package's estimator, and this package's sandwich formed
# at geese's estimator (moments = "cluster", which equals geese's
# exchangeable estimator when the clusters have one size).
#
#   Rscript bench/association-geese.R
library(gee, lib.loc = "lib")
suppressPackageStartupMessages(library(geepack))
data(respiratory, package = "geepack")
data(ohio, package = "geepack")
r <- respiratory[order(respiratory$center, respiratory$id, respiratory$visit), ]
r$cid <- interaction(r$center, r$id, drop = TRUE)
sets <- list(
    respiratory = list(formula = outcome ~ treat + sex + age + baseline, data = r, id = "cid"),
    ohio = list(formula = resp ~ age + smoke, data = ohio, id = "id"))
rows <- list()
for (name in names(sets)) {
    s <- sets[[name]]
    s$data$.id <- s$data[[s$id]]
    for (cs in c("exchangeable", "ar1")) {
        g <- geese(s$formula, id = .id, data = s$data, family = binomial,
                   corstr = if (cs == "ar1") "ar1" else "exch")
        for (mom in c("pooled", "cluster")) {
            fit <- gee(s$formula, id = .id, data = s$data, family = binomial,
                       corstr = if (cs == "ar1") "autoregressive" else "exchangeable",
                       M = 1, moments = mom, control = gee.control(tol = 1e-10))
            a <- association_table(fit)
            rows[[length(rows) + 1L]] <- data.frame(
                data = name, structure = cs, moments = mom, estimate = a$estimate,
                robust.se = a$std.error, geese.estimate = unname(g$alpha),
                geese.se = sqrt(g$valpha[1, 1]))
        }
    }
}
print(do.call(rbind, rows), digits = 4, row.names = FALSE)
