// Simulation engine: design preparation, per-thread seeds, the statistic of
// one replicate and the parallel loop over replicates.
#include "tarvenix_types.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <limits>
#include <stdexcept>
#include <string>

#ifdef _OPENMP
#include <omp.h>
#endif

#ifndef _WIN32
#include <pthread.h>
#endif

namespace tarvenix {

namespace {

// ---------------------------------------------------------------------------
// Fork handling. GNU OpenMP's thread pool does not survive fork(): a forked
// child (parallel::mclapply) that starts a team of two or more threads waits
// forever for pool threads that only exist in the parent. A child therefore
// runs the team's members one after another on its single thread, each with
// its own seed, index and block, which yields exactly the parent's values.
std::atomic<bool> in_forked_child{false};

void mark_forked_child() { in_forked_child.store(true); }

// NaN-skipping reductions: an element replaces the running value only when it
// compares strictly smaller (larger), so NaN never enters.
double nan_skipping_min(const double* x, arma::uword n) {
  double lowest = std::numeric_limits<double>::infinity();
  for (arma::uword i = 0; i < n; ++i) {
    if (x[i] < lowest) lowest = x[i];
  }
  return lowest;
}

double nan_skipping_max(const double* x, arma::uword n) {
  double highest = -std::numeric_limits<double>::infinity();
  for (arma::uword i = 0; i < n; ++i) {
    if (x[i] > highest) highest = x[i];
  }
  return highest;
}

struct PreparedDesign {
  arma::mat Q;
  // Q stored by rows (its transpose, column-major): fitted values read each
  // row of Q in one sweep.
  arma::mat Q_by_rows;
  arma::vec one_minus_h;
  double inv_df;
};

// Unpivoted economy QR; Q is formed explicitly so that replicates never refit.
// A failed factorisation leaves Q and R empty, which the rank test reports.
void factorise(const arma::mat& X, arma::mat& Q, arma::mat& R) {
  if (!arma::qr_econ(Q, R, X)) {
    Q.reset();
    R.reset();
  }
}

void check_full_rank(const arma::mat& R, arma::uword n_rows) {
  const arma::vec d = arma::abs(arma::diagvec(R));
  if (d.n_elem == 0) throw std::logic_error("Mat::min(): object has no elements");
  const double d_min = nan_skipping_min(d.memptr(), d.n_elem);
  const double d_max = nan_skipping_max(d.memptr(), d.n_elem);
  // The tolerance scales with the row count of X, not of R.
  const double tol = (d_max * std::numeric_limits<double>::epsilon()) *
                     static_cast<double>(n_rows);
  if (d_min <= tol) Rcpp::stop("tarvenix_cpp: X is rank-deficient.");
}

arma::vec leverages(const arma::mat& Q) {
  arma::vec h = arma::square(Q.col(0));
  for (arma::uword j = 1; j < Q.n_cols; ++j) {
    const double* column = Q.colptr(j);
    for (arma::uword i = 0; i < Q.n_rows; ++i) h[i] += column[i] * column[i];
  }
  return h;
}

PreparedDesign prepare_design(const arma::mat& X) {
  const std::uint32_t n = static_cast<std::uint32_t>(X.n_rows);
  const std::uint32_t p = static_cast<std::uint32_t>(X.n_cols);
  PreparedDesign design;
  arma::mat R;
  factorise(X, design.Q, R);
  check_full_rank(R, X.n_rows);
  const arma::vec h = leverages(design.Q);
  design.Q_by_rows = design.Q.t();
  // Unsigned on purpose: n = p + 1 gives 0 and so an infinite inv_df, which
  // the replicates turn into NaN statistics rather than a rejected design.
  const std::uint32_t df = n - 1u - p;
  design.inv_df = 1.0 / static_cast<double>(df);
  design.one_minus_h = 1.0 - h;
  if (nan_skipping_min(design.one_minus_h.memptr(), n) < 1e-10) {
    Rcpp::stop("tarvenix_cpp: leverage of at least one observation is ~1; "
               "studentized residuals are undefined.");
  }
  return design;
}

void check_thread_count(int n_threads) {
  const std::string message =
      "tarvenix_cpp: n_threads must be a whole number from 1 to " +
      std::to_string(max_threads) + ", not " + std::to_string(n_threads) + ".";
  // A negative count is a request for a sequence of negative length.
  if (n_threads < 0) throw std::length_error(message);
  // Zero would leave the single member of the team without a seed; far too
  // many would crash the OpenMP runtime while it starts the team.
  if (n_threads == 0 || n_threads > max_threads) Rcpp::stop(message);
}

// One seed per thread from R's generator: the only draws from R in a call, so
// set.seed() fixes every stream. Must run on R's thread inside an RNG scope.
std::vector<std::uint32_t> derive_thread_seeds(int n_threads) {
  check_thread_count(n_threads);
  std::vector<std::uint32_t> seeds(static_cast<std::size_t>(n_threads), 0u);
  for (std::uint32_t& seed : seeds) {
    const double scaled = unif_rand() * 4294967295.0;
    seed = static_cast<std::uint32_t>(static_cast<std::int64_t>(scaled));
  }
  return seeds;
}

// The statistics of the next `count` replicates (count <= replicate_batch)
// of the member's stream into out[0 .. count): max |t_i|, the largest absolute
// externally studentized residual of a least-squares fit of standard normal
// responses on the design. The variates are drawn replicate after replicate,
// as one at a time would draw them. No allocation: the workspace holds all.
void replicate_statistics(const DesignView& design, const BatchKernels& kernels,
                          ThreadStream& stream, ReplicateWorkspace& work,
                          std::size_t count, double* out) {
  fill_normals(stream, work.draws.data(), count * design.n);
  batch_maxima(kernels, design, work.draws.data(), count, work.buffers());
  std::copy(work.maxima.begin(), work.maxima.begin() + count, out);
}

void run_member(const ReplicateContext& context, std::uint32_t member,
                std::uint32_t team_size) {
  ThreadStream stream =
      make_thread_stream(context.thread_seeds[member], static_cast<int>(member));
  ReplicateWorkspace work(context.n, context.Q.n_cols);
  const DesignView design{context.Q.memptr(), context.Q_by_rows.memptr(),
                          context.one_minus_h.memptr(), context.n,
                          context.Q.n_cols, context.inv_df};
  const BatchKernels kernels = best_kernels();
  const ReplicateBlock block = replicate_block(context.nsim, team_size, member);
  for (std::uint32_t b = block.start; b < block.end;) {
    const std::uint32_t left = block.end - b;
    const std::uint32_t count =
        left < replicate_batch ? left : static_cast<std::uint32_t>(replicate_batch);
    replicate_statistics(design, kernels, stream, work, count, context.output + b);
    b += count;
  }
}

// Team size the runtime grants a region without a num_threads clause, as
// seen from a forked child which must not start a real team.
std::uint32_t granted_team_size(int n_threads) {
#ifdef _OPENMP
  int size = n_threads;
  const int limit = omp_get_thread_limit();
  if (size > limit) size = limit;
  if (omp_in_parallel() && omp_get_max_active_levels() <= omp_get_active_level()) {
    size = 1;
  }
  return static_cast<std::uint32_t>(size < 1 ? 1 : size);
#else
  (void)n_threads;
  return 1u;
#endif
}

void run_members_in_turn(const ReplicateContext& context, std::uint32_t team_size) {
  for (std::uint32_t member = 0; member < team_size; ++member) {
    run_member(context, member, team_size);
  }
}

void run_replicates(const ReplicateContext& context, int n_threads) {
#ifdef _OPENMP
  // Left in force for the calling thread: later regions it starts without a
  // thread count ask for the same team size.
  omp_set_num_threads(n_threads);
  if (in_forked_child.load()) {
    run_members_in_turn(context, granted_team_size(n_threads));
    return;
  }
  // Nothing may throw out of the region (that would terminate R): a member
  // that fails records the first failure, which is rethrown after the join.
  std::exception_ptr failure;
#pragma omp parallel
  {
    try {
      run_member(context, static_cast<std::uint32_t>(omp_get_thread_num()),
                 static_cast<std::uint32_t>(omp_get_num_threads()));
    } catch (...) {
#pragma omp critical(tarvenix_member_failure)
      if (!failure) failure = std::current_exception();
    }
  }
  if (failure) std::rethrow_exception(failure);
#else
  (void)n_threads;
  run_members_in_turn(context, 1u);
#endif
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

}  // namespace

}  // namespace tarvenix

// Registered at load: a forked child must know it is one before its first
// call, whatever the parent did with OpenMP before the fork.
// [[Rcpp::init]]
void tarvenix_register_fork_handler(DllInfo* dll) {
  (void)dll;
#ifndef _WIN32
  pthread_atfork(nullptr, nullptr, tarvenix::mark_forked_child);
#endif
}

// [[Rcpp::export]]
Rcpp::NumericVector tarvenix_cpp(const arma::mat& X, ReplicateCount nsim,
                                 int n_threads) {
  using namespace tarvenix;
  // Allocated before the design is examined.
  Rcpp::NumericVector output = allocate_zeroed_output(nsim.value);
  const PreparedDesign design = prepare_design(X);
  Rcpp::RNGScope rng_scope;
  const std::vector<std::uint32_t> thread_seeds = derive_thread_seeds(n_threads);
  const ReplicateContext context{output.begin(),
                                 design.Q,
                                 design.inv_df,
                                 design.one_minus_h,
                                 thread_seeds,
                                 nsim.value,
                                 static_cast<std::uint32_t>(X.n_rows),
                                 static_cast<std::uint32_t>(X.n_cols),
                                 design.Q_by_rows};
  run_replicates(context, n_threads);
  return output;
}
