#!/bin/sh
# Runs the whole test suite: the standalone C++ tests (tests/cpp, built
# incrementally by CMake), then the package's testthat suite in one R process
# against a fresh install in $TARVENIX_LIB (default .lib).
# The last line reads "N passed, N failed".
#
# TARVENIX_TEST_VIA_CHECK=1 runs the testthat suite inside
# R CMD check --as-cran of the built tarball instead (tools/check-package.sh,
# whose verdict line is printed too), as CI does (it runs the C++ tests and
# that check as two of its steps); the package the check installed is then
# left in $TARVENIX_LIB.
set -u
cd "$(dirname "$0")/.."
# Not CRAN: the tests that skip on CRAN's machines run, also under R CMD check.
export NOT_CRAN="${NOT_CRAN:-true}"
sh tools/install-deps.sh || exit 1

cpp_out=$(mktemp)
sh tests/cpp/run-cpp-tests.sh 2>&1 | tee "$cpp_out"
cpp_line=$(grep -E '^cpp: [0-9]+ passed, [0-9]+ failed$' "$cpp_out" | tail -1)
rm -f "$cpp_out"
cpp_passed=$(echo "${cpp_line:-cpp: 0 passed, 1 failed}" | sed -E 's/^cpp: ([0-9]+) passed, ([0-9]+) failed$/\1/')
cpp_failed=$(echo "${cpp_line:-cpp: 0 passed, 1 failed}" | sed -E 's/^cpp: ([0-9]+) passed, ([0-9]+) failed$/\2/')

lib_dir=${TARVENIX_LIB:-.lib}
mkdir -p "$lib_dir"
r_out=$(mktemp)
if [ -n "${TARVENIX_TEST_VIA_CHECK:-}" ] && [ "$TARVENIX_TEST_VIA_CHECK" != 0 ]; then
  summary=$(mktemp)
  TARVENIX_TEST_SUMMARY="$summary" TARVENIX_KEEP_LIB="$lib_dir" sh tools/check-package.sh
  r_line=$(grep -E '^r: [0-9]+ passed, [0-9]+ failed$' "$summary" | tail -1)
  echo "${r_line:-r: no summary from the tests under R CMD check}"
  rm -f "$summary"
elif sh tools/install-package.sh "$lib_dir" >"$r_out" 2>&1; then
  TARVENIX_LIB="$lib_dir" Rscript --vanilla tools/run-tests.R 2>&1 | tee "$r_out"
  r_line=$(grep -E '^r: [0-9]+ passed, [0-9]+ failed$' "$r_out" | tail -1)
else
  cat "$r_out"
  r_line=""
fi
rm -f "$r_out"
r_passed=$(echo "${r_line:-r: 0 passed, 1 failed}" | sed -E 's/^r: ([0-9]+) passed, ([0-9]+) failed$/\1/')
r_failed=$(echo "${r_line:-r: 0 passed, 1 failed}" | sed -E 's/^r: ([0-9]+) passed, ([0-9]+) failed$/\2/')

passed=$((cpp_passed + r_passed))
failed=$((cpp_failed + r_failed))
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
