// The glue between R and the engine: the registered routines convert R's
// arguments, draw the seeds from R's generator, poll for interrupts on R's
// thread, and turn the engine's exceptions into R conditions with the
// messages and classes R's layer and users rely on. Nothing else here
// computes; the engine (engine.h, design.h, openmp_team.h and the headers
// they include) is free of R.
#include "fp_exact.h"  // first: no contraction in anything below
#include "tarvenix_types.h"

#include <R_ext/GraphicsEngine.h>  // R_interrupts_pending
#include <R_ext/Rdynload.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "design.h"
#include "engine.h"
#include "forward_search.h"
#include "openmp_team.h"
#include "replicate_driver.h"
#include "scan_trajectory.h"

namespace {

using namespace tarvenix;

// R's check for a pending interrupt (Ctrl-C) under a top-level context, so
// that R's long jump ends there instead of crossing C++ frames. The interrupt
// is consumed; the caller raises it again once the engine has stopped. The
// same check raises R's errors of the moment, such as a time limit set by
// setTimeLimit() running out: those must reach the caller as errors (which
// tryCatch() handles), not as an interrupt, which ends a script.
void check_interrupt(void* /* unused */) { R_CheckUserInterrupt(); }
bool stopped_by_error = false;
bool interrupt_pending() {
  const bool interrupted = R_interrupts_pending != 0;
  if (R_ToplevelExec(check_interrupt, nullptr) != FALSE) return false;
  stopped_by_error = !interrupted;
  return true;
}

// The message of the error that stopped a run (already printed by R at its
// top-level context), without R's "Error in <call> : " prefix.
std::string error_that_stopped_run() {
  Rcpp::Function last_message("geterrmessage");
  std::string message = Rcpp::as<std::string>(last_message());
  const std::size_t colon = message.find(" : ");
  if (message.rfind("Error", 0) == 0 && colon != std::string::npos) {
    message.erase(0, colon + 3);
  }
  while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) {
    message.pop_back();
  }
  return message;
}

// Runs `step` and raises the engine's failures as R knows them: the engine's
// own checks as Rcpp's stop error (class "Rcpp::exception"), an interrupted
// run as R's interrupt. Standard errors (logic, length, runtime, memory) pass
// unchanged.
template <class Step>
auto engine_step(Step step) -> decltype(step()) {
  try {
    return step();
  } catch (const DesignError& e) {
    Rcpp::stop(e.what());
  } catch (const ThreadCountError& e) {
    Rcpp::stop(e.what());
  } catch (const TeamRefused& e) {
    Rcpp::stop(e.what());
  } catch (const MemberBuffersRefused& e) {
    Rcpp::stop(e.what());
  } catch (const TeamInterrupted&) {
    if (stopped_by_error) {
      stopped_by_error = false;
      Rcpp::stop(error_that_stopped_run());
    }
    throw Rcpp::internal::InterruptedException();
  }
}

SEXP allocate_numeric(void* length) {
  return Rf_allocVector(REALSXP, *static_cast<R_xlen_t*>(length));
}

// The output, all +0.0. R refuses a vector it cannot allocate with a long
// jump, which would skip the release of everything the call holds (the matrix
// argument would stay preserved for the rest of the session). Under unwind
// protection the refusal unwinds the C++ frames first, then R's error carries
// on.
Rcpp::NumericVector allocate_zeroed_output(std::uint32_t nsim) {
  R_xlen_t length = static_cast<R_xlen_t>(nsim);
  Rcpp::NumericVector output(Rcpp::unwindProtect(allocate_numeric, &length));
  std::fill(output.begin(), output.end(), 0.0);
  return output;
}

std::shared_ptr<const PreparedDesign> design_of(const arma::mat& X) {
  return engine_step([&] {
    return prepared_design(X.memptr(), static_cast<std::uint32_t>(X.n_rows),
                           static_cast<std::uint32_t>(X.n_cols));
  });
}

// One seed per thread from R's generator: the only draws from R in a call, so
// set.seed() fixes every stream. Inside an RNG scope, after the checks.
std::vector<std::uint32_t> draw_thread_seeds(int n_threads) {
  std::vector<std::uint32_t> seeds(static_cast<std::size_t>(n_threads), 0u);
  for (std::uint32_t& seed : seeds) seed = seed_from_uniform(unif_rand());
  return seeds;
}

void run_statistic(const PreparedDesign& design, const std::vector<std::uint32_t>& seeds,
                   std::uint32_t nsim, int n_threads, double* out) {
  const InterruptPoll poll(interrupt_pending);
  engine_step([&] { return run_max_statistic(design, seeds, nsim, n_threads, out); });
}

}  // namespace

// [[Rcpp::export]]
Rcpp::NumericVector tarvenix_cpp(const arma::mat& X, ReplicateCount nsim,
                                 int n_threads) {
  // Allocated before the design is examined.
  Rcpp::NumericVector output = allocate_zeroed_output(nsim.value);
  const std::shared_ptr<const PreparedDesign> design = design_of(X);
  Rcpp::RNGScope rng_scope;
  engine_step([&] { check_thread_count(n_threads, *design, nsim.value); });
  const std::vector<std::uint32_t> seeds = draw_thread_seeds(n_threads);
  run_statistic(*design, seeds, nsim.value, n_threads, output.begin());
  return output;
}

// The same statistic from seeds drawn by R's layer (one per thread), so that
// R decides where the seeds come from: this session's generator, or a block's
// own stream in a distributed run. Draws nothing from R's generator.
// [[Rcpp::export(rng = false)]]
Rcpp::NumericVector tarvenix_seeded_cpp(const arma::mat& X, ReplicateCount nsim,
                                        ThreadSeeds seeds) {
  Rcpp::NumericVector output = allocate_zeroed_output(nsim.value);
  const std::shared_ptr<const PreparedDesign> design = design_of(X);
  const int n_threads = static_cast<int>(seeds.values.size());
  engine_step([&] { check_thread_count(n_threads, *design, nsim.value); });
  run_statistic(*design, seeds.values, nsim.value, n_threads, output.begin());
  return output;
}

// --- forward search -----------------------------------------------------------

namespace tarvenix {
namespace {

// The search is invariant to a change of basis of the design's columns, so it
// runs on the orthonormal Q of X = QR: leverages are then bounded sharply
// enough to skip most of them.
arma::mat search_basis(const arma::mat& X) {
  const std::vector<double> Q = engine_step([&] {
    return orthonormal_factor(X.memptr(), static_cast<std::uint32_t>(X.n_rows),
                              static_cast<std::uint32_t>(X.n_cols));
  });
  const arma::uword columns = X.n_rows == 0 ? 0 : Q.size() / X.n_rows;
  return arma::mat(Q.data(), X.n_rows, columns);
}

std::size_t search_sample_count(double nsamp) {
  if (!(nsamp >= 1.0 && nsamp <= 4294967295.0 && nsamp == std::trunc(nsamp))) {
    Rcpp::stop("tarvenix_cpp: nsamp must be a whole number from 1 to 4294967295.");
  }
  return static_cast<std::size_t>(nsamp);
}

RobustStart search_start_kind(int init) {
  if (init != 0 && init != 1) Rcpp::stop("tarvenix_cpp: init must be 0 (LTS) or 1 (LMS).");
  return init == 0 ? RobustStart::lts : RobustStart::lms;
}

// A non-finite value would make every residual NaN, and NaN would break the
// orderings the search sorts by.
void check_search_size(const arma::mat& X) {
  if (X.n_cols == 0) Rcpp::stop("tarvenix_cpp: X must have at least one column.");
  if (X.n_rows < 2 * X.n_cols + 2) {
    Rcpp::stop("tarvenix_cpp: the forward search needs n >= 2p + 2 rows.");
  }
  if (!X.is_finite()) Rcpp::stop("tarvenix_cpp: X must hold finite numbers only.");
}

// Rows given as the start: p distinct rows of a nonsingular subset, as the
// robust start gives them (a singular start makes every step meaningless).
void check_search_start(const arma::mat& Q, const std::vector<std::uint32_t>& rows) {
  std::vector<std::uint32_t> sorted(rows);
  std::sort(sorted.begin(), sorted.end());
  if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) {
    Rcpp::stop("tarvenix_cpp: start rows must be distinct.");
  }
  const arma::uvec picked = arma::conv_to<arma::uvec>::from(rows);
  if (arma::rank(Q.rows(picked)) < Q.n_cols) {
    Rcpp::stop("tarvenix_cpp: start rows must give a nonsingular design.");
  }
}

}  // namespace
}  // namespace tarvenix

namespace {
Rcpp::NumericMatrix allocate_zeroed_matrix(std::uint32_t nsim, int columns);
}  // namespace

// Null trajectories of the forward search, robust start included: an nsim x
// (n - p - 1) matrix, row r the r_min(m), m = p + 1, ..., n - 1, of replicate
// r. Seeds as for tarvenix_seeded_cpp(); init 0 is LTS, 1 LMS.
// [[Rcpp::export(rng = false)]]
Rcpp::NumericMatrix search_null_cpp(const arma::mat& X, ReplicateCount nsim,
                                    ThreadSeeds seeds, double nsamp, int init) {
  using namespace tarvenix;
  check_search_size(X);
  const std::size_t samples = search_sample_count(nsamp);
  const RobustStart kind = search_start_kind(init);
  const arma::mat Q = search_basis(X);
  const int n_threads = static_cast<int>(seeds.values.size());
  engine_step([&] { check_thread_count(n_threads); });
  const SearchDesign design(Q.memptr(), Q.n_rows, Q.n_cols, true);
  const ForwardSearchProcedure procedure(design, samples, kind);
  Rcpp::NumericMatrix output =
      allocate_zeroed_matrix(nsim.value, static_cast<int>(procedure.width()));
  const InterruptPoll poll(interrupt_pending);
  engine_step([&] {
    return run_replicate_rows(procedure, seeds.values, nsim.value, n_threads,
                              output.begin());
  });
  return output;
}

// The search on the data y: the robust start from the stream of `seed` (thread
// index 0), or the p rows of `start` (1-based) when given; then every step.
// [[Rcpp::export(rng = false)]]
Rcpp::List search_data_cpp(const arma::mat& X, const arma::vec& y, double seed,
                           double nsamp, int init, Rcpp::IntegerVector start) {
  using namespace tarvenix;
  check_search_size(X);
  const std::size_t samples = search_sample_count(nsamp);
  const RobustStart kind = search_start_kind(init);
  if (y.n_elem != X.n_rows) Rcpp::stop("tarvenix_cpp: y must have one value per row of X.");
  if (!y.is_finite()) Rcpp::stop("tarvenix_cpp: y must hold finite numbers only.");
  if (!(seed >= 0.0 && seed <= 4294967295.0 && seed == std::trunc(seed))) {
    Rcpp::stop("tarvenix_cpp: seed must be a whole number from 0 to 4294967295.");
  }
  const arma::mat Q = search_basis(X);
  const std::size_t n = Q.n_rows;
  const std::size_t p = Q.n_cols;
  const SearchDesign design(Q.memptr(), n, p, true);
  ForwardSearch search(design, samples, kind);
  std::vector<std::uint32_t> rows(p);
  double criterion = NA_REAL;
  double nonsingular = NA_REAL;
  if (start.size() > 0) {
    if (static_cast<std::size_t>(start.size()) != p) {
      Rcpp::stop("tarvenix_cpp: start must hold p rows.");
    }
    for (std::size_t k = 0; k < p; ++k) {
      if (start[k] < 1 || static_cast<std::size_t>(start[k]) > n) {
        Rcpp::stop("tarvenix_cpp: start rows must be from 1 to n.");
      }
      rows[k] = static_cast<std::uint32_t>(start[k] - 1);
    }
    check_search_start(Q, rows);
  } else {
    ThreadStream stream = make_thread_stream(static_cast<std::uint32_t>(seed), 0);
    const StartResult result = search.robust_start(stream, y.memptr());
    if (!result.found) {
      Rcpp::stop("tarvenix_cpp: every elemental subset drawn is singular.");
    }
    rows = search.start_rows();
    criterion = result.criterion;
    nonsingular = static_cast<double>(result.nonsingular);
  }
  const int steps = static_cast<int>(n - p + 1);
  Rcpp::NumericVector r_min(static_cast<int>(n - p - 1));
  Rcpp::NumericMatrix residuals(static_cast<int>(n), steps);
  Rcpp::NumericVector scale(steps);
  Rcpp::IntegerMatrix members(static_cast<int>(n), steps);
  Rcpp::IntegerVector entered(static_cast<int>(n));
  std::fill(entered.begin(), entered.end(), NA_INTEGER);
  SearchRecord record;
  record.residuals = residuals.begin();
  record.scale = scale.begin();
  record.members = members.begin();
  record.entered = entered.begin();
  search.search(y.memptr(), rows.data(), r_min.begin(), 1, record);
  Rcpp::IntegerVector start_rows(static_cast<int>(p));
  for (std::size_t k = 0; k < p; ++k) start_rows[k] = static_cast<int>(rows[k]) + 1;
  return Rcpp::List::create(
      Rcpp::Named("start") = start_rows, Rcpp::Named("criterion") = criterion,
      Rcpp::Named("nonsingular") = nonsingular, Rcpp::Named("r_min") = r_min,
      Rcpp::Named("residuals") = residuals, Rcpp::Named("scale") = scale,
      Rcpp::Named("members") = members, Rcpp::Named("entered") = entered);
}

// --- outlier scan -------------------------------------------------------------

namespace {

// An nsim x columns matrix of +0.0, allocated under unwind protection as
// allocate_zeroed_output() does.
Rcpp::NumericMatrix allocate_zeroed_matrix(std::uint32_t nsim, int columns) {
  if (nsim > 2147483647u) {
    Rcpp::stop("tarvenix_cpp: at most 2147483647 replicates per call.");
  }
  R_xlen_t length = static_cast<R_xlen_t>(nsim) * columns;
  Rcpp::NumericVector output(Rcpp::unwindProtect(allocate_numeric, &length));
  std::fill(output.begin(), output.end(), 0.0);
  output.attr("dim") = Rcpp::Dimension(static_cast<int>(nsim), columns);
  return Rcpp::NumericMatrix(output);
}

}  // namespace

// The outlier scan's trajectories: for each replicate, the statistics of its
// first `max_outliers` steps (see scan_trajectory.h), an nsim x max_outliers
// matrix whose first column is what tarvenix_seeded_cpp() gives for the same
// design and seeds. Seeds from R's layer, as there; draws nothing from R's
// generator.
// [[Rcpp::export(rng = false)]]
Rcpp::NumericMatrix tarvenix_scan_cpp(const arma::mat& X, ReplicateCount nsim,
                                      ThreadSeeds seeds, int max_outliers) {
  if (X.n_cols == 0) Rcpp::stop("tarvenix_cpp: X must have at least one column.");
  if (max_outliers < 1 || static_cast<arma::uword>(max_outliers) + 1u + X.n_cols > X.n_rows) {
    Rcpp::stop("tarvenix_cpp: max_outliers must be from 1 to n - p - 1.");
  }
  Rcpp::NumericMatrix output = allocate_zeroed_matrix(nsim.value, max_outliers);
  const std::shared_ptr<const PreparedDesign> prepared = design_of(X);
  const int n_threads = static_cast<int>(seeds.values.size());
  engine_step([&] { check_thread_count(n_threads); });
  const ScanDesign design{prepared->view(), X.memptr(),
                          static_cast<std::size_t>(max_outliers)};
  const ScanTrajectoryProcedure procedure(design, best_kernels());
  const InterruptPoll poll(interrupt_pending);
  engine_step([&] {
    return run_replicate_rows(procedure, seeds.values, nsim.value, n_threads,
                              output.begin());
  });
  return output;
}

// Whether this build fuses a * b + c after all: clang under
// -ffp-contract=fast ignores the pragma of fp_exact.h. The package refuses
// to load such a build (R/build-checks.R), whose values would not be the
// ones set.seed() promises.
// [[Rcpp::export(rng = false)]]
bool tarvenix_fuses_multiply_add() {
  return tarvenix::fused_multiply_add_seen();
}

// The OpenMP runtime's own view, as the calling thread sees it: whether the
// package was built with OpenMP, the thread limit, the nesting limit and
// level, dynamic adjustment, the size of the last team a call ran (0 before
// the first) and whether teams start from the package's own master thread
// (kept for the process and made anew after a fork; see openmp_team.cpp).
// Leaves R's random state alone (no RNG scope).
// [[Rcpp::export(rng = false)]]
Rcpp::IntegerVector tarvenix_openmp_state() {
  const OpenMPState state = openmp_state();
  return Rcpp::IntegerVector::create(
      Rcpp::Named("openmp") = state.openmp,
      Rcpp::Named("thread_limit") = state.thread_limit,
      Rcpp::Named("max_active_levels") = state.max_active_levels,
      Rcpp::Named("active_level") = state.active_level,
      Rcpp::Named("dynamic") = state.dynamic,
      Rcpp::Named("last_team") = state.last_team,
      Rcpp::Named("fresh_master") = state.fresh_master);
}

// Registered at load: the runtime's stack size for the threads the package
// creates.
// [[Rcpp::init]]
void tarvenix_watch_forks(DllInfo* dll) {
  (void)dll;
  watch_forks();
}

// Before the library is unloaded: no thread of ours may outlive its code.
extern "C" void R_unload_tarvenix(DllInfo* dll) {
  (void)dll;
  stop_master_thread();
  forget_prepared_design();
}
