\name{gee.fit}
\alias{gee.fit}
\title{Fitter for Generalized Estimating Equations on a Design Matrix}
\description{
  The numerical core behind \code{\link{gee}}: fits the marginal model from a
  design matrix, a response and a cluster identifier. It checks the fitting
  options and the arrays, brings the rows of each cluster together, checks
  what the working correlation structure requires of the clusters, computes
  start values and calls the compiled engine once. As with
  \code{\link{glm.fit}}, there is no formula, model frame or \code{"gee"}
  object; \code{gee} on a formula and \code{gee.fit} on that formula's model
  matrix give the same numbers to the bit.
}
\usage{
gee.fit(x, y, id, weights = NULL, start = NULL, offset = NULL,
        family = gaussian(), corstr = "independence", M = 1,
        corr.matrix = NULL, scale = NULL,
        moments = c("pooled", "cluster", "pairwise"),
        control = gee.control(), group.clusters = FALSE, waves = NULL,
        time = NULL, nest = NULL, pattern = NULL,
        clusters = c("error", "runs", "ids"))
}
\arguments{
  \item{x}{the design matrix: a numeric matrix with one row per observation
    and one column per coefficient, of full column rank, with finite values
    and more rows than columns. Its column names name the coefficients and
    its row names (or those of \code{y}) the observations.}
  \item{y}{the response: a numeric or logical vector, one value per row of
    \code{x}. For a binomial variance, the proportion of successes (0 or 1
    for binary data), with the numbers of trials in \code{weights}.}
  \item{id}{the cluster identifier: an atomic vector without missing values,
    one value per row of \code{x}. The rows of a cluster should be
    adjacent; see \code{clusters} for identifiers that recur.}
  \item{weights}{prior weights, one finite non-negative number per row: the
    numbers of trials for a binomial variance, precision weights otherwise,
    as for \code{\link{gee}}. \code{NULL} means 1 for every row.}
  \item{start}{start values for the coefficients; by default the
    coefficients of the independence GLM.}
  \item{offset}{a known component of the linear predictor, one value per
    row; \code{NULL} means none.}
  \item{family}{a \code{\link{family}} object, a family function or its
    name, as for \code{\link{gee}}.}
  \item{corstr, M, corr.matrix, scale, moments, clusters, group.clusters}{the
    working correlation structure, its options and the reading of recurring
    identifiers, as for \code{\link{gee}}.}
  \item{waves}{\code{NULL}, or the visit index of each row: whole numbers
    without missing values, one per row of \code{x}, as for
    \code{\link{gee}}.}
  \item{time, nest, pattern}{for \code{corstr = "exponential"},
    \code{"nested"} and \code{"pattern"}: each row's time, each row's inner
    group (one value per row of \code{x}), and the matrix mapping pairs of
    waves to parameters, as for \code{\link{gee}}.}
  \item{control}{a list of iteration settings; see \code{\link{gee.control}}.}
}
\value{
  A list with the components of a \code{"gee"} object that do not depend on
  a formula, in this order: \code{coefficients}, \code{naive.cov},
  \code{robust.cov}, \code{scale}, \code{scale.fixed},
  \code{working.correlation}, \code{corstr}, \code{M}, \code{moments},
  \code{fitted.values}, \code{linear.predictors}, \code{residuals},
  \code{y}, \code{prior.weights}, \code{offset}, \code{id},
  \code{n.clusters}, \code{cluster.sizes}, \code{max.cluster.size},
  \code{iter}, \code{converged}, \code{cluster.scores}, \code{information},
  \code{variance} (the variance function: \code{"gaussian"},
  \code{"poisson"}, \code{"binomial"} or \code{"Gamma"}, or the family's
  own name for another one), \code{rank},
  \code{df.residual}, \code{family} (the family object), \code{control} (the
  checked settings), \code{grouped} (whether rows of one identifier were
  brought together), \code{cluster}, \code{waves}, \code{engine.order},
  \code{engine} and \code{wave.index}. Each is described in \code{\link{gee}}; results are
  in the row order of \code{x}.
}
\seealso{
  \code{\link{gee}}, the formula interface that calls \code{gee.fit};
  \code{\link{glm.fit}}.
}
\examples{
## The epileptic seizure counts of Thall and Vail (1990), four visits of
## 59 patients, as in the example of gee(): the same fit from a formula
## and from its model matrix.
if (requireNamespace("MASS", quietly = TRUE)) {
    epil <- MASS::epil
    fit <- gee(y ~ lbase + trt + lage + V4, id = subject, data = epil,
               family = poisson, corstr = "exchangeable")
    X <- model.matrix(~ lbase + trt + lage + V4, data = epil)
    core <- gee.fit(X, epil$y, epil$subject, family = poisson(),
                    corstr = "exchangeable")
    print(identical(core$coefficients, coef(fit)))  # TRUE
    sqrt(diag(core$robust.cov))
}

## Binomial data as proportions with the numbers of trials as weights
set.seed(1)
id <- rep(1:20, each = 3)
x <- runif(60)
trials <- sample(2:8, 60, replace = TRUE)
succ <- rbinom(60, trials, plogis(-0.5 + x))
core <- gee.fit(cbind("(Intercept)" = 1, x = x), succ / trials, id,
                weights = trials, family = binomial(), corstr = "AR", M = 1)
core$coefficients
core$working.correlation
}
\keyword{models}
\keyword{regression}
