# The same seeded run (n = 200, p = 5, nsim = 1e6, the default block_size of
# 1e5, 1 thread per block) in blocks in this session, on PSOCK clusters of 1,
# 2 and 3 workers, through plan(sequential), plan(multisession, workers = 3),
# mirai (when future.mirai is installed) and Slurm (when run by
# tools/check-slurm.sh, which starts a one-node Slurm and passes this script):
# every sample must be identical to the local block run's. Times are set
# against the local 2-thread run in chunks (the default way of running).
#
#   Rscript bench/distributed-runs.R            # TARVENIX_LIB: the library (.lib)
#   sh tools/check-slurm.sh bench/distributed-runs.R
.libPaths(c(Sys.getenv("TARVENIX_LIB", ".lib"), .libPaths()))
suppressPackageStartupMessages(library(tarvenix))

design <- cbind(1, matrix(((1:800) * 7919) %% 997 / 997, 200, 4))
nsim <- 1e6
seed <- 2026

timed <- function(expr) {
  started <- proc.time()[["elapsed"]]
  value <- force(expr)
  list(value = value, seconds = proc.time()[["elapsed"]] - started)
}
run_blocks_through <- function(cluster = NULL) {
  set.seed(seed)
  simulate_max_rstudent(design, nsim, threads = 1, block_size = 1e5, cluster = cluster,
                        progress = FALSE)
}
with_plan <- function(...) {
  function() {
    future::plan(...)
    on.exit(future::plan(future::sequential))
    run_blocks_through("future")
  }
}
with_psock <- function(workers) {
  function() {
    cluster <- parallel::makePSOCKcluster(workers)
    on.exit(parallel::stopCluster(cluster))
    # Workers started, tarvenix loaded: the time is the run's.
    invisible(simulate_max_rstudent(design, 10, threads = 1, cluster = cluster))
    timed(run_blocks_through(cluster))
  }
}

set.seed(seed)
reference <- timed(simulate_max_rstudent(design, nsim, threads = 2, progress = FALSE))
local <- timed(run_blocks_through())

runs <- list(
  "PSOCK, 1 worker" = with_psock(1),
  "PSOCK, 2 workers" = with_psock(2),
  "PSOCK, 3 workers" = with_psock(3),
  "plan(sequential)" = function() timed(with_plan(future::sequential)()),
  "plan(multisession, workers = 3)" = function() {
    timed(with_plan(future::multisession, workers = 3)())
  })
if (requireNamespace("future.mirai", quietly = TRUE)) {
  runs[["plan(future.mirai::mirai_multisession, workers = 3)"]] <- function() {
    timed(with_plan(future.mirai::mirai_multisession, workers = 3)())
  }
}
if (nzchar(Sys.getenv("SLURM_CONF")) && requireNamespace("future.batchtools", quietly = TRUE)) {
  template <- system.file("templates", "slurm.tmpl", package = "future.batchtools")
  for (jobs in c(1L, 3L)) {
    runs[[sprintf("plan(batchtools_slurm, workers = %d)", jobs)]] <- local({
      jobs <- jobs
      function() {
        timed(with_plan(future.batchtools::batchtools_slurm, template = template,
                        workers = jobs)())
      }
    })
  }
}

rows <- list(
  data.frame(run = "local, 2 threads, chunks (reference)", seconds = reference$seconds,
             identical = NA, stringsAsFactors = FALSE),
  data.frame(run = "local, blocks", seconds = local$seconds, identical = TRUE,
             stringsAsFactors = FALSE))
for (name in names(runs)) {
  result <- runs[[name]]()
  rows[[length(rows) + 1L]] <- data.frame(
    run = name, seconds = result$seconds,
    identical = identical(as.numeric(result$value), as.numeric(local$value)) &&
      identical(attr(result$value, "blocks"), attr(local$value, "blocks")),
    stringsAsFactors = FALSE)
}
table <- do.call(rbind, rows)
table$relative <- table$seconds / reference$seconds
cat(sprintf("n = %d, p = %d, nsim = %.0f, block_size = 1e5 (%d blocks), 1 thread per block;",
            nrow(design), ncol(design), nsim, length(attr(local$value, "blocks"))),
    "\nmachine:", parallel::detectCores(), "cores\n\n")
print(format(table, digits = 3), row.names = FALSE)
if (!requireNamespace("future.mirai", quietly = TRUE)) {
  cat("\nmirai: future.mirai is not installed, so no mirai row.\n")
}
if (!all(table$identical, na.rm = TRUE)) {
  cat("\nSome runs differ from the local block run.\n")
  quit(status = 1)
}
