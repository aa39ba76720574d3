// Simulation engine: design preparation, per-thread seeds, the statistic of
// one replicate and the parallel loop over replicates.
#include "fp_exact.h"  // first: no contraction in anything below
#include "tarvenix_types.h"
#include "max_statistic.h"
#include "openmp_team.h"
#include "replicate_driver.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <stdexcept>
#include <string>


namespace tarvenix {

namespace {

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
  check_team_can_start(n_threads);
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

// Every replicate's statistic into output[0 .. nsim) on a team of n_threads.
void run_replicates(const PreparedDesign& prepared, const std::vector<std::uint32_t>& seeds,
                    std::uint32_t nsim, int n_threads, double* output) {
  const DesignView design{prepared.Q.memptr(), prepared.Q_by_rows.memptr(),
                          prepared.one_minus_h.memptr(), prepared.Q.n_rows,
                          prepared.Q.n_cols, prepared.inv_df};
  const MaxStudentizedProcedure procedure(design, best_kernels());
  run_replicate_rows(procedure, seeds, nsim, n_threads, output);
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

// [[Rcpp::export]]
Rcpp::NumericVector tarvenix_cpp(const arma::mat& X, ReplicateCount nsim,
                                 int n_threads) {
  using namespace tarvenix;
  // Allocated before the design is examined.
  Rcpp::NumericVector output = allocate_zeroed_output(nsim.value);
  const PreparedDesign design = prepare_design(X);
  Rcpp::RNGScope rng_scope;
  const std::vector<std::uint32_t> thread_seeds = derive_thread_seeds(n_threads);
  run_replicates(design, thread_seeds, nsim.value, n_threads, output.begin());
  return output;
}

// The same statistic from seeds drawn by R's layer (one per thread), so that
// R decides where the seeds come from: this session's generator, or a block's
// own stream in a distributed run. Draws nothing from R's generator.
// [[Rcpp::export(rng = false)]]
Rcpp::NumericVector tarvenix_seeded_cpp(const arma::mat& X, ReplicateCount nsim,
                                        ThreadSeeds seeds) {
  using namespace tarvenix;
  Rcpp::NumericVector output = allocate_zeroed_output(nsim.value);
  const PreparedDesign design = prepare_design(X);
  const int n_threads = static_cast<int>(seeds.values.size());
  check_thread_count(n_threads);
  run_replicates(design, seeds.values, nsim.value, n_threads, output.begin());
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
