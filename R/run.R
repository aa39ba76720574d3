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
# * engine(design, uniform, first, n, threads): a function of the package (it
#   is sent to cluster workers) computing replicates first + 1, ..., first + n
#   of the call seeded by `uniform` on a team of up to `threads`, drawing
#   nothing from R's generator; it returns n values, or an n x width matrix,
#   with the attributes "team" and "block_size" (replicates per stream
#   block), or the engine's failure as data. The values do not depend on
#   `threads` nor on how the replicates are cut into calls.
# * design: what the engine takes, the prepared design matrix as `X`.
# * width: NULL for one value per replicate, else the number per replicate.
# * unit: what a replicate is called in a memory error ("replicates").
# * lower: what to lower when memory runs out, in words.
replicate_procedure <- function(engine, design, width = NULL, unit = "replicates",
                                lower = "nsim") {
  list(engine = engine, design = design, width = width, unit = unit, lower = lower)
}

# Runs `procedure` with the checked settings `run` (see checked_run()): one
# uniform from R's generator seeds the whole run, whose replicates are
# computed in chunks of about run$chunk_size or in blocks (a cluster,
# block_size or blocks given; see run_blocks()); either way the values are
# those of one call. The result is the values (a vector, or a matrix of
# `width` columns) and what the samples record of the run: threads (the team
# that ran), chunk_size, workers, block_size, origin (the uniform),
# stream_block, and for blocks, blocks and run_nsim.
run_replicates <- function(procedure, run, call) {
  stream_block <- stream_block_size(procedure, call)
  if (!run$in_blocks) {
    threads <- cap_threads(run$threads)
    origin <- draw_uniforms(1L)
    values <- run_in_chunks(procedure, origin, run$nsim, threads,
                            aligned_chunk(run$chunk_size, stream_block), run$progress, call)
    teams <- attr(values, "teams")
    attr(values, "teams") <- NULL
    return(list(values = values, threads = team_that_ran(threads, teams),
                chunk_size = run$chunk_size, workers = 0L, block_size = NA_real_,
                origin = origin, stream_block = stream_block))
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
               run$cluster, engine = procedure$engine, stream_block = stream_block,
               progress = run$progress, call = call),
    # The blocks computed, as the record of a run of those blocks.
    tarvenix_missing_blocks_error = function(e) {
      e$partial <- block_run_record(e$partial, procedure, run, where, call)
      stop(e)
    })
  block_run_record(values, procedure, run, where, call)
}

# Replicates per stream block of `procedure` on its design, asked of the
# engine with a call of no replicates, which also reports a bad design before
# anything is drawn from R's generator.
stream_block_size <- function(procedure, call) {
  probe <- explain_engine_errors(procedure$engine(procedure$design, 0, 0, 0, 1L), call)
  attr(probe, "block_size")
}

# Chunks hold whole stream blocks, the nearest multiple of `stream_block` to
# the chunk size asked for, so that no chunk starts inside a block (which
# would replay the block's earlier replicates).
aligned_chunk <- function(chunk_size, stream_block) {
  max(1, round(chunk_size / stream_block)) * stream_block
}

# What a run in blocks records, from run_blocks()'s values and attributes.
block_run_record <- function(values, procedure, run, where, call) {
  list(values = as_replicates(values, procedure, call),
       threads = team_that_ran(attr(values, "threads"), attr(values, "teams"), where),
       chunk_size = NA_real_, workers = attr(values, "workers"),
       block_size = run$block_size, blocks = attr(values, "blocks"),
       origin = attr(values, "origin"), stream_block = attr(values, "stream_block"),
       run_nsim = run$nsim)
}

# Block values, bound in block order, as the procedure's shape: a plain
# vector, or a matrix of `width` columns.
as_replicates <- function(values, procedure, call) {
  if (is.null(procedure$width)) return(as.numeric(values))
  rows <- if (is.matrix(values)) nrow(values) else length(values) / procedure$width
  with_memory_error(matrix(as.numeric(values), nrow = rows), procedure, rows, call)
}

# Replicates in chunks of `chunk_size` of the run seeded by `origin`, one
# engine call per chunk (one call when nsim is 0). The sizes of the teams
# that ran are attached as attribute "teams" (smallest and largest). The
# engine keeps the design it prepared for the first chunk, so the others do
# not factorise it again; it notices an interrupt within a chunk, and R
# between chunks.
run_in_chunks <- function(procedure, origin, nsim, threads, chunk_size, progress, call) {
  if (nsim <= chunk_size) {
    values <- engine_chunk(procedure, origin, 0, nsim, threads, call)
    return(structure(strip_to_shape(values), teams = attr(values, "team")))
  }
  values <- allocate_replicates(procedure, nsim, call)
  teams <- integer(0)
  bar <- progress_bar(progress, nsim)
  on.exit(bar$close())
  done <- 0
  while (done < nsim) {
    size <- min(chunk_size, nsim - done)
    chunk <- engine_chunk(procedure, origin, done, size, threads, call)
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

# Replicates first + 1 .. first + size of the run seeded by `origin`; the
# engine's values carry the size of the team that ran them (attribute
# "team").
engine_chunk <- function(procedure, origin, first, size, threads, call) {
  explain_engine_errors(procedure$engine(procedure$design, origin, first, size, threads),
                        call, result_memory_message(procedure, size))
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

# Uniforms from R's generator: one seeds a whole run (the engine turns it
# into the seed of the run's stream blocks, by the rule the registered
# routine uses on its own draws), one the search's robust start on the data.
draw_uniforms <- function(count) stats::runif(count)
