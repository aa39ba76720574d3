# Fixed cost of preparing the design: a run at 1200 x 600 with nsim = 400 in
# chunks of 400, 40 and 4 (one engine call per chunk), and the cost of one
# engine call (nsim = 1) on a design it has not seen, at 5000 x 50, against R's
# own qr() of the same matrices.
#
#   Rscript bench/prepare-once.R [library]
#
# BENCH_THREADS (default 2) is the team of the chunked runs, BENCH_CHUNKS the
# chunk sizes, BENCH_TIMES (default 30) the calls timed per figure. The calls
# at 5000 x 50 run on one thread, taking turns with qr() on the same matrix:
# each on a matrix of its own built before the timing starts (neither R's copy
# of a matrix nor its garbage collection is timed), and each after R copies
# the matrix with one element changed (both timed, as a user's loop pays
# them). Each figure is the median of the calls' elapsed times and, in
# brackets, their mean CPU time, which the machine's other work inflates less.
args <- commandArgs(trailingOnly = TRUE)
if (length(args) >= 1L) .libPaths(c(args[1L], .libPaths()))
library(tarvenix)
threads <- as.integer(Sys.getenv("BENCH_THREADS", "2"))
chunks <- as.numeric(strsplit(Sys.getenv("BENCH_CHUNKS", "400,40,4"), ",")[[1]])
times <- as.integer(Sys.getenv("BENCH_TIMES", "30"))
cat(sprintf("load average at start: %s\n",
            paste(readLines("/proc/loadavg", warn = FALSE), collapse = " ")))

set.seed(1)
X <- cbind(1, matrix(rnorm(1200 * 599), 1200))
for (chunk in chunks) {
  # A design of its own for each case, so that each run pays for one
  # factorisation (the engine keeps the last design it prepared).
  X[1, 2] <- X[1, 2] + 1e-9
  set.seed(2)
  time <- system.time(simulate_max_rstudent(X, nsim = 400, threads = threads,
                                            chunk_size = chunk, progress = FALSE))
  cat(sprintf("1200 x 600, nsim = 400, chunk_size = %4g, threads = %d: %6.2f s\n",
              chunk, threads, time[["elapsed"]]))
}

# Elapsed (ms) and CPU time (ms) of one evaluation of `call(matrix)`.
timed <- function(call, matrix) {
  cpu <- proc.time()
  start <- Sys.time()
  call(matrix)
  elapsed <- as.numeric(Sys.time() - start, units = "secs")
  cpu <- proc.time() - cpu
  1000 * c(elapsed = elapsed, cpu = cpu[["user.self"]] + cpu[["sys.self"]])
}
summarise <- function(timings) {
  sprintf("%.2f ms (%.2f)", stats::median(timings["elapsed", ]), mean(timings["cpu", ]))
}

set.seed(3)
Z <- cbind(1, matrix(rnorm(5000 * 49), 5000))
designs <- lapply(seq_len(times), function(i) {
  M <- Z
  M[1, 2] <- M[1, 2] + i * 1e-3
  M
})
engine <- function(M) tarvenix:::tarvenix_cpp(M, 1, 1L)
copied <- function(call) {
  function(M) {
    M <- Z
    M[1, 2] <- M[1, 2] + stats::runif(1) * 1e-3
    call(M)
  }
}
invisible(engine(Z))  # loads the routine, starts the team, probes LAPACK
invisible(qr(Z))
invisible(gc())
calls <- list(engine = engine, qr = qr, copy_engine = copied(engine), copy_qr = copied(qr))
timings <- lapply(calls, function(call) matrix(0, 2, times, dimnames = list(c("elapsed", "cpu"), NULL)))
for (i in seq_len(times)) {
  for (name in names(calls)) timings[[name]][, i] <- timed(calls[[name]], designs[[i]])
}
again <- vapply(seq_len(times), function(i) timed(engine, designs[[times]]), c(0, 0))
rownames(again) <- c("elapsed", "cpu")
cat(sprintf(paste("5000 x 50 on 1 thread [median elapsed of %d calls (mean CPU)]:\n",
                  " engine call (nsim = 1) on a new design %s, on the same design again %s;",
                  "qr() %s\n",
                  " with R's copy of the matrix: engine call %s; qr() %s\n"),
            times, summarise(timings$engine), summarise(again), summarise(timings$qr),
            summarise(timings$copy_engine), summarise(timings$copy_qr)))
cat(sprintf("load average at end: %s\n",
            paste(readLines("/proc/loadavg", warn = FALSE), collapse = " ")))
