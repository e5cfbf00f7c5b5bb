\name{predict.gee}
\alias{predict.gee}
\title{Predictions from a GEE Fit}
\description{
  Predicted linear predictors or means from a \code{\link{gee}} fit, with
  standard errors and confidence intervals from the robust covariance (or
  a corrected one).
}
\usage{
\method{predict}{gee}(object, newdata, type = c("link", "response"),
        se.fit = FALSE, interval = c("none", "confidence"),
        level = 0.95, na.action = na.pass, vcov.type = "robust",
        reference = "normal", \dots)
}
\arguments{
  \item{object}{a \code{"gee"} fit.}
  \item{newdata}{an optional data frame with the predictors (and any
    variables of the offsets). If omitted, the predictions are those of the
    rows used in the fit, padded as \code{\link{naresid}} does.}
  \item{type}{\code{"link"} for the linear predictor, \code{"response"} for
    the mean (the probability for binomial data).}
  \item{se.fit}{if \code{TRUE}, standard errors are returned too.}
  \item{interval}{\code{"confidence"} adds Wald confidence limits for the
    linear predictor or the mean (see Details). Prediction intervals are not available: a
    GEE models the mean of a new observation, not its distribution.}
  \item{level}{the confidence level of the interval.}
  \item{na.action}{what to do with missing values in \code{newdata}; by
    default they give \code{NA} predictions.}
  \item{vcov.type}{the covariance of the coefficients, one of the types of
    \code{\link{vcov.gee}} (\code{"robust"}, the default, \code{"naive"},
    \code{"MD"}, \code{"KC"}, \code{"FG"}, \code{"DF"},
    \code{"jackknife"}). It is named \code{vcov.type} here because
    \code{type} chooses the scale of the predictions.}
  \item{reference}{the quantiles of the intervals: \code{"normal"} (the
    default) or \code{"t"} with \eqn{K - p} degrees of freedom (clusters
    minus coefficients).}
  \item{\dots}{not used.}
}
\details{
  With \eqn{V} the chosen covariance, the standard error of the linear
  predictor at \eqn{x} is \eqn{\sqrt{x' V x}}{sqrt(x' V x)}; on the response
  scale it is multiplied by \eqn{|d\mu/d\eta|}{|d mu / d eta|} (the delta
  method). Offsets in the formula and in the \code{offset} argument of the
  fit are evaluated in \code{newdata}.

  Confidence limits are formed on the link scale, \eqn{\eta \mp q\,
  se(\eta)}{eta -/+ q se(eta)} with \eqn{q} the quantile of \code{level} of
  the normal distribution, or of the t distribution with \eqn{K - p} degrees
  of freedom under \code{reference = "t"}, and for \code{type = "response"}
  carried to the mean through the inverse link (ordered so that \code{lwr}
  is the smaller). They therefore stay in the range of the mean,
  probabilities in \eqn{(0, 1)}, where \eqn{\mu \pm q\, se(\mu)}{mu +/- q
  se(mu)} need not.
}
\value{
  A vector of predictions; with \code{interval = "confidence"}, a matrix
  with columns \code{fit}, \code{lwr} and \code{upr}. With
  \code{se.fit = TRUE}, a list with that as component \code{fit} and the
  standard errors as \code{se.fit}.
}
\seealso{\code{\link{gee}}, \code{\link{predict.glm}}}
\examples{
fit <- gee(circumference ~ age, id = Tree, data = Orange,
           corstr = "exchangeable")
predict(fit, newdata = data.frame(age = c(500, 1000, 1500)), se.fit = TRUE)
predict(fit, newdata = data.frame(age = c(500, 1000, 1500)),
        interval = "confidence", level = 0.9)
## five clusters: intervals from a corrected covariance with t quantiles
predict(fit, newdata = data.frame(age = c(500, 1000, 1500)),
        interval = "confidence", vcov.type = "KC", reference = "t")
}
\keyword{models}
