\name{anova.gee}
\alias{anova.gee}
\alias{drop1.gee}
\title{Wald and Score Tests for GEE Fits}
\description{
  Wald tests built on the robust (sandwich) covariance or a corrected one,
  or generalized score tests: of each term of one \code{\link{gee}} fit, or
  between nested fits. \code{drop1} tests the terms that can be dropped.
}
\usage{
\method{anova}{gee}(object, \dots, test = c("Wald", "score"), type = "robust",
      reference = "normal")

\method{drop1}{gee}(object, scope, test = c("Wald", "score"), type = "robust",
      reference = "normal", \dots)
}
\arguments{
  \item{object}{a \code{"gee"} fit.}
  \item{\dots}{for \code{anova}: further \code{"gee"} fits of the same data,
    to be compared with \code{object} in the order given. Not used by
    \code{drop1}.}
  \item{test}{\code{"Wald"} (the default) or \code{"score"}.}
  \item{type}{the covariance used by the test, one of the types of
    \code{\link{vcov.gee}}: \code{"robust"} (the default), \code{"naive"},
    \code{"MD"}, \code{"KC"}, \code{"FG"}, \code{"DF"} or
    \code{"jackknife"}.}
  \item{reference}{\code{"normal"} (the default) refers the statistic to
    the chi-square distribution; \code{"t"} refers the statistic divided by
    its degrees of freedom to the F distribution with \eqn{K - p}
    denominator degrees of freedom (\eqn{K} clusters, \eqn{p} coefficients
    of the larger model).}
  \item{scope}{the terms to test: a character vector of term labels or a
    formula; by default every term that can be dropped without breaking
    the hierarchy of the model (\code{\link{drop.scope}}).}
}
\details{
  \emph{Wald tests.} For a set \eqn{S} of coefficients with estimates
  \eqn{b_S} and covariance \eqn{V_S} of the chosen type the statistic is
  \eqn{W = b_S' V_S^{-1} b_S}{W = b_S' V_S^-1 b_S}, referred to a chi-square
  distribution with \eqn{q = |S|} degrees of freedom, or \eqn{W / q} to
  \eqn{F(q, K - p)}.

  \emph{Score tests} (Rotnitzky and Jewell 1990; Boos 1992). The model
  without the coefficients \eqn{S} is fitted; at its estimate
  \eqn{\tilde\beta}{beta~} (the coefficients \eqn{S} set to zero), with its
  working correlation and scale, the larger model's estimating function
  gives \eqn{U = \sum_i U_i(\tilde\beta)}{U = sum U_i(beta~)} and \eqn{H =
  \sum_i H_i(\tilde\beta)}{H = sum H_i(beta~)}. With \eqn{\delta = (H^{-1}
  U)_S}{delta = (H^-1 U)_S}, the one-step move towards the larger model,
  the statistic is \deqn{T = \delta' V_S^{-1} \delta,}{T = delta' V_S^-1
  delta,} \eqn{V} the covariance of the chosen type evaluated at
  \eqn{\tilde\beta}{beta~}: for \code{"robust"} the sandwich \eqn{H^{-1}
  (\sum_i U_i U_i') H^{-1}}{H^-1 (sum U_i U_i') H^-1}, for \code{"naive"}
  \eqn{\phi H^{-1}}{phi H^-1} (the classical score test), and the corrected
  sandwiches as \code{\link{vcov.gee}} defines them. \eqn{T} has the same
  reference distributions as \eqn{W}, and the two agree asymptotically. The
  score test needs only the smaller model's fit, and it does not rely on
  the larger model's estimates.

  With one fit, each term is tested in the full model: \eqn{S} holds the
  columns of the term, so the test of a term does not depend on the order of
  the terms; the score test refits the model without the term (with the
  fit's family, working correlation and settings, starting from its
  estimates). With several fits, each is compared with the previous one:
  \eqn{S} holds the coefficients that the larger of the two adds; the Wald
  test uses the larger fit's covariance, the score test the smaller fit's
  estimates and working correlation. Every coefficient of the smaller model
  must appear, by name, in the larger one, and all fits must use the same
  observations and clusters (and, for score tests, the same family and
  link).
}
\value{
  An object of class \code{c("anova", "data.frame")} with columns \code{Df},
  \code{Chisq} and \code{Pr(>Chisq)} under the normal reference, or
  \code{Df}, \code{Den. Df}, \code{F} and \code{Pr(>F)} under the t
  reference (and \code{Resid. Df} first when fits are compared). The
  heading names the test and the covariance.
}
\references{
  Boos, D. D. (1992). On generalized score tests. \emph{The American
  Statistician}, 46, 327--333.

  Rotnitzky, A. and Jewell, N. P. (1990). Hypothesis testing of regression
  parameters in semiparametric generalized linear models for cluster
  correlated data. \emph{Biometrika}, 77, 485--497.
}
\seealso{\code{\link{vcov.gee}}, \code{\link{gee}}, \code{\link{QIC}}}
\examples{
fit <- gee(weight ~ Time * Diet, id = Chick, data = ChickWeight,
           corstr = "exchangeable")
anova(fit)
main <- update(fit, . ~ Time + Diet)
anova(main, fit)
anova(main, fit, test = "score")
drop1(main, test = "score", type = "MD", reference = "t")
}
\keyword{models}
\keyword{htest}
