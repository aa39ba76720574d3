# Scale-out over a parallel cluster: contiguous shares, one per worker, each
# simulated in chunks from the worker's own L'Ecuyer-CMRG stream.

run_on_cluster <- function(cluster, X, nsim, threads, chunk_size, call) {
  # The workers would report a bad design once each; check it here, without
  # leaving a trace in this session's random state.
  with_saved_seed(call_engine(X, 0, 1L, call))
  token <- call_token()
  prepare_workers(cluster, token, call)
  workers <- length(cluster)
  shares <- split_replicates(nsim, workers)
  streams <- worker_streams(workers)
  jobs <- lapply(seq_len(workers), function(i) {
    list(token = token, X = X, nsim = shares[i], threads = threads,
         chunk_size = chunk_size, seed = streams[[i]])
  })
  replies <- talk_to_workers(parallel::clusterApply(cluster, jobs, run_share), call)
  check_in_step(replies, token, call)
  failed <- vapply(replies, function(reply) !is.null(reply$error), NA)
  if (any(failed)) stop_tarvenix("cluster", replies[[which(failed)[1L]]]$error, call)
  values <- unlist(lapply(replies, `[[`, "values"), use.names = FALSE)
  if (length(values) != nsim) {
    stop_tarvenix("cluster", sprintf("the workers returned %.0f replicates instead of %.0f.",
                         length(values), nsim), call)
  }
  structure(values, teams = unlist(lapply(replies, `[[`, "teams")))
}

# A tag for the messages of one call. A call interrupted in this session (and
# not on the workers) leaves its replies unread on the cluster's connections;
# they would be read as the next call's. Every reply carries the tag of its
# call, so that such a reply is recognised rather than taken for data. Made
# without R's generator, whose state belongs to the user.
call_token <- local({
  calls <- 0
  function() {
    calls <<- calls + 1
    sprintf("tarvenix %d %s %.0f", Sys.getpid(),
            format(Sys.time(), "%Y%m%d%H%M%OS6"), calls)
  }
})

# The unread replies of an interrupted call cannot be skipped through the
# cluster interface, which reads one reply per request, and a reply cut by
# the interrupt would leave the connection unreadable anyway, so a cluster out
# of step is refused.
check_in_step <- function(replies, token, call) {
  stale <- !vapply(replies, function(reply) {
    is.list(reply) && identical(reply$token, token)
  }, NA)
  if (any(stale)) {
    stop_tarvenix("cluster", sprintf(paste(
      "cluster worker(s) %s answered with the results of an earlier call that",
      "was interrupted, so the cluster is out of step with this session; stop",
      "it with parallel::stopCluster() and make a new one."),
      paste(which(stale), collapse = ", ")), call)
  }
}

# The functions sent to the workers return their failures as values, so an
# error here comes from the connections themselves: a worker that died, or a
# reply that an interrupt of this session cut short, after which the rest of
# it is read as garbage. Either way the cluster cannot be used again.
talk_to_workers <- function(exchange, call) {
  tryCatch(exchange, error = function(e) {
    stop_tarvenix("cluster", sprintf(paste(
      "the connection to the cluster's workers failed (%s): a worker may have",
      "stopped, or an interrupted call left a reply cut short; stop the",
      "cluster with parallel::stopCluster() and make a new one."),
      strtrim(conditionMessage(e), 80L)), call)
  })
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

# The library from which this session loaded tarvenix, which need not be on
# .libPaths() (library(tarvenix, lib.loc = ...)).
package_library <- function() {
  normalizePath(dirname(getNamespaceInfo("tarvenix", "path")), mustWork = FALSE)
}

# Puts the library from which this session loaded tarvenix, then this
# session's library paths, in front of each worker's, so that the workers
# load the same installed package, then checks that they did.
prepare_workers <- function(cluster, token, call) {
  setup <- function(token, library, lib_paths) {
    .libPaths(unique(c(library, lib_paths, .libPaths())))
    loaded <- requireNamespace("tarvenix", quietly = TRUE)
    list(token = token,
         version = if (loaded) as.character(getNamespaceVersion("tarvenix")) else NA_character_,
         path = if (loaded) normalizePath(getNamespaceInfo("tarvenix", "path")) else NA_character_,
         sees_library = dir.exists(file.path(library, "tarvenix")))
  }
  # Sent without the package's namespace, which the workers may not find yet.
  environment(setup) <- baseenv()
  library <- package_library()
  replies <- talk_to_workers(parallel::clusterCall(cluster, setup, token, library,
                                                  .libPaths()), call)
  check_in_step(replies, token, call)
  versions <- vapply(replies, `[[`, "", "version")
  if (anyNA(versions)) {
    stop_tarvenix("cluster", sprintf(paste(
      "tarvenix cannot be loaded on cluster worker(s) %s; install it there, or",
      "make %s (the library from which this session loaded it) reachable from",
      "the workers."),
      paste(which(is.na(versions)), collapse = ", "), library), call)
  }
  here <- file.path(library, "tarvenix")
  # A worker that can see this session's library but runs another copy had
  # tarvenix loaded before; one that cannot see it (another machine) may run
  # its own copy of the same version.
  elsewhere <- vapply(replies, function(reply) {
    reply$sees_library && !identical(reply$path, here)
  }, NA)
  if (any(elsewhere)) {
    stop_tarvenix("cluster", sprintf(paste(
      "cluster worker(s) %s already run tarvenix from %s, not from %s, where",
      "this session loaded it; make the cluster anew."),
      paste(which(elsewhere), collapse = ", "),
      paste(unique(dirname(vapply(replies[elsewhere], `[[`, "", "path"))),
            collapse = ", "), library), call)
  }
  version <- as.character(getNamespaceVersion("tarvenix"))
  if (any(versions != version)) {
    stop_tarvenix("cluster", sprintf(
      "cluster worker(s) %s load tarvenix %s, but this session runs %s.",
      paste(which(versions != version), collapse = ", "),
      paste(unique(versions[versions != version]), collapse = ", "), version), call)
  }
  invisible(versions)
}

# Runs on a worker: its share from its own stream, leaving the worker's random
# state as it found it. Failures are returned, tagged like the values, rather
# than raised, so that every reply can be told apart from a stale one.
run_share <- function(job) {
  reply <- tryCatch({
    granted <- predictable_team(job$threads)
    if (!is.null(granted$reason)) {
      stop(sprintf("threads = %d %s on cluster worker %s (pid %d); ask for at most %d %s.",
                   job$threads, granted$reason, Sys.info()[["nodename"]],
                   Sys.getpid(), granted$team,
                   if (granted$team == 1L) "thread" else "threads"),
           call. = FALSE)
    }
    values <- with_saved_seed({
      assign(".Random.seed", job$seed, envir = globalenv())
      run_chunks(job$X, job$nsim, job$threads, job$chunk_size, progress = FALSE,
                 call = NULL)
    })
    list(values = as.numeric(values), teams = attr(values, "teams"))
  }, error = function(e) list(error = conditionMessage(e)))
  c(list(token = job$token), reply)
}
