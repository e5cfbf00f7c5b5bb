#!/usr/bin/env bash
# Installs, on Debian, what building and testing the package needs, and only
# what is missing: R with its development files, testthat, the packages the
# package suggests, and GoogleTest. Quick when everything is present.
set -euo pipefail

packages=(
    r-base-dev      # R, its headers and libR, compilers, BLAS
    r-cran-testthat # R tests
    r-cran-mass     # suggested by the package (R CMD check)
    r-cran-nlme     # suggested by the package (R CMD check)
    libgtest-dev    # C++ unit tests
    make
)

missing=()
for pkg in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q '^install ok installed$'; then
        missing+=("$pkg")
    fi
done

if [ ${#missing[@]} -eq 0 ]; then
    exit 0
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
