// The glue of the largest studentized residual: the registered routine, which
// draws its seeds from R's generator, and the entry that takes one uniform per
// thread from R's layer.
#include "glue.h"

#include <vector>

namespace {

using namespace tarvenix;

// One seed per thread from R's generator: the only draws from R in a call, so
// set.seed() fixes every stream. Inside an RNG scope, after the checks.
std::vector<std::uint32_t> draw_thread_seeds(int n_threads) {
  std::vector<std::uint32_t> seeds(static_cast<std::size_t>(n_threads), 0u);
  for (std::uint32_t& seed : seeds) seed = seed_from_uniform(unif_rand());
  return seeds;
}

std::uint32_t run_statistic(const PreparedDesign& design,
                            const std::vector<std::uint32_t>& seeds, std::uint32_t nsim,
                            int n_threads, double* out) {
  const InterruptPoll poll(glue::interrupt_pending);
  return run_max_statistic(design, seeds, nsim, n_threads, out);
}

}  // namespace

// [[Rcpp::export]]
Rcpp::NumericVector tarvenix_cpp(const arma::mat& X, ReplicateCount nsim,
                                 int n_threads) {
  glue::forget_caught_condition();
  // Allocated before the design is examined.
  Rcpp::NumericVector output = glue::registered_step(
      [&] { return glue::zeroed_result(static_cast<R_xlen_t>(nsim.value)); });
  const std::shared_ptr<const PreparedDesign> design =
      glue::registered_step([&] { return glue::prepare(X); });
  Rcpp::RNGScope rng_scope;
  glue::registered_step([&] { check_thread_count(n_threads, *design, nsim.value); });
  const std::vector<std::uint32_t> seeds = draw_thread_seeds(n_threads);
  // The routine's contract: the calling thread's default team size stays at
  // n_threads.
  set_default_team_size(n_threads);
  glue::registered_step(
      [&] { return run_statistic(*design, seeds, nsim.value, n_threads, output.begin()); });
  return output;
}

// Replicates [first, first + nsim) of the statistic in a call seeded by one
// uniform drawn by R's layer, by stream blocks: the values depend on the
// uniform, the design and the replicates' indices only, not on `threads`.
// Its value has the team that ran (attribute "team") and the replicates per
// stream block ("block_size"); a failure is returned as data.
// [[Rcpp::export(rng = false)]]
SEXP engine_statistic(const arma::mat& X, SEXP uniform, double first, ReplicateCount nsim,
                      int threads) {
  return glue::run_entry([&] {
    const std::uint32_t seed = glue::seed_from_one_uniform(uniform);
    const ReplicateRange range = glue::replicate_range(first, nsim.value);
    const int n_threads = glue::team_request(threads);
    Rcpp::NumericVector output =
        glue::zeroed_result_or_failure(static_cast<R_xlen_t>(range.count));
    const std::shared_ptr<const PreparedDesign> design = glue::prepare(X);
    const std::uint32_t block_size = max_statistic_block_size(*design);
    const InterruptPoll poll(glue::interrupt_pending);
    const std::uint32_t team = run_max_statistic_blocks(
        *design, StreamBlocks{seed, block_size}, range, n_threads, output.begin());
    return glue::with_team_and_blocks(output, team, block_size);
  });
}
