// The glue of the outlier scan's null trajectories.
#include "glue.h"

#include "scan_trajectory.h"

namespace {

using namespace tarvenix;

using glue::check_scan_steps;

glue::BlockRun run_scan(const PreparedDesign& prepared, const arma::mat& X,
                        int max_outliers, std::uint32_t seed,
                        const ReplicateRange& range, int n_threads,
                        double* out) {
  const ScanDesign design{prepared.view(), X.memptr(), static_cast<std::size_t>(max_outliers)};
  const ScanTrajectoryProcedure procedure(design, best_kernels());
  // The statistic's stream blocks, so that the first step of every
  // trajectory is the statistic's sample from the same uniform.
  const StreamBlocks streams{seed, max_statistic_block_size(prepared)};
  return glue::run_polled_blocks(procedure, streams, range, n_threads, out);
}

}  // namespace

// The outlier scan's trajectories: for replicates [first, first + nsim) of
// the call seeded by `uniform`, the statistics of their first `max_outliers`
// steps (see scan_trajectory.h), an nsim x max_outliers matrix, by stream
// blocks as engine_statistic(). Its value has the team that ran (attribute
// "team") and the replicates per stream block ("block_size"); a failure is
// returned as data.
// [[Rcpp::export(rng = false)]]
SEXP engine_scan(const arma::mat& X, SEXP uniform, double first, ReplicateCount nsim,
                 int threads, int max_outliers) {
  return glue::run_entry([&] {
    const std::uint32_t seed = glue::seed_from_one_uniform(uniform);
    const ReplicateRange range = glue::replicate_range(first, nsim.value);
    const int n_threads = glue::team_request(threads);
    check_scan_steps(X, max_outliers);
    Rcpp::NumericVector output =
        glue::zeroed_result_or_failure(static_cast<R_xlen_t>(range.count), max_outliers);
    const std::shared_ptr<const PreparedDesign> prepared = glue::prepare(X);
    const glue::BlockRun run = run_scan(*prepared, X, max_outliers, seed, range,
                                        n_threads, output.begin());
    return glue::with_team_and_blocks(output, run.team, run.block_size);
  });
}
