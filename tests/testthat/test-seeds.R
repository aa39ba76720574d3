# Per-thread seeds drawn from R's generator: how far a call advances it, and
# what a seed setting reproduces.

r_seed <- function() get(".Random.seed", envir = globalenv())

test_that("a call advances R's generator by exactly n_threads uniforms", {
  for (k in 1:3) {
    for (nsim in c(0, 5)) {
      set.seed(101)
      tx_sim(tx_design, nsim, k)
      after_call <- r_seed()
      set.seed(101)
      runif(k)
      expect_identical(after_call, r_seed(), label = sprintf("k = %d, nsim = %d", k, nsim))
    }
  }
})

test_that("seeds come from the generator R currently uses", {
  old_kind <- RNGkind()
  on.exit(RNGkind(old_kind[1], old_kind[2], old_kind[3]))

  set.seed(7)
  mersenne <- tx_sim(tx_design, 4, 2L)
  RNGkind("L'Ecuyer-CMRG")
  set.seed(7)
  ecuyer <- tx_sim(tx_design, 4, 2L)
  after_call <- r_seed()
  set.seed(7)
  expect_identical(tx_sim(tx_design, 4, 2L), ecuyer)
  set.seed(7)
  runif(2)
  expect_identical(after_call, r_seed())
  expect_false(any(ecuyer == mersenne))
})

test_that("failing calls leave R's generator untouched", {
  failing <- list(
    quote(tx_sim(tx_design, 3, -1L)),
    quote(tx_sim(tx_design, 3, NA)),
    quote(tx_sim(tx_design, 3, 0L)),
    quote(tx_sim(tx_design, 3, 2000L)),
    quote(tx_sim(matrix(0, 4, 1), 3, 2L)),
    quote(tx_sim(matrix(0, 0, 2), 3, 2L)),
    quote(tx_sim(cbind(1, c(0, 0, 3, 0, 0)), 3, 2L)),
    quote(tx_sim("a", 3, 2L)),
    quote(tx_sim(1:4, 3, 2L)),
    quote(tx_sim(tx_design, "3", 2L)),
    quote(tx_sim(tx_design, 3, c(1L, 2L)))
  )
  for (call in failing) {
    set.seed(202)
    before <- r_seed()
    expect_error(eval(call), label = deparse(call))
    expect_identical(r_seed(), before, label = deparse(call))
  }
})

test_that("after a failure the next call draws from the current state again", {
  # A random-number scope left open by a failure would stop later calls from
  # reading and storing R's generator state.
  set.seed(303)
  reference <- tx_sim(tx_design, 5, 2L)
  reference_state <- r_seed()
  for (call in list(quote(tx_sim(tx_design, 3, -1L)), quote(tx_sim(tx_design, 3, 0L)),
                    quote(tx_sim(matrix(0, 4, 1), 3, 2L)), quote(tx_sim("a", 3, 2L)))) {
    expect_error(eval(call))
    set.seed(303)
    expect_identical(tx_sim(tx_design, 5, 2L), reference, label = deparse(call))
    expect_identical(r_seed(), reference_state, label = deparse(call))
  }
})

test_that("the scope is left before the condition reaches a calling handler", {
  inner <- NULL
  after <- NULL
  outcome <- tryCatch(
    withCallingHandlers(
      tx_sim(matrix(0, 4, 1), 3, 2L),
      error = function(e) {
        set.seed(404)
        inner <<- tx_sim(tx_design, 3, 2L)
        after <<- r_seed()
      }
    ),
    error = function(e) "caught"
  )
  expect_identical(outcome, "caught")
  set.seed(404)
  expect_identical(inner, tx_sim(tx_design, 3, 2L))
  expect_identical(after, r_seed())
})

test_that("the same seed and thread count reproduce the output", {
  for (k in 1:2) {
    set.seed(505)
    first <- tx_sim(tx_design, 9, k)
    set.seed(505)
    expect_identical(tx_sim(tx_design, 9, k), first)
    set.seed(506)
    expect_false(any(tx_sim(tx_design, 9, k) == first))
  }
})

test_that("member 0 always starts from the first seed drawn", {
  # Seven replicates: one member computes all of them; of a team of two,
  # member 0 computes the first four from the same first seed and index 0,
  # member 1 the last three from another stream.
  set.seed(606)
  alone <- tx_sim(tx_design, 7, 1L)
  set.seed(606)
  pair <- tx_sim(tx_design, 7, 2L)
  expect_identical(pair[1:4], alone[1:4])
  if (tx_granted_team(2L) == 1L) {
    expect_identical(pair, alone)
  } else {
    expect_false(any(pair[5:7] == alone[5:7]))
  }
})

test_that("up to 1024 threads are accepted and each draws one seed", {
  # A team of 1024 would be far too big here; the thread limit keeps it to two
  # while all 1024 seeds are still drawn.
  child <- tx_run_child(c(
    'loadNamespace("tarvenix")',
    'X <- cbind(1, 1:10, c(3, 1, 4, 1, 5, 9, 2, 6, 5, 3))',
    'set.seed(707)',
    'out <- tarvenix:::tarvenix_cpp(X, 3, 1024L)',
    'after_call <- .Random.seed',
    'set.seed(707)',
    'runif(1024)',
    'cat("LENGTH", length(out), "\\n")',
    'cat("FINITE", all(is.finite(out)), "\\n")',
    'cat("ADVANCE", identical(after_call, .Random.seed), "\\n")',
    'e <- tryCatch(tarvenix:::tarvenix_cpp(X, 3, 1025L), error = conditionMessage)',
    'cat("TOO_MANY", e, "\\n")'
  ), env = "OMP_THREAD_LIMIT=2")
  expect_identical(child$status, 0L)
  expect_identical(tx_child_value(child, "LENGTH"), "3")
  expect_identical(tx_child_value(child, "FINITE"), "TRUE")
  expect_identical(tx_child_value(child, "ADVANCE"), "TRUE")
  expect_identical(tx_child_value(child, "TOO_MANY"),
                   "tarvenix_cpp: n_threads must be a whole number from 1 to 1024, not 1025.")
})

test_that("R's uniform gives the engine's own values on any team, and the team that ran them", {
  X <- cbind(1, 1:40, sin(1:40))
  # The first stream block draws from the stream of the registered routine's
  # member 0.
  set.seed(31)
  own <- tx_sim(X, 257, 1L)
  for (threads in 1:3) {
    set.seed(31)
    values <- tarvenix:::statistic_engine(list(X = X), tarvenix:::draw_uniforms(1L), 0, 257,
                                          threads)
    expect_identical(as.numeric(values), own)
    expect_identical(attr(values, "team"), tx_granted_team(threads))
  }
})
