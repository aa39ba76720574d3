# Run by tools/check-slurm.sh with a Slurm node up: the same seeded run
# through future.batchtools on Slurm with 1 and 3 jobs must give the values
# of the local run in blocks and of the local run in chunks with the default
# threads. Exits with status 1 otherwise.
.libPaths(c(Sys.getenv("TARVENIX_LIB", ".lib"), .libPaths()))
library(tarvenix)

design <- cbind(1, matrix(((1:800) * 7919) %% 997 / 997, 200, 4))
nsim <- 20000
block_size <- 2500
run <- function(cluster = NULL) {
  set.seed(2026)
  simulate_max_rstudent(design, nsim, threads = 1, block_size = block_size,
                        cluster = cluster)
}
local <- run()
set.seed(2026)
chunked <- simulate_max_rstudent(design, nsim, chunk_size = 3000)
if (!identical(as.numeric(chunked), as.numeric(local))) {
  cat("the local run in chunks differs from the local run in blocks\n")
  quit(status = 1)
}
# The closed scan and the outlier report run several local tests, each
# through the same pipeline, on designs of their data's making.
set.seed(7)
x <- 1:30
y <- 1 + x + stats::rnorm(30)
y[c(5, 30)] <- y[c(5, 30)] + c(9, -12)
planted <- stats::lm(y ~ x)
procedures <- function(cluster = NULL) {
  set.seed(2027)
  scan <- outlier_scan(planted, nsim = 300, threads = 1, block_size = 100, cluster = cluster,
                       progress = FALSE)
  report <- outlier_report(planted, nsim = 199, nsim_local = 99, nsamp = 100, threads = 1,
                           block_size = 100, cluster = cluster, progress = FALSE)
  # R's generator after the run, which decides the next seeded call's values.
  list(scan = as.data.frame(scan), report = as.data.frame(report), after = stats::runif(1))
}
local_procedures <- procedures()
template <- system.file("templates", "slurm.tmpl", package = "future.batchtools")
failed <- FALSE
for (jobs in c(1L, 3L)) {
  future::plan(future.batchtools::batchtools_slurm, template = template, workers = jobs)
  started <- Sys.time()
  remote <- tryCatch(run("future"), error = function(e) e)
  took <- as.numeric(difftime(Sys.time(), started, units = "secs"))
  same <- !inherits(remote, "error") && identical(as.numeric(remote), as.numeric(local)) &&
    identical(attr(remote, "blocks"), attr(local, "blocks"))
  cat(sprintf("%d Slurm job(s), %d blocks of %d: %s (%.1f s)\n", jobs,
              length(attr(local, "blocks")), block_size,
              if (same) "identical to the local runs" else "DIFFERENT", took))
  if (inherits(remote, "error")) cat("  error:", conditionMessage(remote), "\n")
  failed <- failed || !same
  if (jobs == 3L) {
    remote <- tryCatch(procedures("future"), error = function(e) e)
    same <- !inherits(remote, "error") && identical(remote, local_procedures)
    cat(sprintf("%d Slurm jobs, closed scan and outlier report: %s\n", jobs,
                if (same) "identical to the local runs" else "DIFFERENT"))
    if (inherits(remote, "error")) cat("  error:", conditionMessage(remote), "\n")
    failed <- failed || !same
  }
}
future::plan(future::sequential)
quit(status = as.integer(failed))
