#!/usr/bin/env bash
# Installs, on Debian, what building, testing and checking the package needs,
# and only what is missing: R with its development files, testthat, the
# packages the package suggests (among them the peers its tests compare
# with), what building the vignettes takes, and GoogleTest. Quick when
# everything is present: one dpkg query, no network.
#
# marginaleffects and modelsummary have no Debian package; the tests that
# compare with them skip when they are absent. nanoparquet, which reads and
# writes the Parquet shards of fits over shards, has none either: it is
# installed from CRAN when missing.
set -euo pipefail

packages=(
    r-base-dev          # R, its headers and libR, compilers, BLAS
    r-cran-testthat     # R tests
    r-cran-mass         # data sets of the examples and tests; polr, a reference of the ordinal tests
    r-cran-nnet         # multinom, a reference of the nominal tests
    r-cran-nlme         # data sets of the tests
    r-cran-geepack      # peer fits compared in the tests
    r-cran-statmod      # the Tweedie family of the general engine's tests
    r-cran-sandwich     # cluster-robust covariances from the fit's methods
    r-cran-clubsandwich # small-sample corrected sandwiches
    r-cran-lmtest       # coeftest() on a fit
    r-cran-car          # Wald tests through car
    r-cran-multcomp     # simultaneous tests through glht()
    r-cran-emmeans      # marginal means
    r-cran-broom        # tidy tables
    r-cran-generics     # the generics broom's methods extend
    r-cran-insight      # easystats' model access
    r-cran-parameters   # easystats' parameter tables
    r-cran-performance  # easystats' model checks
    r-cran-ggplot2      # plots
    r-cran-vdiffr       # the plots' snapshot tests
    r-cran-knitr        # vignettes
    r-cran-rmarkdown    # vignettes
    pandoc              # vignettes (rmarkdown)
    python3-statsmodels # a second, independent GEE implementation compared in the tests
    libgtest-dev        # C++ unit tests
    r-cran-rmpi         # fits over shards on MPI workers
    r-cran-snow         # parallel's MPI clusters are made by snow
    libopenmpi-dev      # Open MPI, under Rmpi
    openmpi-bin         # mpirun and the MPI runtime
    r-cran-future       # fits over shards on the workers of a future plan
    r-cran-future.apply # future_lapply(), which runs their passes
    make
)

# One query for every package; a package dpkg has never heard of is missing.
installed=$(dpkg-query -W -f='${Package} ${Status}\n' "${packages[@]}" 2>/dev/null |
                awk '$NF == "installed" && $(NF-1) == "ok" { print $1 }' || true)
missing=()
for pkg in "${packages[@]}"; do
    if ! grep -qxF "$pkg" <<<"$installed"; then
        missing+=("$pkg")
    fi
done

# R packages from CRAN that Debian does not package, installed (as root,
# into the site library) when R is present and they are missing.
cran_packages=(nanoparquet)
install_cran() {
    command -v Rscript >/dev/null 2>&1 || return 0
    local absent
    absent=$(Rscript -e 'p <- commandArgs(TRUE); cat(p[!vapply(p, requireNamespace, NA, quietly = TRUE)])' \
                 "${cran_packages[@]}" 2>/dev/null || true)
    [ -z "$absent" ] && return 0
    echo "Installing missing R packages from CRAN: $absent"
    if [ "$(id -u)" -ne 0 ]; then
        echo "error: R packages $absent missing, and installing them needs root" >&2
        return 1
    fi
    # From the CRAN repository R is set up with (option "repos").
    # shellcheck disable=SC2086
    Rscript -e 'install.packages(commandArgs(TRUE), lib = .Library.site[1L])' $absent
    Rscript -e 'p <- commandArgs(TRUE); ok <- vapply(p, requireNamespace, NA, quietly = TRUE); if (!all(ok)) { message("could not install ", paste(p[!ok], collapse = ", ")); quit(status = 1) }' $absent
}

if [ ${#missing[@]} -eq 0 ]; then
    install_cran
    exit $?
fi

echo "Installing missing packages: ${missing[*]}"
if [ "$(id -u)" -eq 0 ]; then
    as_root=()
elif command -v sudo >/dev/null 2>&1; then
    as_root=(sudo)
else
    echo "error: ${missing[*]} missing, and installing them needs root (or sudo)" >&2
    exit 1
fi
export DEBIAN_FRONTEND=noninteractive
"${as_root[@]}" apt-get update -q
"${as_root[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}" </dev/null
install_cran
