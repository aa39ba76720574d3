# Scale-out over a parallel cluster: contiguous shares, one per worker, each
# simulated in chunks from the worker's own L'Ecuyer-CMRG stream.

run_on_cluster <- function(cluster, X, nsim, threads, chunk_size, call) {
  # The workers would report a bad design once each; check it here, without
  # leaving a trace in this session's random state.
  with_saved_seed(call_engine(X, 0, 1L, call))
  prepare_workers(cluster, call)
  workers <- length(cluster)
  shares <- split_replicates(nsim, workers)
  streams <- worker_streams(workers)
  jobs <- lapply(seq_len(workers), function(i) {
    list(X = X, nsim = shares[i], threads = threads, chunk_size = chunk_size,
         seed = streams[[i]])
  })
  values <- unlist(parallel::clusterApply(cluster, jobs, run_share),
                   use.names = FALSE)
  if (length(values) != nsim) {
    signal_error(sprintf("the workers returned %.0f replicates instead of %.0f.",
                         length(values), nsim), call)
  }
  values
}

# Contiguous shares in worker order; the first nsim %% workers workers take
# one replicate more.
split_replicates <- function(nsim, workers) {
  shares <- rep(nsim %/% workers, workers)
  extra <- nsim %% workers
  shares[seq_len(extra)] <- shares[seq_len(extra)] + 1
  shares
}

# One L'Ecuyer-CMRG seed per worker, derived from a single uniform draw of
# this session's generator, so set.seed() here fixes every worker's stream.
worker_streams <- function(workers) {
  start <- floor(stats::runif(1L) * .Machine$integer.max)
  with_saved_seed({
    set.seed(start, kind = "L'Ecuyer-CMRG")
    seed <- get(".Random.seed", envir = globalenv(), inherits = FALSE)
    streams <- vector("list", workers)
    for (i in seq_len(workers)) {
      streams[[i]] <- seed
      seed <- parallel::nextRNGStream(seed)
    }
    streams
  })
}

# Evaluates expr and puts R's random state back as it was before (including
# the kind of generator, which .Random.seed encodes).
with_saved_seed <- function(expr) {
  env <- globalenv()
  had_seed <- exists(".Random.seed", envir = env, inherits = FALSE)
  if (had_seed) saved <- get(".Random.seed", envir = env, inherits = FALSE)
  on.exit({
    if (had_seed) {
      assign(".Random.seed", saved, envir = env)
    } else if (exists(".Random.seed", envir = env, inherits = FALSE)) {
      rm(".Random.seed", envir = env)
    }
  })
  expr
}

# Puts this session's library paths in front of each worker's so that the
# workers load the same installed package, then checks that they did.
prepare_workers <- function(cluster, call) {
  setup <- function(lib_paths) {
    .libPaths(unique(c(lib_paths, .libPaths())))
    if (!requireNamespace("tarvenix", quietly = TRUE)) return(NA_character_)
    as.character(getNamespaceVersion("tarvenix"))
  }
  # Sent without the package's namespace, which the workers may not find yet.
  environment(setup) <- baseenv()
  versions <- unlist(parallel::clusterCall(cluster, setup, .libPaths()))
  here <- as.character(getNamespaceVersion("tarvenix"))
  if (anyNA(versions)) {
    signal_error(sprintf(paste(
      "tarvenix cannot be loaded on cluster worker(s) %s; install it there",
      "or make one of these library paths reachable: %s."),
      paste(which(is.na(versions)), collapse = ", "),
      paste(.libPaths(), collapse = ", ")), call)
  }
  if (any(versions != here)) {
    signal_error(sprintf(
      "cluster worker(s) %s load tarvenix %s, but this session runs %s.",
      paste(which(versions != here), collapse = ", "),
      paste(unique(versions[versions != here]), collapse = ", "), here), call)
  }
  invisible(versions)
}

# Runs on a worker: its share from its own stream, leaving the worker's random
# state as it found it.
run_share <- function(job) {
  limit <- omp_thread_limit()
  if (!is.na(limit) && job$threads > limit) {
    stop(sprintf(paste(
      "threads = %d is above OMP_THREAD_LIMIT = %d on cluster worker %s",
      "(pid %d); ask for at most %d threads."),
      job$threads, limit, Sys.info()[["nodename"]], Sys.getpid(), limit),
      call. = FALSE)
  }
  with_saved_seed({
    assign(".Random.seed", job$seed, envir = globalenv())
    run_chunks(job$X, job$nsim, job$threads, job$chunk_size, progress = FALSE,
               call = NULL)
  })
}
