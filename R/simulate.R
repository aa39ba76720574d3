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
#'   by default [tarvenix_threads()]. It changes the speed, never the
#'   sample (see Reproducibility). The OpenMP runtime is asked which team it
#'   will start: a value above its thread limit (`OMP_THREAD_LIMIT`, as the
#'   runtime read it when the process started) is lowered to it, and a call
#'   that the runtime would not run in parallel (`OMP_MAX_ACTIVE_LEVELS` set
#'   to 0, or a call from inside a parallel region of other OpenMP code) uses
#'   1 thread, each time with a warning.
#' @param chunk_size About how many replicates each call of the engine
#'   computes in a run in chunks, a whole number from 1 to 4294967295: it is
#'   rounded to whole stream blocks (see Reproducibility). It sets how often
#'   the progress bar moves and R looks for an interrupt, never the sample.
#'   Not used by a run in blocks.
#' @param progress Show a progress bar? Not shown for a run of a single
#'   chunk or no block. A run in blocks reports each block through
#'   \pkg{progressr} when it is installed (with its handlers, also from the
#'   workers of a future), otherwise with a text bar on the standard error.
#'   It does not change the sample.
#' @param cluster `NULL` to run in this R session, a cluster made by the
#'   \pkg{parallel} package (for example [parallel::makePSOCKcluster()]),
#'   or the string `"future"` to send the blocks through the current
#'   [future::plan()]. See Clusters.
#' @param block_size Number of replicates per block of a run in blocks, a
#'   whole number from 1 to 4294967295; by default 100000 for a run on a
#'   cluster. Giving it (or `blocks`) runs a local call in blocks as well, so
#'   that it gives the values of any cluster run. See Clusters.
#' @param blocks The blocks to compute, by number (1 to
#'   `ceiling(nsim / block_size)`), to compute part of a run: the pieces of a
#'   run made with the same seed join with [c()][c.max_rstudent_sim] into the
#'   sample of the whole run. By default all of them.
#'
#' @section Reproducibility:
#' A run makes one uniform draw from R's generator, which seeds it: the
#' replicates are cut into stream blocks of a size that depends on the design
#' alone (attribute `stream_block`), and each stream block draws its normal
#' variates from its own Mersenne-Twister stream, seeded from that draw and
#' the block's number. [set.seed()] therefore fixes the sample given the
#' design and `nsim`: the thread count, `chunk_size`, `block_size`, the
#' cluster and its number of workers, whether a progress bar is shown and the
#' number of cores change none of its values. A run advances R's generator by
#' one uniform draw (none when it fails).
#'
#' Another machine gives the same sample for the same seed, with or without
#' OpenMP (a build without it runs one thread, with the same values), up to
#' differences in the last digits when R uses another BLAS or LAPACK library
#' (the QR factorisation of the design goes through them; the products of
#' every replicate are the package's own, summed in the order of R's
#' reference BLAS).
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
#' The seed of a run is a 32-bit number made from R's draw; the stream
#' blocks of one run never share a stream. Two runs whose draws give the same
#' seed (about one pair in \eqn{2^{32}}{2^32}) repeat each other's sample.
#'
#' @section Clusters:
#' A run on a cluster, or one given `block_size` or `blocks`, is cut into
#' blocks of `block_size` replicates (100000 by default; the last block of
#' the run may be shorter), numbered from 1 for `blocks =`. A block holds
#' the same replicates, with the same values, as the run in chunks from the
#' same seed, so the sample is the same in this session, on a cluster of any
#' number of workers, through any future plan, whatever the order in which
#' the blocks finish. The kind of R's generator is left as it was, in this
#' session and on the workers, and so is the workers' random state.
#'
#' With a \pkg{parallel} cluster, each worker computes one block at a time;
#' when the blocks are fewer than the workers, they are cut into pieces so
#' that every worker works. When the workers on one machine run more threads
#' together (workers times `threads`) than it has cores available, a message
#' of class `"tarvenix_oversubscription_message"` says so once per run, with
#' those figures: the threads then share the cores and the run is no faster.
#' With `cluster = "future"`, the blocks go through the current
#' [future::plan()] (for example `plan(multisession)`, `plan(cluster)` or a
#' scheduler's plan from \pkg{future.batchtools}), in as many futures as the
#' plan has workers, each taking a contiguous group of blocks; a future that
#' fails is launched once more. A run that still misses blocks stops with an
#' error of class `"tarvenix_missing_blocks_error"` naming them (field
#' `missing`) and holding the blocks computed as a sample (field
#' `partial`); R's generator is then left as it was before the call, so that
#' the same call with `blocks = ` the missing ones computes them, and
#' [c()][c.max_rstudent_sim] joins the two. A run can likewise be split by
#' hand, `blocks = ` a range of block numbers per machine or array job, with
#' the same seed everywhere.
#'
#' Before the run, the library from which this session loaded tarvenix
#' (also when it was loaded with `library(tarvenix, lib.loc = ...)`) and then
#' the library paths of this session are put in front of each cluster
#' worker's, so that a worker loads the same installed tarvenix; a worker
#' that cannot load it, runs a copy from another library it can see this one
#' beside, or loads another version, is reported as an error, and so is a
#' `threads` larger than the team a worker's OpenMP runtime would start. A
#' future gets the same library in front of its worker's library paths.
#' These checks, and the design's, come before R's generator is drawn from,
#' and any failure or interrupt puts it back as it was. Interrupting a
#' cluster run in this session leaves the workers busy, and their results
#' unread: the next call with that cluster waits for them, recognises them
#' as stale and stops with an error asking to stop the cluster and make it
#' anew.
#'
#' @return A numeric vector of length `nsim` (the replicates of the blocks
#'   asked for) with class `"max_rstudent_sim"` and the attributes `n` and
#'   `p` (rows and columns of the design), `nsim`, `threads`, `chunk_size`
#'   (`NA` for a run in blocks), `workers` (the number of cluster or future
#'   workers, 0 for a local run), `block_size` (`NA` for a run in chunks),
#'   `fingerprint` (of the design matrix), and for a run in blocks `blocks`
#'   (the block numbers held) and `run_nsim` (the whole run's `nsim`);
#'   always `origin` (the draw that seeds the run), `stream_block` (the
#'   replicates per stream block) and `stream_scheme` (how the streams are
#'   made; samples of earlier versions, which lack it, are refused by
#'   [c()][c.max_rstudent_sim]). Methods: [print()][print.max_rstudent_sim],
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
#' # The same seed gives the same sample, with any thread count.
#' set.seed(1)
#' identical(as.numeric(sim),
#'           as.numeric(simulate_max_rstudent(fit, nsim = 2000, threads = 1)))
#'
#' # A design matrix works as well.
#' X <- cbind(1, poly(1:30, 2))
#' summary(simulate_max_rstudent(X, nsim = 1000))
#'
#' # A run in blocks gives the same values here and on any cluster.
#' set.seed(1)
#' sim_blocks <- simulate_max_rstudent(fit, nsim = 2000, threads = 1, block_size = 500)
#' \donttest{
#' cl <- parallel::makePSOCKcluster(2)
#' set.seed(1)
#' sim_cl <- simulate_max_rstudent(fit, nsim = 2000, threads = 1, cluster = cl,
#'                                 block_size = 500)
#' parallel::stopCluster(cl)
#' identical(as.numeric(sim_cl), as.numeric(sim_blocks))
#' }
#' @export
simulate_max_rstudent <- function(x, ...) UseMethod("simulate_max_rstudent")

#' @rdname simulate_max_rstudent
#' @param ... No further arguments are taken; unknown ones are refused.
#' @export
simulate_max_rstudent.default <- function(x, nsim = 10000, threads = tarvenix_threads(),
                                          chunk_size = 10000, progress = interactive(),
                                          cluster = NULL, block_size = NULL,
                                          blocks = NULL, ...) {
  keep_random_state_on_failure()
  call <- generic_call("simulate_max_rstudent")
  check_no_extra_arguments(..., call = call)
  simulate_design(design_matrix(x, call), nsim, threads, chunk_size, progress, cluster,
                  call, block_size, blocks)
}

#' @rdname simulate_max_rstudent
#' @export
simulate_max_rstudent.lm <- function(x, nsim = 10000, threads = tarvenix_threads(),
                                     chunk_size = 10000, progress = interactive(),
                                     cluster = NULL, block_size = NULL, blocks = NULL,
                                     ...) {
  keep_random_state_on_failure()
  call <- generic_call("simulate_max_rstudent")
  check_no_extra_arguments(..., call = call)
  simulate_design(checked_fit_design(x, call, "x"), nsim, threads, chunk_size, progress,
                  cluster, call, block_size, blocks)
}

# Everything after the design: argument checks, then a run in chunks (local,
# without block_size or blocks) or in blocks (see run_blocks()).
simulate_design <- function(X, nsim, threads, chunk_size, progress, cluster, call,
                            block_size = NULL, blocks = NULL) {
  simulate_checked(X, checked_run(nsim, threads, chunk_size, progress, cluster, call,
                                  block_size = block_size, blocks = blocks), call)
}

# The sample of simulate_max_rstudent() for the design X with the checked
# arguments `run` (see checked_run()), through the replicate pipeline.
simulate_checked <- function(X, run, call) {
  prepared <- prepare_design(X)
  procedure <- replicate_procedure(statistic_engine, list(X = prepared$X))
  record <- tryCatch(run_replicates(procedure, run, call),
                     tarvenix_missing_blocks_error = function(e) {
                       e$partial <- max_rstudent_sample(e$partial, prepared, run$nsim)
                       stop(e)
                     })
  max_rstudent_sample(record, prepared, run$nsim)
}

# The engine of the single statistic: replicates first + 1 .. first + n of
# the run seeded by `uniform`.
statistic_engine <- function(design, uniform, first, n, threads) {
  engine_statistic(design$X, uniform, first, n, threads)
}

# A sample of the single statistic from a run's record (see
# run_replicates()): the values with what c() and a test need to know of
# them: the origin of the run's streams (its uniform), the replicates per
# stream block and the scheme of the streams; for a run in blocks, the run's
# nsim and the blocks held.
max_rstudent_sample <- function(record, prepared, nsim) {
  in_blocks <- !is.null(record$blocks)
  values <- record$values
  attributes(values) <- c(
    list(n = prepared$n, p = prepared$p,
         nsim = if (in_blocks) as.numeric(length(values)) else nsim,
         threads = as.integer(record$threads), chunk_size = record$chunk_size,
         workers = record$workers, block_size = record$block_size),
    if (in_blocks) list(blocks = record$blocks, run_nsim = record$run_nsim),
    stream_record(record),
    list(fingerprint = prepared$fingerprint, class = "max_rstudent_sim"))
  values
}

# The OpenMP runtime would start a smaller team than asked for (thread limit,
# nesting): the request is lowered here where it is seen, with a warning, so
# that the recorded count is the team that runs. No value depends on it.
cap_threads <- function(threads) {
  granted <- predictable_team(threads)
  if (!is.null(granted$reason)) {
    warning(sprintf("threads = %d %s; using %d %s.", threads, granted$reason,
                    granted$team, if (granted$team == 1L) "thread" else "threads"),
            call. = FALSE)
  }
  granted$team
}

# The thread count to record: the smallest team that ran. The runtime's
# dynamic adjustment (OMP_DYNAMIC) may start smaller teams than asked for on
# a busy machine, which changes the speed but no value.
team_that_ran <- function(threads, teams, where = "this session") {
  if (is.null(teams) || all(teams >= threads)) return(threads)
  as.integer(min(teams))
}

# ---------------------------------------------------------------------------
# R's random state: kept as it was around a draw, or put back when a call
# fails.

# Called first thing by an exported function that may draw random numbers:
# if that function then fails (an error or an interrupt), R's random state is
# put back exactly as it was found, including no .Random.seed at all in a
# session that had none. A successful call keeps its draws.
keep_random_state_on_failure <- function(frame = parent.frame()) {
  env <- globalenv()
  had_seed <- exists(".Random.seed", envir = env, inherits = FALSE)
  seed <- if (had_seed) get(".Random.seed", envir = env, inherits = FALSE)
  failed <- new.env()  # a sentinel no function returns
  restore <- function(value) {
    if (!identical(value, failed)) return(invisible())
    if (had_seed) {
      assign(".Random.seed", seed, envir = env)
    } else if (exists(".Random.seed", envir = env, inherits = FALSE)) {
      rm(".Random.seed", envir = env)
    }
  }
  # returnValue() gives its default when the function exits by an error.
  do.call(on.exit, list(as.call(list(restore, call("returnValue", failed))), add = TRUE),
          envir = frame)
  invisible()
}

# Evaluates expr and puts R's random state back as it was before (including
# the kind of generator, which .Random.seed encodes).
with_saved_seed <- function(expr) {
  saved <- save_random_state()
  on.exit(restore_random_state(saved))
  expr
}

# R's random state, absent included.
save_random_state <- function() {
  env <- globalenv()
  if (!exists(".Random.seed", envir = env, inherits = FALSE)) return(NULL)
  get(".Random.seed", envir = env, inherits = FALSE)
}

restore_random_state <- function(saved) {
  env <- globalenv()
  if (!is.null(saved)) {
    assign(".Random.seed", saved, envir = env)
  } else if (exists(".Random.seed", envir = env, inherits = FALSE)) {
    rm(".Random.seed", envir = env)
  }
}
