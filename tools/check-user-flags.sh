#!/bin/sh
# A user's compiler flags cannot change the simulated values. R puts the
# user's CXX17FLAGS after the package's -ffp-contract=off, so a
# ~/.R/Makevars with
#
#   CXX17FLAGS = -O2 -march=haswell -ffp-contract=fast
#
# would let the compiler fuse multiply-adds; src/fp_exact.h turns contraction
# off in the code. This check builds the package with those flags (through a
# private R_MAKEVARS_USER) into a library of its own and compares seeded runs
# over a table of designs, thread counts and chunk sizes with the normal
# build: every value must be identical. A build without OpenMP (a compiler
# without it, as macOS's) must give the same values too, the threads asked
# for then running one after another. It also builds with -ffast-math, which
# must stop at the package's #error, and, when clang is installed, with clang
# and -ffp-contract=fast (which ignores the pragma), whose build must refuse
# to load.
#
#   sh tools/check-user-flags.sh    normal build in $TARVENIX_LIB (default .lib),
#                                   installed there unless TARVENIX_SKIP_INSTALL=1;
#                                   TARVENIX_USER_FLAGS_CLANG=0 skips the clang build
#
# The last line reads "user flags: ok (...)" or "user flags: FAILED (...)".
set -u
cd "$(dirname "$0")/.."
lib_dir=${TARVENIX_LIB:-.lib}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() {
  echo "user flags: FAILED ($*)"
  exit 1
}

if [ -z "${TARVENIX_SKIP_INSTALL:-}" ]; then
  sh tools/install-deps.sh || fail "dependencies"
  sh tools/install-package.sh "$lib_dir" >"$work/install.log" 2>&1 ||
    { cat "$work/install.log"; fail "normal build"; }
fi
lib_dir=$(cd "$lib_dir" && pwd)

# -march=haswell gives the compiler fused multiply-add instructions; on a
# processor without them the build could not run, so it targets the host.
march=-march=haswell
grep -qw fma /proc/cpuinfo 2>/dev/null || march=-march=native
user_flags="-O2 $march -ffp-contract=fast"

install_with() {  # library, log, Makevars lines...
  lib=$1
  log=$2
  shift 2
  printf '%s\n' "$@" >"$work/Makevars"
  mkdir -p "$lib"
  R_MAKEVARS_USER="$work/Makevars" sh tools/install-package.sh "$lib" >"$log" 2>&1
}

start=$(date +%s)
install_with "$work/lib-user" "$work/user.log" "CXX17FLAGS = $user_flags" ||
  { cat "$work/user.log"; fail "build with CXX17FLAGS = $user_flags"; }
grep -q -- "-ffp-contract=fast" "$work/user.log" ||
  fail "the user's flags did not reach the compiler"
fused=$(objdump -d "$work/lib-user/tarvenix/libs/tarvenix.so" 2>/dev/null | grep -c 'vfmadd\|vfmsub\|vfnmadd\|vfnmsub')
echo "check-user-flags: built with CXX17FLAGS = $user_flags in $(( $(date +%s) - start )) s; fused multiply-add instructions in the library: $fused"

cat >"$work/values.R" <<'EOF'
# Usage: Rscript values.R <library> <out.rds>
args <- commandArgs(TRUE)
library(tarvenix, lib.loc = args[[1]])
set.seed(42)
designs <- list(
  small = cbind(1, 1:10, c(3, 1, 4, 1, 5, 9, 2, 6, 5, 3)),
  odd_n = cbind(1, c(2, 7, 1, 8, 2, 8, 1)),
  medium = cbind(1, matrix(rnorm(60 * 4), 60)),
  scaled = cbind(1, qr.Q(qr(matrix(rnorm(80 * 3), 80))) %*% diag(c(1e-2, 1, 1e2))),
  wide = cbind(1, matrix(rnorm(200 * 39), 200)),
  tall = cbind(1, matrix(rnorm(3000 * 2), 3000))
)
plan <- expand.grid(design = names(designs), threads = c(1, 2, 3, 7),
                    chunk_size = c(10000, 37), stringsAsFactors = FALSE)
values <- lapply(seq_len(nrow(plan)), function(i) {
  set.seed(i)
  X <- designs[[plan$design[i]]]
  as.numeric(simulate_max_rstudent(X, nsim = if (nrow(X) > 1000) 40 else 300,
                                   threads = plan$threads[i], chunk_size = plan$chunk_size[i]))
})
names(values) <- do.call(paste, plan)
fit <- lm(dist ~ speed, cars)
for (threads in c(1, 2, 7)) {
  tag <- function(what) paste(what, "threads", threads)
  set.seed(7)
  values[[tag("outlier_test")]] <- unlist(outlier_test(fit, nsim = 500, threads = threads,
                                                       progress = FALSE)[c("statistic", "p.value")])
  set.seed(8)
  values[[tag("outlier_scan")]] <- outlier_scan(fit, max_outliers = 3, nsim = 500,
                                                threads = threads, progress = FALSE)$p.value
  set.seed(9)
  values[[tag("search null")]] <- as.numeric(simulate_search_null(
    fit, nsim = 20, nsamp = 50, threads = threads, progress = FALSE))
}
saveRDS(values, args[[2]])
EOF
# Compares the seeded runs saved in $2 with those of the normal build ($1 names
# the other build in the report line); a difference fails the check.
compare_runs() {
  Rscript --vanilla -e '
    a <- readRDS(commandArgs(TRUE)[1]); b <- readRDS(commandArgs(TRUE)[2])
    differ <- names(a)[!mapply(identical, a, b[names(a)])]
    cat(sprintf("check-user-flags: %s%d seeded runs, %d values; %d runs differ%s\n",
                commandArgs(TRUE)[3], length(a), sum(lengths(a)), length(differ),
                if (length(differ)) paste0(": ", paste(differ, collapse = ", ")) else ""))
    if (length(differ)) quit(status = 1)' "$work/normal.rds" "$2" "$1"
}
Rscript --vanilla "$work/values.R" "$lib_dir" "$work/normal.rds" ||
  fail "seeded runs of the normal build"
Rscript --vanilla "$work/values.R" "$work/lib-user" "$work/user.rds" ||
  fail "seeded runs of the build with the user's flags"
compare_runs "" "$work/user.rds" ||
  fail "values differ with CXX17FLAGS = $user_flags"

# Without OpenMP: the same values, whatever threads asks for.
install_with "$work/lib-serial" "$work/serial.log" "SHLIB_OPENMP_CXXFLAGS =" ||
  { cat "$work/serial.log"; fail "build without OpenMP"; }
Rscript --vanilla -e 'library(tarvenix, lib.loc = commandArgs(TRUE)[1])
  if (tarvenix:::openmp_runtime()$openmp) quit(status = 1)' "$work/lib-serial" ||
  fail "the build without OpenMP has OpenMP"
Rscript --vanilla "$work/values.R" "$work/lib-serial" "$work/serial.rds" ||
  fail "seeded runs of the build without OpenMP"
compare_runs "without OpenMP, " "$work/serial.rds" ||
  fail "values differ without OpenMP"

# Fast-math stops the build at the package's #error (-Wfatal-errors: at once,
# not after parsing the rest of the file).
if install_with "$work/lib-fast" "$work/fast.log" "CXX17FLAGS = -O2 -ffast-math -Wfatal-errors"; then
  fail "a build with -ffast-math was accepted"
fi
grep -q "cannot be built with -ffast-math" "$work/fast.log" ||
  { tail -n 20 "$work/fast.log"; fail "a build with -ffast-math failed for another reason"; }
echo "check-user-flags: -ffast-math refused at compile time"

# clang ignores the pragma under -ffp-contract=fast: the build must refuse
# to load.
clang=""
if [ "${TARVENIX_USER_FLAGS_CLANG:-1}" != 0 ]; then
  clang=$(command -v clang++ || ls /usr/bin/clang++-[0-9]* 2>/dev/null | sort -V | tail -n 1)
fi
if [ -n "$clang" ]; then
  # Without OpenMP: clang may have no runtime for it here, and the pragma
  # does not depend on it.
  if install_with "$work/lib-clang" "$work/clang.log" "CXX17 = $clang" \
      "SHLIB_OPENMP_CXXFLAGS =" \
      "CXX17FLAGS = $user_flags"; then
    fail "a clang build with -ffp-contract=fast loaded"
  fi
  grep -q "compiled with fused multiply-adds" "$work/clang.log" ||
    { tail -n 20 "$work/clang.log"; fail "the clang build failed for another reason"; }
  echo "check-user-flags: $clang with -ffp-contract=fast refused at load"
else
  clang="not tried"
fi
echo "user flags: ok (CXX17FLAGS = $user_flags and a build without OpenMP give identical values; -ffast-math refused; clang: ${clang##*/})"
