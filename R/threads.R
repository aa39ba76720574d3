# Largest thread count the engine accepts; the same on every machine.
max_threads <- 1024L

#' Number of threads used by default
#'
#' Returns the number of OpenMP threads that [simulate_max_rstudent()],
#' [outlier_test()] and [outlier_scan()] use when `threads` is not given.
#'
#' The default is decided in this order:
#' 1. the option `tarvenix.threads`, e.g. `options(tarvenix.threads = 4)`;
#' 2. the environment variable `TARVENIX_THREADS`;
#' 3. otherwise the cores this process may use (those of its CPU affinity
#'    mask, else [parallel::detectCores()]), at most 2 when
#'    `_R_CHECK_LIMIT_CORES_` is set (as `R CMD check --as-cran` does),
#'    lowered by whichever of these limits the machine sets, the smallest
#'    winning:
#'    * `OMP_NUM_THREADS` (its first value when it lists one per level);
#'    * `OMP_THREAD_LIMIT`;
#'    * the scheduler's allocation: `SLURM_CPUS_PER_TASK` (Slurm),
#'      `PBS_NUM_PPN` or `NCPUS` (PBS/Torque), `NSLOTS` (SGE);
#'    * the CPU quota of the process's control group (cgroup v2 `cpu.max`,
#'      v1 `cpu.cfs_quota_us` over `cpu.cfs_period_us`, rounded up), as set by
#'      containers (`docker run --cpus`) and by systemd.
#'
#' A value that is not a whole number of at least 1 is ignored (an unlimited
#' quota too). The option and the variable are a user's own request, so they
#' are taken as they are, even above these limits.
#'
#' The result is never larger than the team the OpenMP runtime would start
#' from this R session: it is at most the runtime's thread limit
#' (`OMP_THREAD_LIMIT` as the runtime read it when the process started), and
#' 1 when the runtime allows no parallel team here (`OMP_MAX_ACTIVE_LEVELS`
#' set to 0, or a call from inside a parallel region of other OpenMP code).
#'
#' The package's functions leave the OpenMP settings of R's thread as they
#' found them: each run asks for its team by itself, so other OpenMP code in
#' the session (data.table's, a BLAS's) sees the same `omp_get_max_threads()`
#' before and after. Only the registered routine `tarvenix:::tarvenix_cpp()`,
#' the engine's bare entry, leaves the default team size of the calling thread
#' at the `n_threads` of its last call, as its contract says.
#'
#' The thread count changes no simulated value: the replicates draw from
#' streams by block of replicates, so a seeded script gives the same numbers
#' with 1 thread on a laptop and with 64 on a server. The default can
#' therefore use every core.
#'
#' @param verbose If `TRUE`, also prints each source of the decision, its
#'   value and the one that decided.
#' @return A single integer from 1 to 1024.
#' @seealso [simulate_max_rstudent()] for the reproducibility rules.
#' @examples
#' tarvenix_threads()
#' tarvenix_threads(verbose = TRUE)
#' old <- options(tarvenix.threads = 1)
#' tarvenix_threads()
#' options(old)
#' @export
tarvenix_threads <- function(verbose = FALSE) {
  request <- requested_threads()
  limits <- if (is.null(request$threads)) machine_thread_limits()
  threads <- if (is.null(request$threads)) {
    as.integer(min(default_threads(), limits$value, na.rm = TRUE))
  } else {
    request$threads
  }
  runtime <- openmp_runtime()
  granted <- predictable_team(threads, runtime)
  if (isTRUE(verbose)) {
    report_threads(request, limits, threads, runtime, granted)
  }
  as.integer(granted$team)
}

# The default when neither the option nor the variable asks for a count:
# the cores this process may use, at most 2 under R CMD check, which sets
# _R_CHECK_LIMIT_CORES_ to ask packages to use no more.
default_threads <- function() {
  cores <- usable_cores()
  if (check_limits_cores()) min(cores, 2L) else cores
}

check_limits_cores <- function() {
  value <- Sys.getenv("_R_CHECK_LIMIT_CORES_")
  nzchar(value) && !identical(tolower(value), "false")
}

# The CPUs of this process's affinity mask (Linux's Cpus_allowed_list, as
# taskset and schedulers set it), else every core the machine has; 1 when
# neither can be read.
usable_cores <- function(status = "/proc/self/status") {
  lines <- tryCatch(readLines(status, warn = FALSE), error = function(e) character())
  allowed <- sub("^Cpus_allowed_list:[[:space:]]*", "",
                 grep("^Cpus_allowed_list:", lines, value = TRUE))
  count <- if (length(allowed) == 1L) cpu_list_size(allowed) else NA_integer_
  if (is.na(count)) count <- parallel::detectCores(logical = TRUE)
  if (is.na(count) || count < 1L) 1L else min(as.integer(count), max_threads)
}

# The number of CPUs in a list such as "0-3,8,10-11"; NA when unreadable.
cpu_list_size <- function(text) {
  parts <- strsplit(strsplit(trimws(text), ",", fixed = TRUE)[[1]], "-", fixed = TRUE)
  ends <- lapply(parts, function(x) suppressWarnings(as.numeric(x)))
  ok <- length(ends) > 0L && all(vapply(ends, function(x) {
    length(x) %in% 1:2 && !anyNA(x) && x[length(x)] >= x[1L]
  }, NA))
  if (!ok) return(NA_integer_)
  as.integer(sum(vapply(ends, function(x) x[length(x)] - x[1L] + 1, 0)))
}

# The user's own request: the option, else the variable; threads is NULL
# when neither is set.
requested_threads <- function() {
  threads <- getOption("tarvenix.threads")
  source <- "option tarvenix.threads"
  if (is.null(threads)) {
    variable <- Sys.getenv("TARVENIX_THREADS")
    if (!nzchar(variable)) return(list(threads = NULL, source = NULL))
    threads <- suppressWarnings(as.numeric(variable))
    if (is.na(threads)) threads <- variable
    source <- "environment variable TARVENIX_THREADS"
  }
  check_whole_number(threads, source, 1, max_threads, call = NULL)
  list(threads = as.integer(threads), source = source)
}

# The limits the environment and the control group put on the default: one
# row per source, value NA where the source sets none (detail says why).
machine_thread_limits <- function() {
  variables <- c("OMP_NUM_THREADS", "SLURM_CPUS_PER_TASK", "PBS_NUM_PPN", "NCPUS", "NSLOTS")
  rows <- lapply(variables, function(name) {
    text <- Sys.getenv(name)
    # OMP_NUM_THREADS may list a count per nesting level; the first is ours.
    if (name == "OMP_NUM_THREADS") text <- sub(",.*$", "", text)
    value <- thread_count_or_na(text)
    detail <- if (!nzchar(text)) {
      "not set"
    } else if (is.na(value)) {
      sprintf("\"%s\" ignored (not a whole number of at least 1)", text)
    } else {
      text
    }
    data.frame(source = name, value = value, detail = detail)
  })
  runtime_limit <- openmp_runtime()$thread_limit
  rows <- append(rows, list(data.frame(
    source = "OMP_THREAD_LIMIT",
    value = if (is.null(runtime_limit) || runtime_limit >= .Machine$integer.max) NA_integer_
            else as.integer(runtime_limit),
    detail = if (is.null(runtime_limit) || runtime_limit >= .Machine$integer.max) "not set"
             else sprintf("%d (as the OpenMP runtime read it at start-up)", runtime_limit)
  )), after = 1L)
  quota <- cgroup_cpu_quota()
  rows <- c(rows, list(data.frame(source = "cgroup CPU quota", value = quota$value,
                                  detail = quota$detail)))
  do.call(rbind, rows)
}

thread_count_or_na <- function(text) {
  value <- suppressWarnings(as.numeric(trimws(text)))
  if (is_whole_number(value, 1, .Machine$integer.max)) as.integer(value) else NA_integer_
}

# The CPU quota of this process's control group, in whole CPUs rounded up,
# with the file it came from: cgroup v2's cpu.max ("max 100000" or "200000
# 100000"), else v1's cpu.cfs_quota_us (-1 for none) over cpu.cfs_period_us.
# The group's own directory is tried first, then the hierarchy's root, which
# is the group itself inside most containers.
cgroup_cpu_quota <- function(root = "/sys/fs/cgroup", membership = "/proc/self/cgroup") {
  none <- list(value = NA_integer_, detail = "none")
  lines <- tryCatch(readLines(membership, warn = FALSE), error = function(e) character())
  parts <- strsplit(lines, ":", fixed = TRUE)
  path_of <- function(pick) {
    hit <- Filter(function(x) length(x) >= 3L && pick(x[[2]]), parts)
    if (length(hit)) hit[[1]][[3]] else "/"
  }
  under <- function(...) gsub("/+", "/", file.path(...))
  v2 <- unique(c(under(root, path_of(function(k) k == ""), "cpu.max"),
                 under(root, "cpu.max")))
  for (file in v2[file.exists(v2)]) {
    fields <- strsplit(trimws(readLines(file, n = 1L, warn = FALSE)), "[[:space:]]+")[[1]]
    return(cpu_quota(fields[1], fields[2], file))
  }
  v1_path <- path_of(function(k) "cpu" %in% strsplit(k, ",", fixed = TRUE)[[1]])
  for (dir in c("cpu", "cpu,cpuacct")) {
    for (group in unique(c(under(root, dir, v1_path), under(root, dir)))) {
      quota_file <- under(group, "cpu.cfs_quota_us")
      period_file <- under(group, "cpu.cfs_period_us")
      if (file.exists(quota_file) && file.exists(period_file)) {
        return(cpu_quota(readLines(quota_file, n = 1L, warn = FALSE),
                         readLines(period_file, n = 1L, warn = FALSE), quota_file))
      }
    }
  }
  none
}

cpu_quota <- function(quota, period, file) {
  quota <- suppressWarnings(as.numeric(quota))
  period <- suppressWarnings(as.numeric(period))
  if (is.na(quota) || quota <= 0 || is.na(period) || period <= 0) {
    return(list(value = NA_integer_, detail = sprintf("none (%s)", file)))
  }
  list(value = as.integer(max(1, ceiling(quota / period))),
       detail = sprintf("%g / %g (%s)", quota, period, file))
}

# The cores this process may run on: the machine's, fewer when the process's
# CPU affinity or its control group's quota allows fewer.
cores_available <- function() {
  counts <- c(parallel::detectCores(), length(parallel::mcaffinity()),
              cgroup_cpu_quota()$value)
  counts <- counts[!is.na(counts) & counts > 0]
  as.integer(if (length(counts)) min(counts) else 1L)
}

# The verbose report of tarvenix_threads(): every source, its value, and
# which one decided.
report_threads <- function(request, limits, threads, runtime, granted) {
  line <- function(source, detail) cat(sprintf("  %-40s %s\n", source, detail))
  cat("tarvenix_threads():\n")
  option <- getOption("tarvenix.threads")
  line("option tarvenix.threads", if (is.null(option)) "not set" else describe_value(option))
  variable <- Sys.getenv("TARVENIX_THREADS")
  line("environment variable TARVENIX_THREADS", if (nzchar(variable)) variable else "not set")
  if (!is.null(request$threads)) {
    decided <- sprintf("%d, asked for by the %s", threads, request$source)
  } else {
    default <- default_threads()
    line("default", sprintf("%d, the cores this process may use%s", default,
                            if (check_limits_cores()) " (at most 2: _R_CHECK_LIMIT_CORES_)"
                            else ""))
    for (i in seq_len(nrow(limits))) line(limits$source[i], limits$detail[i])
    lowest <- suppressWarnings(min(limits$value, na.rm = TRUE))
    decided <- if (is.finite(lowest) && lowest < default) {
      sprintf("%d, the limit set by %s", threads,
              paste(limits$source[which(limits$value == lowest)], collapse = " and "))
    } else {
      sprintf("%d, the default", threads)
    }
  }
  line("OpenMP runtime", if (!runtime$openmp) "not built with OpenMP" else
    sprintf("thread limit %s, %d of %d active levels in use",
            if (runtime$thread_limit >= .Machine$integer.max) "none" else runtime$thread_limit,
            runtime$active_level, runtime$max_active_levels))
  if (!is.null(granted$reason)) {
    decided <- sprintf("%s; lowered to %d: %d %s", decided, granted$team, threads,
                       granted$reason)
  }
  cat(sprintf("  => %s\n", decided))
}

# The OpenMP runtime's own view from R's thread, asked of the runtime rather
# than read from environment variables, which it reads once, when the process
# starts, and with its own rules (OMP_THREAD_LIMIT = "+1" means 1): a list of
# openmp (built with OpenMP), thread_limit, max_active_levels, active_level,
# dynamic, max_threads (the calling thread's default team size) and
# fresh_master (teams start from a new thread, the process possibly being a
# forked copy of one that used OpenMP).
openmp_runtime <- function() as.list(tarvenix_openmp_state())

# The team the runtime will start when asked for `threads` (the engine's
# rule, engine_team()), and why it is smaller in words (NULL when it is not).
# Only the runtime's dynamic adjustment can shrink it further, which is known
# after the run.
predictable_team <- function(threads, runtime = openmp_runtime()) {
  granted <- engine_team(as.integer(threads))
  if (is.na(granted$limit)) return(list(team = threads, reason = NULL))
  list(team = granted$team, reason = team_limit_reason(granted$limit, runtime))
}

team_limit_reason <- function(limit, runtime) {
  switch(limit,
    thread_limit = sprintf("is above OMP_THREAD_LIMIT = %d", runtime$thread_limit),
    inside_region = sprintf(paste(
      "cannot run in parallel inside an active OpenMP parallel region (the",
      "OpenMP runtime allows %d active %s)"), runtime$max_active_levels,
      if (runtime$max_active_levels == 1L) "level" else "levels"),
    no_active_levels = paste("cannot run in parallel: the OpenMP runtime allows no",
                             "active parallel region (OMP_MAX_ACTIVE_LEVELS = 0)"))
}
