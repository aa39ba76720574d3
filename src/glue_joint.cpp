// The glue of the scan and the forward search on the same null responses.
#include "glue.h"

#include "joint_null.h"

namespace {

using namespace tarvenix;

glue::BlockRun run_joint(const arma::mat& X, int max_outliers,
                         std::size_t nsamp, RobustStart init,
                         std::uint32_t seed, const ReplicateRange& range,
                         int n_threads, double* out) {
  const std::shared_ptr<const PreparedDesign> prepared = glue::prepare(X);
  const ScanDesign scan_design{prepared->view(), X.memptr(),
                               static_cast<std::size_t>(max_outliers)};
  const ScanTrajectoryProcedure scan(scan_design, best_kernels());
  const arma::mat Q = glue::search_basis(X);
  const SearchDesign search_design(Q.memptr(), Q.n_rows, Q.n_cols, true);
  const ForwardSearchProcedure search(search_design, nsamp, init);
  const JointNullProcedure procedure(scan, search);
  const StreamBlocks streams{seed, stream_block_size(procedure)};
  return glue::run_polled_blocks(procedure, streams, range, n_threads, out);
}

}  // namespace

// The scan's and the forward search's null trajectories on the same
// responses (see joint_null.h), for replicates [first, first + nsim) of the
// call seeded by `uniform`: an nsim x (max_outliers + n - p - 1) matrix, the
// scan's first `max_outliers` steps then the search's r_min(m), m = p + 1,
// ..., n - 1; init 0 is LTS, 1 LMS. By stream blocks of its own; its value
// has the team that ran (attribute "team") and the replicates per stream
// block ("block_size"); a failure is returned as data.
// [[Rcpp::export(rng = false)]]
SEXP engine_joint_null(const arma::mat& X, SEXP uniform, double first, ReplicateCount nsim,
                       int threads, int max_outliers, double nsamp, int init) {
  return glue::run_entry([&] {
    const std::uint32_t seed = glue::seed_from_one_uniform(uniform);
    const ReplicateRange range = glue::replicate_range(first, nsim.value);
    const int n_threads = glue::team_request(threads);
    glue::check_scan_steps(X, max_outliers);
    glue::check_search_design(X);
    const std::size_t samples = glue::search_sample_count(nsamp);
    const RobustStart kind = glue::search_start_kind(init);
    const int width = max_outliers + static_cast<int>(X.n_rows - X.n_cols - 1);
    Rcpp::NumericVector output =
        glue::zeroed_result_or_failure(static_cast<R_xlen_t>(range.count), width);
    const glue::BlockRun run = run_joint(X, max_outliers, samples, kind, seed,
                                         range, n_threads, output.begin());
    return glue::with_team_and_blocks(output, run.team, run.block_size);
  });
}
