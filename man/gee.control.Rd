\name{gee.control}
\alias{gee.control}
\title{Iteration Settings for GEE Fits}
\description{
  Checks and collects the settings of the iterations of \code{\link{gee}}.
}
\usage{
gee.control(tol = 1e-6, maxit = 25, trace = FALSE,
            progress = getOption("gee.progress", interactive()),
            engine = c("auto", "compiled", "general"), checkpoint = NULL)
}
\arguments{
  \item{tol}{a positive number: the iterations stop when the largest
    relative change of a coefficient,
    \eqn{\max_j |\beta_j^{old}/\beta_j^{new} - 1|}{max_j |beta_j(old) /
    beta_j(new) - 1|}, is at most \code{tol}. The default \code{1e-6}
    settles the estimates well beyond the digits usually reported; Fisher
    scoring from the independence fit needs only a few more iterations than
    with a looser tolerance.}
  \item{maxit}{the largest number of iterations, a whole number of at least
    1. A fit that uses them all is flagged with \code{converged = FALSE}
    and a warning.}
  \item{trace}{if \code{TRUE}, the fitting engine prints its configuration
    and the coefficients after every iteration.}
  \item{progress}{\code{TRUE} or \code{FALSE}: whether a large fit (a
    design of \eqn{10^7} elements or more, rows times coefficients, which
    takes a few seconds or more) reports its stages as messages: the start
    values, the call of the fitting engine and its end, each with the
    seconds elapsed. The engine runs to its end without returning to R, so
    the iterations themselves are not reported; \code{trace = TRUE} prints
    them from the engine. On by default in interactive sessions; the option
    \code{gee.progress} sets the default, and turns off the progress of
    \code{\link{compare_structures}} too. Progress changes no result.}
  \item{engine}{which engine fits: \code{"auto"} (the default) takes the
    compiled engine for every fit it can do and the general engine, written
    in R, for the others (missed visits under a structure that reads waves,
    prior weights, other families and links, \code{moments = "pairwise"});
    \code{"compiled"} insists on the compiled engine and stops with the
    reason when it cannot fit the model; \code{"general"} uses the general
    engine for any fit. See \code{\link{gee}}, Details.}
  \item{checkpoint}{\code{NULL} (the default) or the path of a file in an
    existing folder, for a fit over shards (\code{data =
    \link{gee_shards}(...)}); a fit in memory refuses it. After every
    iteration the fit writes its state there (the coefficients, the
    iteration count and the working correlation), atomically: to a
    temporary file of the same folder, then renamed, so that a fit stopped
    at any moment leaves the last state whole. When the file exists, the
    fit resumes from it after its design pass (the start values are not
    computed again) and gives the same result, to the bit
    and the iteration count, as a fit never stopped. The file also records
    what makes the fit the same one: the formula and the expressions of
    \code{id}, \code{waves}, \code{weights}, \code{offset} and
    \code{subset}, the family, the working structure and its settings, the
    shard files with their sizes and modification times, the coefficient
    names, \code{tol} and \code{maxit}. A checkpoint written by a fit that
    differs in any of these is refused with an error saying what differs
    (before any shard is read; the coefficient names after the design
    pass): remove the file or give another path. The finished fit removes
    its checkpoint; a fit stopped by an error keeps it.}
}
\value{
  A list with components \code{tol}, \code{maxit}, \code{trace},
  \code{progress}, \code{engine} and \code{checkpoint} (the path with
  \code{~} expanded, or \code{NULL}).
}
\seealso{\code{\link{gee}}}
\examples{
gee.control(tol = 1e-8, maxit = 50)
fit <- gee(circumference ~ age, id = Tree, data = Orange,
           corstr = "exchangeable", control = gee.control(tol = 1e-8))
fit$iter
}
\keyword{models}
