\name{gee}
\alias{gee}
\alias{gee-class}
\title{Fit Marginal Models by Generalized Estimating Equations}
\description{
  Fits a marginal regression model for clustered or longitudinal data by
  generalized estimating equations (GEE; Liang and Zeger, 1986). The mean of
  each response is linked to a linear predictor as in \code{\link{glm}}; the
  dependence within a cluster is described by a working correlation matrix.
  The estimates come with the model-based (naive) covariance and the sandwich
  (robust) covariance, which stays valid when the working correlation is
  wrong.
}
\usage{
gee(formula, id, data, family = gaussian, corstr = "independence",
    M = 1, corr.matrix = NULL, scale = NULL,
    moments = c("pooled", "cluster"), weights, subset, na.action,
    start = NULL, offset, control = gee.control(...),
    contrasts = NULL, waves, clusters = c("error", "runs", "ids"),
    group.clusters = FALSE, model = TRUE, x = FALSE, cluster = NULL, ...)
}
\arguments{
  \item{formula}{a model formula, \code{response ~ predictors}, as for
    \code{\link{glm}}. \code{offset()} terms are allowed.}
  \item{id}{the cluster identifier: a vector of any atomic type (numeric,
    character, factor, date, ...) with one value per row, evaluated in
    \code{data} like \code{glm}'s \code{weights}. An identifier made of
    several variables is given as one, for example
    \code{id = interaction(centre, patient)} or
    \code{id = paste(centre, patient)}. The rows of a cluster should be
    adjacent; see \code{clusters} for identifiers that recur.}
  \item{data}{an optional data frame holding the variables of the model, or
    data in files made by \code{\link{gee_shards}}, fitted shard by shard.}
  \item{family}{a description of the error distribution and link: a
    \code{\link{family}} object, a family function or its name. Supported are
    \code{gaussian}, \code{poisson}, \code{binomial}, \code{Gamma},
    \code{quasipoisson}, \code{quasibinomial} and \code{quasi} with variance
    \code{"constant"}, \code{"mu"}, \code{"mu(1-mu)"} or \code{"mu^2"}, each
    with the links \code{identity}, \code{log}, \code{logit}, \code{inverse},
    \code{probit} and \code{cloglog}.}
  \item{corstr}{the working correlation structure, one of
    \code{"independence"}, \code{"exchangeable"}, \code{"autoregressive"},
    \code{"stationary"}, \code{"nonstationary"}, \code{"unstructured"} and
    \code{"fixed"}; unambiguous abbreviations are accepted, as are
    \code{"AR"} and \code{"AR-M"} for \code{"autoregressive"}. See Details.}
  \item{M}{the order of the \code{"autoregressive"} (at least 1),
    \code{"stationary"} and \code{"nonstationary"} (at least 0) structures:
    correlations up to lag \code{M} are estimated. Ignored by the other
    structures.}
  \item{corr.matrix}{for \code{corstr = "fixed"}: the working correlation,
    a symmetric positive definite matrix with a unit diagonal, at least as
    large as the largest cluster. A cluster of \eqn{n} rows uses its leading
    \eqn{n \times n}{n x n} block.}
  \item{scale}{\code{NULL} (the default) estimates the scale parameter
    \eqn{\phi}{phi} by moments; a positive number fixes it, for example
    \code{scale = 1} for Poisson or binomial data without overdispersion. The
    scale enters the naive covariance only.}
  \item{moments}{the moment formulas for the scale and the exchangeable
    correlation: \code{"pooled"} (the default) pools the squared Pearson
    residuals over all observations, \eqn{\hat\phi = \sum r^2/(N - p)}{phi =
    sum r^2 / (N - p)}; \code{"cluster"} averages each cluster's mean squared
    Pearson residual, giving every cluster the same weight.}
  \item{weights}{for binomial variances only (\code{binomial},
    \code{quasibinomial}, \code{quasi(variance = "mu(1-mu)")}): the number
    of trials of each row when the response is a proportion. Weights other
    than 1 are refused with an error for every other family: they are not
    precision or sampling weights.}
  \item{subset}{an optional vector selecting the rows to use.}
  \item{na.action}{a function for rows with missing values (in the model
    variables, \code{id}, \code{weights} or \code{offset}), by default
    \code{getOption("na.action")}. With \code{\link{na.exclude}} the fitted
    values, residuals and predictions are padded with \code{NA} for the
    omitted rows.}
  \item{start}{start values for the coefficients. By default the
    coefficients of the independence GLM fitted by \code{\link{glm.fit}}.}
  \item{offset}{a known component of the linear predictor, added to any
    \code{offset()} terms in \code{formula}.}
  \item{control}{a list of iteration settings; see \code{\link{gee.control}}.}
  \item{contrasts}{an optional list of contrasts for factors, as in
    \code{\link{model.matrix}}.}
  \item{waves}{the visit index of each row: whole numbers, evaluated in
    \code{data} like \code{id}. With \code{waves}, the rows of each cluster
    are taken in the order of their waves (the results still come back in
    the order of the data), a wave may occur only once in a cluster, and
    under the structures that read positions as times (see Details) a
    cluster with a missing wave is refused. A row removed by
    \code{na.action} (for a missing value) leaves such a gap too. Without
    \code{waves}, the rows of a cluster are taken as consecutive times in
    the order of the data.}
  \item{clusters}{how clusters are formed when an identifier recurs after
    rows of other clusters, as when patient numbers start again in each
    centre: \code{"error"} (the default) stops and explains both readings;
    \code{"runs"} makes every run of adjacent rows with equal identifiers
    its own cluster (the rule of the compiled engine and of geepack);
    \code{"ids"} makes all rows with equal identifiers one cluster, bringing
    them together and keeping their order (or the order of their waves).
    Either way the results come back in the order of the data.}
  \item{group.clusters}{\code{TRUE} is the same as \code{clusters = "ids"}.}
  \item{model}{if \code{TRUE} (the default) the model frame is kept in the
    result.}
  \item{x}{if \code{TRUE} the model matrix is kept in the result.}
  \item{cluster}{with \code{data = gee_shards(...)}, a cluster of R workers
    of the \pkg{parallel} package (socket or MPI) on which the passes over
    the shards run; \code{NULL} (the default) runs them in this process, one
    shard at a time. See \code{\link{gee_shards}}.}
  \item{\dots}{arguments passed to \code{\link{gee.control}}, such as
    \code{tol}, \code{maxit} or \code{trace}.}
}
\details{
  With \eqn{\mu_i}{mu_i} the means of cluster \eqn{i}, \eqn{D_i = \partial
  \mu_i / \partial \beta}{D_i = d mu_i / d beta}, \eqn{A_i} the diagonal
  matrix of variance-function values and \eqn{R} the working correlation,
  the estimate solves
  \deqn{\sum_i D_i' V_i^{-1} (y_i - \mu_i) = 0, \quad V_i = A_i^{1/2} R_i A_i^{1/2}.}{sum_i D_i' V_i^-1 (y_i - mu_i) = 0,  V_i = A_i^1/2 R_i A_i^1/2.}
  The coefficients are updated by Fisher scoring, and \eqn{R} is
  re-estimated from the Pearson residuals at the start of each iteration.
  With \eqn{H = \sum_i D_i' V_i^{-1} D_i}{H = sum_i D_i' V_i^-1 D_i} and
  \eqn{U_i = D_i' V_i^{-1} (y_i - \mu_i)}{U_i = D_i' V_i^-1 (y_i - mu_i)},
  the naive covariance is \eqn{\phi H^{-1}}{phi H^-1} and the robust one
  \eqn{H^{-1} (\sum_i U_i U_i') H^{-1}}{H^-1 (sum_i U_i U_i') H^-1}.

  The working correlation structures other than independence and
  exchangeable read the rows of a cluster as positions
  \eqn{1, 2, \dots}{1, 2, ...}, that is as consecutive times: in the order
  of the data, or in the order of \code{waves} when it is given. A missed
  visit, or a row dropped for a missing value, would therefore shift every
  later row of its cluster to the position of an earlier time; give
  \code{waves} to have such gaps found. The autoregressive and stationary
  structures use only the differences of positions, so a cluster may start
  at a later wave; the non-stationary, unstructured and fixed structures
  give every position its own correlations, so position 1 is the first wave
  of the data.
  \describe{
    \item{\code{"independence"}}{the identity; the estimates equal those of
      \code{glm}.}
    \item{\code{"exchangeable"}}{one common correlation \eqn{\alpha}{alpha}
      between any two rows of a cluster.}
    \item{\code{"autoregressive"}}{correlations at lags 1 to \code{M}
      estimated, longer lags extended by the autoregressive recursion (for
      \code{M = 1}, \eqn{\rho^{|j-k|}}{rho^|j - k|}).}
    \item{\code{"stationary"}}{correlations at lags 1 to \code{M}
      estimated, zero beyond.}
    \item{\code{"nonstationary"}}{a free correlation for every pair of
      positions at most \code{M} apart, zero beyond.}
    \item{\code{"unstructured"}}{a free correlation for every pair of
      positions.}
    \item{\code{"fixed"}}{the matrix \code{corr.matrix}, not estimated.}
  }
  The stationary and autoregressive structures need every cluster to have
  more than \code{M} rows and at most 30; these requirements are checked
  before fitting.

  The correlations are estimated by moments from the Pearson residuals
  \eqn{e}. Under the unstructured and non-stationary structures,
  \eqn{R_{jk}}{R[j, k]} is the sum of \eqn{e_{ij} e_{ik}}{e_ij e_ik} over the
  clusters that have positions \eqn{j} and \eqn{k}, divided by the scale
  and by the number of clusters with more than one row, not by the number
  of clusters that have both positions. With clusters of unequal sizes the
  correlations of later positions are therefore shrunk toward 0, and
  \code{gee} warns; the coefficients remain consistent. An estimated
  working correlation need not be positive definite (the stationary and
  non-stationary ones especially); \code{gee} then warns with the
  smallest eigenvalue and keeps the results.

  The robust covariance needs many clusters. The cluster contributions
  \eqn{U_i} sum to zero at the estimate, so with no more clusters than
  coefficients the sandwich is singular: \code{gee} warns, and the robust
  standard errors are meaningless. With fewer than 40 clusters it tends to
  be too small, and \code{summary} says so.

  Binomial responses may be given as 0/1 values, logical values, a factor
  (the first level is failure), a proportion with the numbers of trials in
  \code{weights}, or a two-column matrix \code{cbind(successes, failures)}.

  The iterations stop when the largest relative change of a coefficient,
  \eqn{\max_j |\beta_j^{old} / \beta_j^{new} - 1|}{max_j |beta_j(old) /
  beta_j(new) - 1|}, is at most \code{tol}; a fit that reaches
  \code{maxit} iterations first is returned with \code{converged = FALSE}
  and a warning. A binomial fit whose fitted probabilities reach 0 or 1
  stops with an error that gives the compiled engine's words, what they
  usually mean (complete or quasi-complete separation, or start values far
  from the solution), the column of the model matrix that alone separates
  the data when there is one, and what to try.

  Arguments that neither \code{gee} nor \code{\link{gee.control}} knows
  are refused by name; for the names other GEE software uses
  (\code{scale.fix}, \code{std.err}, \code{zcor}, \code{time}, ...) the
  message names the argument of \code{gee} that does the job.
}
\value{
  An object of class \code{"gee"}, a list with components
  \item{coefficients}{the named coefficient estimates.}
  \item{naive.cov, robust.cov}{the model-based and sandwich covariance
    matrices of the coefficients.}
  \item{scale}{the scale parameter \eqn{\phi}{phi}; \code{scale.fixed}
    tells whether it was fixed.}
  \item{working.correlation}{the working correlation matrix, as large as the
    largest cluster; \code{corstr}, \code{M} and \code{moments} record the
    choices.}
  \item{fitted.values, linear.predictors}{the fitted means (proportions for
    binomial data) and linear predictors, for the rows used, in the order of
    the data.}
  \item{residuals}{the response residuals \eqn{y - \mu}{y - mu}; see
    \code{\link{residuals.gee}} for the other types.}
  \item{y, prior.weights, offset}{the response (proportions for binomial
    data), the prior weights (the numbers of trials for binomial data, else
    1) and the offset.}
  \item{id}{the cluster identifiers of the rows used.}
  \item{cluster}{the number (1 to \code{n.clusters}) of the cluster of each
    row used, in the order of the data; the clusters are numbered in the
    order of their first rows, as are \code{cluster.sizes} and the rows of
    \code{cluster.scores}. Under \code{clusters = "runs"} two clusters may
    share an identifier, but not a number.}
  \item{waves}{the wave of each row used, in the order of the data, or
    \code{NULL} without \code{waves}.}
  \item{engine.order}{the order in which the engine took the rows: its row
    \eqn{i} is row \code{engine.order[i]} of the rows used. \code{NULL}
    when that is the order of the data. \code{grouped} tells whether rows of
    one identifier were brought together (\code{clusters = "ids"}).}
  \item{n.clusters, cluster.sizes, max.cluster.size}{the number of clusters,
    their sizes named by identifier in order of first appearance, and the
    largest size.}
  \item{iter, converged}{the number of iterations and whether the tolerance
    was met.}
  \item{cluster.scores}{a matrix with one row per cluster: the cluster's
    contribution \eqn{U_i'} to the estimating equations at the estimate.}
  \item{information}{the information matrix \eqn{H}, the inverse of the
    naive covariance without the scale.}
  \item{family, call, formula, terms, contrasts, xlevels, na.action,
    control}{as for \code{\link{glm}}.}
  \item{model}{the model frame (if \code{model = TRUE}).}
  \item{x}{the model matrix (if \code{x = TRUE}).}
}
\references{
  Liang, K.-Y. and Zeger, S. L. (1986) Longitudinal data analysis using
  generalized linear models. \emph{Biometrika} \bold{73}, 13--22.

  Zeger, S. L. and Liang, K.-Y. (1986) Longitudinal data analysis for
  discrete and continuous outcomes. \emph{Biometrics} \bold{42}, 121--130.
}
\seealso{
  \code{\link{summary.gee}}, \code{\link{predict.gee}},
  \code{\link{anova.gee}}, \code{\link{QIC}}, \code{\link{gee.control}},
  \code{\link{gee-methods}}; \code{\link{gee.fit}}, the fitter that
  \code{gee} calls, for a design matrix built by other means.
}
\examples{
## growth of orange trees: five trees measured seven times
fit <- gee(circumference ~ age, id = Tree, data = Orange,
           corstr = "AR", M = 1)
## with five clusters the sandwich is too small: a corrected covariance
## (Kauermann-Carroll) and t references with 5 - 2 = 3 degrees of freedom
summary(fit, type = "KC", reference = "t")
confint(fit, type = "KC", reference = "t")

## chick weights: a Gaussian model with an exchangeable correlation
chick <- gee(weight ~ Time * Diet, id = Chick, data = ChickWeight,
             corstr = "exchangeable")
coef(chick)
sqrt(diag(vcov(chick)))          # robust standard errors

## rows sorted by time, so the rows of each chick are not adjacent:
## clusters = "ids" brings them together, in time order
by_time <- ChickWeight[order(ChickWeight$Time), ]
regrouped <- gee(weight ~ Time * Diet, id = Chick, data = by_time,
                 corstr = "exchangeable", clusters = "ids")
all.equal(coef(regrouped), coef(chick))

## waves: the visit index of each row. Chick 18 was weighed twice only;
## the autoregressive structure reads the rows by their time points
cw <- ChickWeight
cw$visit <- match(cw$Time, sort(unique(cw$Time)))
ar <- gee(weight ~ Time, id = Chick, data = cw, waves = visit,
          corstr = "AR", M = 1)
ar$working.correlation[1, 1:3]

## needs the recommended package MASS
if (requireNamespace("MASS", quietly = TRUE)) {
    ## seizure counts of 59 epileptics
    seiz <- gee(y ~ lbase + trt + lage + V4, id = subject, data = MASS::epil,
                family = poisson, corstr = "exchangeable")
    print(summary(seiz))
    ## a binary response: H. influenzae in children's throats
    bact <- gee(y ~ trt + I(week > 2), id = ID, data = MASS::bacteria,
                family = binomial, corstr = "exchangeable")
    summary(bact)
}
}
\keyword{models}
\keyword{regression}
