#!/bin/sh
# Main job: installs what is missing, builds the package and runs the demo.
set -eu
cd "$(dirname "$0")/.."
sh tools/install-deps.sh
sh tools/install-package.sh "${TARVENIX_LIB:-.lib}" >/dev/null 2>&1 || { echo "build failed; run: sh tools/install-package.sh" >&2; exit 1; }
Rscript --vanilla tools/demo.R
