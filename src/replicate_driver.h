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
// and optionally:
//   std::uint64_t work_per_replicate() const;  // n * p for a design: decides
//                                              // whether a team is worth it
//   std::size_t member_bytes() const;          // what a Member allocates
//
// Between batches a member stops early when the run is interrupted
// (team_stop_requested()); run_team() then throws TeamInterrupted.
#ifndef TARVENIX_REPLICATE_DRIVER_H
#define TARVENIX_REPLICATE_DRIVER_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "openmp_team.h"
#include "replicate_blocks.h"
#include "thread_stream.h"

namespace tarvenix {

// A member could not allocate its work buffers.
class MemberBuffersRefused : public std::runtime_error {
 public:
  MemberBuffersRefused(std::uint32_t team, std::size_t bytes)
      : std::runtime_error(
            "tarvenix_cpp: cannot allocate the work buffers of " +
            std::to_string(team) + " threads (" + std::to_string(bytes) +
            " bytes each)."),
        team_(team), bytes_(bytes) {}
  std::uint32_t team() const { return team_; }
  std::size_t bytes() const { return bytes_; }

 private:
  std::uint32_t team_;
  std::size_t bytes_;
};

namespace driver_detail {

template <class P, class = void>
struct has_work : std::false_type {};
template <class P>
struct has_work<P, decltype(void(std::declval<const P&>().work_per_replicate()))>
    : std::true_type {};

template <class P, class = void>
struct has_bytes : std::false_type {};
template <class P>
struct has_bytes<P, decltype(void(std::declval<const P&>().member_bytes()))>
    : std::true_type {};

template <class P>
std::uint64_t work_per_replicate(const P& procedure) {
  if constexpr (has_work<P>::value) {
    return procedure.work_per_replicate();
  } else {
    (void)procedure;
    return unknown_work;
  }
}

template <class P>
std::size_t member_bytes(const P& procedure) {
  if constexpr (has_bytes<P>::value) {
    return procedure.member_bytes();
  } else {
    (void)procedure;
    return 0;
  }
}

}  // namespace driver_detail

// Work of the busiest member of a run (replicates times the procedure's work
// per replicate), for the choice between a team and members in turn.
template <class Procedure>
std::uint64_t replicate_work_per_member(const Procedure& procedure,
                                        std::uint32_t nsim, int n_threads) {
  const std::uint64_t per_replicate = driver_detail::work_per_replicate(procedure);
  if (per_replicate == unknown_work) return unknown_work;
  const std::uint32_t team = predictable_team_size(n_threads);
  const std::uint64_t replicates = nsim / team + (nsim % team != 0 ? 1u : 0u);
  if (per_replicate != 0 && replicates > unknown_work / per_replicate) {
    return unknown_work;
  }
  return replicates * per_replicate;
}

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
  const auto body = [&](std::uint32_t member, std::uint32_t team_size) {
    ThreadStream stream =
        make_thread_stream(seeds[member], static_cast<int>(member));
    const auto work_ptr = [&]() {
      try {
        return std::make_unique<typename Procedure::Member>(procedure);
      } catch (const std::bad_alloc&) {
        throw MemberBuffersRefused(team_size,
                                   driver_detail::member_bytes(procedure));
      }
    }();
    typename Procedure::Member& work = *work_ptr;
    const ReplicateBlock block = replicate_block(nsim, team_size, member);
    for (std::uint32_t b = block.start; b < block.end;) {
      if (team_stop_requested()) return;
      const std::uint32_t left = block.end - b;
      const std::uint32_t count =
          left < batch ? left : static_cast<std::uint32_t>(batch);
      work.run(stream, count, out + b, nsim);
      b += count;
    }
  };
  return run_team(n_threads, body,
                  replicate_work_per_member(procedure, nsim, n_threads));
}

}  // namespace tarvenix

#endif
