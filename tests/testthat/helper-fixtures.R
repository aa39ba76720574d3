# Small shared fixtures for the tests of the call entry, the design checks and
# the seed derivation.

tx_sim <- function(X, nsim, n_threads) tarvenix:::tarvenix_cpp(X, nsim, n_threads)

# Full rank, n = 10, p = 3, no observation with leverage near 1.
tx_design <- cbind(1, 1:10, c(3, 1, 4, 1, 5, 9, 2, 6, 5, 3))

# The condition a call signals, or NULL when it succeeds.
tx_condition <- function(expr) tryCatch({ expr; NULL }, error = function(e) e)

# Whether calls run real teams. A build without OpenMP (or a thread limit of
# one) serves a request for two threads with one member, so the second
# replicate then comes from the first stream instead of the second. Asked once,
# leaving R's generator as it was.
tx_runs_teams <- local({
  answer <- NULL
  function() {
    if (is.null(answer)) {
      answer <<- tarvenix:::with_saved_seed({
        set.seed(1)
        two <- tx_sim(tx_design, 2, 2L)
        set.seed(1)
        one <- tx_sim(tx_design, 2, 1L)
        !identical(two, one)
      })
    }
    answer
  }
})

# Size of the team a request for k threads is granted; OMP_THREAD_LIMIT is the
# only reduction in force here (CI sets it to 2).
tx_granted_team <- function(k) {
  if (!tx_runs_teams()) return(1L)
  limit <- suppressWarnings(as.integer(Sys.getenv("OMP_THREAD_LIMIT")))
  if (is.na(limit) || limit < 1L) k else min(k, limit)
}

# The cores this process may use, read as the parallel package reads them
# (the CPUs of its affinity mask; every core where it cannot tell), within
# the cgroup CPU quota: the default thread count when nothing lowers it.
tx_machine_cores <- function() {
  cores <- length(parallel::mcaffinity())
  if (cores == 0L) cores <- parallel::detectCores()
  quota <- tarvenix:::cgroup_cpu_quota()$value
  as.integer(min(cores, quota, 1024L, na.rm = TRUE))
}

# Runs `code` in a fresh Rscript (see run_tarvenix_child()), so a crash, hang
# or process-wide setting cannot touch the test session. Returns the exit
# status and the output lines.
tx_run_child <- function(code, env = character(), timeout = 60) {
  run <- run_tarvenix_child(code, env = env, timeout = timeout)
  list(status = as.integer(run$status),
       output = strsplit(run$log, "\n", fixed = TRUE)[[1]])
}

# Value printed by a child as a line "<tag> <value>".
tx_child_value <- function(result, tag) {
  line <- grep(paste0("^", tag, " "), result$output, value = TRUE)
  if (length(line) != 1L) return(NA_character_)
  trimws(sub(paste0("^", tag, " "), "", line))
}

# Child-process lines that build a small OpenMP C routine from `c_source`
# (lines of C) and load it, so a test can act as another package's OpenMP
# code. Plain C builds far faster than an Rcpp function. Without a working
# toolchain the child saves "no compiler" and quits; the test then skips.
tx_openmp_probe_lines <- function(c_source) {
  c(
    "probe <- file.path(tempdir(), 'probe')",
    "dir.create(probe)",
    "setwd(probe)",
    sprintf("writeLines(%s, 'probe.c')",
            paste(deparse(c("#include <omp.h>", "#include <Rinternals.h>", c_source)),
                  collapse = "")),
    "writeLines(c('PKG_CFLAGS = $(SHLIB_OPENMP_CFLAGS)',",
    "  'PKG_LIBS = $(SHLIB_OPENMP_CFLAGS)'), 'Makevars')",
    "built <- system2(file.path(R.home('bin'), 'R'), c('CMD', 'SHLIB', 'probe.c'),",
    "                 stdout = FALSE, stderr = FALSE) == 0",
    "if (!built) { save_result('no compiler'); quit(save = 'no') }",
    "dyn.load(file.path(probe, paste0('probe', .Platform$dynlib.ext)))"
  )
}

# Stops a cluster whose workers may have been killed, and closes every
# worker's connection, which stopCluster() leaves open for a dead worker.
close_cluster <- function(cluster) {
  try(parallel::stopCluster(cluster), silent = TRUE)
  for (node in cluster) try(close(node$con), silent = TRUE)
}

# Keeps a cluster of more than two workers on two CPUs, so that no test
# computes on more than two cores at once: each worker pins itself to the
# first two CPUs this process may use. FALSE when the system cannot pin.
pin_workers_to_two_cpus <- function(cluster) {
  if (!nzchar(Sys.which("taskset"))) return(FALSE)
  allowed <- grep("^Cpus_allowed_list:", readLines("/proc/self/status"), value = TRUE)
  if (length(allowed) != 1L) return(FALSE)
  first <- as.integer(regmatches(allowed, gregexpr("[0-9]+", allowed))[[1L]][1L])
  cpus <- paste(first, first + 1L, sep = ",")
  pinned <- parallel::clusterCall(cluster, function(cpus) {
    system2("taskset", c("-p", "-c", cpus, Sys.getpid()), stdout = FALSE,
            stderr = FALSE) == 0L
  }, cpus)
  all(unlist(pinned))
}

# Makes a cluster's worker quit while it computes its second block of a run,
# as a node that dies would.
quit_at_second_block <- function(worker) {
  parallel::clusterCall(worker, function(library) {
    .libPaths(library)
    requireNamespace("tarvenix")
    assign("blocks_seen", 0, envir = globalenv())
    trace("run_one_block", where = asNamespace("tarvenix"), print = FALSE, tracer = quote({
      assign("blocks_seen", blocks_seen + 1, envir = globalenv())
      if (blocks_seen == 2) quit(save = "no")
    }))
    NULL
  }, .libPaths())
  invisible(worker)
}
