#!/bin/sh
# Runs the package against R's reference BLAS and against OpenBLAS (Debian's
# libopenblas0-pthread), selected for the R processes of this check only:
#
#   sh tools/check-blas.sh     installs into $TARVENIX_LIB (default .lib)
#                              unless TARVENIX_SKIP_INSTALL=1
#
# - the testthat suite passes with each BLAS named in TARVENIX_BLAS_SUITES
#   (default "reference openblas"; OpenBLAS pinned to one thread), its
#   measurements of size and power with the reference BLAS only;
# - a fixed set of calls gives results that agree to 1e-12 relative between
#   the reference BLAS, OpenBLAS pinned to one thread and OpenBLAS with its
#   own thread pool, and identical non-finite values;
# - in each variant a team of two members working at once gives bit for bit
#   what the same members give one after another in a forked
#   child (parallel::mclapply);
# - pinned OpenBLAS starts no thread of its own; unpinned, the CPU time its
#   pool spends inside calls is reported for a small and a large design.
#
# R's start-up script puts the system library directory first on the library
# path (etc/ldpaths), so LD_LIBRARY_PATH alone does not reach R: the BLAS is
# chosen through R_LD_LIBRARY_PATH, and R reports the one in effect. The
# system's BLAS alternatives are never changed. When libopenblas0-pthread is
# not installed its package is downloaded and unpacked into a cache directory
# instead of being installed, because installing it makes OpenBLAS the BLAS of
# every program on the machine (its alternatives outrank the reference BLAS).
# The last line reads "blas: ok (...)" or "blas: FAILED (...)".
set -u
cd "$(dirname "$0")/.."
lib_dir=${TARVENIX_LIB:-.lib}
suites=${TARVENIX_BLAS_SUITES-reference openblas}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() {
  echo "blas: FAILED ($*)"
  exit 1
}

if [ -z "${TARVENIX_SKIP_INSTALL:-}" ]; then
  sh tools/install-deps.sh || fail "dependencies"
  sh tools/install-package.sh "$lib_dir" >"$work/install.log" 2>&1 ||
    { cat "$work/install.log"; fail "install"; }
fi
lib_dir=$(cd "$lib_dir" && pwd)

multiarch=$(gcc -print-multiarch 2>/dev/null)
[ -n "$multiarch" ] || multiarch=x86_64-linux-gnu
ref_dirs="/usr/lib/$multiarch/blas:/usr/lib/$multiarch/lapack"
[ -f "/usr/lib/$multiarch/blas/libblas.so.3" ] || fail "reference BLAS not found in /usr/lib/$multiarch/blas"
ob_dir=${TARVENIX_OPENBLAS_DIR:-/usr/lib/$multiarch/openblas-pthread}
if [ ! -f "$ob_dir/libblas.so.3" ]; then
  cache=${TARVENIX_OPENBLAS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/tarvenix-openblas}
  ob_dir="$cache/usr/lib/$multiarch/openblas-pthread"
  if [ ! -f "$ob_dir/libblas.so.3" ]; then
    echo "check-blas: unpacking libopenblas0-pthread into $cache" >&2
    mkdir -p "$cache"
    (cd "$cache" && { apt-get download libopenblas0-pthread >/dev/null 2>&1 ||
      { apt-get update -qq >/dev/null && apt-get download libopenblas0-pthread >/dev/null 2>&1; }; }) ||
      fail "could not download libopenblas0-pthread"
    dpkg-deb -x "$(ls -t "$cache"/libopenblas0-pthread_*.deb | head -n 1)" "$cache" ||
      fail "could not unpack libopenblas0-pthread"
  fi
fi
r_lib_path="$(R RHOME)/lib:/usr/lib/$multiarch"

# Runs a command with one BLAS variant: reference, openblas (pinned to one
# thread) or openblas-pool (its default thread count).
with_blas() {
  variant=$1
  shift
  case $variant in
    reference) env -u OPENBLAS_NUM_THREADS R_LD_LIBRARY_PATH="$ref_dirs:$r_lib_path" "$@" ;;
    openblas) env OPENBLAS_NUM_THREADS=1 R_LD_LIBRARY_PATH="$ob_dir:$r_lib_path" "$@" ;;
    openblas-pool) env -u OPENBLAS_NUM_THREADS R_LD_LIBRARY_PATH="$ob_dir:$r_lib_path" "$@" ;;
  esac
}

cat >"$work/probe.R" <<'EOF'
# Usage: Rscript probe.R <variant> <out.rds>
args <- commandArgs(TRUE)
variant <- args[[1]]
.libPaths(c(Sys.getenv("TARVENIX_LIB"), .libPaths()))
problems <- character()
note <- function(...) cat(sprintf("check-blas: [%s] %s\n", variant, sprintf(...)))

threads_now <- function() {
  as.integer(gsub("[^0-9]", "", grep("^Threads:", readLines("/proc/self/status"), value = TRUE)))
}
task_ticks <- function() {
  ids <- list.files("/proc/self/task")
  vapply(ids, function(id) {
    stat <- tryCatch(readLines(file.path("/proc/self/task", id, "stat")), error = function(e) "")
    fields <- strsplit(sub("^.*\\) ", "", stat), " ")[[1]]
    as.numeric(fields[12]) + as.numeric(fields[13])  # utime + stime
  }, 0)
}
threads_at_start <- threads_now()
ticks_at_start <- task_ticks()
pool <- setdiff(names(ticks_at_start), as.character(Sys.getpid()))

loadNamespace("tarvenix")
f <- getFromNamespace("tarvenix_cpp", "tarvenix")
maps <- unique(sub("^.* ", "", grep("blas|lapack", readLines("/proc/self/maps"), value = TRUE)))
blas <- extSoftVersion()[["BLAS"]]
note("BLAS %s; LAPACK %s", blas, La_library())
openblas_mapped <- any(grepl("openblas", maps))
reference_mapped <- any(grepl("/blas/libblas\\.so", maps))
if (variant == "reference" && (openblas_mapped || !reference_mapped || !grepl("/blas/libblas", blas))) {
  problems <- c(problems, "the reference BLAS is not the one in effect")
}
if (variant != "reference" && (!openblas_mapped || reference_mapped || !grepl("openblas", blas))) {
  problems <- c(problems, "OpenBLAS is not the BLAS in effect")
}

# The BLAS's own threads: how many exist, and the CPU time they spend inside
# calls on a small design and on one past OpenBLAS's dgemv threading size.
# Measured before any fork: OpenBLAS shuts its pool down when the process
# forks and later starts new threads.
spent <- function(X, nsim, team) {
  before <- task_ticks()
  set.seed(1)
  invisible(f(X, nsim, team))
  after <- task_ticks()
  sum(after[pool] - before[pool], na.rm = TRUE) / 100
}
small <- cbind(1, matrix(rnorm(60 * 4), 60))
large <- cbind(1, matrix(rnorm(12000 * 2), 12000))
pool_s <- c(spent(small, 4000L, 1L), spent(small, 4000L, 2L),
            spent(large, 300L, 1L), spent(large, 300L, 2L))
threads_after <- threads_now()
note(paste("process threads before the first call: %d, after calls with a team of 2: %d;",
           "CPU of the BLAS's own threads inside calls with teams of 1 and 2:",
           "%.2f and %.2f s (60x5 design), %.2f and %.2f s (12000x3 design)"),
     threads_at_start, threads_after, pool_s[1], pool_s[2], pool_s[3], pool_s[4])
# After teams of 2 the process holds R's thread, the master thread the package
# keeps for its teams and that master's one worker: three, as with the
# reference BLAS; a pinned OpenBLAS adds none.
if (variant == "openblas" && (threads_at_start != 1L || threads_after > 3L)) {
  problems <- c(problems, "pinned OpenBLAS runs threads of its own")
}

set.seed(42)
rotate <- function(n, p) qr.Q(qr(matrix(rnorm(n * p), n)))
designs <- list(
  small = cbind(1, 1:10, c(3, 1, 4, 1, 5, 9, 2, 6, 5, 3)),
  odd_n = cbind(1, c(2, 7, 1, 8, 2, 8, 1)),
  n_is_p_plus_1 = cbind(1, c(0, 1, 3)),
  with_nan = cbind(1, c(1, 2, NaN, 4, 5, 6)),
  medium = cbind(1, matrix(rnorm(60 * 4), 60)),
  scaled = cbind(1, rotate(80, 3) %*% diag(c(1e-2, 1, 1e2))),
  wide_200x40 = cbind(1, matrix(rnorm(200 * 39), 200)),
  past_gemv_threshold = cbind(1, matrix(rnorm(4000 * 2), 4000)),
  past_dot_threshold = cbind(1, rnorm(12000))
)
plan <- expand.grid(design = names(designs), threads = c(1L, 2L), stringsAsFactors = FALSE)
nsim_of <- function(d) if (nrow(designs[[d]]) > 1000) 30L else 200L
results <- lapply(seq_len(nrow(plan)), function(i) {
  set.seed(i)
  f(designs[[plan$design[i]]], nsim_of(plan$design[i]), plan$threads[i])
})
names(results) <- paste(plan$design, plan$threads)

# Members of a team work at once; in a forked child they run one after
# another. Both must give the same bits.
two <- which(plan$threads == 2L)
forked <- parallel::mclapply(two, function(i) {
  set.seed(i)
  f(designs[[plan$design[i]]], nsim_of(plan$design[i]), 2L)
}, mc.cores = 2L)
same <- mapply(identical, forked, results[two])
note("team of 2 vs the same members in turn: %d of %d calls identical", sum(same), length(same))
if (!all(same)) problems <- c(problems, sprintf("concurrent BLAS calls differ from serial ones for %s",
                                               paste(names(results)[two][!same], collapse = ", ")))

saveRDS(results, args[[2]])
for (p in problems) note("FAIL %s", p)
if (length(problems)) quit(status = 1)
EOF

cat >"$work/compare.R" <<'EOF'
# Usage: Rscript compare.R <a.rds> <b.rds> <label>
args <- commandArgs(TRUE)
a <- readRDS(args[[1]])
b <- readRDS(args[[2]])
worst <- 0
bad <- character()
for (k in names(a)) {
  x <- a[[k]]
  y <- b[[k]]
  fin <- is.finite(x) & is.finite(y)
  if (length(x) != length(y) || !identical(is.finite(x), is.finite(y)) ||
      !identical(x[!fin], y[!fin])) {
    bad <- c(bad, k)
    next
  }
  rel <- abs(x[fin] - y[fin]) / pmax(abs(x[fin]), abs(y[fin]), .Machine$double.xmin)
  worst <- max(worst, rel)
  if (any(rel > 1e-12)) bad <- c(bad, k)
}
cat(sprintf("check-blas: %s: %d calls, %d values, largest relative difference %.2e%s\n",
            args[[3]], length(a), sum(lengths(a)), worst,
            if (length(bad)) paste0("; beyond 1e-12: ", paste(bad, collapse = ", ")) else ""))
if (length(bad)) quit(status = 1)
EOF

problems=""
export TARVENIX_LIB="$lib_dir"

for variant in $suites; do
  start=$(date +%s)
  # On OpenBLAS the suite is the "openblas" flavour: its measurements of size
  # and power run with the reference BLAS only.
  flavour=""
  [ "$variant" = reference ] || flavour=$variant
  TARVENIX_TEST_FLAVOUR=$flavour with_blas "$variant" Rscript --vanilla tools/run-tests.R \
    >"$work/suite-$variant.log" 2>&1
  line=$(grep -E '^r: [0-9]+ passed, [0-9]+ failed$' "$work/suite-$variant.log" | tail -1)
  echo "check-blas: [$variant] test suite: ${line:-no summary line} ($(( $(date +%s) - start )) s)"
  case $line in
    *" 0 failed") ;;
    *) cat "$work/suite-$variant.log"; problems="$problems test suite with $variant;" ;;
  esac
done

for variant in reference openblas openblas-pool; do
  with_blas "$variant" Rscript --vanilla "$work/probe.R" "$variant" "$work/$variant.rds" ||
    problems="$problems probe with $variant;"
done
for variant in openblas openblas-pool; do
  if [ -f "$work/reference.rds" ] && [ -f "$work/$variant.rds" ]; then
    Rscript --vanilla "$work/compare.R" "$work/reference.rds" "$work/$variant.rds" \
      "reference vs $variant" || problems="$problems results of $variant;"
  fi
done

[ -z "$problems" ] || fail "${problems# }"
echo "blas: ok (suite with: ${suites:-none}; results compared: reference, openblas, openblas-pool)"
