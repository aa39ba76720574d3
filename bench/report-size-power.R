# Size and power of outlier_report(), with Monte-Carlo standard errors.
#
# Usage, from the repository root after sh tools/install-package.sh .lib:
#   Rscript bench/report-size-power.R [library] [part]
# `part` is "size", "power" or "both" (default). Settings (environment):
# REPORT_SAMPLES samples per cell (default 400), REPORT_NSIM (default 199)
# and REPORT_NSIM_LOCAL (default 99) joint null responses, REPORT_NSAMP
# elemental subsets (default 200), REPORT_ALPHA (default 0.05),
# REPORT_WORKERS forked processes (default 3, one thread each).
#
# Size: the share of samples of pure normal noise on which the report
# declares any row, on five designs of 15 to 200 rows with and without
# high-leverage rows; an exact test has at most alpha, up to the
# binomial standard error sqrt(share (1 - share) / samples).
#
# Power: outliers planted on a design, P(every planted row declared) and
# P(a clean row declared) for the report and, on the same samples, for each
# procedure's own verdict as the report gives it (the single test, the
# scan's closed test, the forward search), whose first simulation is the
# report's H_0 responses. The best single procedure differs by cell; the
# report is one rule for all of them.

args <- commandArgs(trailingOnly = TRUE)
lib <- normalizePath(if (length(args) >= 1) args[1] else Sys.getenv("TARVENIX_LIB", ".lib"))
part <- if (length(args) >= 2) args[2] else "both"
.libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages(library(tarvenix))

setting <- function(name, default) as.numeric(Sys.getenv(name, default))
samples <- setting("REPORT_SAMPLES", 400)
nsim <- setting("REPORT_NSIM", 199)
nsim_local <- setting("REPORT_NSIM_LOCAL", 99)
nsamp <- setting("REPORT_NSAMP", 200)
alpha <- setting("REPORT_ALPHA", 0.05)
workers <- setting("REPORT_WORKERS", 3)

set.seed(20270104)
size_designs <- list(
  "n = 15, straight line" = data.frame(x = 1:15),
  "n = 25, one high-leverage row" = data.frame(x = c(1:24, 60)),
  "n = 50, p = 4, normal" = data.frame(x1 = rnorm(50), x2 = rnorm(50), x3 = rnorm(50)),
  "n = 75, hbk's X (14 high-leverage rows)" = {
    data(hbk, package = "robustbase", envir = environment())
    hbk[, c("X1", "X2", "X3")]
  },
  "n = 200, p = 3, two high-leverage rows" = data.frame(x1 = c(rnorm(198), 9, 11),
                                                        x2 = rnorm(200)))

# One report on the design `x` with the response `y`; which rows each rule
# declares.
declared_rows <- function(x, y, seed) {
  data <- cbind(x, y = y)
  set.seed(seed)
  report <- suppressWarnings(outlier_report(lm(y ~ ., data), alpha = alpha, nsim = nsim,
                                            nsim_local = nsim_local, nsamp = nsamp,
                                            threads = 1, progress = FALSE))
  rows <- report$rows
  list(report = which(rows$outlier), test = which(rows$test), scan = which(rows$scan),
       search = which(rows$search))
}

in_workers <- function(seeds, f) {
  parallel::mclapply(seeds, f, mc.cores = workers, mc.preschedule = TRUE)
}

share <- function(hits) {
  p <- mean(hits)
  sprintf("%.3f (%.3f)", p, sqrt(p * (1 - p) / length(hits)))
}

if (part %in% c("size", "both")) {
  cat(sprintf(paste("Size: P(any row declared) on pure noise, alpha = %s, %d samples per",
                    "design, nsim = %d, nsim_local = %d, nsamp = %d; share (s.e.)\n"),
              format(alpha), samples, nsim, nsim_local, nsamp))
  for (name in names(size_designs)) {
    x <- size_designs[[name]]
    started <- proc.time()[["elapsed"]]
    verdicts <- in_workers(seq_len(samples), function(s) {
      set.seed(s)
      declared_rows(x, stats::rnorm(nrow(x)), 1e6 + s)
    })
    any_declared <- function(rule) vapply(verdicts, function(v) length(v[[rule]]) > 0, NA)
    cat(sprintf("  %-42s report %s | test %s | scan %s | search %s  [%.0f s]\n", name,
                share(any_declared("report")), share(any_declared("test")),
                share(any_declared("scan")), share(any_declared("search")),
                proc.time()[["elapsed"]] - started))
  }
}

if (part %in% c("power", "both")) {
  set.seed(20270105)
  base <- data.frame(x1 = rnorm(50), x2 = rnorm(50))
  far <- base
  far[48:50, ] <- cbind(c(6, 6.3, 5.8), c(5, 5.2, 4.9))
  single <- base
  single[50, ] <- c(7, -6)
  cells <- list(
    "3 vertical outliers, 5 sd, n = 50" = list(x = base, rows = 48:50, shift = 5),
    "cluster of 3 bad leverage points, -6 sd" = list(x = far, rows = 48:50, shift = -6),
    "1 bad leverage point, 6 sd" = list(x = single, rows = 50, shift = 6))
  cat(sprintf(paste("\nPower: P(all planted declared) / P(a clean row declared), %d samples",
                    "per cell, same settings; share (s.e.)\n"), samples))
  for (name in names(cells)) {
    cell <- cells[[name]]
    started <- proc.time()[["elapsed"]]
    verdicts <- in_workers(seq_len(samples), function(s) {
      set.seed(s)
      y <- 1 + cell$x[[1]] - cell$x[[2]] + stats::rnorm(nrow(cell$x))
      y[cell$rows] <- y[cell$rows] + cell$shift
      declared_rows(cell$x, y, 2e6 + s)
    })
    line <- vapply(c("report", "test", "scan", "search"), function(rule) {
      found <- vapply(verdicts, function(v) all(cell$rows %in% v[[rule]]), NA)
      clean <- vapply(verdicts, function(v) any(!(v[[rule]] %in% cell$rows)), NA)
      sprintf("%s %s / %s", rule, share(found), share(clean))
    }, "")
    cat(sprintf("  %s  [%.0f s]\n    %s\n", name, proc.time()[["elapsed"]] - started,
                paste(line, collapse = "\n    ")))
  }
}
