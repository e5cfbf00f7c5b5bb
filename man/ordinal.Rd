\name{ordinal}
\alias{ordinal}
\alias{nominal}
\alias{gee_categorical}
\title{Ordinal and Nominal Responses in GEE: Cumulative-Link and Baseline-Category Models with Global Odds Ratios}
\description{
  Families for \code{\link{gee}} with a categorical response: \code{ordinal()}
  fits the proportional-odds (cumulative link) model of
  \code{MASS::polr}, \code{nominal()} the baseline-category logit model of
  \code{nnet::multinom}, each observation of a cluster joined to the others
  by a global odds ratio.
}
\usage{
ordinal(link = "logit", odds.ratio = NULL)
nominal(odds.ratio = NULL)
}
\arguments{
  \item{link}{the cumulative link: \code{"logit"}, \code{"probit"},
    \code{"cloglog"} or \code{"cauchit"}.}
  \item{odds.ratio}{the global odds ratio between two observations of a
    cluster, a positive number, used with \code{corstr = "fixed"} only.}
}
\details{
  \bold{The models.} For a response \eqn{Y} with the ordered categories
  \eqn{1, \dots, C}, \code{ordinal()} fits
  \deqn{G^{-1}(P(Y \le k)) = \zeta_k - x'\beta, \quad k = 1, \dots, C - 1,}{G^-1(P(Y <= k)) = zeta_k - x'beta,  k = 1, ..., C - 1,}
  with the conventions of \code{MASS::polr}: the coefficients are the
  thresholds \eqn{\zeta}{zeta}, named \code{"A|B"} after the adjacent levels,
  then the effects \eqn{\beta}{beta}, named after the columns of the model
  matrix. The model matrix has no intercept: the thresholds take its place,
  so an intercept in the formula is dropped silently (\code{polr} warns
  about it; here every ordinal model has thresholds and nothing else is
  meant). \code{nominal()} fits
  \deqn{\log(P(Y = k) / P(Y = 1)) = x'\beta_k, \quad k = 2, \dots, C,}{log(P(Y = k) / P(Y = 1)) = x'beta_k,  k = 2, ..., C,}
  with the first level as reference, as \code{nnet::multinom} does; the
  coefficients are named \code{"level:column"} and grouped by level.

  The response must be an ordered factor for \code{ordinal()} (a factor
  that is not ordered is taken in the order of its levels) and a factor for
  \code{nominal()}. A logical or 0/1 response is the binary case. Every
  level must occur: a level without observations (of positive weight) is
  refused by name rather than dropped, since dropping it would change the
  meaning of the thresholds; \code{droplevels()} drops it on purpose.

  \bold{The estimating equations.} Each observation becomes the vector of
  its \eqn{C - 1} indicators, \eqn{I(Y \le k)}{I(Y <= k)} (ordinal) or
  \eqn{I(Y = k)}, \eqn{k \ge 2}{k >= 2} (nominal). Within an observation
  the working covariance of the indicators is the exact multinomial one, so
  with \code{corstr = "independence"} the estimates are the maximum
  likelihood estimates of \code{polr} and \code{multinom}, with a sandwich
  covariance over the clusters. Between two observations of a cluster, the
  joint probability of two indicators with means \eqn{a} and \eqn{b} is
  that of Plackett's distribution with the global odds ratio \eqn{\psi}{psi}
  (Heagerty and Zeger 1996; Lumley 1996), and their covariance is that
  probability less \eqn{ab}. Prior weights divide each observation's part of
  the working covariance. The scale is fixed at 1.

  \bold{The association} is chosen with \code{corstr}:
  \code{"independence"}; \code{"exchangeable"}, one global odds ratio;
  \code{"unstructured"}, one per pair of waves (the waves are given by
  \code{waves}, else the positions of the rows in their cluster); and
  \code{"fixed"}, the odds ratio given as \code{ordinal(odds.ratio = )}.
  The odds ratio belongs to the family because it is part of the
  categorical model's working covariance, as the link is; it is no
  correlation matrix, which is what \code{corr.matrix} holds.
  The estimated odds ratios come from pooled 2 x 2 tables: for every pair
  of observations of a cluster and every pair of cut points
  \eqn{(a, b)}, \eqn{b \le a}{b <= a}, the later observation's indicator
  \eqn{a} and the earlier one's indicator \eqn{b} form a table; the tables
  of a cut-point pair are added over all pairs of observations (of a pair
  of waves, for \code{"unstructured"}), and their inverse-variance weighted
  log odds ratio is pooled over the cut-point pairs. The odds ratio is the
  one at which the fitted model's expected tables have the same pooled log
  odds ratio as the data's; it is updated once per iteration, together with
  the coefficients. The association estimates are unweighted.

  For a nominal response one odds ratio for every pair of indicators
  (including different categories) does not give a joint distribution for
  every data set: when the working covariance of a cluster is not positive
  definite the fit stops and says so.

  \bold{Binary responses.} A 0/1, logical or two-level factor response with
  \code{ordinal()} is the cumulative model with one threshold, which is the
  logistic regression with the intercept's sign reversed; with
  \code{nominal()} it is the logistic regression itself. Either is the way
  to fit binary data with an odds-ratio association:
  \code{gee(y ~ x, id = id, family = ordinal(), corstr = "exchangeable")}.

  Fitted probabilities that come within \eqn{10^{-10}}{1e-10} of 0 or 1,
  and thresholds that stop increasing during the iterations, stop the fit
  with an explanation. The general engine fits these models; fits over
  shards do not take them yet.
}
\value{
  \code{ordinal()} and \code{nominal()} return a family object of class
  \code{c("gee_ordinal", "gee_categorical_family")} or
  \code{c("gee_nominal", "gee_categorical_family")}.

  \code{gee()} with such a family returns an object of class
  \code{c("gee_categorical", "gee")}: the components of a \code{"gee"} fit,
  with \code{coefficients} (thresholds first), \code{fitted.values} the
  \eqn{n \times C}{n x C} matrix of fitted category probabilities,
  \code{linear.predictors} and \code{residuals} the \eqn{n \times (C -
  1)}{n x (C - 1)} matrices of the indicators' linear predictors and
  residuals, \code{y} the response factor, \code{association} a list with
  the log odds ratios (\code{parameters}) and the odds ratios
  (\code{odds.ratio}), and \code{categorical} a list with \code{type},
  \code{link}, \code{levels}, \code{q} (the number of indicators),
  \code{thresholds} and \code{effects} (the names of the coefficients of
  each kind). \code{summary()} shows the thresholds and the effects in
  separate tables; \code{coef()}, \code{vcov()} of every type and
  \code{confint()} are those of \code{"gee"} fits.
}
\references{
  Heagerty, P. J. and Zeger, S. L. (1996) Marginal regression models for
  clustered ordinal measurements. \emph{Journal of the American
  Statistical Association} \bold{91}, 1024--1036.

  Lumley, T. (1996) Generalized estimating equations for ordinal data: a
  note on working correlation structures. \emph{Biometrics} \bold{52},
  354--361.

  Plackett, R. L. (1965) A class of bivariate distributions. \emph{Journal
  of the American Statistical Association} \bold{60}, 516--522.
}
\seealso{\code{\link{gee}}}
\examples{
set.seed(1)
d <- data.frame(id = rep(1:60, each = 3), visit = rep(1:3, 60), x = rnorm(180))
latent <- 0.8 * d$x + rep(rnorm(60), each = 3) + rlogis(180)
d$pain <- cut(latent, c(-Inf, -1, 0.5, Inf), labels = c("none", "mild", "severe"),
              ordered_result = TRUE)
fit <- gee(pain ~ x, id = id, data = d, family = ordinal(), corstr = "exchangeable",
           waves = visit)
summary(fit)
head(fitted(fit))
vcov(fit, type = "KC")
}
\keyword{models}
\keyword{regression}
