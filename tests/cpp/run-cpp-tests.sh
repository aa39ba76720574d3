#!/bin/sh
# Builds and runs the standalone C++ tests of the R-free headers in src/.
# Usage: tests/cpp/run-cpp-tests.sh [gtest options...]
# CXX selects the compiler (default g++). The last line printed is always
# "cpp: N passed, N failed"; the exit status is nonzero if a test failed or
# the build failed.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build="$here/build"
mkdir -p "$build"

note() { echo "run-cpp-tests: $*" >&2; }
give_up() {
  note "$*"
  echo "cpp: 0 passed, 1 failed"  # a build that fails counts as a failure
  exit 1
}

# --- compiler ---------------------------------------------------------------
cxx=${CXX:-g++}
cxx_cmd=${cxx%% *}  # CXX may carry a launcher or flags after the command
if ! command -v "$cxx_cmd" >/dev/null 2>&1; then
  # Debian ships some compilers only under versioned names (clang++-14):
  # take the highest version found on PATH.
  best=""
  old_ifs=$IFS
  IFS=:
  for dir in $PATH; do
    for f in "$dir/$cxx_cmd"-[0-9]*; do
      [ -x "$f" ] && best="$best
$f"
    done
  done
  IFS=$old_ifs
  best=$(printf '%s\n' "$best" | sed '/^$/d' | sort -V | tail -n 1)
  [ -n "$best" ] || give_up "compiler '$cxx_cmd' not found"
  note "'$cxx_cmd' not on PATH, using $best"
  cxx="$best${cxx#"$cxx_cmd"}"
  cxx_cmd=$best
fi

# --- GoogleTest -------------------------------------------------------------
gtest_lib=""
gtest_inc=""
find_gtest() {
  # The compiler prints the bare name when the library is not on its path.
  found=$($cxx -print-file-name=libgtest.a 2>/dev/null || true)
  case $found in
    /*) found=$(dirname "$found") ;;
    *) found=/nonexistent ;;
  esac
  for dir in "$found" \
      /usr/lib/x86_64-linux-gnu /usr/lib/aarch64-linux-gnu /usr/lib64 \
      /usr/lib /usr/local/lib "$build/googletest/lib"; do
    if [ -f "$dir/libgtest.a" ] && [ -f "$dir/libgtest_main.a" ]; then
      gtest_lib=$dir
      if [ "$dir" = "$build/googletest/lib" ]; then
        gtest_inc="-isystem /usr/src/googletest/googletest/include"
      fi
      return 0
    fi
  done
  return 1
}
build_gtest_from_source() {
  src=/usr/src/googletest
  [ -f "$src/CMakeLists.txt" ] && command -v cmake >/dev/null 2>&1 || return 1
  note "building GoogleTest from $src"
  case $cxx in
    *" "*) compiler_opt="" ;;  # launcher in CXX: let cmake choose
    *) compiler_opt="-DCMAKE_CXX_COMPILER=$cxx_cmd" ;;
  esac
  # shellcheck disable=SC2086
  cmake -S "$src" -B "$build/googletest" -DBUILD_GMOCK=OFF \
    -DCMAKE_BUILD_TYPE=Release $compiler_opt >"$build/googletest.log" 2>&1 &&
    cmake --build "$build/googletest" --target gtest gtest_main \
      >>"$build/googletest.log" 2>&1 || {
      note "GoogleTest build failed, see $build/googletest.log"
      return 1
    }
}

if ! find_gtest; then
  if ! { build_gtest_from_source && find_gtest; }; then
    if [ "$(id -u)" = 0 ] && [ -f /etc/debian_version ] &&
        command -v apt-get >/dev/null 2>&1; then
      note "installing libgtest-dev"
      apt-get install -y --no-install-recommends libgtest-dev >&2 ||
        { apt-get update >&2 &&
          apt-get install -y --no-install-recommends libgtest-dev >&2; } ||
        give_up "could not install libgtest-dev"
      find_gtest || { build_gtest_from_source && find_gtest; } ||
        give_up "GoogleTest still unavailable after installing libgtest-dev"
    else
      give_up "GoogleTest not found (install libgtest-dev)"
    fi
  fi
fi

# --- reference BLAS and the matrix library ------------------------------------
# The batched kernels are compared with what R computed one replicate at a
# time: dgemv and ddot of R's reference BLAS, through the matrix library's own
# headers (those of RcppArmadillo). Linked by path and found through an
# RPATH (searched before LD_LIBRARY_PATH), so that neither a system BLAS
# alternative nor R's library path pointing elsewhere (OpenBLAS) can stand in
# for it.
multiarch=$($cxx_cmd -print-multiarch 2>/dev/null || true)
[ -n "$multiarch" ] || multiarch=x86_64-linux-gnu
blas_dir=${TARVENIX_REFERENCE_BLAS_DIR:-/usr/lib/$multiarch/blas}
[ -f "$blas_dir/libblas.so.3" ] ||
  give_up "reference BLAS not found in $blas_dir (Debian: libblas3)"
# The design preparation calls LAPACK as the package does (R's reference
# LAPACK, Debian: liblapack3).
lapack_dir=${TARVENIX_REFERENCE_LAPACK_DIR:-/usr/lib/$multiarch/lapack}
[ -f "$lapack_dir/liblapack.so.3" ] ||
  give_up "reference LAPACK not found in $lapack_dir (Debian: liblapack3)"
arma_inc=$(Rscript --vanilla -e 'cat(system.file("include", package = "RcppArmadillo"))' 2>/dev/null || true)
[ -n "$arma_inc" ] && [ -f "$arma_inc/armadillo" ] ||
  give_up "RcppArmadillo's headers not found (run tools/install-deps.sh)"

# --- build ------------------------------------------------------------------
bin="$build/cpp-tests"
# -ffp-contract=off: the streams promise bit-exact doubles, so no fused
# multiply-add may change the rounding of the test or of the headers. The
# engine's R-free sources (all of src/*.cpp but the glue and the generated
# exports) are built with OpenMP, as in the package.
engine_sources=$(ls "$root"/src/*.cpp | grep -v -e '/tarvenix\.cpp$' -e '/RcppExports\.cpp$')
# shellcheck disable=SC2086
$cxx -std=c++17 -O2 -ffp-contract=off -fopenmp -Wall -Wextra -pedantic \
  -iquote "$root/src" $gtest_inc -isystem "$arma_inc" \
  "$here"/test_*.cpp $engine_sources \
  "$gtest_lib/libgtest_main.a" "$gtest_lib/libgtest.a" -pthread \
  "$lapack_dir/liblapack.so.3" "$blas_dir/libblas.so.3" \
  -Wl,--disable-new-dtags,-rpath,"$blas_dir",-rpath,"$lapack_dir" \
  -o "$bin" || give_up "build failed"

# --- run --------------------------------------------------------------------
total=$("$bin" --gtest_list_tests "$@" | grep -c '^  ' || true)
log="$build/cpp-tests.log"
rc=0
"$bin" --gtest_color=no "$@" >"$log" 2>&1 || rc=$?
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
