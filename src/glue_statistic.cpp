// The glue of the largest studentized residual: the registered routine, which
// draws its seeds from R's generator, and the same statistic from seeds that
// R's layer draws.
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

void run_statistic(const PreparedDesign& design, const std::vector<std::uint32_t>& seeds,
                   std::uint32_t nsim, int n_threads, double* out) {
  const InterruptPoll poll(glue::interrupt_pending);
  glue::engine_step([&] { return run_max_statistic(design, seeds, nsim, n_threads, out); });
}

}  // namespace

// [[Rcpp::export]]
Rcpp::NumericVector tarvenix_cpp(const arma::mat& X, ReplicateCount nsim,
                                 int n_threads) {
  // Allocated before the design is examined.
  Rcpp::NumericVector output = glue::allocate_zeroed_output(nsim.value);
  const std::shared_ptr<const PreparedDesign> design = glue::design_of(X);
  Rcpp::RNGScope rng_scope;
  glue::engine_step([&] { check_thread_count(n_threads, *design, nsim.value); });
  const std::vector<std::uint32_t> seeds = draw_thread_seeds(n_threads);
  run_statistic(*design, seeds, nsim.value, n_threads, output.begin());
  return output;
}

// The same statistic from seeds drawn by R's layer (one per thread), so that
// R decides where the seeds come from: this session's generator, or a block's
// own stream in a distributed run. Draws nothing from R's generator.
// [[Rcpp::export(rng = false)]]
Rcpp::NumericVector tarvenix_seeded_cpp(const arma::mat& X, ReplicateCount nsim,
                                        ThreadSeeds seeds) {
  Rcpp::NumericVector output = glue::allocate_zeroed_output(nsim.value);
  const std::shared_ptr<const PreparedDesign> design = glue::design_of(X);
  const int n_threads = static_cast<int>(seeds.values.size());
  glue::engine_step([&] { check_thread_count(n_threads, *design, nsim.value); });
  run_statistic(*design, seeds.values, nsim.value, n_threads, output.begin());
  return output;
}
