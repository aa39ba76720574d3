# A broad capture of what the package gives for fixed seeds: the values of
# every procedure over a table of fits, thread counts, chunk sizes and block
# runs (local, a PSOCK cluster, a future plan), their printed output, summaries
# and broom tables, R's random state after each call, and the classes and
# messages of a table of failing calls. Saved from one build, it is compared
# with another build's, entry by entry.
#
#   Rscript bench/capture-values.R LIB OUT.rds            # capture
#   Rscript bench/capture-values.R LIB OUT.rds BASE.rds   # capture, compare
#
# Prints the entries that differ from BASE.rds and exits non-zero when any does.

args <- commandArgs(trailingOnly = TRUE)
if (length(args) < 2L) stop("usage: capture-values.R LIB OUT.rds [BASE.rds]")
library(tarvenix, lib.loc = args[[1L]])
suppressPackageStartupMessages({
  library(broom)
  library(future)
})

make_fits <- function() {
  set.seed(42)
  n <- 36
  x <- rnorm(n)
  z <- runif(n)
  g <- factor(rep(c("a", "b", "c"), length.out = n))
  y <- 1 + x - z + rnorm(n)
  y[5] <- y[5] + 6
  w <- rep(c(1, 2, 0.5), length.out = n)
  y_na <- y
  y_na[c(3, 17)] <- NA
  big <- x * 1e6
  huge <- x * 1e15
  d <- data.frame(y, x, z, g, w, y_na, big, huge)
  list(
    lm = lm(dist ~ speed, data = cars),
    glm = glm(y ~ x + z, family = gaussian(), data = d),
    weights = lm(y ~ x, weights = w, data = d),
    factors = lm(y ~ g + x, data = d),
    na_exclude = lm(y_na ~ x + z, data = d, na.action = na.exclude),
    scaled = lm(y ~ big + z, data = d),
    scaled_1e15 = lm(y ~ huge, data = d)
  )
}

fits <- make_fits()
out <- list()

# One entry: the value (or the condition), its printed forms, the warnings
# and R's random state after the call.
record <- function(name, expr, seed = 1) {
  set.seed(seed)
  warnings <- character(0)
  value <- withCallingHandlers(
    tryCatch(expr, error = function(e) {
      structure(list(class = class(e), message = conditionMessage(e)), class = "captured_error")
    }),
    warning = function(w) {
      warnings <<- c(warnings, conditionMessage(w))
      invokeRestart("muffleWarning")
    })
  entry <- list(value = value, warnings = warnings, seed_after = .Random.seed)
  if (!inherits(value, "captured_error")) {
    entry$print <- capture.output(print(value))
    summary <- tryCatch(summary(value), error = function(e) NULL)
    if (!is.null(summary)) entry$summary <- capture.output(print(summary))
    for (tidier in c("tidy", "glance", "augment")) {
      table <- tryCatch(get(tidier)(value), error = function(e) NULL)
      if (!is.null(table)) entry[[tidier]] <- as.data.frame(table)
    }
  }
  out[[name]] <<- entry
  invisible(value)
}

for (fit_name in names(fits)) {
  f <- fits[[fit_name]]
  for (threads in 1:3) {
    for (chunk in c(10000, 97)) {
      key <- sprintf("%s/t%d/c%d", fit_name, threads, chunk)
      record(paste0("sim/", key),
             simulate_max_rstudent(f, nsim = 300, threads = threads, chunk_size = chunk))
      record(paste0("test/", key),
             outlier_test(f, nsim = 300, threads = threads, chunk_size = chunk))
      record(paste0("scan/", key),
             outlier_scan(f, max_outliers = 3, nsim = 300, threads = threads,
                          chunk_size = chunk))
      record(paste0("scan_step/", key),
             outlier_scan(f, max_outliers = 2, nsim = 200, threads = threads,
                          chunk_size = chunk, calibration = "step"))
    }
    key <- sprintf("%s/t%d", fit_name, threads)
    record(paste0("search/", key),
           outlier_search(f, nsim = 40, nsamp = 30, threads = threads, chunk_size = 15))
    record(paste0("search_null/", key),
           simulate_search_null(f, nsim = 30, nsamp = 20, threads = threads, chunk_size = 7))
    # Runs in blocks, in this session.
    record(paste0("sim_blocks/", key),
           simulate_max_rstudent(f, nsim = 350, threads = threads, block_size = 100))
    record(paste0("sim_some_blocks/", key),
           simulate_max_rstudent(f, nsim = 350, threads = threads, block_size = 100,
                                 blocks = c(2, 4)))
    record(paste0("test_blocks/", key),
           outlier_test(f, nsim = 250, threads = threads, block_size = 100))
    record(paste0("scan_blocks/", key),
           outlier_scan(f, max_outliers = 2, nsim = 250, threads = threads,
                        block_size = 100))
    record(paste0("search_blocks/", key),
           outlier_search(f, nsim = 40, nsamp = 30, threads = threads, block_size = 15))
  }
  # With the default chunk sizes (more than one chunk for the search).
  record(paste0("search_default/", fit_name),
         outlier_search(f, nsim = 120, nsamp = 25, threads = 2))
  record(paste0("search_lms/", fit_name),
         outlier_search(f, nsim = 40, nsamp = 30, threads = 1, init = "lms"))
}

# A sample handed in as null.
f <- fits$lm
record("null/test", {
  s <- simulate_max_rstudent(f, nsim = 200, threads = 1)
  outlier_test(f, null = s)
})
record("null/scan", {
  s <- outlier_scan(f, nsim = 200, threads = 1, max_outliers = 3)
  outlier_scan(f, null = s$null.distribution, max_outliers = 2)
})
record("null/search", {
  s <- simulate_search_null(f, nsim = 40, nsamp = 30, threads = 1)
  outlier_search(f, null = s, nsamp = 30, threads = 1)
})
record("c/samples", {
  a <- simulate_max_rstudent(f, nsim = 300, threads = 1, block_size = 100, blocks = 1:2)
  b <- simulate_max_rstudent(f, nsim = 300, threads = 1, block_size = 100, blocks = 3)
  c(a, b)
})

# A PSOCK cluster of 2 and a future plan of 2 workers.
cl <- parallel::makePSOCKcluster(2)
for (fit_name in c("lm", "factors")) {
  f <- fits[[fit_name]]
  for (threads in 1:2) {
    key <- sprintf("%s/t%d", fit_name, threads)
    record(paste0("cluster_sim/", key),
           simulate_max_rstudent(f, nsim = 350, threads = threads, cluster = cl,
                                 block_size = 100))
    record(paste0("cluster_test/", key),
           outlier_test(f, nsim = 250, threads = threads, cluster = cl, block_size = 100))
    record(paste0("cluster_scan/", key),
           outlier_scan(f, max_outliers = 2, nsim = 250, threads = threads, cluster = cl,
                        block_size = 100))
    record(paste0("cluster_search/", key),
           outlier_search(f, nsim = 40, nsamp = 30, threads = threads, cluster = cl,
                          block_size = 15))
    record(paste0("cluster_search_chunks/", key),
           outlier_search(f, nsim = 40, nsamp = 30, threads = threads, cluster = cl,
                          chunk_size = 15))
  }
}
parallel::stopCluster(cl)

plan(multisession, workers = 2)
for (threads in 1:2) {
  key <- sprintf("lm/t%d", threads)
  f <- fits$lm
  record(paste0("future_sim/", key),
         simulate_max_rstudent(f, nsim = 350, threads = threads, cluster = "future",
                               block_size = 100))
  record(paste0("future_scan/", key),
         outlier_scan(f, max_outliers = 2, nsim = 250, threads = threads,
                      cluster = "future", block_size = 100))
  record(paste0("future_search/", key),
         outlier_search(f, nsim = 40, nsamp = 30, threads = threads, cluster = "future",
                        block_size = 15))
}
plan(sequential)

# Failing calls: class and message.
f <- fits$lm
X_rank <- cbind(1, 1:10, 2 * (1:10))
X_lev <- cbind(1, c(1, rep(0, 9)), 1:10)
failing <- list(
  sim_nsim_negative = quote(simulate_max_rstudent(f, nsim = -1)),
  sim_nsim_fraction = quote(simulate_max_rstudent(f, nsim = 1.5)),
  sim_threads_zero = quote(simulate_max_rstudent(f, nsim = 10, threads = 0)),
  sim_chunk_zero = quote(simulate_max_rstudent(f, nsim = 10, chunk_size = 0)),
  sim_extra = quote(simulate_max_rstudent(f, nsim = 10, nsmi = 3)),
  sim_rank = quote(simulate_max_rstudent(X_rank, nsim = 10)),
  sim_leverage = quote(simulate_max_rstudent(X_lev, nsim = 10)),
  sim_blocks_bad = quote(simulate_max_rstudent(f, nsim = 100, block_size = 10, blocks = 11)),
  sim_cluster_bad = quote(simulate_max_rstudent(f, nsim = 100, cluster = "nope")),
  sim_progress_bad = quote(simulate_max_rstudent(f, nsim = 100, progress = NA)),
  test_nsim_zero = quote(outlier_test(f, nsim = 0)),
  test_cutoff = quote(outlier_test(f, nsim = 10, cutoff = 2)),
  test_null_other = quote(outlier_test(f, null = simulate_max_rstudent(X_lev[, -2], nsim = 10))),
  scan_nsim_zero = quote(outlier_scan(f, nsim = 0)),
  scan_nsim_big = quote(outlier_scan(f, nsim = 2^31)),
  scan_alpha = quote(outlier_scan(f, nsim = 10, alpha = 1)),
  scan_max_outliers = quote(outlier_scan(f, nsim = 10, max_outliers = 100)),
  scan_calibration = quote(outlier_scan(f, nsim = 10, calibration = "x")),
  scan_step_null = quote(outlier_scan(f, nsim = 10, calibration = "step", null = 1)),
  scan_threads = quote(outlier_scan(f, nsim = 10, threads = 2000)),
  search_nsim_small = quote(outlier_search(f, nsim = 5)),
  search_init = quote(outlier_search(f, nsim = 40, init = "x")),
  search_nsamp = quote(outlier_search(f, nsim = 40, nsamp = 0)),
  search_small_n = quote(outlier_search(lm(y ~ x, data.frame(x = 1:5, y = c(1, 3, 2, 5, 4))))),
  search_null_bad = quote(outlier_search(f, null = matrix(1, 3, 3))),
  search_null_nsim = quote(simulate_search_null(f, nsim = 0)),
  search_huge = quote(outlier_search(fits$scaled_1e15, nsim = 40, nsamp = 30, threads = 1)),
  not_a_fit = quote(outlier_test(1:10)),
  glm_family = quote(outlier_scan(glm(am ~ wt, binomial, mtcars)))
)
for (name in names(failing)) {
  record(paste0("error/", name), eval(failing[[name]]))
}

saveRDS(out, args[[2L]])
cat(sprintf("%d entries saved to %s\n", length(out), args[[2L]]))

if (length(args) >= 3L) {
  base <- readRDS(args[[3L]])
  differ <- character(0)
  for (name in union(names(base), names(out))) {
    a <- base[[name]]
    b <- out[[name]]
    if (is.null(a) || is.null(b)) {
      differ <- c(differ, sprintf("%s: only in %s", name, if (is.null(a)) "new" else "base"))
      next
    }
    for (part in union(names(a), names(b))) {
      if (!identical(a[[part]], b[[part]])) {
        # Null samples hold the design's fingerprint and nothing tied to the
        # build, so every difference counts.
        differ <- c(differ, sprintf("%s: %s", name, part))
      }
    }
  }
  if (length(differ)) {
    cat(sprintf("%d differences:\n", length(differ)))
    writeLines(paste(" ", differ))
    quit(status = 1)
  }
  cat("identical to", args[[3L]], "\n")
}
