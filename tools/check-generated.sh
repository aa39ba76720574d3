#!/bin/sh
# Generated files match what their generators make from the tree today:
# src/exact_log_table.h (tools/exact_log_table.py), src/RcppExports.cpp and
# R/RcppExports.R (Rcpp::compileAttributes()), NAMESPACE and man/
# (roxygen2::roxygenise()). The generators run on a copy of the tree, which is
# compared with the tree; any difference fails, with the diff shown.
# The last line reads "generated files: ok" or "generated files: FAILED (...)".
set -u
cd "$(dirname "$0")/.."
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() {
  echo "generated files: FAILED ($*)"
  exit 1
}

python=$(command -v python3 || command -v python) || fail "python3 not found"
"$python" tools/exact_log_table.py >"$work/exact_log_table.h" || fail "tools/exact_log_table.py"
diff -u src/exact_log_table.h "$work/exact_log_table.h" ||
  fail "src/exact_log_table.h differs from tools/exact_log_table.py's output"

mkdir "$work/tree"
tar --exclude=.git --exclude='./.lib*' --exclude=./tests/cpp/build \
    --exclude='*.o' --exclude='*.so' -cf - DESCRIPTION NAMESPACE R man src |
  (cd "$work/tree" && tar -xf -)
(cd "$work/tree" && Rscript --vanilla -e 'Rcpp::compileAttributes()
  roxygen2::roxygenise(load_code = roxygen2::load_source)') >"$work/regenerate.log" 2>&1 ||
  { cat "$work/regenerate.log"; fail "regeneration"; }
problems=""
for f in src/RcppExports.cpp R/RcppExports.R NAMESPACE; do
  diff -u "$f" "$work/tree/$f" || problems="$problems $f"
done
diff -ru man "$work/tree/man" || problems="$problems man/"
[ -z "$problems" ] ||
  fail "out of date:$problems (run Rscript -e 'Rcpp::compileAttributes()' and Rscript -e 'roxygen2::roxygenise()')"
echo "generated files: ok (exact_log_table.h, RcppExports, NAMESPACE, man/)"
