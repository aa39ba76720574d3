// The engine behind the registered routines, free of R: the thread-count
// rule, the seeds from R's uniforms, and a run of the largest studentized
// residual over a prepared design. The glue (glue*.cpp) converts R's
// arguments, draws the uniforms and turns the exceptions into R conditions.
#ifndef TARVENIX_ENGINE_H
#define TARVENIX_ENGINE_H

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "design.h"
#include "stream_blocks.h"

namespace tarvenix {

// Largest thread count accepted. Far above real core counts, and the same on
// every machine so that a seed and a thread count reproduce anywhere; much
// larger requests make the OpenMP runtime overflow its stack or exit the
// process while it starts the team.
constexpr int max_threads = 1024;

// A thread count of 0 or above max_threads. (A negative one is a request for
// a sequence of negative length: std::length_error, with the same message.)
class ThreadCountError : public std::runtime_error {
 public:
  explicit ThreadCountError(const std::string& message)
      : std::runtime_error(message) {}
};

// Low 32 bits of d truncated toward zero to a signed 64-bit integer; the most
// negative 64-bit value (low bits 0) stands for NaN, infinities and values out
// of range. Computed without an out-of-range cast, which C++ leaves undefined.
inline std::uint32_t low32_of_truncation(double d) {
  const double two_63 = 9223372036854775808.0;
  if (!(d > -two_63 && d < two_63)) return 0u;  // NaN fails both comparisons
  const std::int64_t whole = static_cast<std::int64_t>(std::trunc(d));
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(whole));
}

// A thread's seed from one uniform of R's generator, u in [0, 1).
inline std::uint32_t seed_from_uniform(double u) {
  const double scaled = u * 4294967295.0;
  return static_cast<std::uint32_t>(static_cast<std::int64_t>(scaled));
}

// Checks n_threads (1 to max_threads) and that the system can give the team
// a run of `nsim` replicates on `design` would start; before any draw.
void check_thread_count(int n_threads);
void check_thread_count(int n_threads, const PreparedDesign& design,
                        std::uint32_t nsim);

// Every replicate's statistic into out[0 .. nsim) on a team of n_threads
// (seeds: one per thread). Returns the size of the team that ran.
std::uint32_t run_max_statistic(const PreparedDesign& design,
                                const std::vector<std::uint32_t>& seeds,
                                std::uint32_t nsim, int n_threads, double* out);

// The same statistic by stream blocks (stream_blocks.h): replicates
// [range.first, range.first + range.count) of the call seeded by `seed` into
// out[0 .. range.count), whatever the team. Checks the team first. Returns
// the size of the team that ran.
std::uint32_t run_max_statistic_blocks(const PreparedDesign& design,
                                       const StreamBlocks& streams,
                                       const ReplicateRange& range,
                                       int n_threads, double* out);

// Replicates per stream block of the statistic on `design`.
std::uint32_t max_statistic_block_size(const PreparedDesign& design);

}  // namespace tarvenix

#endif
