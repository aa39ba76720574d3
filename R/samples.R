# Samples made in pieces or elsewhere: the design's fingerprint, joining
# samples with c(), and checking a sample handed in for a fit.

# The md5 digest of the design as the engine gets it (before any column
# scaling), serialized in R's portable format so that the same design gives
# the same fingerprint on any machine.
design_fingerprint <- function(X) {
  file <- tempfile("tarvenix-design-")
  on.exit(unlink(file))
  writeBin(serialize(X, NULL, xdr = TRUE, version = 2L), file)
  unname(tools::md5sum(file))
}

# How the replicates of a run draw their normal variates: 2 is streams by
# block of replicates, from one uniform per run (any thread count, chunk
# size or cluster gives the same values); samples made before recorded none,
# and their values depended on the thread count and the chunk or block size.
stream_scheme <- 2L

#' Join samples of the same null distribution
#'
#' `c()` joins samples made by [simulate_max_rstudent()] for the same design:
#' the blocks of one block run (one seed, `nsim` and `block_size`, computed in
#' pieces with `blocks =`, on other machines or after a failure) are put back
#' in block order, so that joining all of them gives exactly the sample of the
#' whole run; samples of other runs are pooled one after the other. Samples of
#' another design (told apart by a fingerprint of the design matrix), made by
#' an earlier version of tarvenix (whose values depended on the thread count),
#' or holding the same block of the same run twice are refused.
#'
#' @param ... Samples of class `"max_rstudent_sim"`.
#' @return A `"max_rstudent_sim"` sample. Its `blocks` and `origin`
#'   attributes are kept when all pieces come from one block run; its
#'   `workers` attribute is `NA` when the pieces ran on different numbers of
#'   workers.
#' @examples
#' X <- cbind(1, 1:30)
#' set.seed(1)
#' first <- simulate_max_rstudent(X, nsim = 5000, block_size = 1000, blocks = 1:2)
#' set.seed(1)
#' rest <- simulate_max_rstudent(X, nsim = 5000, block_size = 1000, blocks = 3:5)
#' set.seed(1)
#' whole <- simulate_max_rstudent(X, nsim = 5000, block_size = 1000)
#' identical(c(rest, first), whole)
#' @export
c.max_rstudent_sim <- function(...) {
  samples <- list(...)
  call <- sys.call()
  if (!all(vapply(samples, inherits, NA, "max_rstudent_sim"))) {
    stop_tarvenix("argument",
                  "only samples made by simulate_max_rstudent() can be joined with c().",
                 call)
  }
  check_pieces(samples, "max_rstudent_sim", "simulate_max_rstudent()", call)
  first <- attributes(samples[[1L]])
  check_joinable(samples, call)
  origins <- vapply(samples, function(s) {
    if (is.null(attr(s, "origin"))) NA_real_ else attr(s, "origin")
  }, 0)
  one_run <- !anyNA(origins) && length(unique(origins)) == 1L &&
    !any(vapply(samples, function(s) is.null(attr(s, "blocks")), NA)) &&
    length(unique(vapply(samples, attr, 0, "run_nsim"))) == 1L &&
    length(unique(vapply(samples, attr, 0, "block_size"))) == 1L
  blocks <- if (one_run) unlist(lapply(samples, attr, "blocks")) else numeric(0)
  if (anyDuplicated(blocks)) {
    stop_tarvenix("argument", sprintf(paste(
      "the samples hold block(s) %s of the same run more than once; joining",
      "them would count the same replicates twice."),
      deparse_blocks(blocks[duplicated(blocks)])), call)
  }
  if (!one_run) check_no_replicate_twice(samples, call)
  if (one_run) {
    pieces <- unlist(lapply(samples, function(s) {
      held <- attr(s, "blocks")
      sizes <- block_sizes(held, attr(s, "run_nsim"), attr(s, "block_size"))
      split(as.numeric(s), rep(seq_along(held), sizes))
    }), recursive = FALSE)
    values <- unlist(pieces[order(blocks)], use.names = FALSE)
  } else {
    values <- unlist(lapply(samples, as.numeric), use.names = FALSE)
  }
  workers <- unique(vapply(samples, function(s) as.integer(attr(s, "workers")), 0L))
  joined <- first[c("n", "p", "threads", "chunk_size", "block_size")]
  structure(values, n = joined$n, p = joined$p, nsim = as.numeric(length(values)),
            threads = joined$threads, chunk_size = joined$chunk_size,
            workers = if (length(workers) == 1L) workers else NA_integer_,
            block_size = joined$block_size,
            blocks = if (one_run) sort(blocks),
            run_nsim = if (one_run) first$run_nsim,
            origin = if (one_run) first$origin,
            stream_block = first$stream_block, stream_scheme = stream_scheme,
            fingerprint = first$fingerprint, class = "max_rstudent_sim")
}

# Samples of the same origin (the same seed) hold replicates of one run: a
# whole run in chunks, or blocks of it. Pieces of it cut with different
# block sizes may be pooled only when no replicate is in two of them.
check_no_replicate_twice <- function(samples, call) {
  origins <- vapply(samples, function(s) {
    if (is.null(attr(s, "origin"))) NA_real_ else attr(s, "origin")
  }, 0)
  for (origin in unique(origins[!is.na(origins)])) {
    same <- samples[which(origins == origin)]
    if (length(same) < 2L) next
    ranges <- do.call(rbind, lapply(same, replicate_ranges))
    ranges <- ranges[order(ranges[, 1L]), , drop = FALSE]
    if (any(ranges[-1L, 1L] < ranges[-nrow(ranges), 2L])) {
      stop_tarvenix("argument", paste(
        "the samples hold the same replicates of one run (made from the same",
        "seed) more than once; joining them would count them twice."), call)
    }
  }
}

# The replicates a sample holds, as rows of [start, end) in the run's order.
replicate_ranges <- function(sample) {
  blocks <- attr(sample, "blocks")
  if (is.null(blocks)) return(cbind(0, length(sample)))
  size <- attr(sample, "block_size")
  cbind((blocks - 1) * size, pmin(blocks * size, attr(sample, "run_nsim")))
}

# Samples may be joined when they are of one design and of the present
# stream scheme; the thread count, chunk size and block size change no value.
check_joinable <- function(samples, call) {
  fingerprints <- lapply(samples, attr, "fingerprint")
  if (any(vapply(fingerprints, is.null, NA))) {
    stop_tarvenix("argument", paste("a sample has no design fingerprint (it was made by an",
                       "older tarvenix); simulate it again to join it."), call)
  }
  check_stream_scheme(samples, call)
  if (length(unique(unlist(fingerprints))) > 1L) {
    sizes <- unique(vapply(samples, function(s) {
      sprintf("n = %d, p = %d", attr(s, "n"), attr(s, "p"))
    }, ""))
    stop_tarvenix("argument", sprintf(paste(
      "the samples were simulated for different designs (%s); only samples of",
      "the same design matrix can be joined."), paste(sizes, collapse = "; ")), call)
  }
}

# Samples of the previous stream scheme hold values that no run of this
# version reproduces, so joining them would mix two schemes in one sample.
check_stream_scheme <- function(samples, call) {
  old <- !vapply(samples, function(s) identical(attr(s, "stream_scheme"), stream_scheme), NA)
  if (any(old)) {
    which_old <- if (sum(old) == 1L) sprintf("sample %d was", which(old))
                 else sprintf("samples %s were", paste(which(old), collapse = ", "))
    stop_tarvenix("argument", sprintf(paste(
      "%s made by an earlier version of tarvenix, whose values",
      "depended on the thread count and the chunk or block size; simulate",
      "again with this version (tarvenix %s, stream scheme %d) to join them."),
      which_old, utils::packageVersion("tarvenix"), stream_scheme), call)
  }
}

# The record of a run's streams that a sample keeps (see run_replicates()):
# the origin (its uniform), the replicates per stream block and the scheme.
stream_record <- function(record) {
  list(origin = record$origin, stream_block = record$stream_block,
       stream_scheme = stream_scheme)
}

# Each piece given to c() has the shape its maker gives and only values that
# a simulation gives, so that a bad piece is named rather than hidden in the
# join.
check_pieces <- function(samples, class, maker, call) {
  for (i in seq_along(samples)) {
    piece <- samples[[i]]
    arg <- sprintf("sample %d given to c()", i)
    width <- NULL
    if (identical(class, "search_null_sim")) {
      width <- as.numeric(attr(piece, "n")) - as.numeric(attr(piece, "p")) - 1
      if (length(width) != 1L || is.na(width)) width <- NULL
    }
    check_sample_shape(piece, class, arg, maker, width, call)
    check_sample_values(piece, class, arg, call)
  }
}
