#' Simulate the null distribution of the largest studentized residual
#'
#' Draws `nsim` Monte-Carlo replicates of \eqn{\max_i |t_i|}{max_i |t_i|}, the largest
#' absolute externally studentized residual of a least-squares fit of
#' independent standard normal responses on the design `x`. The null law of
#' this statistic does not depend on the coefficients or the error variance,
#' only on the design, so the sample serves as the reference distribution of
#' an outlier test (see [outlier_test()]).
#'
#' @param x A numeric (or integer or logical) design matrix with finite values,
#'   n rows and p columns of full column rank, or a least-squares fit: a model
#'   fitted by [lm()] or [aov()], or by [glm()] with the Gaussian family and
#'   identity link. For a fit, its model matrix is used: without the columns
#'   of aliased coefficients, with the rows of a weighted fit scaled by the
#'   square roots of the weights and without its zero-weight rows and the rows
#'   dropped for missing values (the fit is ordinary least squares on that
#'   design, so the null law is the same). A fit made with `model = FALSE`
#'   gives the design rebuilt from its own QR decomposition, not from the data
#'   as they are now. At least p + 2 rows are needed: each studentized
#'   residual estimates the error variance from the other n - 1 observations,
#'   which leaves n - p - 1 degrees of freedom. The law does not depend on
#'   the scale of the columns; columns whose norms differ by more than a
#'   factor of about 1000 are scaled by powers of two before the design's
#'   rank is checked, so that a column of large numbers beside a 0/1 column
#'   does not pass for collinear.
#' @param nsim Number of replicates, a whole number from 0 to 4294967295.
#' @param threads Number of OpenMP threads, a whole number from 1 to 1024;
#'   by default [tarvenix_threads()]. The sample depends on it (see
#'   Reproducibility). The OpenMP runtime is asked which team it will start:
#'   a value above its thread limit (`OMP_THREAD_LIMIT`, as the runtime read
#'   it when the process started) is lowered to it, and a call that the
#'   runtime would not run in parallel (`OMP_MAX_ACTIVE_LEVELS` set to 0, or a
#'   call from inside a parallel region of other OpenMP code) uses 1 thread,
#'   each time with a warning, so that the recorded number is the one used.
#'   Leave `OMP_DYNAMIC` unset or false: when true, the OpenMP runtime may
#'   start fewer threads on a busy machine; the sample then follows the teams
#'   that ran, a warning says so and the smallest team is recorded.
#' @param chunk_size Number of replicates per call of the engine, a whole
#'   number from 1 to 4294967295. The sample depends on it; keep the default
#'   to reproduce results obtained with the default.
#' @param progress Show a text progress bar? Only shown when the run takes
#'   more than one chunk and no cluster is used. It does not change the
#'   sample.
#' @param cluster `NULL` to run in this R session, or a cluster made by the
#'   \pkg{parallel} package (for example [parallel::makePSOCKcluster()]),
#'   whose workers then share the replicates. See Clusters.
#'
#' @section Reproducibility:
#' Each thread draws normal variates from its own Mersenne-Twister stream,
#' seeded from R's random number generator, so [set.seed()] fixes the sample,
#' given the design and:
#' * `threads`: thread k computes a fixed block of each chunk from its own
#'   stream, so another thread count gives another (equally valid) sample. The
#'   default, [tarvenix_threads()], is the same on every machine for this
#'   reason.
#' * `chunk_size`: the replicates are simulated in chunks of `chunk_size`
#'   (10000 by default; the last chunk may be smaller), one call of the engine
#'   per chunk, and each call takes `threads` seeds from R's generator. A run
#'   therefore advances R's generator by `threads` uniform draws per chunk
#'   (one chunk when `nsim` is 0, which still checks the design).
#' * `cluster`: the number of workers (see Clusters).
#'
#' Whether a progress bar is shown does not change the sample, nor does the
#' number of cores. Another machine gives the same sample for the same seed
#' and thread count, up to differences in the last digits when R uses another
#' BLAS or LAPACK library (the QR factorisation of the design goes through
#' them; the products of every replicate are the package's own, summed in the
#' order of R's reference BLAS), provided the package was built with OpenMP: a
#' build without
#' it runs a single thread whatever `threads` says, and so draws other
#' samples.
#'
#' @section Long runs:
#' A user interrupt (Ctrl-C or Esc) is noticed while a chunk runs, every few
#' hundredths of a second, and between chunks: the run stops within about a
#' tenth of a second of work and leaves the session usable, with R's random
#' state as it was before the call; the replicates of an interrupted run are
#' discarded. Memory for the result (8 bytes per replicate) is taken at the
#' start; when it or the threads' work buffers cannot be had, the error (class
#' `tarvenix_memory_error`) says how much was asked for and what to lower.
#'
#' The design is factorised once per run: the engine keeps the last design it
#' prepared (up to 128 MiB of it) and reuses it for the next chunk, or the next
#' call, on the same design matrix. Calls whose work per thread is small
#' (n * p * replicates below 2e6) run the threads' blocks one after another on
#' R's thread, with the same values, rather than waking threads that would
#' wait for each other longer than they work.
#'
#' Each chunk seeds each thread's stream with a 32-bit number drawn from R's
#' generator, one of about \eqn{2^{32}}{2^32} values. When two chunks draw the
#' same seed for the same thread, that thread repeats its whole block of
#' replicates (`chunk_size / threads` of them) in the second chunk. With
#' \eqn{m}{m} = `ceiling(nsim / chunk_size)` chunks (all workers' chunks
#' together on a cluster), the expected number of repeated blocks is about
#' \eqn{threads \cdot m(m-1)/2 / 2^{32}}{threads * m * (m - 1) / 2 / 2^32}
#' (the birthday bound): negligible up to `nsim = 1e8` with the defaults
#' (about 0.02), but about 2.3 repeated blocks of 5,000 replicates at
#' `nsim = 1e9`. The count falls with the square of the number of chunks, so
#' very long runs should use a larger `chunk_size`: `chunk_size = 1e6` makes
#' it about 0.0002 at `nsim = 1e9`, at the price of fewer progress updates and
#' interrupt checks.
#'
#' @section Clusters:
#' With `cluster`, the replicates are split into contiguous shares, one per
#' worker and in worker order, the first `nsim %% length(cluster)` workers
#' taking one replicate more. Each worker simulates its share in chunks of
#' `chunk_size` on `threads` threads, drawing its seeds from its own
#' L'Ecuyer-CMRG stream: R's generator in this session makes exactly one
#' uniform draw, which seeds (through [set.seed()] with
#' `kind = "L'Ecuyer-CMRG"`) the stream of the first worker, and
#' [parallel::nextRNGStream()] gives each next worker's stream. The result is
#' thus reproducible with [set.seed()] for a given number of workers,
#' `threads` and `chunk_size`, wherever the workers run; it has the same law
#' as a local run, but not the same values. The kind of R's generator is left
#' as it was, in this session and on the workers, and so is the workers'
#' random state.
#'
#' Before the run, the library from which this session loaded tarvenix
#' (also when it was loaded with `library(tarvenix, lib.loc = ...)`) and then
#' the library paths of this session are put in front of each worker's, so
#' that a worker loads the same installed tarvenix; a worker that cannot load
#' it, runs a copy from another library it can see this one beside, or loads
#' another version, is reported as an error. Workers check `threads` against
#' the team their own OpenMP runtime would start. No progress bar is shown for
#' a cluster run. Interrupting one in this session leaves the workers busy,
#' and their results unread: the next call with that cluster waits for them,
#' recognises them as stale and stops with an error asking to stop the
#' cluster and make it anew.
#'
#' @return A numeric vector of length `nsim` with class `"max_rstudent_sim"`
#'   and the attributes `n` and `p` (rows and columns of the design), `nsim`,
#'   `threads`, `chunk_size` and `workers` (the number of cluster workers, 0
#'   for a local run). Methods: [print()][print.max_rstudent_sim],
#'   [summary()][summary.max_rstudent_sim],
#'   [quantile()][quantile.max_rstudent_sim] and
#'   [plot()][plot.max_rstudent_sim]. Subsetting with `[` or [as.numeric()]
#'   gives the plain values.
#'
#' @seealso [outlier_test()] for the test built on this sample.
#' @examples
#' fit <- lm(dist ~ speed, data = cars)
#' set.seed(1)
#' sim <- simulate_max_rstudent(fit, nsim = 2000, threads = 2)
#' sim
#' summary(sim)
#' quantile(sim, c(0.95, 0.99))
#' plot(sim)
#'
#' # The same seed and thread count give the same sample.
#' set.seed(1)
#' identical(sim, simulate_max_rstudent(fit, nsim = 2000, threads = 2))
#'
#' # A design matrix works as well.
#' X <- cbind(1, poly(1:30, 2))
#' summary(simulate_max_rstudent(X, nsim = 1000))
#'
#' \donttest{
#' # Replicates shared by the workers of a cluster.
#' cl <- parallel::makePSOCKcluster(2)
#' set.seed(1)
#' sim_cl <- simulate_max_rstudent(fit, nsim = 2000, threads = 1, cluster = cl)
#' parallel::stopCluster(cl)
#' summary(sim_cl)
#' }
#' @export
simulate_max_rstudent <- function(x, ...) UseMethod("simulate_max_rstudent")

#' @rdname simulate_max_rstudent
#' @param ... No further arguments are taken; unknown ones are refused.
#' @export
simulate_max_rstudent.default <- function(x, nsim = 10000, threads = tarvenix_threads(),
                                          chunk_size = 10000, progress = interactive(),
                                          cluster = NULL, ...) {
  keep_random_state_on_failure()
  call <- generic_call("simulate_max_rstudent")
  check_no_extra_arguments(..., call = call)
  simulate_design(design_matrix(x, call), nsim, threads, chunk_size, progress, cluster,
                  call)
}

#' @rdname simulate_max_rstudent
#' @export
simulate_max_rstudent.lm <- function(x, nsim = 10000, threads = tarvenix_threads(),
                                     chunk_size = 10000, progress = interactive(),
                                     cluster = NULL, ...) {
  keep_random_state_on_failure()
  call <- generic_call("simulate_max_rstudent")
  check_no_extra_arguments(..., call = call)
  simulate_design(checked_fit_design(x, call, "x"), nsim, threads, chunk_size, progress,
                  cluster, call)
}

# Everything after the design: argument checks, then a local or cluster run.
simulate_design <- function(X, nsim, threads, chunk_size, progress, cluster, call) {
  simulate_checked(X, checked_run(nsim, threads, chunk_size, progress, cluster, call), call)
}

# The arguments of a run, checked once per call, as a list that procedures
# running several simulations (a test, the steps of a scan) pass on to
# simulate_checked(). `least_nsim` is 1 where a p-value needs a replicate.
checked_run <- function(nsim, threads, chunk_size, progress, cluster, call, least_nsim = 0) {
  list(nsim = check_whole_number(nsim, "nsim", least_nsim, max_count, call),
       threads = check_whole_number(threads, "threads", 1, max_threads, call),
       chunk_size = check_whole_number(chunk_size, "chunk_size", 1, max_count, call),
       progress = check_flag(progress, "progress", call),
       cluster = check_cluster(cluster, call))
}

# A local or cluster run of the checked arguments `run` (see checked_run()).
simulate_checked <- function(X, run, call) {
  nsim <- run$nsim
  threads <- run$threads
  chunk_size <- run$chunk_size
  progress <- run$progress
  cluster <- run$cluster
  X <- equilibrate_columns(X)
  if (is.null(cluster)) {
    threads <- cap_threads(threads)
    values <- run_chunks(X, nsim, threads, chunk_size, progress, call)
    threads <- team_that_ran(threads, attr(values, "teams"))
    workers <- 0L
  } else {
    values <- run_on_cluster(cluster, X, nsim, threads, chunk_size, call)
    threads <- team_that_ran(threads, attr(values, "teams"), "cluster workers")
    workers <- length(cluster)
  }
  attr(values, "teams") <- NULL
  structure(values, n = nrow(X), p = ncol(X), nsim = nsim,
            threads = as.integer(threads), chunk_size = chunk_size,
            workers = workers, class = "max_rstudent_sim")
}

# The OpenMP runtime would start a smaller team than asked for (thread limit,
# nesting), and the sample depends on the team size, so the request is lowered
# here where it is seen: the seeds drawn and the recorded count then match the
# team that runs.
cap_threads <- function(threads) {
  granted <- predictable_team(threads)
  if (!is.null(granted$reason)) {
    warning(sprintf("threads = %d %s; using %d %s.", threads, granted$reason,
                    granted$team, if (granted$team == 1L) "thread" else "threads"),
            call. = FALSE)
  }
  granted$team
}

# The thread count to record: the team that ran. The runtime's dynamic
# adjustment (OMP_DYNAMIC) may still have started smaller teams than asked
# for, chunk by chunk; the sample then follows those teams and cannot be
# reproduced, which the warning says.
team_that_ran <- function(threads, teams, where = "this session") {
  runtime <- openmp_runtime()
  # A build without OpenMP runs one thread whatever is asked (documented).
  if (!runtime$openmp || is.null(teams) || all(teams >= threads)) return(threads)
  cause <- if (runtime$dynamic) {
    paste("OMP_DYNAMIC is true, so the OpenMP runtime starts fewer threads on a",
          "busy machine; set OMP_DYNAMIC=false to make runs reproducible")
  } else {
    "the OpenMP runtime started fewer threads"
  }
  sizes <- sort(unique(teams))
  warning(sprintf("%s ran teams of %s %s instead of threads = %d (%s); recorded as %d.",
                  where, paste(sizes, collapse = " and "),
                  if (max(sizes) == 1L) "thread" else "threads",
                  threads, cause, min(sizes)),
          call. = FALSE)
  as.integer(min(sizes))
}

# Replicates in chunks of `chunk_size`, one engine call per chunk (one call
# when nsim is 0, so that the design is still checked). The sizes of the
# teams that ran are attached as attribute "teams" (smallest and largest).
# The engine keeps the design it prepared for the first chunk, so the others
# do not factorise it again; it notices an interrupt within a chunk, and R
# between chunks.
run_chunks <- function(X, nsim, threads, chunk_size, progress, call) {
  if (nsim <= chunk_size) {
    values <- call_engine(X, nsim, threads, call)
    return(structure(values, teams = last_team()))
  }
  values <- allocate_result(nsim, call)
  teams <- c(smallest = Inf, largest = -Inf)
  bar <- NULL
  if (progress) {
    bar <- utils::txtProgressBar(min = 0, max = nsim, style = 3)
    on.exit(close(bar))
  }
  done <- 0
  while (done < nsim) {
    size <- min(chunk_size, nsim - done)
    values[done + seq_len(size)] <- call_engine(X, size, threads, call)
    team <- last_team()
    teams <- c(min(teams[1L], team), max(teams[2L], team))
    done <- done + size
    if (!is.null(bar)) utils::setTxtProgressBar(bar, done)
    # A loop of short .Call()s may not look for interrupts itself;
    # Sys.sleep() acts on a pending Ctrl-C.
    Sys.sleep(0)
  }
  structure(values, teams = as.integer(unique(teams)))
}

# The zero-filled result of a run of many chunks, or the package's memory
# error when R cannot allocate it.
allocate_result <- function(nsim, call) {
  tryCatch(numeric(nsim), error = function(e) {
    if (!is_allocation_failure(conditionMessage(e))) stop(e)
    stop_tarvenix("memory", result_memory_message(nsim), call,
                  engine_message = conditionMessage(e))
  })
}

# R's own refusals to allocate a vector.
is_allocation_failure <- function(message) {
  grepl("cannot allocate vector of size|vector memory exhausted", message)
}

# What a run asked for when memory ran out, and what to lower: the same words
# for the result and for the threads' work buffers.
memory_message <- function(what, bytes, lower) {
  sprintf("not enough memory: %s need %s. %s", what,
          format(structure(bytes, class = "object_size"), units = "auto"), lower)
}

result_memory_message <- function(nsim) {
  memory_message(sprintf("the %s replicates of the result",
                         format(nsim, big.mark = ",", scientific = FALSE)),
                 8 * nsim, "Lower nsim, or raise the memory R may use.")
}

# One 32-bit seed per thread from R's generator, exactly as the engine draws
# them itself (R's runif() is unif_rand() here), for the engine routines that
# take their seeds from R.
draw_thread_seeds <- function(threads) trunc(stats::runif(threads) * 4294967295)

# Errors of the engine in the user's words. The engine's own text names its
# internal routine and stays in the condition, as `engine_message`, for those
# who look; errors the engine passes on from R or its libraries stay as they
# are.
call_engine <- function(X, nsim, threads, call) {
  tryCatch(tarvenix_cpp(X, nsim, threads), error = function(e) {
    engine_message <- conditionMessage(e)
    explained <- if (is_allocation_failure(engine_message)) {
      list(kind = "memory", message = result_memory_message(nsim))
    } else {
      explain_engine_error(engine_message)
    }
    if (is.null(explained)) stop(e)
    stop_tarvenix(explained$kind, explained$message, call,
                  engine_message = engine_message)
  })
}

# What an engine message means for the user, with what to do; NULL for a
# message that is not the engine's own.
explain_engine_error <- function(message) {
  if (!startsWith(message, "tarvenix_cpp: ")) return(NULL)
  if (grepl("rank-deficient", message, fixed = TRUE)) {
    return(list(kind = "design", message = paste(
      "the design is not of full column rank: some columns are linear",
      "combinations of others, so the fit is not unique. Drop or combine",
      "the collinear columns.")))
  }
  if (grepl("leverage", message, fixed = TRUE)) {
    return(list(kind = "design", message = leverage_one_hint))
  }
  refused <- regmatches(message, regexec(
    "cannot start a team of ([0-9]+) threads: .*\\(([^()]*)\\)\\.$", message))[[1L]]
  if (length(refused) == 3L) {
    return(list(kind = "thread", message = sprintf(paste(
      "cannot run %s threads: the system refused to create more threads (%s).",
      "Ask for fewer threads, or raise the limits on memory or processes."),
      refused[2L], refused[3L])))
  }
  buffers <- regmatches(message, regexec(
    "cannot allocate the work buffers of ([0-9]+) threads \\(([0-9]+) bytes each\\)",
    message))[[1L]]
  if (length(buffers) == 3L) {
    team <- as.numeric(buffers[2L])
    each <- as.numeric(buffers[3L])
    return(list(kind = "memory", message = memory_message(
      sprintf("the work buffers of %s threads (%s each)", buffers[2L],
              format(structure(each, class = "object_size"), units = "auto")),
      team * each, "Ask for fewer threads, or raise the memory limit.")))
  }
  list(kind = "engine",
       message = sub("^tarvenix_cpp: ", "the simulation engine failed: ", message))
}
