#include "fp_exact.h"  // first: no contraction in anything below
#include "engine.h"

#include "max_statistic.h"
#include "openmp_team.h"
#include "replicate_driver.h"

namespace tarvenix {

namespace {

void check_thread_range(int n_threads) {
  const std::string message =
      "tarvenix_cpp: n_threads must be a whole number from 1 to " +
      std::to_string(max_threads) + ", not " + std::to_string(n_threads) + ".";
  // A negative count is a request for a sequence of negative length.
  if (n_threads < 0) throw std::length_error(message);
  // Zero would leave the single member of the team without a seed; far too
  // many would crash the OpenMP runtime while it starts the team.
  if (n_threads == 0 || n_threads > max_threads) throw ThreadCountError(message);
}

MaxStudentizedProcedure max_statistic(const PreparedDesign& design) {
  return MaxStudentizedProcedure(design.view(), best_kernels());
}

}  // namespace

void check_thread_count(int n_threads) {
  check_thread_range(n_threads);
  check_team_can_start(n_threads);
}

void check_thread_count(int n_threads, const PreparedDesign& design,
                        std::uint32_t nsim) {
  check_thread_range(n_threads);
  check_team_can_start(n_threads, replicate_work_per_member(max_statistic(design),
                                                            nsim, n_threads));
}

std::uint32_t run_max_statistic(const PreparedDesign& design,
                                const std::vector<std::uint32_t>& seeds,
                                std::uint32_t nsim, int n_threads, double* out) {
  return run_replicate_rows(max_statistic(design), seeds, nsim, n_threads, out);
}

std::uint32_t run_max_statistic_blocks(const PreparedDesign& design,
                                       const StreamBlocks& streams,
                                       const ReplicateRange& range,
                                       int n_threads, double* out) {
  const MaxStudentizedProcedure procedure = max_statistic(design);
  check_thread_range(n_threads);
  check_team_can_start(n_threads, stream_block_work_per_member(
                                      procedure, streams, range, n_threads));
  return run_stream_blocks(procedure, streams, range, n_threads, out);
}

std::uint32_t max_statistic_block_size(const PreparedDesign& design) {
  return stream_block_size(max_statistic(design));
}

}  // namespace tarvenix
