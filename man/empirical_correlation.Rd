\name{empirical_correlation}
\alias{empirical_correlation}
\alias{print.gee_empirical_correlation}
\alias{plot.gee_empirical_correlation}
\alias{as.data.frame.gee_empirical_correlation}
\alias{autoplot.gee_empirical_correlation}
\alias{print.gee_empirical_levels}
\alias{plot.gee_empirical_levels}
\alias{as.data.frame.gee_empirical_levels}
\alias{autoplot.gee_empirical_levels}
\title{Working Correlation Against the Correlation in the Data}
\description{
  The correlation of the Pearson residuals of a \code{\link{gee}} fit for
  every pair of waves (or of positions within the clusters, for a fit
  without waves), with the number of clusters behind each pair, side by side
  with the fitted working correlation. It shows whether the working
  structure describes how the data are correlated.
}
\usage{
empirical_correlation(fit, bins = 10L)

\method{print}{gee_empirical_correlation}(x, digits = 3L, \dots)

\method{plot}{gee_empirical_correlation}(x, type = c("lag", "heatmap"), \dots)

\method{as.data.frame}{gee_empirical_correlation}(x, row.names = NULL, optional = FALSE, \dots)

\method{autoplot}{gee_empirical_correlation}(object, type = c("lag", "heatmap"), \dots)

\method{print}{gee_empirical_levels}(x, digits = 3L, \dots)

\method{plot}{gee_empirical_levels}(x, main = "Working vs empirical correlation", \dots)

\method{as.data.frame}{gee_empirical_levels}(x, row.names = NULL, optional = FALSE, \dots)

\method{autoplot}{gee_empirical_levels}(object, \dots)
}
\arguments{
  \item{fit}{a \code{"gee"} fit with at least 3 clusters of 2 or more
    observations.}
  \item{bins}{for a fit with \code{corstr = "exponential"}: the number of
    groups of time differences (of about equal numbers of pairs); each
    distinct difference is its own group when there are no more.}
  \item{x, object}{the result of \code{empirical_correlation}.}
  \item{main}{the title of the plot.}
  \item{digits}{the number of decimals printed.}
  \item{type}{\code{"lag"}: the off-diagonal entries against the lag, the
    empirical ones as circles whose area grows with the number of clusters
    behind them, the working ones as crosses joined by their mean at each
    lag; \code{"heatmap"}: the two matrices as heat maps on one colour scale
    from -1 to 1, the diagonal left blank.}
  \item{row.names, optional}{not used.}
  \item{\dots}{for \code{plot} with \code{type = "lag"}: graphical
    parameters passed to \code{plot()}; otherwise not used.}
}
\details{
  The Pearson residuals \eqn{e_{ij} = (y_{ij} - \mu_{ij}) \sqrt{w_{ij}} /
  \sqrt{v(\mu_{ij})}}{e_ij = (y_ij - mu_ij) sqrt(w_ij) / sqrt(v(mu_ij))} are
  laid out one cluster per row and one wave per column. For the pair of
  waves \eqn{(k, l)} the empirical correlation is the Pearson correlation of
  columns \eqn{k} and \eqn{l} over the clusters that observed both waves,
  each column centred at its mean over those clusters, as
  \code{cor(use = "pairwise.complete.obs")} computes it. Centring at the
  wave means keeps a mean model that misses a trend over time from showing
  as correlation. A pair seen in fewer than 2 clusters has no value
  (\code{NA}).

  The working correlation is read at the same waves: entry \eqn{(k, l)} of
  the fitted matrix for the \eqn{k}-th and \eqn{l}-th smallest waves. Under
  the exchangeable and independence structures every pair has the same
  value; under the others, pairs beyond the largest cluster have none.

  When waves are times measured on a continuous scale, few clusters share
  a pair of times; use \code{\link{semivariogram}} instead.

  A fit with \code{corstr = "exponential"} is compared by the time between
  two rows, and one with \code{corstr = "nested"} by level (pairs in the
  same inner group, pairs in different ones): for each group of pairs
  \eqn{j < k} within clusters, the empirical correlation is the mean of
  \eqn{r_j r_k}, the products of the standardized Pearson residuals
  \eqn{r = e / \sqrt{\phi}}{r = e / sqrt(phi)} (of variance 1 under the
  model), and the working one the mean of \eqn{\rho^{|t_j - t_k|}}{rho^|t_j
  - t_k|} over the same pairs (exponential) or the fitted within or between
  correlation (nested). The times and inner groups are read from the fit's
  model frame.
}
\value{
  An object of class \code{"gee_empirical_correlation"}, a list with
  \item{empirical}{the empirical correlation matrix, one row and column per
    wave (named by the wave).}
  \item{count}{the number of clusters that observed each pair (an integer
    matrix; its diagonal counts the clusters that observed each wave).}
  \item{working}{the working correlation at the same waves.}
  \item{pairs}{a data frame with one row per pair of distinct waves seen
    together at least once: \code{time1}, \code{time2}, \code{lag},
    \code{empirical}, \code{n} (the count) and \code{working}; this is also
    what \code{as.data.frame} returns.}
  \item{times}{the waves (or positions).}
  \item{by}{\code{"wave"} or \code{"position"}.}
  \item{structure}{a description of the working structure.}
  \item{n.clusters}{the number of clusters of the fit.}
  \code{plot} returns invisibly the data drawn: the \code{pairs} data frame
  for \code{type = "lag"} and the three matrices for \code{"heatmap"}.
  \code{autoplot} returns a \code{ggplot} object.

  For an exponential or nested fit, an object of class
  \code{"gee_empirical_levels"}: a list with \code{pairs} (a data frame with
  \code{lag}, the mean time difference of the group, or \code{level},
  \code{"within"} or \code{"between"}; \code{empirical}; \code{working};
  \code{n}, the number of pairs), \code{by}, \code{structure} and
  \code{n.clusters}.
}
\seealso{
  \code{\link{plot.gee}} (its \code{"correlation"} panel),
  \code{\link{semivariogram}}, \code{\link{compare_structures}}.
}
\examples{
## weights of 50 chicks over 12 visits, fitted under an exchangeable
## working correlation: the data's correlation decays with the lag
fit <- gee(weight ~ Time * Diet, id = Chick, data = ChickWeight,
           corstr = "exchangeable")
ec <- empirical_correlation(fit, bins = 10L)
round(ec$empirical[1:4, 1:4], 2)
ec$count[1:4, 1:4]
plot(ec)
plot(ec, type = "heatmap")
head(as.data.frame(ec))
}
\keyword{models}
\keyword{hplot}
