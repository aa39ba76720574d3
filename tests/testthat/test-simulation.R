# The simulated sample against the pure-R reference in
# helper-stream-reference.R: statistic, streams and the split of the
# replicates over the team.

run_simulation <- function(X, nsim, n_threads) tarvenix:::tarvenix_cpp(X, nsim, n_threads)

# Small deterministic designs; the 60 x 40 one is long enough (n > 32) for the
# residual sum of squares to be one running sum, as the BLAS dot product
# sums, rather than the two interleaved sums of shorter vectors.
simulation_designs <- function() {
  list(
    odd_n7_p3 = cbind(1, 1:7, cos(1:7)),
    even_n12_p2 = cbind(1, sin(1:12)),
    single_column_n9 = matrix(cos(1:9) + 2),
    blas_n60_p40 = cbind(1, sin(outer(1:60, 1:39, function(i, j) i * j + j^2)))
  )
}

test_that("the reference agrees with known values of its building blocks", {
  # Standard MT19937 seeding with 5489: the 10000th output is 4123659995.
  state <- numeric(624)
  state[1] <- 5489
  for (i in 2:624) {
    prev <- state[i - 1]
    state[i] <- (ref_mul(1812433253, ref_xor(prev, ref_shr(prev, 30))) + i - 1) %%
      ref_two32
  }
  words <- numeric()
  for (b in 1:17) {
    state <- ref_regenerate(state)
    words <- c(words, ref_temper(state))
  }
  expect_identical(words[c(1, 10000)], c(3499211612, 4123659995))

  expect_identical(ref_uniform(c(0, 1, 0xFFFFFFFF), c(2^31, 0, 0xFFFFFFFF)),
                   c(0.5, 2^-64, 1 - 2^-53))

  # Documented split: 10 over 4 is 0-2, 3-5, 6-7, 8-9.
  blocks <- list(
    list(nsim = 10, sizes = c(3, 3, 2, 2), first = c(1, 4, 7, 9)),
    list(nsim = 8, sizes = c(2, 2, 2, 2), first = c(1, 3, 5, 7)),
    list(nsim = 3, sizes = c(1, 1, 1, 0), first = c(1, 2, 3, NA)),
    list(nsim = 0, sizes = c(0, 0, 0, 0), first = rep(NA_real_, 4))
  )
  for (case in blocks) {
    got <- ref_blocks(case$nsim, 4)
    expect_identical(lengths(got), as.integer(case$sizes))
    expect_equal(vapply(got, function(b) b[1], 0), case$first)
    expect_equal(sort(unlist(got)), seq_len(case$nsim))
  }
})

test_that("every replicate is max |rstudent| of its stream's next n normals", {
  designs <- simulation_designs()
  cases <- expand.grid(design = names(designs), n_threads = 1:2,
                       stringsAsFactors = FALSE)
  cases$nsim <- ifelse(grepl("blas", cases$design), 5, 9)
  for (i in seq_len(nrow(cases))) {
    X <- designs[[cases$design[i]]]
    label <- paste(cases$design[i], "n_threads", cases$n_threads[i])
    set.seed(20240 + i)
    got <- run_simulation(X, cases$nsim[i], cases$n_threads[i])
    rng_after_call <- .Random.seed
    set.seed(20240 + i)
    want <- ref_simulate(X, cases$nsim[i], cases$n_threads[i],
                         team = tx_granted_team(cases$n_threads[i]))
    expect_equal(got, want, tolerance = 1e-10, label = label)
    expect_identical(rng_after_call, .Random.seed, label = label)
  }
})

test_that("a pending polar variate carries over into the next replicate", {
  designs <- simulation_designs()
  for (n_threads in 1:2) {
    # n = 7: a reference that drops the pending variate at every replicate
    # agrees only on the first replicate of each member.
    X <- designs$odd_n7_p3
    set.seed(77)
    got <- run_simulation(X, 9, n_threads)
    set.seed(77)
    team <- tx_granted_team(n_threads)
    dropped <- ref_simulate(X, 9, n_threads, team = team, reset_cache = TRUE)
    first <- vapply(ref_blocks(9, team), function(b) b[1], 0)
    expect_equal(got[first], dropped[first], tolerance = 1e-10)
    expect_true(all(abs(got[-first] - dropped[-first]) > 1e-6))

    # n = 12: nothing is pending at a boundary, so dropping changes nothing.
    X <- designs$even_n12_p2
    set.seed(77)
    got <- run_simulation(X, 9, n_threads)
    set.seed(77)
    expect_equal(got, ref_simulate(X, 9, n_threads, team = team, reset_cache = TRUE),
                 tolerance = 1e-10)
  }
})

test_that("with n = p + 1 every replicate is -Inf", {
  designs <- list(cbind(1, 1:4, cos(1:4)), matrix(c(1, 3)))
  for (X in designs) {
    for (n_threads in 1:2) {
      set.seed(3)
      expect_identical(run_simulation(X, 5, n_threads), rep(-Inf, 5))
    }
  }
})

test_that("results repeat per thread count and share member 0's leading block", {
  X <- simulation_designs()$odd_n7_p3
  set.seed(42)
  two <- run_simulation(X, 10, 2)
  set.seed(42)
  expect_identical(run_simulation(X, 10, 2), two)
  set.seed(42)
  one <- run_simulation(X, 10, 1)
  # Member 0 holds 0-4 with two threads and everything with one.
  expect_identical(one[1:5], two[1:5])
  if (tx_granted_team(2L) == 1L) {
    expect_identical(one, two)
  } else {
    expect_true(all(one[6:10] != two[6:10]))
  }
})

test_that("a team of four splits 10, 3 and 0 replicates as documented", {
  skip_if_not(tx_runs_teams(), "calls run without OpenMP teams")
  X <- simulation_designs()$odd_n7_p3
  run <- run_tarvenix_child(c(
    "out <- lapply(c(10, 3, 0), function(nsim) {",
    "  set.seed(inputs$seed)",
    "  tarvenix:::tarvenix_cpp(inputs$X, nsim, 4)",
    "})",
    "save_result(out)"
  ), inputs = list(X = X, seed = 404), env = "OMP_THREAD_LIMIT=4")
  expect_identical(run$status, 0L, info = run$log)
  nsims <- c(10, 3, 0)
  for (i in seq_along(nsims)) {
    set.seed(404)
    want <- ref_simulate(X, nsims[i], 4)
    expect_equal(run$result[[i]], want, tolerance = 1e-10,
                 label = paste("nsim", nsims[i]))
  }
})

# Exact values of whole runs as the package gave them when it computed one
# replicate at a time through the BLAS: computing them in batches must not
# move a bit. The elements picked straddle the batches of 16 replicates of
# each member (37 replicates: 16 + 16 + 5 on one thread, 16 + 3 and 16 + 2
# on two). Another BLAS factorises X into a slightly different Q, so only R's
# reference BLAS gives these bits.
test_that("whole runs keep their exact values under the reference BLAS", {
  skip_if_not(grepl("/blas/libblas|libRblas", extSoftVersion()[["BLAS"]]),
              "R does not use its reference BLAS")
  picked <- c(16, 17, 19, 20, 36, 37)
  saved <- list(
    list(design = "odd_n7_p3", threads = 1L, values = c(
      "0x1.a4d779a47b4e9p+1", "0x1.34b0608bab775p+1", "0x1.6cae7c8884e56p+1",
      "0x1.599b5dd42f97fp+1", "0x1.df04318b1fbe3p+0", "0x1.b44ee34dbf3a2p+0")),
    list(design = "odd_n7_p3", threads = 2L, values = c(
      "0x1.a4d779a47b4e9p+1", "0x1.34b0608bab775p+1", "0x1.6cae7c8884e56p+1",
      "0x1.e69b544af3065p+2", "0x1.35aec0d5a0e93p+3", "0x1.228c90fb6386fp+1")),
    list(design = "blas_n60_p40", threads = 1L, values = c(
      "0x1.23dc4eb8a424bp+1", "0x1.709b5713a4d1ep+1", "0x1.ca8a3d78a90cbp+1",
      "0x1.886076172ccdp+1", "0x1.658fc65ebc4bap+1", "0x1.3c767beb1cc12p+1")),
    list(design = "blas_n60_p40", threads = 2L, values = c(
      "0x1.23dc4eb8a424bp+1", "0x1.709b5713a4d1ep+1", "0x1.ca8a3d78a90cbp+1",
      "0x1.998f6b0583f6ep+1", "0x1.f9b22433694d3p+0", "0x1.26792fc9623aap+1"))
  )
  designs <- simulation_designs()
  for (case in saved) {
    if (tx_granted_team(case$threads) != case$threads) next
    set.seed(2026)
    got <- run_simulation(designs[[case$design]], 37, case$threads)
    expect_identical(got[picked], as.numeric(case$values),
                     label = paste(case$design, "on", case$threads, "threads"))
  }
})
