\name{gee-methods}
\alias{gee-methods}
\alias{print.gee}
\alias{confint.gee}
\alias{fitted.gee}
\alias{residuals.gee}
\alias{nobs.gee}
\alias{family.gee}
\alias{formula.gee}
\alias{model.frame.gee}
\alias{model.matrix.gee}
\alias{deviance.gee}
\alias{weights.gee}
\alias{sigma.gee}
\title{Methods for GEE Fits}
\description{
  Printing, confidence intervals, fitted values, residuals and
  the model components of \code{\link{gee}} fits. \code{coef()},
  \code{update()} and \code{terms()} work through their default methods.
}
\usage{
\method{print}{gee}(x, digits = max(3L, getOption("digits") - 3L), \dots)

\method{confint}{gee}(object, parm, level = 0.95, type = "robust",
        reference = "normal", \dots)

\method{fitted}{gee}(object, \dots)

\method{residuals}{gee}(object, type = c("response", "pearson", "working", "deviance"),
          \dots)

\method{nobs}{gee}(object, \dots)

\method{family}{gee}(object, \dots)

\method{formula}{gee}(x, \dots)

\method{model.frame}{gee}(formula, \dots)

\method{model.matrix}{gee}(object, \dots)

\method{deviance}{gee}(object, \dots)

\method{weights}{gee}(object, type = c("prior", "working"), \dots)

\method{sigma}{gee}(object, \dots)
}
\arguments{
  \item{x, object, formula}{a \code{"gee"} fit.}
  \item{digits}{the number of significant digits to print.}
  \item{type}{for \code{confint}: the covariance, one of the types of
    \code{\link{vcov.gee}} (\code{"robust"}, the default, \code{"naive"},
    \code{"MD"}, \code{"KC"}, \code{"FG"}, \code{"DF"},
    \code{"jackknife"}). For \code{residuals}: the type of residual (see
    Details). For \code{weights}: the prior weights, the default, or the
    working weights.}
  \item{reference}{for \code{confint}: the quantiles of the normal (the
    default) or of the t distribution with \eqn{K - p} degrees of freedom
    (clusters minus coefficients).}
  \item{parm}{the coefficients for which intervals are wanted, by name or
    number; all by default. \code{parm = "association"} gives the normal
    intervals of the association parameters from their robust standard
    errors instead (see \code{\link{association_table}}).}
  \item{level}{the confidence level.}
  \item{\dots}{not used.}
}
\details{
  \code{confint} gives Wald intervals \eqn{b \pm q_{1 - (1 - level)/2}\,
  se(b)}{b +/- q se(b)} from the chosen covariance, \eqn{q} the normal or t
  quantile. \code{vcov} is documented in \code{\link{vcov.gee}}.

  \code{residuals} gives response residuals \eqn{y - \mu}{y - mu}, Pearson
  residuals \eqn{(y - \mu)\sqrt{w / V(\mu)}}{(y - mu) sqrt(w / V(mu))} with
  \eqn{w} the prior weights (the numbers of trials for binomial data), or
  working residuals \eqn{(y - \mu) / (d\mu/d\eta)}{(y - mu) / (d mu / d
  eta)}, or deviance residuals \eqn{\mathrm{sign}(y - \mu)\sqrt{d_j}}{sign(y
  - mu) sqrt(d_j)}, \eqn{d_j} the family's deviance contribution of the row
  with its prior weight (not divided by the scale), as
  \code{\link{residuals.glm}} defines them. The deviance residuals
  describe each observation under the family's variance function; they
  ignore the working correlation, as the other types do. \code{fitted} and
  \code{residuals} return one value per row of the data in its order, padded
  with \code{NA} for rows omitted under \code{\link{na.exclude}}.

  \code{deviance} is an error: a GEE specifies the mean and the variance of
  the responses, not a likelihood, so it has no deviance; compare fits with
  \code{\link{QIC}}. \code{weights} gives the prior weights (the numbers of
  trials for binomial data, otherwise 1) or, with \code{type = "working"},
  the working weights of the independence model at the estimate,
  \eqn{t\,(d\mu/d\eta)^2 / V(\mu)}{t (d mu / d eta)^2 / V(mu)}, as
  \code{\link{weights.glm}} defines both; padded like \code{fitted}.
  \code{sigma} is the square root of the scale \eqn{\phi}{phi}.

  These methods answer only for fits made by \code{\link{gee}}. Other
  packages' fits that carry \code{"gee"} in their class vector (those of
  geepack, for example) are handed on to the next method unchanged, so
  loading this package does not change their results.

  \code{nobs} is the number of rows used in the fit; \code{model.frame}
  returns the stored model frame or rebuilds it from the call, and
  \code{model.matrix} the model matrix.
}
\value{
  \code{print} returns its argument invisibly; the others return the
  requested component.
}
\seealso{\code{\link{gee}}, \code{\link{summary.gee}}, \code{\link{vcov.gee}},
  \code{\link{predict.gee}}}
\examples{
fit <- gee(conc ~ log(time), id = Subject, data = Indometh,
           family = Gamma(link = "log"), corstr = "AR", M = 1)
fit
vcov(fit)
vcov(fit, type = "naive")
confint(fit)
head(residuals(fit, type = "pearson"))
nobs(fit)
formula(fit)
sigma(fit)
head(weights(fit, type = "working"))
}
\keyword{models}
