\name{summary.gee}
\alias{summary.gee}
\alias{print.summary.gee}
\title{Summarize a GEE Fit}
\description{
  The coefficient table of a \code{\link{gee}} fit with naive and robust
  (or corrected) standard errors, and a report of the scale, the working correlation, the
  clusters and the convergence.
}
\usage{
\method{summary}{gee}(object, type = "robust", reference = "normal", \dots)

\method{print}{summary.gee}(x, digits = max(3L, getOption("digits") - 3L),
      signif.stars = getOption("show.signif.stars"), \dots)
}
\arguments{
  \item{object}{a \code{"gee"} fit.}
  \item{type}{the covariance of the standard errors, tests and p-values, one
    of the types of \code{\link{vcov.gee}}: \code{"robust"} (the default),
    \code{"naive"}, \code{"MD"}, \code{"KC"}, \code{"FG"}, \code{"DF"} or
    \code{"jackknife"}.}
  \item{reference}{\code{"normal"} (the default) for z statistics, or
    \code{"t"} for t statistics with \eqn{K - p} degrees of freedom
    (clusters minus coefficients).}
  \item{x}{a \code{"summary.gee"} object.}
  \item{digits}{the number of significant digits to print.}
  \item{signif.stars}{whether to mark p-values with stars.}
  \item{\dots}{further arguments, passed to \code{\link{printCoefmat}} by
    the print method.}
}
\details{
  The p-values are two-sided, from the robust z statistics referred to the
  standard normal distribution, or from the statistics of the chosen
  covariance referred to the chosen reference; the printed heading of the
  table names both. With \code{type = "naive"} the table has only the
  naive columns. The working correlation is printed in full
  when it has at most 8 rows; a larger unstructured, nonstationary or fixed
  matrix is shown by its leading \eqn{8 \times 8}{8 x 8} block, and the
  stationary and autoregressive structures by their correlations by lag.

  With no more clusters than coefficients the print method adds a note
  that the robust covariance is singular; with fewer than 40 clusters, a
  note that the robust standard errors tend to be too small, pointing to
  the small-sample corrections (\code{vcov(fit, type = "MD")}, and
  \code{reference = "t"}).
}
\value{
  \code{summary.gee} returns an object of class \code{"summary.gee"}, a
  list with components \code{call}, \code{family}, \code{coefficients} (a
  matrix with columns \code{Estimate}, \code{Naive S.E.}, \code{Naive z},
  \code{Robust S.E.}, \code{Robust z} and \code{Pr(>|z|)}; with another
  type, \code{Robust} is replaced by \code{MD}, \code{KC}, \code{FG},
  \code{DF} or \code{Jackknife}, and with the t reference \code{z} by
  \code{t}), \code{scale},
  \code{scale.fixed}, \code{corstr}, \code{M}, \code{working.correlation},
  \code{description}, \code{nobs}, \code{n.clusters}, \code{cluster.sizes},
  \code{iter}, \code{converged}, \code{na.action}, \code{moments},
  \code{type}, \code{reference} and \code{df} (the degrees of freedom of
  the reference: \code{Inf} for the normal), and \code{association}: for
  the exchangeable, autoregressive (\code{M = 1}), exponential, nested and
  alternating logistic regression structures, the association parameters
  with their robust standard errors, z statistics and p-values (see
  \code{\link{association_table}}), printed as the Association table; \code{NULL}
  for the other structures and for fits over shards; when the errors
  cannot be formed (the data of a fit kept without its model frame are
  gone, say), the reason, printed in place of the table.
  The print method returns its argument invisibly.
}
\seealso{\code{\link{gee}}, \code{\link{vcov.gee}}}
\examples{
fit <- gee(weight ~ Time + Diet, id = Chick, data = ChickWeight,
           corstr = "AR", M = 1)
s <- summary(fit)
s
s$coefficients[, "Robust S.E."]
## 50 chicks: the Kauermann-Carroll correction with t references
summary(fit, type = "KC", reference = "t")
}
\keyword{models}
