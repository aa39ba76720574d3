// The glue of the forward search: the null trajectories and the search on
// the data.
#include "glue.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "search/procedure.h"

namespace tarvenix {
namespace {

// The search is invariant to a change of basis of the design's columns, so it
// runs on the orthonormal Q of X = QR: leverages are then bounded sharply
// enough to skip most of them.
arma::mat search_basis(const arma::mat& X) {
  const std::vector<double> Q = glue::engine_step([&] {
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
  glue::engine_step([&] { check_thread_count(n_threads); });
  const SearchDesign design(Q.memptr(), Q.n_rows, Q.n_cols, true);
  const ForwardSearchProcedure procedure(design, samples, kind);
  Rcpp::NumericMatrix output =
      glue::allocate_zeroed_matrix(nsim.value, static_cast<int>(procedure.width()));
  const InterruptPoll poll(glue::interrupt_pending);
  glue::engine_step([&] {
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
