\name{predict.gee_categorical}
\alias{predict.gee_categorical}
\alias{plot.gee_categorical}
\alias{autoplot.gee_categorical}
\alias{anova.gee_categorical}
\alias{drop1.gee_categorical}
\alias{tidy.gee_categorical}
\alias{glance.gee_categorical}
\alias{augment.gee_categorical}
\alias{emm_basis.gee_categorical}
\title{Predictions, Marginal Means, Tests and Plots of Categorical GEE Fits}
\description{
  Methods for fits of \code{\link{gee}} with \code{family = ordinal()} or
  \code{family = nominal()}: predicted probabilities with delta-method
  standard errors, cumulative probabilities, linear predictors and classes;
  estimated marginal means with the modes of \pkg{emmeans}' support for
  \code{MASS::polr} and \code{nnet::multinom}; Wald and score tests of the
  effect terms; tables and augmented data for \pkg{broom}; QIC; and a plot of observed against
  fitted category proportions by wave.
}
\usage{
\method{predict}{gee_categorical}(object, newdata = NULL,
        type = c("prob", "link", "cumprob", "class"), se.fit = FALSE,
        na.action = stats::na.pass, vcov.type = "robust", \dots)

\method{plot}{gee_categorical}(x, col = NULL, legend = TRUE, \dots)

\method{anova}{gee_categorical}(object, \dots, test = c("Wald", "score"),
      type = "robust", reference = "normal")

\method{drop1}{gee_categorical}(object, scope, test = c("Wald", "score"),
      type = "robust", reference = "normal", \dots)
}
\arguments{
  \item{object, x}{a categorical fit of \code{\link{gee}} (class
    \code{"gee_categorical"}).}
  \item{newdata}{an optional data frame with the predictors; if omitted,
    the predictions are those of the observations of the fit. A predictor
    of the model missing from \code{newdata} is an error.}
  \item{type}{for \code{predict}: \code{"prob"} (the default), the
    probability of each category, an \eqn{n \times C}{n x C} matrix with
    the response's levels as column names; \code{"link"}, the linear
    predictors (ordinal: \eqn{\zeta_k - x'\beta}{zeta_k - x'beta}, one
    column per threshold, named as the thresholds; nominal:
    \eqn{x'\beta_k}{x'beta_k}, the log odds of level \eqn{k} against the
    first, one column per other level); \code{"cumprob"} (ordinal fits),
    \eqn{P(Y \le k)}{P(Y <= k)} for the first \eqn{C - 1} levels;
    \code{"class"}, the most probable category, a factor with the
    response's levels (the first in a tie). For \code{anova} and
    \code{drop1}: the covariance of the tests, as in
    \code{\link{anova.gee}}.}
  \item{se.fit}{if \code{TRUE}, a list of the predictions (\code{fit}) and
    their standard errors (\code{se.fit}, of the same shape). Not for
    \code{type = "class"}.}
  \item{na.action}{what to do with missing values in \code{newdata}; by
    default they give rows of \code{NA}.}
  \item{vcov.type}{the covariance of the coefficients used for the standard
    errors, any type of \code{\link{vcov.gee}}.}
  \item{col, legend}{the colours of the categories (by default
    \code{hcl.colors(C, "Dark 3")}) and whether to draw a legend.}
  \item{test, reference, scope}{as in \code{\link{anova.gee}}.}
  \item{\dots}{for \code{anova}, further categorical fits to compare;
    for \code{plot}, graphical parameters given to \code{plot()}.}
}
\details{
  \strong{Predictions.} For an ordinal fit with cumulative link \eqn{F},
  \eqn{\gamma_k = F(\zeta_k - x'\beta)}{gamma_k = F(zeta_k - x'beta)} and
  \eqn{\pi_k = \gamma_k - \gamma_{k-1}}{pi_k = gamma_k - gamma_(k-1)}; for
  a nominal fit \eqn{\pi_k = \exp(x'\beta_k) / \sum_j \exp(x'\beta_j)}{pi_k
  = exp(x'beta_k) / sum_j exp(x'beta_j)} with \eqn{\beta_1 = 0}{beta_1 =
  0}. The standard error of a prediction \eqn{g(\theta)}{g(theta)} is
  \eqn{\sqrt{J V J'}}{sqrt(J V J')} with \eqn{J} its gradient in the
  coefficients and \eqn{V} the covariance named by \code{vcov.type} (the
  delta method).

  \strong{emmeans.} \code{emmeans(fit, ~ x, mode = )} takes for ordinal
  fits the modes of \pkg{emmeans}' \code{polr} support, with the same
  default: \code{"latent"} (the mean of the latent variable,
  \eqn{x'\beta - \bar\zeta}{x'beta - mean(zeta)}, shifted and scaled by
  \code{rescale = c(0, 1)}), \code{"linear.predictor"} (one estimate per
  threshold, by the factor \code{cut}), \code{"cum.prob"},
  \code{"exc.prob"}, \code{"prob"} (one per category, by a factor named as
  the response) and \code{"mean.class"} (the expected class number). For
  nominal fits the modes are those of its \code{multinom} support:
  \code{"prob"} (the default) and \code{"latent"} (the linear predictors
  centred over the categories). The covariance is the robust one unless
  \code{vcov.method} names another type of \code{\link{vcov.gee}} (or gives
  a function of the fit or a matrix); \code{reference = "t"} gives
  \eqn{K - p} degrees of freedom.

  \strong{Tests.} The thresholds of an ordinal model are no term, as the
  intercept of other models; in a nominal model a term is tested jointly
  over its \eqn{C - 1} coefficients per column. Score tests refit the model
  without each term (or take the smaller of two nested fits) and evaluate
  the larger model's estimating equations, cluster by cluster, at that fit
  and its odds-ratio association.

  \strong{QIC} (\code{\link{QIC}}) uses the multinomial quasi-likelihood
  \eqn{Q = \sum_j w_j \log \pi_{j, y_j}}{Q = sum_j w_j log pi_(j, y_j)} and
  the multinomial information under independence; the scale is 1.

  \strong{tidy} and \strong{glance}: \code{tidy()} of an ordinal fit adds
  \code{coef.type}, \code{"intercept"} for the thresholds and
  \code{"coefficient"} for the effects (as \pkg{broom} does for
  \code{polr}); of a nominal fit it gives \code{y.level} and \code{term}
  (the column) for each coefficient, as for \code{multinom}.
  \code{glance()} gives the columns of \code{"gee"} fits without the scale
  (always 1), with \code{n.categories}. \code{augment(x, data, newdata,
  type.predict = c("class", "prob"), se_fit = FALSE, type = "robust")} adds
  to the rows (the model frame by default) the most probable category,
  \code{.fitted}, or with \code{type.predict = "prob"} each category's
  probability, \code{.fitted.<level>}, and with \code{se_fit = TRUE} its
  standard error, \code{.se.fit.<level>}.

  \strong{Plot.} The observed proportion of each category at each wave
  (points) and the mean fitted probability over the same observations
  (lines), both weighted by the prior weights; the waves are those given
  to \code{gee()} (\code{waves}), or the observation's position in its
  cluster. \code{autoplot()} draws the same with \pkg{ggplot2}. The plot
  returns its data invisibly: a data frame with \code{wave},
  \code{category}, \code{observed}, \code{fitted} and \code{n} (the
  observations at the wave).
}
\value{
  \code{predict}: a matrix (a factor for \code{type = "class"}), or a list
  \code{fit}, \code{se.fit}. \code{anova}, \code{drop1}: an
  \code{"anova"} table. \code{plot}: its data, invisibly.
}
\seealso{\code{\link{gee}}, \code{\link{ordinal}}, \code{\link{anova.gee}},
  \code{\link{QIC}}}
\examples{
set.seed(1)
d <- data.frame(id = rep(1:40, each = 4), visit = rep(1:4, 40), x = rnorm(160))
d$y <- cut(0.8 * d$x + 0.3 * d$visit + rep(rnorm(40), each = 4) + rlogis(160),
           c(-Inf, 0, 1, 2, Inf), labels = c("none", "mild", "moderate", "severe"),
           ordered_result = TRUE)
fit <- gee(y ~ x + visit, id = id, data = d, family = ordinal(),
           corstr = "exchangeable", waves = visit)
predict(fit, data.frame(x = c(-1, 1), visit = 2), se.fit = TRUE)
predict(fit, data.frame(x = c(-1, 1), visit = 2), type = "class")
anova(fit)
QIC(fit)
plot(fit)
}
\keyword{models}
