# Load check of the registered routine (tarvenix:::tarvenix_cpp):
#
#   Rscript tools/check-load.R      (package installed in $TARVENIX_LIB,
#                                    default .lib)
#
# 1. 10,000 small calls in one process (after as many to warm up), good ones
#    with one and two threads and failing ones through every C++ error path:
#    resident memory (VmRSS) and R's own heap must stay flat.
# 2. 100 calls spread over forked parallel::mclapply workers give exactly
#    the parent's results for the same seeds.
# 3. Calls with 1, 2 and 8 threads interleaved in random order reproduce, call
#    for call, what each thread count gives on its own (run with
#    OMP_THREAD_LIMIT of at least 8 for real teams of 8).
# 4. Calls that R's allocator refuses (a replicate count beyond the vector
#    heap cap): they must release what they hold, the double copy of an
#    integer design included, so R's heap stays flat.
#
# Bounds: TARVENIX_LOAD_RSS_MB (default 5) for resident growth over the
# 10,000 calls, TARVENIX_LOAD_HEAP_MB (default 1) for R heap growth. Exit
# status 0 only when every part passed; the last line reads "load: ok" or
# "load: FAILED (...)".

lib <- normalizePath(Sys.getenv("TARVENIX_LIB", ".lib"), mustWork = FALSE)
.libPaths(c(lib, .libPaths()))
if (!requireNamespace("tarvenix", quietly = TRUE)) {
  stop("tarvenix is not installed in ", lib,
       "; run sh tools/install-package.sh ", lib, " first")
}
f <- getFromNamespace("tarvenix_cpp", "tarvenix")

rss_mb <- function() {
  line <- grep("^VmRSS:", readLines("/proc/self/status"), value = TRUE)
  as.numeric(gsub("[^0-9]", "", line)) / 1024
}
process_threads <- function() {
  line <- grep("^Threads:", readLines("/proc/self/status"), value = TRUE)
  as.integer(gsub("[^0-9]", "", line))
}
heap_mb <- function() {
  g <- gc()
  sum(g[, 2])  # Ncells and Vcells in use, MB
}
failed <- character()
check <- function(ok, what) {
  cat(sprintf("load: %s %s\n", if (ok) "ok  " else "FAIL", what))
  if (!ok) failed <<- c(failed, what)
}

# Forty rows, so that anything a call failed to free would be hundreds of
# bytes per call and show over 10,000 calls.
design <- cbind(1, sin(1:40), cos(1:40))
failing <- list(
  quote(f(1:3, 5, 1)),                        # not a matrix
  quote(f(design, "5", 1)),                   # count of the wrong type
  quote(f(design, 5, c(1, 2))),               # two thread counts
  quote(f(matrix(0, 0, 2), 5, 1)),            # empty design
  quote(f(cbind(1, 1:8, 1:8), 5, 1)),         # rank-deficient
  quote(f(cbind(1, c(0, 0, 0, 1, 0)), 5, 1)), # leverage 1
  quote(f(design, 5, -1)),                    # length error
  quote(f(design, 5, 0)),
  quote(f(design, 5, 1025))
)
one_call <- function(i) {
  if (i %% 10L == 0L) {
    e <- tryCatch({ eval(failing[[(i %/% 10L) %% length(failing) + 1L]]); NULL },
                  error = function(e) e)
    if (is.null(e)) stop("a failing call returned")
  } else {
    y <- f(design, 5, 1 + i %% 2L)
    if (length(y) != 5L) stop("wrong length")
  }
}

# --- 1. memory over 10,000 calls --------------------------------------------
# Every call stores R's generator state back, a fresh 2.5 kB vector, and if
# the garbage is left to R's own schedule its heap settles only after some
# 20,000 calls, growing resident memory by about 45 MB in steps (a loop of
# set.seed() and runif() alone does the same). Collecting every 200 calls
# keeps R's heap small, so that what is left to see is the routine's own
# memory. 5,000 calls warm up the thread pool, the lazy look-ups and the
# worker thread's malloc arena; the 10,000 after them are measured.
rss_bound <- as.numeric(Sys.getenv("TARVENIX_LOAD_RSS_MB", "5"))
heap_bound <- as.numeric(Sys.getenv("TARVENIX_LOAD_HEAP_MB", "1"))
calls <- function(n) {
  for (i in seq_len(n)) {
    one_call(i)
    if (i %% 200L == 0L) invisible(gc())
  }
}
set.seed(1)
invisible(gc())
rss_start <- rss_mb()
calls(5000)
heap0 <- heap_mb()
rss0 <- rss_mb()
started <- Sys.time()
calls(10000)
elapsed <- as.numeric(difftime(Sys.time(), started, units = "secs"))
heap1 <- heap_mb()
rss1 <- rss_mb()
cat(sprintf(paste("load: 10000 calls (1 in 10 failing) in %.1f s after 5000 warm-up calls;",
                  "VmRSS %.1f (start) -> %.1f -> %.1f MB, R heap %.2f -> %.2f MB\n"),
            elapsed, rss_start, rss0, rss1, heap0, heap1))
check(rss1 - rss0 <= rss_bound,
      sprintf("resident growth over 10,000 calls %.1f MB (bound %g MB)", rss1 - rss0, rss_bound))
check(heap1 - heap0 <= heap_bound,
      sprintf("R heap growth over 10,000 calls %.2f MB (bound %g MB)", heap1 - heap0, heap_bound))

# --- 2. forked workers ------------------------------------------------------
X <- cbind(1, sin(1:25), cos(1:25))
jobs <- lapply(1:100, function(i) list(seed = 1000L + i, nsim = 1L + i %% 17L,
                                       threads = 1L + i %% 3L))
run_job <- function(job) {
  set.seed(job$seed)
  y <- f(X, job$nsim, job$threads)
  list(y = y, seed = .Random.seed)
}
parent <- lapply(jobs, run_job)  # also starts the parent's thread pool
started <- Sys.time()
children <- parallel::mclapply(jobs, run_job, mc.cores = 4L)
cat(sprintf("load: 100 calls over 4 forked workers in %.1f s\n",
            as.numeric(difftime(Sys.time(), started, units = "secs"))))
check(identical(children, parent),
      "forked workers reproduce the parent's values and generator states")

# --- 3. thread counts interleaved -----------------------------------------
counts <- c(1L, 2L, 8L)
seeds <- 1:20
key <- function(t, s) paste(t, s)
reference <- list()
for (t in counts) for (s in seeds) {
  set.seed(s)
  reference[[key(t, s)]] <- list(y = f(X, 3L + s %% 12L, t), seed = .Random.seed)
}
threads_after_8 <- process_threads()
set.seed(99)
order <- expand.grid(t = counts, s = seeds, rep = 1:5)
order <- order[sample(nrow(order)), ]
mismatches <- 0L
for (r in seq_len(nrow(order))) {
  t <- order$t[r]
  s <- order$s[r]
  set.seed(s)
  y <- f(X, 3L + s %% 12L, t)
  ref <- reference[[key(t, s)]]
  if (!identical(y, ref$y) || !identical(.Random.seed, ref$seed)) mismatches <- mismatches + 1L
}
cat(sprintf("load: %d interleaved calls with 1, 2 and 8 threads (OMP_THREAD_LIMIT=%s, %d process threads after the 8-thread calls)\n",
            nrow(order), Sys.getenv("OMP_THREAD_LIMIT", "unset"), threads_after_8))
check(mismatches == 0L,
      sprintf("interleaved thread counts reproduce each count's own results (%d mismatches)", mismatches))

# --- 4. calls that R's allocator refuses --------------------------------------
old_cap <- mem.maxVSize()
invisible(mem.maxVSize(1024))
coerced <- matrix(seq_len(2e4 * 10), 2e4)  # integer: the routine copies it to double
heap0 <- heap_mb()
for (i in 1:20) {
  e <- tryCatch({ f(coerced, 2^31, 1); NULL }, error = function(e) e)
  if (is.null(e) || !grepl("vector memory|cannot allocate", conditionMessage(e))) {
    stop("expected R's allocation error")
  }
}
heap1 <- heap_mb()
invisible(mem.maxVSize(old_cap))
set.seed(5)
after <- f(X, 4, 1)
after_seed <- .Random.seed
set.seed(5)
healthy <- identical(after, reference[[key(1L, 5L)]]$y[1:4]) &&
  identical(after_seed, { runif(1); .Random.seed })
cat(sprintf("load: 20 refused allocations with a 1.6 MB integer design kept %.1f MB of R heap\n",
            heap1 - heap0))
check(healthy, "calls after refused allocations still reproduce and advance the generator")
check(heap1 - heap0 <= heap_bound,
      sprintf("R heap kept by refused allocations %.1f MB (bound %g MB)", heap1 - heap0, heap_bound))

if (length(failed)) {
  cat(sprintf("load: FAILED (%s)\n", paste(failed, collapse = "; ")))
  quit(status = 1)
}
cat("load: ok\n")
