\name{anova.gee}
\alias{anova.gee}
\title{Robust Wald Tests for GEE Fits}
\description{
  Wald tests built on the robust (sandwich) covariance: of each term of one
  \code{\link{gee}} fit, or between nested fits.
}
\usage{
\method{anova}{gee}(object, \dots)
}
\arguments{
  \item{object}{a \code{"gee"} fit.}
  \item{\dots}{further \code{"gee"} fits of the same data, to be compared
    with \code{object} in the order given.}
}
\details{
  For a set \eqn{S} of coefficients with estimates \eqn{b_S} and robust
  covariance \eqn{V_S} the statistic \eqn{W = b_S' V_S^{-1} b_S}{W = b_S'
  V_S^-1 b_S} is referred to a chi-square distribution with \eqn{|S|}
  degrees of freedom.

  With one fit, each term is tested in the full model: \eqn{S} holds the
  columns of the term, so the test of a term does not depend on the order of
  the terms. With several fits, each is compared with the previous one:
  \eqn{S} holds the coefficients that the larger of the two adds, tested with
  the larger fit's robust covariance. Every coefficient of the smaller model
  must appear, by name, in the larger one, and all fits must use the same
  observations and clusters.
}
\value{
  An object of class \code{c("anova", "data.frame")} with columns \code{Df},
  \code{Chisq} and \code{Pr(>Chisq)} (and \code{Resid. Df} when fits are
  compared).
}
\seealso{\code{\link{gee}}, \code{\link{QIC}}}
\examples{
fit <- gee(weight ~ Time * Diet, id = Chick, data = ChickWeight,
           corstr = "exchangeable")
anova(fit)
main <- update(fit, . ~ Time + Diet)
anova(main, fit)
}
\keyword{models}
\keyword{htest}
