\name{plot.gee}
\alias{plot.gee}
\alias{autoplot.gee}
\title{Diagnostic Plots for GEE Fits}
\description{
  Four displays of a \code{\link{gee}} fit: Pearson residuals against fitted
  values, a normal quantile plot of cluster-level standardized scores, the
  influence of each cluster, and the working correlation against the
  correlation in the data. \code{plot} draws them in base graphics;
  \code{autoplot} returns them as \pkg{ggplot2} objects.
}
\usage{
\method{plot}{gee}(x, which = NULL, id.n = 3, one.page = TRUE,
     ask = !one.page && length(which) > 1L && grDevices::dev.interactive(), \dots)

\method{autoplot}{gee}(object, which = "residuals", id.n = 3, \dots)
}
\arguments{
  \item{x, object}{a \code{"gee"} fit.}
  \item{which}{the panels, by name or number: \code{1} or
    \code{"residuals"}, \code{2} or \code{"qq"}, \code{3} or
    \code{"influence"}, \code{4} or \code{"correlation"}. Names may be
    abbreviated. By default \code{plot} draws every panel the fit allows
    (see Details).}
  \item{id.n}{the number of the most extreme points labelled in the
    residual, quantile and influence panels (by row name or cluster
    identifier); 0 for none.}
  \item{one.page}{with several panels, \code{TRUE} draws them on one page
    (the layout is restored afterwards); \code{FALSE} draws one per page.}
  \item{ask}{with one panel per page, whether to ask before each new page.}
  \item{\dots}{for \code{plot}: graphical parameters passed to each panel's
    \code{plot()} call (other than the titles and axis labels, which the
    panels set).}
}
\details{
  \describe{
    \item{\code{"residuals"}}{The Pearson residuals
      \eqn{(y - \mu) \sqrt{w} / \sqrt{v(\mu)}}{(y - mu) sqrt(w) / sqrt(v(mu))}
      against the fitted means, with a \code{\link{lowess}} smooth. A
      smooth far from zero points to a misspecified mean; a fan, to a
      misspecified variance function. For binary responses and binomial
      responses of few trials (a median of at most 5 per row) the residual
      at a fitted value takes only a few values, and lowess, which treats
      the rarer ones as outliers, runs away from zero even when the mean is
      right; there the panel shows instead the mean residual in bins of
      equal count by fitted value (about \eqn{\sqrt{N}}{sqrt(N)} bins, at
      most 50) with bands of \eqn{\pm 2}{+-2} standard errors of each
      mean. A bin whose band misses zero points to a misspecified mean
      there; the bands ignore the correlation within clusters, so they are
      somewhat narrow when it is positive.}
    \item{\code{"qq"}}{A normal quantile plot of one score per cluster,
      \deqn{s_i = \frac{1' R_i^{-1} r_i}{\sqrt{1' R_i^{-1} 1}},}{s_i = 1' R_i^-1 r_i / sqrt(1' R_i^-1 1),}
      where \eqn{r_i} are the cluster's Pearson residuals divided by the
      square root of the scale and \eqn{R_i} the leading block of the
      working correlation. If the model holds, \eqn{r_i} has covariance
      \eqn{R_i}, so \eqn{s_i} has variance 1: it is the standardized score
      of a shift of the whole cluster. Points off the line are clusters that
      sit above or below the fitted means as a whole. Needs at least 3
      clusters. The dashed line passes through the quartiles.}
    \item{\code{"influence"}}{Cook's distance of each cluster against its
      leverage \eqn{\mathrm{tr}(Q_{ii})}{tr(Q_ii)}, from
      \code{\link[=influence.gee]{influence}(x)} (with the naive
      covariance and the fit's scale). Needs more clusters than
      coefficients.}
    \item{\code{"correlation"}}{The empirical correlation of the Pearson
      residuals for each pair of waves (positions, without waves) against
      the lag, as circles whose area grows with the number of clusters
      behind the pair, and the working correlation of the same pairs as
      crosses joined by their mean at each lag (see
      \code{\link{empirical_correlation}}). Needs at least 3 clusters of 2
      or more observations.}
  }
  A panel asked for by \code{which} that the fit cannot show is an error
  that says why; without \code{which}, such panels are left out, and a
  panel whose computation fails for another reason (such as a cluster whose
  deletion diagnostics do not exist) is left out with a message.

  \code{autoplot} draws the same data with \pkg{ggplot2} (which must be
  installed): one \code{ggplot} object for one panel, a named list of them
  for several.
}
\value{
  \code{plot} returns invisibly a named list with the data of each panel
  drawn: for \code{"residuals"} the points (\code{fitted}, \code{residual},
  \code{row}) and either the smooth (\code{smooth}: \code{fitted},
  \code{residual}) or the bins (\code{binned}: \code{fitted}, the mean
  fitted value of the bin, \code{residual}, its mean residual, \code{se},
  \code{lower}, \code{upper} and \code{n}); for \code{"qq"} the points (\code{cluster},
  \code{size}, \code{score}, \code{theoretical}) and the reference line;
  for \code{"influence"} the points (\code{cluster}, \code{size},
  \code{leverage}, \code{cooks}); for \code{"correlation"} the object of
  \code{\link{empirical_correlation}}.
}
\references{
  Preisser, J. S. and Qaqish, B. F. (1996). Deletion diagnostics for
  generalised estimating equations. \emph{Biometrika} \bold{83}, 551--562.
}
\seealso{
  \code{\link{empirical_correlation}}, \code{\link{semivariogram}},
  \code{\link{compare_structures}}, \code{\link{influence.gee}}.
}
\examples{
fit <- gee(weight ~ Time * Diet, id = Chick, data = ChickWeight,
           corstr = "exchangeable")
plot(fit)
## one panel, and the data behind it
qq <- plot(fit, which = "qq")$qq
head(qq$points[order(qq$points$score), ])

if (requireNamespace("ggplot2", quietly = TRUE)) {
    ggplot2::autoplot(fit, which = "correlation")
}
}
\keyword{hplot}
\keyword{models}
