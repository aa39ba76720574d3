# outlier_report() on published regressions with a documented outlier story:
# the rows the literature reports beside the rows the report declares, its
# classes and each procedure's own verdict, for REPORT_SEEDS seeds (default
# 3), with the defaults and 2 threads.
#
# Usage, from the repository root after sh tools/install-package.sh .lib:
#   Rscript bench/report-published.R [library]
# Needs robustbase.

args <- commandArgs(trailingOnly = TRUE)
lib <- normalizePath(if (length(args) >= 1) args[1] else Sys.getenv("TARVENIX_LIB", ".lib"))
.libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages(library(tarvenix))
seeds <- seq_len(as.numeric(Sys.getenv("REPORT_SEEDS", 3)))

shipped <- c("hbk", "starsCYG", "aircraft", "pilot", "coleman", "delivery", "education",
             "salinity", "wood", "kootenay", "telef")
data(list = shipped, package = "robustbase", envir = environment())
# The fit and the rows reported as outliers in the robust-regression
# literature (Rousseeuw and Leroy 1987 for most; the rows the data's help
# pages describe where they do).
cases <- list(
  hbk = list(lm(Y ~ ., hbk), "1-10 (bad leverage); 11-14 good leverage"),
  starsCYG = list(lm(log.light ~ log.Te, starsCYG), "11, 20, 30, 34 (giants)"),
  stackloss = list(lm(stack.loss ~ ., stackloss), "1, 3, 4, 21"),
  aircraft = list(lm(Y ~ ., aircraft), "22"),
  pilot = list(lm(Y ~ X, pilot), "none"),
  LifeCycleSavings = list(lm(sr ~ ., LifeCycleSavings), "none"),
  coleman = list(lm(Y ~ ., coleman), "3, 17, 18"),
  delivery = list(lm(delTime ~ ., delivery), "9 (1 and 24 by LTS)"),
  education = list(lm(Y ~ Region + X1 + X2 + X3, education), "50"),
  salinity = list(lm(Y ~ ., salinity), "5, 16, 23, 24"),
  wood = list(lm(y ~ ., wood), "4, 6, 8, 19 (planted)"),
  kootenay = list(lm(Newgate ~ Libby, kootenay), "4 (bad leverage)"),
  telef = list(lm(Calls ~ Year, telef), "15-20 (another unit recorded)"))

rows_of <- function(flags) {
  rows <- which(flags)
  if (length(rows) == 0L) "-" else paste(rows, collapse = ",")
}
cat(sprintf("Defaults (nsim = 1000, nsim_local = 199, max_outliers = 5), 2 threads, seeds %s\n",
            paste(seeds, collapse = ", ")))
for (name in names(cases)) {
  case <- cases[[name]]
  for (seed in seeds) {
    set.seed(seed)
    started <- proc.time()[["elapsed"]]
    report <- suppressWarnings(outlier_report(case[[1L]], threads = 2, progress = FALSE))
    rows <- report$rows
    cat(sprintf(paste("%-16s seed %d  literature: %s\n    report: %s (P_0 %.3f)  bad: %s",
                      "good: %s  vertical: %s | test %s  scan %s  search %s  [%.1f s]\n"),
                name, seed, case[[2L]], rows_of(rows$outlier), report$sequence$p.value[1L],
                rows_of(rows$class == "bad leverage point"),
                rows_of(rows$class == "good leverage point"),
                rows_of(rows$class == "vertical outlier"), rows_of(rows$test),
                rows_of(rows$scan), rows_of(rows$search),
                proc.time()[["elapsed"]] - started))
  }
}
