# Draws the README's figure, man/figures/README-diagnostics.png: the four
# diagnostic panels of plot() for the chick weights (ChickWeight, 50 chicks
# weighed up to 12 times) fitted under an exchangeable working correlation.
# The correlation panel shows what the exchangeable structure misses: the
# correlation in the data falls with the time between two weighings.
#
#   Rscript tools/readme-figure.R [library]
#
# The package is loaded from 'library' (lib/ by default, as make install
# leaves it).

args <- commandArgs(trailingOnly = TRUE)
lib <- if (length(args)) args[[1L]] else "lib"
if (dir.exists(lib))
    .libPaths(c(lib, .libPaths()))
library(gee)

fit <- gee(weight ~ Time * Diet, id = Chick, data = ChickWeight,
           corstr = "exchangeable")
out <- file.path("man", "figures", "README-diagnostics.png")
dir.create(dirname(out), showWarnings = FALSE, recursive = TRUE)
png(out, width = 1600, height = 1300, res = 160)
plot(fit)
invisible(dev.off())
cat("wrote", out, "\n")
