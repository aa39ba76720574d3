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

#' Join samples of the same null distribution
#'
#' `c()` joins samples made by [simulate_max_rstudent()] for the same design
#' with the same `threads`, `block_size` and `chunk_size`: the blocks of one
#' block run (one seed, `nsim` and `block_size`, computed in pieces with
#' `blocks =`, on other machines or after a failure) are put back in block
#' order, so that joining all of them gives exactly the sample of the whole
#' run; samples of other runs are pooled one after the other. Samples of
#' another design (told apart by a fingerprint of the design matrix), other
#' settings, or holding the same block of the same run twice are refused.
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
    length(unique(vapply(samples, attr, 0, "run_nsim"))) == 1L
  blocks <- if (one_run) unlist(lapply(samples, attr, "blocks")) else numeric(0)
  if (anyDuplicated(blocks)) {
    stop_tarvenix("argument", sprintf(paste(
      "the samples hold block(s) %s of the same run more than once; joining",
      "them would count the same replicates twice."),
      deparse_blocks(blocks[duplicated(blocks)])), call)
  }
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
            fingerprint = first$fingerprint, class = "max_rstudent_sim")
}

# Samples may be joined when they are of one design and were made with the
# same threads, block_size and chunk_size.
check_joinable <- function(samples, call) {
  fingerprints <- lapply(samples, attr, "fingerprint")
  if (any(vapply(fingerprints, is.null, NA))) {
    stop_tarvenix("argument", paste("a sample has no design fingerprint (it was made by an",
                       "older tarvenix); simulate it again to join it."), call)
  }
  if (length(unique(unlist(fingerprints))) > 1L) {
    sizes <- unique(vapply(samples, function(s) {
      sprintf("n = %d, p = %d", attr(s, "n"), attr(s, "p"))
    }, ""))
    stop_tarvenix("argument", sprintf(paste(
      "the samples were simulated for different designs (%s); only samples of",
      "the same design matrix can be joined."), paste(sizes, collapse = "; ")), call)
  }
  for (setting in c("threads", "block_size", "chunk_size")) {
    values <- unique(vapply(samples, function(s) as.numeric(attr(s, setting)), 0))
    if (length(values) > 1L) {
      stop_tarvenix("argument", sprintf(paste(
        "the samples were made with different %s (%s); join only samples made",
        "with the same threads, block_size and chunk_size."),
        setting, paste(format(values, scientific = FALSE), collapse = ", ")), call)
    }
  }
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
