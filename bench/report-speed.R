# Time of outlier_report() against outlier_search() alone, with their
# defaults, on robustbase::hbk and stackloss, 2 threads: the median of
# REPORT_RUNS runs (default 3) of each, wall time.
#
# Usage, from the repository root after sh tools/install-package.sh .lib:
#   Rscript bench/report-speed.R [library]

args <- commandArgs(trailingOnly = TRUE)
lib <- normalizePath(if (length(args) >= 1) args[1] else Sys.getenv("TARVENIX_LIB", ".lib"))
.libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages(library(tarvenix))
runs <- as.numeric(Sys.getenv("REPORT_RUNS", 3))

data(hbk, package = "robustbase", envir = environment())
fits <- list(hbk = lm(Y ~ ., hbk), stackloss = lm(stack.loss ~ ., stackloss))
seconds <- function(expr) {
  times <- vapply(seq_len(runs), function(r) {
    set.seed(r)
    system.time(force(expr()))[["elapsed"]]
  }, numeric(1))
  stats::median(times)
}
cat(sprintf("Median wall time of %d runs, 2 threads, defaults\n", runs))
for (name in names(fits)) {
  fit <- fits[[name]]
  search <- seconds(function() outlier_search(fit, threads = 2, progress = FALSE))
  report <- seconds(function() outlier_report(fit, threads = 2, progress = FALSE))
  cat(sprintf("  %-10s search %6.2f s | report %6.2f s | ratio %.2f\n", name, search, report,
              report / search))
}
