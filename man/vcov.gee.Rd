\name{vcov.gee}
\alias{vcov.gee}
\title{Covariance of GEE Coefficients, with Small-Sample Corrections}
\description{
  The robust (sandwich) or naive (model-based) covariance of the
  coefficients of a \code{\link{gee}} fit, or a sandwich corrected for the
  downward bias it has when there are few clusters. The same choice,
  argument \code{type}, is offered by \code{\link{summary.gee}},
  \code{\link[=confint.gee]{confint}}, \code{\link{anova.gee}},
  \code{\link[=drop1.gee]{drop1}} and (as \code{vcov.type})
  \code{\link{predict.gee}}, together with a t (or F) reference
  distribution with \eqn{K - p} degrees of freedom.
}
\usage{
\method{vcov}{gee}(object, type = c("robust", "naive", "MD", "KC", "FG", "DF",
     "jackknife"), b = 0.75, \dots)
}
\arguments{
  \item{object}{a \code{"gee"} fit.}
  \item{type}{the covariance: \code{"robust"} (the default), \code{"naive"},
    or one of the corrected sandwiches \code{"MD"}, \code{"KC"}, \code{"FG"},
    \code{"DF"}, \code{"jackknife"} (see Details). Partial names are
    accepted.}
  \item{b}{for \code{type = "FG"}: the bound on the leverage, strictly
    between 0 and 1.}
  \item{\dots}{not used.}
}
\details{
  Notation. Cluster \eqn{i} (of \eqn{K}) has the response residuals
  \eqn{e_i = y_i - \mu_i}{e_i = y_i - mu_i}, the derivative \eqn{D_i = \partial
  \mu_i / \partial\beta}{D_i = d mu_i / d beta}, the diagonal \eqn{A_i} of
  variance-function values and the working covariance \eqn{V_i = \phi
  A_i^{1/2} R_i A_i^{1/2}}{V_i = phi A_i^(1/2) R_i A_i^(1/2)}, \eqn{R_i} the
  leading block of the working correlation. With \eqn{H_i = D_i' V_i^{-1}
  D_i}{H_i = D_i' V_i^-1 D_i} and \eqn{H = \sum_i H_i}{H = sum H_i} (the
  model-based information), the leverage block of the cluster is
  \deqn{Q_{ii} = D_i H^{-1} D_i' V_i^{-1}.}{Q_ii = D_i H^-1 D_i' V_i^-1.}
  The sandwich is \eqn{H^{-1} (\sum_i U_i U_i') H^{-1}}{H^-1 (sum U_i U_i')
  H^-1} with \eqn{U_i = D_i' V_i^{-1} r_i}{U_i = D_i' V_i^-1 r_i}, and the
  types differ in the residual \eqn{r_i} or the scaling of \eqn{U_i}:
  \describe{
    \item{\code{"robust"}}{\eqn{r_i = e_i}: the sandwich of Liang and Zeger
      (1986), as the fit holds it.}
    \item{\code{"naive"}}{\eqn{\phi H^{-1}}{phi H^-1}, the model-based
      covariance.}
    \item{\code{"MD"}}{\eqn{r_i = (I - Q_{ii})^{-1} e_i}{r_i = (I -
      Q_ii)^-1 e_i} (Mancl and DeRouen 2001).}
    \item{\code{"KC"}}{\eqn{r_i = (I - Q_{ii})^{-1/2} e_i}{r_i = (I -
      Q_ii)^(-1/2) e_i}, the principal square root (Kauermann and Carroll
      2001). \eqn{I - Q_{ii}}{I - Q_ii} is similar to the symmetric
      \eqn{S_i = I - V_i^{-1/2} D_i H^{-1} D_i' V_i^{-1/2}}{S_i = I -
      V_i^(-1/2) D_i H^-1 D_i' V_i^(-1/2)}, so the root is \eqn{V_i^{1/2}
      S_i^{-1/2} V_i^{-1/2}}{V_i^(1/2) S_i^(-1/2) V_i^(-1/2)}.}
    \item{\code{"FG"}}{\eqn{r_i = e_i}, and each \eqn{U_i} scaled by
      \eqn{\mathrm{diag}(1 - \min(b, [H_i H^{-1}]_{jj}))^{-1/2}}{diag(1 -
      min(b, [H_i H^-1]_jj))^(-1/2)} (Fay and Graubard 2001).}
    \item{\code{"DF"}}{the sandwich times \eqn{K / (K - p)}.}
    \item{\code{"jackknife"}}{the one-step cluster-deletion jackknife
      \eqn{\frac{K - p}{K} \sum_i (\beta_{(i)} - \beta)(\beta_{(i)} -
      \beta)'}{(K - p)/K sum (beta_(i) - beta)(beta_(i) - beta)'} with the
      one-step deletion \eqn{\beta - \beta_{(i)} = H^{-1} D_i' V_i^{-1} (I -
      Q_{ii})^{-1} e_i}{beta - beta_(i) = H^-1 D_i' V_i^-1 (I - Q_ii)^-1 e_i}
      (Lipsitz, Laird and Harrington 1990; Preisser and Qaqish 1996); see
      \code{\link{influence.gee}}.
      It equals \eqn{(K - p)/K} times \code{"MD"}. The deletion terms
      make \code{"MD"} larger than the sandwich, but the factor \eqn{(K -
      p)/K} (the jackknife's own, from Lipsitz, Laird and Harrington 1990)
      shrinks it again, and with few clusters it can win: the jackknife can
      then be smaller than the robust covariance it is meant to correct
      (for \code{circumference ~ age} on \code{\link{Orange}}, with 5
      trees and 2 coefficients, the factor is 0.6 and the jackknife
      standard errors are 0.97 times the robust ones).
      Prefer \code{"MD"} or \code{"KC"} when \eqn{K} is small.}
  }
  The scale \eqn{\phi}{phi} cancels from every type but \code{"naive"}.

  Computation. Everything is computed in R from the fit: the model matrix,
  the fitted values, the working correlation and the cluster structure. By
  the push-through identity, with \eqn{H = F F'} and \eqn{P_i = F^{-1} H_i
  F^{-T}}, \deqn{D_i' V_i^{-1} f(I - Q_{ii}) e_i = F f(I - P_i) F^{-1}
  U_i}{D_i' V_i^-1 f(I - Q_ii) e_i = F f(I - P_i) F^-1 U_i} for \eqn{f(x) =
  1/x} (MD: \eqn{H (H - H_i)^{-1} U_i}{H (H - H_i)^-1 U_i}) and \eqn{f(x) =
  x^{-1/2}}{f(x) = x^(-1/2)} (KC), so each cluster costs a \eqn{p \times
  p}{p x p} computation whatever its size: a Cholesky solve with \eqn{I -
  P_i} for MD and the jackknife, an eigen-decomposition of \eqn{P_i}
  (Jacobi rotations) for KC. Clusters of one size share the inverse of the
  working correlation's leading block, and the per-cluster work runs over
  arrays indexed by cluster, in chunks of clusters so that the working
  memory stays small.

  Errors. \code{"DF"}, \code{"jackknife"} and the t reference need more
  clusters than coefficients. \code{"MD"}, \code{"KC"} and
  \code{"jackknife"} stop, naming the cluster, when some
  \eqn{I - Q_{ii}}{I - Q_ii} is numerically singular (for MD and the
  jackknife a pivot of the Cholesky factor of \eqn{I - P_i} below
  \eqn{10^{-8}}{1e-8} of its diagonal element, for KC an eigenvalue of
  \eqn{P_i} within \eqn{10^{-8}}{1e-8} of 1): the cluster alone determines
  a combination of the coefficients, for example through a covariate that
  is non-zero only in that cluster.
}
\value{
  A \eqn{p \times p}{p x p} matrix with the coefficient names.
}
\references{
  Fay, M. P. and Graubard, B. I. (2001). Small-sample adjustments for
  Wald-type tests using sandwich estimators. \emph{Biometrics}, 57,
  1198--1206.

  Kauermann, G. and Carroll, R. J. (2001). A note on the efficiency of
  sandwich covariance matrix estimation. \emph{Journal of the American
  Statistical Association}, 96, 1387--1396.

  Liang, K.-Y. and Zeger, S. L. (1986). Longitudinal data analysis using
  generalized linear models. \emph{Biometrika}, 73, 13--22.

  Lipsitz, S. R., Laird, N. M. and Harrington, D. P. (1990). Using the
  jackknife to estimate the variance of regression estimators from repeated
  measures studies. \emph{Communications in Statistics -- Theory and
  Methods}, 19, 821--845.

  Mancl, L. A. and DeRouen, T. A. (2001). A covariance estimator for GEE
  with improved small-sample properties. \emph{Biometrics}, 57, 126--134.

  Preisser, J. S. and Qaqish, B. F. (1996). Deletion diagnostics for
  generalised estimating equations. \emph{Biometrika}, 83, 551--562.
}
\seealso{\code{\link{summary.gee}}, \code{\link{influence.gee}},
  \code{\link{anova.gee}}, \code{\link{gee}}}
\examples{
## five trees: the sandwich is biased downward with so few clusters
fit <- gee(circumference ~ age, id = Tree, data = Orange,
           corstr = "AR", M = 1)
sqrt(diag(vcov(fit)))
sapply(c("MD", "KC", "FG", "DF", "jackknife"),
       function(type) sqrt(diag(vcov(fit, type = type))))
summary(fit, type = "KC", reference = "t")
confint(fit, type = "MD", reference = "t")
}
\keyword{models}
