#!/bin/sh
# Renders README.md from README.Rmd: every chunk runs against the package
# installed into the library $TARVENIX_LIB (default .lib; installed first
# unless TARVENIX_SKIP_INSTALL=1), and the figures go to man/figures/README-*.
set -eu
cd "$(dirname "$0")/.."
lib_dir=${TARVENIX_LIB:-.lib}
if [ "${TARVENIX_SKIP_INSTALL:-0}" != 1 ]; then
  sh tools/install-package.sh "$lib_dir" >/dev/null
fi
rm -f man/figures/README-*
R_LIBS="$(cd "$lib_dir" && pwd)${R_LIBS:+:$R_LIBS}" Rscript --vanilla -e '
  rmarkdown::render("README.Rmd", output_format = rmarkdown::github_document(html_preview = FALSE),
                    quiet = TRUE, envir = new.env())'
echo "render-readme: README.md and man/figures/README-* written"
