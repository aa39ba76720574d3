# Size, swamping and power of outlier_scan()'s rules on the same samples:
# the closed test (calibration = "closed", the default), the whole-scan rule
# ("scan"), the per-step rule ("step"), sequential Bonferroni deletion (delete
# the largest |t| while its Bonferroni-t p-value is at most alpha, stop at the
# first that is not) and Rosner's t-based generalized ESD (the outward rule:
# the outliers are the deletions up to the last step whose Bonferroni-t
# p-value, on the step's own rows and residual df, is at most alpha).
#
# Run on demand, from the package root after installing into .lib:
#   Rscript bench/scan-size-power.R
# Environment:
#   TARVENIX_BENCH_SAMPLES        clean samples per size cell (default 1000)
#   TARVENIX_BENCH_OUTLIER_SAMPLES samples per outlier cell (default 400)
#   TARVENIX_BENCH_NSIM           trajectories per scan (default 499)
#   TARVENIX_BENCH_PART, TARVENIX_BENCH_PARTS  run part i of k of the cells
#                                 (cells dealt out in turn) and save them to
#                                 TARVENIX_BENCH_OUT (an .rds file) instead of
#                                 printing; TARVENIX_BENCH_COMBINE = the .rds
#                                 files, comma-separated, prints their tables
#   TARVENIX_LIB                  library to load the package from (.lib)
# Every scan runs on one thread. Prints three tables with Monte-Carlo
# standard errors: size, swamping and power at low or median leverage, and
# the cells whose outliers sit at the high-leverage rows, with the share of
# samples whose first deletions were not the planted rows.
.libPaths(c(Sys.getenv("TARVENIX_LIB", ".lib"), .libPaths()))
suppressPackageStartupMessages(library(tarvenix))
options(width = 200)

samples <- as.integer(Sys.getenv("TARVENIX_BENCH_SAMPLES", "1000"))
outlier_samples <- as.integer(Sys.getenv("TARVENIX_BENCH_OUTLIER_SAMPLES", "400"))
nsim <- as.integer(Sys.getenv("TARVENIX_BENCH_NSIM", "499"))
alpha <- 0.05
rules <- c("closed", "scan", "step", "bonferroni", "rosner")

# Bonferroni-t p-value of each step on its own rows and residual df.
step_bonferroni <- function(steps) {
  pmin(1, steps$n * 2 * stats::pt(-steps$statistic, steps$df.residual - 1))
}

# Sequential Bonferroni deletion: the leading steps at most alpha.
bonferroni_count <- function(steps) {
  below <- !is.na(p <- step_bonferroni(steps)) & p <= alpha
  if (all(below)) length(below) else which(!below)[1L] - 1L
}

# Rosner's outward rule with t-based critical values: the last step at most
# alpha.
rosner_count <- function(steps) {
  below <- which(!is.na(p <- step_bonferroni(steps)) & p <= alpha)
  if (length(below) == 0L) 0L else max(below)
}

# One sample: the rows declared by each rule, and the rows deleted first.
declared <- function(fit, max_outliers) {
  scans <- lapply(c(closed = "closed", scan = "scan", step = "step"), function(rule) {
    suppressWarnings(outlier_scan(fit, max_outliers = max_outliers, alpha = alpha,
                                  nsim = nsim, threads = 1, progress = FALSE,
                                  calibration = rule))
  })
  steps <- scans$closed$steps
  found <- lapply(scans, function(scan) unname(scan$outliers))
  found$bonferroni <- steps$index[seq_len(bonferroni_count(steps))]
  found$rosner <- steps$index[seq_len(rosner_count(steps))]
  list(found = found[rules], order = steps$index)
}

# The designs, as data frames of regressors (fixed once: the same design
# for every sample of a cell) and a formula.
set.seed(20270104)
random_design <- function(n, p) {
  data <- as.data.frame(matrix(stats::rnorm(n * (p - 1)), n, p - 1))
  names(data) <- paste0("z", seq_len(p - 1))
  list(data = data, formula = stats::as.formula(paste("y ~", paste(names(data), collapse = " + "))))
}
line <- function(x) list(data = data.frame(x = x), formula = y ~ x)
designs <- list(
  "x = 1:10" = line(1:10),
  "tied pairs x = rep(1:5, each = 2)" = line(rep(1:5, each = 2)),
  "8 levels x 2" = list(data = data.frame(g = factor(rep(1:8, each = 2))), formula = y ~ g),
  "n = 20, p = 3" = random_design(20, 3),
  "n = 50, p = 4" = random_design(50, 4),
  "x = c(1:28, 60, 60)" = line(c(1:28, 60, 60))
)

# The rows of a design where `count` outliers go: the lowest leverages, the
# leverages nearest the median, or the highest.
outlier_rows <- function(design, count, where) {
  X <- stats::model.matrix(stats::delete.response(stats::terms(design$formula)),
                           design$data)
  h <- rowSums(qr.Q(qr(X))^2)
  switch(where,
         low = order(h)[seq_len(count)],
         median = order(abs(h - stats::median(h)))[seq_len(count)],
         high = order(-h)[seq_len(count)])
}

size_cells <- unlist(lapply(names(designs), function(name) {
  lapply(c(3L, 5L), function(k) {
    list(table = "size", design = name, max_outliers = k, outliers = 0L, shift = 0,
         where = "none", samples = samples)
  })
}), recursive = FALSE)
outlier_cells <- unlist(lapply(c("n = 50, p = 4", "x = c(1:28, 60, 60)", "n = 20, p = 3"),
                               function(name) {
  unlist(lapply(1:3, function(count) {
    unlist(lapply(c(4, 6), function(shift) {
      lapply(c("low", "median", if (count <= 2L) "high"), function(where) {
        list(table = if (where == "high") "high" else "outliers", design = name,
             max_outliers = 5L, outliers = count, shift = shift, where = where,
             samples = outlier_samples)
      })
    }), recursive = FALSE)
  }), recursive = FALSE)
}), recursive = FALSE)
cells <- c(size_cells, outlier_cells)

# One cell: per rule, the share of samples with a clean row declared, with
# every planted row declared, and the share whose first deletions were not
# the planted rows.
run_cell <- function(cell, seed) {
  set.seed(seed)
  design <- designs[[cell$design]]
  planted <- if (cell$outliers > 0L) outlier_rows(design, cell$outliers, cell$where) else
    integer()
  outcomes <- replicate(cell$samples, {
    data <- design$data
    data$y <- stats::rnorm(nrow(data))
    data$y[planted] <- data$y[planted] + cell$shift
    sample <- declared(lm(design$formula, data), cell$max_outliers)
    c(vapply(sample$found, function(x) any(!x %in% planted), logical(1)),
      vapply(sample$found, function(x) all(planted %in% x), logical(1)),
      wrong_order = !setequal(sample$order[seq_along(planted)], planted))
  })
  swamped <- rowMeans(outcomes[seq_along(rules), , drop = FALSE])
  found <- rowMeans(outcomes[length(rules) + seq_along(rules), , drop = FALSE])
  names(swamped) <- names(found) <- rules
  data.frame(table = cell$table, design = cell$design, K = cell$max_outliers,
             outliers = cell$outliers, shift = cell$shift, where = cell$where,
             samples = cell$samples, t(swamped),
             se.alpha = sqrt(alpha * (1 - alpha) / cell$samples),
             t(stats::setNames(found, paste0("found.", rules))),
             wrong.order = mean(outcomes["wrong_order", ]), check.names = FALSE)
}

combine <- Sys.getenv("TARVENIX_BENCH_COMBINE")
started <- Sys.time()
if (nzchar(combine)) {
  results <- do.call(rbind, lapply(strsplit(combine, ",")[[1]], readRDS))
} else {
  part <- as.integer(Sys.getenv("TARVENIX_BENCH_PART", "1"))
  parts <- as.integer(Sys.getenv("TARVENIX_BENCH_PARTS", "1"))
  mine <- which((seq_along(cells) - 1L) %% parts == part - 1L)
  results <- do.call(rbind, lapply(mine, function(i) {
    row <- run_cell(cells[[i]], 20270104 + i)
    message(paste(capture.output(print(row, digits = 3, row.names = FALSE)), collapse = "\n"))
    row
  }))
  results$cell <- mine
  out <- Sys.getenv("TARVENIX_BENCH_OUT")
  if (nzchar(out)) {
    saveRDS(results, out)
    cat(sprintf("%d cells saved to %s in %.1f minutes\n", length(mine), out,
                as.numeric(difftime(Sys.time(), started, units = "mins"))))
    quit(save = "no")
  }
}
results <- results[order(results$cell), ]

# Within 2 s.e. of alpha or below.
within <- function(rate, se) ifelse(rate <= alpha + 2 * se, "", "!")
show <- function(rows, columns) {
  table <- rows[c("design", "K", "outliers", "shift", "where", "samples", columns)]
  print(table, digits = 3, row.names = FALSE)
}

cat(sprintf(paste("alpha = %g, nsim = %d trajectories per scan. A rate r of n samples has",
                  "Monte-Carlo s.e. sqrt(r (1 - r) / n); se.alpha is that at r = alpha,",
                  "se.max the largest, sqrt(0.25 / n). '!' marks a rate more than 2 s.e.",
                  "above alpha.\n\n"), alpha, nsim))
size <- results[results$table == "size", ]
size$closed.ok <- within(size$closed, size$se.alpha)
cat("Size: share of clean samples with any observation declared.\n")
show(size, c(rules, "se.alpha", "closed.ok"))

swamp <- results[results$table == "outliers", ]
swamp$closed.ok <- within(swamp$closed, swamp$se.alpha)
swamp$se.max <- sqrt(0.25 / swamp$samples)
swamp$closed.vs.rosner <- swamp$found.closed / swamp$found.rosner
cat("\nSwamping: share of samples with a clean observation declared (outliers at",
    "the lowest or median leverages).\n")
show(swamp, c(rules, "se.alpha", "closed.ok"))
cat("\nPower on the same samples: share with every planted outlier declared;",
    "closed.vs.rosner is the closed test's over Rosner's.\n")
show(swamp, c(paste0("found.", rules), "se.max", "closed.vs.rosner"))

high <- results[results$table == "high", ]
cat("\nOutliers at the highest-leverage rows: swamping, power, and wrong.order, the",
    "share of samples whose first deletions were not the planted rows.\n")
show(high, c(rules, "se.alpha", paste0("found.", rules), "wrong.order"))
if (!nzchar(combine)) {
  cat(sprintf("\n%.1f minutes\n", as.numeric(difftime(Sys.time(), started, units = "mins"))))
}
