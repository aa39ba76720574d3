# Largest thread count the engine accepts; the same on every machine.
max_threads <- 1024L

#' Number of threads used by default
#'
#' Returns the number of OpenMP threads that [simulate_max_rstudent()] and
#' [outlier_test()] use when `threads` is not given.
#'
#' The default is looked up in this order:
#' 1. the option `tarvenix.threads`, e.g. `options(tarvenix.threads = 4)`;
#' 2. the environment variable `TARVENIX_THREADS`;
#' 3. otherwise 2.
#'
#' The result is never larger than the team the OpenMP runtime would start
#' from this R session, because the simulated sample depends on the size of
#' the team that actually runs: it is at most the runtime's thread limit
#' (`OMP_THREAD_LIMIT` as the runtime read it when the process started), and
#' 1 when the runtime allows no parallel team here (`OMP_MAX_ACTIVE_LEVELS`
#' set to 0, or a call from inside a parallel region of other OpenMP code).
#'
#' The default does not depend on the number of cores on purpose: each thread
#' draws from its own random stream, so the sample drawn after a given
#' [set.seed()] depends on the number of threads. A fixed default makes a
#' seeded script give the same numbers on a laptop and on a large server.
#' Ask for more threads explicitly, or set the option or environment variable,
#' when speed matters more than reproducing results obtained with the default.
#'
#' @return A single integer from 1 to 1024.
#' @seealso [simulate_max_rstudent()] for the reproducibility rules.
#' @examples
#' tarvenix_threads()
#' old <- options(tarvenix.threads = 1)
#' tarvenix_threads()
#' options(old)
#' @export
tarvenix_threads <- function() {
  threads <- getOption("tarvenix.threads")
  source <- "option tarvenix.threads"
  if (is.null(threads)) {
    variable <- Sys.getenv("TARVENIX_THREADS")
    if (nzchar(variable)) {
      threads <- suppressWarnings(as.numeric(variable))
      if (is.na(threads)) threads <- variable
      source <- "environment variable TARVENIX_THREADS"
    } else {
      threads <- 2L
    }
  }
  check_whole_number(threads, source, 1, max_threads, call = NULL)
  as.integer(predictable_team(threads)$team)
}

# The OpenMP runtime's own view from R's thread, asked of the runtime rather
# than read from environment variables, which it reads once, when the process
# starts, and with its own rules (OMP_THREAD_LIMIT = "+1" means 1): a list of
# openmp (built with OpenMP), thread_limit, max_active_levels, active_level,
# dynamic, last_team (size of the team of the last engine call) and
# fresh_master (teams start from a new thread, the process possibly being a
# forked copy of one that used OpenMP).
openmp_runtime <- function() as.list(tarvenix_openmp_state())

# The team the runtime will start when asked for `threads`, and why it is
# smaller (NULL when it is not). Only the runtime's dynamic adjustment can
# shrink it further, which is known after the run.
predictable_team <- function(threads, runtime = openmp_runtime()) {
  if (!runtime$openmp) return(list(team = threads, reason = NULL))
  if (runtime$active_level >= runtime$max_active_levels) {
    reason <- if (runtime$active_level > 0L) {
      sprintf(paste("cannot run in parallel inside an active OpenMP parallel",
                    "region (the OpenMP runtime allows %d active %s)"),
              runtime$max_active_levels,
              if (runtime$max_active_levels == 1L) "level" else "levels")
    } else {
      paste("cannot run in parallel: the OpenMP runtime allows no active",
            "parallel region (OMP_MAX_ACTIVE_LEVELS = 0)")
    }
    return(list(team = 1L, reason = if (threads > 1) reason))
  }
  if (threads > runtime$thread_limit) {
    return(list(team = runtime$thread_limit,
                reason = sprintf("is above OMP_THREAD_LIMIT = %d",
                                 runtime$thread_limit)))
  }
  list(team = threads, reason = NULL)
}

# Size of the team that ran the last engine call.
last_team <- function() openmp_runtime()$last_team
