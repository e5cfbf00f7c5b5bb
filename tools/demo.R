# The package's main job: a marginal model for a real longitudinal data set.
# Epileptic seizure counts (MASS::epil): 59 patients, 4 two-week periods each,
# Poisson counts with an exchangeable working correlation within patients.
library(gee, lib.loc = "lib")
data(epil, package = "MASS")
fit <- gee(y ~ lbase + trt + lage + V4, id = subject, data = epil,
           family = poisson, corstr = "exchangeable")
print(summary(fit))
cat("\nRobust 95% confidence intervals:\n")
print(confint(fit))
cat("\nWith a small-sample corrected sandwich (Mancl-DeRouen) and t references:\n")
printCoefmat(summary(fit, type = "MD", reference = "t")$coefficients[, -(2:3)],
             digits = 4L, has.Pvalue = TRUE)
