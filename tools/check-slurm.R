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
}
future::plan(future::sequential)
quit(status = as.integer(failed))
