# The default thread count under the limits a machine sets: each environment
# is given to a fresh R process at start-up, as a shell, a scheduler or a
# container would.

limit_variables <- c("TARVENIX_THREADS", "OMP_NUM_THREADS", "OMP_THREAD_LIMIT",
                     "SLURM_CPUS_PER_TASK", "PBS_NUM_PPN", "NCPUS", "NSLOTS")

test_that("the default follows the option and variable, then the machine's limits, never above 2", {
  skip_if_not(tx_runs_teams(), "calls run without OpenMP teams")
  # The CPU quota of the machine running the tests caps the unset cases.
  quota <- tarvenix:::cgroup_cpu_quota()$value
  machine <- if (is.na(quota)) 2L else min(2L, quota)
  cases <- list(
    list(env = character(), expected = machine),
    list(env = "OMP_NUM_THREADS=1", expected = 1L),
    list(env = "OMP_NUM_THREADS=1,4", expected = 1L),
    list(env = "OMP_NUM_THREADS=8", expected = machine),
    list(env = "OMP_NUM_THREADS=many", expected = machine),
    list(env = "OMP_THREAD_LIMIT=1", expected = 1L),
    list(env = "SLURM_CPUS_PER_TASK=1", expected = 1L),
    list(env = "PBS_NUM_PPN=1", expected = 1L),
    list(env = "NCPUS=1", expected = 1L),
    list(env = "NSLOTS=1", expected = 1L),
    list(env = c("SLURM_CPUS_PER_TASK=16", "NSLOTS=16"), expected = machine),
    # The user's own request is taken as it is, above 2 and above the limits.
    list(env = c("TARVENIX_THREADS=3", "SLURM_CPUS_PER_TASK=1"), expected = 3L),
    list(env = c("OMP_NUM_THREADS=1"), option = 4L, expected = 4L)
  )
  for (case in cases) {
    run <- run_tarvenix_child(c(
      sprintf("options(tarvenix.threads = %s)", deparse(case$option)),
      "report <- capture.output(threads <- tarvenix::tarvenix_threads(verbose = TRUE))",
      "save_result(list(threads = threads, report = report))"
    ), env = case$env, unset = setdiff(limit_variables, sub("=.*", "", case$env)))
    label <- paste(c(case$env, sprintf("option %s", case$option)), collapse = " ")
    expect_identical(run$status, 0L, info = run$log)
    expect_identical(run$result$threads, case$expected, label = label)
    # The report names the source that decided.
    decided <- grep("=>", run$result$report, value = TRUE)
    expect_length(decided, 1L)
    expect_match(decided, paste0("=> ", case$expected, ", "), fixed = TRUE, label = label)
    if (!is.null(case$option)) {
      expect_match(decided, "asked for by the option tarvenix.threads", fixed = TRUE)
    } else if (any(grepl("^TARVENIX_THREADS", case$env))) {
      expect_match(decided, "asked for by the environment variable TARVENIX_THREADS", fixed = TRUE)
    } else if (case$expected == 1L && machine == 2L) {
      expect_match(decided, sub("=.*", "", case$env[1]), fixed = TRUE, label = label)
    }
  }
})

test_that("the verbose report shows every source and its value", {
  run <- run_tarvenix_child(c(
    "report <- capture.output(threads <- tarvenix::tarvenix_threads(verbose = TRUE))",
    "save_result(list(threads = threads, report = report))"
  ), env = c("OMP_NUM_THREADS=many", "SLURM_CPUS_PER_TASK=1"),
     unset = setdiff(limit_variables, c("OMP_NUM_THREADS", "SLURM_CPUS_PER_TASK")))
  expect_identical(run$status, 0L, info = run$log)
  report <- run$result$report
  for (source in c("option tarvenix.threads", "TARVENIX_THREADS", "default",
                   "OMP_NUM_THREADS", "OMP_THREAD_LIMIT", "SLURM_CPUS_PER_TASK",
                   "PBS_NUM_PPN", "NCPUS", "NSLOTS", "cgroup CPU quota", "OpenMP runtime")) {
    expect_true(any(grepl(source, report, fixed = TRUE)), label = source)
  }
  expect_match(grep("OMP_NUM_THREADS", report, value = TRUE),
               "\"many\" ignored (not a whole number of at least 1)", fixed = TRUE)
  expect_match(grep("=>", report, value = TRUE),
               "=> 1, the limit set by SLURM_CPUS_PER_TASK", fixed = TRUE)
})

test_that("the cgroup CPU quota is read from cgroup v2 and v1 files, rounded up", {
  # A fake hierarchy per case: the membership file names the process's group.
  fake_cgroup <- function(files, membership) {
    root <- tempfile("cgroup")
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
