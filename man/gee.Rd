\name{gee}
\alias{gee}
\alias{gee-class}
\title{Fit Marginal Models by Generalized Estimating Equations}
\description{
  Fits a marginal regression model for clustered or longitudinal data by
  generalized estimating equations (GEE; Liang and Zeger, 1986). The mean of
  each response is linked to a linear predictor as in \code{\link{glm}}; the
  dependence within a cluster is described by a working correlation matrix.
  The estimates come with the model-based (naive) covariance and the sandwich
  (robust) covariance, which stays valid when the working correlation is
  wrong.
}
\usage{
gee(formula, id, data, family = gaussian, corstr = "independence",
    M = 1, corr.matrix = NULL, scale = NULL,
    moments = c("pooled", "cluster", "pairwise"), weights, subset, na.action,
    start = NULL, offset, control = gee.control(...),
    contrasts = NULL, waves, time, nest, pattern = NULL, pairs = ~ 1,
    clusters = c("error", "runs", "ids"),
    group.clusters = FALSE, model = TRUE, x = FALSE, workers = NULL, ...)
}
\arguments{
  \item{formula}{a model formula, \code{response ~ predictors}, as for
    \code{\link{glm}}. \code{offset()} terms are allowed.}
  \item{id}{the cluster identifier: a vector of any atomic type (numeric,
    character, factor, date, ...) with one value per row, evaluated in
    \code{data} like \code{glm}'s \code{weights}. An identifier made of
    several variables is given as one, for example
    \code{id = interaction(centre, patient)} or
    \code{id = paste(centre, patient)}. The rows of a cluster should be
    adjacent; see \code{clusters} for identifiers that recur.}
  \item{data}{an optional data frame holding the variables of the model, or
    data in files made by \code{\link{gee_shards}}, fitted shard by shard.}
  \item{family}{a description of the error distribution and link: a
    \code{\link{family}} object, a family function or its name. Any family
    object with the functions \code{linkinv}, \code{mu.eta} and
    \code{variance} is accepted, as in \code{\link{glm}}: besides
    \code{gaussian}, \code{poisson}, \code{binomial}, \code{Gamma} and their
    quasi versions, for example \code{inverse.gaussian},
    \code{quasi(variance = "mu^3")}, \code{MASS::negative.binomial(theta)}
    (theta known), \code{statmod::tweedie(var.power, link.power)} and links
    such as \code{"sqrt"}, \code{"cauchit"} or \code{power(1/3)}. See
    Details for which engine fits them. For a categorical response give
    \code{\link{ordinal}()} (an ordered factor, cumulative links as
    \code{MASS::polr}) or \code{\link{nominal}()} (a factor,
    baseline-category logits as \code{nnet::multinom}).}
  \item{corstr}{the working correlation structure, one of
    \code{"independence"}, \code{"exchangeable"}, \code{"autoregressive"},
    \code{"stationary"}, \code{"nonstationary"}, \code{"unstructured"},
    \code{"fixed"}, \code{"exponential"} (with \code{time}),
    \code{"nested"} (with \code{nest}), \code{"pattern"} (with
    \code{pattern}) and \code{"alr"} (alternating logistic regressions for
    binary responses, with \code{pairs}; its own section below);
    unambiguous abbreviations are accepted, as are
    \code{"AR"} and \code{"AR-M"} for \code{"autoregressive"}. See Details.}
  \item{M}{the order of the \code{"autoregressive"} (at least 1),
    \code{"stationary"} and \code{"nonstationary"} (at least 0) structures:
    correlations up to lag \code{M} are estimated. Ignored by the other
    structures.}
  \item{corr.matrix}{for \code{corstr = "fixed"}: the working correlation,
    a symmetric positive definite matrix with a unit diagonal. Without
    \code{waves}, a cluster of \eqn{n} rows uses its leading
    \eqn{n \times n}{n x n} block, so the matrix must be at least as large
    as the largest cluster; with \code{waves}, a cluster whose rows have the
    waves \eqn{w} uses the rows and columns \eqn{w} of the matrix,
    \code{corr.matrix[w, w]}, so the matrix must have a row and column for
    every wave up to the last.}
  \item{scale}{\code{NULL} (the default) estimates the scale parameter
    \eqn{\phi}{phi} by moments; a positive number fixes it, for example
    \code{scale = 1} for Poisson or binomial data without overdispersion. The
    scale enters the naive covariance only.}
  \item{moments}{the moment formulas for the scale and the correlations:
    \code{"pooled"} (the default) pools the squared Pearson residuals over
    all observations, \eqn{\hat\phi = \sum r^2/(N - p)}{phi = sum r^2 / (N -
    p)}; \code{"cluster"} averages each cluster's mean squared Pearson
    residual, giving every cluster the same weight; \code{"pairwise"}
    (general engine only) averages every correlation over the pairs of rows
    actually observed for it. See Details.}
  \item{weights}{prior weights, as in \code{\link{glm}}: for a binomial
    response given as proportions, the numbers of trials; otherwise
    precision weights, so that the variance of row \eqn{j} is
    \eqn{\phi V(\mu_j) / w_j}{phi V(mu_j) / w_j}. They enter the working
    covariance and the Pearson residuals of the moment estimates. Rows of
    weight 0 are left out of every sum, as \code{glm} leaves them out;
    negative, missing or infinite weights are refused. Inverse-probability
    weights for drop-out (Robins, Rotnitzky and Zhao, 1995) are given here:
    see Details.}
  \item{subset}{an optional vector selecting the rows to use.}
  \item{na.action}{a function for rows with missing values (in the model
    variables, \code{id}, \code{weights} or \code{offset}), by default
    \code{getOption("na.action")}. With \code{\link{na.exclude}} the fitted
    values, residuals and predictions are padded with \code{NA} for the
    omitted rows.}
  \item{start}{start values for the coefficients. By default the
    coefficients of the independence GLM fitted by \code{\link{glm.fit}}.}
  \item{offset}{a known component of the linear predictor, added to any
    \code{offset()} terms in \code{formula}.}
  \item{control}{a list of iteration settings; see \code{\link{gee.control}}.}
  \item{contrasts}{an optional list of contrasts for factors, as in
    \code{\link{model.matrix}}.}
  \item{waves}{the visit index of each row: whole numbers, evaluated in
    \code{data} like \code{id}. With \code{waves}, the rows of each cluster
    are taken in the order of their waves (the results still come back in
    the order of the data), a wave may occur only once in a cluster, and
    every wave has its own row and column of the working correlation: a
    cluster with missed visits uses the rows and columns of the waves it
    has (see Details). A row removed by \code{na.action} (for a missing
    value) is a missed visit too. Without \code{waves}, the rows of a
    cluster are taken as consecutive times in the order of the data, and a
    missed visit shifts the later rows of its cluster to earlier times.}
  \item{time}{for \code{corstr = "exponential"}: the time of each row, a
    number evaluated in \code{data} like \code{id} (days since
    randomisation, say; convert dates with \code{as.numeric}). Times must be
    finite and distinct within a cluster; only their differences matter, so
    the order of a cluster's rows and the origin of the times do not.}
  \item{nest}{for \code{corstr = "nested"}: the inner group of each row
    within its cluster (a vector or factor of labels without missing
    values, evaluated in \code{data}), for example \code{nest = patient}
    with \code{id = clinic}. An inner group is a label within a cluster:
    labels may restart in every cluster (patients 1, 2, ... in each clinic)
    or be unique overall, with the same fit.}
  \item{pattern}{for \code{corstr = "pattern"}: a square matrix of whole
    numbers with a row and a column per wave (at least as many as the
    waves span, or as the largest cluster has rows without \code{waves}):
    entry \eqn{[j, k]} numbers the parameter of the correlation of waves
    \eqn{j} and \eqn{k}, 0 for a correlation fixed at 0. It must be
    symmetric, number its parameters 1, 2, ... without gaps, and its
    diagonal is not read.}
  \item{clusters}{how clusters are formed when an identifier recurs after
    rows of other clusters, as when patient numbers start again in each
    centre: \code{"error"} (the default) stops and explains both readings;
    \code{"runs"} makes every run of adjacent rows with equal identifiers
    its own cluster (the rule of the compiled engine and of geepack);
    \code{"ids"} makes all rows with equal identifiers one cluster, bringing
    them together and keeping their order (or the order of their waves).
    Either way the results come back in the order of the data.}
  \item{group.clusters}{\code{TRUE} is the same as \code{clusters = "ids"}.}
  \item{model}{if \code{TRUE} (the default) the model frame is kept in the
    result.}
  \item{x}{if \code{TRUE} the model matrix is kept in the result.}
  \item{workers}{with \code{data = gee_shards(...)}, where the passes over
    the shards run: \code{NULL} (the default) in this process, one shard at
    a time; a cluster of R workers of the \pkg{parallel} package (socket or
    MPI); \code{future_workers()}, the workers of the current \pkg{future}
    plan. See \code{\link{gee_shards}} and \code{\link{gee_workers}}.}
  \item{pairs}{for \code{corstr = "alr"}: a one-sided formula of the pair
    covariates of the log odds ratio, by default \code{~ 1} (one log odds
    ratio for every pair of rows of a cluster). Its terms are pair
    functions of row variables, evaluated in \code{data} like \code{id}:
    \code{same(v)} is 1 when the two rows of a pair have the same value of
    \code{v} and 0 otherwise, \code{gap(v)} is \eqn{|v_j - v_k|}{|v_j -
    v_k|} for a numeric \code{v}; \code{~ 0 + ...} drops the intercept. For
    example \code{pairs = ~ same(household) + gap(day)}. A term that names a
    variable not in \code{data}, or is not \code{same()} or \code{gap()},
    is refused, as is \code{pairs} with another structure. See the section
    on alternating logistic regressions.}
  \item{\dots}{arguments passed to \code{\link{gee.control}}, such as
    \code{tol}, \code{maxit} or \code{trace}.}
}
\details{
  With \eqn{\mu_i}{mu_i} the means of cluster \eqn{i}, \eqn{D_i = \partial
  \mu_i / \partial \beta}{D_i = d mu_i / d beta}, \eqn{A_i} the diagonal
  matrix of variance-function values and \eqn{R} the working correlation,
  the estimate solves
  \deqn{\sum_i D_i' V_i^{-1} (y_i - \mu_i) = 0, \quad V_i = A_i^{1/2} R_i A_i^{1/2}.}{sum_i D_i' V_i^-1 (y_i - mu_i) = 0,  V_i = A_i^1/2 R_i A_i^1/2.}
  The coefficients are updated by Fisher scoring, and \eqn{R} is
  re-estimated from the Pearson residuals at the start of each iteration.
  With \eqn{H = \sum_i D_i' V_i^{-1} D_i}{H = sum_i D_i' V_i^-1 D_i} and
  \eqn{U_i = D_i' V_i^{-1} (y_i - \mu_i)}{U_i = D_i' V_i^-1 (y_i - mu_i)},
  the naive covariance is \eqn{\phi H^{-1}}{phi H^-1} and the robust one
  \eqn{H^{-1} (\sum_i U_i U_i') H^{-1}}{H^-1 (sum_i U_i U_i') H^-1}.

  With prior weights \eqn{W_i} the working covariance is \eqn{V_i = \phi
  W_i^{-1/2} A_i^{1/2} R[w_i, w_i] A_i^{1/2} W_i^{-1/2}}{V_i = phi W_i^-1/2
  A_i^1/2 R[w_i, w_i] A_i^1/2 W_i^-1/2}, where \eqn{w_i} are the waves that
  cluster \eqn{i} has: \eqn{R} has a row and a column for every wave, from
  the first wave of the data to the last, and a cluster with missed visits
  uses the rows and columns of the waves it has. Without \code{waves}, the
  rows of a cluster are read as waves \eqn{1, 2, \dots}{1, 2, ...} in the
  order of the data, so that a missed visit would shift every later row of
  its cluster to an earlier time: give \code{waves} when visits are
  missed. The lag structures (autoregressive, stationary) take the lag of
  two rows to be the difference of their waves.

  Two engines fit the same equations. The compiled engine, the default for
  every fit it can do, reads \eqn{R} by position and has the variance
  functions of \code{gaussian}, \code{poisson}, \code{binomial} and
  \code{Gamma} with the links \code{identity}, \code{log}, \code{logit},
  \code{inverse}, \code{probit} and \code{cloglog}, and takes weights only
  as binomial trials. A fit that needs more (missed visits under a
  structure other than independence and exchangeable, prior weights or
  rows of weight 0, another family or link, \code{moments = "pairwise"})
  goes to the general engine, written in R, which solves the same equations
  by the same iterations, with clusters that share a pattern of waves
  sharing one inverse of \eqn{R[w, w]}{R[w, w]}. On data both can fit they
  give the same results to about 10 significant digits.
  \code{gee.control(engine = )} chooses an engine explicitly, and the
  fit's \code{engine} says which one ran.

  Inverse-probability weights for drop-out (Robins, Rotnitzky and Zhao,
  1995): when the chance that a subject is still observed at a wave depends
  on its earlier observed responses, each observed row is weighted by the
  inverse of its estimated probability of being observed, and the weights
  are given in \code{weights}. Use them with \code{corstr = "independence"}:
  with a correlated working structure the weighted equations are in general
  no longer unbiased, because through the off-diagonal elements of
  \eqn{R^{-1}} each residual is multiplied by the weights of other rows as
  well as its own; the literature on weighted GEE therefore advises the
  independence structure.
  The robust covariance treats the weights as known.
  \describe{
    \item{\code{"independence"}}{the identity; the estimates equal those of
      \code{glm}.}
    \item{\code{"exchangeable"}}{one common correlation \eqn{\alpha}{alpha}
      between any two rows of a cluster.}
    \item{\code{"autoregressive"}}{correlations at lags 1 to \code{M}
      estimated, longer lags extended by the autoregressive recursion (for
      \code{M = 1}, \eqn{\rho^{|j-k|}}{rho^|j - k|}).}
    \item{\code{"stationary"}}{correlations at lags 1 to \code{M}
      estimated, zero beyond.}
    \item{\code{"nonstationary"}}{a free correlation for every pair of
      positions at most \code{M} apart, zero beyond.}
    \item{\code{"unstructured"}}{a free correlation for every pair of
      positions.}
    \item{\code{"fixed"}}{the matrix \code{corr.matrix}, not estimated.}
    \item{\code{"exponential"}}{\eqn{\rho^{|t_j - t_k|}}{rho^|t_j - t_k|}
      for rows at times \eqn{t_j} and \eqn{t_k} (\code{time}): an
      autoregressive correlation in continuous time, for visits at
      irregular times, where the correlation decays with the time between
      visits. On equally spaced times it is \code{"autoregressive"} with
      \code{M = 1}.}
    \item{\code{"nested"}}{two correlations for clusters within clusters
      (patients within clinics, teeth within mouths): \eqn{\alpha_w}{alpha_w}
      for two rows in the same inner group (\code{nest}) and
      \eqn{\alpha_b}{alpha_b} for two rows in different inner groups of
      the same cluster.}
    \item{\code{"pattern"}}{the user says which pairs of waves share a
      correlation (left and right eye, the same rater): the matrix
      \code{pattern} maps each pair to a parameter, or to 0.}
  }
  Choose \code{"exponential"} when visit times are irregular and the
  correlation should fade with the time between visits; \code{"nested"}
  when the clusters hold inner groups whose rows are more alike than rows
  of different groups; \code{"pattern"} when the design says which pairs
  of waves are alike. These three are fitted by the general engine;
  \code{"exponential"} and \code{"nested"} build each cluster's working
  correlation from its own rows and are fitted in memory (not over
  shards).

  Their parameters are estimated by moments from the Pearson residuals
  \eqn{e}, with \eqn{\hat\phi = \sum e^2/(N - p)}{phi = sum e^2 / (N - p)}
  whatever \code{moments} says, over the pairs \eqn{j < k} of rows of each
  cluster:
  \itemize{
    \item exponential: \eqn{\rho \in [0, 1)}{rho in [0, 1)} solves
      \eqn{\sum_{pairs} \rho^{|t_j - t_k|} = \sum_{pairs} e_j e_k /
      \hat\phi}{sum_pairs rho^|t_j - t_k| = sum_pairs e_j e_k / phi}; the
      left side increases in \eqn{\rho}{rho}, and the root is found by
      safeguarded Newton steps to machine precision. A sum of products at
      or below 0 gives \eqn{\rho = 0}{rho = 0} (with a warning: the fit is
      then the independence one); one at or above the number of pairs has
      no root below 1, and the fit stops.
    \item nested: \eqn{\alpha_w}{alpha_w} is the sum of \eqn{e_j e_k} over
      the pairs in the same inner group divided by \eqn{\hat\phi}{phi} and
      their number; \eqn{\alpha_b}{alpha_b} likewise over the pairs in
      different inner groups. When the two give a matrix that is not
      positive definite for some cluster of the data, \code{gee} warns with
      the smallest eigenvalue.
    \item pattern: each parameter is the sum of \eqn{e_j e_k} over the
      pairs whose waves it names, divided by \eqn{\hat\phi}{phi} and their
      number (so a pattern with every entry 1 is the exchangeable
      structure with \code{moments = "pairwise"}).
  }
  The estimates are in the fit's \code{association$parameters}
  (\code{rho}; \code{within} and \code{between}; \code{alpha1},
  \code{alpha2}, ...) and are printed by \code{print} and \code{summary}.
  \code{\link{semivariogram}} draws the curve of an exponential fit, and
  \code{\link{empirical_correlation}} compares its working correlation
  with the data's by time difference (by level for a nested fit).
  The compiled engine fits the stationary and autoregressive structures
  only when every cluster has more than \code{M} rows and at most 30; these
  requirements are checked before fitting.

  The correlations are estimated by moments from the Pearson residuals
  \eqn{e = \sqrt{w} (y - \mu) / \sqrt{V(\mu)}}{e = sqrt(w) (y - mu) /
  sqrt(V(mu))}. With \code{moments = "pooled"} or \code{"cluster"} (the
  estimators of the compiled engine, by wave in the general engine), under
  the unstructured and non-stationary structures \eqn{R_{jk}}{R[j, k]} is
  the sum of \eqn{e_{ij} e_{ik}}{e_ij e_ik} over the clusters that have
  waves \eqn{j} and \eqn{k}, divided by the scale and by the number of
  clusters with more than one row, not by the number of clusters that have
  both waves; the lag correlations of the stationary and autoregressive
  structures average each cluster's mean product at that lag in the same
  way. With clusters of unequal sizes or missed visits the correlations of
  the waves fewer clusters reach are therefore shrunk toward 0 (and
  \code{gee} warns for the unstructured and non-stationary structures);
  the coefficients remain consistent. With \code{moments = "pairwise"}
  every correlation is the mean of \eqn{e_{ij} e_{ik}}{e_ij e_ik} over the
  pairs observed for it, divided by \eqn{\hat\phi = \sum e^2/(N -
  p)}{phi = sum e^2 / (N - p)}: neither a missed visit nor an unequal
  cluster size shrinks a correlation. geepack's moment estimates of these
  correlations are the \code{"pairwise"} ones multiplied by
  \eqn{N/(N - p)}{N / (N - p)} (it divides the mean products by the scale
  without the degrees-of-freedom correction); statsmodels' estimators are
  neither of these, so its working correlations, and its coefficients in
  the last digits, differ from both. \code{"pooled"} reproduces the compiled engine and older results
  and is stable when few clusters reach some waves; \code{"pairwise"} is
  preferable when visits are missed or clusters differ in size, as long as
  every pair of waves is observed in enough clusters. An estimated
  working correlation need not be positive definite (the stationary and
  non-stationary ones especially); \code{gee} then warns with the
  smallest eigenvalue and keeps the results.

  The robust covariance needs many clusters. The cluster contributions
  \eqn{U_i} sum to zero at the estimate, so with no more clusters than
  coefficients the sandwich is singular: \code{gee} warns, and the robust
  standard errors are meaningless. With fewer than 40 clusters it tends to
  be too small, and \code{summary} says so.

  Binomial responses may be given as 0/1 values, logical values, a factor
  (the first level is failure), a proportion with the numbers of trials in
  \code{weights}, or a two-column matrix \code{cbind(successes, failures)}.

  The iterations stop when the largest relative change of a coefficient,
  \eqn{\max_j |\beta_j^{old} / \beta_j^{new} - 1|}{max_j |beta_j(old) /
  beta_j(new) - 1|}, is at most \code{tol}; a fit that reaches
  \code{maxit} iterations first is returned with \code{converged = FALSE}
  and a warning. A binomial fit whose fitted probabilities reach 0 or 1
  stops with an error that gives the compiled engine's words, what they
  usually mean (complete or quasi-complete separation, or start values far
  from the solution), the column of the model matrix that alone separates
  the data when there is one, and what to try.

  Arguments that neither \code{gee} nor \code{\link{gee.control}} knows
  are refused by name; for the names other GEE software uses
  (\code{scale.fix}, \code{std.err}, \code{zcor}, ...) the
  message names the argument of \code{gee} that does the job.

  \bold{Categorical responses.} A response with more than two categories
  is fitted with \code{family = ordinal()} when its categories are ordered
  (an ordered factor: a pain score, a Likert item, a disease stage) and with
  \code{family = nominal()} when they are not (a choice among options). The
  association between the observations of a cluster is then a global odds
  ratio: \code{corstr} is \code{"independence"}, \code{"exchangeable"},
  \code{"unstructured"} (by pair of waves) or \code{"fixed"} (with
  \code{ordinal(odds.ratio = )}: the odds ratio is given in the family
  because it is part of the categorical model's working covariance, as the
  link is, and is no correlation matrix as \code{corr.matrix} is). A factor
  that is not ordered is taken by \code{ordinal()} in the order of its
  levels. The thresholds of \code{ordinal()} take the place of the
  intercept, which is dropped from the model matrix without a warning
  (\code{MASS::polr} warns; here every ordinal model has thresholds). With \code{binomial}, an ordered factor is
  fitted as its first level against the rest, as \code{\link{glm}} does,
  with a warning when it has more than two levels. For binary data with an
  odds-ratio association rather than a correlation, give the 0/1 response
  with \code{family = ordinal()} or \code{nominal()}. See
  \code{\link{ordinal}}.
}
\section{Alternating logistic regressions}{
  For binary responses the odds ratio is the natural measure of the
  association of two responses of a cluster: unlike their correlation, its
  range does not depend on the means. \code{corstr = "alr"} (Carey, Zeger
  and Diggle, 1993) models the log odds ratio of rows \eqn{j} and \eqn{k} of
  a cluster as a linear model in pair covariates \eqn{z_{jk}}{z_jk} given by
  \code{pairs}, \eqn{\log \psi_{jk} = z_{jk}'\gamma}{log psi_jk = z_jk'
  gamma}. It needs \code{family = binomial} (any link) and a 0/1 response,
  one trial per row (prior weights 1, or 0 to leave a row out); the scale is
  fixed at 1.

  The mean model is a GEE whose working covariance is the covariance of the
  binary responses: \eqn{Var(Y_j) = \mu_j(1 - \mu_j)}{Var(Y_j) = mu_j (1 -
  mu_j)} and \eqn{Cov(Y_j, Y_k) = \nu_{jk} - \mu_j\mu_k}{Cov(Y_j, Y_k) =
  nu_jk - mu_j mu_k}, with \eqn{\nu_{jk} = P(Y_j = 1, Y_k = 1)}{nu_jk =
  P(Y_j = 1, Y_k = 1)} given by the means and the odds ratio (Plackett's
  formula). The association is estimated by the logistic regression of every
  ordered pair, \deqn{\mathrm{logit}\, P(Y_j = 1 \mid Y_k = y_k) = \gamma' z_{jk}
  y_k + \log\frac{\mu_j - \nu_{jk}}{1 - \mu_j - \mu_k + \nu_{jk}},}{logit
  P(Y_j = 1 | Y_k = y_k) = gamma' z_jk y_k + log((mu_j - nu_jk) / (1 - mu_j -
  mu_k + nu_jk)),} the second term an offset. Each iteration takes one
  scoring step of this regression at the current means (Newton's, with the
  offsets' dependence on \eqn{\gamma}{gamma} in the derivative) and then
  one GEE step of the mean model at the new \eqn{\gamma}{gamma}; the fit
  has converged when both have settled. The fit is made by the general
  engine, in memory.

  The estimates are in \code{fit$association$parameters}; \code{summary}
  shows them in its Association table with robust standard errors from the
  sandwich of the stacked estimating equations (see
  \code{\link{association_table}}), and \code{confint(fit, parm =
  "association")} gives their intervals. Every covariance type of the
  coefficients, \code{predict}, \code{QIC} and Wald tests apply; score
  tests do not. A log odds ratio that grows without bound (every pair of a
  kind concordant) stops the fit with the value it reached, and a
  \code{pairs} model that the pairs cannot identify stops it before.
}
\value{
  An object of class \code{"gee"}, a list with components
  \item{coefficients}{the named coefficient estimates.}
  \item{naive.cov, robust.cov}{the model-based and sandwich covariance
    matrices of the coefficients.}
  \item{scale}{the scale parameter \eqn{\phi}{phi}; \code{scale.fixed}
    tells whether it was fixed.}
  \item{working.correlation}{the working correlation matrix: as large as the
    largest cluster from the compiled engine, one row and column per wave
    from the general engine; \code{corstr}, \code{M} and \code{moments}
    record the choices. \code{NULL} for \code{"exponential"} and
    \code{"nested"}, whose working correlation differs from cluster to
    cluster.}
  \item{association}{for \code{"exponential"}, \code{"nested"} and
    \code{"pattern"}: a list whose \code{parameters} are the estimated
    parameters of the working correlation, by name.}
  \item{fitted.values, linear.predictors}{the fitted means (proportions for
    binomial data) and linear predictors, for the rows used, in the order of
    the data.}
  \item{residuals}{the response residuals \eqn{y - \mu}{y - mu}; see
    \code{\link{residuals.gee}} for the other types.}
  \item{y, prior.weights, offset}{the response (proportions for binomial
    data), the prior weights (the numbers of trials for binomial data, 1
    when none were given) and the offset.}
  \item{id}{the cluster identifiers of the rows used.}
  \item{cluster}{the number (1 to \code{n.clusters}) of the cluster of each
    row used, in the order of the data; the clusters are numbered in the
    order of their first rows, as are \code{cluster.sizes} and the rows of
    \code{cluster.scores}. Under \code{clusters = "runs"} two clusters may
    share an identifier, but not a number.}
  \item{waves}{the wave of each row used, in the order of the data, or
    \code{NULL} without \code{waves}.}
  \item{engine}{\code{"compiled"} or \code{"general"}: the engine that
    fitted; \code{wave.index}, for the general engine, is the row and column
    of the working correlation of each row, in the engine's order.}
  \item{engine.order}{the order in which the engine took the rows: its row
    \eqn{i} is row \code{engine.order[i]} of the rows used. \code{NULL}
    when that is the order of the data. \code{grouped} tells whether rows of
    one identifier were brought together (\code{clusters = "ids"}).}
  \item{n.clusters, cluster.sizes, max.cluster.size}{the number of clusters,
    their sizes named by identifier in order of first appearance, and the
    largest size.}
  \item{iter, converged}{the number of iterations and whether the tolerance
    was met.}
  \item{cluster.scores}{a matrix with one row per cluster: the cluster's
    contribution \eqn{U_i'} to the estimating equations at the estimate.}
  \item{information}{the information matrix \eqn{H}, the inverse of the
    naive covariance without the scale.}
  \item{family, call, formula, terms, contrasts, xlevels, na.action,
    control}{as for \code{\link{glm}}.}
  \item{association}{for \code{corstr = "alr"}: the log odds ratio
    parameters (\code{parameters}) and the pair covariates' model.}
  \item{model}{the model frame (if \code{model = TRUE}).}
  \item{x}{the model matrix (if \code{x = TRUE}).}
}
\references{
  Carey, V., Zeger, S. L. and Diggle, P. (1993) Modelling multivariate
  binary data with alternating logistic regressions. \emph{Biometrika}
  \bold{80}, 517--526.

  Liang, K.-Y. and Zeger, S. L. (1986) Longitudinal data analysis using
  generalized linear models. \emph{Biometrika} \bold{73}, 13--22.

  Zeger, S. L. and Liang, K.-Y. (1986) Longitudinal data analysis for
  discrete and continuous outcomes. \emph{Biometrics} \bold{42}, 121--130.

  Robins, J. M., Rotnitzky, A. and Zhao, L. P. (1995) Analysis of
  semiparametric regression models for repeated outcomes in the presence of
  missing data. \emph{Journal of the American Statistical Association}
  \bold{90}, 106--121.
}
\seealso{
  \code{\link{summary.gee}}, \code{\link{predict.gee}},
  \code{\link{anova.gee}}, \code{\link{QIC}}, \code{\link{gee.control}},
  \code{\link{gee-methods}}; \code{\link{gee.fit}}, the fitter that
  \code{gee} calls, for a design matrix built by other means;
  \code{\link{association_table}} for the standard errors of the association.
}
\examples{
## growth of orange trees: five trees measured seven times
fit <- gee(circumference ~ age, id = Tree, data = Orange,
           corstr = "AR", M = 1)
## with five clusters the sandwich is too small: a corrected covariance
## (Kauermann-Carroll) and t references with 5 - 2 = 3 degrees of freedom
summary(fit, type = "KC", reference = "t")
confint(fit, type = "KC", reference = "t")

## chick weights: a Gaussian model with an exchangeable correlation
chick <- gee(weight ~ Time * Diet, id = Chick, data = ChickWeight,
             corstr = "exchangeable")
coef(chick)
sqrt(diag(vcov(chick)))          # robust standard errors

## the chicks weighed at days 0, 2, 4, ..., 21: the correlation decays with
## the days between two weighings
chick_exp <- gee(weight ~ Time * Diet, id = Chick, data = ChickWeight,
                 corstr = "exponential", time = Time)
chick_exp$association$parameters

## rows sorted by time, so the rows of each chick are not adjacent:
## clusters = "ids" brings them together, in time order
by_time <- ChickWeight[order(ChickWeight$Time), ]
regrouped <- gee(weight ~ Time * Diet, id = Chick, data = by_time,
                 corstr = "exchangeable", clusters = "ids")
all.equal(coef(regrouped), coef(chick))

## waves: the visit index of each row. Chick 18 was weighed twice only;
## the autoregressive structure reads the rows by their time points
cw <- ChickWeight
cw$visit <- match(cw$Time, sort(unique(cw$Time)))
ar <- gee(weight ~ Time, id = Chick, data = cw, waves = visit,
          corstr = "AR", M = 1)
ar$working.correlation[1, 1:3]

## missed visits and prior weights: leave out a tenth of the weighings at
## random, and give the rows of diets 3 and 4 twice the precision
set.seed(1)
seen <- cw[runif(nrow(cw)) > 0.1, ]
seen$w <- ifelse(as.integer(seen$Diet) > 2, 2, 1)
gaps <- gee(weight ~ Time, id = Chick, data = seen, waves = visit,
            weights = w, corstr = "AR", M = 1)
gaps$engine                      # missed visits: the general engine
round(gaps$working.correlation[1:4, 1:4], 3)   # by wave, not by position
summary(gaps)$coefficients

## needs the recommended package MASS
if (requireNamespace("MASS", quietly = TRUE)) {
    ## seizure counts of 59 epileptics
    seiz <- gee(y ~ lbase + trt + lage + V4, id = subject, data = MASS::epil,
                family = poisson, corstr = "exchangeable")
    print(summary(seiz))
    ## a binary response: H. influenzae in children's throats
    bact <- gee(y ~ trt + I(week > 2), id = ID, data = MASS::bacteria,
                family = binomial, corstr = "exchangeable")
    summary(bact)
}
}
\keyword{models}
\keyword{regression}
