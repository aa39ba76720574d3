# The default thread count under the limits a machine sets. Child processes
# start with none of these variables; the scheduler's and OpenMP's variables
# are read at each call, so one child runs the whole table, while the thread
# limit, which the OpenMP runtime reads at start-up, gets a child of its own.

limit_variables <- c("TARVENIX_THREADS", "OMP_NUM_THREADS", "OMP_THREAD_LIMIT",
                     "SLURM_CPUS_PER_TASK", "PBS_NUM_PPN", "NCPUS", "NSLOTS",
                     "_R_CHECK_LIMIT_CORES_")

# Runs each case (variables to set, option to set) in one child and returns
# the default and the verbose report's lines of each.
defaults_in_child <- function(cases, env = character()) {
  run <- run_tarvenix_child(c(
    "out <- lapply(inputs$cases, function(case) {",
    "  if (length(case$env)) do.call(Sys.setenv, as.list(case$env))",
    "  options(tarvenix.threads = case$option)",
    "  report <- capture.output(threads <- tarvenix::tarvenix_threads(verbose = TRUE))",
    "  Sys.unsetenv(names(case$env))",
    "  options(tarvenix.threads = NULL)",
    "  list(threads = threads, report = report)",
    "})",
    "save_result(out)"
  ), inputs = list(cases = cases), env = if (length(env)) paste0(names(env), "=", env),
     unset = setdiff(limit_variables, names(env)))
  expect_identical(run$status, 0L, info = run$log)
  run$result
}

test_that("the default follows the option and variable, then the cores and the machine's limits", {
  skip_if_not(tx_runs_teams(), "calls run without OpenMP teams")
  machine <- tx_machine_cores()
  cases <- list(
    list(env = character(), expected = machine, decided = "the default"),
    list(env = c(OMP_NUM_THREADS = "1"), expected = 1L, decided = "OMP_NUM_THREADS"),
    list(env = c(OMP_NUM_THREADS = "1,4"), expected = 1L, decided = "OMP_NUM_THREADS"),
    list(env = c(OMP_NUM_THREADS = "8"), expected = min(machine, 8L),
         decided = "the default"),
    # R CMD check asks packages for at most two cores.
    list(env = c("_R_CHECK_LIMIT_CORES_" = "TRUE"), expected = min(machine, 2L),
         decided = "the default"),
    list(env = c("_R_CHECK_LIMIT_CORES_" = "false"), expected = machine,
         decided = "the default"),
    list(env = c(OMP_NUM_THREADS = "many"), expected = machine, decided = "the default"),
    list(env = c(SLURM_CPUS_PER_TASK = "1"), expected = 1L, decided = "SLURM_CPUS_PER_TASK"),
    list(env = c(PBS_NUM_PPN = "1"), expected = 1L, decided = "PBS_NUM_PPN"),
    list(env = c(NCPUS = "1"), expected = 1L, decided = "NCPUS"),
    list(env = c(NSLOTS = "1"), expected = 1L, decided = "NSLOTS"),
    list(env = c(SLURM_CPUS_PER_TASK = "16", NSLOTS = "16"), expected = min(machine, 16L),
         decided = "the default"),
    # The user's own request is taken as it is, above 2 and above the limits.
    list(env = c(TARVENIX_THREADS = "3", SLURM_CPUS_PER_TASK = "1"), expected = 3L,
         decided = "asked for by the environment variable TARVENIX_THREADS"),
    list(env = c(OMP_NUM_THREADS = "1"), option = 4L, expected = 4L,
         decided = "asked for by the option tarvenix.threads")
  )
  results <- defaults_in_child(cases)
  for (i in seq_along(cases)) {
    case <- cases[[i]]
    label <- paste(c(paste0(names(case$env), "=", case$env), case$option), collapse = " ")
    expect_identical(results[[i]]$threads, case$expected, label = label)
    decided <- grep("=>", results[[i]]$report, value = TRUE)
    expect_length(decided, 1L)
    if (machine == 2L) {
      expect_match(decided, paste0("=> ", case$expected, ", "), fixed = TRUE, label = label)
      expect_match(decided, case$decided, fixed = TRUE, label = label)
    }
  }

  limited <- defaults_in_child(list(list(env = character())), env = c(OMP_THREAD_LIMIT = "1"))
  expect_identical(limited[[1]]$threads, 1L)
  # On a machine of one core the default, already 1, decides.
  expect_match(grep("=>", limited[[1]]$report, value = TRUE),
               if (machine > 1L) "=> 1, the limit set by OMP_THREAD_LIMIT" else "=> 1, the default",
               fixed = TRUE)
})

test_that("the verbose report shows every source and its value", {
  report <- defaults_in_child(list(list(env = c(OMP_NUM_THREADS = "many",
                                                SLURM_CPUS_PER_TASK = "1"))))[[1]]$report
  for (source in c("option tarvenix.threads", "TARVENIX_THREADS", "default",
                   "OMP_NUM_THREADS", "OMP_THREAD_LIMIT", "SLURM_CPUS_PER_TASK",
                   "PBS_NUM_PPN", "NCPUS", "NSLOTS", "cgroup CPU quota", "OpenMP runtime")) {
    expect_true(any(grepl(source, report, fixed = TRUE)), label = source)
  }
  expect_match(grep("OMP_NUM_THREADS", report, value = TRUE),
               "\"many\" ignored (not a whole number of at least 1)", fixed = TRUE)
  expect_match(grep("=>", report, value = TRUE),
               if (tx_machine_cores() > 1L) "=> 1, the limit set by SLURM_CPUS_PER_TASK" else
                 "=> 1, the default", fixed = TRUE)
})

test_that("the cgroup CPU quota is read from cgroup v2 and v1 files, rounded up", {
  # A fake hierarchy per case: the membership file names the process's group.
  fake_cgroup <- function(files, membership) {
    root <- tempfile("cgroup")
    dir.create(root)
    for (name in names(files)) {
      dir.create(dirname(file.path(root, name)), recursive = TRUE, showWarnings = FALSE)
      writeLines(files[[name]], file.path(root, name))
    }
    writeLines(membership, file.path(root, "membership"))
    list(root = root, membership = file.path(root, "membership"))
  }
  cases <- list(
    list(files = list("cpu.max" = "max 100000"), membership = "0::/", value = NA_integer_),
    list(files = list("cpu.max" = "150000 100000"), membership = "0::/", value = 2L),
    list(files = list("cpu.max" = "50000 100000"), membership = "0::/", value = 1L),
    # The process's own group wins over the root.
    list(files = list("cpu.max" = "max 100000", "job/42/cpu.max" = "100000 100000"),
         membership = "0::/job/42", value = 1L),
    list(files = list("cpu/cpu.cfs_quota_us" = "-1", "cpu/cpu.cfs_period_us" = "100000"),
         membership = c("2:cpuacct:/", "1:cpu:/"), value = NA_integer_),
    list(files = list("cpu,cpuacct/docker/abc/cpu.cfs_quota_us" = "300000",
                      "cpu,cpuacct/docker/abc/cpu.cfs_period_us" = "100000"),
         membership = "3:cpu,cpuacct:/docker/abc", value = 3L),
    list(files = list(), membership = "0::/", value = NA_integer_)
  )
  for (case in cases) {
    fake <- fake_cgroup(case$files, case$membership)
    quota <- tarvenix:::cgroup_cpu_quota(fake$root, fake$membership)
    expect_identical(quota$value, case$value, label = paste(names(case$files), collapse = " "))
    unlink(fake$root, recursive = TRUE)
  }
})

test_that("the cores this process may use are read from its affinity list", {
  status <- function(line) {
    file <- tempfile("status")
    writeLines(c("Name:\tR", line, "Mems_allowed_list:\t0"), file)
    file
  }
  cases <- list(
    list(line = "Cpus_allowed_list:\t0-3", cores = 4L),
    list(line = "Cpus_allowed_list:\t0", cores = 1L),
    list(line = "Cpus_allowed_list:\t0-1,4,6-7", cores = 5L),
    list(line = "Cpus_allowed_list:\t0-4095", cores = 1024L),
    # Unreadable lists fall back on the machine's cores.
    list(line = "Cpus_allowed_list:\t3-1", cores = NA),
    list(line = "Cpus_allowed_list:\tall", cores = NA),
    list(line = "Threads:\t1", cores = NA)
  )
  fallback <- parallel::detectCores(logical = TRUE)
  fallback <- if (is.na(fallback)) 1L else min(as.integer(fallback), 1024L)
  for (case in cases) {
    file <- status(case$line)
    expected <- if (is.na(case$cores)) fallback else case$cores
    expect_identical(tarvenix:::usable_cores(file), expected, label = case$line)
    unlink(file)
  }
})
