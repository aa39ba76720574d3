// The glue of the outlier scan's null trajectories.
#include "glue.h"

#include "scan_trajectory.h"

using namespace tarvenix;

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
  Rcpp::NumericMatrix output = glue::allocate_zeroed_matrix(nsim.value, max_outliers);
  const std::shared_ptr<const PreparedDesign> prepared = glue::design_of(X);
  const int n_threads = static_cast<int>(seeds.values.size());
  glue::engine_step([&] { check_thread_count(n_threads); });
  const ScanDesign design{prepared->view(), X.memptr(),
                          static_cast<std::size_t>(max_outliers)};
  const ScanTrajectoryProcedure procedure(design, best_kernels());
  const InterruptPoll poll(glue::interrupt_pending);
  glue::engine_step([&] {
    return run_replicate_rows(procedure, seeds.values, nsim.value, n_threads,
                              output.begin());
  });
  return output;
}
