#!/bin/sh
# Installs what building and testing tarvenix needs, and only what is missing:
# Debian's prebuilt r-cran-* packages when running as root on Debian (fast),
# CRAN otherwise. Extra R packages may be named as arguments.
set -eu

r_packages="Rcpp RcppArmadillo testthat generics broom tibble MASS data.table $*"
missing=$(Rscript --vanilla -e 'p <- commandArgs(TRUE); cat(p[!vapply(p, requireNamespace, NA, quietly = TRUE)])' $r_packages)
need_gtest=no
[ -f /usr/include/gtest/gtest.h ] || need_gtest=yes

if [ -z "$missing" ] && [ "$need_gtest" = no ]; then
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
  echo "install-deps: apt-get install$debs" >&2
  apt-get update -qq >/dev/null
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
