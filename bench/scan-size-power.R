# Size and power of outlier_scan(): the whole-scan calibration (the default),
# the per-step calibration (calibration = "step") and a sequential Bonferroni
# deletion procedure (delete the largest |t| while its Bonferroni p-value is
# below alpha), on clean normal samples and on samples with planted outliers.
# Run on demand, from the package root after installing into .lib:
#   Rscript bench/scan-size-power.R
# Environment: TARVENIX_BENCH_SAMPLES (clean samples per size row, default
# 1000: Monte-Carlo s.e. about 0.007 at 0.05), TARVENIX_BENCH_POWER_SAMPLES
# (samples per power row, default 400), TARVENIX_BENCH_NSIM (replicates per
# scan, default 1000), TARVENIX_LIB (library to load the package from,
# default .lib), TARVENIX_BENCH_STEP_SIZE=false (skip the per-step
# calibration in the size table). Runs on one thread. Prints two tables.
.libPaths(c(Sys.getenv("TARVENIX_LIB", ".lib"), .libPaths()))
suppressPackageStartupMessages(library(tarvenix))
options(width = 200)

samples <- as.integer(Sys.getenv("TARVENIX_BENCH_SAMPLES", "1000"))
# The per-step calibration's size is measured too unless this is "false"
# (its size on these designs is known to exceed alpha; measuring it doubles
# the time).
size_of_step <- !identical(Sys.getenv("TARVENIX_BENCH_STEP_SIZE", "true"), "false")
power_samples <- as.integer(Sys.getenv("TARVENIX_BENCH_POWER_SAMPLES", "400"))
nsim <- as.integer(Sys.getenv("TARVENIX_BENCH_NSIM", "1000"))
alpha <- 0.05

# Sequential Bonferroni deletion on the scan's own steps: the number of
# leading steps whose Bonferroni p-value (n_j tests on n_j - p_j - 1 df) is
# below alpha.
bonferroni_count <- function(steps) {
  p <- pmin(1, steps$n * 2 * stats::pt(-steps$statistic, steps$df.residual - 1))
  below <- !is.na(p) & p < alpha
  if (all(below)) length(below) else which(!below)[1L] - 1L
}

# One sample: the outliers declared by each procedure (the per-step
# calibration only when `with_step`, as it costs a simulation per step).
declared <- function(fit, max_outliers, with_step = TRUE) {
  scan <- suppressWarnings(outlier_scan(fit, max_outliers = max_outliers, alpha = alpha,
                                        nsim = nsim, threads = 1, progress = FALSE))
  step <- if (with_step) {
    suppressWarnings(outlier_scan(fit, max_outliers = max_outliers, alpha = alpha,
                                  nsim = nsim, threads = 1, progress = FALSE,
                                  calibration = "step"))$outliers
  } else {
    NA
  }
  list(scan = unname(scan$outliers), step = unname(step),
       bonferroni = scan$steps$index[seq_len(bonferroni_count(scan$steps))])
}

designs <- list(
  "lm(y ~ x), x = 1:10" = list(data = data.frame(x = 1:10), formula = y ~ x),
  "lm(y ~ factor(rep(1:8, each = 2)))" =
    list(data = data.frame(g = factor(rep(1:8, each = 2))), formula = y ~ g),
  "lm(y ~ 1), n = 15" = list(data = data.frame(row = 1:15), formula = y ~ 1),
  "lm(y ~ x), x = 1:20" = list(data = data.frame(x = 1:20), formula = y ~ x),
  "lm(y ~ x), x = 1:30" = list(data = data.frame(x = 1:30), formula = y ~ x),
  "lm(y ~ x), x = c(1:28, 60, 60)" = list(data = data.frame(x = c(1:28, 60, 60)),
                                          formula = y ~ x)
)

started <- Sys.time()
set.seed(20261216)
size <- do.call(rbind, lapply(names(designs), function(name) {
  design <- designs[[name]]
  do.call(rbind, lapply(c(1, 2, 3, 5), function(k) {
    any_declared <- replicate(samples, {
      data <- design$data
      data$y <- stats::rnorm(nrow(data))
      found <- declared(lm(design$formula, data), k, with_step = size_of_step)
      vapply(found, function(x) length(x) > 0L && !anyNA(x), logical(1))
    })
    rates <- rowMeans(any_declared)
    row <- data.frame(design = name, max_outliers = k, samples = samples,
                      scan = rates[["scan"]],
                      step = if (size_of_step) rates[["step"]] else NA_real_,
                      bonferroni = rates[["bonferroni"]],
                      se = sqrt(alpha * (1 - alpha) / samples))
    # Each row as it comes, so that a long run shows its progress.
    message(paste(capture.output(print(row, digits = 3, row.names = FALSE)), collapse = "\n"))
    row
  }))
}))
cat(sprintf("Size under the null: share of %d clean samples with an outlier declared,",
            samples), sprintf("alpha = %g, nsim = %d per scan.\n", alpha, nsim))
cat("se: Monte-Carlo standard error of a rate of alpha; the scan is within 2 se",
    "of alpha or below it when scan <= alpha + 2 se.\n")
size$scan.ok <- size$scan <= alpha + 2 * size$se
print(size, digits = 3, row.names = FALSE)

# Power: all planted outliers found (the declared set contains them).
scenarios <- list(
  "2 shifts of 4 sigma, n = 50" = list(x = 1:50, at = c(12, 37), shift = 4),
  "2 shifts of 6 sigma, n = 50" = list(x = 1:50, at = c(12, 37), shift = 6),
  "3 shifts of 4 sigma, n = 50" = list(x = 1:50, at = c(8, 25, 42), shift = 4),
  "3 shifts of 6 sigma, n = 50" = list(x = 1:50, at = c(8, 25, 42), shift = 6),
  "masked pair of 6 sigma at x = 75, n = 50" = list(x = c(1:48, 75, 75), at = c(49, 50),
                                                    shift = 6)
)
set.seed(20261217)
power <- do.call(rbind, lapply(names(scenarios), function(name) {
  scenario <- scenarios[[name]]
  results <- replicate(power_samples, {
    data <- data.frame(x = scenario$x)
    data$y <- 1 + 0.5 * data$x + stats::rnorm(nrow(data))
    data$y[scenario$at] <- data$y[scenario$at] + scenario$shift
    found <- declared(lm(y ~ x, data), 5)
    c(vapply(found, function(x) all(scenario$at %in% x), logical(1)),
      vapply(found, function(x) sum(!x %in% scenario$at), numeric(1)))
  })
  message(name, " done")
  all_found <- rowMeans(results[1:3, , drop = FALSE])
  clean_declared <- rowMeans(results[4:6, , drop = FALSE])
  data.frame(scenario = name, samples = power_samples,
             scan = all_found[1], step = all_found[2], bonferroni = all_found[3],
             se.max = sqrt(0.25 / power_samples),
             clean.scan = clean_declared[1], clean.step = clean_declared[2],
             clean.bonferroni = clean_declared[3])
}))
cat(sprintf("\nPower: share of %d samples in which all planted outliers are declared",
            power_samples), "(max_outliers = 5, alpha = 0.05);",
    "clean.*: mean number of clean observations declared.\n")
print(power, digits = 3, row.names = FALSE)
cat(sprintf("\n%.1f minutes\n", as.numeric(difftime(Sys.time(), started, units = "mins"))))
