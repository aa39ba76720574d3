// The glue of the outlier scan's null trajectories.
#include "glue.h"

#include "scan_trajectory.h"

namespace {

using namespace tarvenix;

// The scan's buffers are sized by max_outliers, up to the n - p - 1 steps a
// design has.
void check_scan_steps(const arma::mat& X, int max_outliers) {
  if (X.n_cols == 0 || max_outliers < 1 ||
      static_cast<arma::uword>(max_outliers) + 1u + X.n_cols > X.n_rows) {
    glue::fail_invalid("max_outliers must be from 1 to n - p - 1, for X of at least one column.");
  }
}

std::uint32_t run_scan(const PreparedDesign& prepared, const arma::mat& X, int max_outliers,
                       const std::vector<std::uint32_t>& seeds, std::uint32_t nsim,
                       double* out) {
  const int n_threads = static_cast<int>(seeds.size());
  check_thread_count(n_threads);
  const ScanDesign design{prepared.view(), X.memptr(), static_cast<std::size_t>(max_outliers)};
  const ScanTrajectoryProcedure procedure(design, best_kernels());
  const InterruptPoll poll(glue::interrupt_pending);
  return run_replicate_rows(procedure, seeds, nsim, n_threads, out);
}

}  // namespace

// The outlier scan's trajectories: for each replicate, the statistics of its
// first `max_outliers` steps (see scan_trajectory.h), an nsim x max_outliers
// matrix whose first column is what engine_statistic() gives for the same
// design and uniforms. Its value has the team that ran as attribute "team";
// a failure is returned as data.
// [[Rcpp::export(rng = false)]]
SEXP engine_scan(const arma::mat& X, ReplicateCount nsim, SEXP uniforms, int max_outliers) {
  return glue::run_entry([&] {
    const std::vector<std::uint32_t> seeds = glue::seeds_from_uniforms(uniforms);
    check_scan_steps(X, max_outliers);
    if (nsim.value > 2147483647u) glue::fail_invalid("at most 2147483647 replicates per call.");
    Rcpp::NumericVector output = glue::zeroed_result_or_failure(
        static_cast<R_xlen_t>(nsim.value), max_outliers);
    const std::shared_ptr<const PreparedDesign> prepared = glue::prepare(X);
    const std::uint32_t team =
        run_scan(*prepared, X, max_outliers, seeds, nsim.value, output.begin());
    return glue::with_team(output, team);
  });
}
