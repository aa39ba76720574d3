#!/bin/sh
# Builds the documentation site with pkgdown into site/ (ignored by git and
# by R CMD build), offline: no query of CRAN or any other server. Examples
# and the vignette (the site's article) run against the package installed
# into $TARVENIX_LIB (default .lib; installed first unless
# TARVENIX_SKIP_INSTALL=1). Fails when the build warns. The pages then load
# nothing from other sites or from the build machine's files
# (tools/localise-site.R).
set -eu
cd "$(dirname "$0")/.."

# KaTeX and Font Awesome are copied into the site (tools/localise-site.R).
if [ ! -d /usr/share/javascript/katex ] || [ ! -d /usr/share/fonts-font-awesome ]; then
  if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
    echo "build-site: apt-get install libjs-katex fonts-katex fonts-font-awesome" >&2
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
      libjs-katex fonts-katex fonts-font-awesome >/dev/null
  fi
fi

if ! Rscript --vanilla -e 'quit(status = !requireNamespace("pkgdown", quietly = TRUE))'; then
  if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
    echo "build-site: apt-get install r-cran-pkgdown" >&2
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends r-cran-pkgdown >/dev/null
  else
    echo "build-site: pkgdown is missing: install it (Debian: r-cran-pkgdown; R: install.packages(\"pkgdown\"))" >&2
    exit 1
  fi
fi

lib_dir=${TARVENIX_LIB:-.lib}
if [ "${TARVENIX_SKIP_INSTALL:-0}" != 1 ]; then
  sh tools/install-package.sh "$lib_dir" >/dev/null
fi

# devel = FALSE: examples and articles use the installed package rather than
# compiling the sources in place; install = FALSE: that package is the one in
# $TARVENIX_LIB (pkgdown would otherwise compile the sources once more, into a
# temporary library, leaving objects in src/).
R_LIBS="$(cd "$lib_dir" && pwd)${R_LIBS:+:$R_LIBS}" Rscript --vanilla -e '
  options(pkgdown.internet = FALSE, tarvenix.threads = 1)
  seen <- character()
  withCallingHandlers(
    pkgdown::build_site(".", devel = FALSE, preview = FALSE, new_process = FALSE,
                        install = FALSE),
    warning = function(w) {
      seen <<- c(seen, conditionMessage(w))
      invokeRestart("muffleWarning")
    })
  if (length(seen) > 0L) {
    cat("build-site: the build warned:\n", paste0("  ", seen, "\n"), sep = "")
    quit(status = 1)
  }
  cat("build-site: site/ built without warnings\n")'
# Everything the pages load ships with the site.
Rscript --vanilla tools/localise-site.R site
