// Streams by block of replicates. The replicates of a call are cut into
// stream blocks of B replicates each: block b (replicates b B .. b B + B - 1)
// draws from make_block_stream(seed, b), with one seed per call. Any member
// of a team computes any block, so a replicate's values depend on the seed, B
// and its index only: not on the size of the team, on how a run is cut into
// ranges (chunks, cluster blocks, jobs), nor on whether OpenMP exists. B
// itself depends only on the procedure and the design (stream_block_size()).
//
// Procedures are those of replicate_driver.h. A range that starts inside a
// stream block replays the block's replicates before it into a scratch row
// and discards them (a replicate of the search draws a varying number of
// words, so the stream cannot be advanced without running it); ranges that
// start on a block boundary cost nothing extra, which is what callers that
// cut runs into chunks should aim for.
//
// Free of R so that the standalone C++ tests can include it.
#ifndef TARVENIX_STREAM_BLOCKS_H
#define TARVENIX_STREAM_BLOCKS_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

#include "openmp_team.h"
#include "replicate_driver.h"
#include "thread_stream.h"

namespace tarvenix {

// The stream blocks of a call: its one seed and the replicates per block.
struct StreamBlocks {
  std::uint32_t seed;
  std::uint32_t size;  // B, at least 1
};

// Replicates [first, first + count) of a call of at most 2^32 - 1.
struct ReplicateRange {
  std::uint32_t first;
  std::uint32_t count;
};

// --- the block size ----------------------------------------------------------

// What one replicate of a procedure costs: the normal variates it draws, the
// multiply-adds of its products (work_per_replicate()), and the replicates a
// member runs at once (batch()).
struct ReplicateCost {
  std::uint64_t variates;
  std::uint64_t work;
  std::size_t batch;
};

// A new stream costs its seed mixing and its first 624 words: as much time as
// drawing about 650 normal variates on the development machine
// (bench/stream_blocks_bench.cpp measures both), counted as 1000 to leave room
// for machines where the mixing's serial chain of multiplies weighs more.
constexpr std::uint64_t stream_setup_variates = 1000;
// Multiply-adds of the batched products that cost as much as one variate:
// from 8 to 20 across the benchmark's designs; the largest, so that no
// replicate's cost is overrated (which would make its blocks too short).
constexpr std::uint64_t work_per_variate = 20;
// A block costs at least this many times its stream's set-up, so that the
// set-up adds at most 1% to a replicate's cost.
constexpr std::uint64_t setup_share = 100;

// B for a procedure of this cost: the fewest whole batches whose replicates
// cost setup_share stream set-ups. It is part of what a seed means (it decides
// which stream every replicate draws from), so it depends on the procedure and
// the design alone, in integer arithmetic, and its constants never change
// without changing every seeded value. Work too large to count
// (unknown_work) gives one batch.
inline std::uint32_t stream_block_size(const ReplicateCost& cost) {
  const std::uint64_t budget = stream_setup_variates * setup_share;
  const std::uint64_t products = cost.work / work_per_variate;
  std::uint64_t per_replicate = cost.variates + products;
  if (per_replicate < products) per_replicate = unknown_work;  // wrapped
  if (per_replicate == 0) per_replicate = 1;
  const std::uint64_t replicates =
      budget / per_replicate + (budget % per_replicate != 0 ? 1u : 0u);
  const std::uint64_t batch = cost.batch == 0 ? 1u : cost.batch;
  std::uint64_t batches =
      replicates / batch + (replicates % batch != 0 ? 1u : 0u);
  if (batches == 0) batches = 1;
  const std::uint64_t largest = 0xFFFFFFFFu / batch * batch;
  const std::uint64_t size =
      batches > largest / batch ? largest : batches * batch;
  return static_cast<std::uint32_t>(size == 0 ? 1u : size);
}

namespace stream_blocks_detail {

template <class P, class = void>
struct has_variates : std::false_type {};
template <class P>
struct has_variates<P, decltype(void(
                           std::declval<const P&>().variates_per_replicate()))>
    : std::true_type {};

}  // namespace stream_blocks_detail

// B for `procedure` on its design. A procedure says what a replicate costs
// (variates_per_replicate() and work_per_replicate()) to be run by blocks.
template <class Procedure>
std::uint32_t stream_block_size(const Procedure& procedure) {
  static_assert(stream_blocks_detail::has_variates<Procedure>::value &&
                    driver_detail::has_work<Procedure>::value,
                "the block size needs variates_per_replicate() and "
                "work_per_replicate()");
  return stream_block_size(ReplicateCost{procedure.variates_per_replicate(),
                                         procedure.work_per_replicate(),
                                         procedure.batch()});
}

// --- the driver --------------------------------------------------------------

namespace stream_blocks_detail {

// The replicates [start, end) of stream block `block` that lie in a range.
struct BlockPart {
  std::uint64_t block;
  std::uint64_t start;
  std::uint64_t end;
};

inline std::uint64_t range_end(const ReplicateRange& range) {
  return static_cast<std::uint64_t>(range.first) + range.count;
}

// Stream blocks that meet the range.
inline std::uint64_t blocks_met(const ReplicateRange& range,
                                std::uint32_t size) {
  if (range.count == 0) return 0;
  return (range_end(range) - 1) / size - range.first / size + 1;
}

// The `unit`-th block that meets the range (0-based), cut to the range.
inline BlockPart block_part(const ReplicateRange& range, std::uint32_t size,
                            std::uint64_t unit) {
  const std::uint64_t block = range.first / size + unit;
  const std::uint64_t block_start = block * size;
  const std::uint64_t block_end = block_start + size;
  const std::uint64_t end = range_end(range);
  return BlockPart{block, block_start > range.first ? block_start : range.first,
                   block_end < end ? block_end : end};
}

inline void check_range(const StreamBlocks& streams,
                        const ReplicateRange& range) {
  if (streams.size == 0) {
    throw std::invalid_argument(
        "tarvenix: a stream block holds at least one replicate.");
  }
  if (range_end(range) > 0xFFFFFFFFu) {
    throw std::invalid_argument(
        "tarvenix: a call has at most 4294967295 replicates.");
  }
}

// The next `count` replicates of `stream`, `batch` at a time, into rows
// out[0 ..) (results stride apart), or, with `advance` false, each batch over
// the same rows (a scratch row of `batch` replicates, to discard them); false
// when the run was interrupted.
template <class Member>
bool run_rows(Member& work, ThreadStream& stream, std::uint64_t count,
              std::size_t batch, double* out, std::size_t stride,
              bool advance = true) {
  for (std::uint64_t done = 0; done < count;) {
    if (team_stop_requested()) return false;
    const std::uint64_t left = count - done;
    const std::size_t now =
        left < batch ? static_cast<std::size_t>(left) : batch;
    work.run(stream, now, advance ? out + done : out, stride);
    done += now;
  }
  return true;
}

}  // namespace stream_blocks_detail

// Work of the busiest member of a run (the replicates of the most blocks a
// member can get, times the procedure's work per replicate), for the choice
// between a team and members in turn.
template <class Procedure>
std::uint64_t stream_block_work_per_member(const Procedure& procedure,
                                           const StreamBlocks& streams,
                                           const ReplicateRange& range,
                                           int n_threads) {
  const std::uint64_t per_replicate =
      driver_detail::work_per_replicate(procedure);
  if (per_replicate == unknown_work || streams.size == 0) return unknown_work;
  const std::uint64_t team = predictable_team_size(n_threads);
  const std::uint64_t blocks =
      stream_blocks_detail::blocks_met(range, streams.size);
  const std::uint64_t most = blocks / team + (blocks % team != 0 ? 1u : 0u);
  std::uint64_t replicates = most * streams.size;
  if (replicates > range.count) replicates = range.count;
  if (per_replicate != 0 && replicates > unknown_work / per_replicate) {
    return unknown_work;
  }
  return replicates * per_replicate;
}

// Runs `procedure` for the replicates of `range` on a team of up to n_threads
// members, writing the results column by column into `out` (range.count x
// width, column-major: result j of replicate first + r at out[r + j *
// range.count]). Members take the stream blocks that meet the range one after
// another as they become free, each block from the start of its stream (see
// above for a range that starts inside one). Returns the size of the team
// that ran; the values do not depend on it.
template <class Procedure>
std::uint32_t run_stream_blocks(const Procedure& procedure,
                                const StreamBlocks& streams,
                                const ReplicateRange& range, int n_threads,
                                double* out) {
  using namespace stream_blocks_detail;
  check_range(streams, range);
  const std::size_t batch = procedure.batch();
  const std::size_t width = procedure.width();
  const std::uint64_t units = blocks_met(range, streams.size);
  std::atomic<std::uint64_t> next_unit{0};
  const auto body = [&](std::uint32_t /* member */, std::uint32_t team_size) {
    // Built on the first block taken: members left without a block allocate
    // nothing.
    std::unique_ptr<typename Procedure::Member> work;
    std::vector<double> scratch;
    for (;;) {
      if (team_stop_requested()) return;
      const std::uint64_t unit =
          next_unit.fetch_add(1, std::memory_order_relaxed);
      if (unit >= units) return;
      const BlockPart part = block_part(range, streams.size, unit);
      const std::uint64_t skipped = part.start - part.block * streams.size;
      try {
        if (!work)
          work = std::make_unique<typename Procedure::Member>(procedure);
        if (skipped > 0 && scratch.empty()) scratch.assign(batch * width, 0.0);
      } catch (const std::bad_alloc&) {
        throw MemberBuffersRefused(team_size,
                                   driver_detail::member_bytes(procedure));
      }
      ThreadStream stream = make_block_stream(
          streams.seed, static_cast<std::uint32_t>(part.block));
      if (!run_rows(*work, stream, skipped, batch, scratch.data(), batch,
                    false)) {
        return;
      }
      if (!run_rows(*work, stream, part.end - part.start, batch,
                    out + (part.start - range.first), range.count)) {
        return;
      }
    }
  };
  return run_team(
      n_threads, body,
      stream_block_work_per_member(procedure, streams, range, n_threads));
}

}  // namespace tarvenix

#endif
