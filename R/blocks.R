# Block runs. The replicates are cut into blocks of `block_size`, numbered
# for `blocks =`; block k holds replicates (k - 1) block_size + 1 .. k
# block_size of the run seeded by one uniform draw of R's generator, its
# origin. The engine's stream blocks make a replicate's values depend on the
# origin, the design and its index only, so the sample is the same whatever
# runs the blocks (this session, the workers of a cluster, the futures of any
# plan), in whatever order they finish, and it is the sample of a run in
# chunks from the same seed.

# Replicates per block when a cluster or future run is not given block_size.
default_block_size <- 1e5

block_count <- function(nsim, block_size) ceiling(nsim / block_size)

# Replicates in each of `blocks`: block_size, but the last block of the run
# takes what is left.
block_sizes <- function(blocks, nsim, block_size) {
  pmin(block_size, nsim - (blocks - 1) * block_size)
}

# Block numbers as R code that gives them back: c(1:3, 7).
deparse_blocks <- function(blocks) {
  blocks <- sort(unique(blocks))
  if (!length(blocks)) return("integer(0)")
  starts <- c(TRUE, diff(blocks) != 1)
  runs <- split(blocks, cumsum(starts))
  parts <- vapply(runs, function(run) {
    if (length(run) == 1L) format(run, scientific = FALSE)
    else paste0(format(run[1L], scientific = FALSE), ":",
                format(run[length(run)], scientific = FALSE))
  }, "")
  if (length(parts) == 1L) parts else paste0("c(", paste(parts, collapse = ", "), ")")
}

# The units a run's blocks are computed in: each block whole, or, when the
# blocks are fewer than the workers, cut into pieces so that every worker
# works: on multiples of the stream block where the pieces hold at least one,
# otherwise anywhere (a piece starting inside a stream block replays the
# block's earlier replicates, at most one stream block's work, which is
# small by the block size rule). Fields: blocks (the block of each unit),
# firsts (replicates before the unit) and sizes.
block_units <- function(blocks, nsim, block_size, stream_block, workers) {
  sizes <- block_sizes(blocks, nsim, block_size)
  firsts <- (blocks - 1) * block_size
  pieces <- if (length(blocks) && is.finite(workers) && workers > length(blocks)) {
    ceiling(workers / length(blocks))
  } else {
    1
  }
  if (pieces == 1) return(list(blocks = blocks, firsts = firsts, sizes = sizes))
  cut <- lapply(seq_along(blocks), function(i) {
    piece <- max(1, ceiling(sizes[i] / pieces))
    if (piece >= stream_block) piece <- ceiling(piece / stream_block) * stream_block
    starts <- seq(0, max(sizes[i] - 1, 0), by = piece)
    list(blocks = rep(blocks[i], length(starts)), firsts = firsts[i] + starts,
         sizes = pmin(piece, sizes[i] - starts))
  })
  list(blocks = unlist(lapply(cut, `[[`, "blocks")),
       firsts = unlist(lapply(cut, `[[`, "firsts")),
       sizes = unlist(lapply(cut, `[[`, "sizes")))
}

# Runs the blocks `blocks` of a run of `nsim` replicates in blocks of
# `block_size`, each on `threads` members, here (cluster NULL), on the
# workers of a parallel cluster, or through the current future plan (cluster
# "future"). `engine(design, uniform, first, n, threads)` computes replicates
# first + 1 .. first + n of the run seeded by `uniform` and returns a vector
# of n values or an n x k matrix; it must draw nothing from R's generator (a
# routine registered with rng = false) and is sent to the workers with
# `design`, so give a function of the package, with whatever else it needs
# inside `design`. `stream_block` is the engine's stream block, on whose
# multiples blocks are cut for idle workers. Every check that can fail runs
# before the one draw from R's generator, and R's random state is put back
# when the run fails or is interrupted, so that a rerun gives the same values.
# The result is the blocks' values in block order (rows for a matrix), with
# attributes `threads` (the team asked of each block), `teams` (sizes of the
# teams that ran), `origin`, `stream_block`, `blocks` and `workers`.
run_blocks <- function(design, nsim, threads, block_size, blocks, cluster,
                       engine, stream_block, progress = FALSE, call = sys.call(-1L)) {
  keep_random_state_on_failure()
  backend <- block_backend(cluster, call)
  if (identical(backend, "local")) threads <- cap_threads(threads)
  # A backend may draw from R's generator itself (a scheduler's client naming
  # its jobs): the run's one draw stays its only use of it, so that R's state
  # after the run, and so the next run's origin, are those of a local run.
  session <- with_saved_seed(backend_session(backend, cluster, design, engine, threads, call))
  on.exit(session$close(), add = TRUE)
  origin <- draw_uniforms(1L)
  after_draw <- save_random_state()
  plan <- c(block_units(blocks, nsim, block_size, stream_block, session$workers),
            list(uniform = origin, threads = threads))
  finish <- function(values, teams, held) {
    structure(bind_blocks(values), threads = as.integer(threads), teams = teams,
              origin = origin, stream_block = stream_block, blocks = held,
              workers = session$workers)
  }
  results <- tryCatch(
    with_block_progress(progress, length(plan$blocks),
                        function(tick) session$run(plan, tick)),
    tarvenix_missing_blocks_error = function(e) {
      # A block is held when all its units were computed.
      held <- blocks[!blocks %in% e$missing]
      e$partial <- finish(e$values[plan$blocks %in% held], e$teams, held)
      e$values <- e$done <- NULL
      stop(e)
    })
  restore_random_state(after_draw)
  finish(results$values, results$teams, blocks)
}

# Block results in block order: vectors joined, matrices stacked by rows.
bind_blocks <- function(values) {
  if (!length(values)) return(numeric(0))
  if (is.matrix(values[[1L]])) do.call(rbind, values) else unlist(values, use.names = FALSE)
}

# Runs `run(tick)`, where tick(amount = k) reports k more blocks done:
# through progressr when it is installed (its handlers show the ticks; its
# progressor, marked "relayed", is sent to the futures, whose ticks come back
# as they happen), otherwise with a text bar on stderr; nothing when progress
# is FALSE.
with_block_progress <- function(progress, blocks, run) {
  if (!progress || blocks == 0L) return(run(NULL))
  if (requireNamespace("progressr", quietly = TRUE)) {
    return(progressr::with_progress({
      run(structure(progressr::progressor(steps = blocks), relayed = TRUE))
    }, enable = TRUE))
  }
  bar <- utils::txtProgressBar(min = 0, max = blocks, style = 3, file = stderr())
  on.exit(close(bar))
  done <- 0
  run(function(amount = 1L) {
    done <<- done + amount
    utils::setTxtProgressBar(bar, done)
  })
}

# One unit of a plan (see block_units()) on this session's or a worker's
# team: its values and the size of the team that ran it. An engine failure
# stops with the package's error (on a worker, whose caller sends its message
# back).
run_one_block <- function(engine, design, uniform, first, size, threads, call = NULL) {
  values <- explain_engine_errors(engine(design, uniform, first, size, threads), call)
  team <- attr(values, "team")
  attr(values, "team") <- NULL
  list(values = values, team = team)
}

# The local backend: the blocks in turn on this session's team.
local_session <- function(design, engine, call) {
  list(workers = 0L, close = function() NULL, run = function(plan, tick) {
    values <- vector("list", length(plan$blocks))
    teams <- integer(0)
    for (i in seq_along(plan$blocks)) {
      block <- run_one_block(engine, design, plan$uniform, plan$firsts[i], plan$sizes[i],
                             plan$threads, call)
      values[[i]] <- block$values
      teams <- range(teams, block$team)
      if (!is.null(tick)) tick()
      # A pending Ctrl-C is acted on between blocks.
      Sys.sleep(0)
    }
    list(values = values, teams = as.integer(unique(teams)))
  })
}

# A procedure that takes no `blocks =` needs every block, so the advice of a
# sample's run (rerun the missing blocks alone, join them with c()) becomes:
# run the same call again, which R's generator, left as it was, lets give the
# same values. The class and the field `missing` stay.
stop_rerun_whole <- function(e, procedure) {
  e$message <- paste(e$reason, sprintf(paste(
    "The %s needs every block: R's generator is left as it was before this",
    "call, so the same call again (with a working cluster or future plan, or in",
    "this session with the same block_size) gives the same values."), procedure))
  e$partial <- NULL
  stop(e)
}
