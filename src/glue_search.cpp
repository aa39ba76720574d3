// The glue of the forward search: the null trajectories and the search on
// the data.
#include "glue.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "search/procedure.h"

namespace {

using namespace tarvenix;

using glue::check_search_design;
using glue::search_basis;
using glue::search_sample_count;
using glue::search_start_kind;

// Rows given as the start: p distinct rows of a nonsingular subset, as the
// robust start gives them (a singular start makes every step meaningless, and
// NaN residuals break the orderings).
std::vector<std::uint32_t> start_rows(const arma::mat& Q, const Rcpp::IntegerVector& start) {
  const char* const rule = "start must be p distinct rows from 1 to n giving a nonsingular design.";
  const std::size_t n = Q.n_rows;
  const std::size_t p = Q.n_cols;
  if (static_cast<std::size_t>(start.size()) != p) glue::fail_invalid(rule);
  std::vector<std::uint32_t> rows(p);
  for (std::size_t k = 0; k < p; ++k) {
    if (start[k] < 1 || static_cast<std::size_t>(start[k]) > n) glue::fail_invalid(rule);
    rows[k] = static_cast<std::uint32_t>(start[k] - 1);
  }
  std::vector<std::uint32_t> sorted(rows);
  std::sort(sorted.begin(), sorted.end());
  if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) glue::fail_invalid(rule);
  const arma::uvec picked = arma::conv_to<arma::uvec>::from(rows);
  if (arma::rank(Q.rows(picked)) < Q.n_cols) glue::fail_invalid(rule);
  return rows;
}

Rcpp::NumericMatrix null_searches(const arma::mat& X, std::uint32_t seed,
                                  const ReplicateRange& range, int n_threads, double nsamp,
                                  int init, std::uint32_t& team, std::uint32_t& block_size) {
  check_search_design(X);
  const std::size_t samples = search_sample_count(nsamp);
  const RobustStart kind = search_start_kind(init);
  const arma::mat Q = search_basis(X);
  check_thread_count(n_threads);
  const int width = static_cast<int>(X.n_rows - X.n_cols - 1);
  Rcpp::NumericVector output =
      glue::zeroed_result_or_failure(static_cast<R_xlen_t>(range.count), width);
  const SearchDesign design(Q.memptr(), Q.n_rows, Q.n_cols, true);
  const ForwardSearchProcedure procedure(design, samples, kind);
  block_size = stream_block_size(procedure);
  const InterruptPoll poll(glue::interrupt_pending);
  team = run_stream_blocks(procedure, StreamBlocks{seed, block_size}, range, n_threads,
                           output.begin());
  return Rcpp::NumericMatrix(output);
}

// Every step of the search on y from the p rows `rows`, with what a search on
// data records (see SearchRecord) and the robust start's criterion and count
// of nonsingular subsets (NA for given rows), as R's list.
Rcpp::List recorded_search(ForwardSearch& search, const arma::vec& y,
                           const std::vector<std::uint32_t>& rows, std::size_t n,
                           std::size_t p, double criterion, double nonsingular) {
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
  Rcpp::IntegerVector start(static_cast<int>(p));
  for (std::size_t k = 0; k < p; ++k) start[k] = static_cast<int>(rows[k]) + 1;
  return Rcpp::List::create(
      Rcpp::Named("start") = start, Rcpp::Named("criterion") = criterion,
      Rcpp::Named("nonsingular") = nonsingular, Rcpp::Named("r_min") = r_min,
      Rcpp::Named("residuals") = residuals, Rcpp::Named("scale") = scale,
      Rcpp::Named("members") = members, Rcpp::Named("entered") = entered);
}

Rcpp::List search_on_data(const arma::mat& X, const arma::vec& y, std::uint32_t seed,
                          double nsamp, int init, const Rcpp::IntegerVector& start) {
  check_search_design(X);
  const std::size_t samples = search_sample_count(nsamp);
  const RobustStart kind = search_start_kind(init);
  if (y.n_elem != X.n_rows || !y.is_finite()) {
    glue::fail_invalid("y must hold one finite value per row of X.");
  }
  const arma::mat Q = search_basis(X);
  const SearchDesign design(Q.memptr(), Q.n_rows, Q.n_cols, true);
  ForwardSearch search(design, samples, kind);
  if (start.size() > 0) {
    return recorded_search(search, y, start_rows(Q, start), Q.n_rows, Q.n_cols, NA_REAL,
                           NA_REAL);
  }
  ThreadStream stream = make_thread_stream(seed, 0);
  const StartResult result = search.robust_start(stream, y.memptr());
  if (!result.found) {
    throw glue::EntryFailure{"singular_start", "every elemental subset drawn is singular.",
                             NA_REAL};
  }
  const std::vector<std::uint32_t> rows = search.start_rows();
  return recorded_search(search, y, rows, Q.n_rows, Q.n_cols, result.criterion,
                         static_cast<double>(result.nonsingular));
}

}  // namespace

// Null trajectories of the forward search, robust start included, for
// replicates [first, first + nsim) of the call seeded by `uniform`: an nsim x
// (n - p - 1) matrix, row r the r_min(m), m = p + 1, ..., n - 1, of its
// replicate; by stream blocks as engine_statistic(); init 0 is LTS, 1 LMS.
// Its value has the team that ran (attribute "team") and the replicates per
// stream block ("block_size"); a failure is returned as data.
// [[Rcpp::export(rng = false)]]
SEXP engine_search_null(const arma::mat& X, SEXP uniform, double first, ReplicateCount nsim,
                        int threads, double nsamp, int init) {
  return glue::run_entry([&] {
    const std::uint32_t seed = glue::seed_from_one_uniform(uniform);
    const ReplicateRange range = glue::replicate_range(first, nsim.value);
    const int n_threads = glue::team_request(threads);
    std::uint32_t team = 0;
    std::uint32_t block_size = 0;
    Rcpp::NumericMatrix output =
        null_searches(X, seed, range, n_threads, nsamp, init, team, block_size);
    return glue::with_team_and_blocks(output, team, block_size);
  });
}

// The search on the data y: the robust start from the stream of one uniform
// (thread index 0), or the p rows of `start` (1-based) when given; then every
// step. A failure is returned as data.
// [[Rcpp::export(rng = false)]]
SEXP engine_search_data(const arma::mat& X, const arma::vec& y, SEXP uniform, double nsamp,
                        int init, Rcpp::IntegerVector start) {
  return glue::run_entry([&] {
    return static_cast<SEXP>(
        search_on_data(X, y, glue::seed_from_one_uniform(uniform), nsamp, init, start));
  });
}
