# Before/after check of the engine's values: runs a table of designs, thread
# counts, replicate counts and ranges, and chunk sizes through the routine,
# the engine's entries and the R interface, and either saves every value or
# compares them, bit for bit, with values saved earlier (from another build
# of the package).
#
#   Rscript bench/engine-values.R save    values.rds [library]
#   Rscript bench/engine-values.R compare values.rds [library]
#
# The library (default: the installed package) is where tarvenix is loaded
# from. Prints one line per case that differs and a summary; exits with
# status 1 when anything differs.
args <- commandArgs(trailingOnly = TRUE)
if (length(args) < 2L || !args[1L] %in% c("save", "compare")) {
  stop("usage: engine-values.R save|compare FILE [LIBRARY]")
}
if (length(args) >= 3L) .libPaths(c(args[3L], .libPaths()))
library(tarvenix)

set.seed(20261216)
designs <- list(
  small = cbind(1, 1:10, c(3, 1, 4, 1, 5, 9, 2, 6, 5, 3)),
  seven = cbind(1, 1:7, cos(1:7)),
  p_plus_one = cbind(1, 1:4, c(2, 7, 1, 8)),  # inv_df infinite
  n33 = cbind(1, rnorm(33), runif(33)),       # sums of squares past 32 terms
  n60 = cbind(1, matrix(rnorm(60 * 4), 60)),
  wide_scale = cbind(1, rnorm(80) * 1e6, rbinom(80, 1, 0.3)),
  n300 = cbind(1, matrix(rnorm(300 * 19), 300)),
  n1200 = cbind(1, matrix(rnorm(1200 * 59), 1200)),
  int = matrix(c(rep(1L, 40), 1:40, (1:40) %% 7L), 40),
  # Factorised by rows up to LAPACK's crossover (128 columns), by LAPACK past it.
  n5000_p50 = cbind(1, matrix(rnorm(5000 * 49), 5000)),
  p128 = cbind(1, matrix(rnorm(400 * 127), 400)),
  p129 = cbind(1, matrix(rnorm(400 * 128), 400)),
  indicators = cbind(1, outer(1:90 %% 4, 1:3, "=="), rep(c(0, 0, 2.5), 30)),
  tiny = 1e-150 * cbind(1, rnorm(70), c(rep(0, 60), 1:10)),
  huge = 1e150 * cbind(1, rnorm(70), runif(70))
)
large <- c("n1200", "n5000_p50", "p128", "p129")
cases <- expand.grid(design = names(designs), threads = c(1L, 2L, 3L),
                     nsim = c(0, 1, 5, 17, 100, 1000), stringsAsFactors = FALSE)
values <- list()
for (i in seq_len(nrow(cases))) {
  case <- cases[i, ]
  if (case$design %in% large && case$nsim >= (if (case$design == "n1200") 1000 else 100)) next
  key <- paste("engine", case$design, case$threads, case$nsim, sep = "/")
  set.seed(i)
  values[[key]] <- list(values = tarvenix:::tarvenix_cpp(designs[[case$design]],
                                                         case$nsim, case$threads),
                        seed = .Random.seed)
}
# Through the R layer, with several chunk sizes (one engine call per chunk).
for (design in c("small", "n60", "n300")) {
  for (threads in 1:2) {
    for (chunk in c(7, 50, 400, 10000)) {
      key <- paste("chunks", design, threads, chunk, sep = "/")
      set.seed(99)
      sim <- simulate_max_rstudent(designs[[design]], nsim = 1000, threads = threads,
                                   chunk_size = chunk, progress = FALSE)
      values[[key]] <- list(values = as.numeric(sim), seed = .Random.seed)
    }
  }
}
# A fit through outlier_test(), whose p-value comes from the sample.
fit <- lm(dist ~ speed, data = cars)
for (threads in 1:2) {
  set.seed(7)
  test <- outlier_test(fit, nsim = 2000, threads = threads)
  values[[paste("outlier_test", threads, sep = "/")]] <- list(
    values = unlist(unclass(test)[vapply(unclass(test), is.numeric, TRUE)]),
    seed = .Random.seed)
}
# The engine's entries, as the R functions call them: replicates
# first + 1 .. first + nsim of the run seeded by one uniform, on a team of
# `threads` (which changes no value). A build whose entries still take one
# uniform per thread runs other streams: its cases are left out (and show as
# differing in a comparison with a build that has them).
internal <- function(name) {
  if (exists(name, envir = asNamespace("tarvenix"), inherits = FALSE)) {
    get(name, envir = asNamespace("tarvenix"))
  }
}
entries <- c("engine_statistic", "engine_scan", "engine_search_null", "engine_search_data")
by_block <- all(vapply(entries[1:3], function(name) {
  entry <- internal(name)
  is.function(entry) && "first" %in% names(formals(entry))
}, NA))
if (!by_block) {
  cat("This build's engine entries take one uniform per thread: their cases are left out.\n")
} else {
  statistic <- internal("engine_statistic")
  scan <- internal("engine_scan")
  search_null <- internal("engine_search_null")
  search_data <- internal("engine_search_data")
  # The values alone: the team that ran depends on the machine; the stream
  # block, a value of the engine, is kept.
  bare <- function(x) {
    attr(x, "team") <- NULL
    x
  }
  uniforms <- (c(12345, 4294967294, 0, 77) + 0.5) / 4294967295
  # Whole runs, and runs started inside and past the first stream block.
  ranges <- list(c(0, 333), c(1, 40), c(100, 233), c(1000, 17))
  for (k in seq_along(uniforms)) {
    for (range in ranges) {
      for (threads in 1:3) {
        key <- paste("seeded", k, range[1L], range[2L], threads, sep = "/")
        values[[key]] <- list(values = bare(statistic(designs$n60, uniforms[k], range[1L],
                                                      range[2L], threads)), seed = NULL)
      }
    }
  }
  set.seed(31)
  drawn <- (floor(runif(3) * 4294967295) + 0.5) / 4294967295
  for (design in c("small", "seven", "n33", "n60", "wide_scale", "indicators")) {
    X <- designs[[design]]
    top <- min(4L, nrow(X) - ncol(X) - 1L)
    for (threads in 1:3) {
      for (nsim in c(0, 1, 17, 250)) {
        for (steps in unique(c(1L, top))) {
          for (first in c(0, 9)) {
            key <- paste("scan", design, threads, first, nsim, steps, sep = "/")
            values[[key]] <- list(values = bare(scan(X, drawn[1], first, nsim, threads,
                                                     steps)), seed = NULL)
          }
        }
      }
    }
  }
  for (design in c("small", "n33", "n60", "indicators")) {
    X <- designs[[design]]
    for (init in 0:1) {
      for (threads in 1:2) {
        for (nsamp in c(30, 500)) {
          for (first in c(0, 3)) {
            key <- paste("search_null", design, init, threads, first, nsamp, sep = "/")
            values[[key]] <- list(values = bare(search_null(X, drawn[1], first, 7,
                                                            threads, nsamp, init)), seed = NULL)
          }
        }
      }
      set.seed(41)
      y <- drop(X %*% seq_len(ncol(X))) + rnorm(nrow(X))
      y[2] <- y[2] + 12
      for (nsamp in c(30, 500)) {
        key <- paste("search_data", design, init, nsamp, sep = "/")
        values[[key]] <- list(values = search_data(X, y, drawn[1], nsamp, init, integer()),
                              seed = NULL)
      }
      key <- paste("search_data", design, init, "start", sep = "/")
      # From given rows: the reverse of those the robust start chose.
      start <- rev(values[[paste("search_data", design, init, 30, sep = "/")]]$values$start)
      values[[key]] <- list(values = search_data(X, y, drawn[1], 30, init, start),
                            seed = NULL)
    }
  }
}

if (args[1L] == "save") {
  saveRDS(values, args[2L])
  cat(sprintf("saved %d cases to %s\n", length(values), args[2L]))
} else {
  before <- readRDS(args[2L])
  # The fields of a test may be renamed between versions; their values may not
  # change.
  same <- function(a, b) {
    if (identical(a, b)) return(TRUE)
    common <- intersect(names(a$values), names(b$values))
    length(common) > 0L && identical(a$values[common], b$values[common]) &&
      identical(a$seed, b$seed)
  }
  differ <- 0L
  for (key in union(names(before), names(values))) {
    if (!same(before[[key]], values[[key]])) {
      differ <- differ + 1L
      cat("DIFFERS:", key, "\n")
    }
  }
  cat(sprintf("%d cases compared, %d differ\n", length(before), differ))
  if (differ > 0L) quit(status = 1L)
}
