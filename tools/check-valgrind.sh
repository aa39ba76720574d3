#!/bin/sh
# Runs a representative R script (good calls with one and two threads and in
# forked children, every error path of the routine, R's allocation refusal)
# under valgrind memcheck, and fails on any memory error or leak whose stack
# passes through the package, in R or in its forked children: invalid reads
# and writes, uses of uninitialised values, bad frees, definitely, indirectly
# or possibly lost blocks. The OpenMP runtime's
# "possibly lost" thread-local storage is allowed explicitly by
# tools/valgrind.supp; findings elsewhere (R itself, system libraries) are
# counted and shown but do not fail the check.
#
#   sh tools/check-valgrind.sh       installs into $TARVENIX_LIB (default .lib)
#                                    unless TARVENIX_SKIP_INSTALL=1
#
# The last line reads "valgrind: ok (...)" or "valgrind: FAILED (...)".
set -u
cd "$(dirname "$0")/.."
lib_dir=${TARVENIX_LIB:-.lib}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() {
  echo "valgrind: FAILED ($*)"
  exit 1
}

if ! command -v valgrind >/dev/null 2>&1; then
  if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
    echo "check-valgrind: installing valgrind" >&2
    apt-get update -qq >/dev/null
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
      valgrind >/dev/null
  fi
  command -v valgrind >/dev/null 2>&1 || fail "valgrind not found"
fi
if [ -z "${TARVENIX_SKIP_INSTALL:-}" ]; then
  sh tools/install-deps.sh || fail "dependencies"
  sh tools/install-package.sh "$lib_dir" >"$work/install.log" 2>&1 ||
    { cat "$work/install.log"; fail "install"; }
fi

cat >"$work/calls.R" <<'EOF'
.libPaths(c(normalizePath(Sys.getenv("TARVENIX_LIB")), .libPaths()))
f <- tarvenix:::tarvenix_cpp
X <- cbind(1, 1:20, sin(1:20))
calls <- 0L
ok <- function(x, nsim, threads) {
  calls <<- calls + 1L
  y <- f(x, nsim, threads)
  stopifnot(is.double(y), length(y) == nsim)
}
set.seed(1)
ok(X, 40, 1)
ok(X, 40, 2)
ok(X, 1, 2)                          # member 1 gets an empty block
ok(X, 0, 2)
ok(matrix(as.integer(X * 10), 20), 10, 2)
ok(cbind(TRUE, rep(c(TRUE, FALSE), 10), rep(c(TRUE, TRUE, FALSE, FALSE), 5)), 10, 2)
ok(cbind(1, c(2, 7, 1, 8, 2)), 9, 2) # odd n: the cached normal crosses replicates
ok(cbind(1, c(0, 1, 3)), 5, 2)       # n = p + 1: infinite inv_df
ok(cbind(1, c(1, 2, NaN, 4, 5, 6)), 5, 2)
ok(cbind(1, matrix(rnorm(400), 100)), 5, 2)  # 100 rows: one running sum of squares
# In a forked child the members run one after another on one thread.
set.seed(2)
forked <- parallel::mclapply(1:2, function(i) f(X, 7, 2), mc.cores = 2L)
stopifnot(lengths(forked) == 7L)
calls <- calls + 2L

fails <- list(
  list(quote(f("a", 1, 1)), "Not compatible"),
  list(quote(f(1:3, 1, 1)), "Not a matrix"),
  list(quote(f(X, c(1, 2), 1)), "Expecting a single value"),
  list(quote(f(X, "1", 1)), "Not compatible"),
  list(quote(f(X, 1, NULL)), "Expecting a single value"),
  list(quote(f(X, 1, list(1))), "Not compatible"),
  list(quote(f(matrix(0, 0, 2), 1, 1)), "no elements"),
  list(quote(f(cbind(1, 1:5, 1:5), 1, 1)), "rank-deficient"),
  list(quote(f(cbind(1, c(0, 0, 0, 1, 0)), 1, 1)), "leverage"),
  list(quote(f(X, 1, -1)), "n_threads"),
  list(quote(f(X, 1, 0)), "n_threads"),
  list(quote(f(X, 1, 1025)), "n_threads"),
  list(quote(f(X, 2^31, 2)), "vector memory|cannot allocate")
)
invisible(mem.maxVSize(512))
for (case in fails) {
  calls <- calls + 1L
  e <- tryCatch({ eval(case[[1]]); NULL }, error = function(e) e)
  if (is.null(e) || !grepl(case[[2]], conditionMessage(e))) {
    stop("expected an error matching ", case[[2]], " from ", deparse(case[[1]]))
  }
}
ok(X, 40, 2)                         # still healthy after every failure
cat("valgrind-calls:", calls, "calls done\n")
EOF

start=$(date +%s)
TARVENIX_LIB="$lib_dir" R -d "valgrind --tool=memcheck --leak-check=full \
  --show-leak-kinds=definite,indirect,possible \
  --errors-for-leak-kinds=definite,indirect,possible \
  --suppressions=tools/valgrind.supp --num-callers=40 --error-exitcode=99 \
  --log-file=$work/valgrind.%p.log" \
  --vanilla --slave -f "$work/calls.R" >"$work/out.log" 2>&1
status=$?
cat "$work/out.log"
echo "check-valgrind: R under valgrind exited with $status after $(( $(date +%s) - start )) s"

# Split the log into its records (blank-line separated) and sort the error and
# leak records into those whose stack mentions the package and the rest.
awk -v out="$work/package.txt" -v other="$work/other.txt" '
  function flush() {
    if (block ~ /(Invalid (read|write|free)|Conditional jump|uninitialised|Syscall param|Mismatched|overlap|fishy|Jump to the invalid|are (definitely|indirectly|possibly) lost)/) {
      if (block ~ /(tarvenix|Rcpp|arma::)/) { n_pkg++; print block > out }
      else { n_other++; print block > other }
    }
    block = ""
  }
  { sub(/^==[0-9]+== ?/, "") }
  /^$/ { flush(); next }
  { block = block $0 "\n" }
  END { flush(); printf "%d %d\n", n_pkg + 0, n_other + 0 }
' "$work"/valgrind.*.log >"$work/counts"
read -r n_pkg n_other <"$work/counts"
sed -n '/LEAK SUMMARY/,/suppressed:/p; /ERROR SUMMARY/p' "$work"/valgrind.*.log | sed -E 's/^==[0-9]+== ?/  /'
if [ "$n_other" -gt 0 ]; then
  echo "check-valgrind: $n_other records outside the package (not failing):"
  grep -vE '^( |$)' "$work/other.txt" | sed 's/^/  /' | head -n 20
fi
if [ "$n_pkg" -gt 0 ]; then
  echo "check-valgrind: $n_pkg records in the package:"
  cat "$work/package.txt"
fi

grep -q '^valgrind-calls: .* calls done' "$work/out.log" || fail "the script did not finish (status $status)"
case $status in 0|99) ;; *) fail "R exited with status $status" ;; esac
[ "$n_pkg" -eq 0 ] || fail "$n_pkg errors or leaks in the package"
suppressed=$(sed -nE 's/.*ERROR SUMMARY: .*\(suppressed: ([0-9]+) from.*/\1/p' "$work"/valgrind.*.log |
  awk '{ s += $1 } END { print s + 0 }')
echo "valgrind: ok (0 errors or leaks in the package, $n_other elsewhere, ${suppressed:-0} suppressed)"
