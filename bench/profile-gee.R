# Where the time of one gee() call goes, by part of the call.
#
#   Rscript bench/profile-gee.R [N] [binomial|poisson] [exchangeable|AR-M]
#
# Run from the repository root after `make install`. Generates the data of
# bench/compare-geeglm.R (clusters of 5, p = 5; default N = 1e6, binomial,
# exchangeable), makes one warm-up call, then profiles one call with Rprof
# (CPU time, garbage collection included) and sums the samples by part: the
# compiled engine (.C), the start values, coercions and copies, the model
# frame and design, garbage collection, and the rest. Each sample goes to the
# first part whose pattern matches a function on its stack, innermost first.
#
# The engine's own instructions are counted repeatably by callgrind, which
# the machine's load does not disturb:
#
#   R -d "valgrind --tool=callgrind --toggle-collect=Cgee \
#         --callgrind-out-file=cg.out" --vanilla -f fit.R
#   callgrind_annotate --inclusive=yes cg.out
#
# (fit.R: library(gee, lib.loc = "lib"), the data, and one gee() call.)
args <- commandArgs(trailingOnly = TRUE)
n <- if (length(args) >= 1L) as.numeric(args[[1L]]) else 1e6
family <- if (length(args) >= 2L) args[[2L]] else "binomial"
corstr <- if (length(args) >= 3L) args[[3L]] else "exchangeable"

library(gee, lib.loc = "lib")
set.seed(20261216)
k <- n %/% 5
d <- data.frame(id = rep(seq_len(k), each = 5),
                x1 = rnorm(n), x2 = rnorm(n), x3 = runif(n), x4 = rbinom(n, 1, 0.5))
eta <- -0.2 + 0.3 * d$x1 - 0.2 * d$x2 + 0.4 * d$x3 - 0.3 * d$x4 + rep(rnorm(k, sd = 0.4), each = 5)
d$y <- if (family == "binomial") rbinom(n, 1, plogis(eta)) else rpois(n, exp(eta))
rm(eta)
fam <- get(family, mode = "function")
call_gee <- function() gee(y ~ x1 + x2 + x3 + x4, id = id, data = d, family = fam,
                           corstr = corstr, M = 1)
invisible(call_gee())
invisible(gc())

prof <- tempfile()
Rprof(prof, interval = 0.002, gc.profiling = TRUE)
elapsed <- system.time(fit <- call_gee())[["elapsed"]]
Rprof(NULL)

parts <- c(engine = "^\\.C$",
           `start values` = "start|irls|glm\\.fit",
           `model frame, design` = "model\\.(frame|matrix|response|weights|offset)|na\\.omit|terms",
           `as.double / copies` = "^as\\.(double|integer|vector)$|^unname$|^names<-$|^rownames$|^row\\.names",
           `garbage collection` = "^<GC>$")
stacks <- readLines(prof)[-1L]
stacks <- stacks[!grepl("^(sample\\.interval|#)", stacks)]
part_of <- function(line) {
    frames <- gsub("\"", "", strsplit(line, "\" \"")[[1L]])
    for (f in frames)
        for (p in names(parts))
            if (grepl(parts[[p]], f))
                return(p)
    "the rest (family functions, checks, results)"
}
shares <- table(vapply(stacks, part_of, ""))
shares <- sort(shares, decreasing = TRUE)
cat(sprintf("One gee() call, N = %g in clusters of 5, %s, %s: %.2f s elapsed, %d CPU samples of 2 ms, %d iterations\n",
            n, family, corstr, elapsed, length(stacks), fit$iter))
cat(sprintf("  %-46s %5.1f%%  %6.3f s\n", names(shares), 100 * as.numeric(shares) / length(stacks),
            as.numeric(shares) * 0.002), sep = "")
cat("\nFunctions by self time:\n")
print(utils::head(summaryRprof(prof)$by.self, 15))
