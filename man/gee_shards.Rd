\name{gee_shards}
\alias{gee_shards}
\alias{print.gee_shards}
\alias{fitted.gee_shard_fit}
\alias{residuals.gee_shard_fit}
\alias{model.frame.gee_shard_fit}
\alias{model.matrix.gee_shard_fit}
\alias{predict.gee_shard_fit}
\alias{nobs.gee_shard_fit}
\alias{weights.gee_shard_fit}
\alias{influence.gee_shard_fit}
\alias{dfbeta.gee_shard_fit}
\alias{dfbetas.gee_shard_fit}
\alias{cooks.distance.gee_shard_fit}
\alias{hatvalues.gee_shard_fit}
\alias{plot.gee_shard_fit}
\title{Data in shards: fits out of core and on R workers}
\description{
  \code{gee_shards()} describes data split over files, each holding whole
  clusters. Given as \code{data} to \code{\link{gee}}, the files are fitted
  with the same arguments as data in memory, one shard at a time (out of
  core) or, with \code{workers =}, on the workers of a cluster of the
  \pkg{parallel} package or of a \pkg{future} plan
  (\code{\link{future_workers}()}).
}
\usage{
gee_shards(paths, format = "auto", keep = "auto", block_rows = 32768L)

\method{print}{gee_shards}(x, \dots)

\method{fitted}{gee_shard_fit}(object, shard = NULL, \dots)
\method{residuals}{gee_shard_fit}(object, type = c("response", "pearson", "working"),
    shard = NULL, \dots)
\method{model.frame}{gee_shard_fit}(formula, shard = NULL, \dots)
\method{model.matrix}{gee_shard_fit}(object, shard = NULL, \dots)
\method{weights}{gee_shard_fit}(object, type = c("prior", "working"), shard = NULL, \dots)
\method{predict}{gee_shard_fit}(object, newdata, \dots)
\method{nobs}{gee_shard_fit}(object, \dots)
\method{influence}{gee_shard_fit}(model, \dots)
\method{dfbeta}{gee_shard_fit}(model, \dots)
\method{dfbetas}{gee_shard_fit}(model, \dots)
\method{cooks.distance}{gee_shard_fit}(model, \dots)
\method{hatvalues}{gee_shard_fit}(model, \dots)
\method{plot}{gee_shard_fit}(x, \dots)
}
\arguments{
  \item{paths}{the files, in the order in which their clusters are taken, or
    the name of one folder, whose \file{.parquet}, \file{.pq}, \file{.rds}
    and \file{.csv} files are taken in the order of their names.}
  \item{format}{\code{"auto"} (from each file's extension), \code{"parquet"}
    (read with the \pkg{nanoparquet} package), \code{"rds"} (a data frame
    saved by \code{saveRDS()}) or \code{"csv"} (read by
    \code{read.csv()}); one value, or one per file.}
  \item{keep}{what a fit keeps of each shard between its passes:
    \code{"memory"} (its design matrix and the other arrays of its block, in
    the memory of the process that reads it), \code{"disk"} (the same in a
    binary file of that process's temporary folder, read back in each pass),
    \code{"none"} (the shard read and its design built again in each pass,
    for the least memory and disk). \code{"auto"} is \code{"memory"} on a
    cluster of workers and \code{"disk"} in this process. The workers of a
    future plan keep nothing between passes: for them \code{keep} does not
    apply.}
  \item{block_rows}{the rows of each block: a shard is cut into blocks of
    whole clusters of about this many rows, and a pass holds one block at a
    time. The default suits most designs; the fit does not depend on it.}
  \item{x, object, formula, model}{a \code{gee_shards} object or a fit over
    shards.}
  \item{shard}{the number of a shard of the fit: the values are computed for
    its rows, in its row order (after \code{subset} and \code{na.action}).}
  \item{type}{the type of residuals or weights, as for a fit in memory
    (\code{\link{residuals.gee}}, \code{\link{weights.gee}}).}
  \item{newdata}{a data frame, as for \code{\link{predict.gee}}.}
  \item{\dots}{further arguments: for \code{predict}, those of
    \code{\link{predict.gee}}.}
}
\details{
  Every pass of a GEE fit is a sum over clusters. A fit over shards makes
  these passes shard by shard and adds their sums in shard order:
  \enumerate{
    \item a first pass reads each shard's model frame once, fixes the terms,
      the levels of every factor (a level absent from some shards keeps its
      column) and the contrasts across all shards, as \pkg{biglm} does,
      checks that every shard has the same columns (a column of one kind in
      every shard; identifiers are compared as strings, so a factor
      \code{id} in one file and integers in another name the same clusters)
      and that no cluster has rows in two shards, and counts rows and
      clusters. Terms whose basis depends on the data (\code{poly()},
      \code{scale()}, \code{ns()} or \code{bs()} with \code{df =}) take it
      from the first shard, with a warning that names them when another
      shard's data give another basis: give the parameters explicitly (the
      \code{knots} and \code{Boundary.knots} of a spline) or compute the
      basis beforehand and store it in the shards;
    \item a design pass builds each shard's block (design matrix, response,
      prior weights, offset, clusters and waves) and sums \eqn{X'X} to find
      aliased columns;
    \item the start values: the independence GLM by iteratively reweighted
      least squares on the summed normal equations;
    \item the iterations of the general engine (moment, estimating and final
      passes, see \code{\link{gee.control}});
    \item a last pass at the estimate sums the corrected sandwiches
      (\code{"MD"}, \code{"KC"}, \code{"FG"} with \code{b = 0.75}; \code{"DF"}
      and \code{"jackknife"} follow) and the quasi-likelihood of
      \code{\link{QIC}}.
  }
  The levels of a factor are those of the rows of all shards bound
  together by \code{rbind()}, in the same order. Levels of a factor column
  of the data keep the order in which the shards declare them: the levels
  of the first shard, then each level a later shard adds, in its order
  (so with shards saved after \code{droplevels()}, the reference level is
  the first level of the first shard, as for the rows bound together).
  Levels made from strings or numbers (a character column, or
  \code{factor(visit)} of a numeric column) are sorted, numbers as numbers,
  as \code{factor()} sorts them. Levels declared in a shard but used by no
  row of any shard are dropped, as a fit of the rows in memory drops them.

  An ordinal or nominal response (\code{family = ordinal()} or
  \code{nominal()}) is fitted over shards as in memory: the first pass
  takes the response's categories from all shards (a category first seen
  in a later shard counts; one with no observation of positive weight in
  any shard is refused by name), each shard's observations become their
  category indicators in the design pass, and the start values are those
  of the fit in memory. The fit then has class
  \code{c("gee_shard_fit", "gee_categorical", "gee")}; \code{fitted()}
  and \code{residuals()} give a shard's category probabilities and
  indicator residuals with \code{shard = j}.

  Out of core, the memory a pass needs is one shard's block and
  \eqn{p \times p}{p x p} sums, whatever the number of rows.

  With \code{workers = cl}, a cluster made by \code{parallel::makeCluster()}
  (socket workers on this or other hosts, or MPI workers through \pkg{Rmpi}
  and \pkg{snow}), each worker takes a fixed, contiguous set of shards, reads
  each once, keeps its block in its global environment (or as \code{keep}
  says) and answers each pass with its sums. The driver adds them in shard
  order, so the fit is the same to the bit on any number of workers and in
  this process. The workers must have the package installed and read the
  files at the same paths (a shared file system). An error on a
  worker (a shard that cannot be read, for instance) stops the fit with its
  message. Lost workers are described below.

  With \code{workers = future_workers()}, each pass is one future per shard
  under the current \code{future::plan()} (\code{multisession},
  \code{cluster}, a batch scheduler through \pkg{future.batchtools}): the
  future reads the shard, builds its blocks and returns the sums of the
  pass, and the fit is again the same to the bit. Other back ends (Spark,
  for one) are a method of \code{\link{gee_runner}()} written with the
  worker-side functions; see \code{\link{gee_workers}}.

  The fit has class \code{c("gee_shard_fit", "gee")} and holds what a fit in
  memory holds except the values per row. What works:
  \itemize{
    \item as for a fit in memory: \code{summary()}, \code{vcov()} of every
      type (\code{"FG"} at the bound \code{b = 0.75} it was computed with),
      \code{confint()}, Wald tests by \code{anova()} (of one fit, or of
      nested fits to the same shards) and \code{drop1()},
      \code{predict(fit, newdata)}, \code{nobs()}, \code{QIC()}, the
      \pkg{broom} tidiers \code{tidy()}, \code{glance()} and
      \code{augment(fit, newdata = )};
    \item \code{\link{compare_structures}()}, which fits each structure over
      the same shards;
    \item \pkg{emmeans}: the reference grid is built from what the first
      pass keeps of the rows (the mean of each numeric predictor and of the
      offset, and the count of each combination of factor values, up to
      1000 combinations), so the marginal means, with any of emmeans'
      \code{weights}, are those of the fit in memory;
    \item \code{fitted()}, \code{residuals()}, \code{weights()},
      \code{model.frame()} and \code{model.matrix()} read one shard, given
      by \code{shard}.
  }
  What needs every cluster's rows at once stops with a message that says
  so and how to get it (in general: fit the clusters in memory with
  \code{gee()}): influence measures and leverages, score tests
  (\code{anova()} and \code{drop1()} with \code{test = "score"}),
  \code{\link{empirical_correlation}()}, diagnostic plots,
  \code{augment()} without \code{newdata}, and \pkg{emmeans} of a model
  whose factors take more than 1000 combinations of values.

  Faults. A long fit over many workers need not be lost to one of them:
  \itemize{
    \item a worker that does not answer when the fit starts is left out,
      and a worker that stops responding during the design pass or a later
      pass has its shards moved to the workers still answering (to this
      process when none is left). They read those shards and build their
      blocks again, then run the pass; a warning names the lost worker. Every
      shard's sums keep their place in the shard order, so the fit has the
      bits of a fit that lost no worker. A worker lost during the first pass,
      the first reading of every shard, has its shards moved to the other
      workers only, never to this process, since a shard that ends the
      process reading it must not end the session; with no worker left, the
      fit stops with an error that names the worker. (A cluster made with
      an old version of \pkg{parallel} that lacks the functions this needs
      stops the fit on any lost worker.)
    \item a kept block file (\code{keep = "disk"}) found removed or
      truncated during a fit is built again from its shard. A shard file
      read again during a fit (to build its blocks again, or in every pass
      with \code{keep = "none"}) must have the size and modification time
      it had when first read: otherwise the fit stops naming it, rather than
      add the sums of other rows.
    \item a fit stopped by an error or an interrupt leaves the workers
      usable for the next fit: it waits for the pass they are computing,
      then frees their blocks and removes the block files.
    \item with a checkpoint file (\code{gee.control(checkpoint = "fit.rds")}),
      the fit writes its state after every iteration, and running the same
      call again resumes from it, with the same result, to the bit and the
      iteration count, as a fit never stopped. A checkpoint of another
      model, other data or other shards is refused. The finished fit removes
      its checkpoint. See \code{\link{gee.control}}.
  }

  Progress (\code{gee.control(progress = TRUE)}, the default in interactive
  sessions) reports the end of each pass and, during a long pass made in
  this process, the shards done every few seconds.
}
\value{
  \code{gee_shards()}: an object of class \code{"gee_shards"}, a list of the
  paths as given, the normalized file names, their formats and \code{keep}.
}
\seealso{\code{\link{gee}}, \code{\link{gee_workers}} for what \code{workers}
  takes and how to write a back end}
\examples{
d <- data.frame(id = rep(1:60, each = 4), time = rep(1:4, 60))
set.seed(1)
d$x <- rnorm(240)
d$y <- rpois(240, exp(0.2 + 0.3 * d$x))
dir <- tempfile()
dir.create(dir)
files <- file.path(dir, sprintf("part-\%d.rds", 1:3))
for (j in 1:3) saveRDS(d[d$id > 20 * (j - 1) & d$id <= 20 * j, ], files[j])
shards <- gee_shards(files)
fit <- gee(y ~ x, id = id, data = shards, family = poisson,
           corstr = "exchangeable")
summary(fit)
head(fitted(fit, shard = 2))
\dontrun{
cl <- parallel::makePSOCKcluster(2)
fit <- gee(y ~ x, id = id, data = shards, family = poisson,
           corstr = "exchangeable", workers = cl)
parallel::stopCluster(cl)

library(future)
old <- plan(multisession, workers = 2)
fit <- gee(y ~ x, id = id, data = shards, family = poisson,
           corstr = "exchangeable", workers = future_workers())
plan(old)
}
}
