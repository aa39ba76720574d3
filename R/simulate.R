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
#'   n rows and p columns of full column rank, or a model fitted by [lm()]. For
#'   a fit, its model matrix is used: without the columns of aliased
#'   coefficients, with the rows of a weighted fit scaled by the square roots
#'   of the weights and without its zero-weight rows (the fit is ordinary least
#'   squares on that design, so the null law is the same). At least p + 2 rows
#'   are needed: each studentized residual estimates the error variance from
#'   the other n - 1 observations, which leaves n - p - 1 degrees of freedom.
#' @param nsim Number of replicates, a whole number from 0 to 4294967295.
#' @param threads Number of OpenMP threads, a whole number from 1 to 1024;
#'   by default [tarvenix_threads()]. The sample depends on it (see
#'   Reproducibility). Values above the environment variable
#'   `OMP_THREAD_LIMIT` are lowered to it with a warning, so that the recorded
#'   number is the one used. Leave `OMP_DYNAMIC` unset or false: when true,
#'   the OpenMP runtime may start fewer threads on a busy machine and the
#'   sample then follows the team actually started.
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
#' R checks for a user interrupt (Ctrl-C or Esc) after every chunk, so a run
#' stops within one chunk of the request and leaves the session usable; the
#' replicates of an interrupted run are discarded. Memory for the result
#' (8 bytes per replicate) is taken at the start.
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
#' Before the run, the library paths of this session are put in front of each
#' worker's, so that a worker loads the same installed tarvenix; a worker that
#' cannot load it, or loads another version, is reported as an error. Workers
#' check `threads` against their own `OMP_THREAD_LIMIT`. No progress bar is
#' shown for a cluster run, and interrupting one leaves the workers busy, so
#' that the cluster should then be stopped and made anew.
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
simulate_max_rstudent <- function(x, nsim = 10000, threads = tarvenix_threads(),
                                  chunk_size = 10000, progress = interactive(),
                                  cluster = NULL) {
  call <- sys.call()
  X <- design_matrix(x, call)
  simulate_design(X, nsim, threads, chunk_size, progress, cluster, call)
}

# Everything after the design: argument checks, then a local or cluster run.
simulate_design <- function(X, nsim, threads, chunk_size, progress, cluster, call) {
  nsim <- check_whole_number(nsim, "nsim", 0, max_count, call)
  threads <- check_whole_number(threads, "threads", 1, max_threads, call)
  chunk_size <- check_whole_number(chunk_size, "chunk_size", 1, max_count, call)
  check_flag(progress, "progress", call)
  check_cluster(cluster, call)
  X <- equilibrate_columns(X)
  if (is.null(cluster)) {
    threads <- cap_threads(threads)
    values <- run_chunks(X, nsim, threads, chunk_size, progress, call)
    workers <- 0L
  } else {
    values <- run_on_cluster(cluster, X, nsim, threads, chunk_size, call)
    workers <- length(cluster)
  }
  structure(values, n = nrow(X), p = ncol(X), nsim = nsim,
            threads = as.integer(threads), chunk_size = chunk_size,
            workers = workers, class = "max_rstudent_sim")
}

# The OpenMP runtime would start a smaller team than asked for, and the sample
# depends on the team size, so the request is lowered here where it is seen.
cap_threads <- function(threads) {
  limit <- omp_thread_limit()
  if (!is.na(limit) && threads > limit) {
    warning(sprintf("threads = %d is above OMP_THREAD_LIMIT = %d; using %d %s.",
                    threads, limit, limit, if (limit == 1L) "thread" else "threads"),
            call. = FALSE)
    threads <- limit
  }
  threads
}

# Replicates in chunks of `chunk_size`, one engine call per chunk (one call
# when nsim is 0, so that the design is still checked).
run_chunks <- function(X, nsim, threads, chunk_size, progress, call) {
  if (nsim <= chunk_size) return(call_engine(X, nsim, threads, call))
  values <- numeric(nsim)
  bar <- NULL
  if (progress) {
    bar <- utils::txtProgressBar(min = 0, max = nsim, style = 3)
    on.exit(close(bar))
  }
  done <- 0
  while (done < nsim) {
    size <- min(chunk_size, nsim - done)
    values[done + seq_len(size)] <- call_engine(X, size, threads, call)
    done <- done + size
    if (!is.null(bar)) utils::setTxtProgressBar(bar, done)
    # The engine never looks for interrupts, and a loop of a few .Call()s may
    # not either; Sys.sleep() acts on a pending Ctrl-C.
    Sys.sleep(0)
  }
  values
}

# The engine's design errors, with a hint on what to do; its own message is
# kept at the end.
call_engine <- function(X, nsim, threads, call) {
  tryCatch(tarvenix_cpp(X, nsim, threads), error = function(e) {
    message <- conditionMessage(e)
    hint <- if (grepl("rank-deficient", message, fixed = TRUE)) {
      paste("the design is not of full column rank: some columns are linear",
            "combinations of others, so the fit is not unique. Drop or combine",
            "the collinear columns.")
    } else if (grepl("leverage", message, fixed = TRUE)) {
      paste("an observation of the design has leverage 1 (for instance a column",
            "that is nonzero in one row only): its residual is always 0 and its",
            "studentized residual is undefined. Drop that row or column.")
    }
    if (is.null(hint)) stop(e)
    stop(structure(class = c("tarvenix_design_error", "error", "condition"),
                   list(message = paste0(hint, "\n(", message, ")"), call = call)))
  })
}
