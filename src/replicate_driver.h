// The replicate driver: streams, blocks and the team, for any per-replicate
// procedure. A procedure turns normal variates of a member's stream into one
// row of results per replicate (the largest studentized residual, a scan's
// trajectory, a search's trajectory); the driver decides which member, and so
// which stream, computes which replicate. It is free of R so that procedures
// can be tested on their own.
//
// A Procedure type provides:
//   std::size_t width() const;   // results per replicate (>= 1)
//   std::size_t batch() const;   // replicates handed to a member at once (>= 1)
//   class Member {               // one per team member, built on its thread
//    public:
//     explicit Member(const Procedure&);
//     // The next `count` replicates of `stream`: result j of replicate r at
//     // out[r + j * stride]. Must not allocate, call R or throw for data.
//     void run(ThreadStream& stream, std::size_t count, double* out,
//              std::size_t stride);
//   };
#ifndef TARVENIX_REPLICATE_DRIVER_H
#define TARVENIX_REPLICATE_DRIVER_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "openmp_team.h"
#include "replicate_blocks.h"
#include "thread_stream.h"

namespace tarvenix {

// Runs `procedure` for `nsim` replicates on a team of up to n_threads members
// (one seed each; seeds.size() >= n_threads), writing the results column by
// column into `out` (nsim x width, column-major). Member k seeds its stream
// from seeds[k] and k, and computes the contiguous block replicate_block()
// gives it, `batch()` replicates at a time, in order. Returns the size of the
// team that ran.
template <class Procedure>
std::uint32_t run_replicate_rows(const Procedure& procedure,
                                 const std::vector<std::uint32_t>& seeds,
                                 std::uint32_t nsim, int n_threads, double* out) {
  const std::size_t batch = procedure.batch();
  return run_team(n_threads, [&](std::uint32_t member, std::uint32_t team_size) {
    ThreadStream stream =
        make_thread_stream(seeds[member], static_cast<int>(member));
    typename Procedure::Member work(procedure);
    const ReplicateBlock block = replicate_block(nsim, team_size, member);
    for (std::uint32_t b = block.start; b < block.end;) {
      const std::uint32_t left = block.end - b;
      const std::uint32_t count =
          left < batch ? left : static_cast<std::uint32_t>(batch);
      work.run(stream, count, out + b, nsim);
      b += count;
    }
  });
}

}  // namespace tarvenix

#endif
