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
#' The result is never larger than the environment variable
#' `OMP_THREAD_LIMIT` when that is set, because the OpenMP runtime would
#' start a smaller team than asked for, and the simulated sample depends on
#' the size of the team that actually runs.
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
  if (!is_whole_number(threads, 1, max_threads)) {
    stop(sprintf("%s must be a whole number from 1 to %d, not %s.",
                 source, max_threads, describe_value(threads)),
         call. = FALSE)
  }
  limit <- omp_thread_limit()
  as.integer(min(threads, limit, na.rm = TRUE))
}

# OMP_THREAD_LIMIT as the OpenMP runtime reads it: a positive whole number,
# anything else is ignored (NA).
omp_thread_limit <- function() {
  value <- Sys.getenv("OMP_THREAD_LIMIT")
  if (!grepl("^[[:space:]]*[0-9]+[[:space:]]*$", value)) return(NA_integer_)
  limit <- as.numeric(value)
  if (limit < 1) return(NA_integer_)
  as.integer(min(limit, .Machine$integer.max))
}
