# Size of outlier_search() under the null: the share of clean samples in which
# the search signals (declares any outlier), on several designs, with its
# Monte-Carlo standard error.
#
# Usage, from the repository root after sh tools/install-package.sh .lib:
#   Rscript bench/search-size.R [library]
# Settings (environment): SIZE_GROUPS independent null sets per design
# (default 20), SIZE_NSIM null searches per set (default 1000), SIZE_SAMPLES
# clean samples judged against each set (default 50), SIZE_NSAMP (default
# 1000), SIZE_THREADS (default 2), SIZE_ALPHA (default 0.05).
#
# A clean sample's search has the law of a null search, so each group
# simulates SIZE_NSIM + SIZE_SAMPLES null searches at once and judges the last
# SIZE_SAMPLES against the first SIZE_NSIM by the signal rule of
# outlier_search() (the refinement changes which rows are declared, never
# whether any is): each clean sample is standardised with the null set pooled
# with it, as the search on data is. Groups use independent null sets, so the share averages
# over them; its standard error is taken from the spread of the group shares.

args <- commandArgs(trailingOnly = TRUE)
lib <- normalizePath(if (length(args) >= 1) args[1] else Sys.getenv("TARVENIX_LIB", ".lib"))
.libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages(library(tarvenix))

setting <- function(name, default) as.numeric(Sys.getenv(name, default))
groups <- setting("SIZE_GROUPS", 20)
nsim <- setting("SIZE_NSIM", 1000)
samples <- setting("SIZE_SAMPLES", 50)
nsamp <- setting("SIZE_NSAMP", 1000)
threads <- setting("SIZE_THREADS", 2)
alpha <- setting("SIZE_ALPHA", 0.05)

set.seed(20261216)
designs <- list(
  "n = 15, straight line" = cbind(1, 1:15),
  "n = 30, two high-leverage rows" = cbind(1, c(rnorm(28), 8, 10), rnorm(30)),
  "n = 75, hbk's X" = {
    data(hbk, package = "robustbase", envir = environment())
    stats::model.matrix(Y ~ ., hbk)
  },
  "n = 100, p = 5, normal" = cbind(1, matrix(rnorm(400), 100)),
  "n = 200, p = 3, five high-leverage rows" = cbind(1, c(rnorm(195), rnorm(5, 12)),
                                                    rnorm(200)))

size_of <- function(X) {
  n <- nrow(X)
  p <- ncol(X)
  shares <- vapply(seq_len(groups), function(g) {
    trajectories <- tarvenix:::engine_search_null(X, stats::runif(1), 0, nsim + samples,
                                                  threads, nsamp, 0L)
    steps <- tarvenix:::search_steps(n, p)
    null <- trajectories[seq_len(nsim), steps$monitored, drop = FALSE]
    observed <- trajectories[nsim + seq_len(samples), steps$monitored, drop = FALSE]
    # The rule of outlier_search(): a signal when the p-value, the observed
    # statistic's rank among the null ones pooled with it, is at most alpha.
    mean(apply(observed, 1L, function(r_min) {
      tarvenix:::search_global_statistic(null, r_min)$p.value <= alpha
    }))
  }, numeric(1))
  c(size = mean(shares), se = stats::sd(shares) / sqrt(groups))
}

cat(sprintf("alpha = %g; %d groups x (%d null + %d clean searches), nsamp = %d, LTS start\n\n",
            alpha, groups, nsim, samples, nsamp))
rows <- lapply(names(designs), function(name) {
  X <- designs[[name]]
  elapsed <- system.time(result <- size_of(X))[["elapsed"]]
  data.frame(design = name, n = nrow(X), p = ncol(X), size = result[["size"]],
             mc.se = result[["se"]],
             within = result[["size"]] <= alpha + 2 * result[["se"]],
             seconds = round(elapsed))
})
print(do.call(rbind, rows), row.names = FALSE, digits = 3)
