\name{QIC}
\alias{QIC}
\alias{QIC.gee}
\alias{QIC.default}
\title{Quasi-likelihood Information Criteria for GEE Fits}
\description{
  QIC, QICu and CIC (Pan, 2001) for choosing a working correlation structure
  and the covariates of \code{\link{gee}} fits.
}
\usage{
QIC(object, \dots)

\method{QIC}{gee}(object, \dots, scale = NULL)

\method{QIC}{default}(object, \dots)
}
\arguments{
  \item{object}{a \code{"gee"} fit.}
  \item{\dots}{further \code{"gee"} fits.}
  \item{scale}{the scale \eqn{\phi}{phi} that divides the quasi-likelihood
    and the information; see Details.}
}
\details{
  With \eqn{Q} the quasi-likelihood of the independence model evaluated at
  the GEE estimate, \eqn{\Omega_I}{Omega_I} the model-based information of
  the independence model at that estimate and \eqn{V_R} the robust
  covariance of the fit,
  \deqn{CIC = \mathrm{tr}(\Omega_I V_R), \quad QIC = -2 Q + 2\, CIC, \quad QICu = -2 Q + 2 p.}{CIC = trace(Omega_I V_R),  QIC = -2 Q + 2 CIC,  QICu = -2 Q + 2 p.}
  \eqn{Q} and \eqn{\Omega_I}{Omega_I} are divided by one scale
  \eqn{\phi}{phi} for all the fits compared. By default it is 1 for the
  Poisson and binomial families, whose quasi-likelihood is then their
  log-likelihood up to a constant, and otherwise the estimated scale of the
  fit with the most coefficients; with each fit's own estimate the
  quasi-likelihood of a Gaussian fit would always be \eqn{-(N - p)/2}.
  The quasi-likelihood of each row is \eqn{-(y - \mu)^2/2} for the Gaussian
  variance, \eqn{y \log\mu - \mu}{y log(mu) - mu} for the Poisson variance,
  \eqn{t\{y \log\mu + (1 - y)\log(1 - \mu)\}}{t (y log(mu) + (1 - y) log(1 -
  mu))} for the binomial variance with \eqn{t} trials, and \eqn{-y/\mu -
  \log\mu}{-y/mu - log(mu)} for the Gamma variance.

  Smaller values are better. QIC compares working correlation structures;
  QICu, which approximates QIC when the structure is right, compares sets of
  covariates. Compare fits of the same data only.

  geepack exports a \code{QIC} generic too. Whichever package is attached
  last, \code{QIC()} works for both packages' fits: this package's method
  is registered with geepack's generic when geepack's namespace is loaded,
  and this package's generic hands geepack's fits (through the default
  method) to geepack's own \code{QIC}, which computes its criteria as it
  does without this package. The default method refuses any other object.
}
\value{
  For one fit, a named vector with elements \code{QIC}, \code{QICu},
  \code{CIC}, \code{QuasiLik} (\eqn{Q}) and \code{Parameters}; for several
  fits, a data frame with these columns and one row per fit.
}
\references{
  Pan, W. (2001) Akaike's information criterion in generalized estimating
  equations. \emph{Biometrics} \bold{57}, 120--125.
}
\seealso{\code{\link{gee}}, \code{\link{anova.gee}}}
\examples{
ex <- gee(weight ~ Time + Diet, id = Chick, data = ChickWeight,
          corstr = "exchangeable")
ar <- update(ex, corstr = "AR")
QIC(ex, ar)
}
\keyword{models}
