# Pure-R reference of what one call of tarvenix_cpp() computes: the thread
# seeds drawn from R's generator, each thread's Mersenne-Twister stream and
# polar normals, the static split of the replicates over the team, and the
# statistic itself through lm() and rstudent(). It is written from the
# documented behaviour rather than from the C++ sources, so agreement between
# the two is evidence that both are right.
#
# 32-bit words are held as doubles in [0, 2^32). Bit operations work on the
# 16-bit halves: R's bitw* functions take signed ints, in which the word
# 0x80000000 would be NA.

ref_two16 <- 65536
ref_two31 <- 2147483648
ref_two32 <- 4294967296

ref_xor <- function(a, b) {
  bitwXor(a %/% ref_two16, b %/% ref_two16) * ref_two16 +
    bitwXor(a %% ref_two16, b %% ref_two16)
}

ref_and <- function(a, b) {
  bitwAnd(a %/% ref_two16, b %/% ref_two16) * ref_two16 +
    bitwAnd(a %% ref_two16, b %% ref_two16)
}

ref_shr <- function(a, k) a %/% 2^k

# a * 2^k stays below 2^47, so the product is exact before the reduction.
ref_shl <- function(a, k) (a * 2^k) %% ref_two32

# a * x mod 2^32 for two words: the full product can exceed 2^53, so x is
# split; every partial result below stays under 2^50 and is exact.
ref_mul <- function(a, x) {
  low <- a * (x %% ref_two16)
  high <- ((a * (x %/% ref_two16)) %% ref_two32) * ref_two16
  (low + high) %% ref_two32
}

# Two-word seed-sequence mixing of (seed, thread index) into 624 state words.
ref_mix_seed_words <- function(seed, thread_index) {
  w <- c(seed, thread_index)
  s <- 2
  n <- 624
  t <- 11
  p <- (n - t) %/% 2
  q <- p + t
  m <- max(s + 1, n)
  scramble <- function(x) ref_xor(x, ref_shr(x, 27))
  out <- rep(0x8B8B8B8B, n)
  at <- function(i) out[i + 1]
  for (k in 0:(m - 1)) {
    kn <- k %% n
    kp <- (k + p) %% n
    kq <- (k + q) %% n
    km <- (k - 1) %% n
    arg <- ref_xor(ref_xor(at(kn), at(kp)), at(km))
    r1 <- ref_mul(1664525, scramble(arg))
    add <- if (k == 0) s else if (k <= s) kn + w[k] else kn
    r2 <- (r1 + add) %% ref_two32
    out[kp + 1] <- (at(kp) + r1) %% ref_two32
    out[kq + 1] <- (at(kq) + r2) %% ref_two32
    out[kn + 1] <- r2
  }
  for (k in m:(m + n - 1)) {
    kn <- k %% n
    kp <- (k + p) %% n
    kq <- (k + q) %% n
    km <- (k - 1) %% n
    arg <- (at(kn) + at(kp) + at(km)) %% ref_two32
    r3 <- ref_mul(1566083941, scramble(arg))
    r4 <- (r3 - kn) %% ref_two32
    out[kp + 1] <- ref_xor(at(kp), r3)
    out[kq + 1] <- ref_xor(at(kq), r4)
    out[kn + 1] <- r4
  }
  out
}

# MT19937 block renewal, one word at a time in increasing order, in place.
ref_regenerate <- function(state) {
  for (k in 0:623) {
    upper <- if (state[k + 1] >= ref_two31) ref_two31 else 0
    y <- upper + state[(k + 1) %% 624 + 1] %% ref_two31
    v <- ref_xor(state[(k + 397) %% 624 + 1], y %/% 2)
    if (y %% 2 == 1) v <- ref_xor(v, 0x9908B0DF)
    state[k + 1] <- v
  }
  state
}

ref_temper <- function(z) {
  z <- ref_xor(z, ref_shr(z, 11))
  z <- ref_xor(z, ref_and(ref_shl(z, 7), 0x9D2C5680))
  z <- ref_xor(z, ref_and(ref_shl(z, 15), 0xEFC60000))
  ref_xor(z, ref_shr(z, 18))
}

# Uniform in [0, 1) from two words, the first being the low half. R's double
# addition rounds the sum to nearest-even, as required.
ref_uniform <- function(low, high) {
  u <- (low + high * ref_two32) / 2^64
  ifelse(u >= 1, 1 - 2^-53, u)
}

# A stream: its state, the tempered words of the current block not yet used,
# the normals already made but not yet handed out, and how many normals were
# handed out (odd means the second variate of a pair is pending).
ref_stream <- function(seed, thread_index) {
  stream <- new.env()
  state <- ref_mix_seed_words(seed, thread_index)
  if (state[1] < ref_two31 && all(state[-1] == 0)) state[1] <- ref_two31
  stream$state <- state
  stream$words <- numeric()
  stream$normals <- numeric()
  stream$handed_out <- 0
  stream
}

ref_next_words <- function(stream) {
  stream$state <- ref_regenerate(stream$state)
  stream$words <- c(stream$words, ref_temper(stream$state))
}

# Every polar attempt takes exactly four words (two uniforms, x first), so the
# attempts can be formed a block at a time. An accepted pair yields y * f,
# then x * f.
ref_make_normals <- function(stream) {
  ref_next_words(stream)
  usable <- length(stream$words) %/% 4 * 4
  w <- matrix(stream$words[seq_len(usable)], nrow = 4)
  stream$words <- stream$words[-seq_len(usable)]
  u1 <- ref_uniform(w[1, ], w[2, ])
  u2 <- ref_uniform(w[3, ], w[4, ])
  x <- (u1 + u1) - 1
  y <- (u2 + u2) - 1
  r2 <- x * x + y * y
  keep <- r2 <= 1 & r2 != 0
  x <- x[keep]
  y <- y[keep]
  r2 <- r2[keep]
  f <- sqrt((-2 * log(r2)) / r2)
  stream$normals <- c(stream$normals, as.vector(rbind(y * f, x * f)))
}

# The next n normals. reset_cache = TRUE drops a pending second variate first,
# which is what a generator recreated for every replicate would do.
ref_normals <- function(stream, n, reset_cache = FALSE) {
  if (reset_cache && stream$handed_out %% 2 == 1) {
    stream$normals <- stream$normals[-1]
    stream$handed_out <- stream$handed_out + 1
  }
  while (length(stream$normals) < n) ref_make_normals(stream)
  taken <- stream$normals[seq_len(n)]
  stream$normals <- stream$normals[-seq_len(n)]
  stream$handed_out <- stream$handed_out + n
  taken
}

# One seed per requested thread, drawn from R's generator (advancing it).
ref_thread_seeds <- function(n_threads) floor(runif(n_threads) * 4294967295)

# Static split: the first nsim %% team members get one replicate more.
ref_blocks <- function(nsim, team) {
  size <- nsim %/% team + (seq_len(team) - 1 < nsim %% team)
  end <- cumsum(size)
  lapply(seq_len(team), function(k) seq_len(size[k]) + (end[k] - size[k]))
}

# Largest |t| skipping NaN, -Inf when nothing is left.
ref_max_abs <- function(t) {
  t <- abs(t[!is.nan(t)])
  if (length(t)) max(t) else -Inf
}

ref_statistic <- function(X, y) ref_max_abs(rstudent(lm(y ~ X - 1)))

# The whole call for a granted team size `team` (at most n_threads): draws
# n_threads seeds from R's generator, then member k runs its block on the
# stream of (seed k, k).
ref_simulate <- function(X, nsim, n_threads, team = n_threads,
                         reset_cache = FALSE) {
  seeds <- ref_thread_seeds(n_threads)
  out <- numeric(nsim)
  blocks <- ref_blocks(nsim, team)
  for (k in seq_len(team)) {
    if (!length(blocks[[k]])) next
    stream <- ref_stream(seeds[k], k - 1)
    for (b in blocks[[k]]) {
      out[b] <- ref_statistic(X, ref_normals(stream, nrow(X), reset_cache))
    }
  }
  out
}

# Runs R code in a child Rscript that sees the installed package, with
# `inputs` (read back from an .rds) available, and collects whatever the
# code passes to save_result(). `env` adds variables ("NAME=value"), `unset`
# removes them. A hang ends at `timeout` seconds with a non-zero status.
# `address_space_kb` limits the child's virtual memory (ulimit -v);
# `interactive` runs R as an interactive session reading the code from its
# standard input, where a SIGINT interrupts even a wait on a socket.
# `one_cpu` pins the child to the first processor this process may use
# (taskset), so that the OpenMP runtime sees a single processor.
run_tarvenix_child <- function(code, inputs = list(), env = character(),
                               unset = character(), timeout = 60,
                               address_space_kb = NULL, interactive = FALSE,
                               one_cpu = FALSE) {
  # Needs env(1) and, for the fork cases, fork().
  testthat::skip_on_os("windows")
  dir <- tempfile("tarvenix-child")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  input_file <- file.path(dir, "inputs.rds")
  result_file <- file.path(dir, "result.rds")
  log_file <- file.path(dir, "log.txt")
  script <- file.path(dir, "child.R")
  saveRDS(inputs, input_file)
  lib <- unique(c(dirname(getNamespaceInfo("tarvenix", "path")), .libPaths()))
  writeLines(c(
    sprintf(".libPaths(%s)", paste(deparse(lib), collapse = "")),
    sprintf("inputs <- readRDS(%s)", deparse(input_file)),
    sprintf("save_result <- function(x) saveRDS(x, %s)", deparse(result_file)),
    code
  ), script)
  r_command <- if (interactive) {
    c(file.path(R.home("bin"), "R"), "--vanilla", "--interactive", "--quiet",
      "--no-echo")
  } else {
    c(file.path(R.home("bin"), "Rscript"), "--vanilla", script)
  }
  args <- c(as.vector(rbind(rep("-u", length(unset)), unset)), env, r_command)
  command <- "env"
  if (!is.null(address_space_kb)) {
    args <- c("-c", shQuote(paste("ulimit -v", address_space_kb, "&& exec env",
                                  paste(shQuote(args), collapse = " "))))
    command <- "sh"
  }
  if (one_cpu) {
    testthat::skip_if(!nzchar(Sys.which("taskset")), "taskset is not available")
    allowed <- system2("taskset", c("-cp", Sys.getpid()), stdout = TRUE)
    args <- c("-c", sub("[-,].*$", "", sub("^.*: *", "", allowed)), command, args)
    command <- "taskset"
  }
  status <- suppressWarnings(system2(command, args, stdout = log_file,
                                     stderr = log_file, timeout = timeout,
                                     stdin = if (interactive) script else ""))
  list(status = status,
       result = if (file.exists(result_file)) readRDS(result_file),
       log = paste(readLines(log_file, warn = FALSE), collapse = "\n"))
}
