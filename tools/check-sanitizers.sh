#!/bin/sh
# Builds the package with AddressSanitizer and UndefinedBehaviorSanitizer
# (GCC) into its own library, against the stock R, and runs the whole
# testthat suite and the hostile-input check on that build. Fails on any
# "runtime error:" or AddressSanitizer report, on a failing test and on a
# hostile input that crashes, hangs or misbehaves.
#
#   sh tools/check-sanitizers.sh [PHASE]  library: $TARVENIX_SAN_LIB (.lib-san)
#
# PHASE is all (the default), or one of its parts, for CI to run them side by
# side: build (the instrumented library), suite (the testthat suite on it;
# TARVENIX_TEST_FILTER picks a part of its files, see tools/run-tests.R) and
# hostile (the hostile inputs). Each part but build expects the library built.
#
# R itself is not instrumented, so the ASan runtime is preloaded into every R
# process (children included) and leak detection is off: R frees little at
# exit. The hostile-input check runs its calls in child processes and pins
# each report on the call that caused it, starting a fresh process after it,
# since each undefined-behaviour location is reported only once per process.
# The suite runs as the "sanitizers" flavour (TARVENIX_TEST_FLAVOUR): its
# measurements of size and power run in the plain suite only.
# The last line reads "sanitizers: ok" or "sanitizers: FAILED (...)"
# ("sanitizers (PHASE): ..." for a part).
set -u
cd "$(dirname "$0")/.."
lib_dir=${TARVENIX_SAN_LIB:-.lib-san}
phase=${1:-all}
case $phase in
  all) label=sanitizers ;;
  build|suite|hostile) label="sanitizers ($phase)" ;;
  *) echo "check-sanitizers: unknown phase '$phase' (all, build, suite or hostile)" >&2; exit 2 ;;
esac
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() {
  echo "$label: FAILED ($*)"
  exit 1
}
runs() {  # whether this invocation runs the given phase
  [ "$phase" = all ] || [ "$phase" = "$1" ]
}

sh tools/install-deps.sh || fail "dependencies"

# The runtime must come from the compiler that builds the package.
asan=$(gcc -print-file-name=libasan.so)
if [ ! -f "$asan" ] && [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
  major=$(gcc -dumpversion | cut -d. -f1)
  echo "check-sanitizers: installing libgcc-$major-dev for libasan" >&2
  apt-get update -qq >/dev/null
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
    "libgcc-$major-dev" >/dev/null
  asan=$(gcc -print-file-name=libasan.so)
fi
[ -f "$asan" ] || fail "libasan.so not found for gcc"

# Personal Makevars: the sanitizer flags go into the compiler commands, so
# that both compiling and linking the shared library get them, whatever C++
# standard the package asks for.
san="-fsanitize=address,undefined,float-cast-overflow -fno-omit-frame-pointer"
{
  echo "SAN = $san"
  echo "CC = gcc \$(SAN)"
  echo "CXX = g++ \$(SAN) -std=gnu++14"
  for std in 11 14 17 20; do echo "CXX$std = g++ \$(SAN)"; done
  # -g1: the line tables are all a report's stack needs, at two thirds of the
  # compile time of full debug information.
  for v in CFLAGS CXXFLAGS CXX11FLAGS CXX14FLAGS CXX17FLAGS CXX20FLAGS; do
    echo "$v = -g1 -O1"
  done
  echo "LDFLAGS = \$(SAN)"
  # The Householder sweeps' few hundred template instances take three times
  # as long to instrument at -O1 as at -O0 (about 90 s against 30 s of CPU);
  # unoptimised code is checked access by access all the same.
  echo "householder.o: CXX17FLAGS = -g1 -O0"
} >"$work/Makevars"

# The instrumented library cannot be loaded by an R without the preloaded
# runtime, so the install skips its test load.
if runs build; then
  start=$(date +%s)
  if ! R_MAKEVARS_USER="$work/Makevars" \
      TARVENIX_INSTALL_ARGS="${TARVENIX_INSTALL_ARGS:-} --no-test-load" \
      sh tools/install-package.sh "$lib_dir" >"$work/install.log" 2>&1; then
    cat "$work/install.log"
    fail "instrumented build"
  fi
  echo "check-sanitizers: instrumented build in $(( $(date +%s) - start )) s"
fi
so="$lib_dir/tarvenix/libs/tarvenix.so"
[ -f "$so" ] || fail "no instrumented build in $lib_dir (run the build phase first)"
nm -D "$so" | grep -q __asan_report || fail "$so is not built with AddressSanitizer"
nm -D "$so" | grep -q __ubsan_handle || fail "$so is not built with UndefinedBehaviorSanitizer"
if [ "$phase" = build ]; then
  echo "$label: ok"
  exit 0
fi

export LD_PRELOAD="$asan${LD_PRELOAD:+ $LD_PRELOAD}"
export TARVENIX_LIB="$lib_dir"
export ASAN_OPTIONS="detect_leaks=0${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="print_stacktrace=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
pattern='runtime error:|==ERROR: [A-Za-z]+Sanitizer'

# Whole testthat suite. GCC's UBSan runtime ignores log_path, so a report in a
# child process that a test starts would vanish into that test's captured
# output; once the package is loaded here (which reads the options), children
# are told to halt on the first report, which fails the test that started
# them. ASan halts on its first report anyway.
suite_reports=0
problems=""
if runs suite; then
  start=$(date +%s)
  TARVENIX_TEST_FLAVOUR=sanitizers Rscript --vanilla -e '
    .libPaths(c(normalizePath(Sys.getenv("TARVENIX_LIB")), .libPaths()))
    loadNamespace("tarvenix")
    Sys.setenv(UBSAN_OPTIONS = paste0(Sys.getenv("UBSAN_OPTIONS"), ":halt_on_error=1"))
    source("tools/run-tests.R")' >"$work/suite.log" 2>&1
  cat "$work/suite.log"
  suite_line=$(grep -E '^r: [0-9]+ passed, [0-9]+ failed$' "$work/suite.log" | tail -1)
  echo "check-sanitizers: test suite${TARVENIX_TEST_FILTER:+ (files $TARVENIX_TEST_FILTER)} in $(( $(date +%s) - start )) s"
  suite_reports=$(grep -cE "$pattern" "$work/suite.log")
  echo "check-sanitizers: ${suite_line:-r: no summary line}; $suite_reports sanitizer reports"
  case $suite_line in
    *" 0 failed") ;;
    *) problems="$problems test suite${suite_line:+ $suite_line};" ;;
  esac
fi

# Hostile inputs: reports reach each child's own output, which the check reads.
hostile_reports=0
if runs hostile; then
  start=$(date +%s)
  Rscript --vanilla tools/check-hostile-inputs.R >"$work/hostile.log" 2>&1
  hostile_status=$?
  cat "$work/hostile.log"
  echo "check-sanitizers: hostile inputs in $(( $(date +%s) - start )) s"
  hostile_reports=$(sed -nE 's/.* ([0-9]+) sanitizer reports.*/\1/p' "$work/hostile.log" | tail -1)
  hostile_reports=$(( ${hostile_reports:-0} + $(grep -v '^hostile: ' "$work/hostile.log" | grep -cE "$pattern") ))
  echo "check-sanitizers: hostile exit status $hostile_status; $hostile_reports sanitizer reports"
  [ "$hostile_status" -eq 0 ] || problems="$problems hostile inputs;"
fi

reports=$((suite_reports + hostile_reports))
[ "$reports" -eq 0 ] || problems="$problems $reports sanitizer reports;"
[ -z "$problems" ] || fail "${problems# }"
echo "$label: ok"
