\name{compare_structures}
\alias{compare_structures}
\alias{print.gee_structures}
\alias{plot.gee_structures}
\alias{autoplot.gee_structures}
\title{Compare Working Correlation Structures}
\description{
  Fits one model under several working correlations and tabulates QIC,
  QICu and CIC, how far each fit moves the coefficients and their standard
  errors from the independence fit, whether it converged and whether its
  working correlation is positive definite. The printed table marks the
  structure with the smallest QIC among the fits that can be chosen; the
  plot shows the coefficients with their intervals under every structure.
}
\usage{
compare_structures(fit, structures = NULL, M = 1, corrected = "MD",
                   progress = getOption("gee.progress", interactive()),
                   envir = parent.frame())

\method{print}{gee_structures}(x, digits = 4L, \dots)

\method{plot}{gee_structures}(x, type = "robust", level = 0.95, \dots)

\method{autoplot}{gee_structures}(object, type = "robust", level = 0.95, \dots)
}
\arguments{
  \item{fit}{a \code{"gee"} fit; its call is evaluated again with each
    structure.}
  \item{structures}{the structures to fit. \code{NULL} (the default) means
    every structure that needs no matrix: \code{"independence"},
    \code{"exchangeable"}, \code{"autoregressive"}, \code{"stationary"},
    \code{"nonstationary"} and \code{"unstructured"}. Otherwise a character
    vector of names as \code{gee}'s \code{corstr} takes them, or a list
    whose elements are names or lists of \code{gee} arguments
    (\code{corstr}, \code{M}, \code{corr.matrix}), such as
    \code{list(corstr = "autoregressive", M = 2)} or
    \code{list(corstr = "fixed", corr.matrix = R)}; names of the list label
    the rows. The independence structure is always fitted, as the reference.}
  \item{M}{the dependence order of the autoregressive, stationary and
    nonstationary structures named in \code{structures}.}
  \item{corrected}{the corrected covariance whose standard errors are
    compared (a \code{type} of \code{\link[=vcov.gee]{vcov}}; Mancl and
    DeRouen's by default).}
  \item{progress}{whether to report each fit as it starts and ends (its
    iterations and time), as messages; by default in interactive sessions.
    Set the option \code{gee.progress} to \code{FALSE} to turn it off
    everywhere. Within one fit, \code{gee.control(trace = TRUE)} prints the
    coefficients after every iteration.}
  \item{envir}{the environment in which the fit's call is evaluated.}
  \item{x, object}{the result of \code{compare_structures}.}
  \item{digits}{the number of significant digits of the criteria.}
  \item{type}{the covariance of the intervals (a \code{type} of
    \code{vcov}).}
  \item{level}{the confidence level of the intervals.}
  \item{\dots}{for \code{plot}: graphical parameters passed to
    \code{plot()}; otherwise not used.}
}
\details{
  Each structure is fitted by evaluating \code{fit}'s call with
  \code{corstr} (and \code{M} or \code{corr.matrix}) replaced, so the fits
  are the ones \code{gee} makes when called by hand; the fit given is
  reused for its own structure.

  QIC, QICu and CIC are those of \code{\link{QIC}} with one scale for all
  the fits: 1 for the Poisson and binomial families, otherwise the scale of
  the independence fit, as \code{QIC()} of all the fits together uses. The
  smallest QIC among the fits that converged and whose working
  correlation is positive definite is the criterion's choice: a moment
  estimate that is not positive definite is no correlation matrix (the
  nonstationary and stationary estimates can have lag correlations above
  1), and its QIC can be small for no good reason. Such fits, and those
  that did not converge, stay in the table marked \code{!} and are drawn
  dashed in grey, but are never the choice. CIC, the penalty term, is less
  affected by how well the mean fits (Hin and Wang 2009). Look also at the
  correlation plot (\code{\link{empirical_correlation}}): the criteria
  differ little when the structures give similar fits.

  The changes are measured from the independence fit: \code{coef.change}
  is the largest \eqn{|b_j - b_j^{I}| / se_j^{I}}{|b_j - b_j(I)| / se_j(I)}
  over the coefficients (in robust standard errors of the independence
  fit), and \code{robust.se.change} and \code{corrected.se.change} are the
  relative changes \eqn{se_j / se_j^{I} - 1}{se_j / se_j(I) - 1} of largest
  size of the robust and of the corrected standard errors. A structure that
  models the correlation well usually gives smaller standard errors; large
  changes in the coefficients are a warning that the mean model is not
  right (under a misspecified mean, only the independence fit stays
  consistent for the marginal coefficients).

  Structures the clusters do not allow are skipped with a note: the
  autoregressive and stationary structures need more than \eqn{M}
  observations in every cluster and at most 30 in any; no structure but
  independence has anything to model when every cluster has one
  observation. A fit that stops with an error is skipped with its message
  as the note; warnings of a fit are kept as notes. A fit that does not
  converge is kept and shown as such.
}
\value{
  An object of class \code{c("gee_structures", "data.frame")} with one row
  per structure fitted (named by structure) and the columns \code{QIC},
  \code{QICu}, \code{CIC}, \code{coef.change}, \code{robust.se.change},
  \code{corrected.se.change}, \code{converged}, \code{positive.definite}
  (of the working correlation) and \code{iterations}. Its attributes hold
  the fits (\code{"fits"}, a named list), the notes (\code{"notes"}), the
  structure with the smallest QIC among those that converged with a
  positive definite working correlation (\code{"choice"}, \code{NA} when
  there is none),
  the corrected covariance type and the QIC scale.

  \code{plot} draws one panel per coefficient with the estimate and
  interval under each structure, the chosen structure filled and the fits
  that cannot be chosen dashed in grey, and returns invisibly a data frame
  of \code{structure}, \code{term}, \code{estimate}, \code{lower},
  \code{upper}, \code{chosen} and \code{eligible}. \code{autoplot} returns the same display as a
  \code{ggplot} object.
}
\references{
  Pan, W. (2001). Akaike's information criterion in generalized estimating
  equations. \emph{Biometrics} \bold{57}, 120--125.

  Hin, L.-Y. and Wang, Y.-G. (2009). Working-correlation-structure
  identification in generalized estimating equations. \emph{Statistics in
  Medicine} \bold{28}, 642--658.
}
\seealso{
  \code{\link{QIC}}, \code{\link{empirical_correlation}},
  \code{\link{plot.gee}}.
}
\examples{
fit <- gee(weight ~ Time * Diet, id = Chick, data = ChickWeight)
cs <- compare_structures(fit, progress = FALSE)
cs
plot(cs)
## the chosen fit
summary(attr(cs, "fits")[[attr(cs, "choice")]])

## chosen structures, with an order and a label
compare_structures(fit, structures = list("exchangeable",
                                          AR2 = list(corstr = "AR", M = 2)),
                   progress = FALSE)
}
\keyword{models}
