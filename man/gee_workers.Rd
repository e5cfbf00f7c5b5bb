\name{gee_workers}
\alias{gee_workers}
\alias{future_workers}
\alias{gee_runner}
\alias{gee_worker_task}
\alias{gee_worker_scan}
\alias{gee_worker_build}
\alias{gee_worker_pass}
\alias{gee_worker_step}
\alias{gee_worker_pack}
\alias{gee_worker_unpack}
\title{Where the passes of a fit over shards run: workers, runners and the
  worker side}
\description{
  A fit over shards (\code{gee(..., data = gee_shards(files))}) is a series
  of passes over the shards' rows. The argument \code{workers} of
  \code{\link{gee}} says where they run: in this process, on the workers of
  a \pkg{parallel} cluster, or on the workers of a \pkg{future} plan
  (\code{future_workers()}). Other back ends are a method of the generic
  \code{gee_runner()}, written with the worker-side functions
  \code{gee_worker_*()}, which take one shard's rows as a data frame.
}
\usage{
future_workers()

gee_runner(workers, shards, recipe, keep, progress)

gee_worker_task(step, recipe, clusters = NULL, plan = NULL, pass = NULL,
                args = list(), whole = FALSE, drop = NULL)
gee_worker_scan(data, task, label)
gee_worker_build(data, task, label)
gee_worker_pass(blocks, task)
gee_worker_step(data, task, label)

gee_worker_pack(value, shard)
gee_worker_unpack(packed, keys)
}
\arguments{
  \item{workers}{what \code{gee()} was given as \code{workers}; its class
    chooses the \code{gee_runner()} method.}
  \item{shards}{the \code{\link{gee_shards}} object of the fit: its
    \code{files} (normalized names), \code{formats} and \code{paths} (the
    names as given, which messages use), in shard order.}
  \item{recipe}{what each shard's model frame is built from (the formula,
    the expressions of \code{id}, \code{waves}, \code{weights},
    \code{offset} and \code{subset}, the \code{na.action} and the family):
    handed to \code{gee_worker_task()} as it is.}
  \item{keep}{\code{"memory"}, \code{"disk"} or \code{"none"}: what the
    shards' \code{keep} asks a runner that keeps blocks between passes to
    do (\code{"auto"} resolved); a runner that keeps nothing ignores it.}
  \item{progress}{a list of functions: \code{start(label)} when a pass
    starts, \code{shard(j)} when shard \code{j} is done (optional) and
    \code{done()} when the pass ends.}
  \item{step}{\code{"scan"} (the first pass), \code{"build"} (the design
    pass) or \code{"run"} (any later pass).}
  \item{clusters}{for \code{"scan"}: how clusters are formed, the value
    passed to \code{scan()} (see \code{clusters} in \code{\link{gee}}).}
  \item{plan}{the model fixed by the first pass (terms, factor levels,
    waves, block size), the value passed to \code{build()}; needed by
    \code{"build"} and, when the blocks are built again for the pass, by
    \code{"run"}.}
  \item{pass, args, whole, drop}{for \code{"run"}: the pass function and
    the list of its further arguments, as passed to \code{run()}. The pass
    is called on each block's engine block, or on the whole block (with the
    identifiers of its clusters) when \code{whole} is \code{TRUE}; the
    elements named in \code{drop} are removed from each value.}
  \item{data}{one shard's rows, a data frame (a tibble is taken as a data
    frame), with the columns of the shard files.}
  \item{task}{a task made by \code{gee_worker_task()}.}
  \item{label}{the name of the shard in messages: every error of a step
    starts with \code{shard file '<label>'}.}
  \item{blocks}{the \code{blocks} of \code{gee_worker_build()}.}
  \item{value}{the value of a step.}
  \item{shard}{the key of the shard whose value is packed: a number or a
    string.}
  \item{packed}{a data frame of rows made by \code{gee_worker_pack()}, in
    any order.}
  \item{keys}{the keys of all shards, in shard order.}
}
\section{What \code{workers} takes}{
  \describe{
    \item{\code{NULL} (the default)}{the passes run in this process, one
      shard at a time; a pass holds one block of a shard in memory, and the
      blocks are kept between passes as the shards' \code{keep} says.}
    \item{a cluster made by \code{parallel::makeCluster()}}{socket workers
      or MPI workers through \pkg{Rmpi} and \pkg{snow}: each worker takes a
      fixed, contiguous set of shards, reads each once, keeps its blocks
      between passes (as \code{keep} says; \code{"auto"} is memory) and
      answers each pass with its blocks' sums. A worker that does not
      answer when the fit starts is left out; one that dies during a pass
      has its shards read, built and run again on the others (after the
      first pass also in this process when none is left), and the fit keeps
      its bits; a warning names the worker. With no worker left during the
      first pass, the fit stops with an error that names the worker. An error
      or an interrupt during a pass leaves the workers in step: the fit
      reads the values they are computing before it frees their blocks.}
    \item{\code{future_workers()}}{the workers of the current
      \code{future::plan()}: \code{multisession}, \code{cluster}, or a batch
      scheduler through \pkg{future.batchtools}. Each pass is one future
      per shard, through \code{future.apply::future_lapply()}: the future
      reads its shard, builds its blocks with the plan of the fit and
      applies the pass. The futures keep nothing between passes, so
      \code{keep} does not apply, and each pass reads every shard again.
      The package is loaded on the workers, which must read the files at
      the same paths; the passes draw no random numbers (\code{future.seed
      = FALSE}: \pkg{future} warns if a formula does). An error in a future
      stops the fit with the worker's own message, which names the shard
      file. Needs the packages \pkg{future} and \pkg{future.apply}.}
  }
  Variables of the formula are taken from the shards' data; on workers,
  other objects the formula refers to must be in its environment, which is
  sent to them.
}
\section{The runner contract}{
  \code{gee()} calls \code{gee_runner(workers, shards, recipe, keep, progress)}
  once per fit. A method for a new class of \code{workers} returns a list
  of four functions, which the fit calls in this order:
  \describe{
    \item{\code{scan(clusters)}}{the first pass: the values of
      \code{gee_worker_scan()} (a \code{"scan"} task with these
      \code{clusters}) for every shard, a list in shard order.}
    \item{\code{build(plan)}}{the design pass: the \code{summary} of
      \code{gee_worker_build()} (a \code{"build"} task with this
      \code{plan}) for every shard, a list in shard order. A runner that
      keeps blocks keeps the \code{blocks} here.}
    \item{\code{run(pass, ..., whole = FALSE, drop = NULL)}}{each later
      pass: the values of \code{gee_worker_pass()} (a \code{"run"} task) for
      every shard, concatenated into one list: the first shard's values in
      block order, then the second shard's, and so on. A runner that keeps
      nothing builds the blocks again (\code{gee_worker_step()} with the
      plan in the task).}
    \item{\code{close()}}{frees what the runner keeps; called once when the
      fit ends, also after an error or an interrupt, when the runner's
      workers may be in the middle of a pass.}
  }
  The fit adds the values of each pass in the order \code{run()} returns
  them, and a shard's blocks depend only on its rows and the plan: a runner
  that keeps the order gives the bits of the fit in this process, however
  it spreads the shards. The workers must see each shard's rows in the
  order of its file (a back end that may reorder rows still gives a valid
  fit when \code{waves} orders every cluster's rows, but the sums are then
  added in another order).
}
\section{The worker-side contract}{
  A worker handles one shard's rows, given as a data frame, with a task the
  driver makes once per pass: a small list that any back end can send
  (for a \code{"run"} task, the pass function is one of the package's own,
  so the package must be installed where the workers run).
  \describe{
    \item{\code{gee_worker_scan(data, task, label)}}{what the first pass
      needs of the shard: its columns, the kinds and levels of its
      variables, the identifiers and sizes of its clusters, its waves and
      row count.}
    \item{\code{gee_worker_build(data, task, label)}}{a list of
      \code{blocks} (the shard cut into blocks of whole clusters of about
      \code{block_rows} rows, each with its design matrix, response, prior
      weights, offset and cluster layout) and their \code{summary} (counts,
      \eqn{X'X}, the design's columns, the warnings raised while building,
      and, for a \code{"build"} task, the first iteration of the start
      values).}
    \item{\code{gee_worker_pass(blocks, task)}}{the pass applied to each
      block: a list of values, in block order.}
    \item{\code{gee_worker_step(data, task, label)}}{the step the task
      names, for a worker that keeps nothing between passes: the scan, the
      summary of the blocks, or the values of the pass on blocks built
      anew.}
  }
  A back end that returns data frames (such as \pkg{sparklyr}'s
  \code{spark_apply()}) packs each shard's value with
  \code{gee_worker_pack(value, shard)}, a one-row data frame with the key
  \code{shard} and the value serialized as a string (every double keeps its
  bits), and the driver puts the rows back in shard order with
  \code{gee_worker_unpack(packed, keys)}, which stops when a shard has no
  row or more than one.
}
\value{
  \code{future_workers()}: an object of class \code{"gee_future_workers"}
  for \code{workers =}. \code{gee_runner()}: the list of \code{scan},
  \code{build}, \code{run} and \code{close}. \code{gee_worker_task()}: an
  object of class \code{"gee_worker_task"}. The steps: as described above.
  \code{gee_worker_pack()}: a data frame of one row with columns
  \code{shard} and \code{value}. \code{gee_worker_unpack()}: the list of
  the values, in the order of \code{keys}.
}
\seealso{\code{\link{gee}}, \code{\link{gee_shards}}}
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

## A back end written with the worker-side functions: its "workers" hold
## the shards' data frames, handle one shard per call and keep nothing.
frame_workers <- function(frames) structure(list(frames = frames),
                                            class = "frame_workers")
gee_runner.frame_workers <- function(workers, shards, recipe, keep, progress) {
    plan <- NULL
    each <- function(task)
        lapply(seq_along(workers$frames), function(j)
            gee_worker_step(workers$frames[[j]], task, shards$paths[j]))
    list(scan = function(clusters)
             each(gee_worker_task("scan", recipe, clusters = clusters)),
         build = function(p) {
             plan <<- p
             each(gee_worker_task("build", recipe, plan = p))
         },
         run = function(pass, ..., whole = FALSE, drop = NULL)
             unlist(each(gee_worker_task("run", recipe, plan = plan, pass = pass,
                                         args = list(...), whole = whole,
                                         drop = drop)),
                    recursive = FALSE),
         close = function() invisible())
}
registerS3method("gee_runner", "frame_workers", gee_runner.frame_workers)
fit <- gee(y ~ x, id = id, data = shards, family = poisson,
           corstr = "exchangeable",
           workers = frame_workers(lapply(files, readRDS)))
all.equal(coef(fit), coef(gee(y ~ x, id = id, data = shards, family = poisson,
                              corstr = "exchangeable")))

\dontrun{
## The workers of a future plan: two R sessions on this machine
library(future)
old <- plan(multisession, workers = 2)
fit <- gee(y ~ x, id = id, data = shards, family = poisson,
           corstr = "exchangeable", workers = future_workers())
plan(old)

## A sketch of a Spark back end: the shards are the Parquet files of a
## folder, read into a Spark table with a column 'shard' (the base name of
## each row's file). spark_apply() runs the function where the rows are, on
## one shard's rows at a time (group_by), and returns the packed values
## with the group's key in front.
library(sparklyr)
folder <- "/data/visits"
sc <- spark_connect(master = "local")
visits <- dplyr::mutate(spark_read_parquet(sc, "visits", folder),
                        shard = regexp_extract(input_file_name(), "[^/]*$", 0))
spark_workers <- function(tbl) structure(list(tbl = tbl), class = "spark_workers")
gee_runner.spark_workers <- function(workers, shards, recipe, keep, progress) {
    plan <- NULL
    each <- function(task) {
        progress$start(task$step)
        packed <- spark_apply(workers$tbl, function(df, task) {
            key <- df$shard[1L]
            rows <- df[names(df) != "shard"]
            gee::gee_worker_pack(gee::gee_worker_step(rows, task, key), key)["value"]
        }, group_by = "shard", context = task,
           columns = list(shard = "character", value = "character"))
        progress$done()
        gee_worker_unpack(dplyr::collect(packed), basename(shards$files))
    }
    list(scan = function(clusters)
             each(gee_worker_task("scan", recipe, clusters = clusters)),
         build = function(p) {
             plan <<- p
             each(gee_worker_task("build", recipe, plan = p))
         },
         run = function(pass, ..., whole = FALSE, drop = NULL)
             unlist(each(gee_worker_task("run", recipe, plan = plan, pass = pass,
                                         args = list(...), whole = whole,
                                         drop = drop)),
                    recursive = FALSE),
         close = function() invisible())
}
registerS3method("gee_runner", "spark_workers", gee_runner.spark_workers)
fit <- gee(y ~ x, id = id, data = gee_shards(folder), family = poisson,
           corstr = "exchangeable", workers = spark_workers(visits))
}
}
