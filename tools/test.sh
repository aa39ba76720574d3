#!/bin/sh
# Runs the whole test suite: the standalone C++ tests of the random streams,
# then the package's testthat suite in one R process against a fresh install.
# The last line reads "N passed, N failed".
set -u
cd "$(dirname "$0")/.."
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
if sh tools/install-package.sh "$lib_dir" >"$r_out" 2>&1; then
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
