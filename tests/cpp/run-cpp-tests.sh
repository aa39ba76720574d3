#!/bin/sh
# Builds (incrementally, through tests/cpp/CMakeLists.txt) and runs the
# standalone C++ tests of the R-free headers in src/.
# Usage: tests/cpp/run-cpp-tests.sh [gtest options...]
# CXX selects the compiler (default g++; clang++ finds clang++-NN too);
# TARVENIX_SCALAR_ONLY=1 builds the kernels without their vector paths;
# TARVENIX_UNITY_TESTS=OFF compiles the test files one by one (faster when
# one of them changes; from scratch, one translation unit is faster). Each
# flavour keeps its own build directory, tests/cpp/build/<compiler>[-scalar].
# The last line printed is always "cpp: N passed, N failed"; the exit status
# is nonzero if a test failed or the build failed.
set -eu

here=$(cd "$(dirname "$0")" && pwd)

note() { echo "run-cpp-tests: $*" >&2; }
give_up() {
  note "$*"
  echo "cpp: 0 passed, 1 failed"  # a build that fails counts as a failure
  exit 1
}

command -v cmake >/dev/null 2>&1 || give_up "cmake not found (run tools/install-deps.sh)"

# --- compiler ---------------------------------------------------------------
cxx=${CXX:-g++}
cxx=${cxx%% *}  # a launcher or flags after the command are not passed on
if ! command -v "$cxx" >/dev/null 2>&1; then
  # Debian ships some compilers only under versioned names (clang++-14):
  # take the highest version found on PATH.
  best=""
  old_ifs=$IFS
  IFS=:
  for dir in $PATH; do
    for f in "$dir/$cxx"-[0-9]*; do
      [ -x "$f" ] && best="$best
$f"
    done
  done
  IFS=$old_ifs
  best=$(printf '%s\n' "$best" | sed '/^$/d' | sort -V | tail -n 1)
  if [ -z "$best" ] && [ "$cxx" = clang++ ] && [ "$(id -u)" = 0 ] &&
      command -v apt-get >/dev/null 2>&1; then
    note "installing clang"
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends clang >&2 &&
      best=$(ls /usr/bin/clang++ /usr/bin/clang++-[0-9]* 2>/dev/null | sort -V | tail -n 1)
  fi
  [ -n "$best" ] || give_up "compiler '$cxx' not found"
  note "'$cxx' not on PATH, using $best"
  cxx=$best
fi
cxx=$(command -v "$cxx")

# clang's OpenMP runtime comes apart from the compiler (Debian: libomp-NN-dev,
# NN the compiler's major version); the runner's tests need it.
case $(basename "$cxx") in
  clang++*)
    major=$("$cxx" -dumpversion 2>/dev/null | cut -d. -f1)
    if [ -n "$major" ] && ! ls /usr/lib/llvm-"$major"/lib/libomp.so >/dev/null 2>&1 &&
        [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
      note "installing libomp-$major-dev"
      DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
        "libomp-$major-dev" >&2 || note "could not install libomp-$major-dev"
    fi
    ;;
esac

flavour=$(basename "$cxx")
scalar=OFF
if [ -n "${TARVENIX_SCALAR_ONLY:-}" ] && [ "${TARVENIX_SCALAR_ONLY}" != 0 ]; then
  scalar=ON
  flavour="$flavour-scalar"
fi
build="$here/build/$flavour"

# --- build ------------------------------------------------------------------
log="$build/build.log"
mkdir -p "$build"
jobs=${TARVENIX_BUILD_JOBS:-2}
if ! { cmake -S "$here" -B "$build" -DCMAKE_CXX_COMPILER="$cxx" \
         -DTARVENIX_SCALAR_ONLY="$scalar" \
         -DTARVENIX_UNITY_TESTS="${TARVENIX_UNITY_TESTS:-ON}" >"$log" 2>&1 &&
       cmake --build "$build" --target cpp-tests -j "$jobs" >>"$log" 2>&1; }; then
  cat "$log" >&2
  give_up "build failed ($flavour)"
fi
grep -i "warning" "$log" >&2 || true
bin="$build/cpp-tests"

# --- run --------------------------------------------------------------------
note "running the $flavour build"
total=$("$bin" --gtest_list_tests "$@" | grep -c '^  ' || true)
log="$build/cpp-tests.log"
rc=0
# The runner's tests start teams of at most three threads, and one of them
# needs the runtime to allow a team of 64 (whose threads the system then
# refuses), so CI's thread limit for R is lifted here.
env -u OMP_THREAD_LIMIT "$bin" --gtest_color=no "$@" >"$log" 2>&1 || rc=$?
cat "$log"

# Count per-test result lines, so a crash mid-run still leaves the tests
# that never finished counted as failed.
passed=$(grep -c '^\[       OK \] ' "$log" || true)
skipped=$(grep -c '^\[  SKIPPED \] .* ([0-9]* ms)$' "$log" || true)
failed=$((total - passed - skipped))
if [ "$rc" -ne 0 ] && [ "$failed" -eq 0 ]; then
  note "test binary exited with status $rc"
  failed=1
fi
echo "cpp: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
