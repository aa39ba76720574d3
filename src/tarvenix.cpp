// Simulation engine: design preparation, per-thread seeds, the statistic of
// one replicate and the parallel loop over replicates.
#include "fp_exact.h"  // first: no contraction in anything below
#include "tarvenix_types.h"
#include "max_statistic.h"
#include "openmp_team.h"
#include "replicate_driver.h"
#include "forward_search.h"
#include "scan_trajectory.h"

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

// --- forward search -----------------------------------------------------------

namespace tarvenix {
namespace {

// The search is invariant to a change of basis of the design's columns, so it
// runs on the orthonormal Q of X = QR: leverages are then bounded sharply
// enough to skip most of them.
arma::mat search_basis(const arma::mat& X) {
  arma::mat Q;
  arma::mat R;
  factorise(X, Q, R);
  check_full_rank(R, X.n_rows);
  return Q;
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

void check_search_size(const arma::mat& X) {
  if (X.n_rows < 2 * X.n_cols + 2) {
    Rcpp::stop("tarvenix_cpp: the forward search needs n >= 2p + 2 rows.");
  }
}

}  // namespace
}  // namespace tarvenix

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
  check_thread_count(n_threads);
  const SearchDesign design(Q.memptr(), Q.n_rows, Q.n_cols, true);
  const ForwardSearchProcedure procedure(design, samples, kind);
  Rcpp::NumericMatrix output(static_cast<int>(nsim.value),
                             static_cast<int>(procedure.width()));
  run_replicate_rows(procedure, seeds.values, nsim.value, n_threads, output.begin());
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

namespace tarvenix {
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
}  // namespace tarvenix

// The outlier scan's trajectories: for each replicate, the statistics of its
// first `max_outliers` steps (see scan_trajectory.h), an nsim x max_outliers
// matrix whose first column is what tarvenix_seeded_cpp() gives for the same
// design and seeds. Seeds from R's layer, as there; draws nothing from R's
// generator.
// [[Rcpp::export(rng = false)]]
Rcpp::NumericMatrix tarvenix_scan_cpp(const arma::mat& X, ReplicateCount nsim,
                                      ThreadSeeds seeds, int max_outliers) {
  using namespace tarvenix;
  if (max_outliers < 1 || static_cast<arma::uword>(max_outliers) + 1u + X.n_cols > X.n_rows) {
    Rcpp::stop("tarvenix_cpp: max_outliers must be from 1 to n - p - 1.");
  }
  Rcpp::NumericMatrix output = allocate_zeroed_matrix(nsim.value, max_outliers);
  const PreparedDesign prepared = prepare_design(X);
  const int n_threads = static_cast<int>(seeds.values.size());
  check_thread_count(n_threads);
  const ScanDesign design{
      DesignView{prepared.Q.memptr(), prepared.Q_by_rows.memptr(),
                 prepared.one_minus_h.memptr(), prepared.Q.n_rows,
                 prepared.Q.n_cols, prepared.inv_df},
      X.memptr(), static_cast<std::size_t>(max_outliers)};
  const ScanTrajectoryProcedure procedure(design, best_kernels());
  run_replicate_rows(procedure, seeds.values, nsim.value, n_threads, output.begin());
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
