\name{influence.gee}
\alias{influence.gee}
\alias{dfbeta.gee}
\alias{dfbetas.gee}
\alias{cooks.distance.gee}
\alias{hatvalues.gee}
\title{Cluster-Deletion Diagnostics for GEE Fits}
\description{
  How much each cluster moves the coefficients of a \code{\link{gee}} fit:
  the one-step change when the cluster is deleted, its standardized form,
  Cook's distance per cluster, and the leverages of clusters and
  observations (Preisser and Qaqish 1996).
}
\usage{
\method{influence}{gee}(model, \dots)

\method{dfbeta}{gee}(model, \dots)

\method{dfbetas}{gee}(model, \dots)

\method{cooks.distance}{gee}(model, \dots)

\method{hatvalues}{gee}(model, \dots)
}
\arguments{
  \item{model}{a \code{"gee"} fit.}
  \item{\dots}{not used.}
}
\details{
  In the notation of \code{\link{vcov.gee}} (\eqn{e_i} the cluster's
  response residuals, \eqn{V_i} its working covariance, \eqn{D_i =
  \partial\mu_i/\partial\beta}{D_i = d mu_i / d beta}, \eqn{H = \sum_i D_i'
  V_i^{-1} D_i}{H = sum D_i' V_i^-1 D_i}, \eqn{Q_{ii} = D_i H^{-1} D_i'
  V_i^{-1}}{Q_ii = D_i H^-1 D_i' V_i^-1}):
  \describe{
    \item{DFBETA}{the one-step approximation of \eqn{\beta -
      \beta_{(i)}}{beta - beta_(i)}, the change of the coefficients when
      cluster \eqn{i} is deleted: \deqn{H^{-1} D_i' V_i^{-1} (I -
      Q_{ii})^{-1} e_i = (H - H_i)^{-1} U_i.}{H^-1 D_i' V_i^-1 (I - Q_ii)^-1
      e_i = (H - H_i)^-1 U_i.} It is exact for a Gaussian model with the
      identity link under independence.}
    \item{DFBETAS}{DFBETA divided by the robust standard errors.}
    \item{Cook's distance}{\eqn{\mathrm{DFBETA}_i' (\phi H^{-1})^{-1}
      \mathrm{DFBETA}_i / p}{DFBETA_i' (phi H^-1)^-1 DFBETA_i / p}, with the
      model-based (naive) covariance \eqn{\phi H^{-1}}{phi H^-1} and the
      fit's scale \eqn{\phi}{phi}: the estimated one unless \code{scale}
      fixed it. A Poisson or binomial fit with the default estimated scale
      therefore gives \code{glm}'s Cook's distances (which take
      \eqn{\phi = 1}{phi = 1}) divided by \eqn{\phi}{phi}; fit with
      \code{scale = 1} to get \code{glm}'s values.}
    \item{leverage}{of the cluster \eqn{\mathrm{tr}(Q_{ii})}{tr(Q_ii)}, of
      each observation the diagonal of \eqn{Q_{ii}}{Q_ii}.}
  }
  With clusters of one observation under independence these are the
  leverages and Cook's distances of \code{\link{glm}} (for the Poisson and
  binomial families when the fit fixes the scale at 1, as \code{glm}
  does).

  The computations are those of \code{\link{vcov.gee}}: a \eqn{p \times
  p}{p x p} problem per cluster, vectorized over clusters. A cluster whose
  \eqn{I - Q_{ii}}{I - Q_ii} is singular makes the deletion diagnostics stop
  with an error naming it; \code{hatvalues} does not need the deletion and
  still works.
}
\value{
  \code{influence} returns a list with components
  \item{dfbeta}{a \eqn{K \times p}{K x p} matrix, one row per cluster, named
    by the cluster labels in the order of the fit's clusters;}
  \item{dfbetas}{the same, standardized;}
  \item{cluster}{a data frame with one row per cluster and columns
    \code{id} (the cluster label), \code{size}, \code{leverage} and
    \code{cooks};}
  \item{hat}{the observation leverages in the order of the data: one per
    row used in the fit, and under \code{na.action = na.exclude} an
    \code{NA} for each row left out, as \code{\link{residuals.gee}} gives.}
  \code{dfbeta} and \code{dfbetas} return those matrices,
  \code{cooks.distance} the named vector of Cook's distances (one per
  cluster) and \code{hatvalues} the observation leverages.
}
\references{
  Preisser, J. S. and Qaqish, B. F. (1996). Deletion diagnostics for
  generalised estimating equations. \emph{Biometrika}, 83, 551--562.
}
\seealso{\code{\link{vcov.gee}}, \code{\link{gee}}}
\examples{
fit <- gee(weight ~ Time + Diet, id = Chick, data = ChickWeight,
           corstr = "exchangeable")
inf <- influence(fit)
head(inf$cluster[order(-inf$cluster$cooks), ])
head(dfbetas(fit))
summary(hatvalues(fit))
}
\keyword{models}
\keyword{regression}
