# How outlier_search() decides, measured with Monte-Carlo standard errors:
#
#   swamping  P(a clean row is declared) with 1, 2 or 3 planted outliers
#             (shifted by 4 or 6 error SDs) at n = 25 and n = 50, the outliers
#             at random rows or as a cluster at high leverage; with the share
#             of samples in which every planted outlier is declared.
#   pvalue    the SD of the search's p-value over independent null samples
#             with the data held fixed (null =), on robustbase's aircraft and
#             education, with the median of the printed standard error; the
#             samples are saved so that another build can be judged on the
#             same ones (DECISION_SAMPLES).
#   time      elapsed seconds of outlier_search() with its defaults on 2
#             threads on carData::Davis (weight ~ repwt) and robustbase's
#             hbk and delivery, with the local tests it ran.
#
# The null size of the signal is measured by bench/search-size.R; the choice of
# the pointwise standardisation is compared on the pvalue mode's saved samples
# by bench/search-standardisation.R.
#
# Usage, from the repository root after sh tools/install-package.sh .lib:
#   Rscript bench/search-decision.R swamping|pvalue|time [library]
# Settings (environment): DECISION_SAMPLES_PER_CELL (200), DECISION_NSIM (199),
# DECISION_NSIM_LOCAL (99), DECISION_NSAMP (200) for swamping;
# DECISION_NULLS (16) null samples of DECISION_NULL_NSIM (1000) searches with
# the default nsamp for pvalue; DECISION_CORES (3) processes of one thread;
# DECISION_SAMPLES, an .rds file of null samples to read (or write, if absent).

args <- commandArgs(trailingOnly = TRUE)
mode <- if (length(args) >= 1) args[1] else "swamping"
lib <- normalizePath(if (length(args) >= 2) args[2] else Sys.getenv("TARVENIX_LIB", ".lib"))
.libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages(library(tarvenix))

setting <- function(name, default) as.numeric(Sys.getenv(name, default))
cores <- setting("DECISION_CORES", 3)

# Binomial share with its standard error.
share <- function(hits) {
  p <- mean(hits)
  c(share = p, se = sqrt(p * (1 - p) / length(hits)))
}

# One sample of a cell: n rows on a line, the last `planted` shifted by
# `shift` error SDs, at random x or together at x = 20 (leverage about 0.5
# for three of them at n = 25).
planted_sample <- function(n, planted, shift, cluster) {
  x <- stats::runif(n, 0, 10)
  outliers <- seq.int(n - planted + 1L, n)
  if (cluster) x[outliers] <- 20 + stats::rnorm(planted, sd = 0.2)
  y <- 1 + x + stats::rnorm(n)
  y[outliers] <- y[outliers] + if (cluster) -shift else shift
  list(data = data.frame(x = x, y = y), outliers = outliers)
}

swamping <- function() {
  per_cell <- setting("DECISION_SAMPLES_PER_CELL", 200)
  nsim <- setting("DECISION_NSIM", 199)
  nsim_local <- setting("DECISION_NSIM_LOCAL", 99)
  nsamp <- setting("DECISION_NSAMP", 200)
  cells <- expand.grid(n = c(25L, 50L), planted = 1:3, shift = c(4, 6),
                       cluster = c(FALSE, TRUE))
  cat(sprintf(paste("alpha = 0.05; %d samples per cell; nsim = %d, nsim_local = %d,",
                    "nsamp = %d, LTS start\n\n"), per_cell, nsim, nsim_local, nsamp))
  rows <- lapply(seq_len(nrow(cells)), function(i) {
    cell <- cells[i, ]
    started <- proc.time()[["elapsed"]]
    outcomes <- parallel::mclapply(seq_len(per_cell), function(r) {
      set.seed(1e6 * i + r)
      sample <- planted_sample(cell$n, cell$planted, cell$shift, cell$cluster)
      search <- suppressWarnings(outlier_search(
        lm(y ~ x, sample$data), nsim = nsim, nsamp = nsamp, nsim_local = nsim_local,
        threads = 1, progress = FALSE))
      found <- unname(search$outliers)
      c(swamped = any(!found %in% sample$outliers), all = all(sample$outliers %in% found),
        declared = length(found))
    }, mc.cores = cores, mc.set.seed = FALSE)
    outcomes <- do.call(rbind, outcomes)
    swamped <- share(outcomes[, "swamped"] == 1)
    found <- share(outcomes[, "all"] == 1)
    message(sprintf("cell %d of %d done", i, nrow(cells)))
    row <- data.frame(n = cell$n, planted = cell$planted, shift = cell$shift,
               outliers = if (cell$cluster) "high-leverage cluster" else "random rows",
               clean.declared = swamped[["share"]], mc.se = swamped[["se"]],
               within = swamped[["share"]] <= 0.05 + 2 * swamped[["se"]],
               all.found = found[["share"]], found.se = found[["se"]],
               mean.declared = mean(outcomes[, "declared"]),
               seconds = round(proc.time()[["elapsed"]] - started))
    message(paste(format(row, digits = 3), collapse = " "))
    row
  })
  print(do.call(rbind, rows), row.names = FALSE, digits = 3)
}

# Null samples for one fit, made once (or read back) so that two builds are
# judged on the same ones.
null_samples <- function(fits, nulls, nsim) {
  path <- Sys.getenv("DECISION_SAMPLES", "")
  if (nzchar(path) && file.exists(path)) return(readRDS(path))
  samples <- lapply(names(fits), function(name) {
    parallel::mclapply(seq_len(nulls), function(j) {
      set.seed(1000 * j + nchar(name))
      simulate_search_null(fits[[name]], nsim = nsim, threads = 1, progress = FALSE)
    }, mc.cores = cores, mc.set.seed = FALSE)
  })
  names(samples) <- names(fits)
  if (nzchar(path)) saveRDS(samples, path)
  samples
}

pvalue_spread <- function() {
  nulls <- setting("DECISION_NULLS", 16)
  nsim <- setting("DECISION_NULL_NSIM", 1000)
  data(aircraft, education, package = "robustbase", envir = environment())
  fits <- list(aircraft = lm(Y ~ ., aircraft), education = lm(Y ~ X1 + X2 + X3, education))
  samples <- null_samples(fits, nulls, nsim)
  cat(sprintf(paste("%d independent null samples of %d searches (default nsamp) per fit,",
                    "the data held fixed\n\n"), nulls, nsim))
  rows <- lapply(names(fits), function(name) {
    searches <- parallel::mclapply(samples[[name]], function(sample) {
      set.seed(1)
      search <- suppressWarnings(outlier_search(fits[[name]], null = sample, threads = 1,
                                                progress = FALSE))
      c(p = search$p.value,
        se = if (is.null(search$std.error)) NA else search$std.error)
    }, mc.cores = cores, mc.set.seed = FALSE)
    values <- do.call(rbind, searches)
    spread <- stats::sd(values[, "p"])
    p <- mean(values[, "p"])
    data.frame(fit = name, mean.p = p, sd.p = spread,
               # The SD's own error: about SD / sqrt(2 (N - 1)) for near-normal p.
               sd.se = spread / sqrt(2 * (nulls - 1)),
               binomial = sqrt(p * (1 - p) / nsim),
               median.printed.se = stats::median(values[, "se"]),
               ratio = stats::median(values[, "se"]) / spread)
  })
  print(do.call(rbind, rows), row.names = FALSE, digits = 3)
}

search_time <- function() {
  data(hbk, delivery, package = "robustbase", envir = environment())
  davis <- stats::na.omit(carData::Davis[, c("weight", "repwt")])
  fits <- list(Davis = lm(weight ~ repwt, davis), hbk = lm(Y ~ ., hbk),
               delivery = lm(delTime ~ ., delivery))
  rows <- lapply(names(fits), function(name) {
    runs <- vapply(1:3, function(run) {
      set.seed(run)
      system.time(search <- outlier_search(fits[[name]], threads = 2,
                                           progress = FALSE))[["elapsed"]]
    }, numeric(1))
    set.seed(1)
    search <- outlier_search(fits[[name]], threads = 2, progress = FALSE)
    data.frame(fit = name, n = search$n, k = length(search$outliers),
               local.tests = nrow(search$local_tests) - 1L,
               median.seconds = stats::median(runs), max.seconds = max(runs))
  })
  print(do.call(rbind, rows), row.names = FALSE, digits = 3)
}

switch(mode, swamping = swamping(), pvalue = pvalue_spread(), time = search_time(),
       stop("mode must be swamping, pvalue or time"))
