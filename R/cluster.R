# Where the blocks of a run go (see run_blocks()): this session, the workers
# of a parallel cluster, or the futures of the current future plan.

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

# The backend's side of a block run, ready before R's generator is drawn
# from: `workers`, `run(plan, tick)` (the blocks' values in order and the
# teams that ran) and `close()`.
backend_session <- function(backend, cluster, design, engine, threads, call) {
  switch(backend,
         local = local_session(design, engine, call),
         cluster = cluster_session(cluster, design, engine, threads, call),
         future = future_session(design, engine, threads, call))
}

# A block run that stopped part way: the blocks not computed, the values of
# those that were (field `done`, by block), and how to finish the run.
# Field `reason` holds the first sentence, what happened, for callers that
# word the advice otherwise.
stop_missing_blocks <- function(reason, plan, done, values, teams, call) {
  missing <- unique(plan$blocks[!done])
  what <- sprintf("%s; block(s) %s of the run were not computed.",
                  without_final_period(reason), deparse_blocks(missing))
  stop_tarvenix("missing_blocks", paste(what, sprintf(paste(
      "With R's generator as it was before this call (it is left so), rerun",
      "them alone with blocks = %s and join them with c() to the blocks that",
      "were computed, which this error holds as `partial`."), deparse_blocks(missing))),
    call, missing = missing, done = done, values = values, teams = teams, reason = what)
}

without_final_period <- function(text) {
  if (endsWith(text, ".")) substr(text, 1L, nchar(text) - 1L) else text
}

# The cluster backend: the workers load the same tarvenix, accept the thread
# count and keep the design, then compute the blocks a round at a time, one
# block per worker in each round.
cluster_session <- function(cluster, design, engine, threads, call) {
  token <- call_token()
  prepare_workers(cluster, token, call)
  replies <- talk_to_workers(parallel::clusterCall(
    cluster, accept_run, token, design, engine, threads), call)
  check_in_step(replies, token, call)
  refused <- vapply(replies, function(reply) !is.null(reply$error), NA)
  if (any(refused)) stop_tarvenix("cluster", replies[[which(refused)[1L]]]$error, call)
  say_oversubscription(vapply(replies, `[[`, "", "host"),
                       vapply(replies, `[[`, 0L, "cores"), threads)
  list(workers = length(cluster), close = function() NULL,
       run = function(plan, tick) run_cluster_blocks(cluster, token, plan, tick, call))
}

run_cluster_blocks <- function(cluster, token, plan, tick, call) {
  count <- length(plan$blocks)
  values <- vector("list", count)
  done <- rep(FALSE, count)
  teams <- integer(0)
  rounds <- split(seq_len(count), ceiling(seq_len(count) / length(cluster)))
  for (round in rounds) {
    jobs <- lapply(round, function(i) {
      list(token = token, uniform = plan$uniform, first = plan$firsts[i],
           size = plan$sizes[i], threads = plan$threads)
    })
    replies <- tryCatch({
      replies <- talk_to_workers(parallel::clusterApply(
        cluster[seq_along(round)], jobs, run_worker_block), call)
      check_in_step(replies, token, call)
      failed <- vapply(replies, function(reply) !is.null(reply$error), NA)
      if (any(failed)) stop_tarvenix("cluster", replies[[which(failed)[1L]]]$error, call)
      replies
    }, error = function(e) {
      stop_missing_blocks(conditionMessage(e), plan, done, values, teams, call)
    })
    values[round] <- lapply(replies, `[[`, "values")
    done[round] <- TRUE
    teams <- range(teams, vapply(replies, `[[`, 0L, "team"))
    if (!is.null(tick)) tick(amount = length(round))
  }
  list(values = values, teams = as.integer(unique(teams)))
}

# What a worker keeps of the run in progress: its token, design and engine.
worker_run <- new.env(parent = emptyenv())

# Runs on a worker: checks the thread count against its own OpenMP runtime
# and keeps the design for the blocks to come (only the latest run's); tells
# its machine and the cores there.
# Failures are returned, tagged like the replies, rather than raised.
accept_run <- function(token, design, engine, threads) {
  reply <- tryCatch({
    granted <- predictable_team(threads)
    if (!is.null(granted$reason)) {
      stop(worker_refusal(threads, granted, "cluster"), call. = FALSE)
    }
    assign("current", list(token = token, design = design, engine = engine),
           envir = worker_run)
    list(host = Sys.info()[["nodename"]], cores = cores_available())
  }, error = function(e) list(error = conditionMessage(e)))
  c(list(token = token), reply)
}

# Workers whose threads together outnumber their machine's cores share the
# cores and run no faster than fewer threads would; one message for the run
# says so, with the figures of each such machine (`hosts` and `cores` by
# worker).
say_oversubscription <- function(hosts, cores, threads) {
  workers <- table(hosts)
  cores <- cores[match(names(workers), hosts)]
  crowded <- as.vector(workers) * threads > cores
  if (!any(crowded)) return(invisible(FALSE))
  figures <- sprintf("%d %s x %d %s each on %s, which has %d %s available",
                     as.vector(workers)[crowded],
                     ifelse(as.vector(workers)[crowded] == 1L, "worker", "workers"),
                     threads, if (threads == 1L) "thread" else "threads",
                     names(workers)[crowded], cores[crowded],
                     ifelse(cores[crowded] == 1L, "core", "cores"))
  message(structure(class = c("tarvenix_oversubscription_message", "message", "condition"),
                    list(message = paste0(
                      "tarvenix: ", paste(figures, collapse = "; "), ": the threads ",
                      "share the cores, so the run takes no less time than with fewer ",
                      "workers or threads (the values depend on neither).\n"),
                      call = NULL, workers = as.vector(workers)[crowded],
                      threads = as.integer(threads), cores = cores[crowded],
                      hosts = names(workers)[crowded])))
  invisible(TRUE)
}

# A worker's refusal of a thread count its OpenMP runtime would not grant
# (`granted` as predictable_team() gives it), naming the machine and process.
worker_refusal <- function(threads, granted, kind) {
  sprintf("threads = %d %s on %s worker %s (pid %d); ask for at most %d %s.", threads,
          granted$reason, kind, Sys.info()[["nodename"]], Sys.getpid(), granted$team,
          if (granted$team == 1L) "thread" else "threads")
}

# Runs on a worker: one block of the run it accepted.
run_worker_block <- function(job) {
  reply <- tryCatch({
    current <- get0("current", envir = worker_run)
    if (!identical(current$token, job$token)) {
      stop("the worker no longer holds this run's design (was it restarted?).",
           call. = FALSE)
    }
    run_one_block(current$engine, current$design, job$uniform, job$first, job$size,
                  job$threads)
  }, error = function(e) list(error = conditionMessage(e)))
  c(list(token = job$token), reply)
}

# The future backend: the blocks in as many futures as the plan has workers
# (contiguous groups), each sent with the library this session loaded
# tarvenix from. A future that fails is launched once more; blocks still
# missing then are reported with those that were computed.
future_session <- function(design, engine, threads, call) {
  workers <- future::nbrOfWorkers()
  list(workers = if (is.finite(workers)) as.integer(workers) else NA_integer_,
       close = function() NULL,
       run = function(plan, tick) {
         run_future_blocks(plan, design, engine, threads, workers, tick, call)
       })
}

run_future_blocks <- function(plan, design, engine, threads, workers, tick, call) {
  count <- length(plan$blocks)
  values <- vector("list", count)
  done <- rep(FALSE, count)
  teams <- integer(0)
  if (count == 0L) return(list(values = values, teams = teams))
  groups <- split(seq_len(count), ceiling(seq_len(count) * min(count, workers) / count))
  relayed <- isTRUE(attr(tick, "relayed"))
  launch <- function(rows) {
    job <- list(run = run_future_group, design = design, engine = engine,
                threads = threads, uniform = plan$uniform, firsts = plan$firsts[rows],
                sizes = plan$sizes[rows],
                tick = if (relayed) tick)
    future::future(quote({
      # The job is unserialized, and tarvenix loaded, only once the library
      # this session loaded it from is on the worker's library path.
      if (!isNamespaceLoaded("tarvenix")) .libPaths(unique(c(library, .libPaths())))
      job <- unserialize(payload)
      job$run(job)
    }), substitute = FALSE, packages = character(0), seed = FALSE,
    globals = list(library = package_library(), payload = serialize(job, NULL)),
    # Schedulers take the label as a job name: no spaces.
    label = sprintf("tarvenix_blocks_%.0f-%.0f", plan$blocks[min(rows)],
                    plan$blocks[max(rows)]))
  }
  # Launching can fail as well as resolving: a cluster plan sends the future
  # to its worker at once, and a dead worker's connection fails there.
  futures <- lapply(groups, function(rows) tryCatch(launch(rows), error = identity))
  reasons <- character(0)
  for (g in seq_along(groups)) {
    result <- futures[[g]]
    if (!inherits(result, "error")) result <- tryCatch(future::value(result), error = identity)
    if (inherits(result, "error")) {
      result <- tryCatch(future::value(launch(groups[[g]])), error = identity)
    }
    if (inherits(result, "error")) {
      reasons <- c(reasons, conditionMessage(result))
      next
    }
    if (!is.null(result$refused)) stop_tarvenix("cluster", result$refused, call)
    rows <- groups[[g]]
    values[rows] <- result$values
    done[rows] <- TRUE
    teams <- range(teams, result$teams)
    if (!is.null(tick) && !relayed) tick(amount = length(rows))
  }
  if (length(reasons)) {
    stop_missing_blocks(sprintf("a future failed twice (%s)", strtrim(reasons[1L], 120L)),
                        plan, done, values, teams, call)
  }
  list(values = values, teams = as.integer(unique(teams)))
}

# Runs in a future: a group of blocks, each ticking the progress when it is
# done. A thread count the worker's OpenMP runtime would not grant is
# returned as a refusal, which a second try would not change.
run_future_group <- function(job) {
  granted <- predictable_team(job$threads)
  if (!is.null(granted$reason)) {
    return(list(refused = worker_refusal(job$threads, granted, "future")))
  }
  values <- vector("list", length(job$sizes))
  teams <- integer(0)
  for (i in seq_along(job$sizes)) {
    block <- run_one_block(job$engine, job$design, job$uniform, job$firsts[i], job$sizes[i],
                           job$threads)
    values[[i]] <- block$values
    teams <- range(teams, block$team)
    if (!is.null(job$tick)) job$tick()
  }
  list(values = values, teams = teams)
}
