\name{gee-ecosystem}
\alias{gee-ecosystem}
\alias{logLik.gee}
\alias{estfun.gee}
\alias{bread.gee}
\alias{tidy.gee}
\alias{glance.gee}
\alias{augment.gee}
\alias{emm_basis.gee}
\alias{recover_data.gee}
\alias{coeftest.gee}
\alias{coefci.gee}
\alias{vcovCR.gee}
\alias{Anova.gee}
\alias{linearHypothesis.gee}
\alias{get_varcov.gee}
\alias{get_statistic.gee}
\alias{standard_error.gee}
\alias{p_value.gee}
\alias{ci.gee}
\title{GEE Fits in Other Modelling Packages}
\description{
  Methods that let emmeans, broom, sandwich, clubSandwich, lmtest, car,
  multcomp, insight, parameters, performance, marginaleffects and
  modelsummary work on \code{\link{gee}} fits. None of these packages is
  needed by \pkg{gee}; the methods are registered when a package is loaded.
  Tests and intervals use the robust covariance and the normal reference
  unless asked otherwise; \code{type} names any covariance that
  \code{\link[=vcov.gee]{vcov}} accepts, and \code{reference = "t"} refers
  statistics to t with \eqn{K - p} degrees of freedom (\eqn{K} clusters,
  \eqn{p} coefficients).

  Objects of other packages that carry \code{"gee"} in their class (geepack's
  \code{geeglm} fits, for example) are handed on to the method that would
  have served them without this package.
}
\usage{
\method{logLik}{gee}(object, \dots)

\method{estfun}{gee}(x, \dots)
\method{bread}{gee}(x, \dots)

\method{tidy}{gee}(x, conf.int = FALSE, conf.level = 0.95, exponentiate = FALSE,
     type = "robust", reference = "normal", \dots)
\method{glance}{gee}(x, \dots)
\method{augment}{gee}(x, data = NULL, newdata = NULL,
        type.predict = c("link", "response"),
        type.residuals = c("response", "pearson", "working"),
        se_fit = TRUE, type = "robust", \dots)

\method{emm_basis}{gee}(object, trms, xlev, grid, vcov.method = "robust",
          reference = "normal", \dots)
\method{recover_data}{gee}(object, \dots)

\method{coeftest}{gee}(x, vcov. = NULL, df = NULL, \dots, type = "robust",
         reference = "normal")
\method{coefci}{gee}(x, parm = NULL, level = 0.95, vcov. = NULL, df = NULL, \dots,
       type = "robust", reference = "normal")

\method{Anova}{gee}(mod, \dots)
\method{linearHypothesis}{gee}(model, \dots)

\method{vcovCR}{gee}(obj, cluster, type, target = NULL, inverse_var = FALSE,
       form = "sandwich", \dots)

\method{get_varcov}{gee}(x, verbose = TRUE, vcov = NULL, vcov_args = NULL, \dots)
\method{get_statistic}{gee}(x, \dots)
\method{standard_error}{gee}(model, vcov = NULL, vcov_args = NULL, \dots)
\method{p_value}{gee}(model, vcov = NULL, vcov_args = NULL, \dots)
\method{ci}{gee}(x, ci = 0.95, dof = NULL, method = NULL, vcov = NULL,
   vcov_args = NULL, \dots)
}
\arguments{
  \item{object, x, obj, model, mod}{a fit returned by \code{\link{gee}}.}
  \item{type}{the covariance: \code{"robust"} (the sandwich) or any other
    type \code{vcov()} accepts, such as \code{"naive"}. For
    \code{vcovCR}, clubSandwich's adjustment (\code{"CR0"}, \code{"CR2"},
    \dots).}
  \item{reference}{\code{"normal"} or \code{"t"} (with \eqn{K - p} degrees
    of freedom).}
  \item{conf.int, conf.level}{add confidence intervals of this level.}
  \item{exponentiate}{report \code{exp()} of the estimates and interval
    limits (rate or odds ratios under a log or logit link); the standard
    errors stay on the scale of the coefficients.}
  \item{data}{the data the model was fitted to, to which \code{augment}
    adds columns (rows dropped for missing values are dropped here too);
    by default the model frame.}
  \item{newdata}{a data frame to predict for instead.}
  \item{type.predict}{fitted values on the \code{"link"} or the
    \code{"response"} scale.}
  \item{type.residuals}{the type of residuals, as in
    \code{\link[=residuals.gee]{residuals}}.}
  \item{se_fit}{add the standard errors of the fitted values (the delta
    method on the response scale).}
  \item{trms, xlev, grid}{supplied by emmeans.}
  \item{vcov.method}{for emmeans: a type name for \code{vcov()}, a function
    of the fit or a covariance matrix. \code{"robust.variance"} and
    \code{"naive.variance"} are taken for \code{"robust"} and
    \code{"naive"}.}
  \item{vcov., df, parm, level}{as in lmtest; given, they override
    \code{type} and \code{reference}.}
  \item{cluster}{the clustering variable; by default the fit's clusters.}
  \item{target, inverse_var, form}{as in clubSandwich.}
  \item{vcov}{for insight and parameters: \code{NULL} (the robust
    covariance) or a type name for \code{vcov()}; other values go to
    insight's sandwich-based default. \code{ci} accepts only \code{NULL}
    and \code{"robust"}.}
  \item{verbose, vcov_args, ci, dof, method}{as in insight and
    parameters.}
  \item{\dots}{passed on.}
}
\details{
  A GEE specifies only the mean and the variance of the response, so it has
  no likelihood: \code{logLik()}, and with it \code{AIC()} and \code{BIC()},
  stop with a message; \code{\link{QIC}} compares models and working
  correlations.

  \code{estfun()} has one row per observation. Cluster \eqn{i} contributes
  \eqn{U_i = \tilde D_i' R_i^{-1} e_i} to the estimating equations, with
  \eqn{\tilde D_i} the rows of \eqn{\partial\mu/\partial\beta} divided by the
  standard deviations of the variance function, \eqn{e_i} the Pearson
  residuals and \eqn{R_i} the working correlation of the cluster; row
  \eqn{j} of the cluster is \eqn{(\tilde D_i' R_i^{-1})_{\cdot j} e_{ij}}, so
  the rows of a cluster add up to \eqn{U_i}. \code{bread()} is \eqn{n
  H^{-1}} with \eqn{H = \sum_i \tilde D_i' R_i^{-1} \tilde D_i}. With these,
  sandwich's \code{vcovCL(fit, cluster = fit$cluster, type = "HC0",
  cadjust = FALSE)} is the fit's robust covariance (\code{fit$cluster}
  numbers the fit's clusters; \code{cluster = ~ id} does as well when each
  identifier is one cluster). The fit carries its clusters as the attribute
  \code{"cluster"}, which \code{vcovCL()} uses when \code{cluster} is not
  given, so \code{vcovCL(fit, type = "HC0", cadjust = FALSE)} is the same.

  car's \code{Anova} and \code{linearHypothesis} test with the covariance
  \code{vcov()} gives (the robust one, or \code{vcov.}); their F tests take
  \eqn{K - p} denominator degrees of freedom unless \code{error.df} is
  given.

  clubSandwich treats a model without a method of its own as a linear
  regression of the residuals on the model matrix; its small-sample
  adjustments are right for a GEE only with the identity link, a constant
  variance and the independence working correlation (where the estimate is
  least squares), and \code{vcovCR} refuses other fits. Corrected
  covariances for any fit come from \code{vcov(fit, type = ...)}.

  marginaleffects accepts only the classes it lists; with
  \code{options(marginaleffects_model_classes = "gee")} it serves gee fits
  through their \code{coef()}, \code{vcov()} and \code{predict()}.

  parameters' own code for the class \code{"gee"} reads the robust standard
  errors of \code{summary()}; its tables of gee fits therefore use the
  robust covariance only, and \code{ci()} refuses another \code{vcov}.
}
\value{
  \code{tidy}: one row per coefficient with \code{term}, \code{estimate},
  \code{std.error}, \code{statistic}, \code{p.value} and, on request,
  \code{conf.low} and \code{conf.high}. \code{glance}: one row with
  \code{nobs}, \code{n.clusters}, \code{max.cluster.size}, \code{QIC},
  \code{QICu}, \code{scale}, \code{corstr}, \code{converged} and \code{iter}.
  \code{augment}: the data with \code{.fitted}, \code{.se.fit} and (for the
  fitted data) \code{.resid}. These are tibbles when the tibble package is
  installed, data frames otherwise. The other methods return what their
  generics document.
}
\seealso{
  \code{\link{gee}}, \code{\link[=vcov.gee]{vcov}}, \code{\link{QIC}},
  \code{vignette("gee-longitudinal", package = "gee")}.
}
\examples{
data(epil, package = "MASS")
fit <- gee(y ~ lbase + trt + lage + V4, id = subject, data = epil,
           family = poisson, corstr = "exchangeable")
try(AIC(fit))
if (requireNamespace("generics", quietly = TRUE))
    generics::tidy(fit, conf.int = TRUE, exponentiate = TRUE)
if (requireNamespace("emmeans", quietly = TRUE))
    emmeans::emmeans(fit, ~ trt, type = "response")
if (requireNamespace("sandwich", quietly = TRUE))
    all.equal(sandwich::vcovCL(fit, cluster = ~ subject, type = "HC0",
                               cadjust = FALSE), vcov(fit))
}
\keyword{models}
