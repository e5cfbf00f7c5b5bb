\name{semivariogram}
\alias{semivariogram}
\alias{print.gee_semivariogram}
\alias{plot.gee_semivariogram}
\alias{autoplot.gee_semivariogram}
\title{Semivariogram of the Residuals of a GEE Fit}
\description{
  The sample semivariogram of the standardized Pearson residuals of a
  \code{\link{gee}} fit against the time between two observations of a
  cluster (Diggle 1988), with the mean at each lag, a smooth and the total
  variance. It shows the correlation over time when observations are made
  at irregular or continuous times, where the correlation by pair of waves
  (\code{\link{empirical_correlation}}) has too few clusters behind each
  pair.
}
\usage{
semivariogram(fit, time = NULL, data = NULL, bins = NULL)

\method{print}{gee_semivariogram}(x, digits = 3L, \dots)

\method{plot}{gee_semivariogram}(x, points = nrow(x$pairs) <= 5000L,
     main = "Semivariogram of residuals", \dots)

\method{autoplot}{gee_semivariogram}(object, points = nrow(object$pairs) <= 5000L, \dots)
}
\arguments{
  \item{fit}{a \code{"gee"} fit with at least 2 clusters and a cluster of 2
    or more observations.}
  \item{time}{the time of each observation: a variable of \code{data}
    (evaluated there, like \code{id} in \code{gee}) or a vector with one
    value per row of the fit or of \code{data}. Numbers or dates. By
    default the fit's own \code{time} for a fit with \code{corstr =
    "exponential"}, else the fit's waves, or each row's position in its
    cluster.}
  \item{data}{the data frame in which \code{time} is evaluated; by default
    the \code{data} of the fit's call. Rows that the fit dropped
    (\code{subset}, \code{na.action}) are matched by row name.}
  \item{bins}{the number of groups of lags for the means: when there are
    at most \code{bins} distinct lags (20 by default) the mean is taken at
    each; otherwise the lags are cut into \code{bins} groups holding equal
    numbers of pairs.}
  \item{x, object}{the result of \code{semivariogram}.}
  \item{digits}{the number of significant digits printed.}
  \item{points}{whether to draw every pair as a point (by default when
    there are at most 5000 pairs). The axis then reaches the 99th
    percentile of the pairs.}
  \item{main}{the title.}
  \item{\dots}{graphical parameters passed to \code{plot()}; not used by
    \code{print} and \code{autoplot}.}
}
\details{
  With \eqn{r} the Pearson residuals divided by the square root of the
  scale, every pair of rows \eqn{j < k} of one cluster gives
  \deqn{u = |t_j - t_k|, \qquad v = (r_j - r_k)^2 / 2.}{u = |t_j - t_k|,   v = (r_j - r_k)^2 / 2.}
  For a stationary process with variance \eqn{\sigma^2}{s2} and correlation
  \eqn{\rho(u)}{rho(u)} at lag \eqn{u}, \eqn{E(v) = \sigma^2 (1 -
  \rho(u))}{E(v) = s2 (1 - rho(u))}. The total variance \eqn{\sigma^2}{s2}
  is estimated by the mean of \eqn{(r_a - r_b)^2 / 2} over all pairs of
  rows from different clusters (computed from sums, without forming the
  pairs). A semivariogram that rises to the total variance shows a
  correlation that decays with time (an autoregressive structure); one that
  stays flat below it, a constant correlation (exchangeable); the gap
  between its value near lag 0 and the total variance is the part of the
  variance shared by the whole cluster.

  The smooth is a \code{\link{lowess}} fit without robustness iterations
  (which would follow the median of the skewed \eqn{v} instead of its
  mean), on an evenly spaced subset of the pairs in lag order when there
  are more than 20000.
}
\value{
  An object of class \code{"gee_semivariogram"}, a list with
  \item{pairs}{a data frame with one row per pair of rows within a
    cluster: \code{lag}, \code{v} and \code{cluster} (the cluster's index).}
  \item{binned}{a data frame of the mean \code{v} by group of lags:
    \code{lag} (the mean lag of the group), \code{v} and \code{n} (the
    number of pairs).}
  \item{smooth}{the smooth, a data frame of \code{lag} and \code{v}.}
  \item{variance}{the total variance.}
  \item{n.clusters}{the number of clusters.}
  \item{time}{what the times are.}
  \item{fitted}{for a fit with \code{corstr = "exponential"}, the
    semivariogram its working correlation implies for the standardized
    residuals, \eqn{1 - \rho^u}{1 - rho^u} at lags \eqn{u} from 0 to the
    largest (a data frame with \code{lag} and \code{v}, attribute
    \code{rho}); the Pearson residuals have \eqn{\phi (1 - \rho^u)}{phi (1 -
    rho^u)}. \code{plot} draws it as a line and \code{print} shows rho;
    \code{NULL} for other structures.}
  \code{print} also shows the implied correlation \eqn{1 - v /
  \sigma^2}{1 - v / s2} of each group. \code{plot} returns invisibly the
  \code{pairs}, \code{binned}, \code{smooth} and \code{variance} it drew;
  \code{autoplot} returns a \code{ggplot} object.
}
\references{
  Diggle, P. J. (1988). An approach to the analysis of repeated
  measurements. \emph{Biometrics} \bold{44}, 959--971.
}
\seealso{\code{\link{empirical_correlation}}, \code{\link{plot.gee}}.}
\examples{
## chicks weighed on days 0, 2, ..., 20 and 21: the time in days
fit <- gee(weight ~ Time * Diet, id = Chick, data = ChickWeight,
           corstr = "exchangeable")
sv <- semivariogram(fit, time = Time)
sv
plot(sv)
}
\keyword{models}
\keyword{hplot}
