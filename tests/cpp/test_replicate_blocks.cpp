// Checks of the static block partition of replicates over team members. Which
// member computes which replicate decides which random stream is used, so the
// exact blocks matter, not just that the work gets done.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "replicate_blocks.h"

namespace {

using Blocks = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

// Asks replicate_block for each member in turn and keeps the half-open [start, end) pairs in
// member order, so that neighbouring entries can be compared directly.
Blocks all_blocks(std::uint32_t nsim, std::uint32_t team_size) {
  Blocks out;
  for (std::uint32_t m = 0; m < team_size; ++m) {
    const tarvenix::ReplicateBlock b = tarvenix::replicate_block(nsim, team_size, m);
    out.emplace_back(b.start, b.end);
  }
  return out;
}

TEST(ReplicateBlocks, KnownPartitions) {
  struct Case {
    std::uint32_t nsim, team_size;
    Blocks want;
  };
  // The first nsim % team_size members take one replicate more than the rest: 10 over 4 is 2 each
  // with 2 left over, hence sizes 3, 3, 2, 2. With fewer replicates than members the trailing
  // blocks are empty and sit at nsim, like {3, 3}.
  const Case cases[] = {
      {10, 4, {{0, 3}, {3, 6}, {6, 8}, {8, 10}}},
      {8, 4, {{0, 2}, {2, 4}, {4, 6}, {6, 8}}},
      {3, 4, {{0, 1}, {1, 2}, {2, 3}, {3, 3}}},
      {0, 4, {{0, 0}, {0, 0}, {0, 0}, {0, 0}}},
      {7, 1, {{0, 7}}},
      {5, 3, {{0, 2}, {2, 4}, {4, 5}}},
      {1, 3, {{0, 1}, {1, 1}, {1, 1}}},
      {4294967295u, 2, {{0, 2147483648u}, {2147483648u, 4294967295u}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.nsim << " over " << c.team_size);
    EXPECT_EQ(all_blocks(c.nsim, c.team_size), c.want);
  }
}

TEST(ReplicateBlocks, ContiguousExactCoverBalancedLargerFirst) {
  // The largest counts sit at the top of the 32-bit range, where a product such as nsim * m no
  // longer fits in 32 bits.
  const std::uint32_t nsims[] = {0u,    1u,        2u,          3u,
                                 5u,    10u,       17u,         100u,
                                 1000u, 65537u,    1000003u,    2147483648u,
                                 4294967294u, 4294967295u};
  const std::uint32_t teams[] = {1u, 2u, 3u, 4u, 7u, 8u, 64u, 1000u, 1023u, 1024u};
  for (std::uint32_t nsim : nsims) {
    for (std::uint32_t team : teams) {
      SCOPED_TRACE(testing::Message() << nsim << " over " << team);
      const Blocks blocks = all_blocks(nsim, team);
      // 64-bit bookkeeping so that a wrapped 32-bit end cannot look right.
      std::uint64_t expected_start = 0;
      std::uint64_t covered = 0;
      // Starting at the maximum lets member 0 pass the ordering check whatever its size.
      std::uint64_t previous_size = UINT64_MAX;
      std::uint64_t smallest = UINT64_MAX, largest = 0;
      for (std::uint32_t m = 0; m < team; ++m) {
        const std::uint64_t start = blocks[m].first, end = blocks[m].second;
        ASSERT_EQ(start, expected_start) << "member " << m;
        // Must hold before the subtraction below, since an unsigned end - start would wrap to a
        // huge size.
        ASSERT_LE(start, end) << "member " << m;
        const std::uint64_t size = end - start;
        ASSERT_LE(size, previous_size) << "member " << m << ": larger after smaller";
        previous_size = size;
        smallest = std::min(smallest, size);
        largest = std::max(largest, size);
        covered += size;
        expected_start = end;
      }
      EXPECT_EQ(expected_start, nsim);
      EXPECT_EQ(covered, nsim);
      // Every team has at least one member, so both extremes are set by now and the difference
      // cannot wrap.
      EXPECT_LE(largest - smallest, 1u);
    }
  }
}

}  // namespace
