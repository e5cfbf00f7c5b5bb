\name{gee-package}
\alias{gee-package}
\docType{package}
\title{Generalized Estimating Equations for Clustered and Longitudinal Data}
\description{
  Marginal regression models for clustered and longitudinal data, fitted by
  generalized estimating equations with Gaussian, Poisson, binomial and
  Gamma variance functions, six links and seven working correlation
  structures. The modelling function is \code{\link{gee}}; its fits have
  the methods of \code{\link{gee-methods}}, \code{\link{summary.gee}},
  \code{\link{predict.gee}}, \code{\link{anova.gee}} and \code{\link{QIC}}.
}
\examples{
fit <- gee(circumference ~ age, id = Tree, data = Orange,
           corstr = "exchangeable")
summary(fit)
}
\keyword{package}
