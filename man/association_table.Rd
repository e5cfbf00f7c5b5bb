\name{association_table}
\alias{association_table}
\title{The Association Parameters of a Fit with Robust Standard Errors}
\description{
  The parameters of the working association of a \code{\link{gee}} fit (the
  exchangeable correlation, the lag-1 autoregressive correlation, the
  exponential and nested correlations, the log odds ratios of alternating
  logistic regressions) with robust standard errors from the sandwich of
  the stacked estimating equations of the coefficients, the scale and the
  association, as \pkg{geepack}'s \code{geese} reports them.
}
\usage{
association_table(fit, level = 0.95)
}
\arguments{
  \item{fit}{a fit made by \code{\link{gee}} with \code{corstr}
    \code{"exchangeable"}, \code{"autoregressive"} with \code{M = 1},
    \code{"exponential"}, \code{"nested"} or \code{"alr"}.}
  \item{level}{the confidence level of the intervals.}
}
\details{
  The estimate \eqn{\theta = (\beta, \phi, \alpha)}{theta = (beta, phi,
  alpha)} solves \eqn{\sum_i \psi_i(\theta) = 0}{sum_i psi_i(theta) = 0},
  where cluster \eqn{i} contributes the mean model's estimating function
  \eqn{U_i = \tilde D_i' R_i(\alpha)^{-1} \tilde e_i}{U_i = D_i' R_i(alpha)^-1
  e_i}, the moment equation of the scale (where the association's estimator
  reads it) and the association's own equation, each written exactly as the
  fit computes it, its divisors included. The covariance of
  \eqn{\hat\theta}{theta} is \eqn{A^{-1} B A^{-T}} with \eqn{A = -\partial
  \sum_i \psi_i / \partial \theta'}{A = -d sum_i psi_i / d theta'} and
  \eqn{B = \sum_i \psi_i \psi_i'}{B = sum_i psi_i psi_i'}; the rows and
  columns of the association are returned. \eqn{A} is formed by central
  differences of \eqn{\sum_i \psi_i}{sum_i psi_i} (step \eqn{10^{-5}(1 +
  |\theta_j|)}{1e-5 (1 + |theta_j|)}), the observed derivative, every
  \eqn{\psi_i} formed for all clusters at once by a pass of the general
  engine.

  The association's equations are, with \eqn{e} the Pearson residuals,
  \eqn{n_i} the rows of cluster \eqn{i}, \eqn{N} and \eqn{p} the numbers of
  observations and coefficients:
  \itemize{
    \item exchangeable, \code{moments = "pooled"}: \eqn{\alpha = \sum_{j \ne
      k} e_j e_k / (\phi (P - 2p))}{alpha = sum_{j != k} e_j e_k / (phi (P -
      2p))} over the \eqn{P} ordered pairs, \eqn{\phi = \sum e^2/(N - p)}{phi
      = sum e^2 / (N - p)}; \code{"pairwise"}: the same without \eqn{-2p};
      \code{"cluster"}: the ratio of the clusters' mean pair product and
      mean square, as the fit defines it;
    \item autoregressive, \eqn{M = 1}: the lag-1 moment of the fit's
      \code{moments};
    \item exponential: \eqn{\sum_{j<k} \rho^{|t_j - t_k|} = \sum_{j<k} e_j
      e_k / \phi}{sum_{j<k} rho^|t_j - t_k| = sum_{j<k} e_j e_k / phi};
    \item nested: \eqn{\alpha_w}{alpha_w} and \eqn{\alpha_b}{alpha_b}, the
      mean products of the pairs in the same and in different inner groups
      over \eqn{\phi}{phi};
    \item alternating logistic regressions: the score of the pairwise
      logistic regression, \eqn{\sum_{j \ne k} z_{jk} y_k (y_j -
      \zeta_{jk})}{sum_{j != k} z_jk y_k (y_j - zeta_jk)}, whose offsets
      depend on \eqn{\beta}{beta} and \eqn{\gamma}{gamma}.
  }
  A constant of an equation (a divisor \eqn{N - p}, a count of pairs) is
  shared among the clusters in proportion to their rows or pairs, so that
  every \eqn{\psi_i} has a mean near 0.

  \code{geese} writes the exchangeable estimator with divisors \eqn{N} and
  the number of pairs (this package's \code{moments = "cluster"} when the
  clusters have one size) and takes the derivative of the association's
  equation in \eqn{\beta}{beta} at its expectation; with Gaussian
  responses the standard errors then differ by \eqn{O(1/K)} relative. Its
  autoregressive estimator is a least-squares fit of \eqn{\rho^{|j - k|}}{rho^|j
  - k|} over the pairs of every lag, another estimator than the lag-1 moment
  here.
}
\value{
  A data frame with a row per association parameter and the columns
  \code{estimate}, \code{std.error}, \code{statistic} (the z statistic),
  \code{p.value}, \code{conf.low} and \code{conf.high} (normal intervals);
  its attribute \code{"cov"} is the robust covariance matrix of the
  parameters. \code{summary(fit)} shows the same estimates, errors and
  tests in its Association table, and \code{confint(fit, parm =
  "association")} the intervals.
}
\references{
  Liang, K.-Y. and Zeger, S. L. (1986) Longitudinal data analysis using
  generalized linear models. \emph{Biometrika} \bold{73}, 13--22.

  Prentice, R. L. (1988) Correlated binary regression with covariates
  specific to each binary observation. \emph{Biometrics} \bold{44},
  1033--1048.

  Carey, V., Zeger, S. L. and Diggle, P. (1993) Modelling multivariate
  binary data with alternating logistic regressions. \emph{Biometrika}
  \bold{80}, 517--526.

  Yan, J. and Fine, J. (2004) Estimating equations for association
  structures. \emph{Statistics in Medicine} \bold{23}, 859--874.
}
\seealso{\code{\link{gee}}, \code{\link{summary.gee}}}
\examples{
set.seed(1)
d <- data.frame(id = rep(1:100, each = 4), x = rnorm(400),
                household = rep(c(1, 1, 2, 2), 100))
d$y <- rbinom(400, 1, plogis(0.5 * d$x + rep(rnorm(100), each = 4)))
fit <- gee(y ~ x, id = id, data = d, family = binomial, corstr = "alr",
           pairs = ~ same(household))
association_table(fit)
confint(fit, parm = "association")
ex <- gee(y ~ x, id = id, data = d, family = binomial,
          corstr = "exchangeable")
association_table(ex)
}
