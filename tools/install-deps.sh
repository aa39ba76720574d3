#!/bin/sh
# Installs what building and testing tarvenix needs, and only what is missing:
# Debian's prebuilt r-cran-* packages when running as root on Debian (fast),
# CRAN otherwise. Extra R packages may be named as arguments.
set -eu
# CI checks once, before its steps start side by side.
[ -z "${TARVENIX_DEPS_CHECKED:-}" ] || exit 0

# knitr, rmarkdown and pandoc build the vignette; generics and broom give the
# tidy() and glance() generics, tibble serves the tests, MASS, robustbase and
# carData their published data sets, data.table is the other OpenMP user of
# the fork tests; roxygen2 regenerates man/ and NAMESPACE (CI checks they are
# up to date); future and progressr carry the
# runs in blocks (tools/check-slurm.sh installs Slurm and future.batchtools);
# ggplot2 draws the autoplot() tests.
r_packages="Rcpp RcppArmadillo testthat generics broom tibble MASS knitr rmarkdown data.table robustbase carData roxygen2 ggplot2 future progressr $*"
missing=$(Rscript --vanilla -e 'p <- commandArgs(TRUE); cat(p[!vapply(p, requireNamespace, NA, quietly = TRUE)])' $r_packages)
need_gtest=no
[ -f /usr/include/gtest/gtest.h ] || need_gtest=yes
need_pandoc=no
command -v pandoc >/dev/null 2>&1 || need_pandoc=yes
# CMake builds the C++ tests; Python regenerates the logarithm's table.
tools=""
command -v cmake >/dev/null 2>&1 || tools="$tools cmake"
command -v python3 >/dev/null 2>&1 || tools="$tools python3"

if [ -z "$missing" ] && [ "$need_gtest" = no ] && [ "$need_pandoc" = no ] && [ -z "$tools" ]; then
  exit 0
fi

is_root=no
[ "$(id -u)" = 0 ] && is_root=yes

if [ "$is_root" = yes ] && command -v apt-get >/dev/null 2>&1; then
  debs=""
  for p in $missing; do
    debs="$debs r-cran-$(echo "$p" | tr '[:upper:]' '[:lower:]')"
  done
  [ "$need_gtest" = yes ] && debs="$debs libgtest-dev"
  [ "$need_pandoc" = yes ] && debs="$debs pandoc"
  debs="$debs$tools"
  echo "install-deps: apt-get install$debs" >&2
  # CI has just updated the lists.
  [ -n "${TARVENIX_APT_UPDATED:-}" ] || apt-get update -qq >/dev/null
  if DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $debs >/dev/null; then
    exit 0
  fi
  echo "install-deps: apt-get failed; falling back to CRAN" >&2
fi

if [ -n "$missing" ]; then
  echo "install-deps: installing from CRAN: $missing" >&2
  Rscript --vanilla -e '
    lib <- Sys.getenv("R_LIBS_USER")
    dir.create(lib, recursive = TRUE, showWarnings = FALSE)
    .libPaths(c(lib, .libPaths()))
    install.packages(commandArgs(TRUE), lib = lib, repos = "https://cloud.r-project.org")' $missing
fi

if [ "$need_pandoc" = yes ] && ! command -v pandoc >/dev/null 2>&1; then
  echo "install-deps: pandoc is missing (Debian package pandoc); the vignette cannot be built without it" >&2
fi
