# The replicate pipeline: every simulation of the package (the sample of
# simulate_max_rstudent() and outlier_test(), each step of a step-by-step
# scan, the whole scan's trajectories, the forward search's null and its
# refinement) is a procedure described once by replicate_procedure() and run
# by run_replicates(). The pipeline prepares the design, caps the team, runs
# chunks or blocks with their progress, records the team that ran and leaves
# R's random state as the reproducibility rules of ?simulate_max_rstudent
# say.

# A design ready for the engine: its columns equilibrated (see
# equilibrate_columns()), with the fingerprint of the design as given, by
# which samples handed in are matched.
prepare_design <- function(X) {
  list(X = equilibrate_columns(X), fingerprint = design_fingerprint(X),
       n = nrow(X), p = ncol(X))
}

# The settings of a run, checked once per call, as the list run_replicates()
# takes; procedures running several simulations (a test, the steps of a
# scan, the search's null and refinement) pass it on. `least_nsim` is 1 where
# a p-value needs a replicate. A cluster, block_size or blocks make it a run
# in blocks.
checked_run <- function(nsim, threads, chunk_size, progress, cluster, call, least_nsim = 0,
                        block_size = NULL, blocks = NULL) {
  run <- list(nsim = check_whole_number(nsim, "nsim", least_nsim, max_count, call),
              threads = check_whole_number(threads, "threads", 1, max_threads, call),
              chunk_size = check_whole_number(chunk_size, "chunk_size", 1, max_count, call),
              progress = check_flag(progress, "progress", call),
              cluster = cluster,
              in_blocks = !is.null(cluster) || !is.null(block_size) || !is.null(blocks))
  if (run$in_blocks) {
    block_backend(cluster, call)
    run$block_size <- check_block_size(block_size, call)
    run$blocks <- check_blocks(blocks, run$nsim, run$block_size, call)
  }
  run
}

# A procedure as the pipeline runs it.
# * engine(design, n, uniforms): a function of the package (it is sent to
#   cluster workers) computing n replicates from one uniform per thread,
#   drawing nothing from R's generator; it returns n values, or an n x width
#   matrix, with the attribute "team", or the engine's failure as data.
# * design: what the engine takes, the prepared design matrix as `X`.
# * width: NULL for one value per replicate, else the number per replicate.
# * unit: what a replicate is called in a memory error ("replicates").
# * lower: what to lower when memory runs out, in words.
replicate_procedure <- function(engine, design, width = NULL, unit = "replicates",
                                lower = "nsim") {
  list(engine = engine, design = design, width = width, unit = unit, lower = lower)
}

# Runs `procedure` with the checked settings `run` (see checked_run()): in
# chunks of run$chunk_size, each taking `threads` uniforms from R's generator,
# or in blocks (a cluster, block_size or blocks given; see run_blocks()). The
# result is the values (a vector, or a matrix of `width` columns) and what
# the samples record of the run: threads (the team that ran), chunk_size,
# workers, block_size, and for blocks, blocks, origin and run_nsim.
run_replicates <- function(procedure, run, call) {
  if (!run$in_blocks) {
    threads <- cap_threads(run$threads)
    values <- run_in_chunks(procedure, run$nsim, threads, run$chunk_size, run$progress,
                            call)
    teams <- attr(values, "teams")
    attr(values, "teams") <- NULL
    return(list(values = values, threads = team_that_ran(threads, teams),
                chunk_size = run$chunk_size, workers = 0L, block_size = NA_real_))
  }
  blocks <- if (is.null(run$blocks)) {
    as.numeric(seq_len(block_count(run$nsim, run$block_size)))
  } else {
    run$blocks
  }
  check_result_memory(procedure, sum(block_sizes(blocks, run$nsim, run$block_size)), call)
  where <- if (is.null(run$cluster)) "this session" else "the workers"
  values <- tryCatch(
    run_blocks(procedure$design, run$nsim, run$threads, run$block_size, blocks,
               run$cluster, engine = procedure$engine, progress = run$progress,
               call = call),
    # The blocks computed, as the record of a run of those blocks.
    tarvenix_missing_blocks_error = function(e) {
      e$partial <- block_run_record(e$partial, procedure, run, where, call)
      stop(e)
    })
  block_run_record(values, procedure, run, where, call)
}

# What a run in blocks records, from run_blocks()'s values and attributes.
block_run_record <- function(values, procedure, run, where, call) {
  list(values = as_replicates(values, procedure, call),
       threads = team_that_ran(attr(values, "threads"), attr(values, "teams"), where),
       chunk_size = NA_real_, workers = attr(values, "workers"),
       block_size = run$block_size, blocks = attr(values, "blocks"),
       origin = attr(values, "origin"), run_nsim = run$nsim)
}

# Block values, bound in block order, as the procedure's shape: a plain
# vector, or a matrix of `width` columns.
as_replicates <- function(values, procedure, call) {
  if (is.null(procedure$width)) return(as.numeric(values))
  rows <- if (is.matrix(values)) nrow(values) else length(values) / procedure$width
  with_memory_error(matrix(as.numeric(values), nrow = rows), procedure, rows, call)
}

# Replicates in chunks of `chunk_size`, one engine call per chunk (one call
# when nsim is 0, so that the design is still checked). The sizes of the
# teams that ran are attached as attribute "teams" (smallest and largest).
# The engine keeps the design it prepared for the first chunk, so the others
# do not factorise it again; it notices an interrupt within a chunk, and R
# between chunks.
run_in_chunks <- function(procedure, nsim, threads, chunk_size, progress, call) {
  if (nsim <= chunk_size) {
    values <- engine_chunk(procedure, nsim, threads, call)
    return(structure(strip_to_shape(values), teams = attr(values, "team")))
  }
  values <- allocate_replicates(procedure, nsim, call)
  teams <- integer(0)
  bar <- progress_bar(progress, nsim)
  on.exit(bar$close())
  done <- 0
  while (done < nsim) {
    size <- min(chunk_size, nsim - done)
    chunk <- engine_chunk(procedure, size, threads, call)
    if (is.null(procedure$width)) {
      values[done + seq_len(size)] <- chunk
    } else {
      values[done + seq_len(size), ] <- chunk
    }
    teams <- range(teams, attr(chunk, "team"))
    done <- done + size
    bar$tick(done)
    # A loop of short .Call()s may not look for interrupts itself;
    # Sys.sleep() acts on a pending Ctrl-C.
    Sys.sleep(0)
  }
  structure(values, teams = as.integer(unique(teams)))
}

# One chunk: one uniform per thread from R's generator (the engine makes each
# thread's seed from it), then the engine, whose values carry the size of the
# team that ran them (attribute "team").
engine_chunk <- function(procedure, size, threads, call) {
  uniforms <- draw_uniforms(threads)
  explain_engine_errors(procedure$engine(procedure$design, size, uniforms), call,
                        result_memory_message(procedure, size))
}

# The values without the engine's attributes, a matrix keeping its dim.
strip_to_shape <- function(values) {
  attributes(values) <- if (is.matrix(values)) list(dim = dim(values))
  values
}

# The zero-filled result of a run of many chunks, or the package's memory
# error saying what to lower when R cannot allocate it. Tried under the
# handler, then made afresh: a vector made inside the handler's expression
# stays referenced by its promise, so the first assignment into it would copy
# the whole result. The trial vector is garbage at once.
allocate_replicates <- function(procedure, nsim, call) {
  with_memory_error(invisible(zero_replicates(procedure, nsim)), procedure, nsim, call)
  zero_replicates(procedure, nsim)
}

zero_replicates <- function(procedure, nsim) {
  if (is.null(procedure$width)) numeric(nsim) else matrix(0, nsim, procedure$width)
}

# A run in blocks holds every block before binding them: the result's
# memory is tried before any block runs, so that a run too large for this
# session fails at once rather than at its end.
check_result_memory <- function(procedure, nsim, call) {
  with_memory_error(invisible(zero_replicates(procedure, nsim)), procedure, nsim, call)
  invisible()
}

# Evaluates `expr`, an allocation of `nsim` replicates of `procedure`; when R
# cannot allocate it, the package's memory error. Allocating a zero-filled
# vector or matrix of a valid size fails only for want of memory, so the
# error needs no reading.
with_memory_error <- function(expr, procedure, nsim, call) {
  tryCatch(expr, error = function(e) {
    stop_tarvenix("memory", result_memory_message(procedure, nsim), call,
                  engine_message = conditionMessage(e))
  })
}

result_memory_message <- function(procedure, nsim) {
  width <- if (is.null(procedure$width)) 1 else procedure$width
  memory_message(sprintf("the %s %s of the result%s",
                         format(nsim, big.mark = ",", scientific = FALSE), procedure$unit,
                         if (width > 1) sprintf(" (%s values each)",
                                                format(width, big.mark = ",")) else ""),
                 8 * nsim * width,
                 sprintf("Lower %s, or raise the memory R may use.", procedure$lower))
}

# A progress bar on the standard error (the channel of block runs' bars too,
# so that printed results on the standard output stay clean), or one that
# shows nothing.
progress_bar <- function(progress, total) {
  if (!progress) return(list(tick = function(done) NULL, close = function() NULL))
  bar <- utils::txtProgressBar(min = 0, max = total, style = 3, file = stderr())
  list(tick = function(done) utils::setTxtProgressBar(bar, done),
       close = function() close(bar))
}

# One uniform per thread from R's generator: the engine turns each into its
# thread's seed, by the rule the registered routine uses on its own draws.
draw_uniforms <- function(threads) stats::runif(threads)
