# How often outlier_search() declares clean rows of tied (rounded) data: a
# straight line on a 0/1 design, y = round(x + N(0, sd)), with one row moved
# by 5 units (row 7) or none. Reports, per setting, the share of samples in
# which any clean row is declared and the mean number of clean rows declared,
# each with its Monte-Carlo standard error, and how often the planted row is
# found; beside it, the same share for outlier_scan() on the same samples,
# for comparison (rounding is itself a departure from the normal model).
# Samples whose fit is refused (every row on the line) are counted
# apart.
#
# Usage, from the repository root after sh tools/install-package.sh .lib:
#   Rscript bench/search-ties.R [library]
# Settings (environment): TIES_SAMPLES samples per setting (default 100),
# TIES_NSIM null searches per search (default 100), TIES_NSAMP (default 50).

args <- commandArgs(trailingOnly = TRUE)
lib <- normalizePath(if (length(args) >= 1) args[1] else Sys.getenv("TARVENIX_LIB", ".lib"))
.libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages(library(tarvenix))

setting <- function(name, default) as.numeric(Sys.getenv(name, default))
samples <- setting("TIES_SAMPLES", 100)
nsim <- setting("TIES_NSIM", 100)
nsamp <- setting("TIES_NSAMP", 50)

n <- 30
x <- rep(0:1, n / 2)
settings <- expand.grid(sd = c(0.3, 0.5, 1), planted = c(TRUE, FALSE))

one_sample <- function(sd, planted, seed) {
  set.seed(seed)
  y <- round(x + rnorm(n, 0, sd))
  if (planted) y[7] <- y[7] + 5
  search <- tryCatch(suppressWarnings(outlier_search(lm(y ~ x), nsim = nsim, nsamp = nsamp,
                                                     threads = 1, progress = FALSE)),
                     tarvenix_fit_error = function(e) NULL)
  if (is.null(search)) return(c(clean = NA, found = NA, scan_clean = NA))
  declared <- unname(search$outliers)
  scan <- suppressWarnings(outlier_scan(lm(y ~ x), nsim = nsim, threads = 1,
                                        progress = FALSE))
  scan_declared <- unname(scan$outliers)
  c(clean = sum(declared != 7L | !planted), found = planted && 7L %in% declared,
    scan_clean = sum(scan_declared != 7L | !planted))
}

cat(sprintf("library %s; %d samples per setting, nsim %d, nsamp %d\n", lib, samples,
            nsim, nsamp))
for (i in seq_len(nrow(settings))) {
  s <- settings[i, ]
  results <- vapply(seq_len(samples), function(k) one_sample(s$sd, s$planted, 1000 * i + k),
                    numeric(3))
  refused <- sum(is.na(results["clean", ]))
  results <- results[, !is.na(results["clean", ]), drop = FALSE]
  used <- ncol(results)
  any_clean <- results["clean", ] > 0
  share <- mean(any_clean)
  cat(sprintf(paste("sd %.1f, %s, %d samples (%d refused): P(clean row declared) %.3f",
                    "(s.e. %.3f); clean rows declared %.2f (s.e. %.2f)%s\n"),
              s$sd, if (s$planted) "row 7 planted" else "no outlier", used, refused, share,
              sqrt(share * (1 - share) / used), mean(results["clean", ]),
              stats::sd(results["clean", ]) / sqrt(used),
              if (s$planted) sprintf("; row 7 found %.3f", mean(results["found", ])) else ""))
  scan_share <- mean(results["scan_clean", ] > 0)
  cat(sprintf("  the scan on the same samples: P(clean row declared) %.3f (s.e. %.3f)\n",
              scan_share, sqrt(scan_share * (1 - scan_share) / used)))
}
