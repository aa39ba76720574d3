# How the pointwise standardisation of log r_min(m) drives the spread of the
# forward search's p-value: for several centre and scale estimates, the SD of
# the p-value over independent null samples with the data held fixed (with
# the SD's own standard error), the binomial error at that p-value, and the
# median of the bootstrap standard error (200 resamples, each standardised
# anew) against that SD. Every choice but the first pools the observed
# trajectory with the null ones, which keeps the test exact.
#
# The null samples are those of bench/search-decision.R pvalue (the file named
# by DECISION_SAMPLES, made by that mode if absent); the comparison itself is
# plain R over the saved trajectories.
#
# Usage, from the repository root after sh tools/install-package.sh .lib:
#   DECISION_SAMPLES=nulls.rds Rscript bench/search-standardisation.R [library]
# Settings (environment): STANDARDISATION_RESAMPLES (200), DECISION_CORES (3).

args <- commandArgs(trailingOnly = TRUE)
lib <- normalizePath(if (length(args) >= 1) args[1] else Sys.getenv("TARVENIX_LIB", ".lib"))
.libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages(library(tarvenix))

path <- Sys.getenv("DECISION_SAMPLES", "")
if (!nzchar(path)) stop("set DECISION_SAMPLES to the .rds file of bench/search-decision.R pvalue")
if (!file.exists(path)) {
  status <- system2("Rscript", c("bench/search-decision.R", "pvalue", lib))
  if (status != 0L) stop("bench/search-decision.R pvalue failed")
}
samples <- readRDS(path)
resamples <- as.integer(Sys.getenv("STANDARDISATION_RESAMPLES", 200))
cores <- as.integer(Sys.getenv("DECISION_CORES", 3))

data(aircraft, education, package = "robustbase", envir = environment())
fits <- list(aircraft = lm(Y ~ ., aircraft), education = lm(Y ~ X1 + X2 + X3, education))

# The observed trajectory on the monitored steps (tied steps as NA).
observed_trajectory <- function(fit, null) {
  set.seed(1)
  search <- suppressWarnings(outlier_search(fit, null = null, threads = 1, progress = FALSE))
  steps <- tarvenix:::search_steps(search$n, search$p)
  r_min <- search$trajectory$r_min
  tied <- attr(search, "search")$tied
  if (!is.null(tied)) r_min[tied] <- NA
  list(r_min = r_min[steps$monitored], monitored = steps$monitored)
}

column_sd <- function(values, center) {
  sqrt(colSums(sweep(values, 2L, center)^2, na.rm = TRUE) / (colSums(!is.na(values)) - 1))
}

# Each column clipped to its a and 1 - a order statistics.
winsorised <- function(values, a) {
  rows <- nrow(values)
  sorted <- apply(values, 2L, sort, na.last = TRUE)
  kept <- colSums(!is.na(values))
  lower <- sorted[cbind(floor(a * kept) + 1, seq_along(kept))]
  upper <- sorted[cbind(kept - floor(a * kept), seq_along(kept))]
  pmin(pmax(values, rep(lower, each = rows)), rep(upper, each = rows))
}

winsorised_mean_sd <- function(a) {
  function(values, null_rows) {
    clipped <- winsorised(values, a)
    center <- colMeans(clipped, na.rm = TRUE)
    list(center = center, spread = column_sd(clipped, center))
  }
}

# Each choice maps the N + 1 logs (the observed one last) to a centre and a
# scale per step.
choices <- list(
  "mean/SD of the null searches only" = function(values, null_rows) {
    null <- values[null_rows, , drop = FALSE]
    list(center = colMeans(null), spread = apply(null, 2L, stats::sd))
  },
  "mean/SD pooled" = function(values, null_rows) {
    center <- colMeans(values, na.rm = TRUE)
    list(center = center, spread = column_sd(values, center))
  },
  "median/MAD pooled" = function(values, null_rows) {
    list(center = apply(values, 2L, stats::median, na.rm = TRUE),
         spread = apply(values, 2L, stats::mad, na.rm = TRUE))
  },
  "winsorized 1% mean/SD pooled" = winsorised_mean_sd(0.01),
  "winsorized 2.5% mean/SD pooled" = winsorised_mean_sd(0.025),
  "winsorized 5% mean/SD pooled" = winsorised_mean_sd(0.05),
  "trimmed 5% mean, winsorized 5% SD pooled" = function(values, null_rows) {
    clipped <- winsorised(values, 0.05)
    list(center = apply(values, 2L, mean, trim = 0.05, na.rm = TRUE),
         spread = column_sd(clipped, colMeans(clipped, na.rm = TRUE)))
  },
  "Huber (k = 1.5) pooled, as outlier_search()" = function(values, null_rows) {
    tarvenix:::huber_location_scale(values)
  }
)

p_value <- function(null, observed, choice) {
  logs <- log(rbind(null, observed))
  rows <- nrow(logs)
  estimates <- choice(logs, seq_len(rows - 1L))
  z <- sweep(sweep(logs, 2L, estimates$center), 2L, estimates$spread, "/")
  z[is.na(z)] <- -Inf
  statistics <- apply(z, 1L, max)
  (1 + sum(statistics[-rows] >= statistics[rows])) / rows
}

bootstrap_se <- function(null, observed, choice) {
  set.seed(20091)
  stats::sd(vapply(seq_len(resamples), function(b) {
    p_value(null[sample.int(nrow(null), replace = TRUE), , drop = FALSE], observed, choice)
  }, numeric(1)))
}

cat(sprintf(paste("%d null samples of %d searches per fit, the data held fixed;",
                  "bootstrap of %d resamples\n\n"),
            length(samples[[1]]), nrow(samples[[1]][[1]]), resamples))
rows <- list()
for (name in names(fits)) {
  observed <- observed_trajectory(fits[[name]], samples[[name]][[1]])
  nulls <- lapply(samples[[name]], function(sample) {
    values <- unclass(sample)[, observed$monitored, drop = FALSE]
    values[stats::complete.cases(values), , drop = FALSE]
  })
  for (choice in names(choices)) {
    figures <- parallel::mclapply(nulls, function(null) {
      c(p = p_value(null, observed$r_min, choices[[choice]]),
        se = bootstrap_se(null, observed$r_min, choices[[choice]]))
    }, mc.cores = cores)
    figures <- do.call(rbind, figures)
    k <- nrow(figures)
    spread <- stats::sd(figures[, "p"])
    p <- mean(figures[, "p"])
    rows[[length(rows) + 1L]] <- data.frame(
      fit = name, standardisation = choice, mean.p = p, sd.p = spread,
      sd.se = spread * sqrt(1 / (2 * (k - 1))),
      binomial = sqrt(p * (1 - p) / nrow(nulls[[1]])),
      median.se = stats::median(figures[, "se"]),
      ratio = stats::median(figures[, "se"]) / spread)
  }
}
table <- do.call(rbind, rows)
table$vs.first <- table$sd.p / ave(table$sd.p, table$fit, FUN = function(v) v[1L])
print(table, row.names = FALSE, digits = 3)
